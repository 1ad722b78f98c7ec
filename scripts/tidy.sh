#!/usr/bin/env bash
# Runs clang-tidy on the given files (default: C++ files changed since main's
# first parent, or all sources) using build/compile_commands.json.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f build/compile_commands.json ] || scripts/build.sh >/dev/null
if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- 'src/*.cpp' 'tools/*.cpp')
fi
clang-tidy -p build --quiet "${files[@]}"
