#include "permissions/write.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sys/file.h>
#include <system_error>

#include "paths/store_dir.h"

namespace permissions {

namespace fs = std::filesystem;
using model::SyncAction;
using model::Tool;
using nlohmann::ordered_json;

namespace {

constexpr std::size_t kMaxRule = 500;

// Where each tool keeps rules for one place (global when `project` is null).
struct RuleFile {
    Tool tool;
    bool map_shape;
    fs::path (*global)(const paths::Paths&);
    fs::path (*project)(const fs::path&);
};

const RuleFile kRuleFiles[] = {
    {Tool::Claude, false, [](const paths::Paths& p) { return p.claude_settings; },
     [](const fs::path& d) { return d / ".claude" / "settings.local.json"; }},
    {Tool::Cursor, false, [](const paths::Paths& p) { return p.cursor_dir / "cli-config.json"; },
     [](const fs::path& d) { return d / ".cursor" / "cli-config.json"; }},
    {Tool::OpenCode, true, [](const paths::Paths& p) { return p.opencode_config_file(); },
     [](const fs::path& d) { return d / "opencode.json"; }},
};

// Rule files are shared with publishing (Claude Code's settings.json holds hooks and rules), so
// rule writing takes the same advisory lock file that registry and publishing operations hold.
class ToolFilesLock {
public:
    explicit ToolFilesLock(const fs::path& store) {
        (void)paths::create_store(store);
        file_ = paths::open_private_file(store / "registry.lock");
        if (file_)
            while (::flock(::fileno(file_), LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~ToolFilesLock() {
        if (!file_) return;
        ::flock(::fileno(file_), LOCK_UN);
        std::fclose(file_);
    }
    ToolFilesLock(const ToolFilesLock&) = delete;
    ToolFilesLock& operator=(const ToolFilesLock&) = delete;

private:
    std::FILE* file_ = nullptr;
};

fs::path codex_file(const paths::Paths& p, const std::optional<fs::path>& project) {
    return project ? *project / ".codex" / "config.toml" : p.codex_config;
}

}  // namespace

std::string effect_label(model::PermissionEffect effect) {
    switch (effect) {
        case model::PermissionEffect::Allow: return "Allowed";
        case model::PermissionEffect::Ask: return "Ask first";
        case model::PermissionEffect::Deny: return "Blocked";
    }
    return "";
}

ordered_json& ensure_obj(ordered_json& value, const std::string& key) {
    if (!value.is_object()) value = ordered_json::object();
    ordered_json& slot = value[key];
    if (!slot.is_object()) slot = ordered_json::object();
    return slot;
}

void set_list_rule(ordered_json& permissions, const Rule& rule, bool remove) {
    if (!permissions.is_object()) permissions = ordered_json::object();
    for (const char* key : {"allow", "ask", "deny"}) {
        ordered_json& list = permissions[key];
        if (!list.is_array()) list = ordered_json::array();
        ordered_json kept = ordered_json::array();
        for (auto& item : list)
            if (!(item.is_string() && item.get_ref<const std::string&>() == rule.text)) kept.push_back(item);
        list = std::move(kept);
    }
    if (!remove) permissions[std::string(rule.effect.word())].push_back(rule.text);
}

std::expected<void, std::string> write_json_rule(const fs::path& store, const fs::path& file, Tool tool, bool map_shape,
                                                 const Rule& rule, bool remove, std::vector<SyncAction>& actions) {
    if (auto b = paths::backup_file(store, file); !b) return std::unexpected(b.error());
    auto tree = paths::read_json_ordered(file);
    if (!tree) return std::unexpected(tree.error());
    if (!tree->is_object()) *tree = ordered_json::object();
    if (map_shape) {
        // OpenCode evaluates its patterns in file order, so existing keys keep their place and a
        // new one goes at the end.
        ordered_json& map = ensure_obj(*tree, "permission");
        if (remove) map.erase(rule.text);
        else map[rule.text] = std::string(rule.effect.word());
    } else {
        set_list_rule(ensure_obj(*tree, "permissions"), rule, remove);
    }
    if (auto w = paths::write_json(file, *tree); !w) return std::unexpected(w.error());
    actions.push_back({tool, model::display(file), remove ? "removed" : "updated",
                       remove ? "Permission rule removed." : effect_label(rule.effect) + " rule saved."});
    return {};
}

std::expected<std::vector<SyncAction>, std::string> sync(const paths::Paths& paths, const Rule& in,
                                                          const std::vector<fs::path>& known_projects, bool every_project,
                                                          bool remove) {
    Rule rule = in;
    rule.text = std::string(model::trim(rule.text));
    if (rule.text.empty() || rule.text.size() > kMaxRule) return std::unexpected(std::string("Choose a permission rule to sync."));

    // Each target: the global place (no folder) or a project folder.
    std::vector<std::optional<fs::path>> targets;
    if (rule.scope == model::Scope::Global) {
        targets.emplace_back(std::nullopt);
    } else {
        if (!rule.project || model::trim(*rule.project).empty()) return std::unexpected(std::string("Choose a project first."));
        const fs::path project(std::string(model::trim(*rule.project)));
        std::error_code ec;
        if (!fs::is_directory(project, ec)) return std::unexpected(std::string("That project folder is no longer available."));
        targets.emplace_back(project);
    }
    if (every_project)
        for (const auto& folder : known_projects) {
            const bool known = std::any_of(targets.begin(), targets.end(), [&](const auto& t) { return t && *t == folder; });
            if (!known) targets.emplace_back(folder);
        }

    ToolFilesLock lock(paths.store);
    std::vector<SyncAction> actions;
    for (const auto& target : targets) {
        // A project the scan once knew but that has since gone is not recreated.
        std::error_code ec;
        const bool gone = target && !fs::is_directory(*target, ec);
        for (const auto& f : kRuleFiles) {
            const fs::path file = target ? f.project(*target) : f.global(paths);
            if (gone) {
                actions.push_back({f.tool, model::display(file), "skipped", "That project folder is no longer available."});
                continue;
            }
            if (auto w = write_json_rule(paths.store, file, f.tool, f.map_shape, rule, remove, actions); !w)
                return std::unexpected(w.error());
        }
        actions.push_back({Tool::Codex, model::display(codex_file(paths, target)), "skipped",
                           "Codex uses a separate approval policy, so this rule was not changed."});
    }
    return actions;
}

}  // namespace permissions
