#!/usr/bin/env bash
# Starts and stops the local cloud-storage servers the tests talk to. They
# listen on 127.0.0.1 only and are stopped by the PID recorded at start.
#
#   scripts/emulators.sh start s3 DIR [BUCKET...]
#       Starts s3rver (tests/fakes/s3rver) on a free port with its data in
#       DIR, creating each BUCKET, waits until it answers and prints
#       "S3_ENDPOINT=http://127.0.0.1:PORT". Its PID goes to DIR/s3rver.pid,
#       its log to DIR/s3rver.log. Credentials: S3RVER / S3RVER.
#   scripts/emulators.sh start b2 DIR BUCKET...
#       Starts the B2 stand-in (tests/fakes/b2, python3) on a free port with
#       each BUCKET, the first one also reachable with the restricted key,
#       and prints "B2_ENDPOINT=http://127.0.0.1:PORT" followed by the keys
#       it accepts: B2_KEY_ID, B2_APP_KEY, B2_RESTRICTED_KEY_ID,
#       B2_RESTRICTED_APP_KEY. Its PID goes to DIR/b2fake.pid, its log to
#       DIR/b2fake.log.
#   scripts/emulators.sh start gcs DIR [BUCKET...]
#       Starts the Google Cloud Storage fake (tests/fakes/gcs, node only) on
#       a free port with each BUCKET, and prints
#       "GCS_ENDPOINT=http://127.0.0.1:PORT". It writes a throwaway service-
#       account key file DIR/service-account.json (token_uri pointing at the
#       fake) and DIR/wrong-key.json (a key the fake does not accept). PID in
#       DIR/gcs.pid, log in DIR/gcs.log.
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
# Exit status 3 means the server cannot run here (no node or python3, or the
# module is not installed: see scripts/install-deps.sh); callers skip their
# tests.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
s3rver_js="$root/tests/fakes/s3rver/node_modules/s3rver/bin/s3rver.js"
gcs_js="$root/tests/fakes/gcs/gcs_fake.js"

b2fake_py="$root/tests/fakes/b2/b2_fake_server.py"
azurite_dir="$root/tests/fakes/azurite"
azurite_js="$azurite_dir/node_modules/azurite/dist/src/blob/main.js"

usage() {
  echo "usage: $0 start s3|gcs DIR [BUCKET...] | start b2 DIR BUCKET... | start azure DIR [CONTAINER...] | stop DIR" >&2
  exit 2
}

# True when PID runs a program whose command line mentions NAME (s3rver by
# default), so a reused PID is never killed.
is_s3rver() {
  local pid="$1" name="${2:-s3rver}"
  kill -0 "$pid" 2>/dev/null || return 1
  [ -r "/proc/$pid/cmdline" ] || return 0
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q "$name"
}

stop_dir() {
  stop_pidfile "$1/s3rver.pid" s3rver
  stop_pidfile "$1/gcs.pid" gcs_fake
  stop_pidfile "$1/b2fake.pid" b2_fake_server
  stop_azurite "$1"
}

