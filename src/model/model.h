// The shared vocabulary: the four served tools, scopes, kinds, the registry entry and the
// records a discovery scan produces, plus the small rules several modules apply alike.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace model {

using Path = std::filesystem::path;

// An enumeration with its JSON word and capitalised debug name. Values keep declared order.
class Tool {
public:
    enum Value : std::uint8_t { Claude, Codex, OpenCode, Cursor };
    static constexpr std::array<Value, 4> all{Claude, Codex, OpenCode, Cursor};

    constexpr Tool() = default;
    constexpr Tool(Value v) : value_(v) {}
    constexpr operator Value() const { return value_; }

    // Lenient reading of user text ("Claude Code", "open-code", ...).
    static std::optional<Tool> parse(std::string_view text);
    // Strict reading of the JSON word.
    static std::optional<Tool> from_word(std::string_view word);
    std::string_view word() const;          // "claude"
    std::string_view display_name() const;  // "Claude Code"
    std::string_view debug_name() const;    // "Claude"

private:
    Value value_ = Claude;
};

enum class Scope : std::uint8_t { Global, Project };
enum class Kind : std::uint8_t { Mcp, Skill, Tool, Hook };
enum class FileKind : std::uint8_t { Mcp, Hooks, Settings, Skill, Session, Config };
enum class PermissionSource : std::uint8_t { Rule, Remembered, Session };

class PermissionEffect {
public:
    enum Value : std::uint8_t { Allow, Ask, Deny };
    static constexpr std::array<Value, 3> all{Allow, Ask, Deny};

    constexpr PermissionEffect() = default;
    constexpr PermissionEffect(Value v) : value_(v) {}
    constexpr operator Value() const { return value_; }

    static std::optional<PermissionEffect> parse(std::string_view text);
    static std::optional<PermissionEffect> from_word(std::string_view word);
    std::string_view word() const;
    std::string_view debug_name() const;

private:
    Value value_ = Allow;
};

std::string_view word(Scope v);
std::string_view word(Kind v);
std::string_view word(FileKind v);
std::string_view word(PermissionSource v);
std::string_view debug_name(Scope v);
std::string_view debug_name(Kind v);
std::string_view debug_name(FileKind v);
std::string_view debug_name(PermissionSource v);
std::optional<Scope> scope_from_word(std::string_view w);
std::optional<Kind> kind_from_word(std::string_view w);
std::optional<FileKind> file_kind_from_word(std::string_view w);
std::optional<PermissionSource> permission_source_from_word(std::string_view w);

// A path's text as the platform shows it: invalid UTF-8 replaced by U+FFFD.
std::string display(const Path& path);
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

struct Entry {
    std::string id;
    Kind kind = Kind::Mcp;
    std::string name;
    Scope scope = Scope::Global;
    std::optional<std::string> project;
    std::vector<Tool> targets;
    std::optional<Tool> host_bound_to;
    bool enabled = true;
    std::string transport;
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string url;
    std::map<std::string, std::string> headers;
    std::string cwd;
    std::string description;
    std::string body;
    std::string hook_event_claude;
    std::string hook_event_cursor;
    std::string matcher;
    std::string source_path;
    bool owned = false;
    std::string created_at;
    std::string updated_at;
    // Whether the saved version was published to the tools: false after saving in Velmora only
    // (adopting, "Save to Velmora"), true after publishing. Registries written before it was
    // kept read as published.
    bool published = true;

    bool operator==(const Entry&) const = default;

    // `host_bound_to` when set, else for an MCP entry the host named by its name.
    static std::optional<Tool> host_tool(const Entry& entry);
};

struct Registry {
    std::vector<Entry> entries;
    bool operator==(const Registry&) const = default;
};

struct SyncAction {
    std::optional<Tool> tool;
    std::string path;
    std::string action;
    std::string detail;
    bool operator==(const SyncAction&) const = default;
};

struct FoundFile {
    FileKind kind = FileKind::Config;
    std::optional<Tool> tool;
    Scope scope = Scope::Global;
    Path path;
    std::optional<Path> project;
    bool bundled = false;
    bool operator==(const FoundFile&) const = default;
};

struct InstallLocation {
    Path path;
    std::string label;
    std::string detail;
    std::string category;  // "state", "data", "cli", "app"
    bool operator==(const InstallLocation&) const = default;
};

struct Install {
    Tool tool;
    std::string label;
    bool present = false;
    std::vector<Path> homes;
    std::vector<Path> binaries;
    std::vector<InstallLocation> locations;
    bool operator==(const Install&) const = default;
};

struct McpHit {
    std::string name;
    Tool tool;
    Scope scope = Scope::Global;
    std::optional<Path> project;
    Path path;
    std::string transport;
    std::string command;
    std::vector<std::string> args;
    std::string url;
    std::string cwd;
    std::vector<std::string> env_keys;
    std::vector<std::string> header_keys;
    bool enabled = true;
    std::optional<Tool> host_bound_to;
    bool operator==(const McpHit&) const = default;
};

struct SkillHit {
    std::string name;
    std::optional<Tool> tool;
    Scope scope = Scope::Global;
    std::optional<Path> project;
    Path path;
    std::string description;
    bool bundled = false;
    bool operator==(const SkillHit&) const = default;
};

struct HookHit {
    std::optional<Tool> tool;
    Scope scope = Scope::Global;
    std::optional<Path> project;
    Path path;
    std::string event;    // "PreToolUse", "stop"
    std::string matcher;  // which tools' calls it runs for (Claude Code); empty for all
    std::string command;
    bool operator==(const HookHit&) const = default;
};

struct PermissionHit {
    PermissionEffect effect;
    std::string rule;
    PermissionSource source = PermissionSource::Rule;
    Tool tool;
    Scope scope = Scope::Global;
    std::optional<Path> project;
    Path path;
    bool operator==(const PermissionHit&) const = default;
};

