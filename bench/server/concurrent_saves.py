#!/usr/bin/env python3
"""N concurrent POST /api/catalog saves of distinct entries published to all four tools.

Checks afterwards that every entry is in registry.json and that every tool file still parses.
Exits 1 on any failed request or check.
"""
import json
import os
import sys
import threading
import time
import tomllib
import urllib.request


def strip_comments(text):
    # The tools' JSON files may hold // and /* */ comments outside strings.
    out, i, in_string = [], 0, False
    while i < len(text):
        c = text[i]
        if in_string:
            out.append(c)
            if c == "\\" and i + 1 < len(text):
                out.append(text[i + 1])
                i += 1
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
            out.append(c)
        elif text.startswith("//", i):
            while i < len(text) and text[i] != "\n":
                i += 1
            continue
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            i = len(text) if end < 0 else end + 2
            continue
        else:
            out.append(c)
        i += 1
    return "".join(out)


def service_access(store):
    """The running service's address and access token, from its service.json."""
    with open(os.path.join(store, "service.json")) as f:
        service = json.load(f)
    return service["url"], service["token"]


def main(home, store, count):
    url, token = service_access(store)
    failures = []
    barrier = threading.Barrier(count)

    def save(i):
        body = json.dumps({"kind": "mcp", "name": f"bench-{i}", "scope": "global", "command": "npx",
                           "args": ["-y", f"bench-pkg-{i}"], "env": {"TOKEN": f"t{i}"}}).encode()
        request = urllib.request.Request(url + "/api/catalog", data=body, method="POST",
                                         headers={"Content-Type": "application/json",
                                                  "Authorization": f"Bearer {token}"})
        barrier.wait()
        try:
            with urllib.request.urlopen(request, timeout=120) as response:
                if response.status != 200:
                    failures.append((i, response.status))
        except Exception as error:  # noqa: BLE001 - any failure counts
            failures.append((i, str(error)))

    started = time.monotonic()
    threads = [threading.Thread(target=save, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - started

    with open(os.path.join(store, "registry.json")) as f:
        names = {e["name"] for e in json.load(f)["entries"]}
    missing = [i for i in range(count) if f"bench-{i}" not in names]

    broken = []
    json_files = [".claude.json", ".cursor/mcp.json", ".config/opencode/opencode.json"]
    for rel in json_files:
        try:
            with open(os.path.join(home, rel)) as f:
                data = json.loads(strip_comments(f.read()))
            # OpenCode keeps them under "mcp" -> "servers".
            servers = data["mcpServers"] if "mcpServers" in data else data.get("mcp", {}).get("servers", {})
            absent = [i for i in range(count) if f"bench-{i}" not in servers]
            if absent:
                broken.append(f"{rel}: {len(absent)} entries missing")
        except Exception as error:  # noqa: BLE001
            broken.append(f"{rel}: {error}")
    try:
        with open(os.path.join(home, ".codex/config.toml"), "rb") as f:
            servers = tomllib.load(f).get("mcp_servers", {})
        absent = [i for i in range(count) if f"bench-{i}" not in servers]
        if absent:
            broken.append(f".codex/config.toml: {len(absent)} entries missing")
    except Exception as error:  # noqa: BLE001
        broken.append(f".codex/config.toml: {error}")

    print(f"POST /api/catalog: {count} concurrent saves in {elapsed:.2f}s, failed requests: {len(failures)}, "
          f"missing from registry.json: {len(missing)}, tool file problems: {len(broken)}")
    for problem in failures[:5] + broken:
        print("  ", problem)
    return 1 if failures or missing or broken else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], int(sys.argv[3])))
