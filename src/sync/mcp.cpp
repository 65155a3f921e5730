// MCP server writers: one shared mechanism for the three JSON tools, driven by a table of where
// each tool keeps its servers and in what shape, plus the Codex writer over config.toml.
#include <array>
#include <span>
#include <system_error>

#include "paths/paths.h"
#include "sync/sync.h"
#include "sync/plan.h"
#include "sync/toml_edit.h"

namespace corvane::sync {

namespace fs = std::filesystem;
using model::Entry;
using model::SyncAction;
using model::Tool;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kNoLaunch = "This MCP has no launch command or server address, so it was not copied.";

// Where a JSON tool keeps MCP servers and the shape of one definition.
struct JsonMcpFormat {
    Tool tool;
    Path (*global_file)(const paths::Paths&);
    Path (*project_file)(const Path& project);
    const char* absent;
    std::array<const char*, 2> container;  // object path to the servers; second may be null
    const char* remote_type;               // "type" of a remote server, or null for none
    const char* local_type;                // "type" of a local server, or null for none
    bool command_array;                    // command and arguments in one "command" array
    const char* env_key;                   // key of the environment variables
    // Keys of a server's definition that publishing owns; any other key the user added
    // (time-outs, auto-approve lists) stays where it is.
    std::span<const char* const> owned_keys;
};

Path opencode_project_file(const Path& project) {
    std::error_code ec;
    const Path json = project / "opencode.json";
    const Path jsonc = project / "opencode.jsonc";
    if (fs::exists(jsonc, ec) && !fs::exists(json, ec)) return jsonc;
    return json;
}

constexpr std::array<const char*, 10> kLaunchKeys{"type", "command", "args", "env", "environment",
                                                  "url",  "headers", "cwd",  "enabled", "disabled"};
// OpenCode: Velmora writes no "enabled" there, so the user's switch (and "disabled") stays.
constexpr std::array<const char*, 8> kOpenCodeLaunchKeys{"type", "command", "args",    "env",
                                                        "environment", "url", "headers", "cwd"};

const JsonMcpFormat kClaude{
    Tool::Claude, [](const paths::Paths& p) { return p.claude_json; },
    [](const Path& project) { return project / ".mcp.json"; }, "Claude Code config does not exist.",
    {"mcpServers", nullptr}, "http", "stdio", false, "env", kLaunchKeys};
const JsonMcpFormat kCursor{
    Tool::Cursor, [](const paths::Paths& p) { return p.cursor_mcp; },
    [](const Path& project) { return project / ".cursor" / "mcp.json"; }, "Cursor config does not exist.",
    {"mcpServers", nullptr}, nullptr, nullptr, false, "env", kLaunchKeys};
const JsonMcpFormat kOpenCode{
    Tool::OpenCode, [](const paths::Paths& p) { return p.opencode_dir / "opencode.json"; }, opencode_project_file,
    "OpenCode config does not exist.", {"mcp", "servers"}, "remote", "local", true, "environment", kOpenCodeLaunchKeys};

bool missing_project(const Entry& e) { return project_missing(e); }

// A file this writer creates holds the server's secret values (environment, headers): readable
// by the owner only. An existing file keeps its own mode.
std::optional<mode_t> new_file_mode(const Entry& e) {
    if (e.env.empty() && e.headers.empty()) return std::nullopt;
    return 0600;
}

// A file that is to hold the server's secret values is narrowed to its owner when others could
// read it; the words added to the file's action when that happens.
std::string keep_secrets_private(Plan& plan, const Path& file, const Entry& e, bool remove) {
    if (remove || (e.env.empty() && e.headers.empty())) return {};
    if (!plan.batch.keep_private(file)) return {};
    return " Now readable only by you (mode 0600), as it holds secret values.";
}

bool no_launch(const Entry& e) { return model::trim(e.command).empty() && model::trim(e.url).empty(); }

ordered_json string_map(const std::map<std::string, std::string>& m) {
    ordered_json out = ordered_json::object();
    for (const auto& [k, v] : m) out[k] = v;
    return out;
}

ordered_json definition(const JsonMcpFormat& f, const Entry& e) {
    ordered_json d = ordered_json::object();
    if (is_remote(e)) {
        if (f.remote_type) d["type"] = f.remote_type;
        d["url"] = e.url;
        if (!e.headers.empty()) d["headers"] = string_map(e.headers);
        return d;
    }
    if (f.local_type) d["type"] = f.local_type;
    if (f.command_array) {
        ordered_json command = ordered_json::array();
        if (!e.command.empty()) command.push_back(e.command);
        for (const auto& a : e.args)
            if (!a.empty()) command.push_back(a);
        d["command"] = std::move(command);
        if (!e.env.empty()) d[f.env_key] = string_map(e.env);
        if (!e.cwd.empty()) d["cwd"] = e.cwd;
        return d;
    }
    const ordered_json spec = stdio_spec(e);
    for (auto& [k, v] : spec.items()) d[k] = v;
    return d;
}

// The map of the server's transport (environment or headers). Written empty by the user
// ("env": {}), it reads the same as none, so it stays as it is; a map of the other transport goes.
const char* json_map_key(const JsonMcpFormat& f, const Entry& e) { return is_remote(e) ? "headers" : f.env_key; }

using paths::json_edit::Document;
using paths::json_edit::Pointer;

// Where the server stands in the file's value, if it is there. OpenCode's second level
// ("mcp" → "servers") sits beside servers kept directly under "mcp"; the copy OpenCode runs is
// the one Velmora reads, edits and removes, and any other copy is left alone.
template <class Json>
std::optional<Pointer> server_in(const JsonMcpFormat& f, const Json& value, const std::string& name) {
    if (!value.is_object()) return std::nullopt;
    const auto outer = value.find(f.container[0]);
    if (outer == value.end() || !outer->is_object()) return std::nullopt;
    if (!f.container[1]) {
        if (!outer->contains(name)) return std::nullopt;
        return Pointer{std::string(f.container[0]), name};
    }
    const auto place = model::opencode_server_place(*outer, name);
    if (!place) return std::nullopt;
    if (*place == model::OpenCodePlace::Direct) return Pointer{std::string(f.container[0]), name};
    return Pointer{std::string(f.container[0]), std::string(f.container[1]), name};
}

// Where a server that is not there yet goes: the second level, unless the name there is taken
// by something other than a container of servers (a server named "servers", a stray value),
// which a server written inside would corrupt.
Pointer new_server_at(const JsonMcpFormat& f, const ordered_json& value, const std::string& name) {
    Pointer at{std::string(f.container[0])};
    if (f.container[1]) {
        const auto outer = value.is_object() ? value.find(f.container[0]) : value.end();
        const bool direct = value.is_object() && outer != value.end() && outer->is_object() &&
                            outer->contains(f.container[1]) && !model::opencode_has_container(*outer);
        if (!direct) at.emplace_back(std::string(f.container[1]));
    }
    at.emplace_back(name);
    return at;
}

// The change of one server in a JSON document: in place, the owned keys only.
std::expected<void, std::string> change_server(Document& doc, const JsonMcpFormat& f, const Entry& e, bool remove) {
    const auto found = server_in(f, doc.value(), e.name);
    if (remove) return found ? doc.erase(*found) : std::expected<void, std::string>{};
    const ordered_json def = definition(f, e);
    const Pointer at = found ? *found : new_server_at(f, doc.value(), e.name);
    const ordered_json* present = nullptr;
    if (found) {
        const ordered_json* v = &doc.value();
        for (const auto& seg : at) v = &*v->find(std::get<std::string>(seg));
        present = v;
    }
    if (!present || !present->is_object()) return doc.set(at, def);
    const ordered_json old = *present;
    for (const auto& [key, value] : def.items()) {
        Pointer k = at;
        k.emplace_back(key);
        if (auto r = doc.set(k, value); !r) return r;
    }
    for (const char* key : f.owned_keys) {
        if (def.contains(key) || !old.contains(key)) continue;
        if (std::string_view(key) == json_map_key(f, e) && old[key].is_object() && old[key].empty()) continue;
        Pointer k = at;
        k.emplace_back(std::string(key));
        if (auto r = doc.erase(k); !r) return r;
    }
    return {};
}

// The OpenCode global files that hold the server, in merge order (later ones win).
std::expected<std::vector<Path>, std::string> opencode_holders(const paths::Paths& paths, const std::string& name,
                                                               std::vector<Path>& existing) {
    std::vector<Path> holders;
    for (const Path& file : paths.opencode_global_files()) {
        std::error_code ec;
        if (!fs::exists(file, ec)) continue;
        existing.push_back(file);
        auto value = paths::read_json(file);
        if (!value) return std::unexpected(value.error());
        if (server_in(kOpenCode, *value, name)) holders.push_back(file);
    }
    return holders;
}

std::expected<void, std::string> plan_json_mcp(Plan& plan, const JsonMcpFormat& f, const Entry& e, bool remove) {
    if (missing_project(e)) {
        plan.actions.push_back(skipped(f.tool));
        return {};
    }
    if (!remove && no_launch(e)) {
        plan.actions.push_back({f.tool, "", "skipped", std::string(kNoLaunch)});
        return {};
    }
    std::vector<Path> files;
    if (e.scope == model::Scope::Project) {
        files.push_back(f.project_file(Path(*e.project)));
    } else if (f.tool == Tool::OpenCode) {
        // OpenCode merges three global files: change the one that holds the server (all of them
        // when removing), else write to the one that wins, else create opencode.json.
        std::vector<Path> existing;
        auto holders = opencode_holders(plan.paths, e.name, existing);
        if (!holders) return std::unexpected(holders.error());
        if (remove) files = holders->empty() ? std::vector<Path>{existing.empty() ? f.global_file(plan.paths) : existing.back()} : *holders;
        else if (!holders->empty()) files.push_back(holders->back());
        else files.push_back(existing.empty() ? f.global_file(plan.paths) : existing.back());
    } else {
        files.push_back(f.global_file(plan.paths));
    }
    for (const Path& file : files) {
        std::error_code ec;
        if (remove && !fs::exists(file, ec)) {
            plan.actions.push_back({f.tool, model::display(file), "absent", f.absent});
            continue;
        }
        auto changed = plan_json(
            plan, file, [&f, e, remove](Document& doc) { return change_server(doc, f, e, remove); },
            remove ? std::nullopt : new_file_mode(e));
        if (!changed) return std::unexpected(changed.error());
        if (*changed && remove) plan.actions.push_back({f.tool, model::display(file), "removed", "MCP server " + e.name});
        else if (*changed)
            plan.actions.push_back({f.tool, model::display(file), "updated",
                                    "Config rewritten." + keep_secrets_private(plan, file, e, remove)});
        else plan.actions.push_back({f.tool, model::display(file), remove ? "absent" : "kept", remove ? kNothingToRemove : kUpToDate});
    }
    return {};
}

// Codex refuses its whole configuration when a server holds a key of the other transport
// ("bearer_token_env_var is not supported for stdio", "env_vars ... for streamable_http"), so
// switching a server's transport also drops those hand-written keys.
std::vector<std::string> codex_other_transport_keys(const Entry& e) {
    if (is_remote(e)) return {"env_vars", "bearer_token"};
    return {"bearer_token_env_var", "bearer_token", "env_http_headers", "oauth_resource"};
}

std::vector<toml_edit::KeyLine> codex_lines(const Entry& e) {
    using toml_edit::quote;
    std::vector<toml_edit::KeyLine> lines;
    auto pairs = [](const std::map<std::string, std::string>& m) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& [k, v] : m) out.emplace_back(k, quote(v));
        return out;
    };
    if (is_remote(e)) {
        lines.emplace_back("url", quote(e.url));
        if (!e.headers.empty()) lines.emplace_back("http_headers", toml_edit::render_inline_table(pairs(e.headers)));
        return lines;
    }
    lines.emplace_back("command", quote(e.command));
    lines.emplace_back("args", toml_edit::render_string_array(e.args));
    if (!e.cwd.empty()) lines.emplace_back("cwd", quote(e.cwd));
    if (!e.env.empty()) lines.emplace_back("env", toml_edit::render_inline_table(pairs(e.env)));
    return lines;
}

}  // namespace