struct Report {
    Path home;
    Path store;
    bool deep = false;
    bool protected_locations_skipped = false;
    bool truncated = false;
    std::uint64_t scanned_dirs = 0;
    std::vector<Install> installs;
    std::vector<FoundFile> files;
    std::vector<McpHit> mcps;
    std::vector<SkillHit> skills;
    std::vector<HookHit> hooks;
    std::vector<SkillHit> commands;  // command files ("<name>.md") in the tools' command folders
    std::vector<PermissionHit> permissions;
    std::vector<Path> projects;
    bool operator==(const Report&) const = default;
};

// "{Scope debug name}:{project display text}"
std::string scope_key(const McpHit& hit);

// Trimmed name, 1..80 bytes of [A-Za-z0-9._-], no leading ".", no "..".
bool valid_name(std::string_view name);
// Local wall-clock time "%Y-%m-%d %H:%M".
std::string now_stamp();
// Codex owns "computer use" servers whatever tool lists them.
std::optional<Tool> host_tool_for(std::string_view name);
std::optional<Tool> host_tool_for_mcp_spec(Tool tool, std::string_view name, std::string_view command,
                                           const std::vector<std::string>& args, std::string_view url,
                                           std::string_view cwd, bool sdk);

// OpenCode keeps MCP servers directly under "mcp" (its documented form) and also reads
// "mcp" → "servers" → NAME, converting those to the former, both side by side. A name in both
// places resolves to the direct one: OpenCode takes every direct member first and skips a
// nested server whose name is already taken (normalizeMcp in packages/opencode/src/config/
// v2-compat.ts of the opencode repository). "servers" is a server itself rather than the
// container when it is shaped like one.
enum class OpenCodePlace : std::uint8_t { Direct, Nested };

// A server's own shape: a "type", "enabled", "command" or "url" that is not an object (the
// container may hold servers of those names, whose values are objects).
template <class Json>
bool opencode_server_shaped(const Json& value) {
    if (!value.is_object()) return false;
    for (const char* key : {"type", "enabled", "command", "url"}) {
        const auto it = value.find(key);
        if (it != value.end() && !it->is_object()) return true;
    }
    return false;
}

// Whether "mcp" holds a "servers" container.
template <class Json>
bool opencode_has_container(const Json& mcp) {
    if (!mcp.is_object()) return false;
    const auto it = mcp.find("servers");
    return it != mcp.end() && it->is_object() && !opencode_server_shaped(*it);
}

// Where the server OpenCode runs under `name` stands in an "mcp" object, if anywhere.
template <class Json>
std::optional<OpenCodePlace> opencode_server_place(const Json& mcp, const std::string& name) {
    if (!mcp.is_object()) return std::nullopt;
    const bool container = opencode_has_container(mcp);
    if (const auto it = mcp.find(name); it != mcp.end() && it->is_object() && !(container && name == "servers"))
        return OpenCodePlace::Direct;
    if (container) {
        const auto& servers = *mcp.find("servers");
        if (const auto it = servers.find(name); it != servers.end() && it->is_object()) return OpenCodePlace::Nested;
    }
    return std::nullopt;
}

// The servers OpenCode runs from an "mcp" object, each name once where it resolves: the direct
// ones in the object's order, then the nested ones not shadowed by a direct one.
template <class Json>
std::vector<std::pair<std::string, const Json*>> opencode_servers(const Json& mcp) {
    std::vector<std::pair<std::string, const Json*>> out;
    if (!mcp.is_object()) return out;
    const bool container = opencode_has_container(mcp);
    for (const auto& [name, value] : mcp.items())
        if (value.is_object() && !(container && name == "servers")) out.emplace_back(name, &value);
    if (!container) return out;
    for (const auto& [name, value] : mcp.find("servers")->items())
        if (value.is_object() && opencode_server_place(mcp, name) == OpenCodePlace::Nested) out.emplace_back(name, &value);
    return out;
}

// Byte-wise, component-by-component path order (used for project lists).
bool path_less(const Path& a, const Path& b);

std::string_view trim(std::string_view text);
std::string ascii_lower(std::string_view text);

// JSON: the lower-case words; Entry with its 25 keys in declared order.
void to_json(nlohmann::json& j, const Tool& v);
void to_json(nlohmann::json& j, const PermissionEffect& v);
void to_json(nlohmann::json& j, const Scope& v);
void to_json(nlohmann::json& j, const Kind& v);
void to_json(nlohmann::json& j, const FileKind& v);
void to_json(nlohmann::json& j, const PermissionSource& v);
void to_json(nlohmann::json& j, const Entry& e);
void to_json(nlohmann::json& j, const SyncAction& a);
void to_json(nlohmann::json& j, const FoundFile& f);
void to_json(nlohmann::json& j, const InstallLocation& l);
void to_json(nlohmann::json& j, const Install& i);

// Reads an Entry from a JSON object: missing required keys fail with
// "missing field `{key}`", wrong types with "invalid type: ...", unknown keys ignored.
// (Repeated keys are caught by the text parser, see `parse_object_strict`.)
std::expected<Entry, std::string> entry_from_json(const nlohmann::json& j);
std::expected<Registry, std::string> registry_from_json(const nlohmann::json& j);

// A JSON parser message without its "last read: '…'" echo of the text, which can hold a secret
// (a token in "env" or "headers") and would otherwise reach the page. Line and column stay.
std::string without_parser_echo(std::string message);

// Parses JSON text, failing with "duplicate field `{key}`" when an object repeats a key.
std::expected<nlohmann::json, std::string> parse_json_no_duplicates(std::string_view text);

}  // namespace model
