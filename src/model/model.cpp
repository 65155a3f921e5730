#include "model/model.h"

#include <algorithm>
#include <ctime>
#include <iterator>
#include <set>

namespace model {

namespace {

constexpr std::array<std::string_view, 4> kToolWords{"claude", "codex", "opencode", "cursor"};
constexpr std::array<std::string_view, 4> kToolDisplay{"Claude Code", "Codex", "OpenCode", "Cursor"};
constexpr std::array<std::string_view, 4> kToolDebug{"Claude", "Codex", "OpenCode", "Cursor"};
constexpr std::array<std::string_view, 3> kEffectWords{"allow", "ask", "deny"};
constexpr std::array<std::string_view, 3> kEffectDebug{"Allow", "Ask", "Deny"};
constexpr std::array<std::string_view, 2> kScopeWords{"global", "project"};
constexpr std::array<std::string_view, 2> kScopeDebug{"Global", "Project"};
constexpr std::array<std::string_view, 4> kKindWords{"mcp", "skill", "tool", "hook"};
constexpr std::array<std::string_view, 4> kKindDebug{"Mcp", "Skill", "Tool", "Hook"};
constexpr std::array<std::string_view, 6> kFileKindWords{"mcp", "hooks", "settings", "skill", "session", "config"};
constexpr std::array<std::string_view, 6> kFileKindDebug{"Mcp", "Hooks", "Settings", "Skill", "Session", "Config"};
constexpr std::array<std::string_view, 3> kSourceWords{"rule", "remembered", "session"};
constexpr std::array<std::string_view, 3> kSourceDebug{"Rule", "Remembered", "Session"};

template <typename E, std::size_t N>
std::optional<E> find_word(const std::array<std::string_view, N>& words, std::string_view w) {
    for (std::size_t i = 0; i < N; ++i)
        if (words[i] == w) return static_cast<E>(i);
    return std::nullopt;
}

struct HostMarkers {
    Tool tool;
    std::array<std::string_view, 3> markers;
};

constexpr std::array<HostMarkers, 4> kHostMarkers{{
    {Tool::Claude, {"/claude.app/", "/library/application support/claude/", "/.claude/plugins/"}},
    {Tool::Codex, {"/chatgpt.app/", "/library/application support/chatgpt/", "/.codex/plugins/"}},
    {Tool::OpenCode, {"/opencode.app/", "/library/application support/opencode/", "/.opencode/plugins/"}},
    {Tool::Cursor, {"/cursor.app/", "/library/application support/cursor/", "/.cursor/plugins/"}},
}};

}  // namespace

std::string_view trim(std::string_view text) {
    auto is_space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<Tool> Tool::parse(std::string_view text) {
    const std::string t = ascii_lower(trim(text));
    if (t == "claude" || t == "claudecode" || t == "claude code") return Tool::Claude;
    if (t == "codex") return Tool::Codex;
    if (t == "opencode" || t == "open code" || t == "open-code") return Tool::OpenCode;
    if (t == "cursor") return Tool::Cursor;
    return std::nullopt;
}

std::optional<Tool> Tool::from_word(std::string_view w) {
    if (auto i = find_word<Value>(kToolWords, w)) return Tool(*i);
    return std::nullopt;
}
std::string_view Tool::word() const { return kToolWords[value_]; }
std::string_view Tool::display_name() const { return kToolDisplay[value_]; }
std::string_view Tool::debug_name() const { return kToolDebug[value_]; }

std::optional<PermissionEffect> PermissionEffect::parse(std::string_view text) {
    const std::string t = ascii_lower(trim(text));
    if (t == "allow" || t == "allowed") return PermissionEffect::Allow;
    if (t == "ask" || t == "prompt") return PermissionEffect::Ask;
    if (t == "deny" || t == "block" || t == "blocked") return PermissionEffect::Deny;
    return std::nullopt;
}
std::optional<PermissionEffect> PermissionEffect::from_word(std::string_view w) {
    if (auto i = find_word<Value>(kEffectWords, w)) return PermissionEffect(*i);
    return std::nullopt;
}
std::string_view PermissionEffect::word() const { return kEffectWords[value_]; }
std::string_view PermissionEffect::debug_name() const { return kEffectDebug[value_]; }

std::string_view word(Scope v) { return kScopeWords[static_cast<int>(v)]; }
std::string_view word(Kind v) { return kKindWords[static_cast<int>(v)]; }
std::string_view word(FileKind v) { return kFileKindWords[static_cast<int>(v)]; }
std::string_view word(PermissionSource v) { return kSourceWords[static_cast<int>(v)]; }
std::string_view debug_name(Scope v) { return kScopeDebug[static_cast<int>(v)]; }
std::string_view debug_name(Kind v) { return kKindDebug[static_cast<int>(v)]; }
std::string_view debug_name(FileKind v) { return kFileKindDebug[static_cast<int>(v)]; }
std::string_view debug_name(PermissionSource v) { return kSourceDebug[static_cast<int>(v)]; }
std::optional<Scope> scope_from_word(std::string_view w) { return find_word<Scope>(kScopeWords, w); }
std::optional<Kind> kind_from_word(std::string_view w) { return find_word<Kind>(kKindWords, w); }
std::optional<FileKind> file_kind_from_word(std::string_view w) { return find_word<FileKind>(kFileKindWords, w); }
std::optional<PermissionSource> permission_source_from_word(std::string_view w) {
    return find_word<PermissionSource>(kSourceWords, w);
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) { len = 3; lo = 0xA0; }
        else if (c >= 0xE1 && c <= 0xEC) len = 3;
        else if (c == 0xED) { len = 3; hi = 0x9F; }
        else if (c >= 0xEE && c <= 0xEF) len = 3;
        else if (c == 0xF0) { len = 4; lo = 0x90; }
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4) { len = 4; hi = 0x8F; }
        std::size_t valid = 0;
        if (len > 0) {
            valid = 1;
            for (std::size_t k = 1; k < len && i + k < n; ++k) {
                const unsigned char b = p[i + k];
                const unsigned char l = (k == 1) ? lo : 0x80;
                const unsigned char h = (k == 1) ? hi : 0xBF;
                if (b < l || b > h) break;
                ++valid;
            }
        }
        if (len > 0 && valid == len) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            // One replacement character per maximal invalid prefix, as the usual lossy decoders do.
            out.append("\xEF\xBF\xBD");
            i += std::max<std::size_t>(valid, 1);
        }
    }
    return out;
}

