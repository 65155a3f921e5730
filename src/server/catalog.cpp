#include "server/catalog.h"

#include <algorithm>
#include <map>

#include "paths/paths.h"
#include "sync/sync.h"

namespace server {

namespace sync = corvane::sync;

namespace {

using nlohmann::json;

const char* const middle_dot = " \xC2\xB7 ";  // " · "

json optional_text(const std::optional<model::Path>& path) {
    return path ? json(model::display(*path)) : json(nullptr);
}

std::optional<std::string> project_text(const std::optional<model::Path>& path) {
    if (!path) return std::nullopt;
    return model::display(*path);
}

json tool_json(const std::optional<model::Tool>& tool) { return tool ? json(*tool) : json(nullptr); }

json location(const std::optional<model::Tool>& tool, const model::Path& path, model::Scope scope) {
    return json{{"tool", tool_json(tool)}, {"path", model::display(path)}, {"scope", scope}};
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

std::string stdio_summary(const std::string& command, const std::vector<std::string>& args) {
    return "stdio" + std::string(middle_dot) + command + " " + join(args, " ");
}

std::vector<std::string> map_keys(const std::map<std::string, std::string>& map) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : map) keys.push_back(key);
    return keys;  // std::map keeps them sorted
}

json saved_group(const model::Entry& e, const ToolStates& tool_states) {
    std::string summary;
    switch (e.kind) {
        case model::Kind::Mcp:
            summary = e.url.empty() ? stdio_summary(e.command, e.args) : "http" + std::string(middle_dot) + e.url;
            break;
        case model::Kind::Skill:
        case model::Kind::Tool:
            summary = e.description;
            break;
        case model::Kind::Hook:
            summary = e.hook_event_claude + middle_dot + e.command;
            break;
    }
    json g = json::object();
    g["kind"] = e.kind;
    g["name"] = e.name;
    g["scope"] = e.scope;
    g["project"] = e.project ? json(*e.project) : json(nullptr);
    g["managed"] = true;
    g["id"] = e.id;
    g["summary"] = summary;
    g["authenticated"] = !e.env.empty() || !e.headers.empty();
    g["enabled"] = e.enabled;
    g["targets"] = e.targets;
    g["host_bound_to"] = tool_json(model::Entry::host_tool(e));
    g["locations"] = json::array();
    g["differs"] = false;
    g["bundled"] = false;
    g["description"] = e.description;
    g["command"] = e.command;
    g["args"] = e.args;
    g["url"] = e.url;
    g["cwd"] = e.cwd;
    g["transport"] = e.transport;
    g["body"] = e.body;
    g["hook_event_claude"] = e.hook_event_claude;
    g["hook_event_cursor"] = e.hook_event_cursor;
    g["matcher"] = e.matcher;
    g["env_keys"] = map_keys(e.env);
    g["header_keys"] = map_keys(e.headers);
    g["published"] = e.published;
    const auto states = tool_states.find(e.id);
    g["tool_states"] = states != tool_states.end() ? states->second : json::array();
    return g;
}

json hit_targets(const std::vector<model::McpHit>& hits) {
    json targets = json::array();
    for (const auto& hit : hits) targets.push_back(hit.tool);
    return targets;
}

json hit_locations(const std::vector<model::McpHit>& hits) {
    json locations = json::array();
    for (const auto& hit : hits) locations.push_back(location(hit.tool, hit.path, hit.scope));
    return locations;
}

json disk_mcp_group(const std::vector<model::McpHit>& hits) {
    const auto& first = hits.front();
    std::string summary = first.enabled ? "" : "disabled" + std::string(middle_dot);
    if (first.transport == "http" || !first.url.empty()) summary += "http" + std::string(middle_dot) + first.url;
    else summary += stdio_summary(first.command, first.args);
    json g = json::object();
    g["kind"] = model::Kind::Mcp;
    g["name"] = first.name;
    g["scope"] = first.scope;
    g["project"] = optional_text(first.project);
    g["managed"] = false;
    g["id"] = nullptr;
    g["summary"] = summary;
    g["authenticated"] = !first.env_keys.empty() || !first.header_keys.empty();
    g["enabled"] = first.enabled;
    g["targets"] = hit_targets(hits);
    g["host_bound_to"] = tool_json(first.host_bound_to);
    g["locations"] = hit_locations(hits);
    g["differs"] = mcp_hits_differ(hits);
    g["bundled"] = false;
    g["description"] = "";
    g["command"] = first.command;
    g["args"] = first.args;
    g["url"] = first.url;
    g["cwd"] = first.cwd;
    g["transport"] = first.transport;
    g["body"] = "";
    g["hook_event_claude"] = "";
    g["hook_event_cursor"] = "";
    g["matcher"] = "";
    g["env_keys"] = first.env_keys;
    g["header_keys"] = first.header_keys;
    return g;
}

json one_tool(const std::optional<model::Tool>& tool) {
    json targets = json::array();
    if (tool) targets.push_back(*tool);
    return targets;
}

// A skill or hook found on disk: one file of one tool, never saved, never holding secrets.
json disk_file_group(model::Kind kind, std::string name, model::Scope scope, const std::optional<model::Path>& project,
                     std::string summary, const std::optional<model::Tool>& tool, const model::Path& path, bool bundled,
                     std::string description) {
    json g = json::object();
    g["kind"] = kind;
    g["name"] = std::move(name);
    g["scope"] = scope;
    g["project"] = optional_text(project);
    g["managed"] = false;
    g["id"] = nullptr;
    g["summary"] = std::move(summary);
    g["authenticated"] = false;
    g["enabled"] = true;
    g["targets"] = one_tool(tool);
    g["locations"] = json::array({location(tool, path, scope)});
    g["differs"] = false;
    g["bundled"] = bundled;
    g["description"] = std::move(description);
    return g;
}

json disk_skill_group(const model::SkillHit& hit) {
    return disk_file_group(model::Kind::Skill, hit.name, hit.scope, hit.project, hit.description, hit.tool, hit.path,
                           hit.bundled, hit.description);
}

// A found hook is named by the command it runs (at most 80 characters) and summed up by when it
// runs: "PreToolUse · Bash".
json disk_hook_group(const model::HookHit& hit) {
    std::string name = model::lossy_utf8(hit.command);
    if (name.size() > 80) {
        std::size_t cut = 80;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // whole characters
        name = name.substr(0, cut) + "\u2026";
    }
    std::string when = model::lossy_utf8(hit.event);
    if (!hit.matcher.empty()) when += " \u00b7 " + model::lossy_utf8(hit.matcher);
    json g = disk_file_group(model::Kind::Hook, std::move(name), hit.scope, hit.project, when, hit.tool, hit.path, false, "");
    g["command"] = model::lossy_utf8(hit.command);
    g["matcher"] = model::lossy_utf8(hit.matcher);
    return g;
}

json disk_command_group(const model::SkillHit& hit) {
    return disk_file_group(model::Kind::Tool, hit.name, hit.scope, hit.project,
                           hit.description.empty() ? std::string("command file") : hit.description, hit.tool, hit.path,
                           false, hit.description);
}

// Whether a saved group names the same MCP slot as the hit.
bool saved_group_matches(const json& group, const model::McpHit& hit) {
    if (group.value("kind", "") != "mcp") return false;
    if (group.value("name", "") != hit.name) return false;
    if (group["scope"] != json(hit.scope)) return false;
    const json& project = group["project"];
    if (project.is_null() || !hit.project) return project.is_null() && !hit.project;
    if (!project.is_string()) return false;
    return without_trailing_slashes(project.get<std::string>()) ==
           without_trailing_slashes(model::display(*hit.project));
}

}  // namespace

