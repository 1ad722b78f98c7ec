#!/usr/bin/env bash
# Listing through the manifest cache: SNAPSHOTS manifests of FILES entries
# each are put into a local s3rver (scripts/emulators.sh), then the helper
# answers backup_list LISTINGS times in a row with the same data folder. The
# first listing downloads every manifest and fills the cache; later ones
# find every manifest in it (checked against the sizes the store lists).
# With OBJECTS, each snapshot also holds that many stored file objects (a
# few bytes each) under snapshots/ID/files/, as a real store does, so that
# the listing has them to get past. Every answer is checked to be
# byte-identical to the first. Prints wall time of each console session
# (helper start and shutdown included), the command's own durationMs, and
# the helper's peak RSS.
# Target (reported, not asserted): the second listing within 1 s for 1,000
# snapshots of 1,000 files.
#
#   bench/listing_cache.sh [WORKDIR]
#
# Env: SNAPSHOTS (1000), FILES (1000), OBJECTS (0), LISTINGS (3), BUILD_DIR
# (build-bench, a Release build). Needs node and scripts/install-deps.sh (s3rver and the
# SDK client). Not part of ctest.
set -euo pipefail

SRC_DIR=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$SRC_DIR/build-bench}
SNAPSHOTS=${SNAPSHOTS:-1000}
FILES=${FILES:-1000}
OBJECTS=${OBJECTS:-0}
LISTINGS=${LISTINGS:-3}
WORK=${1:-$(mktemp -d /tmp/orvane-listbench-XXXXXX)}
BUCKET=listbench
SDK_DIR="$SRC_DIR/tests/fakes/s3client"

die() {
  echo "listing_cache: $*" >&2
  exit 1
}
[ -d "$SDK_DIR/node_modules/@aws-sdk/client-s3" ] || die "the SDK client is not installed"
[ -x /usr/bin/time ] || die "/usr/bin/time is missing"

cmake -S "$SRC_DIR" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target orvane-backup orvane-agentctl >/dev/null
HELPER="$BUILD_DIR/bin/orvane-backup"
AGENTCTL="$BUILD_DIR/bin/orvane-agentctl"

mkdir -p "$WORK/bin" "$WORK/programdata" "$WORK/tmp"
cleanup() {
  "$SRC_DIR/scripts/emulators.sh" stop "$WORK/s3rver" || true
  [ "${KEEP_WORK:-0}" = 1 ] || rm -rf "$WORK"
}
trap cleanup EXIT

endpoint=$("$SRC_DIR/scripts/emulators.sh" start s3 "$WORK/s3rver" "$BUCKET" |
  sed -n 's/^S3_ENDPOINT=//p')
[ -n "$endpoint" ] || die "s3rver did not start"

echo "== putting $SNAPSHOTS manifests of $FILES files ($OBJECTS stored objects each) into $endpoint"
NODE_PATH="$SDK_DIR/node_modules" node - "$endpoint" "$BUCKET" "$SNAPSHOTS" "$FILES" "$OBJECTS" \
  <<'JS'
const { S3Client, PutObjectCommand } = require("@aws-sdk/client-s3");
const [endpoint, bucket, snapshots, files, objects] = process.argv.slice(2);
const client = new S3Client({ endpoint, region: "us-east-1", forcePathStyle: true,
  credentials: { accessKeyId: "S3RVER", secretAccessKey: "S3RVER" } });
function snapshotID(i) {
  return `snapshot-20260101T${String(i).padStart(6, "0")}Z-${(0x10000000 + i).toString(16)}`;
}
function relPath(f) {
  return `path_0/d${String(f % 50).padStart(3, "0")}/f${String(f).padStart(6, "0")}.log`;
}
function manifest(i) {
  const id = snapshotID(i);
  const ts = new Date(Date.UTC(2026, 0, 1) + i * 1000).toISOString().replace(".000Z", "Z");
  const entries = [];
  for (let f = 0; f < files; f++) {
    const rel = relPath(f);
    entries.push(JSON.stringify({ sourcePath: `/data/${rel}`,
      backupPath: `snapshots/${id}/files/${rel}.gz`, size: 4096,
      modTime: "2026-01-01T00:00:00Z",
      sha256: (i * 7919 + f).toString(16).padStart(64, "0") }));
  }
  return [id, `{"id":"${id}","timestamp":"${ts}","files":[${entries.join(",")}],` +
    `"size":${4096 * files}}\n`];
}
(async () => {
  let next = 0;
  const perSnapshot = Number(objects);
  const total = Number(snapshots) * (perSnapshot + 1);
  async function worker() {
    while (next < total) {
      const n = next++;
      const i = Math.floor(n / (perSnapshot + 1));
      const f = n % (perSnapshot + 1);
      if (f === perSnapshot) {
        const [id, body] = manifest(i);
        await client.send(new PutObjectCommand({ Bucket: bucket,
          Key: `snapshots/${id}/manifest.json`, Body: body }));
      } else {
        await client.send(new PutObjectCommand({ Bucket: bucket,
          Key: `snapshots/${snapshotID(i)}/files/${relPath(f)}.gz`, Body: "x" }));
      }
    }
  }
  await Promise.all(Array.from({ length: 16 }, worker));
})().catch((e) => { console.error(e); process.exit(1); });
JS

cat >"$WORK/agent.yaml" <<YAML
backup_enabled: true
backup_paths:
  - $WORK/nothing
backup_provider: s3
backup_s3_bucket: $BUCKET
backup_s3_region: us-east-1
backup_s3_endpoint: $endpoint
backup_s3_access_key: S3RVER
backup_s3_secret_key: S3RVER
YAML
cat >"$WORK/bin/orvane-backup-timed" <<'SH'
#!/bin/sh
exec /usr/bin/time -v -o "$BENCH_HELPER_TIME" "$BENCH_HELPER_BIN" "$@"
SH
chmod +x "$WORK/bin/orvane-backup-timed"

printf '%-10s %10s %12s %14s %s\n' listing "wall s" "cmd ms" "peak RSS KiB" "answer bytes"
for n in $(seq 1 "$LISTINGS"); do
  t0=$(date +%s.%N)
  (cd "$WORK" && ProgramData="$WORK/programdata" TMPDIR="$WORK/tmp" \
    BENCH_HELPER_BIN="$HELPER" BENCH_HELPER_TIME="$WORK/time.log" \
    "$AGENTCTL" --helper "$WORK/bin/orvane-backup-timed" backup_list) >"$WORK/list$n.out" ||
    die "listing $n failed"
  t1=$(date +%s.%N)
  answer=$(grep '"type":"backup_result"' "$WORK/list$n.out" | tail -n 1 |
    sed -e 's/"durationMs":[0-9]*//' -e 's/"commandId":"[^"]*"//' -e 's/"id":"[^"]*"//')
  echo "$answer" >"$WORK/answer$n"
  grep -q '"success":true' <<<"$answer" || die "listing $n did not succeed"
  ms=$(grep '"type":"backup_result"' "$WORK/list$n.out" | grep -o '"durationMs":[0-9]*' |
    tail -n 1 | cut -d: -f2)
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time.log")
  printf '%-10s %10.3f %12s %14s %s\n' "$n" "$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b-a}')" \
    "$ms" "$rss" "$(wc -c <"$WORK/answer$n")"
  if [ "$n" -gt 1 ]; then
    cmp -s "$WORK/answer1" "$WORK/answer$n" || die "listing $n differs from the first"
  fi
done
echo "cache entries: $(find "$WORK/programdata" -name '*.entry' | wc -l)"
