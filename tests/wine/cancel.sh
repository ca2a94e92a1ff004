#!/usr/bin/env bash
# Cancelling a job whose File daemon stalled in the middle of a file: the
# Windows Storage daemon's job thread is blocked reading the silent data
# connection, and the cancel must end that read, so that its job ends
# there; once the File daemon is gone the Director's job ends canceled.
source "$(dirname "$0")/wine-lib.sh"
start_work cancel
mkdir -p "$work/data"
head -c 300000 /dev/urandom >"$work/data/a.bin"
head -c 300000 /dev/urandom >"$work/data/b.bin"
sd_port=$(free_port)
dir_port=$(free_port)
W=$(winpath "$work")
write_sd_conf "$work" "$sd_port"
wine "$WIN_BIN/stored/wyvorn-sd.exe" -f -c "$W/sd.conf" >"$work/sd.out" 2>&1 &
pids+=($!)
wait_port "$sd_port" 60 || fail "the Storage daemon did not listen: $(cat "$work/sd.out")"
"$LINUX_BIN/tests/test-fd" --password fd-pw-33 --name wine-fd --port 0 --port-file "$work/fd.port" \
  --log "$work/fd.log" --fault stall >"$work/fd.out" 2>&1 &
pids+=($!)
for ((i = 0; i < 100; i++)); do [ -s "$work/fd.port" ] && break; sleep 0.1; done
fd_port=$(cat "$work/fd.port")
[ -n "$fd_port" ] || fail "the test File daemon did not start: $(cat "$work/fd.out")"
write_dir_conf "$work" "$dir_port" "$fd_port" "$sd_port" "$work/data"
wine "$WIN_BIN/dird/wyvorn-dir.exe" -f -c "$W/dir.conf" >"$work/dir.out" 2>&1 &
pids+=($!)
wait_port "$dir_port" 60 || fail "the Director did not listen: $(cat "$work/dir.out")"
console() { timeout 60 "$LINUX_BIN/tests/console" --port "$dir_port" --password dir-pw-5 "$@"; }
console "run job=WineJob yes" >"$work/run.out" 2>&1 || fail "run failed: $(cat "$work/run.out")"
wait_text "$work/fd.log" 60 "!fault stall" || fail "the File daemon did not stall: $(cat "$work/fd.log")"
sleep 1
console "cancel job=WineJob" >"$work/cancel.out" 2>&1 || fail "cancel failed: $(cat "$work/cancel.out")"
grep -q "3000 Job WineJob.* marked to be canceled" "$work/cancel.out" ||
  fail "the Storage daemon did not take the cancel: $(cat "$work/cancel.out")"
# The Storage daemon's job is out of its read and ends; the test File
# daemon stays stalled (it does not stop a stalled file on a cancel).
wait_text "$work/dir.log" 30 "wine-sd JobId 1: .*Job write elapsed time" ||
  fail "the Storage daemon's job stayed blocked after the cancel: $(cat "$work/dir.log" 2>/dev/null)"
grep -q "wine-sd JobId 1: .*data channel.*interrupted" "$work/dir.log" ||
  fail "the Storage daemon's job did not end through its interrupted read: $(cat "$work/dir.log")"
# With the File daemon gone the Director's job ends too, as canceled.
kill "${pids[1]}" 2>/dev/null || true
wait_text "$work/dir.log" 60 "Termination: *.*Cancel" ||
  fail "the job did not end canceled: $(cat "$work/dir.log")"
keep=0
echo "PASS: wine cancel of a job blocked on a silent File daemon"
