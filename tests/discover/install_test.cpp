#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "discover/discover.h"
#include "env_guard.h"
#include "testing/fixture_home.h"

namespace {

namespace fs = std::filesystem;
using discover_tests::EnvGuard;
using model::Tool;
using testing_support::FixtureHome;

bool system_has(const std::string& name) {
    std::error_code ec;
    return fs::exists("/opt/homebrew/bin/" + name, ec) || fs::exists("/usr/local/bin/" + name, ec);
}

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
        SCOPED_TRACE(c.text);
        EXPECT_EQ(discover::install_kind(c.text).label, c.label);
    }
    EXPECT_EQ(discover::install_kind("/u/.local/bin/x y").detail, "Installed by the vendor's standalone curl installer.");
    EXPECT_EQ(discover::install_kind("/u/.opencode/bin/x y").detail,
              "Installed by OpenCode's curl installer in its default directory.");
}

TEST(CliCandidates, NodeManagersLinksAndRepeats) {
    if (system_has("claude")) GTEST_SKIP() << "this machine has claude in a system folder";
    FixtureHome home;
    const auto& root = home.root();
    const auto nvm_bin = root / ".nvm/versions/node/v20.1.0/bin";
    home.write(".nvm/versions/node/v20.1.0/lib/node_modules/@anthropic-ai/claude-code/cli.js", "#!/usr/bin/env node\n");
    home.symlink("../lib/node_modules/@anthropic-ai/claude-code/cli.js", nvm_bin / "claude");
    home.write(".local/share/claude/versions/1.0.0/claude", "binary");
    home.symlink(root / ".local/share/claude/versions/1.0.0/claude", ".local/bin/claude");
    home.symlink(root / "nowhere/claude", "bin/claude");  // dangling: dropped
    home.mkdir(".nvm/versions/node/v20.1.0/bin/claude-dir/claude");  // a folder is no executable

    EnvGuard path("PATH", nvm_bin.c_str());
    const auto candidates = discover::cli_candidates(root, "claude");
    ASSERT_EQ(candidates, (std::vector<fs::path>{root / ".local/bin/claude", nvm_bin / "claude"}));

    const auto locations = discover::cli_locations(Tool::Claude, candidates);
    ASSERT_EQ(locations.size(), 2u);
    EXPECT_EQ(locations[0].label, "Native installer Claude Code");
    EXPECT_EQ(locations[0].detail, "Installed by the vendor's standalone curl installer.");
    EXPECT_EQ(locations[0].category, "cli");
    EXPECT_EQ(locations[1].label, "npm via nvm Claude Code");

    const auto editor = discover::editor_cli_locations({"/usr/local/bin/cursor"});
    ASSERT_EQ(editor.size(), 1u);
    EXPECT_EQ(editor[0].label, "Cursor editor shell command");
}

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
    const auto install = discover::install(Tool::Claude, locations);
    EXPECT_EQ(install.label, "Claude Code");
    EXPECT_TRUE(install.present);
    EXPECT_EQ(install.homes, std::vector<fs::path>{root / ".claude"});
    EXPECT_EQ(install.binaries, (std::vector<fs::path>{root / "Applications/Claude.app", root / "bin/claude"}));
    ASSERT_EQ(install.locations.size(), 3u);
    EXPECT_EQ(install.locations[2].label, "CLI executable Claude Code");

    const auto nothing = discover::install(Tool::Codex, {discover::location(root / ".codex", "x", "y", "state")});
    EXPECT_FALSE(nothing.present);
    EXPECT_TRUE(nothing.homes.empty() && nothing.binaries.empty() && nothing.locations.empty());
}

TEST(Install, FixedRowsOfEachTool) {
    FixtureHome home;
    home.mkdir(".claude");
    home.mkdir(".local/share/opencode");
    home.mkdir("Library/Application Support/Cursor");
    home.mkdir("Library/Application Support/Claude");
    EnvGuard path("PATH", home.mkdir("empty-path").c_str());
    const auto installs = discover::installs(home.paths());
    ASSERT_EQ(installs.size(), 4u);
    EXPECT_EQ(installs[0].tool, Tool::Claude);
    EXPECT_EQ(installs[0].homes,
              (std::vector<fs::path>{home.root() / ".claude", home.root() / "Library/Application Support/Claude"}));
    EXPECT_EQ(installs[0].locations[1].label, "Claude Desktop data");
    EXPECT_EQ(installs[1].label, "Codex");
    if (!system_has("codex")) {
        EXPECT_FALSE(installs[1].present);
    }
    EXPECT_EQ(installs[2].homes, std::vector<fs::path>{home.root() / ".local/share/opencode"});
    EXPECT_EQ(installs[2].locations[0].label, "OpenCode sessions and accounts");
    EXPECT_EQ(installs[3].locations[0].label, "Cursor desktop data");
    EXPECT_EQ(installs[3].locations[0].category, "data");
}

}  // namespace
