#!/usr/bin/env bash
# `corvane check` benchmark: on a home of 100 saved entries published into all four tools (see
# gen_home.py), times `corvane check` against `jq` and `cat` reading the same files (every JSON
# file it parses, the registry included, through `jq`; config.toml and the command and skill
# texts through `cat`). Prints both median wall times and their ratio. `corvane check` is meant
# for a pre-commit hook: the target is under 100 ms.
#
# Usage: bench/check/run.sh [HOME_DIR]   (RUNS=n, BUILD_DIR=folder)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build/release}
home_dir=${1:-$root/bench/out/check-home}
runs=${RUNS:-30}
out=$root/bench/out/check
mkdir -p "$out"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF >/dev/null
cmake --build "$build" --target corvane >/dev/null
bin=$build/corvane

echo "Generating the home folder (kept between runs): $home_dir"
python3 "$here/gen_home.py" "$home_dir" "$bin"

clean_env=(env -u CODEX_HOME -u OPENCODE_CONFIG_DIR -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME="$home_dir")
status=0
"${clean_env[@]}" "$bin" check >"$out/check.txt" || status=$?
echo "corvane check: exit $status, $(head -1 "$out/check.txt")"

json_files=("$home_dir/.local/share/velmora/registry.json" "$home_dir/.claude.json" "$home_dir/.cursor/mcp.json"
            "$home_dir/.config/opencode/opencode.json" "$home_dir/.claude/settings.json" "$home_dir/.cursor/hooks.json")
text_files=("$home_dir/.codex/config.toml")
while IFS= read -r -d '' f; do text_files+=("$f"); done < <(find -L "$home_dir/.claude" "$home_dir/.codex" \
    "$home_dir/.config/opencode" "$home_dir/.cursor" \( -name '*.md' \) -print0)
# OpenCode's file holds comments and trailing commas, which jq refuses: it reads a copy without them.
python3 - "$home_dir/.config/opencode/opencode.json" "$out/opencode.json" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
text = re.sub(r"^\s*//.*$", "", text, flags=re.M)
open(sys.argv[2], "w").write(re.sub(r",(\s*[}\]])", r"\1", text))
PY
json_files[3]=$out/opencode.json
echo "reference reads ${#json_files[@]} JSON files with jq and ${#text_files[@]} text files with cat"

{
    echo '#!/usr/bin/env bash'
    printf 'exec env -u CODEX_HOME -u OPENCODE_CONFIG_DIR -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME=%q %q check >/dev/null 2>&1\n' "$home_dir" "$bin"
} >"$out/corvane.sh"
{
    echo '#!/usr/bin/env bash'
    printf 'jq -e . '; printf '%q ' "${json_files[@]}"; printf '>/dev/null\n'
    printf 'exec cat '; printf '%q ' "${text_files[@]}"; printf '>/dev/null\n'
} >"$out/reference.sh"
chmod +x "$out/corvane.sh" "$out/reference.sh"

hyperfine --style basic --warmup 3 --runs "$runs" --ignore-failure --export-json "$out/times.json" \
    -n corvane "$out/corvane.sh" -n reference "$out/reference.sh" >/dev/null
python3 - "$out/times.json" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
c, ref = r["corvane"], r["reference"]
print(f"median wall time: corvane check {c*1000:.1f} ms, jq + cat {ref*1000:.1f} ms")
print(f"ratio corvane/reference: {c/ref:.2f}x (target: corvane check under 100 ms)")
PY
