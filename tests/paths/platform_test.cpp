// Both platforms' tables are checked on every machine, so neither platform's locations drift
// while the other one is being built.
#include <gtest/gtest.h>

#include <set>

#include "paths/paths.h"
#include "paths/platform.h"
#include "paths/platform_linux.h"
#include "paths/platform_macos.h"

namespace {

namespace fs = std::filesystem;
using model::Scope;
using paths::Environment;
using paths::Paths;

const auto& kLinux = paths::linux_table::kTable;
const auto& kMacos = paths::macos_table::kTable;

TEST(PlatformTable, ThisBuildUsesItsOwnPlatform) {
#if defined(__APPLE__)
    EXPECT_EQ(paths::platform().name, "macos");
#else
    EXPECT_EQ(paths::platform().name, "linux");
#endif
    EXPECT_EQ(paths::platform_words().data(), paths::platform().words.data());
}

TEST(PlatformTable, MacosKeepsItsLibraryLocationsAndIgnoresXdg) {
    const auto p = Paths::resolve(
        Environment{.home = "/Users/x", .xdg_config_home = "/Users/x/cfg", .xdg_data_home = "/Users/x/data"}, kMacos);
    EXPECT_EQ(p.store, "/Users/x/Library/Application Support/Velmora");
    EXPECT_EQ(p.cursor_support, "/Users/x/Library/Application Support/Cursor");
    EXPECT_EQ(p.cursor_user_settings, "/Users/x/Library/Application Support/Cursor/User/settings.json");
    EXPECT_EQ(p.opencode_dir, "/Users/x/.config/opencode");
    EXPECT_EQ(p.opencode_data, "/Users/x/.local/share/opencode");
    EXPECT_EQ(kMacos.store_shown_as, "~/Library/Application Support/Velmora");

    EXPECT_EQ(std::set<std::string_view>(kMacos.protected_folders.begin(), kMacos.protected_folders.end()),
              (std::set<std::string_view>{"Music", "Movies", "Desktop", "Library", "Pictures", "Documents", "Downloads"}));
    EXPECT_TRUE(kMacos.skipped_folders.empty());
    EXPECT_TRUE(kMacos.words.empty());
    EXPECT_TRUE(kMacos.extra_kinds.empty());
    EXPECT_EQ(paths::locate("/Users/x/Library/Application Support/Cursor/User/settings.json", "/Users/x", kMacos).first,
              Scope::Global);

    // The install rows of each tool, in order.
    std::vector<std::string_view> cursor;
    for (const auto& row : kMacos.install_rows)
        if (row.tool == model::Tool::Cursor) cursor.push_back(row.relative);
    EXPECT_EQ(cursor, (std::vector<std::string_view>{"", "", "/Applications/Cursor.app", "Applications/Cursor.app",
                                                     "/Applications/Cursor.app/Contents/Resources/app/bin/cursor"}));
    EXPECT_EQ(kMacos.install_rows.size(), 19u);
    EXPECT_EQ(std::vector<std::string_view>(kMacos.system_bin_folders.begin(), kMacos.system_bin_folders.end()),
              (std::vector<std::string_view>{"/opt/homebrew/bin", "/usr/local/bin"}));
    EXPECT_EQ(kMacos.home_bin_folders.back(), "Library/pnpm");
}

TEST(PlatformTable, LinuxFollowsTheXdgBaseFolders) {
    auto p = Paths::resolve(Environment{.home = "/home/u"}, kLinux);
    EXPECT_EQ(p.store, "/home/u/.local/share/velmora");
    EXPECT_EQ(p.cursor_support, "/home/u/.config/Cursor");
    EXPECT_EQ(p.cursor_user_settings, "/home/u/.config/Cursor/User/settings.json");
    EXPECT_EQ(p.opencode_dir, "/home/u/.config/opencode");
    EXPECT_EQ(p.opencode_data, "/home/u/.local/share/opencode");
    EXPECT_EQ(p.cursor_dir, "/home/u/.cursor");

    p = Paths::resolve(Environment{.home = "/home/u", .xdg_config_home = "/cfg", .xdg_data_home = "/data"}, kLinux);
    EXPECT_EQ(p.store, "/data/velmora");
    EXPECT_EQ(p.cursor_support, "/cfg/Cursor");
    EXPECT_EQ(p.opencode_dir, "/cfg/opencode");
    EXPECT_EQ(p.opencode_data, "/data/opencode");

    // OPENCODE_CONFIG_DIR still wins; empty and relative XDG values are ignored.
    p = Paths::resolve(Environment{.home = "/home/u", .opencode_config_dir = "/etc/oc", .xdg_config_home = "",
                                   .xdg_data_home = "rel/data"},
                       kLinux);
    EXPECT_EQ(p.opencode_dir, "/etc/oc");
    EXPECT_EQ(p.cursor_support, "/home/u/.config/Cursor");
    EXPECT_EQ(p.store, "/home/u/.local/share/velmora");

    EXPECT_TRUE(kLinux.protected_folders.empty());
    EXPECT_TRUE(kLinux.store_shown_as.empty());
    struct Case {
        const char* path;
        Scope scope;
    } cases[] = {
        {"/home/u/.config/Cursor/User/settings.json", Scope::Global},
        {"/home/u/.config/opencode/config.json", Scope::Global},
        {"/home/u/Library/Application Support/Cursor/User/settings.json", Scope::Project},
        {"/home/u/Documents/proj/.mcp.json", Scope::Project},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(paths::locate(c.path, "/home/u", kLinux).first, c.scope);
    }
}

TEST(PlatformTable, LinuxWordsSayComputer) {
    const std::pair<const char*, const char*> cases[] = {
        {"This Mac", "This computer"},
        {"Scan entire Mac", "Scan entire computer"},
        {"Rescan my Mac", "Rescan my computer"},
        {"Scanning this Mac\u2026", "Scanning this computer\u2026"},
        {"Agents found on this Mac. More", "Agents found on this computer. More"},
        {"Corvane is a macOS app for Claude Code", "Corvane is a desktop app for Claude Code"},
        {"An executable currently available on this Mac.", "An executable currently available on this computer."},
        {"Mackerel and macOS stay", "Mackerel and macOS stay"},
    };
    for (const auto& [mac, here] : cases) {
        SCOPED_TRACE(mac);
        EXPECT_EQ(paths::replace_words(kLinux.words, mac), here);
        EXPECT_EQ(paths::replace_words(kMacos.words, mac), mac);
    }
}

}  // namespace
