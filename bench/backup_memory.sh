#!/usr/bin/env bash
# Peak memory of one backup run against the number of files: the helper
# backs up COUNTS trees of tiny files (FILE_BYTES each, FILES_PER_DIR per
# folder) to the local provider through the agent console, under
# /usr/bin/time -v; prints wall time, files/s and the helper's peak RSS for
# each, next to the targets (64 MiB at 100,000 files, 256 MiB at 1,000,000).
#
#   bench/backup_memory.sh
#   COUNTS="100000" bench/backup_memory.sh
#   COUNTS="20000 100000" CONCURRENCY=1 bench/backup_memory.sh
#
# Environment: COUNTS ("100000 1000000"), FILE_BYTES (0), FILES_PER_DIR
# (1000), CONCURRENCY (backup_upload_concurrency, default unset = 8),
# BUILD_DIR (SRC_DIR/build-bench, a Release build), BENCH_DIR (work folder,
# default a new one under /var/tmp, removed at the end unless KEEP_WORK=1).
# Needs about 5 KiB of disk and two inodes per file. Not part of ctest.
set -euo pipefail

SRC_DIR=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$SRC_DIR/build-bench}
COUNTS=${COUNTS:-"100000 1000000"}
FILE_BYTES=${FILE_BYTES:-0}
FILES_PER_DIR=${FILES_PER_DIR:-1000}
CONCURRENCY=${CONCURRENCY:-}
KEEP_WORK=${KEEP_WORK:-0}

die() {
  echo "backup_memory: $*" >&2
  exit 1
}
[ -x /usr/bin/time ] || die "/usr/bin/time is missing (Debian package time)"

echo "== build ($BUILD_DIR, Release)"
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S "$SRC_DIR" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DORVANE_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" --target orvane-backup orvane-agentctl >/dev/null
HELPER="$BUILD_DIR/bin/orvane-backup"
AGENTCTL="$BUILD_DIR/bin/orvane-agentctl"

WORK=${BENCH_DIR:-$(mktemp -d /var/tmp/orvane-membench-XXXXXX)}
mkdir -p "$WORK/bin" "$WORK/tmp"
cleanup() {
  if [ "$KEEP_WORK" = 1 ]; then echo "work folder kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

cat >"$WORK/bin/orvane-backup-timed" <<'SH'
#!/bin/sh
exec /usr/bin/time -v -o "$BENCH_HELPER_TIME" "$BENCH_HELPER_BIN" "$@"
SH
chmod +x "$WORK/bin/orvane-backup-timed"

gen() {  # DIR COUNT
  python3 - "$1" "$2" "$FILES_PER_DIR" "$FILE_BYTES" <<'PY'
import os, sys
root, count, per, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
body = (b"x" * size)
for i in range(count):
    d = os.path.join(root, "d%05d" % (i // per))
    if i % per == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%07d.dat" % i), "wb") as f:
        f.write(body)
PY
}

echo "source: $(git -C "$SRC_DIR" describe --always --dirty 2>/dev/null || echo unknown)"
echo "cpu: $(nproc) cores; load: $(uptime | sed 's/.*load average/load average/')"
printf '%-10s %9s %10s %12s %10s  %s\n' files "wall s" "cmd ms" "files/s" "peak MiB" target
for n in $COUNTS; do
  set_dir="$WORK/set-$n"
  mkdir -p "$set_dir/data" "$set_dir/store" "$set_dir/programdata"
  gen "$set_dir/data" "$n"
  {
    echo "backup_enabled: true"
    echo "backup_paths:"
    echo "  - $set_dir/data"
    echo "backup_local_path: $set_dir/store"
    echo "backup_retention: 5"
    [ -n "$CONCURRENCY" ] && echo "backup_upload_concurrency: $CONCURRENCY"
  } >"$set_dir/agent.yaml"
  sync
  t0=$(date +%s.%N)
  (cd "$set_dir" &&
    ProgramData="$set_dir/programdata" TMPDIR="$WORK/tmp" \
      BENCH_HELPER_BIN="$HELPER" BENCH_HELPER_TIME="$set_dir/time.log" \
      "$AGENTCTL" --helper "$WORK/bin/orvane-backup-timed" --timeout 7200 backup_run) \
    >"$set_dir/out" 2>"$set_dir/err" || { tail -n 20 "$set_dir/err" >&2; die "backup of $n files failed"; }
  t1=$(date +%s.%N)
  line=$(grep '"type":"backup_result"' "$set_dir/out" | tail -n 1)
  grep -q '\\"Status\\":\\"completed\\"' <<<"$line" || die "backup of $n files did not complete"
  stored=$(grep -o '\\"FilesBackedUp\\":[0-9]*' <<<"$line" | cut -d: -f2)
  [ "$stored" = "$n" ] || die "backup stored $stored files, expected $n"
  ms=$(grep -o '"durationMs":[0-9]*' <<<"$line" | tail -n 1 | cut -d: -f2)
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$set_dir/time.log")
  wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
  target=""
  [ "$n" = 100000 ] && target="<= 64 MiB"
  [ "$n" = 1000000 ] && target="<= 256 MiB"
  printf '%-10s %9s %10s %12.0f %10.1f  %s\n' "$n" "$wall" "$ms" \
    "$(awk -v n="$n" -v ms="$ms" 'BEGIN { print n / (ms / 1000) }')" \
    "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')" "$target"
  rm -rf "$set_dir"
done
