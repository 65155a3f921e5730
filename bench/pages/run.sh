#!/bin/sh
# Times the permissions, storage and search pages in headless Chromium against the optimised
# `corvane serve` on a generated home (3,000 permission groups, every storage bucket filled,
# 500 transcripts) and prints the figures next to the bare requests of the same routes.
#   bench/pages/run.sh [runs]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target corvane >/dev/null
(cd "$root/tests/web" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --prefer-offline --loglevel=error >/dev/null)
CORVANE="$build/corvane" exec node "$root/bench/pages/run.mjs" "${1:-5}"
