#!/usr/bin/env bash
# Configures and builds. Usage: scripts/build.sh [--sanitize address|thread]
# The plain build goes to build/, sanitizer builds to build-asan/ or build-tsan/.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) sanitize="$2"; shift 2 ;;
    --sanitize=*) sanitize="${1#*=}"; shift ;;
    *) echo "build.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

case "$sanitize" in
  "") dir=build ;;
  address) dir=build-asan ;;
  thread) dir=build-tsan ;;
  *) echo "build.sh: --sanitize must be address or thread" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVANE_WERROR=ON -DORVANE_SANITIZE="$sanitize" >/dev/null
cmake --build "$dir" -j"$(nproc)"
ln -sf "$dir/compile_commands.json" compile_commands.json
echo "$dir"