stop_pidfile() {
  local pidfile="$1" name="$2" pid
  [ -f "$pidfile" ] || return 0
  pid="$(cat "$pidfile")"
  if [[ "$pid" =~ ^[0-9]+$ ]] && is_s3rver "$pid" "$name"; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$pidfile"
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

# Stops azurite and its fault proxy started with DIR.
stop_azurite() {
  stop_pidfile "$1/azurite-proxy.pid" azurite
  stop_pidfile "$1/azurite.pid" azurite
}

start_azure() {
  local dir="$1"
  shift
  command -v node >/dev/null || { echo "emulators: node not found" >&2; exit 3; }
  [ -f "$azurite_js" ] || { echo "emulators: azurite not installed (run scripts/install-deps.sh)" >&2; exit 3; }
  [ -d "$azurite_dir/node_modules/@azure/storage-blob" ] || { echo "emulators: @azure/storage-blob not installed (run scripts/install-deps.sh)" >&2; exit 3; }
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  stop_azurite "$dir"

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
    stop_azurite "$dir"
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
    stop_azurite "$dir"
    exit 1
  fi

  if [ $# -gt 0 ]; then
    if ! node "$azurite_dir/blob_tool.js" create-containers "$endpoint" "$@" >>"$log" 2>&1; then
      echo "emulators: azurite on port $port: creating the containers failed:" >&2
      cat "$log" >&2
      stop_azurite "$dir"
      exit 1
    fi
  fi
  watch_owner "$pid" azurite
  watch_owner "$ppid" azurite
  echo "AZURE_ENDPOINT=$endpoint"
  echo "AZURE_FAULT_ENDPOINT=http://127.0.0.1:$pport/devstoreaccount1"
}

start_b2() {
  local dir="$1"
  shift
  [ $# -ge 1 ] || usage
  command -v python3 >/dev/null || { echo "emulators: python3 not found" >&2; exit 3; }
  [ -f "$b2fake_py" ] || { echo "emulators: $b2fake_py missing" >&2; exit 3; }
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  stop_pidfile "$dir/b2fake.pid" b2_fake_server

  local log="$dir/b2fake.log"
  : >"$log"
  # Port 0: the server binds a free port and prints it on its first line.
  nohup python3 -u "$b2fake_py" "$@" </dev/null >"$log" 2>&1 &
  local pid=$!
  echo "$pid" >"$dir/b2fake.pid"

  local port=""
  for _ in $(seq 200); do
    port="$(sed -n '1s/^\([0-9][0-9]*\)$/\1/p' "$log")"
    [ -n "$port" ] && break
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "emulators: b2 stand-in exited at start:" >&2
      cat "$log" >&2
      rm -f "$dir/b2fake.pid"
      exit 1
    fi
    sleep 0.05
  done
  if [ -z "$port" ]; then
    echo "emulators: b2 stand-in did not start within 10 s:" >&2
    cat "$log" >&2
    stop_pidfile "$dir/b2fake.pid" b2_fake_server
    exit 1
  fi
  watch_owner "$pid" b2_fake_server
  # The key lines follow the port in the same write.
  local keys=""
  for _ in $(seq 100); do
    keys="$(grep '^B2_[A-Z_]*=' "$log" || true)"
    [ "$(printf '%s\n' "$keys" | grep -c .)" -ge 4 ] && break
    sleep 0.05
  done
  echo "B2_ENDPOINT=http://127.0.0.1:$port"
  echo "$keys"
}

start_gcs() {
  local dir="$1"
  shift
  command -v node >/dev/null || { echo "emulators: node not found" >&2; exit 3; }
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  stop_pidfile "$dir/gcs.pid" gcs_fake
  rm -f "$dir/service-account.json" "$dir/wrong-key.json"
  local log="$dir/gcs.log"
  : >"$log"
  nohup node "$gcs_js" "$dir" "$@" </dev/null >"$log" 2>&1 &
  local pid=$!
  echo "$pid" >"$dir/gcs.pid"
  local port=""
  for _ in $(seq 200); do
    port="$(sed -n 's/^GCS fake listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$log" | head -n1)"
    [ -n "$port" ] && break
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "emulators: gcs fake exited at start:" >&2
      cat "$log" >&2
      rm -f "$dir/gcs.pid"
      exit 1
    fi
    sleep 0.05
  done
  if [ -z "$port" ] || [ ! -f "$dir/service-account.json" ]; then
    echo "emulators: gcs fake did not start within 10 s:" >&2
    cat "$log" >&2
    stop_pidfile "$dir/gcs.pid" gcs_fake
    exit 1
  fi
  watch_owner "$pid" gcs_fake
  echo "GCS_ENDPOINT=http://127.0.0.1:$port"
}

# Stops server PID (whose command line mentions NAME, s3rver by default)
# when EMULATOR_OWNER_PID ends (checked every second).
watch_owner() {
  local pid="$1" name="${2:-s3rver}" owner="${EMULATOR_OWNER_PID:-}"
  [[ "$owner" =~ ^[0-9]+$ ]] || return 0
  (
    while kill -0 "$owner" 2>/dev/null && kill -0 "$pid" 2>/dev/null; do sleep 1; done
    if is_s3rver "$pid" "$name"; then kill "$pid" 2>/dev/null || true; fi
  ) </dev/null >/dev/null 2>&1 &
}

[ $# -ge 1 ] || usage
case "$1" in
  start)
    [ $# -ge 3 ] || usage
    case "$2" in
      s3) shift 2; start_s3 "$@" ;;
      gcs) shift 2; start_gcs "$@" ;;
      b2) shift 2; start_b2 "$@" ;;
      azure) shift 2; start_azure "$@" ;;
      *) echo "emulators: unknown server $2 (known: s3, gcs, b2, azure)" >&2; exit 2 ;;
    esac
    ;;
  stop)
    [ $# -eq 2 ] || usage
    if [ -d "$2" ]; then
      stop_dir "$(cd "$2" && pwd)"
    fi
    ;;
  *) usage ;;
esac
