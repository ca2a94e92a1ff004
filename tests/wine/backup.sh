#!/usr/bin/env bash
# wyvorn-sd.exe and wyvorn-dir.exe under wine run a Full backup on loopback
# of a small tree sent by the Linux test File daemon: the job ends "Backup
# OK" with every file (five and their folder) in the catalog (SQLite) and
# the volume on disk. Both daemons then start again in the same work folder
# and a second Full backup runs: it ends "Backup OK" too, its bootstrap
# replaces the first one, and both daemons' state files list both jobs.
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

# The Storage daemon runs in the background; it ends through its terminate
# path ("/kill"), which writes its state file.
start_sd() {
  wine "$WIN_BIN/stored/wyvorn-sd.exe" -f -c "$W/sd.conf" >>"$work/sd.out" 2>&1 &
  sd=$!
  pids+=("$sd")
  wait_port "$sd_port" 60 || fail "the Storage daemon did not listen: $(cat "$work/sd.out")"
}
stop_sd() {
  timeout 60 wine "$WIN_BIN/stored/wyvorn-sd.exe" /kill >/dev/null 2>&1 || true
  for ((i = 0; i < 100; i++)); do kill -0 "$sd" 2>/dev/null || break; sleep 0.2; done
  kill -0 "$sd" 2>/dev/null && fail "the Storage daemon did not end on /kill"
  wait "$sd" 2>/dev/null || true
}
# run_job N: the Director runs WineJob once and ends; the job is the N-th.
run_job() {
  timeout 180 wine "$WIN_BIN/dird/wyvorn-dir.exe" -f -s -r WineJob -c "$W/dir.conf" >"$work/dir.out" 2>&1 ||
    fail "the Director failed (job $1): $(cat "$work/dir.out") $(cat "$work/dir.log" 2>/dev/null)"
  [ "$(grep -c "Backup OK" "$work/dir.log")" = "$1" ] ||
    fail "job $1 did not end Backup OK: $(cat "$work/dir.log" 2>/dev/null) $(cat "$work/dir.out")"
}
# The JobIds a state file lists, one line.
state_jobs() { tail -n +2 "$1" 2>/dev/null | cut -d' ' -f1 | tr '\n' ' '; }

start_sd
"$LINUX_BIN/tests/test-fd" --password fd-pw-33 --name wine-fd --port 0 --port-file "$work/fd.port" \
  --log "$work/fd.log" --jobs 2 >"$work/fd.out" 2>&1 &
pids+=($!)
for ((i = 0; i < 100; i++)); do [ -s "$work/fd.port" ] && break; sleep 0.1; done
fd_port=$(cat "$work/fd.port")
[ -n "$fd_port" ] || fail "the test File daemon did not start: $(cat "$work/fd.out")"

write_dir_conf "$work" "$dir_port" "$fd_port" "$sd_port" "$work/data"

run_job 1
grep -q "FD Files Written: *6" "$work/dir.log" || fail "not every file was backed up: $(cat "$work/dir.log")"
ls "$work/volumes" | grep -q '^Full-' || fail "no volume in $work/volumes"
files=$(sqlite3 "$work/w/wine.db" "select count(*) from File" 2>/dev/null || echo none)
[ "$files" -ge 6 ] 2>/dev/null || fail "the catalog holds $files File rows"
[ -s "$work/w/WineJob.bsr" ] || fail "no bootstrap file after the first job"
cp "$work/w/WineJob.bsr" "$work/first.bsr"
stop_sd

# The second run: the files of the first are there and must be replaced.
start_sd
run_job 2
grep -q "Error writing WriteBootstrap" "$work/dir.log" && fail "the bootstrap was not rewritten: $(cat "$work/dir.log")"
cmp -s "$work/first.bsr" "$work/w/WineJob.bsr" && fail "the bootstrap file still holds the first job's"
grep -q "^VolSessionId=" "$work/w/WineJob.bsr" || fail "the bootstrap file: $(cat "$work/w/WineJob.bsr")"
stop_sd
for d in wyvorn-dir.$dir_port wyvorn-sd.$sd_port; do
  [ "$(state_jobs "$work/w/$d.state")" = "1 2 " ] ||
    fail "the state file $d.state lists jobs '$(state_jobs "$work/w/$d.state")', not both: $(ls "$work/w")"
done
keep=0
echo "PASS: wine backups, twice in one work folder (FD files $files, volume $(ls "$work/volumes"))"
