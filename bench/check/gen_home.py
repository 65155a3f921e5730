#!/usr/bin/env python3
"""A home folder for the `corvane check` benchmark: 100 saved entries (70 MCP servers in every
form, 10 skills, 10 command files, 10 hooks) published into all four tools by a real
`corvane serve`, next to what a long-used home holds beside them (a ~/.claude.json with a few
hundred projects, servers and comments of the user's own).

Usage: gen_home.py HOME CORVANE   (a home that already holds the 100 entries is kept)
"""
import json
import os
import subprocess
import sys
import time
import urllib.request

home, corvane = sys.argv[1], sys.argv[2]
store = os.path.join(home, ".local/share/velmora")
registry = os.path.join(store, "registry.json")
if os.path.exists(registry) and len(json.load(open(registry))["entries"]) == 100:
    sys.exit(0)
subprocess.run(["rm", "-rf", home], check=True)


def write(relative, text):
    path = os.path.join(home, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


# What the tools and the user keep beside Velmora's entries.
projects = {
    f"/home/user/code/project-{i:03d}": {
        "allowedTools": [],
        "history": [{"display": f"fix the build of module {j}", "pastedContents": {}} for j in range(20)],
        "mcpServers": {},
        "hasTrustDialogAccepted": True,
        "lastCost": 0.42,
    }
    for i in range(300)
}
write(".claude.json", json.dumps({"numStartups": 812, "projects": projects,
                                  "mcpServers": {"mine": {"command": "node", "args": ["mine.js"], "timeout": 30}}}, indent=2))
write(".cursor/mcp.json", json.dumps({"mcpServers": {"mine": {"command": "node", "args": ["mine.js"], "alwaysAllow": ["x"]}}}, indent=2))
write(".codex/config.toml", '# my settings\nmodel = "o4"\n\n[mcp_servers.mine]\ncommand = "node"\nargs = ["mine.js"]\nstartup_timeout_sec = 20\n')
write(".config/opencode/opencode.json", '{\n  // mine\n  "$schema": "https://opencode.ai/config.json",\n  "mcp": {"mine": {"type": "local", "command": ["node", "mine.js"]}},\n}\n')

env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
serve = subprocess.Popen([corvane, "serve"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
try:
    lines = [serve.stderr.readline() for _ in range(3)]
    service = json.load(open(os.path.join(lines[2].strip(), "service.json")))

    def save(entry):
        body = json.dumps({"scope": "global", "apply_to_tools": True, **entry}).encode()
        request = urllib.request.Request(service["url"].split("/?")[0] + "/api/catalog", data=body, method="POST",
                                         headers={"Content-Type": "application/json",
                                                  "Authorization": "Bearer " + service["token"]})
        with urllib.request.urlopen(request) as answer:
            answer.read()

    for i in range(70):
        if i % 5 == 4:
            save({"kind": "mcp", "name": f"remote-{i:02d}", "url": f"https://mcp.example/{i}",
                  "headers": {"Authorization": f"Bearer token-{i}"}})
        else:
            save({"kind": "mcp", "name": f"server-{i:02d}", "command": "npx",
                  "args": ["-y", f"@example/server-{i}", "--port", str(3000 + i)],
                  "env": {"API_TOKEN": f"secret-{i}", "LOG_LEVEL": "info"}})
    for i in range(10):
        save({"kind": "skill", "name": f"skill-{i}", "description": f"Does task {i}: carefully",
              "body": f"Step one of task {i}.\n\nStep two."})
        save({"kind": "tool", "name": f"command-{i}", "description": f"Runs job {i}", "body": f"Run job {i} now."})
        save({"kind": "hook", "name": f"hook-{i}", "command": f"./check-{i}.sh", "matcher": "Bash"})
finally:
    serve.terminate()
    serve.wait(timeout=30)
