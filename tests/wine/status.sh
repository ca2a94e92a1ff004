#!/usr/bin/env bash
# "/status" of wyvorn-sd.exe under wine opens the status window of the
# running copy (found through its tray window), whose text is the daemon's
# status report; OK closes it; the program's icon is in the notification
# area with the daemon's tip; "/about" opens the program's about window;
# "/kill" then ends the running copy through its terminate path. Each word
# exits 0 as it worked. Pictures of the screen with the status window are
# kept in WINE_ARTEFACTS (status-window-sd.png).
source "$(dirname "$0")/wine-lib.sh"
work=$(mktemp -d /tmp/wyvorn-wine-status-XXXXXX)
keep=1
sd=
cleanup() {
  [ -n "$sd" ] && kill "$sd" 2>/dev/null
  wait 2>/dev/null || true
  if [ "$keep" = 1 ]; then echo "files kept in $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
port=$(free_port)
write_sd_conf "$work" "$port"
W=$(winpath "$work")

wine "$WIN_BIN/stored/wyvorn-sd.exe" -f -c "$W/sd.conf" >"$work/sd.out" 2>&1 &
sd=$!
wait_port "$port" 60 || fail "the Storage daemon did not listen: $(cat "$work/sd.out")"

# The icon's tip, read from the notification area's tool tips.
timeout 60 wine "$WIN_BIN/tests/wine/window_probe.exe" tips "Wyvorn Storage:" 0 30 | tr -d '\r' >"$work/tips.txt" ||
  fail "no tray icon with the daemon's tip"
grep -qxF "Wyvorn Storage: Idle" "$work/tips.txt" || fail "the tray tip is not the idle one: $(cat "$work/tips.txt")"

# The second copy only posts to the running one and ends.
rc=0
timeout 60 wine "$WIN_BIN/stored/wyvorn-sd.exe" /status >"$work/status-cmd.out" 2>&1 || rc=$?
[ "$rc" = 0 ] || fail "/status exit $rc"
timeout 60 wine "$WIN_BIN/tests/wine/window_probe.exe" text "Wyvorn Status" 1000 30 | tr -d '\r' >"$work/status.txt" ||
  fail "no status window opened"
for want in "wine-sd" "Running Jobs:" "Device status:" "FileStorage"; do
  grep -qF "$want" "$work/status.txt" || fail "the status window lacks \"$want\": $(cat "$work/status.txt")"
done
mkdir -p "${WINE_ARTEFACTS:-$work}"
import -window root "${WINE_ARTEFACTS:-$work}/status-window-sd.png" 2>/dev/null ||
  xwd -root -silent >"${WINE_ARTEFACTS:-$work}/status-window-sd.xwd"

# OK closes the status window.
timeout 60 wine "$WIN_BIN/tests/wine/window_probe.exe" press "Wyvorn Status" 1 5 || fail "cannot press OK"
for ((i = 0; i < 50; i++)); do xdotool search --name '^Wyvorn Status$' >/dev/null 2>&1 || break; sleep 0.2; done
xdotool search --name '^Wyvorn Status$' >/dev/null 2>&1 && fail "OK did not close the status window"

# The program's own about window.
rc=0
timeout 60 wine "$WIN_BIN/stored/wyvorn-sd.exe" /about >/dev/null 2>&1 || rc=$?
[ "$rc" = 0 ] || fail "/about exit $rc"
timeout 60 wine "$WIN_BIN/tests/wine/window_probe.exe" all "About Wyvorn" 0 30 | tr -d '\r' >"$work/about.txt" ||
  fail "no about window opened"
for want in "Wyvorn Version:" "wyvorn-sd /help for the program's options." "OK"; do
  grep -qxF "$want" "$work/about.txt" || fail "the about window lacks \"$want\": $(cat "$work/about.txt")"
done
timeout 60 wine "$WIN_BIN/tests/wine/window_probe.exe" press "About Wyvorn" 1 5 || fail "cannot press OK"
for ((i = 0; i < 50; i++)); do xdotool search --name '^About Wyvorn$' >/dev/null 2>&1 || break; sleep 0.2; done
xdotool search --name '^About Wyvorn$' >/dev/null 2>&1 && fail "OK did not close the about window"

rc=0
timeout 60 wine "$WIN_BIN/stored/wyvorn-sd.exe" /kill >/dev/null 2>&1 || rc=$?
[ "$rc" = 0 ] || fail "/kill exit $rc"
for ((i = 0; i < 100; i++)); do kill -0 "$sd" 2>/dev/null || break; sleep 0.2; done
kill -0 "$sd" 2>/dev/null && fail "the running copy did not end on /kill"
port_accepts "$port" && fail "the port still accepts after /kill"
ls "$work/w" | grep -q '^wyvorn-sd\..*\.pid$' && fail "the pid file is left after /kill (terminate path not taken)"
timeout 60 wine "$WIN_BIN/tests/wine/window_probe.exe" tips "Wyvorn Storage:" 0 1 >/dev/null 2>&1 &&
  fail "the tray icon stays after /kill"
sd=
keep=0
echo "PASS: /status shows the running copy's report ($(wc -l <"$work/status.txt") lines), /about its about window, the icon its tip; /kill ends it"
