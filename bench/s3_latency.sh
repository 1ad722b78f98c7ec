#!/usr/bin/env bash
# Backups to a store far away: the helper backs up FILES files of FILE_BYTES
# bytes to the S3 test server (scripts/emulators.sh) through
# tests/fakes/fault_proxy.py, which holds every answer back DELAY_MS
# milliseconds, once with backup_upload_concurrency 1 and once with each of
# CONCURRENCIES; prints each run's command time and its speed-up over the
# one-at-a-time run (target: at least 6x with 8 at 20 ms).
#
#   bench/s3_latency.sh
#   FILES=500 CONCURRENCIES="4 8 16" bench/s3_latency.sh
#
# Environment: FILES (2000), FILE_BYTES (4096), DELAY_MS (20),
# CONCURRENCIES ("8"), BUILD_DIR (SRC_DIR/build-bench, a Release build).
# Needs node and scripts/install-deps.sh (the S3 test server). Not part of
# ctest.
set -euo pipefail

SRC_DIR=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$SRC_DIR/build-bench}
FILES=${FILES:-2000}
FILE_BYTES=${FILE_BYTES:-4096}
DELAY_MS=${DELAY_MS:-20}
CONCURRENCIES=${CONCURRENCIES:-8}
BUCKET=bench

die() {
  echo "s3_latency: $*" >&2
  exit 1
}

echo "== build ($BUILD_DIR, Release)"
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S "$SRC_DIR" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DORVANE_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" --target orvane-backup orvane-agentctl >/dev/null
HELPER="$BUILD_DIR/bin/orvane-backup"
AGENTCTL="$BUILD_DIR/bin/orvane-agentctl"

WORK=$(mktemp -d /var/tmp/orvane-s3latency-XXXXXX)
PROXY_PID=""
cleanup() {
  [ -n "$PROXY_PID" ] && kill "$PROXY_PID" 2>/dev/null || true
  "$SRC_DIR/scripts/emulators.sh" stop "$WORK/s3rver" || true
  rm -rf "$WORK"
}
trap cleanup EXIT

EMULATOR_OWNER_PID=$$ "$SRC_DIR/scripts/emulators.sh" start s3 "$WORK/s3rver" "$BUCKET" >"$WORK/endpoint"
ENDPOINT=$(sed -n 's/^S3_ENDPOINT=//p' "$WORK/endpoint")
[ -n "$ENDPOINT" ] || die "the S3 test server did not start"
python3 "$SRC_DIR/tests/fakes/fault_proxy.py" "$ENDPOINT" "$DELAY_MS" >"$WORK/proxy.port" &
PROXY_PID=$!
for _ in $(seq 100); do [ -s "$WORK/proxy.port" ] && break; sleep 0.05; done
PORT=$(head -n 1 "$WORK/proxy.port")
[ -n "$PORT" ] || die "the proxy did not start"

mkdir -p "$WORK/data"
python3 - "$WORK/data" "$FILES" "$FILE_BYTES" <<'PY'
import os, sys
root, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(count):
    d = os.path.join(root, "d%03d" % (i // 200))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.dat" % i), "wb") as f:
        f.write(os.urandom(size))
PY

run() {  # CONCURRENCY -> prints the command's durationMs
  local c=$1 dir="$WORK/run-$1"
  mkdir -p "$dir/programdata" "$dir/tmp"
  cat >"$dir/agent.yaml" <<YAML
backup_enabled: true
backup_paths:
  - $WORK/data
backup_retention: 100
backup_provider: s3
backup_s3_bucket: $BUCKET
backup_s3_region: us-east-1
backup_s3_endpoint: http://127.0.0.1:$PORT
backup_s3_access_key: S3RVER
backup_s3_secret_key: S3RVER
backup_upload_concurrency: $c
YAML
  (cd "$dir" && ProgramData="$dir/programdata" TMPDIR="$dir/tmp" \
    "$AGENTCTL" --helper "$HELPER" --timeout 3600 backup_run) >"$dir/out" 2>"$dir/err" ||
    { tail -n 20 "$dir/err" >&2; die "backup with concurrency $c failed"; }
  local line
  line=$(grep '"type":"backup_result"' "$dir/out" | tail -n 1)
  grep -q '\\"Status\\":\\"completed\\"' <<<"$line" || die "backup with concurrency $c did not complete"
  grep -q "\\\\\"FilesBackedUp\\\\\":$FILES" <<<"$line" || die "backup with concurrency $c missed files"
  grep -o '"durationMs":[0-9]*' <<<"$line" | tail -n 1 | cut -d: -f2
}

echo "== $FILES files of $FILE_BYTES bytes, +$DELAY_MS ms per answer; load: $(uptime | sed 's/.*load average/load average/')"
base=$(run 1)
printf '%-12s %10s %10s %9s\n' concurrency "cmd ms" "files/s" speed-up
printf '%-12s %10s %10.0f %9s\n' 1 "$base" "$(awk -v n="$FILES" -v ms="$base" 'BEGIN { print n * 1000 / ms }')" 1.00
for c in $CONCURRENCIES; do
  ms=$(run "$c")
  printf '%-12s %10s %10.0f %9.2f\n' "$c" "$ms" \
    "$(awk -v n="$FILES" -v ms="$ms" 'BEGIN { print n * 1000 / ms }')" \
    "$(awk -v a="$base" -v b="$ms" 'BEGIN { print a / b }')"
done
echo "target: concurrency 8 at least 6x the one-at-a-time run"
