#!/usr/bin/env bash
# S3 transfer benchmark: our S3 provider (bench/s3_bench.cpp) against an
# independent client, the AWS SDK for JavaScript (tests/fakes/s3client), on
# one local s3rver (scripts/emulators.sh) in the same run:
#
#   - upload and download of one large file (1 GiB of random data; both
#     sides multipart with 5 MiB parts, 4 in flight);
#   - upload and download (list, then get each) of 2,000 small files of
#     1 to 8 KiB, 8 files in flight on both sides.
#
# Every download is checked against its source with cmp. For each step it
# prints wall time of the process, throughput over the transfer alone (MiB/s,
# files/s), peak RSS (/usr/bin/time -v) and ours/theirs throughput ratio.
# Targets (reported, not asserted): our large-file throughput at least the
# SDK's, our peak RSS under 64 MiB whatever the file size.
#
#   bench/s3_throughput.sh [WORKDIR]
#
# Env: SIZE (1G), FILES (2000), CONCURRENCY (8), BUILD_DIR (build-bench in
# the source tree; an existing build folder is reused as configured, with
# the benchmarks switched on). Needs node and scripts/install-deps.sh; about
# 5 GiB free in WORKDIR (default: a new folder under /tmp, removed at the
# end). Not part of ctest.
set -euo pipefail

SRC_DIR=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$SRC_DIR/build-bench}
SIZE=${SIZE:-1G}
FILES=${FILES:-2000}
CONCURRENCY=${CONCURRENCY:-8}
WORK=${1:-$(mktemp -d /tmp/orvane-s3bench-XXXXXX)}
SDK_JS="$SRC_DIR/tests/fakes/s3client/s3.js"
BUCKET=bench

[ -d "$SRC_DIR/tests/fakes/s3client/node_modules/@aws-sdk/lib-storage" ] ||
  { echo "s3_throughput: the SDK client is not installed (scripts/install-deps.sh)" >&2; exit 1; }

if [ -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S "$SRC_DIR" -B "$BUILD_DIR" -DORVANE_BUILD_BENCH=ON >/dev/null
else
  cmake -S "$SRC_DIR" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DORVANE_BUILD_BENCH=ON -DORVANE_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" --target orvane-bench-s3 >/dev/null
OURS="$BUILD_DIR/bin/orvane-bench-s3"

mkdir -p "$WORK"
cleanup() {
  "$SRC_DIR/scripts/emulators.sh" stop "$WORK/s3rver" || true
  rm -rf "$WORK"
}
trap cleanup EXIT
df -h "$WORK" | tail -n 1 | awk '{print "free space in work folder: " $4}'

EMULATOR_OWNER_PID=$$ "$SRC_DIR/scripts/emulators.sh" start s3 "$WORK/s3rver" "$BUCKET" >"$WORK/endpoint"
ENDPOINT=$(sed -n 's/^S3_ENDPOINT=//p' "$WORK/endpoint")
THEIRS=(node "$SDK_JS" --endpoint "$ENDPOINT" --bucket "$BUCKET" --concurrency)

# Runs a command under /usr/bin/time -v; prints "<wall s> <peak RSS KiB>
# <the command's last output line>".
measure() {
  local log="$WORK/time.log" out
  out=$(/usr/bin/time -v -o "$log" "$@" | tail -n 1)
  local wall rss
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$log")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
  wall=$(awk -v t="$wall" 'BEGIN { n = split(t, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }')
  echo "$wall $rss $out"
}

rows=()
# row NAME UNIT COUNT "<ours measure>" "<theirs measure>": COUNT is MiB or
# files; the transfer seconds are the last field of each measure.
row() {
  rows+=("$(awk -v n="$1" -v u="$2" -v c="$3" -v o="$4" -v t="$5" 'BEGIN {
    na = split(o, a, " "); nb = split(t, b, " ");
    os = a[na]; ts = b[nb];
    otp = (os > 0) ? c / os : 0; ttp = (ts > 0) ? c / ts : 0; ratio = (ttp > 0) ? otp / ttp : 0;
    printf "| %-22s | %7.2f | %9.1f %-7s | %7.1f | %7.2f | %9.1f %-7s | %7.1f | %5.2f |\n",
      n, a[1], otp, u, a[2] / 1024, b[1], ttp, u, b[2] / 1024, ratio
  }')")
}

# The large file.
head -c "$SIZE" /dev/urandom >"$WORK/large.bin"
BYTES=$(stat -c %s "$WORK/large.bin")
MIB=$(awk -v b="$BYTES" 'BEGIN { print b / 1048576 }')
echo "large file: $BYTES bytes; small files: $FILES; s3rver at $ENDPOINT"

up_o=$(measure "$OURS" "$ENDPOINT" "$BUCKET" upload "$WORK/large.bin" ours/large.bin)
up_t=$(measure "${THEIRS[@]}" 4 mput "$WORK/large.bin" theirs/large.bin)
down_o=$(measure "$OURS" "$ENDPOINT" "$BUCKET" download ours/large.bin "$WORK/ours-large.bin")
cmp "$WORK/large.bin" "$WORK/ours-large.bin"
rm -f "$WORK/ours-large.bin"
down_t=$(measure "${THEIRS[@]}" 4 get theirs/large.bin "$WORK/theirs-large.bin")
cmp "$WORK/large.bin" "$WORK/theirs-large.bin"
rm -f "$WORK/theirs-large.bin" "$WORK/large.bin"
row "large upload" "MiB/s" "$MIB" "$up_o" "$up_t"
row "large download" "MiB/s" "$MIB" "$down_o" "$down_t"

# The small files: 1 to 8 KiB each.
mkdir -p "$WORK/small"
awk -v n="$FILES" 'BEGIN { srand(7); for (i = 0; i < n; i++) print i, 1024 + int(rand() * 7169) }' |
  while read -r i size; do head -c "$size" /dev/urandom >"$WORK/small/f$i"; done
sup_o=$(measure "$OURS" "$ENDPOINT" "$BUCKET" upload-dir "$WORK/small" ours-small/ "$CONCURRENCY")
sup_t=$(measure "${THEIRS[@]}" "$CONCURRENCY" put-dir "$WORK/small" theirs-small/)
sdown_o=$(measure "$OURS" "$ENDPOINT" "$BUCKET" download-dir ours-small/ "$WORK/ours-small" "$CONCURRENCY")
sdown_t=$(measure "${THEIRS[@]}" "$CONCURRENCY" get-dir theirs-small/ "$WORK/theirs-small")
diff -r "$WORK/small" "$WORK/ours-small"
diff -r "$WORK/small" "$WORK/theirs-small"
row "small files upload" "files/s" "$FILES" "$sup_o" "$sup_t"
row "small files download" "files/s" "$FILES" "$sdown_o" "$sdown_t"

echo
echo "| step                   | ours s  | ours throughput   | ours RSS MiB | SDK s   | SDK throughput    | SDK RSS MiB | ours/SDK |"
echo "|------------------------|---------|-------------------|---------|---------|-------------------|---------|-------|"
printf '%s\n' "${rows[@]}"
echo
echo "s: wall time of the process; throughput over the transfers alone; RSS: peak (VmHWM)."
echo "All downloads identical to their sources (cmp, diff -r)."