std::string display(const Path& path) { return lossy_utf8(path.native()); }

std::optional<Tool> Entry::host_tool(const Entry& entry) {
    if (entry.host_bound_to) return entry.host_bound_to;
    if (entry.kind == Kind::Mcp) return host_tool_for(entry.name);
    return std::nullopt;
}

std::string scope_key(const McpHit& hit) {
    std::string key(debug_name(hit.scope));
    key.push_back(':');
    if (hit.project) key += display(*hit.project);
    return key;
}

bool valid_name(std::string_view raw) {
    const std::string_view name = trim(raw);
    if (name.empty() || name.size() > 80) return false;
    if (name.front() == '.') return false;
    if (name.find("..") != std::string_view::npos) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_';
    });
}

std::string now_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
    return std::string(buf, n);
}

std::optional<Tool> host_tool_for(std::string_view name) {
    std::string kept;
    for (char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) kept.push_back(c);
        else if (c >= 'A' && c <= 'Z') kept.push_back(static_cast<char>(c - 'A' + 'a'));
    }
    if (kept == "computeruse" || kept == "computerusemcp") return Tool::Codex;
    return std::nullopt;
}

std::optional<Tool> host_tool_for_mcp_spec(Tool tool, std::string_view name, std::string_view command,
                                           const std::vector<std::string>& args, std::string_view url,
                                           std::string_view cwd, bool sdk) {
    if (auto host = host_tool_for(name)) return host;
    if (sdk) return tool;
    if (trim(command).empty() && trim(url).empty()) return std::nullopt;
    std::vector<std::string_view> candidates{command, cwd};
    for (const auto& a : args) candidates.push_back(a);
    const auto& markers = kHostMarkers[tool].markers;
    for (std::string_view candidate : candidates) {
        std::string normal(candidate);
        std::replace(normal.begin(), normal.end(), '\\', '/');
        normal = ascii_lower(normal);
        for (std::string_view m : markers)
            if (normal.find(m) != std::string::npos) return tool;
    }
    return std::nullopt;
}

bool path_less(const Path& a, const Path& b) {
    // A trailing separator adds an empty last component: "/p/app/" is the folder "/p/app".
    auto end_of = [](const Path& p) {
        auto end = p.end();
        if (p.begin() != end && std::prev(end)->empty()) --end;
        return end;
    };
    const auto ea = end_of(a), eb = end_of(b);
    auto ia = a.begin(), ib = b.begin();
    for (; ia != ea && ib != eb; ++ia, ++ib) {
        const int c = ia->native().compare(ib->native());
        if (c != 0) return c < 0;
    }
    return ia == ea && ib != eb;
}

// ---- JSON ----

void to_json(nlohmann::json& j, const Tool& v) { j = std::string(v.word()); }
void to_json(nlohmann::json& j, const PermissionEffect& v) { j = std::string(v.word()); }
void to_json(nlohmann::json& j, const Scope& v) { j = std::string(word(v)); }
void to_json(nlohmann::json& j, const Kind& v) { j = std::string(word(v)); }
void to_json(nlohmann::json& j, const FileKind& v) { j = std::string(word(v)); }
void to_json(nlohmann::json& j, const PermissionSource& v) { j = std::string(word(v)); }

