#!/usr/bin/env bash
# Times the snapshot engine end to end (agent console -> helper -> local
# provider) on two data sets, next to tar czf, restic and cp -a run on the
# same data and the same disk:
#   small: SMALL_FILES files of FILE_BYTES bytes, FILES_PER_DIR per folder
#   large: one compressible log-like file of BIG_MIB MiB
# For each set: helper backup_run, tar czf, restic backup, helper
# backup_restore, cp -a, restic restore; every restored tree is compared with
# its source (diff -r) and the script fails when one differs. The large set
# also gets a single-core `gzip -6 -c` reference and a control backup of a
# CONTROL_MIB file, so the helper's peak memory can be compared across file
# sizes.
#
#   bench/snapshot_throughput.sh
#   SMALL_FILES=2000 BIG_MIB=64 bench/snapshot_throughput.sh     # smoke run
#   SRC_DIR=/tmp/clean-checkout bench/snapshot_throughput.sh     # another tree
#
# Environment: BENCH_DIR (work folder; must be new or empty, default a fresh
# folder under /var/tmp; removed at the end unless KEEP_WORK=1), SRC_DIR
# (source tree to build, default this script's tree), BUILD_DIR (default
# SRC_DIR/build-bench, a Release build), SMALL_FILES (20000), FILES_PER_DIR
# (200), FILE_BYTES (4096), BIG_MIB (1024), CONTROL_MIB (BIG_MIB / 16),
# STEP_TIMEOUT (seconds per helper command, 7200; a restore that runs longer
# is reported as timed out and the run goes on).
#
# Timing: wall clock of each step, after a `sync` that is not timed; the
# page cache is not dropped, so every tool reads its source from memory. The
# time of a `sync` right after each step is shown separately ("sync s").
# Helper times include spawning the helper, the handshake, sending the
# result and the shutdown (about 0.1 s, more for a result listing many
# files); "cmd ms" is the command's own durationMs from its result.
#
# Peak memory: the helper is spawned through a wrapper that runs it under
# /usr/bin/time -v, so "peak RSS" is the helper process's own maximum
# resident set (wait4 of that one process), not the console's. For the
# other tools it is the largest process of the step as /usr/bin/time -v
# reports it (tar: gzip or tar; restic: restic itself).
#
# Needs about 6 x BIG_MIB of free space plus a few hundred MiB. Not part of
# ctest.
set -euo pipefail

