#include "discover/install.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <set>
#include <sys/stat.h>

#include "discover/walk.h"

namespace discover {

namespace {

using model::Tool;

constexpr std::string_view kEditorLabel = "Cursor editor shell command";
constexpr std::string_view kEditorDetail =
    "Opens files and projects in Cursor; this is separate from the Cursor Agent CLI.";

struct KindRow {
    std::array<std::string_view, 3> markers;  // empty markers are unused slots
    InstallKind kind;
};

// First matching row wins; the last row matches everything.
constexpr std::array<KindRow, 13> kKinds{{
    {{"/applications/"}, {"Desktop-bundled", "Shipped inside the desktop application bundle."}},
    {{"homebrew", "/cellar/", "/caskroom/"}, {"Homebrew", "Installed and updated by Homebrew."}},
    {{"/.nvm/"}, {"npm via nvm", "A global npm package tied to an nvm-managed Node.js version."}},
    {{"/fnm/"}, {"npm via fnm", "A global npm package tied to an fnm-managed Node.js version."}},
    {{"/.volta/"}, {"npm via Volta", "A global npm package managed through Volta."}},
    {{"/.npm/_npx/"}, {"npx cache", "A temporary package downloaded by npx; it is not a durable installation."}},
    {{"/.bun/"}, {"Bun global", "A globally installed package managed by Bun."}},
    {{"pnpm"}, {"pnpm global", "A globally installed package managed by pnpm."}},
    {{"/.asdf/", "/mise/"}, {"Version-manager shim", "A command shim managed by asdf or mise."}},
    {{"/.opencode/bin/"}, {"Native installer", "Installed by OpenCode's curl installer in its default directory."}},
    {{"/.local/bin/"}, {"Native installer", "Installed by the vendor's standalone curl installer."}},
    {{"/node_modules/"}, {"npm global", "A globally installed npm package."}},
    {{}, {"CLI executable", "An executable currently available on this Mac."}},
}};


// Folders a command-line install puts its executable in, below the home folder or absolute.
constexpr std::array<std::string_view, 8> kHomeBinFolders{
    ".local/bin", "bin", ".opencode/bin", ".bun/bin", ".volta/bin", ".asdf/shims", ".local/share/mise/shims", "Library/pnpm"};
constexpr std::array<std::string_view, 2> kSystemBinFolders{"/opt/homebrew/bin", "/usr/local/bin"};
// Node.js version managers' roots, walked in full for globally installed packages.
constexpr std::array<std::string_view, 5> kNodeRoots{".nvm/versions/node", ".fnm/node-versions",
                                                     ".local/share/fnm/node-versions",
                                                     "Library/Application Support/fnm/node-versions", ".npm/_npx"};

// One fixed candidate location: `base` is a location of `Paths` (null: `relative` is absolute).
struct FixedRow {
    Tool tool;
    model::Path paths::Paths::*base;
    std::string_view relative;
    std::string_view label;
    std::string_view detail;
    std::string_view category;
};

constexpr std::array<FixedRow, 19> kFixedRows{{
    {Tool::Claude, &paths::Paths::claude_dir, "", "Claude Code settings and sessions",
     "User settings, skills, plugins, project history, and session transcripts shared by the CLI, IDE integrations, "
     "and desktop app.",
     "state"},
    {Tool::Claude, &paths::Paths::claude_json, "", "Claude Code global state",
     "Sign-in state, MCP servers, project trust decisions, and global configuration written by Claude Code.", "state"},
    {Tool::Claude, &paths::Paths::home, "Library/Application Support/Claude", "Claude Desktop data",
     "Desktop UI data and its versioned, bundled Claude Code runtime.", "data"},
    {Tool::Claude, nullptr, "/Applications/Claude.app", "Claude Desktop app",
     "The macOS application bundle installed from Anthropic's download.", "app"},
    {Tool::Claude, &paths::Paths::home, "Applications/Claude.app", "Claude Desktop app",
     "A per-user macOS application install.", "app"},

    {Tool::Codex, &paths::Paths::codex_home, "", "Shared Codex state",
     "Configuration, authentication, sessions, skills, logs, and other state shared by Codex clients.", "state"},
    {Tool::Codex, nullptr, "/Applications/ChatGPT.app", "ChatGPT desktop app",
     "The macOS desktop app that provides the Codex app experience.", "app"},
    {Tool::Codex, &paths::Paths::home, "Applications/ChatGPT.app", "ChatGPT desktop app",
     "A per-user macOS application install.", "app"},
    {Tool::Codex, nullptr, "/Applications/ChatGPT.app/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex",
     "Desktop-bundled Codex CLI", "The private Codex executable shipped inside the ChatGPT desktop app.", "cli"},

    {Tool::OpenCode, &paths::Paths::opencode_dir, "", "OpenCode configuration",
     "Global settings plus agents, commands, plugins, skills, tools, and themes.", "state"},
    {Tool::OpenCode, &paths::Paths::opencode_data, "", "OpenCode sessions and accounts",
     "The SQLite database, session content, authentication, project data, and logs.", "data"},
    {Tool::OpenCode, nullptr, "/Applications/OpenCode.app", "OpenCode Desktop app", "The macOS desktop application bundle.",
     "app"},
    {Tool::OpenCode, &paths::Paths::home, "Applications/OpenCode.app", "OpenCode Desktop app",
     "A per-user macOS application install.", "app"},
    {Tool::OpenCode, nullptr, "/Applications/OpenCode.app/Contents/MacOS/opencode-cli", "Desktop-bundled OpenCode CLI",
     "The CLI executable shipped inside OpenCode Desktop.", "cli"},

    {Tool::Cursor, &paths::Paths::cursor_dir, "", "Cursor Agent configuration",
     "Agent CLI settings, MCP servers, hooks, skills, rules, and project session data.", "state"},
    {Tool::Cursor, &paths::Paths::cursor_support, "", "Cursor desktop data",
     "Editor settings, extensions, workspace storage, caches, and application state.", "data"},
    {Tool::Cursor, nullptr, "/Applications/Cursor.app", "Cursor desktop app", "The macOS editor application bundle.", "app"},
    {Tool::Cursor, &paths::Paths::home, "Applications/Cursor.app", "Cursor desktop app",
     "A per-user macOS application install.", "app"},
    {Tool::Cursor, nullptr, "/Applications/Cursor.app/Contents/Resources/app/bin/cursor", kEditorLabel, kEditorDetail,
     "cli"},
}};

// Each tool's command-line names, in order; `editor` names are labelled as the editor command.
struct CliName {
    Tool tool;
    std::string_view name;
    bool editor;
};
constexpr std::array<CliName, 5> kCliNames{{
    {Tool::Claude, "claude", false},
    {Tool::Codex, "codex", false},
    {Tool::OpenCode, "opencode", false},
    {Tool::Cursor, "cursor-agent", false},
    {Tool::Cursor, "cursor", true},
}};

model::Path row_path(const FixedRow& row, const paths::Paths& paths) {
    if (!row.base) return model::Path(std::string(row.relative));
    const model::Path& base = paths.*row.base;
    return row.relative.empty() ? base : base / std::string(row.relative);
}

bool exists_followed(const model::Path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_regular_followed(const model::Path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Collects, below one Node.js root, the files and links carrying one of the wanted names.
struct NodeRootWalk {
    const std::vector<std::string>& names;
    std::vector<std::vector<model::Path>>& found;

    walk::Visit dir(const std::string&, std::string_view, std::size_t) { return walk::Visit::Enter; }
    void file(const std::string& dir_path, std::string_view name, unsigned char type) {
        if (type != DT_REG && type != DT_LNK) return;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] != name) continue;
            std::string text = dir_path;
            if (text.empty() || text.back() != '/') text.push_back('/');
            text.append(name);
            found[i].emplace_back(std::move(text));
        }
    }
};

std::string resolved_text(const model::Path& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer)) return buffer;
    return path.native();
}

}  // namespace