std::string without_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

std::string slot_key(model::Kind kind, std::string_view name, model::Scope scope,
                     const std::optional<std::string>& project) {
    std::string key(model::debug_name(kind));
    key += ':';
    key += name;
    key += ':';
    key += model::debug_name(scope);
    key += ':';
    if (project) key += without_trailing_slashes(*project);
    return key;
}

bool mcp_hits_differ(const std::vector<model::McpHit>& hits) {
    if (hits.size() < 2) return false;
    const auto& first = hits.front();
    for (std::size_t i = 1; i < hits.size(); ++i) {
        const auto& hit = hits[i];
        if (hit.transport != first.transport || hit.command != first.command || hit.args != first.args ||
            hit.url != first.url || hit.cwd != first.cwd || hit.enabled != first.enabled ||
            hit.env_keys != first.env_keys || hit.header_keys != first.header_keys) {
            return true;
        }
    }
    return false;
}

void group_mcps(const std::vector<model::McpHit>& hits, const std::vector<model::Entry>& /*entries*/,
                nlohmann::json& groups, std::set<std::string>& saved_keys) {
    std::map<std::string, std::vector<model::McpHit>> by_slot;  // byte-wise key order
    for (const auto& hit : hits) {
        by_slot[slot_key(model::Kind::Mcp, hit.name, hit.scope, project_text(hit.project))].push_back(hit);
    }
    for (const auto& [key, slot_hits] : by_slot) {
        if (saved_keys.contains(key)) {
            for (auto& group : groups) {
                if (!saved_group_matches(group, slot_hits.front())) continue;
                group["locations"] = hit_locations(slot_hits);
                group["targets"] = hit_targets(slot_hits);
                group["differs"] = mcp_hits_differ(slot_hits);
            }
        } else {
            groups.push_back(disk_mcp_group(slot_hits));
        }
    }
}

