#!/usr/bin/env bash
# wyvorn-sd.exe and wyvorn-dir.exe as Windows services under wine: "/install"
# registers each (an own-process service running "<program> /service" with
# the given options), "net start" starts it and it serves its port, "net
# stop" stops it through the daemon's terminate path (the port closes, the
# pid file goes), "/remove" deletes the service.
source "$(dirname "$0")/wine-lib.sh"
work=$(mktemp -d /tmp/wyvorn-wine-service-XXXXXX)
names=()
closer=
keep=1
cleanup() {
  [ -n "$closer" ] && kill "$closer" 2>/dev/null
  for n in "${names[@]}"; do
    wine net stop "$n" >/dev/null 2>&1 || true
    wine sc delete "$n" >/dev/null 2>&1 || true
  done
  if [ "$keep" = 1 ]; then echo "files kept in $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
W=$(winpath "$work")
: >"$work/boxes.log"
close_boxes "Wyvorn-.*" "$work/boxes.log" &
closer=$!

# check_service NAME PROGRAM CONF PORT PIDNAME
check_service() {
  local name=$1 program=$2 conf=$3 port=$4 pid=$5 i
  names+=("$name")
  wine sc delete "$name" >/dev/null 2>&1 || true
  timeout 60 wine "$program" /install -c "$conf" || fail "$name: /install did not end"
  [ "$(service_state "$name")" = STOPPED ] || fail "$name: after /install the service is '$(service_state "$name")'"
  # The service's registry entry: Type 0x10 is an own-process service.
  wine reg query "HKLM\\System\\CurrentControlSet\\Services\\$name" 2>/dev/null | tr -d '\r' >"$work/$name.reg" || true
  grep -Eq "Type +REG_DWORD +0x10$" "$work/$name.reg" || fail "$name: not an own-process service: $(cat "$work/$name.reg")"
  grep -q -- "/service" "$work/$name.reg" || fail "$name: the service command lacks /service: $(cat "$work/$name.reg")"

  timeout 90 wine net start "$name" >"$work/$name.start" 2>&1 || fail "$name: net start failed: $(cat "$work/$name.start")"
  wait_service_state "$name" RUNNING 30 || fail "$name: the service is '$(service_state "$name")', not RUNNING"
  wait_port "$port" 30 || fail "$name: the running service does not listen on $port"
  ls "$work/w" | grep -q "^$pid\..*\.pid$" || fail "$name: no pid file while running"

  timeout 90 wine net stop "$name" >"$work/$name.stop" 2>&1 || fail "$name: net stop failed: $(cat "$work/$name.stop")"
  wait_service_state "$name" STOPPED 30 || fail "$name: the service is '$(service_state "$name")' after net stop"
  for ((i = 0; i < 50; i++)); do port_accepts "$port" || break; sleep 0.2; done
  port_accepts "$port" && fail "$name: the port still accepts after net stop"
  ls "$work/w" | grep -q "^$pid\..*\.pid$" && fail "$name: the pid file is left after the stop (terminate path not taken)"

  timeout 60 wine "$program" /remove || fail "$name: /remove did not end"
  [ -z "$(service_state "$name")" ] || fail "$name: after /remove the service is '$(service_state "$name")'"
  echo "ok   $name: installed, started, stopped and removed"
}

sd_port=$(free_port)
write_sd_conf "$work" "$sd_port"
check_service Wyvorn-sd "$WIN_BIN/stored/wyvorn-sd.exe" "$W/sd.conf" "$sd_port" wyvorn-sd

dir_port=$(free_port)
# Client and data are never reached: the service only starts and stops.
write_dir_conf "$work" "$dir_port" "$(free_port)" "$sd_port" "$work/none"
check_service Wyvorn-dir "$WIN_BIN/dird/wyvorn-dir.exe" "$W/dir.conf" "$dir_port" wyvorn-dir
keep=0
echo "PASS: both services installed, started, stopped and removed"
