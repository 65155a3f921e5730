// The deep scan's walk of the home folder: the folder filter, the safety cap and the dispatch
// of the file names that matter.
#include <array>
#include <iterator>
#include <span>
#include <vector>

#include "discover/discover.h"
#include "discover/walk.h"
#include "paths/platform.h"

namespace discover {

namespace {

constexpr std::array<std::string_view, 26> kSkippedNames{
    "node_modules", ".git",   "target", "dist",   "build",       ".venv",      "venv",       "__pycache__",
    ".Trash",       "Pods",   "DerivedData",    ".gradle",     ".npm",       ".nvm",       ".cargo",
    ".rustup",      ".cache", "Cache",  "Caches", "CachedData",  "Code Cache", "GPUCache",   ".next",
    "coverage",     "vendor", "site-packages"};
constexpr std::array<std::string_view, 6> kWalkedHidden{".codex", ".opencode", ".claude", ".cursor", ".config", ".local"};

bool one_of(std::string_view text, std::span<const std::string_view> names) {
    for (const auto name : names)
        if (name == text) return true;
    return false;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool valid_utf8(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return model::lossy_utf8(text) == text;
    return true;
}

// The walk's visitor: the filter and the cap for folders, the name table for files.
struct HomeWalk {
    model::Report& report;
    bool include_protected;
    WalkLimits limits;
    std::uint64_t count = 0;
    // Folders never walked, as full path texts with their depth below home: the platform's
    // (the desktop's trash) and Velmora's own data folder, whose backups hold copies of tool
    // files that are no longer live.
    std::vector<std::pair<std::string, std::size_t>> skipped = skipped_paths(report.home, report.store);

    static std::vector<std::pair<std::string, std::size_t>> skipped_paths(const model::Path& home,
                                                                          const model::Path& store) {
        std::vector<std::pair<std::string, std::size_t>> out;
        const auto add = [&](const model::Path& relative) {
            std::size_t depth = 0;
            for (const auto& component : relative) {
                if (component.empty() || component == "." || component == "..") return;
                ++depth;
            }
            if (depth > 0) out.emplace_back((home / relative).native(), depth);
        };
        for (const auto folder : paths::platform().skipped_folders) add(model::Path(std::string(folder)));
        if (!store.empty() && paths::starts_with(store, home) && store != home) add(store.lexically_relative(home));
        return out;
    }

    // Counts a folder that passed the filter; false when the cap is reached.
    bool count_folder() {
        ++count;
        if (count > limits.max_dirs || report.files.size() > limits.max_files) {
            report.truncated = true;
            report.scanned_dirs = count;
            return false;
        }
        return true;
    }

    walk::Visit dir(const std::string& path, std::string_view name, std::size_t depth) {
        // Below the first level the protected test was settled by the folder's ancestor.
        if (!allow_dir_name(name, depth == 1 ? name : std::string_view(), false, include_protected))
            return walk::Visit::Skip;
        for (const auto& [skipped_path, skipped_depth] : skipped)
            if (depth == skipped_depth && path == skipped_path) return walk::Visit::Skip;
        return count_folder() ? walk::Visit::Enter : walk::Visit::Stop;
    }

    void file(const std::string& dir_path, std::string_view name, unsigned char) {
        // Cheap rejection first: every name of interest ends in ".json", ".toml", ".jsonc" or ".md".
        const char last = name.empty() ? '\0' : name.back();
        if (last != 'n' && last != 'l' && last != 'c' && last != 'd') return;
        std::string text = dir_path;
        if (text.empty() || text.back() != '/') text.push_back('/');
        text.append(name);
        found(std::move(text), name);
    }

    void found(std::string text, std::string_view name) {
        const auto kind = walk_file_kind(name, text);
        if (!kind) return;
        const model::Path path(std::move(text));
        if (*kind == model::FileKind::Skill) {
            const auto& native = path.native();
            consider_skill(report, path, contains(native, "skills-cursor") || contains(native, "/.system/"));
        } else {
            consider_file(report, path, *kind);
        }
    }
};

}  // namespace

bool allow_dir_name(std::string_view name, std::string_view first_below_home, bool is_home, bool include_protected) {
    if (one_of(name, kSkippedNames)) return false;
    if (!include_protected && one_of(first_below_home, paths::platform().protected_folders)) return false;
    // A name that is not UTF-8 counts as empty, and so is not hidden.
    if (!name.empty() && name.front() == '.' && !is_home && !one_of(name, kWalkedHidden) && valid_utf8(name))
        return false;
    return true;
}

namespace {

// A path's file name as a path library gives it: the last component, trailing separators and
// "." components not counting; ".." and the root have none.
std::string_view file_name_of(const model::Path& path) {
    std::string_view last;
    for (const auto& component : path) {
        const auto& text = component.native();
        if (text.empty() || text == ".") continue;
        last = text;
    }
    if (last == ".." || last == "/") return {};
    return last;
}

}  // namespace

bool allow_dir(const model::Path& path, const model::Path& home, bool include_protected) {
    for (const auto folder : paths::platform().skipped_folders)
        if (path == home / std::string(folder)) return false;
    std::string_view first_below;
    if (paths::starts_with(path, home)) {
        auto ip = path.begin();
        for (auto ih = home.begin(); ih != home.end() && ip != path.end(); ++ih, ++ip)
            if (ih->empty()) break;  // trailing separator of the home text
        for (; ip != path.end(); ++ip)
            if (!ip->empty() && ip->native() != ".") {
                first_below = ip->native();
                break;
            }
    }
    return allow_dir_name(file_name_of(path), first_below, path == home, include_protected);
}

std::optional<model::FileKind> walk_file_kind(std::string_view name, std::string_view text) {
    using model::FileKind;
    if (name == "mcp.json" || name == ".mcp.json") return FileKind::Mcp;
    if (name == "SKILL.md") return FileKind::Skill;
    if (name == "hooks.json") {
        if (contains(text, "/.claude/") || contains(text, "/.cursor/") || contains(text, "/.codex/") ||
            contains(text, "/.opencode/") || contains(text, "/claude-helpers/") || contains(text, "/opencode/"))
            return FileKind::Hooks;
        return std::nullopt;
    }
    if (name == "config.toml") return contains(text, "/.codex/") ? std::optional(FileKind::Config) : std::nullopt;
    if (name == "opencode.json" || name == "opencode.jsonc") return FileKind::Config;
    if (name == "settings.json" || name == "settings.local.json") {
        if (contains(text, "/.claude/") || contains(text, "/.cursor/") || contains(text, "/Cursor/User/settings.json") ||
            contains(text, "/.codex/"))
            return FileKind::Settings;
        return std::nullopt;
    }
    // Cursor's CLI: ~/.cursor/cli-config.json, and .cursor/cli.json in a project.
    if (name == "cli-config.json" || name == "cli.json")
        return contains(text, "/.cursor/") ? std::optional(FileKind::Settings) : std::nullopt;
    return std::nullopt;
}

void walk_home(model::Report& report, bool include_protected, WalkLimits limits) {
    HomeWalk visitor{.report = report, .include_protected = include_protected, .limits = limits};
    const std::string root = report.home.native();
    struct stat st{};
    if (::stat(root.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        // A home that is not a folder is walked as a single file.
        visitor.found(root, file_name_of(report.home));
        return;
    }
    if (!allow_dir(report.home, report.home, include_protected)) return;
    if (!visitor.count_folder()) return;
    walk::walk_below(root, visitor);
    if (!report.truncated) report.scanned_dirs = visitor.count;
}

}  // namespace discover
