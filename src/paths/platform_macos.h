// macOS: everything below ~/Library, the folders macOS protects without Full Disk Access, the
// application bundles in /Applications, and Homebrew.
#pragma once

#include "paths/platform.h"

namespace paths::macos_table {

using model::Tool;

inline constexpr std::array<std::string_view, 8> kGlobalFolders{
    ".claude", ".codex", ".cursor", ".config/opencode", ".local/share/opencode", ".local/share/claude",
    ".local/share/cursor-agent", "Library/Application Support/Cursor"};
inline constexpr std::array<std::string_view, 7> kProtectedFolders{"Music",    "Movies",    "Desktop",  "Library",
                                                                   "Pictures", "Documents", "Downloads"};

using shared_rows::kEditorDetail;
using shared_rows::kEditorLabel;

inline constexpr std::array<InstallRow, 19> kInstallRows{{
    shared_rows::kClaudeSettings,
    shared_rows::kClaudeState,
    {Tool::Claude, Anchor::Home, "Library/Application Support/Claude", "Claude Desktop data",
     "Desktop UI data and its versioned, bundled Claude Code runtime.", "data"},
    {Tool::Claude, Anchor::System, "/Applications/Claude.app", "Claude Desktop app",
     "The macOS application bundle installed from Anthropic's download.", "app"},
    {Tool::Claude, Anchor::Home, "Applications/Claude.app", "Claude Desktop app", "A per-user macOS application install.",
     "app"},

    shared_rows::kCodexState,
    {Tool::Codex, Anchor::System, "/Applications/ChatGPT.app", "ChatGPT desktop app",
     "The macOS desktop app that provides the Codex app experience.", "app"},
    {Tool::Codex, Anchor::Home, "Applications/ChatGPT.app", "ChatGPT desktop app", "A per-user macOS application install.",
     "app"},
    {Tool::Codex, Anchor::System, "/Applications/ChatGPT.app/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex",
     "Desktop-bundled Codex CLI", "The private Codex executable shipped inside the ChatGPT desktop app.", "cli"},

    shared_rows::kOpenCodeConfig,
    shared_rows::kOpenCodeData,
    {Tool::OpenCode, Anchor::System, "/Applications/OpenCode.app", "OpenCode Desktop app",
     "The macOS desktop application bundle.", "app"},
    {Tool::OpenCode, Anchor::Home, "Applications/OpenCode.app", "OpenCode Desktop app",
     "A per-user macOS application install.", "app"},
    {Tool::OpenCode, Anchor::System, "/Applications/OpenCode.app/Contents/MacOS/opencode-cli",
     "Desktop-bundled OpenCode CLI", "The CLI executable shipped inside OpenCode Desktop.", "cli"},

    shared_rows::kCursorAgent,
    shared_rows::kCursorData,
    {Tool::Cursor, Anchor::System, "/Applications/Cursor.app", "Cursor desktop app", "The macOS editor application bundle.",
     "app"},
    {Tool::Cursor, Anchor::Home, "Applications/Cursor.app", "Cursor desktop app", "A per-user macOS application install.",
     "app"},
    {Tool::Cursor, Anchor::System, "/Applications/Cursor.app/Contents/Resources/app/bin/cursor", kEditorLabel,
     kEditorDetail, "cli"},
}};

inline constexpr std::array<std::string_view, 8> kHomeBinFolders{
    ".local/bin", "bin", ".opencode/bin", ".bun/bin", ".volta/bin", ".asdf/shims", ".local/share/mise/shims",
    "Library/pnpm"};
inline constexpr std::array<std::string_view, 2> kSystemBinFolders{"/opt/homebrew/bin", "/usr/local/bin"};
inline constexpr std::array<std::string_view, 5> kNodeRoots{".nvm/versions/node", ".fnm/node-versions",
                                                            ".local/share/fnm/node-versions",
                                                            "Library/Application Support/fnm/node-versions", ".npm/_npx"};

// Temporary folders live in /private/var/folders: only the system's own parts of /var are listed.
inline constexpr std::array<std::string_view, 13> kSystemFolders{
    "/System", "/Library", "/usr",          "/bin",         "/sbin",  "/etc",  "/dev",
    "/private/etc", "/private/var/db", "/private/var/log", "/var/db", "/var/log", "/cores"};

inline constexpr PlatformTable kTable{
    .name = "macos",
    .xdg = false,
    .store = {Base::Home, "Library/Application Support/Velmora"},
    .store_shown_as = "~/Library/Application Support/Velmora",
    .cursor_support = {Base::Home, "Library/Application Support/Cursor"},
    .opencode_dir = {Base::Home, ".config/opencode"},
    .opencode_data = {Base::Home, ".local/share/opencode"},
    .global_folders = kGlobalFolders,
    .protected_folders = kProtectedFolders,
    .skipped_folders = {},
    .system_folders = kSystemFolders,
    .install_rows = kInstallRows,
    .home_bin_folders = kHomeBinFolders,
    .system_bin_folders = kSystemBinFolders,
    .node_roots = kNodeRoots,
    .extra_kinds = {},
    .words = {},
};

}  // namespace paths::macos_table
