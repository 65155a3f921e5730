// What differs between the platforms Corvane runs on: where Velmora and the tools keep their
// files, which folders a scan leaves alone, where programs get installed, and the words a user
// sees for "this machine". Each platform's values are constexpr data in platform_<os>.h, so a
// test can check every platform's table on any machine; platform_<os>.cpp (chosen by CMake)
// makes one of them this build's table.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "model/model.h"

namespace paths {

// A user-visible wording written for macOS and the wording this platform shows instead.
struct PlatformWord {
    std::string_view mac;
    std::string_view here;
};

// The folder a platform location hangs from.
enum class Base : std::uint8_t {
    Home,        // the home folder
    ConfigHome,  // XDG_CONFIG_HOME when it is an absolute path, else home/.config
    DataHome,    // XDG_DATA_HOME when it is an absolute path, else home/.local/share
};

struct Location {
    Base base;
    std::string_view relative;
};

// What a fixed install location hangs from: a resolved location of `Paths`, or (System) the
// system's own folders, taken below `Paths::system_root`.
enum class Anchor : std::uint8_t {
    System,
    Home,
    ClaudeDir,
    ClaudeJson,
    CodexHome,
    OpencodeDir,
    OpencodeData,
    CursorDir,
    CursorSupport,
};

// One fixed candidate location of a tool's installation. With an `image_prefix` the row
// stands for every entry directly inside the folder whose name starts with the prefix and ends
// with ".AppImage" (letter case ignored), in name order.
struct InstallRow {
    model::Tool::Value tool;
    Anchor anchor;
    std::string_view relative;
    std::string_view label;
    std::string_view detail;
    std::string_view category;
    std::string_view image_prefix = {};
};

// A way of installing a command-line tool, told from markers in its path and resolved target.
struct InstallKindRow {
    std::array<std::string_view, 3> markers;  // empty markers are unused slots
    std::string_view label;
    std::string_view detail;
};

// The rows every platform shares: the tools' own folders, found through the same anchors.
namespace shared_rows {
inline constexpr std::string_view kEditorLabel = "Cursor editor shell command";
inline constexpr std::string_view kEditorDetail =
    "Opens files and projects in Cursor; this is separate from the Cursor Agent CLI.";
inline constexpr InstallRow kClaudeSettings{
    model::Tool::Claude, Anchor::ClaudeDir, "", "Claude Code settings and sessions",
    "User settings, skills, plugins, project history, and session transcripts shared by the CLI, IDE integrations, "
    "and desktop app.",
    "state"};
inline constexpr InstallRow kClaudeState{
    model::Tool::Claude, Anchor::ClaudeJson, "", "Claude Code global state",
    "Sign-in state, MCP servers, project trust decisions, and global configuration written by Claude Code.", "state"};
inline constexpr InstallRow kCodexState{
    model::Tool::Codex, Anchor::CodexHome, "", "Shared Codex state",
    "Configuration, authentication, sessions, skills, logs, and other state shared by Codex clients.", "state"};
inline constexpr InstallRow kOpenCodeConfig{model::Tool::OpenCode, Anchor::OpencodeDir, "", "OpenCode configuration",
                                            "Global settings plus agents, commands, plugins, skills, tools, and themes.",
                                            "state"};
inline constexpr InstallRow kOpenCodeData{
    model::Tool::OpenCode, Anchor::OpencodeData, "", "OpenCode sessions and accounts",
    "The SQLite database, session content, authentication, project data, and logs.", "data"};
inline constexpr InstallRow kCursorAgent{
    model::Tool::Cursor, Anchor::CursorDir, "", "Cursor Agent configuration",
    "Agent CLI settings, MCP servers, hooks, skills, rules, and project session data.", "state"};
inline constexpr InstallRow kCursorData{
    model::Tool::Cursor, Anchor::CursorSupport, "", "Cursor desktop data",
    "Editor settings, extensions, workspace storage, caches, and application state.", "data"};
}  // namespace shared_rows

struct PlatformTable {
    std::string_view name;
    // Whether XDG_CONFIG_HOME and XDG_DATA_HOME move the ConfigHome and DataHome bases.
    bool xdg;

    Location store;                   // Velmora's data folder
    std::string_view store_shown_as;  // how the usage text names it; empty: its resolved path
    Location cursor_support;          // Cursor's application data
    Location opencode_dir;            // OpenCode's configuration, when OPENCODE_CONFIG_DIR is unset
    Location opencode_data;           // OpenCode's database and sessions

    // Tool folders below the home folder whose files are global, never a project's.
    std::span<const std::string_view> global_folders;
    // First folders below home that the walk enters only with Full Disk Access.
    std::span<const std::string_view> protected_folders;
    // Folders below home the walk never enters (the desktop's trash).
    std::span<const std::string_view> skipped_folders;
    // The system's own folders (absolute): never a project, nothing is written in or below them.
    std::span<const std::string_view> system_folders;

    std::span<const InstallRow> install_rows;
    // Where command-line tools get installed: below home, and the system's folders (absolute,
    // taken below `Paths::system_root`).
    std::span<const std::string_view> home_bin_folders;
    std::span<const std::string_view> system_bin_folders;
    // Node.js version managers' roots below home, walked in full for global packages.
    std::span<const std::string_view> node_roots;
    // Install kinds of this platform only, tried after the shared ones and before the last.
    std::span<const InstallKindRow> extra_kinds;

    // Longest wordings first, so "Scan entire Mac" is replaced before "this Mac" would be.
    std::span<const PlatformWord> words;
};

// This build's table.
const PlatformTable& platform();

// This platform's wordings (empty on macOS, where the texts are already its own).
std::span<const PlatformWord> platform_words();

// `text` with every macOS wording of the table replaced by this platform's.
std::string platform_text(std::string_view text);
std::string replace_words(std::span<const PlatformWord> words, std::string_view text);

}  // namespace paths
