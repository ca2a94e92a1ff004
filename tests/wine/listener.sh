#!/usr/bin/env bash
# The Windows Storage daemon's listener hands a connection to a worker only
# once its whole first message is in, as on Linux: with more silent and
# half-sent connections open than there are workers, a peer that sends a
# whole greeting is still answered at once, a half-sent one that completes
# later is answered then, and the others are closed at the first-message
# limit without having been answered.
source "$(dirname "$0")/wine-lib.sh"
start_work listener
sd_port=$(free_port)
write_sd_conf "$work" "$sd_port"
limit=8
WYVORN_TEST_NET_LIMIT_SECONDS=$limit wine "$WIN_BIN/stored/wyvorn-sd.exe" -f -c "$(winpath "$work")/sd.conf" \
  >"$work/sd.out" 2>&1 &
pids+=($!)
wait_port "$sd_port" 60 || fail "the Storage daemon did not listen: $(cat "$work/sd.out")"

# The Storage daemon runs 5 sessions and 128 handshakes at most: 160 held
# connections are more than its workers.
python3 - "$sd_port" "$limit" <<'PY' || fail "the listener let unfinished first messages take workers"
import select, socket, struct, sys, time
port, limit = int(sys.argv[1]), int(sys.argv[2])
hello = b"Hello Director wine-dir calling\n"
frame = struct.pack(">i", len(hello)) + hello

def connect():
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s

def answered(s, seconds):
    r, _, _ = select.select([s], [], [], seconds)
    if not r:
        return None
    try:
        return s.recv(4096)
    except OSError:
        return b""

start = time.monotonic()
silent = [connect() for _ in range(60)]
half = [connect() for _ in range(100)]
for s in half:
    s.sendall(frame[:10])
time.sleep(1)
whole = connect()
whole.sendall(frame)
reply = answered(whole, 3)
if not reply:
    sys.exit("a whole greeting was not answered within 3 s while 160 connections were held (%r)" % reply)
late = half[0]
late.sendall(frame[10:])
reply = answered(late, 3)
if not reply:
    sys.exit("a first message completed late was not answered within 3 s (%r)" % reply)
for s in silent + half[1:]:
    got = answered(s, 0)
    if got:
        sys.exit("an unfinished connection was answered: %r" % got)
# Past the limit the listener closes them, unanswered.
for s in silent + half[1:]:
    left = start + limit + 6 - time.monotonic()
    got = answered(s, max(left, 0.1))
    if got is None:
        sys.exit("a connection was still open %d s after the first-message limit" % 6)
    if got:
        sys.exit("an unfinished connection was answered: %r" % got)
print("whole and late greetings answered; %d unfinished connections closed unanswered after %.1f s"
      % (len(silent) + len(half) - 1, time.monotonic() - start))
PY
keep=0
echo "PASS: wine listener first-message wait"