SRC_DIR=${SRC_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
BUILD_DIR=${BUILD_DIR:-$SRC_DIR/build-bench}
SMALL_FILES=${SMALL_FILES:-20000}
FILES_PER_DIR=${FILES_PER_DIR:-200}
FILE_BYTES=${FILE_BYTES:-4096}
BIG_MIB=${BIG_MIB:-1024}
CONTROL_MIB=${CONTROL_MIB:-$((BIG_MIB >= 16 ? BIG_MIB / 16 : 1))}
STEP_TIMEOUT=${STEP_TIMEOUT:-7200}
KEEP_WORK=${KEEP_WORK:-0}

die() {
  echo "snapshot_throughput: $*" >&2
  exit 1
}

# ---- tools -----------------------------------------------------------------

need_pkg() {  # command package
  command -v "$1" >/dev/null 2>&1 && return 0
  [ "$(id -u)" = 0 ] || die "$1 is missing; install the Debian package $2"
  echo "installing $2"
  apt-get -y install "$2" >/dev/null 2>&1 ||
    { apt-get update -qq >/dev/null && apt-get -y install "$2" >/dev/null; } ||
    die "could not install $2"
}
need_pkg restic restic
[ -x /usr/bin/time ] || need_pkg /usr/bin/time time
for c in cmake ninja perl tar gzip diff du; do
  command -v "$c" >/dev/null || die "$c is missing"
done

echo "== build ($BUILD_DIR, Release)"
cmake -S "$SRC_DIR" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target orvane-backup orvane-agentctl >/dev/null
HELPER="$BUILD_DIR/bin/orvane-backup"
AGENTCTL="$BUILD_DIR/bin/orvane-agentctl"

# ---- work folder -----------------------------------------------------------

if [ -n "${BENCH_DIR:-}" ]; then
  if [ -e "$BENCH_DIR" ] && [ -n "$(ls -A "$BENCH_DIR")" ]; then
    die "BENCH_DIR $BENCH_DIR is not empty; it is removed at the end, so give a new folder"
  fi
  mkdir -p "$BENCH_DIR"
  WORK=$(cd "$BENCH_DIR" && pwd)
else
  WORK=$(mktemp -d /var/tmp/orvane-bench-XXXXXX)
fi
cleanup() {
  if [ "$KEEP_WORK" = 1 ]; then
    echo "work folder kept: $WORK"
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT

RESULTS="$WORK/results.tsv"
: >"$RESULTS"
export RESTIC_PASSWORD=orvane-bench
export RESTIC_CACHE_DIR="$WORK/restic-cache"

# The helper runs under /usr/bin/time -v; agentctl spawns this wrapper.
mkdir -p "$WORK/bin" "$WORK/tmp"
cat >"$WORK/bin/orvane-backup-timed" <<'SH'
#!/bin/sh
exec /usr/bin/time -v -o "$BENCH_HELPER_TIME" "$BENCH_HELPER_BIN" "$@"
SH
chmod +x "$WORK/bin/orvane-backup-timed"

# ---- data ------------------------------------------------------------------

# Log-like lines with varying numbers and ids: about 4-5x compressible with
# gzip -6, and no two files or 1 MiB blocks alike, so neither gzip nor
# restic's deduplication gets repeated blocks.
#   tree DIR COUNT PER_DIR BYTES SEED   -> DIR/dNNNN/fNNNNNN.log
#   stream PATH BYTES SEED              -> one file
read -r -d '' GEN_PERL <<'PERL' || true
use strict;
my ($mode, @a) = @ARGV;
my @lvl = ("INFO ", "INFO ", "INFO ", "DEBUG", "WARN ", "ERROR");
my @path = ("/api/v1/items", "/api/v1/users", "/static/app.js", "/health",
            "/api/v2/orders", "/login");
my @msg = ("request served", "cache miss, fetched from origin", "slow upstream response",
           "retrying after timeout", "connection reset by peer", "user session refreshed");
my @status = (200, 200, 200, 304, 404, 500);
my $t = 1767225600;
sub line {
  my $r = int(rand(1 << 30));
  $t += ($r & 3);
  my @g = gmtime($t);
  return sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%06dZ %s worker-%02d %s id=%08x path=%s/%d "
                 . "status=%d bytes=%d took=%.3fms\n",
                 $g[5] + 1900, $g[4] + 1, $g[3], $g[2], $g[1], $g[0], $r % 1000000,
                 $lvl[$r % 6], ($r >> 3) % 32, $msg[($r >> 8) % 6], int(rand(1 << 32)),
                 $path[($r >> 11) % 6], ($r >> 14) % 50000, $status[($r >> 5) % 6],
                 ($r >> 7) % 65536, (($r >> 9) % 100000) / 1000);
}
sub block {  # exactly n bytes
  my ($n) = @_;
  my $b = "";
  $b .= line() while length($b) < $n;
  return substr($b, 0, $n);
}
if ($mode eq "tree") {
  my ($dir, $count, $per, $bytes, $seed) = @a;
  srand($seed);
  for my $i (0 .. $count - 1) {
    my $d = sprintf("%s/d%04d", $dir, int($i / $per));
    mkdir $d unless -d $d;
    open(my $f, ">", sprintf("%s/f%06d.log", $d, $i)) or die "$d: $!";
    print $f block($bytes);
    close($f) or die "close: $!";
  }
} elsif ($mode eq "stream") {
  my ($file, $bytes, $seed) = @a;
  srand($seed);
  open(my $f, ">", $file) or die "$file: $!";
  my $left = $bytes;
  while ($left > 0) {
    my $n = $left < (1 << 20) ? $left : (1 << 20);
    print $f block($n);
    $left -= $n;
  }
  close($f) or die "close: $!";
} else {
  die "mode";
}
PERL
gen() { perl -e "$GEN_PERL" -- "$@"; }

# ---- measuring -------------------------------------------------------------

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
rss_kib() { awk -F': ' '/Maximum resident set size/ {print $2}' "$1"; }
apparent_bytes() { du -sb "$1" | cut -f1; }
disk_bytes() { echo $(($(du -sk "$1" | cut -f1) * 1024)); }

# Last step's figures, set by timed / helper_cmd.
STEP_S=0 STEP_RSS=0 STEP_SYNC=0 STEP_MS="" STEP_TIMED_OUT=0

# Runs a command after an untimed sync; sets STEP_S, STEP_RSS (KiB) and
# STEP_SYNC (seconds of the sync that follows).
timed() {
  local log="$WORK/time.log" t0 t1
  sync
  t0=$(now)
  /usr/bin/time -v -o "$log" "$@" >"$WORK/step.out" 2>"$WORK/step.err" || {
    cat "$WORK/step.err" >&2
    die "step failed: $*"
  }
  t1=$(now)
  STEP_S=$(elapsed "$t0" "$t1")
  STEP_RSS=$(rss_kib "$log")
  t0=$(now)
  sync
  STEP_SYNC=$(elapsed "$t0" "$(now)")
  STEP_MS=""
}

# helper_cmd SETDIR OUT STEP [PAYLOAD]: one console session that spawns the
# helper (ProgramData and agent.yaml of SETDIR), runs one command and shuts
# it down. Sets STEP_* like timed, with the helper's own peak RSS and the
# command's durationMs; the console's output goes to OUT. A command that
# gets no answer within STEP_TIMEOUT sets STEP_TIMED_OUT=1 (the console then
# shuts the helper down); any other failure ends the script.
helper_cmd() {
  local set_dir=$1 out=$2 t0 t1 rc=0
  shift 2
  STEP_TIMED_OUT=0
  rm -f "$WORK/helper-time.log"
  sync
  t0=$(now)
  (cd "$set_dir" &&
    ProgramData="$set_dir/programdata" TMPDIR="$WORK/tmp" \
      BENCH_HELPER_BIN="$HELPER" BENCH_HELPER_TIME="$WORK/helper-time.log" \
      "$AGENTCTL" --helper "$WORK/bin/orvane-backup-timed" --timeout "$STEP_TIMEOUT" "$@") \
    >"$out" 2>"$out.err" || rc=$?
  t1=$(now)
  STEP_S=$(elapsed "$t0" "$t1")
  if [ "$rc" != 0 ]; then
    if ! grep '"type":"backup_result"' "$out" >/dev/null &&
      awk -v s="$STEP_S" -v t="$STEP_TIMEOUT" 'BEGIN { exit !(s >= t) }'; then
      STEP_TIMED_OUT=1
      echo "  $* got no answer within $STEP_TIMEOUT s" >&2
    else
      tail -n 20 "$out.err" >&2
      grep '"type":"backup_result"' "$out" | cut -c1-2000 >&2 || true
      die "helper step failed: $*"
    fi
  fi
  STEP_RSS=$(rss_kib "$WORK/helper-time.log" 2>/dev/null || true)
  STEP_RSS=${STEP_RSS:-0}  # none when the helper had to be killed
  STEP_MS=$(grep '"type":"backup_result"' "$out" | grep -o '"durationMs":[0-9]*' | tail -n 1 |
    cut -d: -f2 || true)
  t0=$(now)
  sync
  STEP_SYNC=$(elapsed "$t0" "$(now)")
}

# record SET STEP FILES BYTES STORED_APPARENT STORED_DISK [NOTE]
record() {
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$STEP_S" "$3" "$4" "$5" \
    "$6" "$STEP_RSS" "$STEP_SYNC" "${STEP_MS:--}" "${7:-}" >>"$RESULTS"
}

write_agent_yaml() {  # SETDIR SOURCE
  mkdir -p "$1/programdata" "$1/store"
  cat >"$1/agent.yaml" <<YAML
backup_enabled: true
backup_paths:
  - $2
backup_local_path: $1/store
backup_retention: 5
YAML
}

# The helper's backup of SETDIR's source; prints the snapshot ID.
helper_backup() {  # SET SETDIR FILES BYTES
  local set=$1 dir=$2 files=$3 bytes=$4 out="$2/backup.out" line
  helper_cmd "$dir" "$out" backup_run
  line=$(grep '"type":"backup_result"' "$out" | tail -n 1)
  grep -q '\\"Status\\":\\"completed\\"' <<<"$line" || die "$set backup did not complete"
  local n
  n=$(grep -o '\\"FilesBackedUp\\":[0-9]*' <<<"$line" | cut -d: -f2)
  [ "$n" = "$files" ] || die "$set backup stored $n files, expected $files"
  record "$set" "helper backup" "$files" "$bytes" "$(apparent_bytes "$dir/store")" \
    "$(disk_bytes "$dir/store")"
  # The job's "Snapshot" record comes first in the result; its "id" is the
  # snapshot's. (A plain pattern would match in every file's backupPath.)
  grep -o '\\"Snapshot\\":{\\"id\\":\\"[^\\]*' <<<"$line" | sed 's/.*"//' >"$dir/snapshot-id"
}

same_tree() {  # SOURCE COPY WHAT
  diff -r -q "$1" "$2" >"$WORK/diff.out" 2>&1 || {
    head -n 20 "$WORK/diff.out" >&2
    die "$3: restored tree differs from the source"
  }
  echo "  $3: restored tree identical to the source (diff -r)"
}

# All steps for one data set whose source folder is SETDIR/data.
run_set() {  # SET SETDIR FILES BYTES
  local set=$1 dir=$2 files=$3 bytes=$4 src="$2/data" id
  echo "== $set: $files files, $bytes bytes; load: $(uptime | sed 's/.*load average/load average/')"
  write_agent_yaml "$dir" "$src"

  helper_backup "$set" "$dir" "$files" "$bytes"
  id=$(cat "$dir/snapshot-id")
  [ -n "$id" ] || die "$set: no snapshot ID in the backup result"

  timed tar -C "$dir" -czf "$dir/data.tar.gz" data
  record "$set" "tar czf" "$files" "$bytes" "$(apparent_bytes "$dir/data.tar.gz")" \
    "$(disk_bytes "$dir/data.tar.gz")"
  rm -f "$dir/data.tar.gz"

  restic -r "$dir/restic" init --quiet >/dev/null
  timed restic -r "$dir/restic" backup --quiet "$src"
  record "$set" "restic backup" "$files" "$bytes" "$(apparent_bytes "$dir/restic")" \
    "$(disk_bytes "$dir/restic")"

  helper_cmd "$dir" "$dir/restore.out" backup_restore \
    "{\"snapshotId\":\"$id\",\"targetPath\":\"$dir/restored\"}"
  if [ "$STEP_TIMED_OUT" = 1 ]; then
    local got
    got=$(grep -c '"phase":"restoring"' "$dir/restore.out" || true)
    record "$set" "helper restore" "$files" "$bytes" - - \
      "TIMED OUT after $STEP_TIMEOUT s, $got of $files files done; not verified"
  else
    grep '"type":"backup_result"' "$dir/restore.out" | tail -n 1 |
      grep '\\"status\\":\\"completed\\"' >/dev/null || die "$set restore did not complete"
    record "$set" "helper restore" "$files" "$bytes" - -
    same_tree "$src" "$dir/restored$src" "helper restore"
  fi
  rm -rf "$dir/restored" "$WORK/tmp"/*

  timed cp -a "$src" "$dir/copy"
  record "$set" "cp -a" "$files" "$bytes" - -
  rm -rf "$dir/copy"

  timed restic -r "$dir/restic" restore latest --target "$dir/restic-restored"
  record "$set" "restic restore" "$files" "$bytes" - -
  same_tree "$src" "$dir/restic-restored$src" "restic restore"
  rm -rf "$dir/restic-restored" "$dir/restic" "$RESTIC_CACHE_DIR"
}

# ---- run -------------------------------------------------------------------

echo "== setup"
echo "source: $SRC_DIR ($(git -C "$SRC_DIR" describe --always --dirty 2>/dev/null || echo unknown))"
echo "work folder: $WORK ($(df -T "$WORK" | awk 'NR == 2 {print $1 ", " $2}'))"
echo "cpu: $(nproc) cores, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)"
echo "tools: $(restic version | cut -d' ' -f1-2), $(gzip --version | head -n 1), $(tar --version | head -n 1)"
echo "load before run: $(uptime)"

SMALL="$WORK/small"
LARGE="$WORK/large"
CONTROL="$WORK/control"
SMALL_BYTES=$((SMALL_FILES * FILE_BYTES))
BIG_BYTES=$((BIG_MIB * 1048576))
CONTROL_BYTES=$((CONTROL_MIB * 1048576))

t0=$(now)
mkdir -p "$SMALL/data" "$LARGE/data" "$CONTROL/data"
gen tree "$SMALL/data" "$SMALL_FILES" "$FILES_PER_DIR" "$FILE_BYTES" 1
gen stream "$LARGE/data/big.log" "$BIG_BYTES" 2
gen stream "$CONTROL/data/control.log" "$CONTROL_BYTES" 3
echo "data generated in $(elapsed "$t0" "$(now)") s"

run_set small "$SMALL" "$SMALL_FILES" "$SMALL_BYTES"
rm -rf "$SMALL"

run_set large "$LARGE" 1 "$BIG_BYTES"
timed sh -c "gzip -6 -c '$LARGE/data/big.log' >/dev/null"
record large "gzip -6 (1 core)" 1 "$BIG_BYTES" - -
rm -rf "$LARGE"

# Same helper backup on a smaller file: peak RSS next to the large file's.
echo "== control: one file of $CONTROL_BYTES bytes"
write_agent_yaml "$CONTROL" "$CONTROL/data"
helper_backup control "$CONTROL" 1 "$CONTROL_BYTES"
echo "load after run: $(uptime)"

# ---- report ----------------------------------------------------------------

echo
echo "== results (wall s after an untimed sync; rates of the source data; MiB = 2^20 bytes)"
awk -F'\t' '
  function mib(b) { return b == "-" ? "-" : sprintf("%.1f", b / 1048576) }
  BEGIN {
    printf "%-8s %-17s %9s %12s %10s %11s %11s %10s %7s %8s\n", "set", "step", "wall s",
      "files/s", "MiB/s", "stored MiB", "on disk MiB", "peak RSS", "sync s", "cmd ms"
  }
  {
    s = $3 + 0
    # A step that timed out has no rate, only a lower bound on its time.
    cut = ($11 ~ /TIMED OUT/)
    fps = (s > 0 && $4 > 1 && !cut) ? sprintf("%.0f", $4 / s) : "-"
    mbs = (s > 0 && !cut) ? sprintf("%.1f", $5 / 1048576 / s) : "-"
    printf "%-8s %-17s %9.2f %12s %10s %11s %11s %6.1f MiB %7.2f %8s  %s\n", $1, $2, s, fps,
      mbs, mib($6), mib($7), $8 / 1024, $9, $10, $11
  }' "$RESULTS"

# Values by "set/step/column".
get() {
  awk -F'\t' -v set="$1" -v step="$2" -v col="$3" \
    '$1 == set && $2 == step { print $col; exit }' "$RESULTS"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf (b > 0 && a != "-" && b != "-") ? "%.2f" : "-", a / b }'; }

echo
echo "== ratios (time: helper / other, below 1 means the helper is faster; size: helper / other)"
if grep 'TIMED OUT' "$RESULTS" >/dev/null; then
  echo "(a step timed out: its ratios are lower bounds)"
fi
for set in small large; do
  hb=$(get $set "helper backup" 3)
  printf '%-6s backup time vs tar czf %s, vs restic %s;' "$set" \
    "$(ratio "$hb" "$(get $set "tar czf" 3)")" "$(ratio "$hb" "$(get $set "restic backup" 3)")"
  printf ' restore time vs cp -a %s, vs restic restore %s;' \
    "$(ratio "$(get $set "helper restore" 3)" "$(get $set "cp -a" 3)")" \
    "$(ratio "$(get $set "helper restore" 3)" "$(get $set "restic restore" 3)")"
  printf ' stored size vs tar.gz %s, vs restic %s\n' \
    "$(ratio "$(get $set "helper backup" 6)" "$(get $set "tar czf" 6)")" \
    "$(ratio "$(get $set "helper backup" 6)" "$(get $set "restic backup" 6)")"
done
printf 'large  backup time vs gzip -6 on one core %s\n' \
  "$(ratio "$(get large "helper backup" 3)" "$(get large "gzip -6 (1 core)" 3)")"

echo
echo "== targets"
verdict() { [ "$1" = 1 ] && echo "met" || echo "MISSED"; }
h_fps=$(awk -v n="$SMALL_FILES" -v s="$(get small "helper backup" 3)" 'BEGIN { printf "%.0f", n / s }')
r_fps=$(awk -v n="$SMALL_FILES" -v s="$(get small "restic backup" 3)" 'BEGIN { printf "%.0f", n / s }')
echo "small files backup >= 1.2x restic files/s: helper $h_fps, restic $r_fps -> $(verdict \
  "$(awk -v a="$h_fps" -v b="$r_fps" 'BEGIN { print (a >= 1.2 * b) ? 1 : 0 }')")"
# within LABEL SET STEP OTHER COL UNIT LIMIT: met when the helper's STEP
# figure in column COL is at most LIMIT times OTHER's (times, sizes).
within() {
  local a b
  a=$(get "$2" "$3" "$5")
  b=$(get "$2" "$4" "$5")
  echo "$1: helper $a $6, $4 $b $6 -> $(verdict \
    "$(awk -v a="$a" -v b="$b" -v l="$7" 'BEGIN { print (b > 0 && a / b <= l) ? 1 : 0 }')")"
}
within "small files restore within 1/1.2 of restic's time" small "helper restore" "restic restore" 3 s 0.8333
within "large file backup within restic's time" large "helper backup" "restic backup" 3 s 1.0
within "large file restore within restic's time" large "helper restore" "restic restore" 3 s 1.0
within "large file stored within 5% of gzip -6" large "helper backup" "tar czf" 6 bytes 1.05
h_mbs=$(awk -v b="$BIG_BYTES" -v s="$(get large "helper backup" 3)" 'BEGIN { printf "%.1f", b / 1048576 / s }')
g_mbs=$(awk -v b="$BIG_BYTES" -v s="$(get large "gzip -6 (1 core)" 3)" 'BEGIN { printf "%.1f", b / 1048576 / s }')
echo "large file >= gzip -6 on one core: helper $h_mbs MiB/s, gzip $g_mbs MiB/s -> $(verdict \
  "$(awk -v a="$h_mbs" -v b="$g_mbs" 'BEGIN { print (a >= b) ? 1 : 0 }')")"
# Flat: the large file's peak within 8 MiB of the control file's.
big_rss=$(get large "helper backup" 8)
ctl_rss=$(get control "helper backup" 8)
echo "helper memory flat in file size (one file of $CONTROL_MIB MiB vs $BIG_MIB MiB, within 8 MiB):" \
  "backup peak RSS $((ctl_rss / 1024)) MiB vs $((big_rss / 1024)) MiB -> $(verdict \
    "$(awk -v a="$big_rss" -v b="$ctl_rss" 'BEGIN { print (a - b <= 8192) ? 1 : 0 }')")"
echo "helper peak RSS, small set ($SMALL_FILES files): backup $(($(get small "helper backup" 8) / 1024))" \
  "MiB, restore $(($(get small "helper restore" 8) / 1024)) MiB; large file: restore" \
  "$(($(get large "helper restore" 8) / 1024)) MiB"
echo "restic backup peak RSS: small set $(($(get small "restic backup" 8) / 1024)) MiB," \
  "large file $(($(get large "restic backup" 8) / 1024)) MiB"
