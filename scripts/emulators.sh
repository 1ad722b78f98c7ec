#!/usr/bin/env bash
# Starts and stops the local cloud-storage servers the tests talk to. They
# listen on 127.0.0.1 only and are stopped by the PID recorded at start.
#
#   scripts/emulators.sh start s3 DIR [BUCKET...]
#       Starts s3rver (tests/fakes/s3rver) on a free port with its data in
#       DIR, creating each BUCKET, waits until it answers and prints
#       "S3_ENDPOINT=http://127.0.0.1:PORT". Its PID goes to DIR/s3rver.pid,
#       its log to DIR/s3rver.log. Credentials: S3RVER / S3RVER.
#   scripts/emulators.sh start azure DIR [CONTAINER...]
#       Starts azurite's blob service (tests/fakes/azurite) on a free port,
#       keeping its data in memory, creating each CONTAINER, and prints
#       "AZURE_ENDPOINT=http://127.0.0.1:PORT/devstoreaccount1" (path-style,
#       the emulator's development account). Its PID goes to
#       DIR/azurite.pid, its log to DIR/azurite.log. A proxy in front of it
#       that fails requests on demand (tests/fakes/azurite/fault_proxy.js)
#       is announced as "AZURE_FAULT_ENDPOINT=..." (DIR/azurite-proxy.pid).
#   scripts/emulators.sh stop DIR
#       Stops the servers started with DIR, if they still run.
#
# With EMULATOR_OWNER_PID set, the server is also stopped once that process
# has gone, so a test binary that crashes leaves no server behind.
#
# Exit status 3 means the server cannot run here (no node, or the module is
# not installed: see scripts/install-deps.sh); callers skip their tests.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
s3rver_js="$root/tests/fakes/s3rver/node_modules/s3rver/bin/s3rver.js"
azurite_dir="$root/tests/fakes/azurite"
azurite_js="$azurite_dir/node_modules/azurite/dist/src/blob/main.js"

usage() {
  echo "usage: $0 start s3 DIR [BUCKET...] | start azure DIR [CONTAINER...] | stop DIR" >&2
  exit 2
}

# True when PID runs a program whose command line mentions s3rver (so a
# reused PID is never killed).
is_s3rver() {
  local pid="$1"
  kill -0 "$pid" 2>/dev/null || return 1
  [ -r "/proc/$pid/cmdline" ] || return 0
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q s3rver
}

stop_dir() {
  local dir="$1" pidfile="$1/s3rver.pid" pid
  [ -f "$pidfile" ] || return 0
  pid="$(cat "$pidfile")"
  if [[ "$pid" =~ ^[0-9]+$ ]] && is_s3rver "$pid"; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$pidfile"
}

# True when PID runs a program whose command line mentions azurite.
is_azurite() {
  local pid="$1"
  kill -0 "$pid" 2>/dev/null || return 1
  [ -r "/proc/$pid/cmdline" ] || return 0
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q azurite
}

# Stops azurite and its fault proxy started with DIR.
stop_azurite_dir() {
  local pidfile pid
  for pidfile in "$1/azurite-proxy.pid" "$1/azurite.pid"; do
    [ -f "$pidfile" ] || continue
    pid="$(cat "$pidfile")"
    if [[ "$pid" =~ ^[0-9]+$ ]] && is_azurite "$pid"; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      kill -0 "$pid" 2>/dev/null && kill -9 "$pid" 2>/dev/null || true
    fi
    rm -f "$pidfile"
  done
}

