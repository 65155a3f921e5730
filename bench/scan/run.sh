#!/usr/bin/env bash
# Deep scan benchmark: `corvane scan` against `find` with the same folder pruning, on one
# generated home folder. Prints both median wall times, their ratio, and corvane's peak memory.
#
# Usage: bench/scan/run.sh [HOME_DIR]   (RUNS=n to change the number of timed runs)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build/release}
home_dir=${1:-$root/bench/out/scan-home}
runs=${RUNS:-10}
out=$root/bench/out/scan
mkdir -p "$out"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF >/dev/null
cmake --build "$build" --target corvane >/dev/null
bin=$build/corvane

echo "Generating the home folder (kept between runs): $home_dir"
python3 "$here/gen_home.py" "$home_dir"

# The walk's filter on Linux as find expressions: the skipped names, the desktop's trash below
# ~/.local/share (nothing is protected here), and every hidden folder except the tools' own.
skipped=(node_modules .git target dist build .venv venv __pycache__ .Trash Pods DerivedData .gradle .npm .nvm
         .cargo .rustup .cache Cache Caches CachedData "Code Cache" GPUCache .next coverage vendor site-packages)
prune=()
for name in "${skipped[@]}"; do prune+=(-name "$name" -o); done
prune+=(-path "$home_dir/.local/share/Trash" -o)
prune+=(\( -name '.*' ! -name .codex ! -name .opencode ! -name .claude ! -name .cursor ! -name .config
        ! -name .local ! -path "$home_dir" \))
wanted=(-name mcp.json -o -name .mcp.json -o -name SKILL.md -o -name hooks.json -o -name config.toml
        -o -name opencode.json -o -name opencode.jsonc -o -name settings.json -o -name settings.local.json
        -o -name cli-config.json)

# Each side as a small script so both are started the same way.
{
    echo '#!/usr/bin/env bash'
    printf 'exec env -u CODEX_HOME -u OPENCODE_CONFIG_DIR -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME=%q %q scan >/dev/null 2>&1\n' "$home_dir" "$bin"
} >"$out/corvane.sh"
{
    echo '#!/usr/bin/env bash'
    printf 'exec find %q \\( -type d \\( ' "$home_dir"
    printf '%q ' "${prune[@]}"
    printf '\\) -prune \\) -o \\( -type f -o -type l \\) \\( '
    printf '%q ' "${wanted[@]}"
    printf '\\) -print >/dev/null\n'
} >"$out/find.sh"
chmod +x "$out/corvane.sh" "$out/find.sh"

summary=$(env -u CODEX_HOME -u OPENCODE_CONFIG_DIR -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME="$home_dir" "$bin" scan 2>/dev/null | sed -n 3p)
found=$(bash -c "$(sed 's/ >\/dev\/null$//' "$out/find.sh" | tail -1)" | wc -l)
echo "corvane: $summary; find lists $found candidate files"

if command -v hyperfine >/dev/null; then
    hyperfine --style basic --warmup 2 --runs "$runs" --export-json "$out/times.json" \
        -n corvane "$out/corvane.sh" -n find "$out/find.sh" >/dev/null
    read -r corvane_median find_median < <(python3 -c '
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
print(r["corvane"], r["find"])' "$out/times.json")
else
    median() {
        local script=$1 times=()
        for _ in $(seq "$runs"); do
            times+=("$( { /usr/bin/time -f %e "$script" >/dev/null; } 2>&1 | tail -1)")
        done
        printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'
    }
    "$out/corvane.sh"; "$out/find.sh"  # warm-up
    corvane_median=$(median "$out/corvane.sh")
    find_median=$(median "$out/find.sh")
fi

# /usr/bin/time writes to standard error, which the scan also uses: the figure goes to a file.
peak_kb=$(env -u CODEX_HOME -u OPENCODE_CONFIG_DIR -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME="$home_dir" /usr/bin/time -o "$out/rss.txt" -f %M "$bin" scan >/dev/null 2>&1; cat "$out/rss.txt")

python3 - "$corvane_median" "$find_median" "$peak_kb" <<'PY'
import sys
corvane, find, peak = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
print(f"median wall time: corvane {corvane*1000:.1f} ms, find {find*1000:.1f} ms")
print(f"ratio corvane/find: {corvane/find:.2f}x (target <= 1.5x)")
print(f"corvane peak RSS: {peak/1024:.1f} MB (target < 50 MB)")
PY
