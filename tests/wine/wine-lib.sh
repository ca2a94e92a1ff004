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

# A Storage daemon configuration on loopback port $2 with its files under
# Linux folder $1 (written to $1/sd.conf; the paths in it are wine's).
write_sd_conf() {
  local work=$1 port=$2 W
  W=$(winpath "$work")
  mkdir -p "$work/w" "$work/volumes"
  cat >"$work/sd.conf" <<CONF
Storage {
 Name = wine-sd
 SDAddress = 127.0.0.1
 SDPort = $port
 WorkingDirectory = "$W/w"
 Pid Directory = "$W/w"
 Maximum Concurrent Jobs = 5
}
Director {
 Name = wine-dir
 Password = "sd-pw-71"
}
Device {
 Name = FileStorage
 Media Type = File
 Device Type = File
 Archive Device = "$W/volumes"
 LabelMedia = yes
 Random Access = yes
 AutomaticMount = yes
 RemovableMedia = no
 AlwaysOpen = no
}
Messages {
 Name = Standard
 director = wine-dir = all
}
CONF
}

# Answers the message boxes titled $1 (Return) while it runs in the
# background; their titles are appended to $2.
close_boxes() {
  local title=$1 log=$2 id
  while :; do
    for id in $(xdotool search --name "^$title\$" 2>/dev/null); do
      xdotool getwindowname "$id" >>"$log" 2>/dev/null || true
      xdotool windowactivate --sync "$id" key Return 2>/dev/null || xdotool key --window "$id" Return 2>/dev/null || true
    done
    sleep 0.3
  done
}

# The state word (RUNNING, STOPPED...) of service $1 by "sc query"; empty
# when there is no such service.
service_state() {
  wine sc query "$1" 2>/dev/null | tr -d '\r' | sed -n 's/.*STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p'
}

# Waits up to $3 seconds for service $1 to be in state $2.
wait_service_state() {
  local i
  for ((i = 0; i < $3 * 2; i++)); do
    [ "$(service_state "$1")" = "$2" ] && return 0
    sleep 0.5
  done
  return 1
}