const InstallKind& install_kind(std::string_view test_text) {
    for (const auto& row : kKinds) {
        bool any_marker = false;
        for (const auto marker : row.markers) {
            if (marker.empty()) continue;
            any_marker = true;
            if (test_text.find(marker) != std::string_view::npos) return row.kind;
        }
        if (!any_marker) return row.kind;
    }
    return kKinds.back().kind;
}

std::vector<std::vector<model::Path>> cli_candidates(const model::Path& home, const std::vector<std::string>& names) {
    std::vector<std::vector<model::Path>> found(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (auto on_path = paths::which(names[i])) found[i].push_back(std::move(*on_path));
        for (const auto folder : kHomeBinFolders) found[i].push_back(home / std::string(folder) / names[i]);
        for (const auto folder : kSystemBinFolders) found[i].push_back(model::Path(std::string(folder)) / names[i]);
    }
    for (const auto root : kNodeRoots) {
        const model::Path folder = home / std::string(root);
        struct stat st{};
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        NodeRootWalk visitor{.names = names, .found = found};
        walk::walk_below(folder.native(), visitor);
    }
    for (auto& list : found) {
        std::erase_if(list, [](const model::Path& p) { return !is_regular_followed(p); });
        std::stable_sort(list.begin(), list.end(), model::path_less);
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    return found;
}

std::vector<model::Path> cli_candidates(const model::Path& home, std::string_view name) {
    return cli_candidates(home, std::vector<std::string>{std::string(name)}).front();
}

model::InstallLocation location(model::Path path, std::string_view label, std::string_view detail,
                                std::string_view category) {
    return model::InstallLocation{
        .path = std::move(path), .label = std::string(label), .detail = std::string(detail), .category = std::string(category)};
}

std::vector<model::InstallLocation> cli_locations(Tool tool, const std::vector<model::Path>& paths) {
    std::vector<model::InstallLocation> out;
    for (const auto& path : paths) {
        const std::string test = model::ascii_lower(path.native() + " " + resolved_text(path));
        const auto& kind = install_kind(test);
        out.push_back(location(path, std::string(kind.label) + " " + std::string(tool.display_name()), kind.detail, "cli"));
    }
    return out;
}

std::vector<model::InstallLocation> editor_cli_locations(const std::vector<model::Path>& paths) {
    std::vector<model::InstallLocation> out;
    for (const auto& path : paths) out.push_back(location(path, kEditorLabel, kEditorDetail, "cli"));
    return out;
}

namespace {

std::vector<model::InstallLocation> fixed_locations(Tool tool, const paths::Paths& paths) {
    std::vector<model::InstallLocation> out;
    for (const auto& row : kFixedRows)
        if (row.tool == tool) out.push_back(location(row_path(row, paths), row.label, row.detail, row.category));
    return out;
}

// Appends a tool's command-line rows from the candidates found for each name of kCliNames.
void append_cli_rows(std::vector<model::InstallLocation>& out, Tool tool,
                     const std::vector<std::vector<model::Path>>& candidates) {
    for (std::size_t i = 0; i < kCliNames.size(); ++i) {
        if (kCliNames[i].tool != tool) continue;
        auto rows = kCliNames[i].editor ? editor_cli_locations(candidates[i]) : cli_locations(tool, candidates[i]);
        out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    }
}

std::vector<std::string> cli_names() {
    std::vector<std::string> names;
    for (const auto& entry : kCliNames) names.emplace_back(entry.name);
    return names;
}

}  // namespace

std::vector<model::InstallLocation> candidate_locations(Tool tool, const paths::Paths& paths) {
    std::vector<model::InstallLocation> out = fixed_locations(tool, paths);
    append_cli_rows(out, tool, cli_candidates(paths.home, cli_names()));
    return out;
}

model::Install install(Tool tool, const std::vector<model::InstallLocation>& locations) {
    model::Install result{.tool = tool, .label = std::string(tool.display_name())};
    std::set<model::Path> seen;
    for (const auto& loc : locations) {
        if (!exists_followed(loc.path) || !seen.insert(loc.path).second) continue;
        if (loc.category == "state" || loc.category == "data") result.homes.push_back(loc.path);
        else result.binaries.push_back(loc.path);
        result.locations.push_back(loc);
    }
    result.present = !result.homes.empty() || !result.binaries.empty();
    return result;
}

std::vector<model::Install> installs(const paths::Paths& paths) {
    // One walk of the Node.js roots serves every tool.
    const auto candidates = cli_candidates(paths.home, cli_names());
    std::vector<model::Install> out;
    for (const Tool tool : Tool::all) {
        auto locations = fixed_locations(tool, paths);
        append_cli_rows(locations, tool, candidates);
        out.push_back(install(tool, locations));
    }
    return out;
}

}  // namespace discover
