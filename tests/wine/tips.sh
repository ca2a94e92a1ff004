#!/usr/bin/env bash
# The Windows Storage daemon's tray tip texts and states under wine, from
# its own hooks over its job lists: idle, running, failed, warning and
# canceled (tests/wine/tray_tips.cpp). The shell's tray shows them (tray.sh).
source "$(dirname "$0")/wine-lib.sh"
out=$(mktemp /tmp/wyvorn-wine-tips-XXXXXX)
trap 'rm -f "$out"' EXIT
rc=0
timeout 60 wine "$WIN_BIN/tests/wine/tray-tips.exe" >"$out" 2>&1 || rc=$?
tr -d '\r' <"$out"
[ "$rc" = 0 ] || fail "tray tips (exit $rc)"
echo "PASS: tray tips for idle, running, failed, warning and canceled"