namespace {
template <typename T>
nlohmann::json optional_json(const std::optional<T>& v) {
    if (!v) return nullptr;
    return nlohmann::json(*v);
}
nlohmann::json optional_path(const std::optional<Path>& v) {
    if (!v) return nullptr;
    return display(*v);
}
}  // namespace

void to_json(nlohmann::json& j, const Entry& e) {
    j = nlohmann::json::object();
    j["id"] = e.id;
    j["kind"] = e.kind;
    j["name"] = e.name;
    j["scope"] = e.scope;
    j["project"] = optional_json(e.project);
    j["targets"] = e.targets;
    j["host_bound_to"] = optional_json(e.host_bound_to);
    j["enabled"] = e.enabled;
    j["transport"] = e.transport;
    j["command"] = e.command;
    j["args"] = e.args;
    j["env"] = e.env;
    j["url"] = e.url;
    j["headers"] = e.headers;
    j["cwd"] = e.cwd;
    j["description"] = e.description;
    j["body"] = e.body;
    j["hook_event_claude"] = e.hook_event_claude;
    j["hook_event_cursor"] = e.hook_event_cursor;
    j["matcher"] = e.matcher;
    j["source_path"] = e.source_path;
    j["owned"] = e.owned;
    j["created_at"] = e.created_at;
    j["updated_at"] = e.updated_at;
    j["published"] = e.published;
}

void to_json(nlohmann::json& j, const SyncAction& a) {
    j = nlohmann::json::object();
    j["tool"] = optional_json(a.tool);
    j["path"] = a.path;
    j["action"] = a.action;
    j["detail"] = a.detail;
}

void to_json(nlohmann::json& j, const FoundFile& f) {
    j = nlohmann::json::object();
    j["kind"] = f.kind;
    j["tool"] = optional_json(f.tool);
    j["scope"] = f.scope;
    j["path"] = display(f.path);
    j["project"] = optional_path(f.project);
    j["bundled"] = f.bundled;
}

void to_json(nlohmann::json& j, const InstallLocation& l) {
    j = nlohmann::json::object();
    j["path"] = display(l.path);
    j["label"] = l.label;
    j["detail"] = l.detail;
    j["category"] = l.category;
}

void to_json(nlohmann::json& j, const Install& i) {
    j = nlohmann::json::object();
    j["tool"] = i.tool;
    j["label"] = i.label;
    j["present"] = i.present;
    auto paths = [](const std::vector<Path>& v) {
        nlohmann::json a = nlohmann::json::array();
        for (const auto& p : v) a.push_back(display(p));
        return a;
    };
    j["homes"] = paths(i.homes);
    j["binaries"] = paths(i.binaries);
    j["locations"] = i.locations;
}

namespace {

std::string type_name(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case nlohmann::json::value_t::string: return "string " + nlohmann::json(v).dump();
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "value";
    }
}

std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
    return "invalid type: " + type_name(v) + ", expected " + std::string(expected);
}

class EntryReader {
public:
    explicit EntryReader(const nlohmann::json& j) : j_(j) {}

    const nlohmann::json* required(const char* key) {
        auto it = j_.find(key);
        if (it == j_.end()) {
            if (error_.empty()) error_ = std::string("missing field `") + key + "`";
            return nullptr;
        }
        return &*it;
    }
    void fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
    }
    void string(const char* key, std::string& out) {
        if (const auto* v = required(key)) {
            if (v->is_string()) out = v->get<std::string>();
            else fail(invalid_type(*v, "a string"));
        }
    }
    void boolean(const char* key, bool& out) {
        if (const auto* v = required(key)) {
            if (v->is_boolean()) out = v->get<bool>();
            else fail(invalid_type(*v, "a boolean"));
        }
    }
    void strings(const char* key, std::vector<std::string>& out) {
        if (const auto* v = required(key)) {
            if (!v->is_array()) return fail(invalid_type(*v, "a sequence"));
            for (const auto& item : *v) {
                if (!item.is_string()) return fail(invalid_type(item, "a string"));
                out.push_back(item.get<std::string>());
            }
        }
    }
    void string_map(const char* key, std::map<std::string, std::string>& out) {
        auto it = j_.find(key);
        if (it == j_.end()) return;
        if (!it->is_object()) return fail(invalid_type(*it, "a map"));
        for (auto& [k, v] : it->items()) {
            if (!v.is_string()) return fail(invalid_type(v, "a string"));
            out[k] = v.get<std::string>();
        }
    }
    void optional_string(const char* key, std::optional<std::string>& out) {
        auto it = j_.find(key);
        if (it == j_.end() || it->is_null()) return;
        if (!it->is_string()) return fail(invalid_type(*it, "a string"));
        out = it->get<std::string>();
    }
    std::optional<Tool> tool_value(const nlohmann::json& v) {
        if (!v.is_string()) {
            fail(invalid_type(v, "a tool name"));
            return std::nullopt;
        }
        auto t = Tool::from_word(v.get<std::string>());
        if (!t) fail("unknown variant `" + v.get<std::string>() + "`, expected one of `claude`, `codex`, `opencode`, `cursor`");
        return t;
    }

    const std::string& error() const { return error_; }

