#include "permissions/write.h"

#include "paths/json_edit.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sys/file.h>
#include <system_error>

#include "paths/project_folder.h"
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

namespace {

using paths::json_edit::Document;
using paths::json_edit::Pointer;

// The rule's change in one file's text: only the rule's own elements or member change.
std::expected<void, std::string> change_rule(Document& doc, bool map_shape, const Rule& rule, bool remove) {
    if (map_shape) {
        // OpenCode evaluates its patterns in file order, so an existing key keeps its place and a
        // new one goes at the end.
        const Pointer at{std::string("permission"), rule.text};
        if (remove) return doc.erase(at);
        return doc.set(at, std::string(rule.effect.word()));
    }
    const std::string effect(rule.effect.word());
    const ordered_json value = doc.value();
    const auto perms = value.find("permissions");
    if (perms != value.end() && perms->is_object()) {
        // Already standing last under its own effect and nowhere else: nothing to do.
        bool elsewhere = false;
        bool in_place = false;
        for (const char* key : {"allow", "ask", "deny"}) {
            const auto list = perms->find(key);
            if (list == perms->end() || !list->is_array()) continue;
            for (std::size_t i = 0; i < list->size(); ++i) {
                const auto& item = (*list)[i];
                if (!item.is_string() || item.get_ref<const std::string&>() != rule.text) continue;
                if (!remove && key == effect && i + 1 == list->size() && !in_place) in_place = true;
                else elsewhere = true;
            }
        }
        if (in_place && !elsewhere) return {};
        for (const char* key : {"allow", "ask", "deny"}) {
            const auto list = perms->find(key);
            if (list == perms->end() || !list->is_array()) continue;
            for (std::size_t i = list->size(); i-- > 0;) {
                const auto& item = (*list)[i];
                if (item.is_string() && item.get_ref<const std::string&>() == rule.text)
                    if (auto r = doc.erase({std::string("permissions"), std::string(key), i}); !r) return r;
            }
        }
    }
    if (remove) return {};
    return doc.append({std::string("permissions"), effect}, rule.text);
}

bool holds_rule(const nlohmann::json& value, const Rule& rule) {
    const auto it = value.is_object() ? value.find("permission") : value.end();
    return it != value.end() && it->is_object() && it->contains(rule.text);
}

std::string detail(const Rule& rule, bool remove) {
    return remove ? "Permission rule removed." : effect_label(rule.effect) + " rule saved.";
}

// Adds the rule's change of `file` to the batch and its action to the list.
std::expected<void, std::string> plan_rule(paths::EditBatch& batch, const fs::path& file, Tool tool, bool map_shape,
                                           const Rule& rule, bool remove, std::vector<SyncAction>& actions) {
    std::error_code ec;
    if (remove && !fs::exists(file, ec)) {
        actions.push_back({tool, model::display(file), "absent", "Nothing to remove here."});
        return {};
    }
    const paths::json_edit::Options options{.trailing_commas = paths::accepts_trailing_commas(file)};
    auto changed = batch.add(file, [=](const std::string& text, bool) {
        return paths::json_edit::edit(text, options, [&](Document& doc) { return change_rule(doc, map_shape, rule, remove); });
    });
    if (!changed) return std::unexpected(changed.error());
    if (*changed) actions.push_back({tool, model::display(file), remove ? "removed" : "updated", detail(rule, remove)});
    else actions.push_back({tool, model::display(file), remove ? "absent" : "kept", remove ? "Nothing to remove here." : "Already up to date."});
    return {};
}

// OpenCode merges three global files: the rule is changed where it stands (in every file that
// holds it, when removing), else written to the file that wins, else to a new opencode.json.
std::expected<std::vector<fs::path>, std::string> opencode_rule_files(const paths::Paths& paths, const Rule& rule,
                                                                      bool remove) {
    std::vector<fs::path> existing, holders;
    for (const auto& file : paths.opencode_global_files()) {
        std::error_code ec;
        if (!fs::exists(file, ec)) continue;
        existing.push_back(file);
        auto value = paths::read_json(file);
        if (!value) return std::unexpected(value.error());
        if (holds_rule(*value, rule)) holders.push_back(file);
    }
    if (remove && !holders.empty()) return holders;
    if (!holders.empty()) return std::vector<fs::path>{holders.back()};
    return std::vector<fs::path>{existing.empty() ? paths.opencode_dir / "opencode.json" : existing.back()};
}

}  // namespace

std::expected<void, std::string> write_json_rule(const fs::path& store, const fs::path& file, Tool tool, bool map_shape,
                                                 const Rule& rule, bool remove, std::vector<SyncAction>& actions) {
    paths::EditBatch batch(store);
    std::vector<SyncAction> planned;
    if (auto p = plan_rule(batch, file, tool, map_shape, rule, remove, planned); !p) return p;
    if (auto c = batch.commit(); !c) return c;
    actions.insert(actions.end(), planned.begin(), planned.end());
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
        auto writable = paths::writable_project_folder(project);
        if (!writable) return std::unexpected(writable.error());
        targets.emplace_back(project);
    }
    if (every_project)
        for (const auto& folder : known_projects) {
            const bool known = std::any_of(targets.begin(), targets.end(),
                                           [&](const auto& t) { return t && paths::same_folder(*t, folder); });
            // A folder no project may be written into is not one of "every project"; one that has
            // gone is still listed, as skipped.
            std::error_code ec;
            const bool listed = !fs::is_directory(folder, ec) || paths::writable_project_folder(folder).has_value();
            if (!known && listed) targets.emplace_back(folder);
        }

    ToolFilesLock lock(paths.store);
    // Every file is read and edited before any is written: one that cannot be changes nothing.
    paths::EditBatch batch(paths.store);
    std::vector<SyncAction> actions;
    for (const auto& target : targets) {
        // A project the scan once knew but that has since gone is not recreated.
        std::error_code ec;
        const bool gone = target && !fs::is_directory(*target, ec);
        for (const auto& f : kRuleFiles) {
            std::vector<fs::path> files{target ? f.project(*target) : f.global(paths)};
            if (gone) {
                actions.push_back({f.tool, model::display(files.front()), "skipped", "That project folder is no longer available."});
                continue;
            }
            if (!target && f.tool == Tool::OpenCode) {
                auto chosen = opencode_rule_files(paths, rule, remove);
                if (!chosen) return std::unexpected(chosen.error());
                files = std::move(*chosen);
            }
            for (const auto& file : files)
                if (auto p = plan_rule(batch, file, f.tool, f.map_shape, rule, remove, actions); !p)
                    return std::unexpected(p.error());
        }
        actions.push_back({Tool::Codex, model::display(codex_file(paths, target)), "skipped",
                           "Codex uses a separate approval policy, so this rule was not changed."});
    }
    if (auto c = batch.commit(); !c) return std::unexpected(c.error());
    return actions;
}

}  // namespace permissions
