#!/usr/bin/env bash
# Data spooling through the Windows daemons: a backup with Spool Data = yes
# into a spool folder only the daemon's user may write to ends "Backup OK"
# and leaves no spool file behind; one whose folder lets Everyone write is
# refused, the job failing with the reason. A folder made by a Windows
# program with the access list it inherits counts as private.
source "$(dirname "$0")/wine-lib.sh"
start_work spool
probe="$WIN_BIN/tests/wine/dir-privacy.exe"
mkdir -p "$work/data/sub"
head -c 200000 /dev/urandom >"$work/data/big.bin"
echo "leaf" >"$work/data/sub/leaf"

# The judgement itself, for the three kinds of folder.
for kind in private default everyone-write; do
  wine "$probe" make "$(winpath "$work/$kind")" "$kind" || fail "could not make the $kind folder"
done
[ "$(wine "$probe" judge "$(winpath "$work/private")" | tr -d '\r')" = private ] || fail "a private folder was not judged private"
[ "$(wine "$probe" judge "$(winpath "$work/default")" | tr -d '\r')" = private ] || fail "a folder made with the inherited list was not judged private"
[ "$(wine "$probe" judge "$(winpath "$work/everyone-write")" | tr -d '\r')" = shared ] || fail "an Everyone:write folder was not judged shared"

# Runs WineJob with its data spooled into folder $2 of kind $1 (made with
# the probe); the case's files are under $work/$1-run.
run_case() {
  local kind=$1 run="$work/$1-run" sd_port dir_port fd_port W
  mkdir -p "$run"
  W=$(winpath "$run")
  sd_port=$(free_port)
  dir_port=$(free_port)
  wine "$probe" make "$W/spool" "$kind" || fail "could not make the $kind spool folder"
  write_sd_conf "$run" "$sd_port"
  sed -i "s|^ Archive Device = .*|&\n Spool Directory = \"$W/spool\"|" "$run/sd.conf"
  grep -q "Spool Directory" "$run/sd.conf" || fail "no spool folder in the Storage configuration"
  wine "$WIN_BIN/stored/wyvorn-sd.exe" -f -c "$W/sd.conf" >"$run/sd.out" 2>&1 &
  pids+=($!)
  wait_port "$sd_port" 60 || fail "the Storage daemon did not listen: $(cat "$run/sd.out")"
  "$LINUX_BIN/tests/test-fd" --password fd-pw-33 --name wine-fd --port 0 --port-file "$run/fd.port" \
    --log "$run/fd.log" --jobs 1 >"$run/fd.out" 2>&1 &
  pids+=($!)
  for ((i = 0; i < 100; i++)); do [ -s "$run/fd.port" ] && break; sleep 0.1; done
  fd_port=$(cat "$run/fd.port")
  [ -n "$fd_port" ] || fail "the test File daemon did not start: $(cat "$run/fd.out")"
  write_dir_conf "$run" "$dir_port" "$fd_port" "$sd_port" "$work/data"
  sed -i "s|^ Pool = Full$|&\n Spool Data = yes|" "$run/dir.conf"
  grep -q "Spool Data = yes" "$run/dir.conf" || fail "no Spool Data in the Job"
  timeout 180 wine "$WIN_BIN/dird/wyvorn-dir.exe" -f -s -r WineJob -c "$W/dir.conf" >"$run/dir.out" 2>&1 || true
  stop_all
}

run_case private
log="$work/private-run/dir.log"
grep -q "Backup OK" "$log" || fail "the spooled job did not end Backup OK: $(cat "$log" 2>/dev/null) $(cat "$work/private-run/dir.out")"
grep -q "Spooling data" "$log" || fail "the job did not spool: $(cat "$log")"
grep -q "Despooling" "$log" || fail "the job did not despool: $(cat "$log")"
grep -q "FD Files Written: *4" "$log" || fail "not every file was backed up: $(cat "$log")"
[ -z "$(ls -A "$work/private-run/spool")" ] || fail "spool files left behind: $(ls -A "$work/private-run/spool")"

run_case everyone-write
log="$work/everyone-write-run/dir.log"
grep -q "Backup OK" "$log" && fail "a job spooling into an Everyone:write folder ended OK: $(cat "$log")"
grep -q "is not private to the daemon" "$log" || fail "the refusal does not say why: $(cat "$log" 2>/dev/null) $(cat "$work/everyone-write-run/dir.out")"
[ -z "$(ls -A "$work/everyone-write-run/spool")" ] || fail "a spool file was made in a shared folder"
keep=0
echo "PASS: wine spooling (private folder spooled and despooled, Everyone:write folder refused)"
