// Linux: the XDG base folders, the tools' Linux homes (Cursor in ~/.config/Cursor), no
// protected folders, and the places Debian users install programs.
#pragma once

#include "paths/platform.h"

namespace paths::linux_table {

using model::Tool;

inline constexpr std::array<std::string_view, 8> kGlobalFolders{
    ".claude", ".codex", ".cursor", ".config/opencode", ".local/share/opencode", ".local/share/claude",
    ".local/share/cursor-agent", ".config/Cursor"};
inline constexpr std::array<std::string_view, 1> kSkippedFolders{".local/share/Trash"};

inline constexpr std::string_view kEditorLabel = "Cursor editor shell command";
inline constexpr std::string_view kEditorDetail =
    "Opens files and projects in Cursor; this is separate from the Cursor Agent CLI.";

inline constexpr std::array<InstallRow, 12> kInstallRows{{
    {Tool::Claude, Anchor::ClaudeDir, "", "Claude Code settings and sessions",
     "User settings, skills, plugins, project history, and session transcripts shared by the CLI, IDE integrations, "
     "and desktop app.",
     "state"},
    {Tool::Claude, Anchor::ClaudeJson, "", "Claude Code global state",
     "Sign-in state, MCP servers, project trust decisions, and global configuration written by Claude Code.", "state"},

    {Tool::Codex, Anchor::CodexHome, "", "Shared Codex state",
     "Configuration, authentication, sessions, skills, logs, and other state shared by Codex clients.", "state"},

    {Tool::OpenCode, Anchor::OpencodeDir, "", "OpenCode configuration",
     "Global settings plus agents, commands, plugins, skills, tools, and themes.", "state"},
    {Tool::OpenCode, Anchor::OpencodeData, "", "OpenCode sessions and accounts",
     "The SQLite database, session content, authentication, project data, and logs.", "data"},

    {Tool::Cursor, Anchor::CursorDir, "", "Cursor Agent configuration",
     "Agent CLI settings, MCP servers, hooks, skills, rules, and project session data.", "state"},
    {Tool::Cursor, Anchor::CursorSupport, "", "Cursor desktop data",
     "Editor settings, extensions, workspace storage, caches, and application state.", "data"},
    {Tool::Cursor, Anchor::System, "/usr/share/cursor", "Cursor desktop app",
     "The editor installed from Cursor's .deb package.", "app"},
    {Tool::Cursor, Anchor::System, "/opt/Cursor", "Cursor desktop app", "The editor unpacked into /opt.", "app"},
    {Tool::Cursor, Anchor::Home, "Applications", "Cursor desktop app", "An AppImage of the editor in your home folder.",
     "app", "cursor"},
    {Tool::Cursor, Anchor::Home, ".local/bin", "Cursor desktop app", "An AppImage of the editor in your home folder.",
     "app", "cursor"},
    {Tool::Cursor, Anchor::System, "/usr/share/cursor/bin/cursor", kEditorLabel, kEditorDetail, "cli"},
}};

inline constexpr std::array<std::string_view, 9> kHomeBinFolders{
    ".local/bin", "bin", ".opencode/bin", ".bun/bin", ".volta/bin", ".asdf/shims", ".local/share/mise/shims",
    ".local/share/pnpm", ".linuxbrew/bin"};
inline constexpr std::array<std::string_view, 4> kSystemBinFolders{"/usr/local/bin", "/usr/bin", "/snap/bin",
                                                                   "/home/linuxbrew/.linuxbrew/bin"};
inline constexpr std::array<std::string_view, 4> kNodeRoots{".nvm/versions/node", ".fnm/node-versions",
                                                            ".local/share/fnm/node-versions", ".npm/_npx"};
inline constexpr std::array<InstallKindRow, 2> kExtraKinds{{
    {{"/.linuxbrew/"}, "Homebrew", "Installed and updated by Homebrew."},
    {{"/snap/"}, "Snap", "Installed and updated by snap."},
}};

inline constexpr std::array kWords{
    PlatformWord{"Scanning this Mac\u2026", "Scanning this computer\u2026"},
    PlatformWord{"Scan entire Mac", "Scan entire computer"},
    PlatformWord{"Rescan my Mac", "Rescan my computer"},
    PlatformWord{"a macOS app", "a desktop app"},
    PlatformWord{"This Mac", "This computer"},
    PlatformWord{"this Mac", "this computer"},
};

inline constexpr PlatformTable kTable{
    .name = "linux",
    .xdg = true,
    .store = {Base::DataHome, "velmora"},
    .store_shown_as = {},
    .cursor_support = {Base::ConfigHome, "Cursor"},
    .opencode_dir = {Base::ConfigHome, "opencode"},
    .opencode_data = {Base::DataHome, "opencode"},
    .global_folders = kGlobalFolders,
    .protected_folders = {},
    .skipped_folders = kSkippedFolders,
    .install_rows = kInstallRows,
    .home_bin_folders = kHomeBinFolders,
    .system_bin_folders = kSystemBinFolders,
    .node_roots = kNodeRoots,
    .extra_kinds = kExtraKinds,
    .words = kWords,
};

}  // namespace paths::linux_table
