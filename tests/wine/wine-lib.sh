# Shared helpers of the wine tests (sourced). Needs WIN_BIN (the Windows
# build folder), LINUX_BIN (the Linux build folder, for tests/test-fd) and
# WINEPREFIX (made once per run by tests/wine/run).
set -euo pipefail
export WINEDEBUG=${WINEDEBUG:--all}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A loopback port that was free a moment ago.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

port_accepts() {
  python3 -c 'import socket,sys; s=socket.socket(); s.settimeout(1); sys.exit(0 if s.connect_ex(("127.0.0.1",int(sys.argv[1])))==0 else 1)' "$1"
}

# Waits up to $2 seconds for port $1 to accept connections.
wait_port() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    port_accepts "$1" && return 0
    sleep 0.1
  done
  return 1
}

# The Windows form of a Linux path (wine's Z: drive).
winpath() { echo "Z:${1}"; }

# Waits up to $2 seconds for the text $3 in file $1.
wait_text() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    grep -q -- "$3" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
