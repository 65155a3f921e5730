#include <dirent.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "discover/discover.h"
#include "env_guard.h"
#include "paths/platform.h"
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

// The lines of walked files (or MCP servers) in the order the walk meets them: by the listing
// order of each folder on the way.
struct Walked {
    std::vector<std::string> route;  // folder entries from the home folder down
    std::string file_line;
    std::string mcp_line;
};

void sort_by_walk(std::vector<Walked>& walked, const fs::path& home) {
    const auto rank = [&](const Walked& w) {
        std::vector<std::ptrdiff_t> out;
        fs::path folder = home;
        for (const auto& entry : w.route) {
            const auto names = listing(folder);
            out.push_back(std::find(names.begin(), names.end(), entry) - names.begin());
            folder /= entry;
        }
        return out;
    };
    std::stable_sort(walked.begin(), walked.end(), [&](const Walked& a, const Walked& b) { return rank(a) < rank(b); });
}

// A home laid out the Linux way for all four tools: Cursor's data in ~/.config/Cursor, all three
// OpenCode global files, a project under ~/Documents, a deleted project in the desktop's trash,
// Cursor from its .deb and as an AppImage. The system folders are the fixture's.
TEST(ScanCommand, PrintsTheWholeReportOfALinuxHome) {
    if (paths::platform().name != "linux") GTEST_SKIP() << "a Linux home";
    FixtureHome home;
    FixtureHome empty_path;  // PATH leads nowhere, so only the fixture's executables are found
    EnvGuard path_var("PATH", empty_path.root().c_str());
    EnvGuard home_var("HOME", home.root().c_str());
    const std::string h = home.root().native();
    const std::string app = h + "/code/app";
    const std::string proj = h + "/Documents/proj";
    const auto sys = home.system_root();

    home.write(".claude.json", R"j({"mcpServers": {"github": {"command": "gh-mcp", "env": {"TOKEN": "s3cret"}}},
        "projects": {")j" + app + R"j(": {"mcpServers": {"db": {"command": "psql"}}, "allowedTools": ["Bash(ls)"]}}})j");
    home.write(".claude/settings.json", R"j({"permissions": {"allow": ["Read"]}, "hooks": {"Stop": []}})j");
    home.write(".claude/skills/tidy/SKILL.md", "---\ndescription: Tidy\n---\n");
    home.mkdir(".claude/projects");
    home.write(".local/bin/claude", "#!/bin/sh\n");
    home.write(".cursor/mcp.json", R"j({"mcpServers": {"browser": {"url": "http://localhost:9000/mcp"}}})j");
    home.write(".cursor/hooks.json", R"j({"version": 1, "hooks": {"stop": []}})j");
    home.write(".config/Cursor/User/settings.json", R"j({"editor.fontSize": 13})j");
    home.write(".config/Cursor/User/globalStorage/state.vscdb", "db");
    home.write(".codex/config.toml", "[mcp_servers.docs]\ncommand = \"docs-mcp\"\n");
    home.write(".config/opencode/config.json", R"j({"mcp": {"base": {"type": "local", "command": ["b"]}}})j");
    home.write(".config/opencode/opencode.json", R"j({"mcp": {"search": {"type": "remote", "url": "https://s"}}})j");
    home.write(".config/opencode/opencode.jsonc", "// mine\n{\"mcp\": {\"notes\": {\"type\": \"local\", \"command\": [\"n\"]}}}\n");
    home.mkdir(".local/share/opencode/storage");
    home.write("Documents/proj/.mcp.json", R"j({"mcpServers": {"docs-proj": {"command": "x"}}})j");
    home.write(".local/share/Trash/files/old/.mcp.json", R"j({"mcpServers": {"deleted": {"command": "x"}}})j");
    // Velmora's own backup of a tool file is no live configuration.
    home.write(".local/share/velmora/backups/20250101T000000000/.mcp.json",
               R"j({"mcpServers": {"backed-up": {"command": "x"}}})j");
    home.write("code/app/.mcp.json", R"j({"mcpServers": {"api": {"command": "node"}}})j");
    home.write("code/app/.cursor/mcp.json", R"j({"mcpServers": {"lint": {"command": "lint-mcp"}}})j");
    home.write("code/app/.claude/settings.local.json", R"j({"permissions": {"deny": ["Bash(rm)"]}})j");
    home.write("code/app/node_modules/pkg/mcp.json", R"j({"mcpServers": {"dep": {"command": "x"}}})j");
    home.write("code/app/.vscode/mcp.json", R"j({"mcpServers": {"vs": {"command": "x"}}})j");
    home.write("code/app/settings.json", "{}");
    home.write(sys / "usr/share/cursor/bin/cursor", "#!/bin/sh\n");
    home.symlink(sys / "usr/share/cursor/bin/cursor", sys / "usr/bin/cursor");
    home.write("Applications/Cursor-1.7.2-x86_64.AppImage", "elf");

    std::vector<Walked> walked{
        {{"Documents", "proj", ".mcp.json"}, "  Mcp  \"—\"  Project  " + proj + "/.mcp.json\n",
         "  Claude Code  project " + proj + "  docs-proj  " + proj + "/.mcp.json\n"},
        {{"code", "app", ".mcp.json"}, "  Mcp  \"—\"  Project  " + app + "/.mcp.json\n",
         "  Claude Code  project " + app + "  api  " + app + "/.mcp.json\n"},
        {{"code", "app", ".cursor"}, "  Mcp  \"Cursor\"  Project  " + app + "/.cursor/mcp.json\n",
         "  Cursor  project " + app + "  lint  " + app + "/.cursor/mcp.json\n"},
        {{"code", "app", ".claude"}, "  Settings  \"Claude Code\"  Project  " + app + "/.claude/settings.local.json\n", ""},
    };
    sort_by_walk(walked, home.root());
    std::string walked_files, walked_mcps;
    for (const auto& w : walked) {
        walked_files += w.file_line;
        walked_mcps += w.mcp_line;
    }

    std::ostringstream out, err;
    EXPECT_EQ(discover::scan_command(home.paths(), out, err), 0);
    EXPECT_EQ(err.str(), "");  // nothing is protected here
    // Folders: home, .claude, .claude/skills, .claude/skills/tidy, .claude/projects, .local,
    // .local/bin, .local/share, .local/share/opencode, .local/share/opencode/storage, .cursor,
    // .config, .config/Cursor, .config/Cursor/User, .config/Cursor/User/globalStorage,
    // .config/opencode, .codex, Documents, Documents/proj, code, code/app, code/app/.cursor,
    // code/app/.claude, Applications. Not the trash, Velmora's data folder, node_modules, .vscode
    // or .system-root.
    const std::string expected =
        "Home: " + h + "\n"
        "Store: " + h + "/.local/share/velmora\n"
        "Scanned 24 directories\n"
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
        "  home  " + h + "/.local/share/opencode\n"
        "\n"
        "Cursor found\n"
        "  home  " + h + "/.cursor\n"
        "  home  " + h + "/.config/Cursor\n"
        "  bin   " + sys.native() + "/usr/share/cursor\n"
        "  bin   " + h + "/Applications/Cursor-1.7.2-x86_64.AppImage\n"
        "  bin   " + sys.native() + "/usr/share/cursor/bin/cursor\n"
        "  bin   " + sys.native() + "/usr/bin/cursor\n"
        "\n"
        "Files (16)\n"
        "  Config  \"Claude Code\"  Global  " + h + "/.claude.json\n"
        "  Settings  \"Claude Code\"  Global  " + h + "/.claude/settings.json\n"
        "  Mcp  \"Cursor\"  Global  " + h + "/.cursor/mcp.json\n"
        "  Hooks  \"Cursor\"  Global  " + h + "/.cursor/hooks.json\n"
        "  Settings  \"Cursor\"  Global  " + h + "/.config/Cursor/User/settings.json\n"
        "  Config  \"Codex\"  Global  " + h + "/.codex/config.toml\n"
        "  Config  \"OpenCode\"  Global  " + h + "/.config/opencode/config.json\n"
        "  Config  \"OpenCode\"  Global  " + h + "/.config/opencode/opencode.json\n"
        "  Config  \"OpenCode\"  Global  " + h + "/.config/opencode/opencode.jsonc\n"
        "  Session  \"Claude Code\"  Global  " + h + "/.claude/projects\n"
        "  Session  \"OpenCode\"  Global  " + h + "/.local/share/opencode/storage\n"
        "  Skill  \"Claude Code\"  Global  " + h + "/.claude/skills/tidy/SKILL.md\n" +
        walked_files +
        "\n"
        "MCP servers (10)\n"
        "  Claude Code  global  github  " + h + "/.claude.json\n"
        "  Claude Code  project " + app + "  db  " + h + "/.claude.json\n"
        "  Cursor  global  browser  " + h + "/.cursor/mcp.json\n"
        "  Codex  global  docs  " + h + "/.codex/config.toml\n"
        "  OpenCode  global  base  " + h + "/.config/opencode/config.json\n"
        "  OpenCode  global  search  " + h + "/.config/opencode/opencode.json\n"
        "  OpenCode  global  notes  " + h + "/.config/opencode/opencode.jsonc\n" +
        walked_mcps;
    EXPECT_EQ(out.str(), expected);
    EXPECT_EQ(out.str().find("s3cret"), std::string::npos);
    EXPECT_EQ(out.str().find("deleted"), std::string::npos);
    EXPECT_EQ(out.str().find("backed-up"), std::string::npos);
    EXPECT_EQ(out.str().find("Library"), std::string::npos);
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
