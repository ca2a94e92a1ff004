#!/usr/bin/env bash
# How the Windows programs start under wine: a bare configuration file name
# not in the current folder is read from the common application-data folder
# the platform names (C:\ProgramData\Wyvorn); and a start with -u or -g is
# refused (Windows has no users to switch to) before the pid file is made,
# so none is left behind.
source "$(dirname "$0")/wine-lib.sh"
start_work startup
W=$(winpath "$work")
sd_port=$(free_port)
write_sd_conf "$work" "$sd_port"
cfg_dir=$WINEPREFIX/drive_c/ProgramData/Wyvorn
name=wyvorn-startup-$$.conf
mkdir -p "$cfg_dir"
cp "$work/sd.conf" "$cfg_dir/$name"
trap 'rm -f "$cfg_dir/$name"; cleanup_work' EXIT

rc=0
(cd "$work" && timeout 60 wine "$WIN_BIN/stored/wyvorn-sd.exe" -t -c "$name" >"$work/t.out" 2>&1) || rc=$?
[ "$rc" = 0 ] || fail "-t with the bare name $name did not read C:\\ProgramData\\Wyvorn (exit $rc): $(cat "$work/t.out")"
echo "ok   a bare configuration name is read from C:\\ProgramData\\Wyvorn"

# refused PROGRAM CONF PIDNAME OPTION...
refused() {
  local program=$1 conf=$2 pid=$3
  shift 3
  rc=0
  timeout 60 wine "$program" -f "$@" -c "$conf" >"$work/refused.out" 2>&1 || rc=$?
  [ "$rc" != 0 ] && [ "$rc" != 124 ] || fail "$pid $*: the start was not refused (exit $rc)"
  { cat "$work/refused.out"; cat "$work/dir.log" 2>/dev/null || true; } | tr -d '\r' | grep -q "cannot be set on Windows" ||
    fail "$pid $*: no reason given: $(cat "$work/refused.out")"
  ls "$work/w" | grep -q "^$pid\..*\.pid$" && fail "$pid $*: the refused start left its pid file: $(ls "$work/w")"
  echo "ok   $pid $*: refused, no pid file"
}
refused "$WIN_BIN/stored/wyvorn-sd.exe" "$W/sd.conf" wyvorn-sd -u backup
write_dir_conf "$work" "$(free_port)" "$(free_port)" "$sd_port" "$work/none"
refused "$WIN_BIN/dird/wyvorn-dir.exe" "$W/dir.conf" wyvorn-dir -g backup
keep=0
echo "PASS: configuration folder, and -u/-g refused before the pid file"
