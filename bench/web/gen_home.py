#!/usr/bin/env python3
"""A home folder whose fast scan finds 5,000 files and whose catalog holds 2,000 groups.

Claude Code holds 1,990 skills; Codex and Cursor hold 1,500 skills each under the same names
(one catalog group per name, one found file per copy); ten MCP servers and a hook file fill the
rest of the catalog. Usage: gen_home.py <home>
"""
import json
import os
import sys


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(text)


def skill(folder, i):
    write(f"{folder}/skill-{i:04d}/SKILL.md",
          f"---\nname: skill-{i:04d}\ndescription: Helps with task number {i} of the project\n---\nBody {i}\n")


def main(home):
    for i in range(1990):
        skill(f"{home}/.claude/skills", i)
    for i in range(1500):
        skill(f"{home}/.codex/skills", i)
        skill(f"{home}/.cursor/skills", i)
    servers = {f"server-{i}": {"command": "npx", "args": ["-y", f"pkg-{i}"]} for i in range(9)}
    write(f"{home}/.claude.json", json.dumps({"mcpServers": servers}, indent=2))
    write(f"{home}/.claude/settings.json", json.dumps({"permissions": {"allow": ["Bash(ls)"]}}))
    write(f"{home}/.cursor/mcp.json", json.dumps({"mcpServers": {"server-0": servers["server-0"]}}))
    write(f"{home}/.cursor/hooks.json", json.dumps({"version": 1, "hooks": {"beforeShellExecution": [{"command": "lint"}]}}))
    write(f"{home}/.codex/config.toml", '[mcp_servers.codex-docs]\ncommand = "docs"\n')
    write(f"{home}/.config/opencode/opencode.json", "{}\n")


if __name__ == "__main__":
    main(sys.argv[1])
