#!/usr/bin/env bash
# The POSIX layer of lib/ under wine answers the daemons' POSIX calls as
# Linux does (the probe of tests/fixtures/compat-probe, which the Linux
# tests run against the system): wildcards, regular expressions, word
# expansion, positioned I/O, locks, sockets, the wake-up pair and programs;
# and the Storage daemon's tape interface is the Win32 binding over the real
# Win32 calls.
source "$(dirname "$0")/wine-lib.sh"
work=$(mktemp -d /tmp/wyvorn-wine-compat-XXXXXX)
trap 'rm -rf "$work"' EXIT
rc=0
timeout 120 wine "$WIN_BIN/tests/wine/compat-probe.exe" "$(winpath "$work")" >"$work/out" 2>&1 || rc=$?
tr -d '\r' <"$work/out" | grep -v '^ok' || true
[ "$rc" = 0 ] || fail "the POSIX layer probe failed (exit $rc)"
echo "PASS: POSIX layer probe ($(grep -c '^ok' "$work/out") checks)"
