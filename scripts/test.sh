#!/bin/sh
# Builds the sanitizer configuration and runs the whole test suite.
set -eu
cd "$(dirname "$0")/.."
BUILD=build/asan
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" --timeout 600
