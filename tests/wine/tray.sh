#!/usr/bin/env bash
# The service shell's tray on the real Win32 calls (the shell's probe
# program, tests/service/win32/tray_probe.cpp, with a stand-in daemon): tray
# window, running-copy mutex, tips, status window, Close into the terminate
# routine; its pictures of the tray menu and the status window are kept in
# WINE_ARTEFACTS.
source "$(dirname "$0")/wine-lib.sh"
probe=$WIN_BIN/tests/service/win32/service_tray_probe.exe
[ -x "$probe" ] || fail "no tray probe in $WIN_BIN"
mkdir -p "$WINE_ARTEFACTS"
out=$(mktemp /tmp/wyvorn-wine-tray-XXXXXX)
rc=0
timeout 120 wine "$probe" "$(winpath "$WINE_ARTEFACTS")" >"$out" 2>&1 || rc=$?
tr -d '\r' <"$out"
rm -f "$out"
[ "$rc" = 0 ] || fail "the tray probe failed (exit $rc)"
for pic in tray-menu.bmp status-window.bmp; do
  [ -s "$WINE_ARTEFACTS/$pic" ] || fail "no picture $pic"
done
echo "PASS: tray probe; pictures in $WINE_ARTEFACTS"