private:
    const nlohmann::json& j_;
    std::string error_;
};

}  // namespace

std::expected<Entry, std::string> entry_from_json(const nlohmann::json& j) {
    if (!j.is_object()) return std::unexpected(invalid_type(j, "struct Entry"));
    Entry e;
    EntryReader r(j);
    r.string("id", e.id);
    if (const auto* v = r.required("kind")) {
        if (!v->is_string()) r.fail(invalid_type(*v, "a kind"));
        else if (auto k = kind_from_word(v->get<std::string>())) e.kind = *k;
        else r.fail("unknown variant `" + v->get<std::string>() + "`, expected one of `mcp`, `skill`, `tool`, `hook`");
    }
    r.string("name", e.name);
    if (const auto* v = r.required("scope")) {
        if (!v->is_string()) r.fail(invalid_type(*v, "a scope"));
        else if (auto s = scope_from_word(v->get<std::string>())) e.scope = *s;
        else r.fail("unknown variant `" + v->get<std::string>() + "`, expected `global` or `project`");
    }
    r.optional_string("project", e.project);
    if (const auto* v = r.required("targets")) {
        if (!v->is_array()) r.fail(invalid_type(*v, "a sequence"));
        else
            for (const auto& item : *v)
                if (auto t = r.tool_value(item)) e.targets.push_back(*t);
    }
    if (auto it = j.find("host_bound_to"); it != j.end() && !it->is_null()) e.host_bound_to = r.tool_value(*it);
    r.boolean("enabled", e.enabled);
    r.string("transport", e.transport);
    r.string("command", e.command);
    r.strings("args", e.args);
    r.string_map("env", e.env);
    r.string("url", e.url);
    r.string_map("headers", e.headers);
    r.string("cwd", e.cwd);
    r.string("description", e.description);
    r.string("body", e.body);
    r.string("hook_event_claude", e.hook_event_claude);
    r.string("hook_event_cursor", e.hook_event_cursor);
    r.string("matcher", e.matcher);
    r.string("source_path", e.source_path);
    r.boolean("owned", e.owned);
    r.string("created_at", e.created_at);
    r.string("updated_at", e.updated_at);
    if (auto it = j.find("published"); it != j.end()) {
        if (it->is_boolean()) e.published = it->get<bool>();
        else r.fail(invalid_type(*it, "a boolean"));
    }
    if (!r.error().empty()) return std::unexpected(r.error());
    return e;
}

std::expected<Registry, std::string> registry_from_json(const nlohmann::json& j) {
    if (!j.is_object()) return std::unexpected(invalid_type(j, "struct Registry"));
    auto it = j.find("entries");
    if (it == j.end()) return std::unexpected("missing field `entries`");
    if (!it->is_array()) return std::unexpected(invalid_type(*it, "a sequence"));
    Registry reg;
    for (const auto& item : *it) {
        auto e = entry_from_json(item);
        if (!e) return std::unexpected(e.error());
        reg.entries.push_back(std::move(*e));
    }
    return reg;
}

std::string without_parser_echo(std::string message) {
    const auto start = message.find("; last read: '");
    if (start == std::string::npos) return message;
    const auto expected = message.rfind("'; expected ");
    if (expected != std::string::npos && expected > start) message.erase(start, expected + 1 - start);
    else message.erase(start);
    return message;
}

std::expected<nlohmann::json, std::string> parse_json_no_duplicates(std::string_view text) {
    // Track the keys seen in each open object; the parser callback sees keys in file order.
    std::vector<std::set<std::string>> open_objects;
    std::string duplicate;
    auto callback = [&](int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) open_objects.emplace_back();
        else if (event == E::object_end) {
            if (!open_objects.empty()) open_objects.pop_back();
        } else if (event == E::key && !open_objects.empty()) {
            const std::string key = parsed.get<std::string>();
            if (!open_objects.back().insert(key).second && duplicate.empty()) duplicate = key;
        }
        return true;
    };
    try {
        auto value = nlohmann::json::parse(text.begin(), text.end(), callback);
        if (!duplicate.empty()) return std::unexpected("duplicate field `" + duplicate + "`");
        return value;
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(without_parser_echo(e.what()));
    }
}

}  // namespace model
