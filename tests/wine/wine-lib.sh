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

# A Director configuration on loopback port $2 (written to $1/dir.conf, its
# files under $1/w): the Job WineJob backs up Linux folder $5 from the
# Client wine-fd on port $3 to the Storage daemon of write_sd_conf on port
# $4, with an SQLite catalog.
write_dir_conf() {
  local work=$1 dir_port=$2 fd_port=$3 sd_port=$4 data=$5 W
  W=$(winpath "$work")
  mkdir -p "$work/w"
  cat >"$work/dir.conf" <<CONF
Director {
 Name = wine-dir
 DirAddress = 127.0.0.1
 DirPort = $dir_port
 QueryFile = "$W/query.sql"
 WorkingDirectory = "$W/w"
 PidDirectory = "$W/w"
 Password = "dir-pw-5"
 Messages = Standard
}
Job {
 Name = WineJob
 Type = Backup
 Level = Full
 Client = wine-fd
 FileSet = Tree
 Storage = File
 Messages = Standard
 Pool = Full
 Write Bootstrap = "$W/w/WineJob.bsr"
}
FileSet {
 Name = Tree
 Include {
  Options {
   signature = MD5
  }
  File = "$data"
 }
}
Client {
 Name = wine-fd
 Address = 127.0.0.1
 FD Port = $fd_port
 Catalog = Cat
 Password = "fd-pw-33"
}
Storage {
 Name = File
 Address = 127.0.0.1
 SD Port = $sd_port
 Password = "sd-pw-71"
 Device = FileStorage
 Media Type = File
}
Catalog {
 Name = Cat
 dbname = "wine"
 user = "wyvorn"
 password = ""
}
Messages {
 Name = Standard
 append = "$W/dir.log" = all, !skipped
}
Pool {
 Name = Full
 Pool Type = Backup
 Label Format = "Full-"
 Storage = File
}
CONF
  : >"$work/query.sql"
}

# A fresh work folder /tmp/wyvorn-wine-NAME-XXXXXX in $work, and the clean-up
# at exit: the programs whose pids the test adds to the array pids are
# stopped, and the folder is removed unless keep is 1 (it starts at 1, so a
# test that fails keeps its files; a test that passed sets keep=0).
start_work() {
  work=$(mktemp -d "/tmp/wyvorn-wine-$1-XXXXXX")
  pids=()
  keep=1
  trap cleanup_work EXIT
}

# Stops the programs of pids and empties it.
stop_all() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
}

cleanup_work() {
  stop_all
  if [ "${keep:-0}" = 1 ]; then echo "files kept in $work" >&2; else rm -rf "$work"; fi
}
