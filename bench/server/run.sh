#!/usr/bin/env bash
# Load and fault run of the local service on a generated home folder:
#  1. 50 concurrent clients read /api/overview and /api/catalog for a few seconds (wrk);
#     prints requests per second and the failed-request count of each.
#  2. 100 concurrent POST /api/catalog saves of distinct entries published to all four tools;
#     checks that all 100 are in registry.json and that every tool file still parses.
#  3. The user's requests alone, then while 300 other connections send their request heads a
#     byte at a time (slow_clients.py); prints both times and their ratio.
#  4. SIGINT ends `corvane serve` with status 0.
#
# Usage: bench/server/run.sh   (DURATION=seconds, CONNECTIONS=n, SLOW_CLIENTS=n, BUILD_DIR=folder)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build/release}
duration=${DURATION:-5}
connections=${CONNECTIONS:-50}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF >/dev/null
cmake --build "$build" --target corvane >/dev/null
bin=$build/corvane

home_dir=$(mktemp -d "${TMPDIR:-/tmp}/corvane-serve-bench-XXXXXX")
trap 'kill -INT "$pid" 2>/dev/null || true; rm -rf "$home_dir"' EXIT
python3 "$here/gen_home.py" "$home_dir"

errfile=$home_dir/serve.err
env -u CODEX_HOME -u OPENCODE_CONFIG_DIR -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME="$home_dir" "$bin" serve 2>"$errfile" &
pid=$!
for _ in $(seq 1 300); do
    [ "$(wc -l <"$errfile")" -ge 3 ] && break
    kill -0 "$pid" 2>/dev/null || { cat "$errfile"; exit 1; }
    sleep 0.1
done
# The address to open carries the access token; scripts read both from service.json, as any
# other program of the same user does.
store=$(sed -n 3p "$errfile")  # the data folder, the third start-up line
service_json="$store/service.json"
url=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["url"])' "$service_json")
token=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["token"])' "$service_json")
echo "service: $url (home $home_dir)"

read_load() {
    local path=$1
    local out
    out=$(wrk -t2 -c"$connections" -d"${duration}s" --latency -H "Authorization: Bearer $token" "$url$path")
    local rps errors non2xx
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    errors=$(awk '/Socket errors/ {gsub(",", ""); print $4 + $6 + $8 + $10}' <<<"$out")
    non2xx=$(awk '/Non-2xx/ {print $5}' <<<"$out")
    echo "GET $path: ${rps} requests/s, $connections clients, ${duration}s, failed: socket ${errors:-0}, non-2xx ${non2xx:-0}"
}
read_load /api/overview
read_load /api/catalog

python3 "$here/concurrent_saves.py" "$home_dir" "$store" 100

python3 "$here/slow_clients.py" "$store" "${SLOW_CLIENTS:-300}"

kill -INT "$pid"
status=0
wait "$pid" || status=$?
echo "corvane serve exit status after SIGINT: $status"
trap 'rm -rf "$home_dir"' EXIT
[ "$status" -eq 0 ]
