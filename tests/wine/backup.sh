#!/usr/bin/env bash
# wyvorn-sd.exe and wyvorn-dir.exe under wine run a Full backup on loopback
# of a small tree sent by the Linux test File daemon: the job ends "Backup
# OK" with every file (five and their folder) in the catalog (SQLite) and
# the volume on disk.
source "$(dirname "$0")/wine-lib.sh"
start_work backup
mkdir -p "$work/data/sub dir"
head -c 300000 /dev/urandom >"$work/data/big.bin"
echo "blanks" >"$work/data/name with blanks.txt"
echo "leaf" >"$work/data/sub dir/leaf"
: >"$work/data/empty"

sd_port=$(free_port)
dir_port=$(free_port)
W=$(winpath "$work")
write_sd_conf "$work" "$sd_port"

wine "$WIN_BIN/stored/wyvorn-sd.exe" -f -c "$W/sd.conf" >"$work/sd.out" 2>&1 &
pids+=($!)
wait_port "$sd_port" 60 || fail "the Storage daemon did not listen: $(cat "$work/sd.out")"

"$LINUX_BIN/tests/test-fd" --password fd-pw-33 --name wine-fd --port 0 --port-file "$work/fd.port" \
  --log "$work/fd.log" --jobs 1 >"$work/fd.out" 2>&1 &
pids+=($!)
for ((i = 0; i < 100; i++)); do [ -s "$work/fd.port" ] && break; sleep 0.1; done
fd_port=$(cat "$work/fd.port")
[ -n "$fd_port" ] || fail "the test File daemon did not start: $(cat "$work/fd.out")"

write_dir_conf "$work" "$dir_port" "$fd_port" "$sd_port" "$work/data"

timeout 180 wine "$WIN_BIN/dird/wyvorn-dir.exe" -f -s -r WineJob -c "$W/dir.conf" >"$work/dir.out" 2>&1 ||
  fail "the Director failed: $(cat "$work/dir.out") $(cat "$work/dir.log" 2>/dev/null)"
grep -q "Backup OK" "$work/dir.log" || fail "the job did not end Backup OK: $(cat "$work/dir.log" 2>/dev/null) $(cat "$work/dir.out")"
grep -q "FD Files Written: *6" "$work/dir.log" || fail "not every file was backed up: $(cat "$work/dir.log")"
ls "$work/volumes" | grep -q '^Full-' || fail "no volume in $work/volumes"
files=$(sqlite3 "$work/w/wine.db" "select count(*) from File" 2>/dev/null || echo none)
[ "$files" -ge 6 ] 2>/dev/null || fail "the catalog holds $files File rows"
keep=0
echo "PASS: wine backup (FD files $files, volume $(ls "$work/volumes"))"
