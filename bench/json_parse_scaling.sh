#!/usr/bin/env bash
# Times parsing of outside JSON at growing sizes (bench/json_parse_bench.cpp):
# the cost per byte should stay flat, however many keys an object has.
# Not part of ctest.
set -euo pipefail

SRC_DIR=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-/tmp/build-bench}

cmake -S "$SRC_DIR" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DORVANE_BUILD_BENCH=ON -DORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target orvane-bench-json >/dev/null
"$BUILD_DIR/bin/orvane-bench-json"