bool is_remote(const Entry& e) {
    // A "http" entry without an address but with a command is still launched as a command:
    // writing it as a remote server would publish an empty URL and lose the command.
    if (!model::trim(e.url).empty()) return true;
    return e.transport == "http" && model::trim(e.command).empty();
}

ordered_json stdio_spec(const Entry& e) {
    ordered_json spec = ordered_json::object();
    spec["command"] = e.command;
    spec["args"] = e.args;
    if (!e.env.empty()) spec["env"] = string_map(e.env);
    if (!e.cwd.empty()) spec["cwd"] = e.cwd;
    return spec;
}

void upsert_named(ordered_json& tree, const std::string& name, const ordered_json& definition, bool remove) {
    ordered_json& servers = ensure_obj(tree, "mcpServers");
    if (remove) servers.erase(name);
    else servers[name] = definition;
}

namespace {

std::expected<void, std::string> plan_codex_mcp(Plan& plan, const Entry& e, bool remove) {
    if (missing_project(e)) {
        plan.actions.push_back(skipped(Tool::Codex));
        return {};
    }
    if (!remove && no_launch(e)) {
        plan.actions.push_back({Tool::Codex, "", "skipped", std::string(kNoLaunch)});
        return {};
    }
    const Path file = e.scope == model::Scope::Project ? Path(*e.project) / ".codex" / "config.toml" : plan.paths.codex_config;
    std::error_code ec;
    if (remove && !fs::exists(file, ec)) {
        plan.actions.push_back({Tool::Codex, model::display(file), "absent", "Codex config does not exist."});
        return {};
    }
    const auto lines = codex_lines(e);
    const auto drop = codex_other_transport_keys(e);
    const std::vector<std::string> keep_empty{is_remote(e) ? "http_headers" : "env"};
    const std::string name = e.name;
    auto changed = plan.batch.add(
        file,
        [=](const std::string& text, bool) {
            return remove ? toml_edit::remove_server(text, name) : toml_edit::set_server(text, name, lines, drop, keep_empty);
        },
        remove ? std::nullopt : new_file_mode(e));
    if (!changed) return std::unexpected(changed.error());
    if (*changed)
        plan.actions.push_back({Tool::Codex, model::display(file), remove ? "removed" : "updated",
                                "MCP server " + e.name + keep_secrets_private(plan, file, e, remove)});
    else plan.actions.push_back({Tool::Codex, model::display(file), remove ? "absent" : "kept", remove ? kNothingToRemove : kUpToDate});
    return {};
}

Result run_one(const paths::Paths& paths, Tool tool, const Entry& entry, bool remove) {
    Plan plan(paths);
    if (auto p = plan_mcp(plan, tool, entry, remove); !p) return std::unexpected(p.error());
    return plan.commit();
}

}  // namespace

