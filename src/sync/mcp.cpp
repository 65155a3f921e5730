// MCP server writers: one shared mechanism for the three JSON tools, driven by a table of where
// each tool keeps its servers and in what shape, plus the Codex writer over config.toml.
#include <array>
#include <span>
#include <system_error>

#include "paths/paths.h"
#include "paths/toml.h"
#include "sync/file_cache.h"
#include "sync/plan.h"
#include "sync/sync.h"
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

// --- Reading back ------------------------------------------------------------------------------

namespace {

using Files = FileCache::Impl;

const JsonMcpFormat& json_format(Tool tool) {
    switch (tool) {
        case Tool::Claude: return kClaude;
        case Tool::Cursor: return kCursor;
        default: return kOpenCode;
    }
}

// Where a JSON tool has the entry's server: the file the writer edits (or would create) and the
// server's value there (null when it is not there).
struct JsonServer {
    Path file;
    const nlohmann::json* server = nullptr;
    std::string error;
};

const nlohmann::json* server_value(const JsonMcpFormat& f, const nlohmann::json& value, const std::string& name) {
    const auto at = server_in(f, value, name);
    if (!at) return nullptr;
    const nlohmann::json* v = &value;
    for (const auto& seg : *at) v = &*v->find(std::get<std::string>(seg));
    return v;
}

JsonServer find_json_server(const paths::Paths& paths, const JsonMcpFormat& f, const Entry& e, Files& files) {
    if (e.scope == model::Scope::Project || f.tool != Tool::OpenCode) {
        const Path file = e.scope == model::Scope::Project ? f.project_file(Path(*e.project)) : f.global_file(paths);
        const auto& read = files.json(file);
        if (!read.error.empty()) return {file, nullptr, read.error};
        return {file, read.exists ? server_value(f, read.value, e.name) : nullptr, ""};
    }
    // OpenCode merges its global files: the writer edits the last one that holds the server, else
    // writes into the last one there is (opencode.json when there is none).
    JsonServer found;
    Path last_existing;
    for (const Path& file : paths.opencode_global_files()) {
        const auto& read = files.json(file);
        if (!read.exists) continue;
        if (!read.error.empty()) return {file, nullptr, read.error};
        last_existing = file;
        if (const auto* v = server_value(f, read.value, e.name)) found = {file, v, ""};
    }
    if (!found.server) found.file = last_existing.empty() ? f.global_file(paths) : last_existing;
    return found;
}

// The owned members whose values differ; `have` may be any value.
std::vector<std::string> json_differences(const JsonMcpFormat& f, const Entry& e, const nlohmann::json& have) {
    const nlohmann::json want = nlohmann::json::parse(definition(f, e).dump());
    std::vector<std::string> keys;
    for (const char* key : f.owned_keys) {
        const auto w = want.find(key);
        const bool has = have.is_object() && have.contains(key);
        const nlohmann::json* h = has ? &have[key] : nullptr;
        if (w == want.end() && !h) continue;
        // An empty map of the server's transport reads as none, and the writer leaves it.
        if (w == want.end() && std::string_view(key) == json_map_key(f, e) && h->is_object() && h->empty()) continue;
        if (w != want.end() && h && *w == *h) continue;
        keys.emplace_back(key);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

Path codex_file(const paths::Paths& paths, const Entry& e) {
    return e.scope == model::Scope::Project ? Path(*e.project) / ".codex" / "config.toml" : paths.codex_config;
}

// The server's table in a parsed config.toml; null when it is not there. A list of servers is
// an error, as the writer refuses it.
std::expected<const toml::node*, std::string> codex_server(const toml::table& doc, const std::string& name) {
    const toml::node* ms = doc.get("mcp_servers");
    if (ms && (ms->is_array() || ms->is_array_of_tables()))
        return std::unexpected(std::string("\"mcp_servers\" is a list, not a table of servers, so Codex cannot read it."));
    if (!ms || !ms->is_table()) return nullptr;
    return ms->as_table()->get(name);
}

// The server's table as the writer writes it (its launch lines, parsed).
toml::table codex_intended(const Entry& e) {
    std::string snippet = "[x]\n";
    for (const auto& [k, v] : codex_lines(e)) snippet += toml_edit::render_key(k) + " = " + v + "\n";
    auto parsed = paths::parse_toml(snippet);
    if (!parsed || !parsed->get("x") || !parsed->get("x")->is_table()) return {};
    return *parsed->get("x")->as_table();
}

std::vector<std::string> codex_differences(const Entry& e, const toml::node& have) {
    const toml::table want = codex_intended(e);
    const toml::table* table = have.as_table();
    std::vector<std::string> owned(std::begin(toml_edit::kLaunchKeys), std::end(toml_edit::kLaunchKeys));
    for (auto& key : codex_other_transport_keys(e)) owned.push_back(std::move(key));
    const std::string keep_empty = is_remote(e) ? "http_headers" : "env";
    std::vector<std::string> keys;
    for (const auto& key : owned) {
        const toml::node* w = want.get(key);
        const toml::node* h = table ? table->get(key) : nullptr;
        if (!w && !h) continue;
        if (!w && key == keep_empty && h->is_table() && h->as_table()->empty()) continue;
        if (w && h && toml::node_view<const toml::node>(w) == toml::node_view<const toml::node>(h)) continue;
        keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

std::map<std::string, std::string> json_strings(const nlohmann::json& value) {
    std::map<std::string, std::string> out;
    if (!value.is_object()) return out;
    for (const auto& [k, v] : value.items())
        if (v.is_string()) out[k] = v.get<std::string>();
    return out;
}

std::map<std::string, std::string> toml_strings(const toml::node* node) {
    std::map<std::string, std::string> out;
    if (const auto* t = node ? node->as_table() : nullptr)
        for (const auto& [k, v] : *t)
            if (const auto* text = v.as_string()) out[std::string(k.str())] = text->get();
    return out;
}

std::string json_text(const nlohmann::json& server, const char* key) {
    const auto it = server.find(key);
    return it != server.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The entry's launch values replaced by those of the server as a tool holds it.
void take_launch(Entry& e, std::string command, std::vector<std::string> args, std::map<std::string, std::string> env,
                 std::string url, std::map<std::string, std::string> headers, std::string cwd) {
    const bool remote = !model::trim(url).empty();
    e.transport = remote ? "http" : "stdio";
    e.url = remote ? std::move(url) : std::string();
    e.headers = remote ? std::move(headers) : std::map<std::string, std::string>{};
    e.command = remote ? std::string() : std::move(command);
    e.args = remote ? std::vector<std::string>{} : std::move(args);
    e.env = remote ? std::map<std::string, std::string>{} : std::move(env);
    e.cwd = remote ? std::string() : std::move(cwd);
    e.enabled = true;
}

}  // namespace

Held held_mcp(const paths::Paths& paths, const Entry& e, Tool tool, Files& files) {
    if (missing_project(e)) return {Held::State::NoPlace, {}, "", skipped(tool).detail};
    if (e.enabled && no_launch(e)) return {Held::State::NoPlace, {}, "", std::string(kNoLaunch)};
    if (tool == Tool::Codex) {
        const Path file = codex_file(paths, e);
        const auto& read = files.toml(file);
        if (!read.exists) return {e.enabled ? Held::State::Absent : Held::State::Same, {}, file, ""};
        if (!read.error.empty()) return {Held::State::Unreadable, {}, file, read.error};
        auto server = codex_server(read.value, e.name);
        if (!server) return {Held::State::Unreadable, {}, file, model::display(file) + ": " + server.error()};
        if (!e.enabled) return {*server ? Held::State::Differs : Held::State::Same, {}, file, ""};
        if (!*server) return {Held::State::Absent, {}, file, ""};
        auto keys = codex_differences(e, **server);
        return {keys.empty() ? Held::State::Same : Held::State::Differs, std::move(keys), file, ""};
    }
    const JsonMcpFormat& f = json_format(tool);
    const JsonServer found = find_json_server(paths, f, e, files);
    if (!found.error.empty()) return {Held::State::Unreadable, {}, found.file, found.error};
    if (!e.enabled) return {found.server ? Held::State::Differs : Held::State::Same, {}, found.file, ""};
    if (!found.server) return {Held::State::Absent, {}, found.file, ""};
    auto keys = json_differences(f, e, *found.server);
    return {keys.empty() ? Held::State::Same : Held::State::Differs, std::move(keys), found.file, ""};
}

std::expected<Entry, std::string> mcp_values(const paths::Paths& paths, const Entry& e, Tool tool, Files& files) {
    const std::string nothing = std::string(tool.display_name()) + " does not have this server, so there is nothing to take.";
    if (missing_project(e)) return std::unexpected(nothing);
    Entry out = e;
    if (tool == Tool::Codex) {
        const auto& read = files.toml(codex_file(paths, e));
        if (!read.error.empty()) return std::unexpected(read.error);
        if (!read.exists) return std::unexpected(nothing);
        auto server = codex_server(read.value, e.name);
        if (!server) return std::unexpected(server.error());
        const toml::table* t = *server ? (*server)->as_table() : nullptr;
        if (!t) return std::unexpected(nothing);
        const auto text = [&](std::string_view key) {
            const auto* v = t->get_as<std::string>(key);
            return v ? v->get() : std::string();
        };
        std::vector<std::string> args;
        if (const auto* a = t->get_as<toml::array>("args"))
            for (const auto& item : *a)
                if (const auto* s = item.as_string()) args.push_back(s->get());
        take_launch(out, text("command"), std::move(args), toml_strings(t->get("env")), text("url"),
                    toml_strings(t->get("http_headers")), text("cwd"));
        return out;
    }
    const JsonMcpFormat& f = json_format(tool);
    const JsonServer found = find_json_server(paths, f, e, files);
    if (!found.error.empty()) return std::unexpected(found.error);
    if (!found.server || !found.server->is_object()) return std::unexpected(nothing);
    const nlohmann::json& s = *found.server;
    std::string command;
    std::vector<std::string> args;
    const auto c = s.find("command");
    if (c != s.end() && c->is_array()) {
        // OpenCode: the program, then its arguments, in one array.
        bool first = true;
        for (const auto& part : *c) {
            if (!part.is_string()) continue;
            if (first) command = part.get<std::string>();
            else args.push_back(part.get<std::string>());
            first = false;
        }
    } else {
        command = json_text(s, "command");
    }
    if (!f.command_array)
        if (const auto a = s.find("args"); a != s.end() && a->is_array())
            for (const auto& part : *a)
                if (part.is_string()) args.push_back(part.get<std::string>());
    const auto env = s.find(f.env_key);
    const auto headers = s.find("headers");
    take_launch(out, std::move(command), std::move(args), env != s.end() ? json_strings(*env) : std::map<std::string, std::string>{},
                json_text(s, "url"), headers != s.end() ? json_strings(*headers) : std::map<std::string, std::string>{},
                json_text(s, "cwd"));
    return out;
}

}  // namespace corvane::sync