nlohmann::json build_catalog(const model::Report& report, const std::vector<model::Entry>& entries,
                             const ToolStates& tool_states) {
    json groups = json::array();
    std::set<std::string> saved_keys;
    for (const auto& entry : entries) {
        saved_keys.insert(slot_key(entry.kind, entry.name, entry.scope, entry.project));
        groups.push_back(saved_group(entry, tool_states));
    }
    group_mcps(report.mcps, entries, groups, saved_keys);
    for (const auto& skill : report.skills) {
        auto key = slot_key(model::Kind::Skill, skill.name, skill.scope, project_text(skill.project));
        if (!saved_keys.insert(std::move(key)).second) continue;
        groups.push_back(disk_skill_group(skill));
    }
    for (const auto& command : report.commands) {
        auto key = slot_key(model::Kind::Tool, command.name, command.scope, project_text(command.project));
        if (!saved_keys.insert(std::move(key)).second) continue;  // a saved command, or the same one in another tool
        groups.push_back(disk_command_group(command));
    }
    // Hooks Velmora published show as their saved entry only.
    std::set<std::pair<std::string, std::string>> published_hooks;  // (tool, command)
    for (const auto& entry : entries)
        if (entry.kind == model::Kind::Hook)
            for (const auto tool : entry.targets.empty() ? std::vector<model::Tool>(model::Tool::all.begin(), model::Tool::all.end())
                                                         : entry.targets)
                published_hooks.insert({std::string(tool.word()), entry.command});
    for (const auto& hook : report.hooks) {
        if (hook.tool && published_hooks.contains({std::string(hook.tool->word()), hook.command})) continue;
        groups.push_back(disk_hook_group(hook));
    }
    json projects = json::array();
    for (const auto& project : report.projects) projects.push_back(model::display(project));
    return json{{"groups", std::move(groups)}, {"projects", std::move(projects)}};
}

model::Entry into_entry(const EntryIn& in) {
    model::Entry e;
    e.id = in.id;
    e.kind = in.kind;
    e.name = std::string(model::trim(in.name));
    e.scope = in.scope;
    if (in.project) {
        auto project = std::string(model::trim(*in.project));
        if (!project.empty()) e.project = std::move(project);
    }
    e.targets = in.targets;
    e.enabled = in.enabled;
    e.transport = !in.transport.empty() ? in.transport : (in.url.empty() ? "stdio" : "http");
    e.command = std::string(model::trim(in.command));
    for (const auto& arg : in.args) {
        auto trimmed = std::string(model::trim(arg));
        if (!trimmed.empty()) e.args.push_back(std::move(trimmed));
    }
    e.env = in.env;
    e.url = std::string(model::trim(in.url));
    e.headers = in.headers;
    e.cwd = std::string(model::trim(in.cwd));
    e.description = in.description;
    e.body = in.body;
    e.hook_event_claude = in.hook_event_claude;
    e.hook_event_cursor = in.hook_event_cursor;
    e.matcher = in.matcher;
    e.source_path = in.source_path;
    e.owned = true;
    return e;
}

