#!/usr/bin/env python3
"""A home folder with some configuration for each tool, so the catalog and overview have content."""
import json
import os
import sys


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(text)


def main(home):
    servers = {f"srv-{i}": {"command": "npx", "args": ["-y", f"pkg-{i}"], "env": {"TOKEN": "x"}} for i in range(40)}
    write(f"{home}/.claude.json", json.dumps({"mcpServers": servers}, indent=2))
    write(f"{home}/.cursor/mcp.json", json.dumps({"mcpServers": dict(list(servers.items())[:20])}, indent=2))
    write(f"{home}/.claude/settings.json",
          json.dumps({"permissions": {"allow": [f"Bash(tool-{i})" for i in range(50)], "deny": ["Read(.env)"]}}))
    write(f"{home}/.cursor/cli-config.json", json.dumps({"permissions": {"allow": ["Bash(ls)"]}}))
    write(f"{home}/.codex/config.toml",
          "".join(f'[mcp_servers.codex-{i}]\ncommand = "uvx"\nargs = ["pkg-{i}"]\n\n' for i in range(20)))
    write(f"{home}/.config/opencode/opencode.json",
          json.dumps({"mcp": {f"oc-{i}": {"type": "local", "command": ["npx", f"pkg-{i}"]} for i in range(10)}}))
    for i in range(30):
        write(f"{home}/.claude/skills/skill-{i}/SKILL.md", f"---\ndescription: Skill number {i}\n---\nBody\n")
    write(f"{home}/.cursor/hooks.json", json.dumps({"version": 1, "hooks": {"beforeShellExecution": [{"command": "lint"}]}}))


if __name__ == "__main__":
    main(sys.argv[1])
