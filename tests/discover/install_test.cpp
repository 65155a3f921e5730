/*
 * Checks how discover turns paths on disk into install rows for each tool, working inside a
 * FixtureHome with PATH pinned by EnvGuard. install_kind names where an executable came from by
 * matching a text of link path and resolved target against an ordered table. cli_candidates finds
 * the executables, and cli_locations and editor_cli_locations label them; a CLI label is the
 * install_kind label followed by the tool's display name. install folds a tool's rows into one
 * model install, and installs does that for every tool.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "discover/discover.h"
#include "env_guard.h"
#include "paths/platform.h"
#include "testing/fixture_home.h"

namespace {

namespace fs = std::filesystem;
using discover_tests::EnvGuard;
using model::Tool;
using testing_support::FixtureHome;

// Each text is a path and, after a space, what it resolves to, all in lower case. The table's
// order decides ties: the nvm text also contains node_modules yet gets "npm via nvm", not "npm
// global". A text no row matches, such as the /usr/bin/claude pair, falls through to "CLI
// executable".
TEST(InstallKind, FirstMatchingRowWins) {
    struct Case {
        const char* text;
        const char* label;
    } cases[] = {
        {"/applications/cursor.app/contents/resources/app/bin/cursor x", "Desktop-bundled"},
        {"/opt/homebrew/bin/codex /opt/homebrew/cellar/codex/1/bin/codex", "Homebrew"},
        {"/usr/local/bin/x /usr/local/caskroom/x", "Homebrew"},
        {"/u/.nvm/versions/node/v20/bin/claude /u/.nvm/versions/node/v20/lib/node_modules/x/cli.js", "npm via nvm"},
        {"/u/.local/share/fnm/node-versions/v20/bin/claude same", "npm via fnm"},
        {"/u/.volta/bin/claude same", "npm via Volta"},
        {"/u/.npm/_npx/abc/node_modules/.bin/claude same", "npx cache"},
        {"/u/.bun/bin/claude same", "Bun global"},
        {"/u/library/pnpm/claude same", "pnpm global"},
        {"/u/.asdf/shims/claude same", "Version-manager shim"},
        {"/u/.local/share/mise/shims/claude same", "Version-manager shim"},
        {"/u/.opencode/bin/opencode same", "Native installer"},
        {"/u/.local/bin/claude /u/.local/share/claude/versions/1.0/claude", "Native installer"},
        {"/usr/lib/node_modules/x/cli.js same", "npm global"},
        {"/usr/bin/claude /usr/bin/claude", "CLI executable"},
    };
    for (const auto& c : cases) {
        // Names the failing text in the output, since the check itself reports only the two
        // labels.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(discover::install_kind(c.text).label, c.label);
    }
    // Both native-installer rows share one label, so only detail tells the generic .local/bin row
    // from the .opencode/bin one.
    EXPECT_EQ(discover::install_kind("/u/.local/bin/x y").detail, "Installed by the vendor's standalone curl installer.");
    EXPECT_EQ(discover::install_kind("/u/.opencode/bin/x y").detail,
              "Installed by OpenCode's curl installer in its default directory.");
}

// The fixture lays out an nvm link on PATH with a relative target, a native-installer link into a
// versions folder, a dangling link, and a folder named like the tool. Only the two links with real
// targets come back. They come back as the link paths themselves, not their targets, and the
// home's .local/bin entry comes before the PATH entry.
TEST(CliCandidates, NodeManagersLinksAndRepeats) {
    FixtureHome home;
    const auto& root = home.root();
    const auto nvm_bin = root / ".nvm/versions/node/v20.1.0/bin";
    home.write(".nvm/versions/node/v20.1.0/lib/node_modules/@anthropic-ai/claude-code/cli.js", "#!/usr/bin/env node\n");
    home.symlink("../lib/node_modules/@anthropic-ai/claude-code/cli.js", nvm_bin / "claude");
    home.write(".local/share/claude/versions/1.0.0/claude", "binary");
    home.symlink(root / ".local/share/claude/versions/1.0.0/claude", ".local/bin/claude");
    home.symlink(root / "nowhere/claude", "bin/claude");  // dangling: dropped
    home.mkdir(".nvm/versions/node/v20.1.0/bin/claude-dir/claude");  // a folder is no executable

    // PATH holds only the nvm bin folder, so nothing from the real system can join the candidates.
    EnvGuard path("PATH", nvm_bin.c_str());
    const auto candidates = discover::cli_candidates(root, home.system_root(), "claude");
    // The parentheses keep the braced vector a single macro argument.
    ASSERT_EQ(candidates, (std::vector<fs::path>{root / ".local/bin/claude", nvm_bin / "claude"}));

    // Worked label: the .local/bin link resolves into .local/share/claude/versions, matches the
    // native-installer row, and becomes "Native installer Claude Code" with category cli.
    const auto locations = discover::cli_locations(Tool::Claude, candidates);
    ASSERT_EQ(locations.size(), 2u);
    EXPECT_EQ(locations[0].label, "Native installer Claude Code");
    EXPECT_EQ(locations[0].detail, "Installed by the vendor's standalone curl installer.");
    EXPECT_EQ(locations[0].category, "cli");
    EXPECT_EQ(locations[1].label, "npm via nvm Claude Code");

    // Editor shell commands take no tool argument and get a fixed label of their own.
    const auto editor = discover::editor_cli_locations({"/usr/local/bin/cursor"});
    ASSERT_EQ(editor.size(), 1u);
    EXPECT_EQ(editor[0].label, "Cursor editor shell command");
}

// Of the five rows, .claude.json does not exist and the second bin/claude repeats a path. Three
// rows remain, and the repeated path keeps its first occurrence and first label.
TEST(Install, KeepsExistingLocationsOnce) {
    FixtureHome home;
    const auto& root = home.root();
    home.mkdir(".claude");
    home.mkdir("Applications/Claude.app");
    home.write("bin/claude", "x");
    const std::vector<model::InstallLocation> locations{
        discover::location(root / ".claude", "Claude Code settings and sessions", "d", "state"),
        discover::location(root / ".claude.json", "Claude Code global state", "d", "state"),
        discover::location(root / "Applications/Claude.app", "Claude Desktop app", "per-user", "app"),
        discover::location(root / "bin/claude", "CLI executable Claude Code", "d", "cli"),
        discover::location(root / "bin/claude", "again", "d", "cli"),
    };
    // The install's label comes from the tool, not from any row.
    const auto install = discover::install(Tool::Claude, locations);
    EXPECT_EQ(install.label, "Claude Code");
    EXPECT_TRUE(install.present);
    // The state row becomes a home, while the app and cli rows become binaries in row order.
    EXPECT_EQ(install.homes, std::vector<fs::path>{root / ".claude"});
    EXPECT_EQ(install.binaries, (std::vector<fs::path>{root / "Applications/Claude.app", root / "bin/claude"}));
    ASSERT_EQ(install.locations.size(), 3u);
    EXPECT_EQ(install.locations[2].label, "CLI executable Claude Code");

    // A tool whose only row points nowhere is not present and keeps no homes, binaries or rows.
    const auto nothing = discover::install(Tool::Codex, {discover::location(root / ".codex", "x", "y", "state")});
    EXPECT_FALSE(nothing.present);
    EXPECT_TRUE(nothing.homes.empty() && nothing.binaries.empty() && nothing.locations.empty());
}

// PATH points at an empty folder, so only the fixed per-tool rows can appear. installs returns one
// entry per tool in Tool order (Claude, Codex, OpenCode, Cursor), and Codex, with none of its
// folders, still gets an entry.
TEST(Install, FixedRowsOfEachTool) {
    FixtureHome home;
    const auto p = home.paths();
    home.mkdir(".claude");
    home.mkdir(p.opencode_data);
    home.mkdir(p.cursor_support);
    EnvGuard path("PATH", home.mkdir("empty-path").c_str());
    const auto installs = discover::installs(p);
    ASSERT_EQ(installs.size(), 4u);
    EXPECT_EQ(installs[0].tool, Tool::Claude);
    EXPECT_EQ(installs[0].homes, std::vector<fs::path>{home.root() / ".claude"});
    EXPECT_EQ(installs[0].locations[0].label, "Claude Code settings and sessions");
    EXPECT_EQ(installs[1].label, "Codex");
    EXPECT_FALSE(installs[1].present);
    EXPECT_TRUE(installs[1].locations.empty());
    EXPECT_EQ(installs[2].homes, std::vector<fs::path>{p.opencode_data});
    EXPECT_EQ(installs[2].locations[0].label, "OpenCode sessions and accounts");
    EXPECT_EQ(installs[3].homes, std::vector<fs::path>{p.cursor_support});
    EXPECT_EQ(installs[3].locations[0].label, "Cursor desktop data");
    // The Cursor support folder is category data, yet it still counts as a home.
    EXPECT_EQ(installs[3].locations[0].category, "data");
}

// The places Debian users get the tools from: Cursor's .deb, /opt, AppImages in the home
// folder, snap, Linuxbrew and pnpm. The system folders are those of the fixture.
TEST(Install, LinuxPlaces) {
    // GTEST_SKIP ends the test here and reports it as skipped rather than passed.
    if (paths::platform().name != "linux") GTEST_SKIP() << "Linux install places";
    FixtureHome home;
    const auto& root = home.root();
    const auto sys = home.system_root();
    EnvGuard path("PATH", home.mkdir("empty-path").c_str());
    // A /usr/share/cursor tree with a /usr/bin link into it yields an app row for the tree. It
    // also yields separate cli rows for the script and for the link, because rows are kept apart
    // by path, not by target.
    home.write(sys / "usr/share/cursor/bin/cursor", "#!/bin/sh\n");
    home.symlink(sys / "usr/share/cursor/bin/cursor", sys / "usr/bin/cursor");
    home.mkdir(sys / "opt/Cursor");
    // Two AppImage names starting with cursor, in either case, become app rows; Other-1.0.AppImage
    // does not.
    home.write("Applications/Cursor-1.7.2-x86_64.AppImage", "elf");
    home.write("Applications/cursor.appimage", "elf");
    home.write("Applications/Other-1.0.AppImage", "elf");
    home.write(".local/bin/cursor-agent", "#!/bin/sh\n");
    // The snap link and the Linuxbrew link (the latter relative) are found through their fixed
    // folders, since PATH is empty.
    home.write(sys / "snap/codex/12/bin/codex", "elf");
    home.symlink(sys / "snap/codex/12/bin/codex", sys / "snap/bin/codex");
    home.write(sys / "home/linuxbrew/.linuxbrew/Cellar/opencode/1.0/bin/opencode", "elf");
    home.symlink("../Cellar/opencode/1.0/bin/opencode", sys / "home/linuxbrew/.linuxbrew/bin/opencode");
    home.write(".local/share/pnpm/claude", "#!/bin/sh\n");

    // Entries are picked by static_cast of Tool, which holds only while installs keeps Tool order.
    const auto installs = discover::installs(home.paths());
    struct Row {
        fs::path path;
        std::string label;
        std::string category;
    };
    const auto rows = [&](Tool tool) {
        std::vector<Row> out;
        for (const auto& loc : installs[static_cast<std::size_t>(tool)].locations)
            out.push_back({loc.path, loc.label, loc.category});
        return out;
    };
    // A failing ASSERT_EQ inside this lambda returns from the lambda only, so after a size
    // mismatch the test goes on to the next tool.
    const auto same = [](const std::vector<Row>& got, const std::vector<Row>& want) {
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(want[i].path.native());
            EXPECT_EQ(got[i].path, want[i].path);
            EXPECT_EQ(got[i].label, want[i].label);
            EXPECT_EQ(got[i].category, want[i].category);
        }
    };
    // Expected Cursor order puts the app rows first (share tree, /opt, both AppImages), then the
    // cli rows.
    same(rows(Tool::Cursor), {
        {sys / "usr/share/cursor", "Cursor desktop app", "app"},
        {sys / "opt/Cursor", "Cursor desktop app", "app"},
        {root / "Applications/Cursor-1.7.2-x86_64.AppImage", "Cursor desktop app", "app"},
        {root / "Applications/cursor.appimage", "Cursor desktop app", "app"},
        {sys / "usr/share/cursor/bin/cursor", "Cursor editor shell command", "cli"},
        {root / ".local/bin/cursor-agent", "Native installer Cursor", "cli"},
        {sys / "usr/bin/cursor", "Cursor editor shell command", "cli"},
    });
    same(rows(Tool::Codex), {{sys / "snap/bin/codex", "Snap Codex", "cli"}});
    same(rows(Tool::OpenCode), {{sys / "home/linuxbrew/.linuxbrew/bin/opencode", "Homebrew OpenCode", "cli"}});
    same(rows(Tool::Claude), {{root / ".local/share/pnpm/claude", "pnpm global Claude Code", "cli"}});

    // Details speak of this computer, never of a Mac.
    for (const auto& install : installs)
        for (const auto& loc : install.locations) {
            EXPECT_EQ(loc.detail.find("Mac"), std::string::npos) << loc.detail;
            EXPECT_EQ(loc.detail.find("macOS"), std::string::npos) << loc.detail;
        }
    // A path no table row matches gets the generic detail, worded for any computer.
    EXPECT_EQ(discover::cli_locations(Tool::Codex, {sys / "x/codex"})[0].detail,
              "An executable currently available on this computer.");
}

}  // namespace
