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
inline constexpr std::array<std::string_view, 20> kSystemFolders{
    "/proc", "/sys",  "/dev",   "/etc",      "/usr",      "/bin",     "/sbin",      "/lib",      "/lib32",   "/lib64",
    "/libx32", "/boot", "/run", "/var/lib", "/var/cache", "/var/log", "/var/spool", "/var/run", "/snap", "/lost+found"};

using shared_rows::kEditorDetail;
using shared_rows::kEditorLabel;

inline constexpr std::array<InstallRow, 12> kInstallRows{{
    shared_rows::kClaudeSettings,
    shared_rows::kClaudeState,

    shared_rows::kCodexState,

    shared_rows::kOpenCodeConfig,
    shared_rows::kOpenCodeData,

    shared_rows::kCursorAgent,
    shared_rows::kCursorData,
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
    .system_folders = kSystemFolders,
    .install_rows = kInstallRows,
    .home_bin_folders = kHomeBinFolders,
    .system_bin_folders = kSystemBinFolders,
    .node_roots = kNodeRoots,
    .extra_kinds = kExtraKinds,
    .words = kWords,
};

}  // namespace paths::linux_table