start_azure() {
  local dir="$1"
  shift
  command -v node >/dev/null || { echo "emulators: node not found" >&2; exit 3; }
  [ -f "$azurite_js" ] || { echo "emulators: azurite not installed (run scripts/install-deps.sh)" >&2; exit 3; }
  [ -d "$azurite_dir/node_modules/@azure/storage-blob" ] || { echo "emulators: @azure/storage-blob not installed (run scripts/install-deps.sh)" >&2; exit 3; }
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  stop_azurite_dir "$dir"

  local log="$dir/azurite.log"
  : >"$log"
  # Port 0: the server picks a free port and names it once it listens.
  # Started from DIR, so nothing it might write lands elsewhere.
  (cd "$dir" && exec nohup node "$azurite_js" --blobHost 127.0.0.1 --blobPort 0 \
    --inMemoryPersistence --disableTelemetry </dev/null >"$log" 2>&1) &
  local pid=$!
  echo "$pid" >"$dir/azurite.pid"

  local port=""
  for _ in $(seq 600); do
    port="$(sed -n 's/^Azurite Blob service successfully listens on http:\/\/127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$log" | head -n1)"
    [ -n "$port" ] && break
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "emulators: azurite exited at start:" >&2
      cat "$log" >&2
      rm -f "$dir/azurite.pid"
      exit 1
    fi
    sleep 0.05
  done
  if [ -z "$port" ]; then
    echo "emulators: azurite did not start within 30 s:" >&2
    cat "$log" >&2
    stop_azurite_dir "$dir"
    exit 1
  fi
  local endpoint="http://127.0.0.1:$port/devstoreaccount1"

  # The fault proxy in front of it (tests/fakes/azurite/fault_proxy.js).
  local plog="$dir/azurite-proxy.log"
  : >"$plog"
  nohup node "$azurite_dir/fault_proxy.js" "$port" </dev/null >"$plog" 2>&1 &
  local ppid=$!
  echo "$ppid" >"$dir/azurite-proxy.pid"
  local pport=""
  for _ in $(seq 600); do
    pport="$(sed -n 's/^fault proxy listens on \([0-9][0-9]*\)$/\1/p' "$plog" | head -n1)"
    [ -n "$pport" ] && break
    kill -0 "$ppid" 2>/dev/null || break
    sleep 0.05
  done
  if [ -z "$pport" ]; then
    echo "emulators: the fault proxy did not start:" >&2
    cat "$plog" >&2
    stop_azurite_dir "$dir"
    exit 1
  fi

  if [ $# -gt 0 ]; then
    if ! node "$azurite_dir/blob_tool.js" create-containers "$endpoint" "$@" >>"$log" 2>&1; then
      echo "emulators: azurite on port $port: creating the containers failed:" >&2
      cat "$log" >&2
      stop_azurite_dir "$dir"
      exit 1
    fi
  fi
  watch_owner "$pid" is_azurite
  watch_owner "$ppid" is_azurite
  echo "AZURE_ENDPOINT=$endpoint"
  echo "AZURE_FAULT_ENDPOINT=http://127.0.0.1:$pport/devstoreaccount1"
}

start_s3() {
  local dir="$1"
  shift
  command -v node >/dev/null || { echo "emulators: node not found" >&2; exit 3; }
  [ -f "$s3rver_js" ] || { echo "emulators: s3rver not installed (run scripts/install-deps.sh)" >&2; exit 3; }
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  stop_dir "$dir"

  local args=(-d "$dir" -a 127.0.0.1 -p 0)
  local bucket
  for bucket in "$@"; do args+=(--configure-bucket "$bucket"); done
  local log="$dir/s3rver.log"
  : >"$log"
  # Port 0: the server picks a free port and names it in its first line, so
  # no other process can take the port between choosing and binding it.
  # Listings with continuation tokens need the legacy OpenSSL provider.
  NODE_OPTIONS=--openssl-legacy-provider nohup node "$s3rver_js" "${args[@]}" \
    </dev/null >"$log" 2>&1 &
  local pid=$!
  echo "$pid" >"$dir/s3rver.pid"

  local port=""
  for _ in $(seq 200); do
    port="$(sed -n 's/^S3rver listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$log" | head -n1)"
    [ -n "$port" ] && break
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "emulators: s3rver exited at start:" >&2
      cat "$log" >&2
      rm -f "$dir/s3rver.pid"
      exit 1
    fi
    sleep 0.05
  done
  if [ -z "$port" ]; then
    echo "emulators: s3rver did not start within 10 s:" >&2
    cat "$log" >&2
    stop_dir "$dir"
    exit 1
  fi
  # Listening is announced once the socket is bound; make sure it answers.
  if command -v curl >/dev/null; then
    local ok=""
    for _ in $(seq 100); do
      if curl -s -o /dev/null "http://127.0.0.1:$port/"; then ok=1; break; fi
      sleep 0.05
    done
    if [ -z "$ok" ]; then
      echo "emulators: s3rver on port $port does not answer" >&2
      stop_dir "$dir"
      exit 1
    fi
  fi
  watch_owner "$pid"
  echo "S3_ENDPOINT=http://127.0.0.1:$port"
}

# Stops server PID when EMULATOR_OWNER_PID ends (checked every second).
# CHECK (default is_s3rver) tells that the PID still runs that server.
watch_owner() {
  local pid="$1" check="${2:-is_s3rver}" owner="${EMULATOR_OWNER_PID:-}"
  [[ "$owner" =~ ^[0-9]+$ ]] || return 0
  (
    while kill -0 "$owner" 2>/dev/null && kill -0 "$pid" 2>/dev/null; do sleep 1; done
    if "$check" "$pid"; then kill "$pid" 2>/dev/null || true; fi
  ) </dev/null >/dev/null 2>&1 &
}

[ $# -ge 1 ] || usage
case "$1" in
  start)
    [ $# -ge 3 ] || usage
    case "$2" in
      s3) shift 2; start_s3 "$@" ;;
      azure) shift 2; start_azure "$@" ;;
      *) echo "emulators: unknown server $2 (known: s3, azure)" >&2; exit 2 ;;
    esac
    ;;
  stop)
    [ $# -eq 2 ] || usage
    if [ -d "$2" ]; then
      stop_dir "$(cd "$2" && pwd)"
      stop_azurite_dir "$(cd "$2" && pwd)"
    fi
    ;;
  *) usage ;;
esac
