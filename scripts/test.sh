#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the format check,
# the unit and integration tests and the independent protocol peer (ctest),
# then the Windows cross-build and its tests under wine
# (scripts/test-windows.sh; left out of sanitizer runs, and skipped when
# ORVANE_SKIP_WINDOWS=1).
# Usage: scripts/test.sh [--sanitize address|thread]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/format.sh --check
# Batched (unity) compilation: a test run builds from scratch on CI.
dir=$(scripts/build.sh "$@" --unity | tail -n 1)

# Every test server must run here: tests that would skip without one fail.
export CI="${CI:-true}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
ctest --test-dir "$dir" --output-on-failure -j2 --timeout 300

if [ $# -eq 0 ] && [ "${ORVANE_SKIP_WINDOWS:-0}" != 1 ]; then
  scripts/test-windows.sh
fi
