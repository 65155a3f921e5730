#!/usr/bin/env python3
"""Generates a synthetic home folder for the scan benchmark.

About 58,000 folders the deep scan walks (projects with source trees), about 40,000 folders it
must prune (node_modules, .git, build output, caches, hidden editor folders, ~/Library,
~/Documents), and a few hundred tool files (MCP definitions, settings, hooks, skills) in the
tools' global folders and in the projects.

Usage: gen_home.py OUT_DIR   (does nothing when OUT_DIR already holds a complete tree)
"""
import json
import os
import sys

VERSION = "1"
PROJECTS = 300
MODULES = 10
SUBDIRS = 18


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def mcp(name, command):
    return json.dumps({"mcpServers": {name: {"command": command, "args": ["--stdio"], "env": {"TOKEN": "x"}}}})


def make_project(root, i):
    proj = os.path.join(root, "code", f"proj{i:03d}")
    # Walked: a source tree with a couple of files per folder.
    for m in range(MODULES):
        for s in range(SUBDIRS):
            d = os.path.join(proj, "src", f"mod{m}", f"part{s}")
            os.makedirs(d, exist_ok=True)
            write(os.path.join(d, "index.ts"), "export {};\n")
            write(os.path.join(d, "README.md"), "notes\n")
    # Pruned: dependencies, history, build output, hidden editor folders.
    for p in range(30):
        for sub in ("lib", "dist", "types"):
            os.makedirs(os.path.join(proj, "node_modules", f"pkg{p}", sub), exist_ok=True)
        write(os.path.join(proj, "node_modules", f"pkg{p}", "lib", "mcp.json"), "{}")
    for o in range(20):
        os.makedirs(os.path.join(proj, ".git", "objects", f"{o:02x}"), exist_ok=True)
    for b in range(10):
        os.makedirs(os.path.join(proj, "build", f"out{b}"), exist_ok=True)
    os.makedirs(os.path.join(proj, ".vscode"), exist_ok=True)
    write(os.path.join(proj, ".vscode", "settings.json"), "{}")
    write(os.path.join(proj, "package.json"), "{}")
    # Tool files in some projects.
    if i % 2 == 0:
        write(os.path.join(proj, ".mcp.json"), mcp(f"db{i}", "psql-mcp"))
    if i % 3 == 0:
        write(os.path.join(proj, ".cursor", "mcp.json"), mcp(f"lint{i}", "lint-mcp"))
    if i % 5 == 0:
        write(os.path.join(proj, ".claude", "settings.local.json"),
              json.dumps({"permissions": {"allow": [f"Bash(npm run test{i})"], "deny": ["Bash(rm -rf *)"]}}))
        write(os.path.join(proj, ".claude", "skills", f"skill{i}", "SKILL.md"),
              f"---\nname: skill{i}\ndescription: Project skill {i}\n---\nBody\n")
    if i % 7 == 0:
        write(os.path.join(proj, "opencode.json"), json.dumps({"mcp": {f"oc{i}": {"type": "remote", "url": "https://x"}}}))
    if i % 11 == 0:
        write(os.path.join(proj, ".codex", "config.toml"), f'[mcp_servers.cx{i}]\ncommand = "cx"\n')


def make_globals(root):
    projects = {os.path.join(root, "code", f"proj{i:03d}"): {"allowedTools": ["Bash(ls)"], "mcpServers": {}}
                for i in range(0, PROJECTS, 10)}
    write(os.path.join(root, ".claude.json"), json.dumps({"mcpServers": {"github": {"command": "gh-mcp"}}, "projects": projects}))
    write(os.path.join(root, ".claude", "settings.json"),
          json.dumps({"permissions": {"allow": ["Read"]}, "hooks": {"Stop": [], "PreToolUse": []}}))
    for s in range(40):
        write(os.path.join(root, ".claude", "skills", f"global{s}", "SKILL.md"), f"---\ndescription: Global {s}\n---\n")
    for p in range(20):
        write(os.path.join(root, ".claude", "projects", f"-code-proj{p:03d}", "s.jsonl"),
              json.dumps({"type": "permission-mode", "permissionMode": "plan", "sessionId": "x"}) + "\n")
    write(os.path.join(root, ".cursor", "mcp.json"), mcp("browser", "browser-mcp"))
    write(os.path.join(root, ".cursor", "hooks.json"), json.dumps({"version": 1, "hooks": {"stop": []}}))
    write(os.path.join(root, ".codex", "config.toml"), 'approval_policy = "on-request"\n[mcp_servers.docs]\ncommand = "docs"\n')
    write(os.path.join(root, ".config", "opencode", "opencode.json"), json.dumps({"mcp": {"search": {"type": "remote", "url": "https://s"}}}))
    write(os.path.join(root, "Library", "Application Support", "Cursor", "User", "settings.json"), "{}")
    # Protected and cache folders the walk must not enter.
    for i in range(2000):
        os.makedirs(os.path.join(root, "Library", "Caches", f"c{i}"), exist_ok=True)
    for i in range(1000):
        os.makedirs(os.path.join(root, "Documents", f"d{i}"), exist_ok=True)
    for i in range(1000):
        os.makedirs(os.path.join(root, ".cache", f"c{i}"), exist_ok=True)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    root = os.path.abspath(sys.argv[1])
    marker = os.path.join(root, ".generated")
    if os.path.exists(marker) and open(marker).read() == VERSION:
        return 0
    os.makedirs(root, exist_ok=True)
    make_globals(root)
    for i in range(PROJECTS):
        make_project(root, i)
    write(marker, VERSION)
    return 0


if __name__ == "__main__":
    sys.exit(main())
