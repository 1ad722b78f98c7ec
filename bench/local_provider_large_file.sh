#!/usr/bin/env bash
# Round-trips a 3 GiB sparse file through the local provider, once as a ".gz"
# key (compressed on upload, decompressed on download) and once as a plain
# key, checks both results byte for byte with cmp, and reports throughput
# and peak RSS of each step next to a baseline measured in the same run
# (gzip -c / gzip -dc and cp for the same file).
#
#   bench/local_provider_large_file.sh [WORKDIR]
#
# Needs about 10 GiB free in WORKDIR (default: a new folder under /tmp): the
# plain copies are written in full. Not part of ctest.
set -euo pipefail

SRC_DIR=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-/tmp/build-bench}
WORK=${1:-$(mktemp -d /tmp/orvane-bench-XXXXXX)}
SIZE=3G

cmake -S "$SRC_DIR" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DORVANE_BUILD_BENCH=ON -DORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target orvane-bench-local-provider >/dev/null
BENCH="$BUILD_DIR/bin/orvane-bench-local-provider"

mkdir -p "$WORK"
trap 'rm -rf "$WORK"' EXIT
SRC="$WORK/source.bin"
BASE="$WORK/store"

# A sparse file with a few written blocks, one on each side of 2 GiB and one
# in the last block, so a size cap or an offset overflow shows up in cmp.
truncate -s "$SIZE" "$SRC"
for off in 0 1073741824 2147479552 2147483648 3221221376; do
  head -c 4096 /dev/urandom | dd of="$SRC" bs=4096 seek=$((off / 4096)) conv=notrunc status=none
done
BYTES=$(stat -c %s "$SRC")

# Runs a command under /usr/bin/time -v; prints "<seconds> <peak RSS KiB>".
measure() {
  local log="$WORK/time.log"
  /usr/bin/time -v -o "$log" "$@" >/dev/null
  local wall rss
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$log")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
  # Wall clock is [h:]mm:ss.ss.
  local secs
  secs=$(awk -v t="$wall" 'BEGIN { n = split(t, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }')
  echo "$secs $rss"
}

report() {  # name seconds rss baseline_seconds
  awk -v n="$1" -v s="$2" -v r="$3" -v b="$4" -v bytes="$BYTES" 'BEGIN {
    mib = bytes / 1048576; tp = (s > 0) ? mib / s : 0;
    ratio = (b > 0) ? s / b : 0;
    printf "%-34s %8.2f s %9.1f MiB/s  peak RSS %7.1f MiB  %5.2fx baseline\n", n, s, tp, r / 1024, ratio
  }'
}

echo "file: $BYTES bytes (sparse), work folder $WORK"

# Baselines.
read -r gz_s gz_rss < <(measure sh -c "gzip -c '$SRC' > '$WORK/baseline.gz'")
read -r gunz_s gunz_rss < <(measure sh -c "gzip -dc '$WORK/baseline.gz' > '$WORK/baseline.out'")
rm -f "$WORK/baseline.gz" "$WORK/baseline.out"
read -r cp_s cp_rss < <(measure cp --sparse=never "$SRC" "$WORK/baseline.copy")
rm -f "$WORK/baseline.copy"
report "baseline gzip -c" "$gz_s" "$gz_rss" "$gz_s"
report "baseline gzip -dc" "$gunz_s" "$gunz_rss" "$gunz_s"
report "baseline cp --sparse=never" "$cp_s" "$cp_rss" "$cp_s"

# ".gz" key: compressed on upload, decompressed on download.
read -r up_s up_rss < <(measure "$BENCH" upload "$BASE" "$SRC" big/source.bin.gz)
read -r down_s down_rss < <(measure "$BENCH" download "$BASE" big/source.bin.gz "$WORK/restored-gz.bin")
cmp "$SRC" "$WORK/restored-gz.bin"
STORED=$(stat -c %s "$BASE/big/source.bin.gz")
report "upload .gz (compress)" "$up_s" "$up_rss" "$gz_s"
report "download .gz (decompress)" "$down_s" "$down_rss" "$gunz_s"
echo "  stored object: $STORED bytes; restored file identical (cmp)"
rm -f "$WORK/restored-gz.bin"

# Plain key: copied both ways.
read -r pup_s pup_rss < <(measure "$BENCH" upload "$BASE" "$SRC" big/source.bin)
read -r pdown_s pdown_rss < <(measure "$BENCH" download "$BASE" big/source.bin "$WORK/restored-plain.bin")
cmp "$SRC" "$WORK/restored-plain.bin"
report "upload plain (copy)" "$pup_s" "$pup_rss" "$cp_s"
report "download plain (copy)" "$pdown_s" "$pdown_rss" "$cp_s"
echo "  restored file identical (cmp); modification time kept: $(
  [ "$(stat -c %Y "$SRC")" = "$(stat -c %Y "$WORK/restored-plain.bin")" ] && echo yes || echo NO)"
