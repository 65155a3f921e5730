#!/bin/sh
# Times the storage report against `du -sb` over the same tool folders of a generated home
# (at least 200,000 files) and prints the median ratio.
#   bench/memory/run.sh [files] [runs]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build/release-memory"
files="${1:-220000}"
runs="${2:-7}"
home="$root/bench/out/memory-home-$files"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target corvane_memory_bench >/dev/null

if [ ! -f "$home/.complete" ]; then
    rm -rf "$home"
    "$build/bench/memory/corvane_memory_bench" generate "$home" "$files"
    touch "$home/.complete"
fi
"$build/bench/memory/corvane_memory_bench" run "$home" "$runs"
