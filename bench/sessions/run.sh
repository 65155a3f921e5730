#!/bin/sh
# Session search benchmark: runs Corvane and the reference tool side by side on one generated
# transcript history (the four tools' shapes plus an OpenCode database) and prints median ratios
# and peak memory.
#   bench/sessions/run.sh [sessions] [megabytes] [runs]     (only=exact: the exact search alone)
#
# 1. `corvane search` against `rg -i -F -l` over the same session folders, for a word that
#    never matches and for a rare word (in 8 sessions); both ratios (target <= 1.3x), and the
#    number of sessions each finds.
# 2. the vector search on an up-to-date index against one plain read of the table with sqlite3
#    (target <= 1.5x).
# 3. the first synchronisation of the index from empty: time and sessions per second.
# Peak memory (/usr/bin/time %M) of each (target < 200 MB).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build/release"
sessions="${1:-2000}"
megabytes="${2:-300}"
runs="${3:-7}"
home="$root/bench/out/sessions-home-$sessions-$megabytes"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

df -h "$root" /tmp | sed 's/^/  /'
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF >/dev/null
bench="$build/bench/sessions/corvane_sessions_bench"
cmake --build "$build" -j2 --target corvane_sessions_bench >/dev/null
# The exact search runs through the real command when the program links; otherwise through
# the same library call in the bench program.
if cmake --build "$build" -j2 --target corvane >/dev/null 2>&1; then
    exact_cmd="$build/corvane search"
else
    echo "  (corvane did not link; the exact search runs through corvane_sessions_bench)"
    exact_cmd="$bench exact $home"
fi

if [ ! -f "$home/.complete" ]; then
    rm -rf "$home"
    "$bench" generate "$home" "$sessions" "$megabytes"
    touch "$home/.complete"
fi
word=$(cat "$home/.bench-word")
never="zqxvjwnomatch"
query=$(cat "$home/.bench-query")
index="$home/.local/share/velmora/session-index.db"
folders="$home/.claude/projects $home/.claude/sessions $home/.claude/history.jsonl $home/.codex/sessions
$home/.codex/history.jsonl $home/.cursor/projects $home/.local/share/opencode/storage $home/.local/share/opencode/opencode.db"
existing=""
for f in $folders; do [ -e "$f" ] && existing="$existing $f"; done

now_ms() { date +%s%N | cut -c1-13; }
# run NAME CMD...: appends "milliseconds" to $tmp/NAME.ms and peak KB to $tmp/NAME.kb
run() {
    name=$1
    shift
    start=$(now_ms)
    # rg answers 1 when nothing matches
    /usr/bin/time -f %M -o "$tmp/kb" env -u CODEX_HOME -u OPENCODE_CONFIG_DIR -u XDG_CONFIG_HOME -u XDG_DATA_HOME \
        HOME="$home" "$@" >"$tmp/out" 2>&1 || true
    end=$(now_ms)
    echo $((end - start)) >>"$tmp/$name.ms"
    cat "$tmp/kb" >>"$tmp/$name.kb"
}
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
max() { sort -n "$1" | tail -1; }
ratios() { paste "$1" "$2" | awk '{ printf "%.4f\n", ($2 > 0 ? $1 / $2 : 0) }' >"$3"; }

echo "Data: $(find "$home" -name '*.jsonl' | wc -l) transcript files, $(du -sh "$home" | cut -f1), rare word '$word', query '$query'"

only="${only:-}"
# First synchronisation from empty (also leaves the index up to date for the vector runs).
[ "$only" = exact ] || for i in $(seq 1 3); do
    rm -f "$index" "$index-wal" "$index-shm"
    run sync "$bench" sync "$home"
done
rows=$(cat "$tmp/out" 2>/dev/null || echo 0)

i=0
while [ "$i" -lt "$runs" ]; do
    # shellcheck disable=SC2086
    run never $exact_cmd "$never"
    # shellcheck disable=SC2086
    run rg_never rg -i -F -l --no-ignore --hidden "$never" $existing
    # shellcheck disable=SC2086
    run exact $exact_cmd "$word"
    found=$(grep -c "^[A-Z][A-Za-z ]*  /" "$tmp/out" || true)
    # shellcheck disable=SC2086
    run rg rg -i -F -l --no-ignore --hidden "$word" $existing
    rg_found=$(wc -l <"$tmp/out")
    if [ "$only" != exact ]; then
        run vector "$bench" vector "$home" "$query"
        run read sqlite3 "$index" "SELECT sum(length(vector)+length(chunks)) FROM session_vector"
    fi
    i=$((i + 1))
done
ratios "$tmp/never.ms" "$tmp/rg_never.ms" "$tmp/never.ratio"
ratios "$tmp/exact.ms" "$tmp/rg.ms" "$tmp/exact.ratio"
best() { sort -n "$1" | head -1; }

echo
printf '%-44s %10s %10s %8s %8s %12s\n' "measure ($runs runs)" "corvane" "reference" "median" "best" "peak memory"
printf '%-44s %8sms %8sms %7sx %7sx %9s KB\n' "exact, never matching, vs rg -i -F -l" "$(median "$tmp/never.ms")" \
    "$(median "$tmp/rg_never.ms")" "$(median "$tmp/never.ratio")" "$(best "$tmp/never.ratio")" "$(max "$tmp/never.kb")"
printf '%-44s %8sms %8sms %7sx %7sx %9s KB\n' "exact, rare word, vs rg -i -F -l" "$(median "$tmp/exact.ms")" \
    "$(median "$tmp/rg.ms")" "$(median "$tmp/exact.ratio")" "$(best "$tmp/exact.ratio")" "$(max "$tmp/exact.kb")"
echo "  rare word: corvane lists $found sessions, rg lists $rg_found files (the OpenCode database is one file)"
echo "  reference peak memory: rg $(max "$tmp/rg.kb") KB"
echo "  targets: exact <= 1.3x, peak memory < 51200 KB"
[ "$only" = exact ] && exit 0
ratios "$tmp/vector.ms" "$tmp/read.ms" "$tmp/vector.ratio"
sync_ms=$(median "$tmp/sync.ms")
printf '%-44s %8sms %8sms %7sx %8s %9s KB\n' "vector search (index current) vs sqlite3 read" "$(median "$tmp/vector.ms")" \
    "$(median "$tmp/read.ms")" "$(median "$tmp/vector.ratio")" "" "$(max "$tmp/vector.kb")"
printf '%-44s %8sms %10s %8s %8s %9s KB\n' "first synchronisation ($rows rows)" "$sync_ms" "-" "-" "" "$(max "$tmp/sync.kb")"
echo "  sessions per second: $(awk -v n="$rows" -v ms="$sync_ms" 'BEGIN { printf "%.0f", n * 1000 / ms }')"
echo "  reference peak memory: sqlite3 $(max "$tmp/read.kb") KB"
echo "  targets: vector <= 1.5x, peak memory < 204800 KB"
