// Tool files of a small home: a server in three tools, a skill, a hook file.
export function standardHome() {
  return {
    ".claude.json": { mcpServers: { github: { command: "npx", args: ["-y", "github-mcp"], env: { GITHUB_TOKEN: "secret-value" } } } },
    ".claude/settings.json": { permissions: { allow: ["Bash(ls:*)"] } },
    ".claude/skills/review/SKILL.md": "---\nname: review\ndescription: Reviews a change before it lands\n---\nRead the diff.\n",
    ".cursor/mcp.json": { mcpServers: { github: { command: "npx", args: ["-y", "github-mcp"] } } },
    ".cursor/hooks.json": { version: 1, hooks: { beforeShellExecution: [{ command: "./check.sh" }] } },
    ".codex/config.toml": '[mcp_servers.docs]\ncommand = "docs-server"\n',
    ".config/opencode/opencode.json": { $schema: "https://opencode.ai/config.json" },
  };
}
