#include <dirent.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "discover/discover.h"
#include "env_guard.h"
#include "testing/fixture_home.h"

namespace {

namespace fs = std::filesystem;
using discover_tests::EnvGuard;
using testing_support::FixtureHome;

// Names of a folder's entries in the order the file system lists them (the walk's order).
std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
        ::closedir(dir);
    }
    return names;
}

bool machine_has_system_installs() {
    std::error_code ec;
    if (fs::exists("/Applications", ec)) return true;
    for (const char* folder : {"/opt/homebrew/bin/", "/usr/local/bin/"})
        for (const char* name : {"claude", "codex", "opencode", "cursor-agent", "cursor"})
            if (fs::exists(std::string(folder) + name, ec)) return true;
    return false;
}

TEST(ScanCommand, PrintsTheWholeReport) {
    if (machine_has_system_installs()) GTEST_SKIP() << "tool installs outside the fixture home would be listed";
    FixtureHome home;
    FixtureHome empty_path;  // PATH leads nowhere, so only the fixture's executables are found
    EnvGuard path_var("PATH", empty_path.root().c_str());
    EnvGuard home_var("HOME", home.root().c_str());
    const std::string h = home.root().native();
    const std::string app = h + "/code/app";

    home.write(".claude.json", R"j({"mcpServers": {"github": {"command": "gh-mcp", "env": {"TOKEN": "s3cret"}}},
        "projects": {")j" + app + R"j(": {"mcpServers": {"db": {"command": "psql"}}, "allowedTools": ["Bash(ls)"]}}})j");
    home.write(".claude/settings.json", R"j({"permissions": {"allow": ["Read"]}, "hooks": {"Stop": []}})j");
    home.write(".claude/skills/tidy/SKILL.md", "---\ndescription: Tidy\n---\n");
    home.mkdir(".claude/projects");
    home.write(".local/bin/claude", "#!/bin/sh\n");
    home.write(".cursor/mcp.json", R"j({"mcpServers": {"browser": {"url": "http://localhost:9000/mcp"}}})j");
    home.write(".cursor/hooks.json", R"j({"version": 1, "hooks": {"stop": []}})j");
    home.write("Library/Application Support/Cursor/User/settings.json", "{}");
    home.write(".codex/config.toml", "[mcp_servers.docs]\ncommand = \"docs-mcp\"\n");
    home.write(".config/opencode/opencode.json", R"j({"mcp": {"search": {"type": "remote", "url": "https://s"}}})j");
    home.write("Documents/hidden-project/.mcp.json", R"j({"mcpServers": {"no": {"command": "x"}}})j");
    home.write("code/app/.mcp.json", R"j({"mcpServers": {"api": {"command": "node"}}})j");
    home.write("code/app/.cursor/mcp.json", R"j({"mcpServers": {"lint": {"command": "lint-mcp"}}})j");
    home.write("code/app/.claude/settings.local.json", R"j({"permissions": {"deny": ["Bash(rm)"]}})j");
    home.write("code/app/node_modules/pkg/mcp.json", R"j({"mcpServers": {"dep": {"command": "x"}}})j");
    home.write("code/app/.vscode/mcp.json", R"j({"mcpServers": {"vs": {"command": "x"}}})j");
    home.write("code/app/settings.json", "{}");

    // The three project files come in the order the file system lists code/app.
    struct Walked {
        std::string entry;
        std::string file_line;
        std::string mcp_line;
    };
    std::vector<Walked> walked{
        {".mcp.json", "  Mcp  \"—\"  Project  " + app + "/.mcp.json\n",
         "  Claude Code  project " + app + "  api  " + app + "/.mcp.json\n"},
        {".cursor", "  Mcp  \"Cursor\"  Project  " + app + "/.cursor/mcp.json\n",
         "  Cursor  project " + app + "  lint  " + app + "/.cursor/mcp.json\n"},
        {".claude", "  Settings  \"Claude Code\"  Project  " + app + "/.claude/settings.local.json\n", ""},
    };
    const auto order = listing(home.root() / "code/app");
    std::sort(walked.begin(), walked.end(), [&](const Walked& a, const Walked& b) {
        return std::find(order.begin(), order.end(), a.entry) < std::find(order.begin(), order.end(), b.entry);
    });
    std::string walked_files, walked_mcps;
    for (const auto& w : walked) {
        walked_files += w.file_line;
        walked_mcps += w.mcp_line;
    }

    std::ostringstream out, err;
    EXPECT_EQ(discover::scan_command(home.paths(), out, err), 0);
    EXPECT_EQ(err.str(), "Protected locations were skipped; enable Full Disk Access to include them.\n");
    // Folders: home, .claude, .claude/skills, .claude/skills/tidy, .claude/projects, .local,
    // .local/bin, .cursor, .codex, .config, .config/opencode, code, code/app, code/app/.cursor,
    // code/app/.claude.
    const std::string expected =
        "Home: " + h + "\n"
        "Store: " + h + "/Library/Application Support/Velmora\n"
        "Scanned 15 directories\n"
        "\n"
        "Claude Code found\n"
        "  home  " + h + "/.claude\n"
        "  home  " + h + "/.claude.json\n"
        "  bin   " + h + "/.local/bin/claude\n"
        "\n"
        "Codex found\n"
        "  home  " + h + "/.codex\n"
        "\n"
        "OpenCode found\n"
        "  home  " + h + "/.config/opencode\n"
        "\n"
        "Cursor found\n"
        "  home  " + h + "/.cursor\n"
        "  home  " + h + "/Library/Application Support/Cursor\n"
        "\n"
        "Files (12)\n"
        "  Config  \"Claude Code\"  Global  " + h + "/.claude.json\n"
        "  Settings  \"Claude Code\"  Global  " + h + "/.claude/settings.json\n"
        "  Mcp  \"Cursor\"  Global  " + h + "/.cursor/mcp.json\n"
        "  Hooks  \"Cursor\"  Global  " + h + "/.cursor/hooks.json\n"
        "  Settings  \"Cursor\"  Global  " + h + "/Library/Application Support/Cursor/User/settings.json\n"
        "  Config  \"Codex\"  Global  " + h + "/.codex/config.toml\n"
        "  Config  \"OpenCode\"  Global  " + h + "/.config/opencode/opencode.json\n"
        "  Session  \"Claude Code\"  Global  " + h + "/.claude/projects\n"
        "  Skill  \"Claude Code\"  Global  " + h + "/.claude/skills/tidy/SKILL.md\n" +
        walked_files +
        "\n"
        "MCP servers (7)\n"
        "  Claude Code  global  github  " + h + "/.claude.json\n"
        "  Claude Code  project " + app + "  db  " + h + "/.claude.json\n"
        "  Cursor  global  browser  " + h + "/.cursor/mcp.json\n"
        "  Codex  global  docs  " + h + "/.codex/config.toml\n"
        "  OpenCode  global  search  " + h + "/.config/opencode/opencode.json\n" +
        walked_mcps;
    EXPECT_EQ(out.str(), expected);
    EXPECT_EQ(out.str().find("s3cret"), std::string::npos);
}

TEST(ReportText, QuotesTheToolColumnAndKeepsAnEmptyProject) {
    model::Report report;
    report.home = "/Users/me";
    report.store = "/Users/me/Library/Application Support/Velmora";
    report.truncated = true;
    report.scanned_dirs = 80'001;
    report.installs.push_back(model::Install{.tool = model::Tool::Codex, .label = "Codex"});
    report.files.push_back(model::FoundFile{.kind = model::FileKind::Mcp, .scope = model::Scope::Project, .path = "/w/.mcp.json"});
    report.mcps.push_back(model::McpHit{.name = "x", .tool = model::Tool::OpenCode, .scope = model::Scope::Project,
                                        .path = "/w/opencode.json"});
    report.files.push_back(model::FoundFile{.kind = model::FileKind::Config, .path = "/w/\xff.json"});
    EXPECT_EQ(discover::report_text(report),
              "Home: /Users/me\n"
              "Store: /Users/me/Library/Application Support/Velmora\n"
              "Scanned 80001 directories (stopped at the safety cap)\n"
              "\n"
              "Codex missing\n"
              "\n"
              "Files (2)\n"
              "  Mcp  \"—\"  Project  /w/.mcp.json\n"
              "  Config  \"—\"  Global  /w/\xEF\xBF\xBD.json\n"
              "\n"
              "MCP servers (1)\n"
              "  OpenCode  project   x  /w/opencode.json\n");
}

}  // namespace
