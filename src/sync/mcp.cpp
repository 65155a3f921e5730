// MCP server writers: one shared mechanism for the three JSON tools, driven by a table of where
// each tool keeps its servers and in what shape, plus the Codex writer over config.toml.
#include <array>
#include <system_error>

#include "paths/paths.h"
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
};

Path opencode_project_file(const Path& project) {
    std::error_code ec;
    const Path json = project / "opencode.json";
    const Path jsonc = project / "opencode.jsonc";
    if (fs::exists(jsonc, ec) && !fs::exists(json, ec)) return jsonc;
    return json;
}

const JsonMcpFormat kClaude{
    Tool::Claude, [](const paths::Paths& p) { return p.claude_json; },
    [](const Path& project) { return project / ".mcp.json"; }, "Claude Code config does not exist.",
    {"mcpServers", nullptr}, "http", "stdio", false, "env"};
const JsonMcpFormat kCursor{
    Tool::Cursor, [](const paths::Paths& p) { return p.cursor_mcp; },
    [](const Path& project) { return project / ".cursor" / "mcp.json"; }, "Cursor config does not exist.",
    {"mcpServers", nullptr}, nullptr, nullptr, false, "env"};
const JsonMcpFormat kOpenCode{
    Tool::OpenCode, [](const paths::Paths& p) { return p.opencode_config_file(); }, opencode_project_file,
    "OpenCode config does not exist.", {"mcp", "servers"}, "remote", "local", true, "environment"};

bool missing_project(const Entry& e) { return project_missing(e); }

// A file this writer creates holds the server's secret values (environment, headers): readable
// by the owner only. An existing file keeps its own mode.
std::optional<mode_t> new_file_mode(bool exists, const Entry& e) {
    if (exists || (e.env.empty() && e.headers.empty())) return std::nullopt;
    return 0600;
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

Result write_json_mcp(const JsonMcpFormat& f, const paths::Paths& paths, const Entry& e, bool remove) {
    if (missing_project(e)) return Actions{skipped(f.tool)};
    if (!remove && no_launch(e)) return Actions{{f.tool, "", "skipped", std::string(kNoLaunch)}};
    const Path file = e.scope == model::Scope::Project ? f.project_file(Path(*e.project)) : f.global_file(paths);
    std::error_code ec;
    const bool exists = fs::exists(file, ec);
    if (remove && !exists) return Actions{{f.tool, model::display(file), "absent", f.absent}};

    if (auto b = paths::backup_file(paths.store, file); !b) return std::unexpected(b.error());
    auto tree = paths::read_json_ordered(file);
    if (!tree) return std::unexpected(tree.error());

    ordered_json* servers = &ensure_obj(*tree, f.container[0]);
    if (f.container[1]) {
        // An older definition stored one level higher must not linger (but never drop the
        // servers object itself for a server that happens to share its name). Erase first:
        // erasing moves the other keys, so no reference into the object is held across it.
        if (e.name != f.container[1]) servers->erase(e.name);
        servers = &ensure_obj(*servers, f.container[1]);
    }
    if (remove) servers->erase(e.name);
    else (*servers)[e.name] = definition(f, e);

    if (auto w = paths::write_json(file, *tree, new_file_mode(exists, e)); !w) return std::unexpected(w.error());
    return Actions{{f.tool, model::display(file), "updated", "Config rewritten."}};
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

Result write_claude_mcp(const paths::Paths& paths, const Entry& entry, bool remove) {
    return write_json_mcp(kClaude, paths, entry, remove);
}
Result write_cursor_mcp(const paths::Paths& paths, const Entry& entry, bool remove) {
    return write_json_mcp(kCursor, paths, entry, remove);
}
Result write_opencode_mcp(const paths::Paths& paths, const Entry& entry, bool remove) {
    return write_json_mcp(kOpenCode, paths, entry, remove);
}

Result write_codex_mcp(const paths::Paths& paths, const Entry& e, bool remove) {
    if (missing_project(e)) return Actions{skipped(Tool::Codex)};
    if (!remove && no_launch(e)) return Actions{{Tool::Codex, "", "skipped", std::string(kNoLaunch)}};
    const Path file = e.scope == model::Scope::Project ? Path(*e.project) / ".codex" / "config.toml" : paths.codex_config;
    std::error_code ec;
    const bool exists = fs::exists(file, ec);
    if (remove && !exists) return Actions{{Tool::Codex, model::display(file), "absent", "Codex config does not exist."}};

    if (auto b = paths::backup_file(paths.store, file); !b) return std::unexpected(b.error());
    std::string text;
    if (exists) {
        auto read = paths::read_text(file);
        if (!read) return std::unexpected(read.error());
        text = std::move(*read);
    }
    auto edited = remove ? toml_edit::remove_server(text, e.name) : toml_edit::set_server(text, e.name, codex_lines(e), codex_other_transport_keys(e));
    if (!edited) return std::unexpected(edited.error());
    if (auto w = paths::atomic_write(file, *edited, new_file_mode(exists, e)); !w) return std::unexpected(w.error());
    return Actions{{Tool::Codex, model::display(file), remove ? "removed" : "updated", "MCP server " + e.name}};
}

Result write_mcp(Tool tool, const paths::Paths& paths, const Entry& entry, bool remove) {
    switch (tool) {
        case Tool::Claude: return write_claude_mcp(paths, entry, remove);
        case Tool::Cursor: return write_cursor_mcp(paths, entry, remove);
        case Tool::Codex: return write_codex_mcp(paths, entry, remove);
        case Tool::OpenCode: return write_opencode_mcp(paths, entry, remove);
    }
    return Actions{};
}

Result repair_host_owned_mcp(const paths::Paths& paths, const Entry& entry, Tool host) {
    Actions actions;
    for (Tool tool : {Tool::Claude, Tool::Cursor, Tool::Codex, Tool::OpenCode}) {
        if (tool == host) continue;
        auto done = write_mcp(tool, paths, entry, true);
        if (!done) return std::unexpected(done.error());
        actions.insert(actions.end(), done->begin(), done->end());
    }
    actions.push_back({host, "", "kept",
                       "This integration is managed by " + std::string(host.display_name()) + ". Its settings stay there."});
    return actions;
}

}  // namespace corvane::sync