std::expected<void, std::string> plan_mcp(Plan& plan, Tool tool, const Entry& entry, bool remove) {
    switch (tool) {
        case Tool::Claude: return plan_json_mcp(plan, kClaude, entry, remove);
        case Tool::Cursor: return plan_json_mcp(plan, kCursor, entry, remove);
        case Tool::Codex: return plan_codex_mcp(plan, entry, remove);
        case Tool::OpenCode: return plan_json_mcp(plan, kOpenCode, entry, remove);
    }
    return {};
}

Result write_claude_mcp(const paths::Paths& paths, const Entry& entry, bool remove) {
    return run_one(paths, Tool::Claude, entry, remove);
}
Result write_cursor_mcp(const paths::Paths& paths, const Entry& entry, bool remove) {
    return run_one(paths, Tool::Cursor, entry, remove);
}
Result write_codex_mcp(const paths::Paths& paths, const Entry& entry, bool remove) {
    return run_one(paths, Tool::Codex, entry, remove);
}
Result write_opencode_mcp(const paths::Paths& paths, const Entry& entry, bool remove) {
    return run_one(paths, Tool::OpenCode, entry, remove);
}
Result write_mcp(Tool tool, const paths::Paths& paths, const Entry& entry, bool remove) {
    return run_one(paths, tool, entry, remove);
}

std::expected<void, std::string> plan_repair_host_owned(Plan& plan, const Entry& entry, Tool host) {
    for (Tool tool : {Tool::Claude, Tool::Cursor, Tool::Codex, Tool::OpenCode}) {
        if (tool == host) continue;
        if (auto p = plan_mcp(plan, tool, entry, true); !p) return p;
    }
    plan.actions.push_back({host, "", "kept",
                            "This integration is managed by " + std::string(host.display_name()) + ". Its settings stay there."});
    return {};
}

Result repair_host_owned_mcp(const paths::Paths& paths, const Entry& entry, Tool host) {
    Plan plan(paths);
    if (auto p = plan_repair_host_owned(plan, entry, host); !p) return std::unexpected(p.error());
    return plan.commit();
}

}  // namespace corvane::sync
