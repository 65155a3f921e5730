#!/bin/sh
# Builds the optimised program into build/release/corvane.
set -eu
cd "$(dirname "$0")/.."
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target corvane
