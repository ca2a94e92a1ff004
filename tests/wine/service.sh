#!/usr/bin/env bash
# wyvorn-sd.exe as a Windows service under wine: "/install" registers it
# (an own-process service), "net start" starts it and it serves its port,
# "net stop" stops it through the daemon's terminate path (the port closes,
# the pid file goes), "/remove" deletes the service.
source "$(dirname "$0")/wine-lib.sh"
work=$(mktemp -d /tmp/wyvorn-wine-service-XXXXXX)
name=Wyvorn-sd
closer=
keep=1
cleanup() {
  [ -n "$closer" ] && kill "$closer" 2>/dev/null
  wine net stop "$name" >/dev/null 2>&1 || true
  wine sc delete "$name" >/dev/null 2>&1 || true
  if [ "$keep" = 1 ]; then echo "files kept in $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
port=$(free_port)
write_sd_conf "$work" "$port"
W=$(winpath "$work")
: >"$work/boxes.log"
close_boxes "$name" "$work/boxes.log" &
closer=$!

wine sc delete "$name" >/dev/null 2>&1 || true
timeout 60 wine "$WIN_BIN/stored/wyvorn-sd.exe" /install -c "$W/sd.conf" || fail "/install did not end"
[ "$(service_state "$name")" = STOPPED ] || fail "after /install the service is '$(service_state "$name")'"
# The service's registry entry: Type 0x10 is an own-process service.
wine reg query "HKLM\\System\\CurrentControlSet\\Services\\$name" 2>/dev/null | tr -d '\r' >"$work/qc.txt" || true
grep -Eq "Type +REG_DWORD +0x10$" "$work/qc.txt" || fail "not an own-process service: $(cat "$work/qc.txt")"
grep -q -- "/service" "$work/qc.txt" || fail "the service command lacks /service: $(cat "$work/qc.txt")"

timeout 90 wine net start "$name" >"$work/start.txt" 2>&1 || fail "net start failed: $(cat "$work/start.txt")"
wait_service_state "$name" RUNNING 30 || fail "the service is '$(service_state "$name")', not RUNNING"
wait_port "$port" 30 || fail "the running service does not listen on $port"
ls "$work/w" | grep -q '^wyvorn-sd\..*\.pid$' || fail "no pid file while running"

timeout 90 wine net stop "$name" >"$work/stop.txt" 2>&1 || fail "net stop failed: $(cat "$work/stop.txt")"
wait_service_state "$name" STOPPED 30 || fail "the service is '$(service_state "$name")' after net stop"
for ((i = 0; i < 50 && $(port_accepts "$port" && echo 1 || echo 0) == 1; i++)); do sleep 0.2; done
port_accepts "$port" && fail "the port still accepts after net stop"
ls "$work/w" | grep -q '^wyvorn-sd\..*\.pid$' && fail "the pid file is left after the stop (terminate path not taken)"

timeout 60 wine "$WIN_BIN/stored/wyvorn-sd.exe" /remove || fail "/remove did not end"
[ -z "$(service_state "$name")" ] || fail "after /remove the service is '$(service_state "$name")'"
keep=0
echo "PASS: service install, start, stop and remove"
