#!/usr/bin/env bash
# wyvorn-sd.exe and wyvorn-dir.exe as Windows services under wine: "/install"
# registers each (an own-process, automatically started service running
# "<program> /service" with the given options, its display name,
# description and dependency on tcpip), "net start" starts it and it serves
# its port, "net stop" (Storage daemon) or "/kill" (both) stops it through
# the daemon's terminate path (the port closes, the pid file goes),
# "/remove" deletes the service. Against the running Storage daemon
# service "/status" and "/about" say that it runs as a service and that the
# console's status command reports it. A Storage daemon service started
# while a desktop copy runs does not start: it is STOPPED with an exit code
# and the reason is in the event log (wine writes event log entries to the
# session's standard error with the eventlog channel on).
source "$(dirname "$0")/wine-lib.sh"
work=$(mktemp -d /tmp/wyvorn-wine-service-XXXXXX)
names=()
closer=
desktop=
keep=1
cleanup() {
  [ -n "$closer" ] && kill "$closer" 2>/dev/null
  [ -n "$desktop" ] && kill "$desktop" 2>/dev/null
  for n in "${names[@]}"; do
    wine net stop "$n" >/dev/null 2>&1 || true
    wine sc delete "$n" >/dev/null 2>&1 || true
  done
  # The session this test began (with its event log channel) ends here.
  wineserver -k 2>/dev/null || true
  if [ "$keep" = 1 ]; then echo "files kept in $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
W=$(winpath "$work")
# A new wine session whose services write their event log entries to
# events.log: the first program of a session starts its service manager.
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
WINEDEBUG=err+eventlog wine sc query nothing >/dev/null 2>"$work/events.log" || true
: >"$work/boxes.log"
start_closer() {
  close_boxes "Wyvorn-.*" "$work/boxes.log" &
  closer=$!
}
stop_closer() {
  kill "$closer" 2>/dev/null || true
  wait "$closer" 2>/dev/null || true
  closer=
}
start_closer

# install_service NAME PROGRAM CONF DISPLAY DESCRIPTION
install_service() {
  local name=$1 program=$2 conf=$3 display=$4 description=$5 reg
  names+=("$name")
  wine sc delete "$name" >/dev/null 2>&1 || true
  timeout 60 wine "$program" /install -c "$conf" || fail "$name: /install did not end"
  [ "$(service_state "$name")" = STOPPED ] || fail "$name: after /install the service is '$(service_state "$name")'"
  # The service's registry entry: Type 0x10 an own-process service, Start 2
  # started with the system.
  reg=$work/$name.reg
  wine reg query "HKLM\\System\\CurrentControlSet\\Services\\$name" 2>/dev/null | tr -d '\r' >"$reg" || true
  for want in "Type +REG_DWORD +0x10$" "Start +REG_DWORD +0x2$" "DisplayName +REG_SZ +$display$" \
    "Description +REG_SZ +$description$" "DependOnService +REG_MULTI_SZ +tcpip$" "ImagePath +REG_.*/service"; do
    grep -Eq -- "$want" "$reg" || fail "$name: the registry entry lacks '$want': $(cat "$reg")"
  done
}

# start_service NAME PORT PIDNAME
start_service() {
  timeout 90 wine net start "$1" >"$work/$1.start" 2>&1 || fail "$1: net start failed: $(cat "$work/$1.start")"
  wait_service_state "$1" RUNNING 30 || fail "$1: the service is '$(service_state "$1")', not RUNNING"
  wait_port "$2" 30 || fail "$1: the running service does not listen on $2"
  ls "$work/w" | grep -q "^$3\..*\.pid$" || fail "$1: no pid file while running"
}

# stopped NAME PORT PIDNAME HOW: the service ended through its terminate path.
stopped() {
  wait_service_state "$1" STOPPED 30 || fail "$1: the service is '$(service_state "$1")' after $4"
  for ((i = 0; i < 50; i++)); do port_accepts "$2" || break; sleep 0.2; done
  port_accepts "$2" && fail "$1: the port still accepts after $4"
  ls "$work/w" | grep -q "^$3\..*\.pid$" && fail "$1: the pid file is left after $4 (terminate path not taken)"
  return 0
}

# remove_service NAME PROGRAM
remove_service() {
  timeout 60 wine "$2" /remove || fail "$1: /remove did not end"
  [ -z "$(service_state "$1")" ] || fail "$1: after /remove the service is '$(service_state "$1")'"
}

# A second copy's word against the running service: exit 1, and a box
# (titled NAME) whose text says where the status is found.
# service_word NAME PROGRAM WORD
service_word() {
  local rc=0
  stop_closer
  timeout 60 wine "$2" "$3" >/dev/null 2>&1 &
  local word=$!
  timeout 30 wine "$WIN_BIN/tests/wine/window_probe.exe" all "$1" 0 20 | tr -d '\r' >"$work/box-${3#/}.txt" || true
  timeout 30 wine "$WIN_BIN/tests/wine/window_probe.exe" press "$1" 1 5 >/dev/null 2>&1 || true
  wait "$word" || rc=$?
  start_closer
  [ "$rc" = 1 ] || fail "$1 $3 against the service: exit $rc, not 1"
  for want in "runs as a service" "console's status command (status storage)"; do
    grep -qF "$want" "$work/box-${3#/}.txt" || fail "$1 $3: the box lacks \"$want\": $(cat "$work/box-${3#/}.txt")"
  done
}

sd=$WIN_BIN/stored/wyvorn-sd.exe
sd_port=$(free_port)
write_sd_conf "$work" "$sd_port"
install_service Wyvorn-sd "$sd" "$W/sd.conf" "Wyvorn Storage Server" \
  "Provides storage services. Wyvorn -- the network backup solution."
start_service Wyvorn-sd "$sd_port" wyvorn-sd
timeout 90 wine net stop Wyvorn-sd >"$work/sd.stop" 2>&1 || fail "Wyvorn-sd: net stop failed: $(cat "$work/sd.stop")"
stopped Wyvorn-sd "$sd_port" wyvorn-sd "net stop"
echo "ok   Wyvorn-sd: installed, started, stopped by net stop"

start_service Wyvorn-sd "$sd_port" wyvorn-sd
service_word Wyvorn-sd "$sd" /status
service_word Wyvorn-sd "$sd" /about
echo "ok   Wyvorn-sd: /status and /about say it runs as a service"
rc=0
timeout 120 wine "$sd" /kill >/dev/null 2>&1 || rc=$?
[ "$rc" = 0 ] || fail "Wyvorn-sd: /kill of the service exit $rc"
stopped Wyvorn-sd "$sd_port" wyvorn-sd "/kill"
echo "ok   Wyvorn-sd: /kill stops the service"

# A desktop copy runs: the service refuses to start, and says why.
wine "$sd" -f -c "$W/sd.conf" >"$work/desktop.out" 2>&1 &
desktop=$!
wait_port "$sd_port" 60 || fail "the desktop copy did not listen: $(cat "$work/desktop.out")"
timeout 90 wine net start Wyvorn-sd >"$work/sd.start2" 2>&1 || true
wait_service_state Wyvorn-sd STOPPED 30 || fail "beside a desktop copy the service is '$(service_state Wyvorn-sd)'"
wine sc query Wyvorn-sd 2>/dev/null | tr -d '\r' >"$work/sd.query"
grep -Eq "WIN32_EXIT_CODE *: *1066" "$work/sd.query" || fail "no service exit code: $(cat "$work/sd.query")"
wait_text "$work/events.log" 10 "Another instance of Wyvorn is already running" ||
  fail "no event log entry: $(cat "$work/events.log")"
grep -q "Another instance" "$work/boxes.log" && fail "the service showed a box"
rc=0
timeout 120 wine "$sd" /kill >/dev/null 2>&1 || rc=$?
[ "$rc" = 0 ] || fail "/kill of the desktop copy exit $rc"
for ((i = 0; i < 100; i++)); do kill -0 "$desktop" 2>/dev/null || break; sleep 0.2; done
kill -0 "$desktop" 2>/dev/null && fail "the desktop copy did not end on /kill"
desktop=
echo "ok   Wyvorn-sd: beside a desktop copy the service stops with exit code 1066 and an event log entry"
remove_service Wyvorn-sd "$sd"

dir=$WIN_BIN/dird/wyvorn-dir.exe
dir_port=$(free_port)
# Client and data are never reached: the service only starts and stops.
write_dir_conf "$work" "$dir_port" "$(free_port)" "$sd_port" "$work/none"
install_service Wyvorn-dir "$dir" "$W/dir.conf" "Wyvorn Director" \
  "Provides director services. Wyvorn -- the network backup solution."
start_service Wyvorn-dir "$dir_port" wyvorn-dir
rc=0
timeout 120 wine "$dir" /kill >/dev/null 2>&1 || rc=$?
[ "$rc" = 0 ] || fail "Wyvorn-dir: /kill of the service exit $rc"
stopped Wyvorn-dir "$dir_port" wyvorn-dir "/kill"
rc=0
timeout 60 wine "$dir" /kill >/dev/null 2>&1 || rc=$?
[ "$rc" = 1 ] || fail "Wyvorn-dir: /kill with no copy running exit $rc, not 1"
remove_service Wyvorn-dir "$dir"
echo "ok   Wyvorn-dir: installed, started, stopped by /kill, removed"
keep=0
echo "PASS: both services installed, started, stopped and removed; a second copy reaches the service"
