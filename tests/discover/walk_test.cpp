#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "discover/discover.h"
#include "env_guard.h"
#include "paths/platform.h"
#include "testing/fixture_home.h"

namespace {

namespace fs = std::filesystem;
using model::FileKind;
using model::Scope;
using testing_support::FixtureHome;

// Whether this platform keeps the walk out of protected folders (macOS without Full Disk
// Access) and out of the desktop's trash below ~/.local/share (Linux).
const bool kProtects = !paths::platform().protected_folders.empty();
const bool kSkipsLocalTrash = !paths::platform().skipped_folders.empty();

TEST(AllowDir, FilterRules) {
    const fs::path home = "/Users/me";
    struct Case {
        fs::path path;
        bool include_protected;
        bool allowed;
    } cases[] = {
        {"/Users/me", false, true},
        {"/Users/me/code/app", false, true},
        {"/Users/me/code/app/node_modules", false, false},
        {"/Users/me/code/.git", true, false},
        {"/Users/me/code/Code Cache", false, false},
        {"/Users/me/code/site-packages", false, false},
        {"/Users/me/code/Vendor", false, true},  // names are case-sensitive
        {"/Users/me/Documents", false, !kProtects},
        {"/Users/me/Documents/notes", false, !kProtects},
        {"/Users/me/Documents", true, true},
        {"/Users/me/Library", false, !kProtects},
        {"/Users/me/.Trash", true, false},
        {"/Users/me/.local/share/Trash", true, !kSkipsLocalTrash},
        {"/Users/me/.local/share/Trash/files", true, true},  // never reached: its parent is refused
        {"/Users/me/code/.local/share/Trash", true, true},
        {"/Users/me/code/Library", false, true},  // only directly below the home folder
        {"/elsewhere/Library", false, true},
        {"/Users/me/.claude", false, true},
        {"/Users/me/.config", false, true},
        {"/Users/me/code/app/.codex", false, true},
        {"/Users/me/.vscode", false, false},
        {"/Users/me/code/.hidden", true, false},
        {"/Users/.me", false, false},
        {"/Users/me/code/.\xff", false, true},  // not UTF-8: counts as an empty name
        {"/Users/me/code/app/", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.native() + (c.include_protected ? " (with access)" : ""));
        EXPECT_EQ(discover::allow_dir(c.path, home, c.include_protected), c.allowed);
    }
    // The home folder itself may be hidden.
    EXPECT_TRUE(discover::allow_dir("/x/.home", "/x/.home", false));
    EXPECT_FALSE(discover::allow_dir("/x/node_modules", "/x/node_modules", false));
}

TEST(WalkFileKind, NamesAndPathConditions) {
    struct Case {
        const char* path;
        std::optional<FileKind> kind;
    } cases[] = {
        {"/h/app/mcp.json", FileKind::Mcp},
        {"/h/app/.mcp.json", FileKind::Mcp},
        {"/h/app/MCP.json", std::nullopt},
        {"/h/app/SKILL.md", FileKind::Skill},
        {"/h/app/.claude/hooks.json", FileKind::Hooks},
        {"/h/claude-helpers/hooks.json", FileKind::Hooks},
        {"/h/.config/opencode/hooks.json", FileKind::Hooks},
        {"/h/app/hooks.json", std::nullopt},
        {"/h/app/.codex/config.toml", FileKind::Config},
        {"/h/app/config.toml", std::nullopt},
        {"/h/app/opencode.json", FileKind::Config},
        {"/h/app/opencode.jsonc", FileKind::Config},
        {"/h/app/.claude/settings.local.json", FileKind::Settings},
        {"/h/app/.codex/settings.json", FileKind::Settings},
        {"/h/Library/Application Support/Cursor/User/settings.json", FileKind::Settings},
        {"/h/app/settings.json", std::nullopt},
        {"/h/app/.vscode/settings.json", std::nullopt},
        {"/h/.cursor/cli-config.json", FileKind::Settings},
        {"/h/app/cli-config.json", std::nullopt},
        {"/h/app/.cursor/cli.json", FileKind::Settings},
        {"/h/app/cli.json", std::nullopt},
        {"/h/app/package.json", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const fs::path path = c.path;
        EXPECT_EQ(discover::walk_file_kind(path.filename().native(), c.path), c.kind);
    }
}

TEST(Scan, FastScanLeavesTheWalkFieldsAlone) {
    FixtureHome home;
    home.write("code/app/.mcp.json", R"j({"mcpServers": {"db": {"command": "psql"}}})j");
    const auto report = discover::scan(home.paths(), false, false);
    EXPECT_FALSE(report.deep);
    EXPECT_EQ(report.scanned_dirs, 0u);
    EXPECT_FALSE(report.truncated);
    EXPECT_FALSE(report.protected_locations_skipped);
    EXPECT_TRUE(report.files.empty());
    EXPECT_EQ(report.installs.size(), 4u);
}

TEST(Scan, DeepScanFindsProjectFilesAndPrunesTheRest) {
    FixtureHome home;
    const auto& root = home.root();
    home.write("code/app/.mcp.json", R"j({"mcpServers": {"db": {"command": "psql"}}})j");
    home.write("code/app/.cursor/mcp.json", R"j({"mcpServers": {"lint": {"command": "lint"}}})j");
    home.write("code/app/.claude/settings.local.json", R"j({"permissions": {"allow": ["Bash(ls)"]}})j");
    home.write("code/app/node_modules/x/mcp.json", "{}");
    home.write("code/.hidden/mcp.json", "{}");
    home.write("code/app/.vscode/settings.json", "{}");
    home.write("code/app/settings.json", "{}");
    const auto cursor_settings = home.paths().cursor_user_settings.lexically_relative(root).native();
    home.write(cursor_settings, "{}");
    home.write(".claude/settings.json", R"j({"permissions": {"deny": ["Bash(rm)"]}})j");
    // A link is reported as itself and never entered.
    home.write("elsewhere/mcp.json", "{}");
    home.symlink(root / "elsewhere", "code/linked");
    home.symlink(root / "elsewhere/mcp.json", "code/link-to/mcp.json");

    const auto report = discover::scan(home.paths(), true, true);
    EXPECT_FALSE(report.truncated);

    std::vector<std::string> found;
    for (const auto& f : report.files) found.push_back(f.path.lexically_relative(root).native());
    std::vector<std::string> expected{".claude/settings.json", cursor_settings,
                                      "code/app/.mcp.json",    "code/app/.cursor/mcp.json",
                                      "code/app/.claude/settings.local.json", "code/link-to/mcp.json",
                                      "elsewhere/mcp.json"};
    auto sorted = found;
    std::sort(sorted.begin(), sorted.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted, expected);
    // The well-known files come first, in their fixed order.
    ASSERT_GE(found.size(), 2u);
    EXPECT_EQ(found[0], ".claude/settings.json");
    EXPECT_EQ(found[1], cursor_settings);

    for (const auto& f : report.files) {
        const auto rel = f.path.lexically_relative(root).native();
        if (!rel.starts_with("code/app/")) continue;
        SCOPED_TRACE(rel);
        EXPECT_EQ(f.scope, Scope::Project);
        EXPECT_EQ(f.project, root / "code/app");
    }
    EXPECT_EQ(report.projects, (std::vector<fs::path>{root / "code/app", root / "code/link-to", root / "elsewhere"}));
    // Claude's own settings file is met twice (read directly and walked) but kept once.
    EXPECT_EQ(std::count_if(report.permissions.begin(), report.permissions.end(),
                            [](const auto& p) { return p.rule == "Bash(rm)"; }),
              1);
    // Folders: home, code, code/app, .cursor, .claude (x2), elsewhere, code/link-to, and the
    // folders of Cursor's settings file (Cursor/User below .config, or below Library with its
    // Application Support).
    const fs::path cursor_settings_path = cursor_settings;
    const auto cursor_dirs = std::distance(cursor_settings_path.begin(), cursor_settings_path.end()) - 1;
    EXPECT_EQ(report.scanned_dirs, 8u + static_cast<std::uint64_t>(cursor_dirs));
}

// A project is a folder a tool knows as one or that holds a project file; a skill folder of the
// user's own is none, a project's skill in its tool folder still makes it one.
TEST(Scan, ProjectsAreWhatTheToolsKnowNeverSkillFolders) {
    FixtureHome home;
    const auto& root = home.root();
    home.write("myskills/pdf-tools/SKILL.md", "---\nname: pdf-tools\ndescription: PDFs\n---\nBody\n");
    home.write("code/skilled/.claude/skills/lint/SKILL.md", "---\nname: lint\ndescription: Lint\n---\nBody\n");
    home.write("code/listed/.claude/settings.json", "{}");
    home.mkdir("code/trusted");
    home.write(".claude.json", "{\"projects\": {\"" + (root / "code/listed").native() + "\": {}, \"" +
                                   (root / "code/gone").native() + "\": {}, \"/\": {}}}");
    home.write(".codex/config.toml", "[projects.\"" + (root / "code/trusted").native() + "\"]\ntrust_level = \"trusted\"\n");
    const std::vector<fs::path> known{root / "code/listed", root / "code/trusted"};
    EXPECT_EQ(discover::scan(home.paths(), false, true).projects, known);
    EXPECT_EQ(discover::scan(home.paths(), true, true).projects,
              (std::vector<fs::path>{root / "code/listed", root / "code/skilled", root / "code/trusted"}));
}

TEST(Scan, ProtectedFoldersAreSkippedOnlyWhereThePlatformProtectsThem) {
    FixtureHome home;
    home.write("Documents/proj/.mcp.json", R"j({"mcpServers": {"x": {"url": "https://x"}}})j");
    for (const bool access : {false, true}) {
        SCOPED_TRACE(access ? "with access" : "without access");
        const auto report = discover::scan(home.paths(), true, access);
        const bool skipped = kProtects && !access;
        EXPECT_EQ(report.protected_locations_skipped, skipped);
        if (skipped) {
            EXPECT_TRUE(report.mcps.empty());
            continue;
        }
        ASSERT_EQ(report.mcps.size(), 1u);
        EXPECT_EQ(report.mcps[0].project, home.root() / "Documents/proj");
        EXPECT_EQ(report.projects, std::vector<fs::path>{home.root() / "Documents/proj"});
    }
}

// OpenCode merges config.json < opencode.json < opencode.jsonc: all three are read, in that
// order, for their servers and their permission rules alike.
TEST(Scan, ReadsEveryOpenCodeGlobalFileInMergeOrder) {
    FixtureHome home;
    const auto p = home.paths();
    home.write(p.opencode_dir / "opencode.jsonc", "// last\n{\"permission\": {\"edit\": \"deny\"}}\n");
    home.write(p.opencode_dir / "config.json", R"j({"permission": {"bash": "ask"}, "mcp": {"a": {"type": "local"}}})j");
    home.write(p.opencode_dir / "opencode.json", R"j({"permission": {"webfetch": "allow"}})j");
    const auto report = discover::scan(p, false, false);
    std::vector<fs::path> files;
    for (const auto& f : report.files) files.push_back(f.path);
    EXPECT_EQ(files, (std::vector<fs::path>{p.opencode_dir / "config.json", p.opencode_dir / "opencode.json",
                                            p.opencode_dir / "opencode.jsonc"}));
    std::vector<std::pair<std::string, fs::path>> rules;
    for (const auto& hit : report.permissions) rules.emplace_back(hit.rule, hit.path.filename());
    // (read in Claude Code's spelling, as the permissions page groups them)
    EXPECT_EQ(rules, (std::vector<std::pair<std::string, fs::path>>{
                         {"Bash", "config.json"}, {"WebFetch", "opencode.json"}, {"Edit", "opencode.jsonc"}}));
    ASSERT_EQ(report.mcps.size(), 1u);
    EXPECT_EQ(report.mcps[0].scope, Scope::Global);
}

// The caps are exercised with small limits: a home of 80,000 folders takes a minute to remove.
TEST(Walk, SafetyCapValues) {
    EXPECT_EQ(discover::kMaxScannedDirs, 80'000u);
    EXPECT_EQ(discover::kMaxFoundFiles, 4'000u);
}

TEST(Walk, StopsAtTheFolderCap) {
    FixtureHome home;
    for (int i = 0; i < 10; ++i) home.mkdir("g" + std::to_string(i) + "/a/b");
    home.write("g0/a/b/.mcp.json", "{}");  // found or not, depending on the walk order

    model::Report report;
    report.home = home.root();
    discover::walk_home(report, false, {.max_dirs = 30, .max_files = 4'000});
    EXPECT_TRUE(report.truncated);
    EXPECT_EQ(report.scanned_dirs, 31u);  // the home folder and all 30 others; the last one is over the cap

    model::Report exact;
    exact.home = home.root();
    discover::walk_home(exact, false, {.max_dirs = 31, .max_files = 4'000});
    EXPECT_FALSE(exact.truncated);
    EXPECT_EQ(exact.scanned_dirs, 31u);
    EXPECT_EQ(exact.files.size(), 1u);
}

TEST(Walk, StopsAtTheFoundFileCapWhenTheNextFolderIsReached) {
    FixtureHome home;
    // The walk notices the sixth file when it reaches the next folder, whichever that is.
    for (int i = 0; i < 7; ++i) home.write("p" + std::to_string(i) + "/.mcp.json", "{}");
    model::Report report;
    report.home = home.root();
    discover::walk_home(report, false, {.max_dirs = 80'000, .max_files = 5});
    EXPECT_TRUE(report.truncated);
    EXPECT_EQ(report.files.size(), 6u);
    EXPECT_EQ(report.scanned_dirs, 8u);  // home, six folders read, and the one that stopped it
}

}  // namespace
