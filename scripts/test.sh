#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the format check,
# the unit and integration tests and the independent protocol peer (ctest),
# then the Windows cross-build and its tests under wine
# (scripts/test-windows.sh; left out of sanitizer runs, and skipped when
# ORVANE_SKIP_WINDOWS=1).
# Usage: scripts/test.sh [--sanitize address|thread]
set -euo pipefail
cd "$(dirname "$0")/.."

# Each phase reports its wall time, so a slow run shows where it went.
phase_started=$SECONDS
run_started=$SECONDS
phase_done() {
  echo "test.sh: $1 took $((SECONDS - phase_started)) s" >&2
  phase_started=$SECONDS
}

scripts/install-deps.sh
phase_done "install-deps"
scripts/format.sh --check
phase_done "format check"
# Batched (unity) compilation: a test run builds from scratch on CI.
dir=$(scripts/build.sh "$@" --unity | tail -n 1)
phase_done "build"

# Every test server must run here: tests that would skip without one fail.
export CI="${CI:-true}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"

windows=0
[ $# -eq 0 ] && [ "${ORVANE_SKIP_WINDOWS:-0}" != 1 ] && windows=1
# The Windows cross-build runs beside the Linux tests, which leave the cores
# idle about half of the time; at the lowest priority, so the tests' own
# timing stays as it is. Its output follows theirs.
if [ "$windows" = 1 ]; then
  win_log=$(mktemp)
  # In a process group of its own, so that a failing run stops all of it.
  setsid nice -n 19 scripts/build-windows.sh >"$win_log" 2>&1 &
  win_build=$!
  trap 'kill -- "-$win_build" 2>/dev/null || true; wait "$win_build" 2>/dev/null || true; rm -f "$win_log"' EXIT
fi

# Two at a time at least: most tests wait on servers and child processes.
jobs=$(nproc)
[ "$jobs" -ge 2 ] || jobs=2
ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 300
phase_done "ctest"

if [ "$windows" = 1 ]; then
  win_status=0
  wait "$win_build" || win_status=$?
  cat "$win_log" >&2
  trap - EXIT
  rm -f "$win_log"
  [ "$win_status" -eq 0 ] || { echo "test.sh: the Windows build failed (above)" >&2; exit 1; }
  phase_done "the rest of the Windows build"
  scripts/test-windows.sh
  phase_done "Windows tests"
fi
echo "test.sh: all done in $((SECONDS - run_started)) s" >&2
