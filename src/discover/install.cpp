#include "discover/install.h"

#include <algorithm>
#include <array>
#include <climits>
#include <dirent.h>
#include <cstdlib>
#include <set>
#include <sys/stat.h>

#include "discover/walk.h"
#include "paths/platform.h"

namespace discover {

namespace {

using model::Tool;

constexpr std::string_view kEditorLabel = "Cursor editor shell command";
constexpr std::string_view kEditorDetail =
    "Opens files and projects in Cursor; this is separate from the Cursor Agent CLI.";

using KindRow = paths::InstallKindRow;

// First matching row wins; the platform's own kinds are tried before the last row, which
// matches everything.
constexpr std::array<KindRow, 12> kKinds{{
    {{"/applications/"}, "Desktop-bundled", "Shipped inside the desktop application bundle."},
    {{"homebrew", "/cellar/", "/caskroom/"}, "Homebrew", "Installed and updated by Homebrew."},
    {{"/.nvm/"}, "npm via nvm", "A global npm package tied to an nvm-managed Node.js version."},
    {{"/fnm/"}, "npm via fnm", "A global npm package tied to an fnm-managed Node.js version."},
    {{"/.volta/"}, "npm via Volta", "A global npm package managed through Volta."},
    {{"/.npm/_npx/"}, "npx cache", "A temporary package downloaded by npx; it is not a durable installation."},
    {{"/.bun/"}, "Bun global", "A globally installed package managed by Bun."},
    {{"pnpm"}, "pnpm global", "A globally installed package managed by pnpm."},
    {{"/.asdf/", "/mise/"}, "Version-manager shim", "A command shim managed by asdf or mise."},
    {{"/.opencode/bin/"}, "Native installer", "Installed by OpenCode's curl installer in its default directory."},
    {{"/.local/bin/"}, "Native installer", "Installed by the vendor's standalone curl installer."},
    {{"/node_modules/"}, "npm global", "A globally installed npm package."},
}};
constexpr std::string_view kOtherLabel = "CLI executable";
constexpr std::string_view kOtherDetail = "An executable currently available on this Mac.";

bool matches(const KindRow& row, std::string_view test_text) {
    for (const auto marker : row.markers)
        if (!marker.empty() && test_text.find(marker) != std::string_view::npos) return true;
    return false;
}

// An absolute location of the system, taken below the system root.
model::Path system_path(const model::Path& root, std::string_view absolute) {
    while (absolute.starts_with('/')) absolute.remove_prefix(1);
    return root / std::string(absolute);
}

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

model::Path anchor_path(paths::Anchor anchor, const paths::Paths& paths) {
    using A = paths::Anchor;
    switch (anchor) {
        case A::System: return paths.system_root;
        case A::Home: return paths.home;
        case A::ClaudeDir: return paths.claude_dir;
        case A::ClaudeJson: return paths.claude_json;
        case A::CodexHome: return paths.codex_home;
        case A::OpencodeDir: return paths.opencode_dir;
        case A::OpencodeData: return paths.opencode_data;
        case A::CursorDir: return paths.cursor_dir;
        case A::CursorSupport: return paths.cursor_support;
    }
    return paths.home;
}

model::Path row_path(const paths::InstallRow& row, const paths::Paths& paths) {
    if (row.anchor == paths::Anchor::System) return system_path(paths.system_root, row.relative);
    const model::Path base = anchor_path(row.anchor, paths);
    return row.relative.empty() ? base : base / std::string(row.relative);
}

bool ends_with_ascii_nocase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           model::ascii_lower(std::string(text.substr(text.size() - suffix.size()))) == model::ascii_lower(std::string(suffix));
}

// The application images directly inside `folder` whose name starts with `prefix` and ends with
// ".AppImage", letter case ignored, in name order.
std::vector<model::Path> app_images(const model::Path& folder, std::string_view prefix) {
    std::vector<model::Path> out;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return out;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.size() <= prefix.size() || !ends_with_ascii_nocase(name, ".AppImage")) continue;
        if (model::ascii_lower(std::string(name.substr(0, prefix.size()))) != model::ascii_lower(std::string(prefix)))
            continue;
        out.push_back(folder / std::string(name));
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end(), model::path_less);
    return out;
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

InstallKind install_kind(std::string_view test_text) {
    for (const auto& row : kKinds)
        if (matches(row, test_text)) return {row.label, row.detail};
    for (const auto& row : paths::platform().extra_kinds)
        if (matches(row, test_text)) return {row.label, row.detail};
    return {kOtherLabel, kOtherDetail};
}

std::vector<std::vector<model::Path>> cli_candidates(const model::Path& home, const model::Path& system_root,
                                                     const std::vector<std::string>& names) {
    const auto& platform = paths::platform();
    std::vector<std::vector<model::Path>> found(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (auto on_path = paths::which(names[i])) found[i].push_back(std::move(*on_path));
        for (const auto folder : platform.home_bin_folders) found[i].push_back(home / std::string(folder) / names[i]);
        for (const auto folder : platform.system_bin_folders)
            found[i].push_back(system_path(system_root, folder) / names[i]);
    }
    for (const auto root : platform.node_roots) {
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

std::vector<model::Path> cli_candidates(const model::Path& home, const model::Path& system_root, std::string_view name) {
    return cli_candidates(home, system_root, std::vector<std::string>{std::string(name)}).front();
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
        const auto kind = install_kind(test);
        out.push_back(location(path, std::string(kind.label) + " " + std::string(tool.display_name()),
                               paths::platform_text(kind.detail), "cli"));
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
    for (const auto& row : paths::platform().install_rows) {
        if (row.tool != tool) continue;
        if (row.image_prefix.empty()) {
            out.push_back(location(row_path(row, paths), row.label, row.detail, row.category));
            continue;
        }
        for (auto& image : app_images(row_path(row, paths), row.image_prefix))
            out.push_back(location(std::move(image), row.label, row.detail, row.category));
    }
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
    append_cli_rows(out, tool, cli_candidates(paths.home, paths.system_root, cli_names()));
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
    const auto candidates = cli_candidates(paths.home, paths.system_root, cli_names());
    std::vector<model::Install> out;
    for (const Tool tool : Tool::all) {
        auto locations = fixed_locations(tool, paths);
        append_cli_rows(locations, tool, candidates);
        out.push_back(install(tool, locations));
    }
    return out;
}

}  // namespace discover
