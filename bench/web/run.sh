#!/usr/bin/env bash
# Page timings in headless Chromium on a generated home (5,000 found files, 2,000 catalog groups).
# Usage: bench/web/run.sh   (RUNS=n, BUILD_DIR=folder holding a built corvane)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build/release}

if [ ! -x "$build/corvane" ] || [ -z "${BUILD_DIR:-}" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF >/dev/null
    cmake --build "$build" --target corvane >/dev/null
fi
(cd "$root/tests/web" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --prefer-offline --loglevel=error >/dev/null)

home_dir=$(mktemp -d "${TMPDIR:-/tmp}/corvane-web-bench-XXXXXX")
trap 'rm -rf "$home_dir"' EXIT
python3 "$here/gen_home.py" "$home_dir"
CORVANE="$build/corvane" node "$here/bench.mjs" "$home_dir"
