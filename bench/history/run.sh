#!/bin/sh
# Change history benchmark: 500 saves of one MCP server into a 200 KB ~/.claude.json in a
# throw-away home. Prints the disk the history takes against what the older layout (a full copy
# of every file before and as written, per change) kept for the same changes, and the median
# time of a save with the history against the same save with it off, with both ratios.
#   bench/history/run.sh [saves] [file_kb]
# Runs twice: the server's values alternating between two (a user editing back and forth), and
# a new value on every save.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build/release-history"
saves="${1:-500}"
file_kb="${2:-200}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target corvane_history_bench >/dev/null
df -h "${TMPDIR:-/tmp}" | sed 's/^/  /'
"$build/bench/history/corvane_history_bench" "$saves" "$file_kb" alternating
echo
"$build/bench/history/corvane_history_bench" "$saves" "$file_kb" distinct
