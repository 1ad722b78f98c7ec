#!/usr/bin/env bash
# Configures and builds.
# Usage: scripts/build.sh [--sanitize address|thread] [--unity]
# The plain build goes to build/, sanitizer builds to build-asan/ or
# build-tsan/. --unity compiles the sources in batches (about half the CPU
# time, for CI) into a folder of its own with a "-unity" suffix; its
# compile_commands.json names the batches, so build/ keeps the one that
# clang-tidy and editors use. That CI build also keeps only line tables as
# debug information and compiles the test programs' own code at -O1, which
# together take about a third off its time; the product code stays at -O2.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
unity=OFF
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) sanitize="$2"; shift 2 ;;
    --sanitize=*) sanitize="${1#*=}"; shift ;;
    --unity) unity=ON; shift ;;
    *) echo "build.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

case "$sanitize" in
  "") dir=build ;;
  address) dir=build-asan ;;
  thread) dir=build-tsan ;;
  *) echo "build.sh: --sanitize must be address or thread" >&2; exit 2 ;;
esac

ci_flags=()
if [ "$unity" = ON ]; then
  dir="$dir-unity"
  ci_flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DORVANE_TEST_OPTIMIZE=-O1)
fi

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVANE_WERROR=ON -DORVANE_SANITIZE="$sanitize" -DCMAKE_UNITY_BUILD="$unity" \
  "${ci_flags[@]}" >/dev/null
# Build output goes to stderr: stdout carries only the folder, for callers.
cmake --build "$dir" -j"$(nproc)" >&2
[ "$unity" = ON ] || ln -sf "$dir/compile_commands.json" compile_commands.json
echo "$dir"