model::Entry blank_entry(const SlotIn& slot, std::vector<model::Tool> targets, std::map<std::string, std::string> env,
                         std::map<std::string, std::string> headers, std::string command,
                         std::vector<std::string> args, std::string url, std::string cwd, std::string transport,
                         std::string description, std::string body, bool owned) {
    model::Entry e;
    e.kind = slot.kind;
    e.name = slot.name;
    e.scope = slot.scope;
    e.project = slot.project;
    e.targets = std::move(targets);
    e.enabled = true;
    e.transport = std::move(transport);
    e.command = std::move(command);
    e.args = std::move(args);
    e.env = std::move(env);
    e.url = std::move(url);
    e.headers = std::move(headers);
    e.cwd = std::move(cwd);
    e.description = std::move(description);
    e.body = std::move(body);
    e.hook_event_claude = "PreToolUse";
    e.hook_event_cursor = "beforeShellExecution";
    e.matcher = "*";
    e.owned = owned;
    e.created_at = model::now_stamp();
    e.updated_at = e.created_at;
    return e;
}

std::expected<model::Entry, std::string> adopt_entry(const model::Report& report, const SlotIn& slot,
                                                     const SecretsReader& read_secrets) {
    const std::vector<model::Tool> all_tools(model::Tool::all.begin(), model::Tool::all.end());
    if (slot.kind == model::Kind::Mcp) {
        std::vector<const model::McpHit*> hits;
        for (const auto& hit : report.mcps) {
            if (hit.name != slot.name || hit.scope != slot.scope) continue;
            if (hit.project.has_value() != slot.project.has_value()) continue;
            if (hit.project && without_trailing_slashes(model::display(*hit.project)) !=
                                   without_trailing_slashes(*slot.project)) {
                continue;
            }
            hits.push_back(&hit);
        }
        if (hits.empty()) return std::unexpected(std::string("That MCP is no longer on disk."));
        std::map<std::string, std::string> env;
        std::map<std::string, std::string> headers;
        for (const auto* hit : hits) {
            auto [hit_env, hit_headers] = read_secrets(hit->path, hit->name);
            for (auto& [key, value] : hit_env) env.try_emplace(key, value);
            for (auto& [key, value] : hit_headers) headers.try_emplace(key, value);
        }
        std::vector<model::Tool> targets;
        if (slot.scope == model::Scope::Global) {
            targets = all_tools;
        } else {
            for (const auto* hit : hits) {
                if (std::find(targets.begin(), targets.end(), hit->tool) == targets.end()) targets.push_back(hit->tool);
            }
            std::sort(targets.begin(), targets.end(),
                      [](model::Tool a, model::Tool b) { return a.display_name() < b.display_name(); });
        }
        const auto& first = *hits.front();
        auto entry = blank_entry(slot, std::move(targets), std::move(env), std::move(headers), first.command,
                                 first.args, first.url, first.cwd, first.transport, "", "", true);
        entry.host_bound_to = first.host_bound_to;
        return entry;
    }
    if (slot.kind == model::Kind::Skill) {
        for (const auto& hit : report.skills) {
            if (hit.name != slot.name || hit.scope != slot.scope) continue;
            if (hit.project.has_value() != slot.project.has_value()) continue;
            if (hit.project && model::display(*hit.project) != *slot.project) continue;
            std::vector<model::Tool> targets =
                slot.scope == model::Scope::Global || !hit.tool ? all_tools : std::vector<model::Tool>{*hit.tool};
            // The saved copy is the user's skill: its body comes along (published later, an empty
            // body would replace the user's instructions).
            const std::string body = sync::skill_body(paths::read_text(hit.path).value_or(std::string()));
            auto entry = blank_entry(slot, std::move(targets), {}, {}, "", {}, "", "", "stdio", hit.description, body,
                                     false);
            entry.source_path = hit.path.has_parent_path() ? model::display(hit.path.parent_path()) : "";
            return entry;
        }
        return std::unexpected(std::string("That skill is no longer on disk."));
    }
    return std::unexpected(std::string("Adopt is available for MCP servers and skills."));
}

}  // namespace server
