#!/usr/bin/env bash
# Peak memory of restore, verify and test restore against the number of
# files: for each N in COUNTS a snapshot of N one-byte files (FILES_PER_DIR
# per folder) is written straight into a local store (gzip objects and a
# manifest as backups write them), then the helper runs backup_restore,
# backup_verify and backup_test_restore on it, each in its own console
# session under /usr/bin/time -v. Prints each command's wall time, its own
# durationMs where the result has one, and the helper's peak RSS; checks
# that every file was restored / verified.
# Targets (reported, not asserted): at most 64 MiB for 100,000 files and
# 256 MiB for 1,000,000.
#
#   bench/restore_memory.sh [WORKDIR]
#   COUNTS="100000 1000000" bench/restore_memory.sh
#
# Env: COUNTS ("100000 1000000"), FILES_PER_DIR (1000), BUILD_DIR
# (build-bench, a Release build), STEP_TIMEOUT (seconds, 7200). Needs about
# 3 x N inodes and 12 KiB of disk per file. Not part of ctest.
set -euo pipefail

SRC_DIR=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$SRC_DIR/build-bench}
COUNTS=${COUNTS:-"100000 1000000"}
FILES_PER_DIR=${FILES_PER_DIR:-1000}
STEP_TIMEOUT=${STEP_TIMEOUT:-7200}
WORK=${1:-$(mktemp -d /var/tmp/orvane-restmem-XXXXXX)}

die() {
  echo "restore_memory: $*" >&2
  exit 1
}
[ -x /usr/bin/time ] || die "/usr/bin/time is missing"
command -v python3 >/dev/null || die "python3 is missing"

cmake -S "$SRC_DIR" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target orvane-backup orvane-agentctl >/dev/null
HELPER="$BUILD_DIR/bin/orvane-backup"
AGENTCTL="$BUILD_DIR/bin/orvane-agentctl"

mkdir -p "$WORK/bin"
cleanup() { [ "${KEEP_WORK:-0}" = 1 ] || rm -rf "$WORK"; }
trap cleanup EXIT
cat >"$WORK/bin/orvane-backup-timed" <<'SH'
#!/bin/sh
exec /usr/bin/time -v -o "$BENCH_HELPER_TIME" "$BENCH_HELPER_BIN" "$@"
SH
chmod +x "$WORK/bin/orvane-backup-timed"

# make_store STORE ID N: the snapshot's objects and manifest.
make_store() {
  python3 - "$@" "$FILES_PER_DIR" <<'PY'
import gzip, hashlib, os, sys
store, sid, n, per = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
body = gzip.compress(b"x", mtime=0)
digest = hashlib.sha256(b"x").hexdigest()
root = os.path.join(store, "snapshots", sid)
with open(os.path.join(store, "manifest.tmp"), "w") as m:
    m.write('{"id":"%s","timestamp":"2026-01-01T00:00:00Z","files":[' % sid)
    for i in range(n):
        rel = "path_0/d%05d/f%07d" % (i // per, i)
        if i % per == 0:
            os.makedirs(os.path.join(root, "files", os.path.dirname(rel)), exist_ok=True)
        key = "snapshots/%s/files/%s.gz" % (sid, rel)
        with open(os.path.join(store, key), "wb") as f:
            f.write(body)
        m.write('%s{"sourcePath":"/data/%s","backupPath":"%s","size":1,'
                '"modTime":"2026-01-01T00:00:00Z","sha256":"%s"}'
                % ("," if i else "", rel, key, digest))
    m.write('],"size":%d}\n' % n)
os.rename(os.path.join(store, "manifest.tmp"), os.path.join(root, "manifest.json"))
PY
}

# step DIR NAME PAYLOAD: one command; prints its figures.
step() {
  local dir=$1 name=$2 payload=$3 t0 t1 out="$1/$2.out"
  t0=$(date +%s.%N)
  (cd "$dir" && ProgramData="$dir/programdata" TMPDIR="$dir/tmp" \
    BENCH_HELPER_BIN="$HELPER" BENCH_HELPER_TIME="$dir/time.log" \
    "$AGENTCTL" --helper "$WORK/bin/orvane-backup-timed" --timeout "$STEP_TIMEOUT" \
    "$name" "$payload") >"$out" 2>"$out.err" || true
  t1=$(date +%s.%N)
  local line ms rss
  line=$(grep '"type":"backup_result"' "$out" | tail -n 1)
  ms=$(grep -o '"durationMs":[0-9]*' <<<"$line" | tail -n 1 | cut -d: -f2)
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$dir/time.log")
  printf '%-10s %-22s %10.2f %10s %12s\n' "$N" "$name" \
    "$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b-a}')" "${ms:--}" "$rss"
  echo "$line" >"$dir/$name.result"
}

printf '%-10s %-22s %10s %10s %12s\n' files command "wall s" "cmd ms" "peak KiB"
for N in $COUNTS; do
  dir="$WORK/n$N"
  id="snapshot-20260101T000000Z-$(printf '%08x' "$N")"
  mkdir -p "$dir/programdata" "$dir/store" "$dir/tmp"
  cat >"$dir/agent.yaml" <<YAML
backup_enabled: true
backup_paths:
  - $dir/nothing
backup_local_path: $dir/store
YAML
  make_store "$dir/store" "$id" "$N"
  step "$dir" backup_restore "{\"snapshotId\":\"$id\",\"targetPath\":\"$dir/restored\"}"
  grep -q "\\\\\"filesRestored\\\\\":$N," "$dir/backup_restore.result" ||
    die "restore of $N files incomplete: $(cut -c1-300 "$dir/backup_restore.result")"
  rm -rf "$dir/restored" "$dir/tmp"/*
  step "$dir" backup_verify "{\"snapshotId\":\"$id\"}"
  grep -q "\\\\\"filesVerified\\\\\":$N," "$dir/backup_verify.result" ||
    die "verify of $N files incomplete: $(cut -c1-300 "$dir/backup_verify.result")"
  step "$dir" backup_test_restore "{\"snapshotId\":\"$id\"}"
  grep -q "\\\\\"filesVerified\\\\\":$N," "$dir/backup_test_restore.result" ||
    die "test restore of $N files incomplete: $(cut -c1-300 "$dir/backup_test_restore.result")"
  rm -rf "$dir"
done
