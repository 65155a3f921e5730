#!/usr/bin/env bash
# Usage benchmark: `corvane usage daily --json` against the reference reporter ccusage (pinned in
# package.json / package-lock.json, `ccusage daily --json --offline`) on one generated home.
#   bench/usage/run.sh [sessions] [runs]        (BUILD=path: another build folder)
#
# 1. the same token totals (input, output, cache writes, cache reads; this release of ccusage
#    reports Claude Code and Codex together, as Corvane does);
# 2. `corvane usage daily --json` with the index up to date against ccusage (target <= 0.2x);
# 3. a first run (index built from nothing) against the first index build alone, by the
#    sessions benchmark program (target <= 1.2x).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="${BUILD:-$root/build/release}"
sessions="${1:-2000}"
runs="${2:-5}"
home="$root/bench/out/usage-home-$sessions"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

if [ -z "${BUILD:-}" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j2 --target corvane corvane_sessions_bench >/dev/null
corvane="$build/corvane"
syncer="$build/bench/sessions/corvane_sessions_bench"
[ -x "$here/node_modules/.bin/ccusage" ] || (cd "$here" && npm ci --silent)
ccusage="$here/node_modules/.bin/ccusage"

if [ ! -f "$home/.complete" ]; then
    rm -rf "$home"
    python3 "$here/gen_home.py" "$home" "$sessions"
    touch "$home/.complete"
fi
index="$home/.local/share/velmora/session-index.db"
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# timed NAME CMD...: runs CMD in the generated home and appends its wall time in milliseconds to
# $tmp/NAME.ms, its output to $tmp/NAME.out. The clock is read around the program alone, so no
# helper process (env, date) is counted for either side.
timed() {
    python3 - "$home" "$tmp/$1.ms" "$tmp/$1.out" "${@:2}" <<'PY' || exit 1
import os, subprocess, sys, time
home, ms_file, out_file, *command = sys.argv[1:]
env = {k: v for k, v in os.environ.items() if k not in ("CODEX_HOME", "XDG_DATA_HOME", "CLAUDE_CONFIG_DIR")}
env.update(HOME=home, TZ="UTC")
with open(out_file, "wb") as out:
    start = time.perf_counter()
    done = subprocess.run(command, env=env, stdout=out, stderr=subprocess.PIPE)
    elapsed = (time.perf_counter() - start) * 1000
if done.returncode != 0:
    sys.stderr.write(done.stderr.decode(errors="replace"))
    sys.exit(1)
with open(ms_file, "a") as f:
    f.write("%d\n" % round(elapsed))
PY
}

# 3. first runs, each from an empty index
for i in $(seq "$runs"); do
    rm -f "$index" "$index-wal" "$index-shm"
    timed first_sync "$syncer" sync "$home"
    rm -f "$index" "$index-wal" "$index-shm"
    timed first_usage "$corvane" usage daily --json
done
# 2. index up to date
for i in $(seq "$runs"); do
    timed ours "$corvane" usage daily --json
    timed ccusage "$ccusage" daily --json --offline
done

python3 - "$tmp/ours.out" "$tmp/ccusage.out" <<'PY'
import json, sys
ours = json.load(open(sys.argv[1]))["totals"]
ref = json.load(open(sys.argv[2]))["totals"]
pairs = [("input", "inputTokens"), ("output", "outputTokens"), ("cache_write", "cacheCreationTokens"),
         ("cache_read", "cacheReadTokens"), ("total", "totalTokens")]
same = True
for a, b in pairs:
    mark = "same" if ours[a] == ref[b] else "DIFFERENT"
    same = same and ours[a] == ref[b]
    print("  %-12s corvane %15d   ccusage %15d   %s" % (a, ours[a], ref[b], mark))
print("  token totals of all agents: " + ("the same" if same else "differ"))
PY
ours=$(median "$tmp/ours.ms")
ref=$(median "$tmp/ccusage.ms")
first=$(median "$tmp/first_usage.ms")
sync=$(median "$tmp/first_sync.ms")
awk -v o="$ours" -v r="$ref" -v f="$first" -v s="$sync" -v n="$runs" -v c="$sessions" 'BEGIN {
    printf "  %d sessions, median of %d runs\n", c, n
    printf "  usage daily, index current:  corvane %6d ms   ccusage %6d ms   %.3fx (target <= 0.2x)\n", o, r, o / r
    printf "  first run from no index:     corvane %6d ms   index build %4d ms   %.3fx (target <= 1.2x)\n", f, s, f / s
}'
