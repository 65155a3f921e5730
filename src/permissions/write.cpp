#include "permissions/write.h"

#include "paths/json_edit.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <sys/file.h>
#include <system_error>

#include "paths/project_folder.h"
#include "paths/store_dir.h"
#include "permissions/spelling.h"

namespace permissions {

namespace fs = std::filesystem;
using model::SyncAction;
using model::Tool;
using nlohmann::ordered_json;

namespace {

constexpr std::size_t kMaxRule = 500;

constexpr std::string_view kCursorAsk = "Cursor has no ask list, so this rule was not copied there.";
constexpr std::string_view kOpenCodeLater =
    "A later \"permission\" entry in this file overrides this rule, so it was not copied there.";

// Where each tool keeps rules for one place (global when `project` is null). Cursor's CLI reads
// ~/.cursor/cli-config.json and, in a project, .cursor/cli.json.
struct RuleFile {
    Tool tool;
    fs::path (*global)(const paths::Paths&);
    fs::path (*project)(const fs::path&);
};

const RuleFile kRuleFiles[] = {
    {Tool::Claude, [](const paths::Paths& p) { return p.claude_settings; },
     [](const fs::path& d) { return d / ".claude" / "settings.local.json"; }},
    {Tool::Cursor, [](const paths::Paths& p) { return p.cursor_dir / "cli-config.json"; },
     [](const fs::path& d) { return d / ".cursor" / "cli.json"; }},
    {Tool::OpenCode, [](const paths::Paths& p) { return p.opencode_config_file(); },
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

std::expected<std::string, std::string> checked_rule_text(std::string_view text) {
    const std::string_view trimmed = model::trim(text);
    if (has_control_characters(trimmed)) return std::unexpected(std::string("A permission rule cannot hold control characters."));
    if (trimmed.empty() || trimmed.size() > kMaxRule) return std::unexpected(std::string("Choose a permission rule to sync."));
    return std::string(trimmed);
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

// The rule as one tool writes it, or why that tool has none. `legacy` is the text as given: an
// earlier copy in another tool's spelling (which that tool never matched) goes when the rule is
// removed.
struct ToolRule {
    Tool tool;
    Meaning meaning;
    std::string effect;
    std::string legacy;
    std::optional<std::string> text;         // Claude Code, Cursor
    std::optional<MapSpelling> map;          // OpenCode
    std::string reason;                      // set when the tool has no spelling
};

ToolRule tool_rule(Tool tool, const Meaning& meaning, const Rule& rule) {
    ToolRule t{.tool = tool, .meaning = meaning, .effect = std::string(rule.effect.word()), .legacy = rule.text};
    if (tool == Tool::OpenCode) {
        auto s = opencode_spelling(meaning);
        if (s) t.map = std::move(*s);
        else t.reason = s.error();
        return t;
    }
    // A Claude Code rule keeps the user's own spelling ("Bash(npm:*)" stays as typed).
    auto s = tool == Tool::Claude ? (read_claude(rule.text) == meaning ? std::expected<std::string, std::string>(rule.text)
                                                                       : claude_spelling(meaning))
                                  : cursor_spelling(meaning);
    if (s) t.text = std::move(*s);
    else t.reason = s.error();
    return t;
}

// Whether a list entry is the rule: Claude Code's by meaning ("Bash(npm:*)" is "Bash(npm *)"),
// Cursor's by the spelling it comes to ("Shell(npm:*)" is "Shell(npm)"; Claude Code's "Edit" and
// "Write" are both "Write(**)" there).
bool same_rule(const ToolRule& t, const std::string& item) {
    if (t.tool == Tool::Claude) return read_claude(item) == t.meaning;
    if (!t.text) return false;
    const auto m = read_cursor(item);
    if (!m) return false;
    const auto spelled = cursor_spelling(*m);
    return spelled && *spelled == *t.text;
}

// An earlier copy of the rule in Claude Code's spelling (or as given) in another tool's file,
// which that tool never matched: it goes when the rule is removed.
bool old_copy(const ToolRule& t, const std::string& text) {
    if (text == t.legacy) return true;
    if (t.tool == Tool::Cursor && read_cursor(text)) return false;
    return read_claude(text) == t.meaning;
}

// Lists under "permissions": Claude Code reads "allow", "ask" and "deny", Cursor only "allow"
// and "deny" (a removal clears all three). Each spelling of the rule leaves the other effects'
// lists; it is appended to its own list unless one stands there already, so a copy of a rule the
// file holds changes nothing.
std::expected<void, std::string> change_list(Document& doc, const ToolRule& t, bool remove) {
    std::vector<std::string> lists{"allow", "ask", "deny"};
    if (t.tool == Tool::Cursor && !remove) lists = {"allow", "deny"};
    const ordered_json value = doc.value();
    const auto perms = value.find("permissions");
    bool here = false;
    std::vector<std::pair<std::string, std::size_t>> drop;
    if (perms != value.end() && perms->is_object())
        for (const auto& key : lists) {
            const auto list = perms->find(key);
            if (list == perms->end() || !list->is_array()) continue;
            for (std::size_t i = 0; i < list->size(); ++i) {
                const auto& item = (*list)[i];
                if (!item.is_string()) continue;
                const auto& text = item.get_ref<const std::string&>();
                if (!same_rule(t, text) && !(remove && old_copy(t, text))) continue;
                if (!remove && key == t.effect) here = true;
                else drop.emplace_back(key, i);
            }
        }
    for (auto it = drop.rbegin(); it != drop.rend(); ++it)
        if (auto r = doc.erase({std::string("permissions"), it->first, it->second}); !r) return r;
    if (remove || here) return {};
    return doc.append({std::string("permissions"), t.effect}, *t.text);
}

ordered_json effect_value(const MapSpelling& s, const std::string& effect) {
    if (s.pattern == "*") return effect;
    return ordered_json::object({{s.pattern, effect}});
}

// OpenCode's "permission" object, where the last matching entry wins: a pattern is changed
// where it stands while no later pattern of another effect takes its commands, else it moves to
// the end of its key's object; a new one goes last. The user's other entries keep their order.
// A key whose whole effect is a text ("bash": "ask") becomes {"*": "ask", <pattern>: ...}, the
// same effect respelled. `skipped` tells why nothing was written.
std::expected<void, std::string> change_map(Document& doc, const ToolRule& t, bool remove, std::string& skipped) {
    const ordered_json value = doc.value();
    const auto perm = value.find("permission");
    const bool object = perm != value.end() && perm->is_object();
    if (remove) {
        if (!object) return {};
        for (auto it = perm->begin(); it != perm->end(); ++it)
            if (it->is_string() && (!t.map || it.key() != t.map->key) && old_copy(t, it.key()))
                if (auto r = doc.erase({std::string("permission"), it.key()}); !r) return r;
        if (!t.map) return {};
        const auto slot = perm->find(t.map->key);
        if (slot == perm->end()) return {};
        if (slot->is_string() && t.map->pattern == "*") return doc.erase({std::string("permission"), t.map->key});
        if (slot->is_object() && slot->contains(t.map->pattern))
            return doc.erase({std::string("permission"), t.map->key, t.map->pattern});
        return {};
    }
    const MapSpelling& s = *t.map;
    if (perm != value.end() && perm->is_string()) {
        // "permission": "ask" is every tool's effect: it stays first as "*".
        return doc.set({std::string("permission")}, ordered_json::object({{"*", *perm}, {s.key, effect_value(s, t.effect)}}));
    }
    const auto slot = object ? perm->find(s.key) : value.end();
    if (!object || slot == perm->end()) return doc.set({std::string("permission"), s.key}, effect_value(s, t.effect));
    for (auto later = std::next(slot); later != perm->end(); ++later)
        if (patterns_overlap(s.key, later.key()) && *later != ordered_json(t.effect)) {
            skipped = kOpenCodeLater;
            return {};
        }
    if (slot->is_string()) {
        if (s.pattern == "*") return doc.set({std::string("permission"), s.key}, t.effect);
        return doc.set({std::string("permission"), s.key}, ordered_json::object({{"*", *slot}, {s.pattern, t.effect}}));
    }
    if (!slot->is_object()) return doc.set({std::string("permission"), s.key}, effect_value(s, t.effect));
    const auto at = slot->find(s.pattern);
    if (at == slot->end()) return doc.set({std::string("permission"), s.key, s.pattern}, t.effect);
    bool overridden = false;
    for (auto later = std::next(at); later != slot->end(); ++later)
        overridden |= patterns_overlap(s.pattern, later.key()) && *later != ordered_json(t.effect);
    if (!overridden) return doc.set({std::string("permission"), s.key, s.pattern}, t.effect);
    if (auto r = doc.erase({std::string("permission"), s.key, s.pattern}); !r) return r;
    return doc.set({std::string("permission"), s.key, s.pattern}, t.effect);
}

std::string detail(const Rule& rule, bool remove) {
    return remove ? "Permission rule removed." : effect_label(rule.effect) + " rule saved.";
}

// Adds the rule's change of `file` to the batch and its action to the list. A tool with no
// spelling of the rule (or, for Cursor, no list for its effect) is skipped and its file left
// alone; a removal still takes out an earlier copy written in another tool's spelling.
std::expected<void, std::string> plan_rule(paths::EditBatch& batch, const fs::path& file, const ToolRule& t,
                                           const Rule& rule, bool remove, std::vector<SyncAction>& actions) {
    const bool spelled = t.reason.empty();
    if (!remove && !spelled) {
        actions.push_back({t.tool, model::display(file), "skipped", t.reason});
        return {};
    }
    if (!remove && t.tool == Tool::Cursor && rule.effect == model::PermissionEffect::Ask) {
        actions.push_back({t.tool, model::display(file), "skipped", std::string(kCursorAsk)});
        return {};
    }
    std::error_code ec;
    if (remove && !fs::exists(file, ec)) {
        if (spelled) actions.push_back({t.tool, model::display(file), "absent", "Nothing to remove here."});
        else actions.push_back({t.tool, model::display(file), "skipped", t.reason});
        return {};
    }
    const paths::json_edit::Options options{.trailing_commas = paths::accepts_trailing_commas(file)};
    // The batch may run the edit again on newer content at commit; what it reports comes from this run.
    auto skipped = std::make_shared<std::string>();
    auto changed = batch.add(file, [t, remove, options, skipped](const std::string& text, bool) {
        return paths::json_edit::edit(text, options, [&](Document& doc) {
            skipped->clear();
            return t.tool == Tool::OpenCode ? change_map(doc, t, remove, *skipped) : change_list(doc, t, remove);
        });
    });
    if (!changed) return std::unexpected(changed.error());
    const std::string path = model::display(file);
    if (!skipped->empty()) actions.push_back({t.tool, path, "skipped", *skipped});
    else if (*changed) actions.push_back({t.tool, path, remove ? "removed" : "updated", detail(rule, remove)});
    else if (!spelled) actions.push_back({t.tool, path, "skipped", t.reason});
    else actions.push_back({t.tool, path, remove ? "absent" : "kept", remove ? "Nothing to remove here." : "Already up to date."});
    return {};
}

// Whether a parsed OpenCode file holds the rule (or, when removing, an earlier copy of its text).
bool holds_rule(const nlohmann::json& value, const ToolRule& t, bool remove) {
    const auto perm = value.is_object() ? value.find("permission") : value.end();
    if (perm == value.end() || !perm->is_object()) return false;
    if (remove)
        for (auto it = perm->begin(); it != perm->end(); ++it)
            if (it->is_string() && old_copy(t, it.key())) return true;
    if (!t.map) return false;
    const auto slot = perm->find(t.map->key);
    if (slot == perm->end()) return false;
    if (slot->is_string()) return t.map->pattern == "*";
    return slot->is_object() && slot->contains(t.map->pattern);
}

// OpenCode merges three global files: the rule is changed where it stands (in every file that
// holds it, when removing), else written to the file that wins, else to a new opencode.json.
std::expected<std::vector<fs::path>, std::string> opencode_rule_files(const paths::Paths& paths, const ToolRule& t,
                                                                      bool remove) {
    std::vector<fs::path> existing, holders;
    for (const auto& file : paths.opencode_global_files()) {
        std::error_code ec;
        if (!fs::exists(file, ec)) continue;
        existing.push_back(file);
        auto value = paths::read_json(file);
        if (!value) return std::unexpected(value.error());
        if (holds_rule(*value, t, remove)) holders.push_back(file);
    }
    if (remove && !holders.empty()) return holders;
    if (!holders.empty()) return std::vector<fs::path>{holders.back()};
    return std::vector<fs::path>{existing.empty() ? paths.opencode_dir / "opencode.json" : existing.back()};
}

}  // namespace

std::expected<void, std::string> write_json_rule(const fs::path& store, const fs::path& file, Tool tool, bool,
                                                 const Rule& rule, bool remove, std::vector<SyncAction>& actions) {
    auto text = checked_rule_text(rule.text);
    if (!text) return std::unexpected(text.error());
    Rule checked = rule;
    checked.text = std::move(*text);
    paths::EditBatch batch(store);
    std::vector<SyncAction> planned;
    const ToolRule t = tool_rule(tool, read_any(checked.text), checked);
    if (auto p = plan_rule(batch, file, t, checked, remove, planned); !p) return p;
    if (auto c = batch.commit(); !c) return c;
    actions.insert(actions.end(), planned.begin(), planned.end());
    return {};
}

std::expected<std::vector<SyncAction>, std::string> sync(const paths::Paths& paths, const Rule& in,
                                                          const std::vector<fs::path>& known_projects, bool every_project,
                                                          bool remove) {
    Rule rule = in;
    auto text = checked_rule_text(rule.text);
    if (!text) return std::unexpected(text.error());
    rule.text = std::move(*text);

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

    const Meaning meaning = read_any(rule.text);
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
            const ToolRule t = tool_rule(f.tool, meaning, rule);
            if (!target && f.tool == Tool::OpenCode) {
                auto chosen = opencode_rule_files(paths, t, remove);
                if (!chosen) return std::unexpected(chosen.error());
                files = std::move(*chosen);
            }
            for (const auto& file : files)
                if (auto p = plan_rule(batch, file, t, rule, remove, actions); !p) return std::unexpected(p.error());
        }
        actions.push_back({Tool::Codex, model::display(codex_file(paths, target)), "skipped",
                           "Codex uses a separate approval policy, so this rule was not changed."});
    }
    if (auto c = batch.commit(); !c) return std::unexpected(c.error());
    return actions;
}

}  // namespace permissions
