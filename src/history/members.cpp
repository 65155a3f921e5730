// Undo by member: the tools rewrite their own files (Claude Code saves its counters and project
// list into ~/.claude.json at every start), so a file Velmora wrote is seldom byte for byte as it
// left it. What Velmora wrote are members of the file: a server, a hook, a rule. Those members are
// found by comparing the file before the change with the file as written, checked in the file as
// it is now, and put back by a text-level edit that keeps every other byte.
#include <algorithm>
#include <set>
#include <sstream>

#include "history/internal.h"
#include "paths/json_edit.h"
#include "paths/toml.h"
#include "sync/toml_edit.h"

namespace history::detail {

namespace {

using nlohmann::ordered_json;
namespace json_edit = paths::json_edit;
namespace toml_edit = corvane::sync::toml_edit;

enum class Kind { Server, Hook, Rule, Setting };

// Where the entries Velmora writes sit in the tools' files ("*": any key). A path that matches is
// one member; a path that leads on to a longer pattern is walked into. An array at a member's
// place holds members of its own: each element (a rule, a hook group) counts by its value.
struct Pattern {
    std::vector<std::string_view> at;
    Kind kind;
};
const std::vector<Pattern>& patterns() {
    static const std::vector<Pattern> all = {
        {{"mcpServers", "*"}, Kind::Server},                     // Claude Code, Cursor, .mcp.json
        {{"projects", "*", "mcpServers", "*"}, Kind::Server},    // Claude Code's project servers
        {{"mcp", "servers", "*"}, Kind::Server},                 // OpenCode, nested
        {{"mcp", "*"}, Kind::Server},                            // OpenCode, direct
        {{"mcp_servers", "*"}, Kind::Server},                    // Codex
        {{"hooks", "*"}, Kind::Hook},                            // Claude Code and Cursor, per event
        {{"permissions", "*"}, Kind::Rule},                      // Claude Code and Cursor, per effect
        {{"permission", "*", "*"}, Kind::Rule},                  // OpenCode, per tool and pattern
        {{"permission", "*"}, Kind::Rule},                       // OpenCode, per tool
    };
    return all;
}

bool key_matches(std::string_view pattern, const std::string& key) { return pattern == "*" || pattern == key; }

// The pattern `at` is, or none; true in `leads_on` when a longer pattern starts with `at`.
const Pattern* pattern_of(const std::vector<std::string>& at, bool& leads_on) {
    leads_on = false;
    const Pattern* found = nullptr;
    for (const auto& p : patterns()) {
        if (p.at.size() < at.size()) continue;
        bool prefix = true;
        for (std::size_t i = 0; i < at.size() && prefix; ++i) prefix = key_matches(p.at[i], at[i]);
        if (!prefix) continue;
        if (p.at.size() == at.size()) {
            if (!found) found = &p;
        } else {
            leads_on = true;
        }
    }
    return found;
}

// Values compared as the tools read them: the order of an object's keys does not count.
bool same(const ordered_json& a, const ordered_json& b) {
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !same(*it, *other)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

const ordered_json* value_at(const ordered_json& root, const std::vector<std::string>& at) {
    const ordered_json* v = &root;
    for (const auto& key : at) {
        if (!v->is_object()) return nullptr;
        auto it = v->find(key);
        if (it == v->end()) return nullptr;
        v = &*it;
    }
    return v;
}

bool same_or_absent(const ordered_json* a, const ordered_json* b) {
    if (!a || !b) return !a && !b;
    return same(*a, *b);
}

void walk(const ordered_json* before, const ordered_json* after, std::vector<std::string>& at, std::vector<Member>& out) {
    if (same_or_absent(before, after)) return;
    static const ordered_json empty = ordered_json::object();
    bool leads_on = false;
    const Pattern* pattern = pattern_of(at, leads_on);
    const bool objects = (!before || before->is_object()) && (!after || after->is_object());
    // Walked into: objects on the way to the places of entries (a project Velmora added a server
    // to, even when it made the project's object), and objects that are no entry's place.
    if (objects && (leads_on || (!pattern && before && after))) {
        const ordered_json& b = before ? *before : empty;
        const ordered_json& a = after ? *after : empty;
        std::vector<std::string> keys;
        for (auto it = b.begin(); it != b.end(); ++it) keys.push_back(it.key());
        for (auto it = a.begin(); it != a.end(); ++it)
            if (!b.contains(it.key())) keys.push_back(it.key());
        for (const auto& key : keys) {
            auto x = b.find(key), y = a.find(key);
            at.push_back(key);
            walk(x == b.end() ? nullptr : &*x, y == a.end() ? nullptr : &*y, at, out);
            at.pop_back();
        }
        return;
    }
    Member m;
    m.at = at;
    m.elements = before && after && before->is_array() && after->is_array();
    m.kind = pattern ? static_cast<int>(pattern->kind) : static_cast<int>(Kind::Setting);
    out.push_back(std::move(m));
}

std::string joined_path(const std::vector<std::string>& at) {
    std::string out;
    for (const auto& k : at) out += (out.empty() ? "" : ".") + k;
    return out;
}

// "the server github", "the rule Bash(git status)", "a PreToolUse hook", "the setting theme".
std::string member_name(const Member& m, const ordered_json* element) {
    switch (static_cast<Kind>(m.kind)) {
        case Kind::Server: return "the server " + m.at.back();
        case Kind::Hook: return "a " + m.at.back() + " hook";
        case Kind::Rule:
            if (element && element->is_string()) return "the rule " + element->get<std::string>();
            if (m.at.size() >= 3) return "the rule " + m.at[1] + " " + m.at[2];
            return "the " + m.at.back() + " rules";
        case Kind::Setting: break;
    }
    return "the setting " + joined_path(m.at);
}

std::expected<ordered_json, std::string> parse_value(std::string_view text) {
    // Comments and trailing commas (JSONC, OpenCode) read as blanks; white space only is empty.
    const std::string clean = json_edit::blank_comments(text, true);
    if (clean.find_first_not_of(" \t\r\n") == std::string::npos) return ordered_json::object();
    ordered_json value = ordered_json::parse(clean, nullptr, false);
    if (value.is_discarded()) return std::unexpected(std::string("does not parse"));
    return value;
}

// The elements of `from` that `minus` does not hold (as many times as it does not).
std::vector<std::pair<std::size_t, const ordered_json*>> only_in(const ordered_json& from, const ordered_json& minus) {
    std::vector<bool> used(minus.size());
    std::vector<std::pair<std::size_t, const ordered_json*>> out;
    for (std::size_t i = 0; i < from.size(); ++i) {
        bool found = false;
        for (std::size_t j = 0; j < minus.size() && !found; ++j)
            if (!used[j] && same(from[i], minus[j])) used[j] = found = true;
        if (!found) out.emplace_back(i, &from[i]);
    }
    return out;
}

using Parsed = std::shared_ptr<const ordered_json>;

std::expected<Parsed, std::string> parse_cached(std::string_view text, ParseCache* cache) {
    if (cache)
        for (auto it = cache->entries.begin(); it != cache->entries.end(); ++it)
            if (it->first == text) return it->second;
    auto value = parse_value(text);
    if (!value) return std::unexpected(value.error());
    auto parsed = std::make_shared<const ordered_json>(std::move(*value));
    if (cache) {
        constexpr std::size_t kKept = 6;
        if (cache->entries.size() >= kKept) cache->entries.erase(cache->entries.begin());
        cache->entries.emplace_back(std::string(text), parsed);
    }
    return parsed;
}

json_edit::Pointer pointer(const std::vector<std::string>& at) { return json_edit::Pointer(at.begin(), at.end()); }

json_edit::Options options_for(std::string_view path) {
    const std::string name = Path(path).filename().native();
    return {.trailing_commas = name.starts_with("opencode")};
}

std::expected<std::string, MemberRefusal> restore_json(std::string_view path, std::string_view before_text,
                                                       std::string_view after_text, const std::string& now_text,
                                                       ParseCache* cache, bool check_only) {
    auto before_parsed = parse_cached(before_text, cache), after_parsed = parse_cached(after_text, cache),
         now_parsed = parse_cached(now_text, cache);
    if (!before_parsed || !after_parsed || !now_parsed) return std::unexpected(MemberRefusal{});
    const ordered_json* before = before_parsed->get();
    const ordered_json* after = after_parsed->get();
    const ordered_json* now = now_parsed->get();
    if (!before->is_object() || !after->is_object() || !now->is_object()) return std::unexpected(MemberRefusal{});
    std::vector<Member> members;
    std::vector<std::string> at;
    walk(before, after, at, members);
    // Every member is checked before the text is touched.
    std::vector<std::string> changed;
    std::vector<std::vector<std::string>> changed_at;
    for (const auto& m : members) {
        const ordered_json* a = value_at(*after, m.at);
        const ordered_json* n = value_at(*now, m.at);
        const ordered_json* b = value_at(*before, m.at);
        if (!m.elements) {
            if (!same_or_absent(a, n)) changed.push_back(member_name(m, nullptr));
        } else if (!n || !n->is_array()) {
            changed.push_back(member_name(m, nullptr));
        } else {
            for (const auto& [index, element] : only_in(*a, *b))
                if (only_in(ordered_json::array({*element}), *n).size() == 1) changed.push_back(member_name(m, element));
        }
        changed_at.resize(changed.size(), m.at);
    }
    if (!changed.empty()) return std::unexpected(MemberRefusal{std::move(changed), std::move(changed_at)});
    if (check_only) return std::string();
    auto edited = json_edit::edit(now_text, options_for(path), [&](json_edit::Document& doc) -> std::expected<void, std::string> {
        for (const auto& m : members) {
            const ordered_json* b = value_at(*before, m.at);
            if (m.elements) {
                const ordered_json* a = value_at(*after, m.at);
                const ordered_json* present = value_at(doc.value(), m.at);
                if (!present || !present->is_array()) return std::unexpected("the " + joined_path(m.at) + " list moved");
                ordered_json result = *present;
                // Out go the elements the change added, back come the ones it took out, each at its
                // old place where the array is still long enough.
                for (const auto& [index, element] : only_in(*a, *b)) {
                    for (std::size_t i = 0; i < result.size(); ++i)
                        if (same(result[i], *element)) {
                            result.erase(i);
                            break;
                        }
                }
                for (const auto& [index, element] : only_in(*b, *a))
                    if (only_in(ordered_json::array({*element}), result).size() == 1)  // not put back by hand already
                        result.insert(result.begin() + static_cast<std::ptrdiff_t>(std::min(index, result.size())), *element);
                if (auto set = doc.set(pointer(m.at), result); !set) return set;
                continue;
            }
            if (b) {
                if (auto set = doc.set(pointer(m.at), *b); !set) return set;
                continue;
            }
            if (auto erased = doc.erase(pointer(m.at)); !erased) return erased;
            // Objects the change made on the way to its member go with it once they are empty.
            std::vector<std::string> parent = m.at;
            for (parent.pop_back(); !parent.empty(); parent.pop_back()) {
                const ordered_json* left = value_at(doc.value(), parent);
                if (value_at(*before, parent) || !left || !left->is_object() || !left->empty()) break;
                if (auto erased_parent = doc.erase(pointer(parent)); !erased_parent) return erased_parent;
            }
        }
        return {};
    });
    if (!edited) return std::unexpected(MemberRefusal{{}, {}, edited.error()});
    return *edited;
}

// TOML values written back as the editor writes a server's keys.
std::string render_toml(const toml::node& node) {
    if (auto s = node.as_string()) return toml_edit::quote(s->get());
    if (auto i = node.as_integer()) return std::to_string(i->get());
    if (auto b = node.as_boolean()) return b->get() ? "true" : "false";
    if (auto a = node.as_array()) {
        std::string out = "[";
        for (std::size_t i = 0; i < a->size(); ++i) out += (i ? ", " : "") + render_toml(*a->get(i));
        return out + "]";
    }
    if (auto t = node.as_table()) {
        std::vector<std::pair<std::string, std::string>> items;
        for (const auto& [key, value] : *t) items.emplace_back(std::string(key.str()), render_toml(value));
        return toml_edit::render_inline_table(items);
    }
    std::ostringstream out;  // floats, dates and times as TOML writes them
    node.visit([&](const auto& value) { out << toml::toml_formatter(value); });
    return out.str();
}

const toml::table* server_table(const toml::table& root, const std::string& name) {
    const toml::table* servers = root["mcp_servers"].as_table();
    return servers ? (*servers)[name].as_table() : nullptr;
}

bool same_node(const toml::node* a, const toml::node* b) {
    if (!a || !b) return !a && !b;
    return render_toml(*a) == render_toml(*b);
}

std::expected<std::string, MemberRefusal> restore_toml(std::string_view before_text, std::string_view after_text,
                                                       const std::string& now_text, bool check_only) {
    auto before = paths::parse_toml(before_text), after = paths::parse_toml(after_text), now = paths::parse_toml(now_text);
    if (!before || !after || !now) return std::unexpected(MemberRefusal{});
    // Velmora writes only servers into Codex's config; a change of anything else is put back
    // only with the whole file.
    for (const auto* side : {&*before, &*after})
        for (const auto& [key, value] : *side) {
            if (key.str() == "mcp_servers") continue;
            const toml::node* b = before->get(key.str());
            const toml::node* a = after->get(key.str());
            if (!same_node(b, a) || !b) return std::unexpected(MemberRefusal{});
        }
    std::vector<std::string> names;
    for (const auto* side : {&*before, &*after})
        if (const toml::table* servers = (*side)["mcp_servers"].as_table())
            for (const auto& [key, value] : *servers)
                if (std::find(names.begin(), names.end(), key.str()) == names.end()) names.emplace_back(key.str());
    std::vector<std::string> changed, touched;
    std::vector<std::vector<std::string>> changed_at;
    for (const auto& name : names) {
        const toml::table* b = server_table(*before, name);
        const toml::table* a = server_table(*after, name);
        if (same_node(b, a)) continue;
        if (!same_node(a, server_table(*now, name))) {
            changed.push_back("the server " + name);
            changed_at.push_back({"mcp_servers", name});
        }
        touched.push_back(name);
    }
    if (!changed.empty()) return std::unexpected(MemberRefusal{std::move(changed), std::move(changed_at)});
    if (check_only) return std::string();
    std::string text = now_text;
    for (const auto& name : touched) {
        const toml::table* b = server_table(*before, name);
        std::expected<std::string, std::string> edited;
        if (!b) {
            edited = toml_edit::remove_server(text, name);
        } else {
            std::vector<toml_edit::KeyLine> lines;
            for (const auto& [key, value] : *b) lines.emplace_back(std::string(key.str()), render_toml(value));
            std::vector<std::string> drop;
            if (const toml::table* n = server_table(*now, name))
                for (const auto& [key, value] : *n)
                    if (!b->contains(key.str())) drop.emplace_back(key.str());
            edited = toml_edit::set_server(text, name, lines, drop);
        }
        if (!edited) return std::unexpected(MemberRefusal{{}, {}, edited.error()});
        text = std::move(*edited);
    }
    return text;
}

}  // namespace

bool empty_document(std::string_view text) {
    if (json_edit::blank_comments(text, false) != text) return false;
    const ordered_json value = ordered_json::parse(text, nullptr, false);
    return value.is_object() && value.empty();
}

MemberFormat member_format(std::string_view path) {
    const Path p(path);
    const std::string ext = p.extension().native();
    if (ext == ".json" || ext == ".jsonc") return MemberFormat::Json;
    if (ext == ".toml") return MemberFormat::Toml;
    return MemberFormat::Whole;
}

std::vector<std::vector<std::string>> member_paths(std::string_view path, std::string_view before_text,
                                                  std::string_view after_text, ParseCache* cache) {
    std::vector<std::vector<std::string>> out;
    if (member_format(path) == MemberFormat::Toml) {
        auto before = paths::parse_toml(before_text), after = paths::parse_toml(after_text);
        if (!before || !after) return out;
        for (const auto* side : {&*before, &*after})
            if (const toml::table* servers = (*side)["mcp_servers"].as_table())
                for (const auto& [key, value] : *servers) {
                    std::vector<std::string> at{"mcp_servers", std::string(key.str())};
                    if (!same_node(server_table(*before, at[1]), server_table(*after, at[1])) &&
                        std::find(out.begin(), out.end(), at) == out.end())
                        out.push_back(std::move(at));
                }
        return out;
    }
    auto before = parse_cached(before_text, cache), after = parse_cached(after_text, cache);
    if (!before || !after) return out;
    std::vector<Member> members;
    std::vector<std::string> at;
    walk(before->get(), after->get(), at, members);
    for (auto& m : members) out.push_back(std::move(m.at));
    return out;
}

std::expected<std::string, MemberRefusal> restore_members(std::string_view path, std::string_view before,
                                                          std::string_view after, const std::string& now,
                                                          ParseCache* cache, bool check_only) {
    switch (member_format(path)) {
        case MemberFormat::Json: return restore_json(path, before, after, now, cache, check_only);
        case MemberFormat::Toml: return restore_toml(before, after, now, check_only);
        case MemberFormat::Whole: break;
    }
    return std::unexpected(MemberRefusal{});
}

}  // namespace history::detail
