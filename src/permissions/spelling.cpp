#include "permissions/spelling.h"

#include <array>
#include <vector>

namespace permissions {

using model::Tool;

namespace {

// Why a tool gets no copy of a rule (shown to the user as the action's detail).
constexpr std::string_view kCursorNoArguments =
    "Cursor cannot limit a command to no arguments, so this rule was not copied there.";
constexpr std::string_view kCursorFirstWord =
    "Cursor matches the first word of a command on its own, so this rule was not copied there.";
constexpr std::string_view kCursorWildcards =
    "Cursor reads ? and \\ in commands differently, so this rule was not copied there.";
constexpr std::string_view kCursorHome = "Cursor has no paths from the home folder, so this rule was not copied there.";
constexpr std::string_view kCursorMcpName = "Cursor cannot name this MCP tool, so this rule was not copied there.";
constexpr std::string_view kCursorSearch = "Cursor has no rule for web searches, so this rule was not copied there.";
constexpr std::string_view kOpenCodePaths = "OpenCode matches file paths differently, so this rule was not copied there.";
constexpr std::string_view kOpenCodeFetch =
    "OpenCode matches web fetches by their full address, so this rule was not copied there.";
constexpr std::string_view kOpenCodeMcp = "OpenCode names MCP tools differently, so this rule was not copied there.";
constexpr std::string_view kOpenCodeWildcards =
    "OpenCode reads ? and \\ in commands differently, so this rule was not copied there.";

std::string no_rule_like_this(Tool tool) {
    switch (tool) {
        case Tool::Claude: return "Claude Code has no rule like this, so it was not copied there.";
        case Tool::Cursor: return "Cursor has no rule like this, so it was not copied there.";
        case Tool::OpenCode: return "OpenCode has no rule like this, so it was not copied there.";
        case Tool::Codex: break;
    }
    return "Codex has no rule like this, so it was not copied there.";
}

// What a rule's "{}" slots hold.
enum class Arg { None, Command, Path, Domain, Server, ServerTool };

// One meaning in each tool's spelling. "{}" marks the rule's argument (two for an MCP tool);
// the "_also" spellings are read as the same rule but never written. OpenCode's column is the
// key under "permission": a rule without argument is the key's whole effect, a command is a
// pattern under "bash". An empty column means the tool has no such rule, for the reason given.
struct Row {
    Family family;
    Arg arg;
    std::string_view claude, claude_also;
    std::string_view cursor, cursor_also;
    std::string_view opencode;
    std::string_view no_cursor, no_opencode;
};

// Read top to bottom: the first row whose spelling fits a text gives its meaning (so Cursor's
// "Write(**)" reads as "Edit", and "Bash(*)" as "Bash").
constexpr std::array kRows{
    Row{Family::AllCommands, Arg::None, "Bash", "Bash(*)", "Shell(*)", "Shell(**)", "bash", "", ""},
    Row{Family::Command, Arg::Command, "Bash({})", "", "Shell({})", "", "bash", "", ""},
    Row{Family::AllReads, Arg::None, "Read", "Read(**)", "Read(**)", "", "read", "", ""},
    Row{Family::ReadPath, Arg::Path, "Read({})", "", "Read({})", "", "", "", kOpenCodePaths},
    Row{Family::AllEdits, Arg::None, "Edit", "Edit(**)", "Write(**)", "", "edit", "", ""},
    Row{Family::AllWrites, Arg::None, "Write", "", "Write(**)", "", "edit", "", ""},
    Row{Family::EditPath, Arg::Path, "Edit({})", "", "Write({})", "", "", "", kOpenCodePaths},
    Row{Family::AllFetches, Arg::None, "WebFetch", "", "WebFetch(*)", "", "webfetch", "", ""},
    Row{Family::FetchDomain, Arg::Domain, "WebFetch(domain:{})", "", "WebFetch({})", "", "", "", kOpenCodeFetch},
    Row{Family::AllSearches, Arg::None, "WebSearch", "", "", "", "websearch", kCursorSearch, ""},
    Row{Family::McpServer, Arg::Server, "mcp__{}", "mcp__{}__*", "Mcp({}:*)", "", "", "", kOpenCodeMcp},
    Row{Family::McpTool, Arg::ServerTool, "mcp__{}__{}", "", "Mcp({}:{})", "Mcp({}, {})", "", "", kOpenCodeMcp},
};

const Row* row_of(Family family) {
    for (const auto& row : kRows)
        if (row.family == family) return &row;
    return nullptr;
}

bool has_any(std::string_view text, std::string_view chars) { return text.find_first_of(chars) != std::string_view::npos; }

// The texts in the "{}" slots of `form` when `text` has that form. With two slots the first
// ends where the separator between them first appears.
std::optional<std::vector<std::string>> match(std::string_view form, std::string_view text) {
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0;;) {
        const auto slot = form.find("{}", at);
        pieces.push_back(form.substr(at, slot == std::string_view::npos ? std::string_view::npos : slot - at));
        if (slot == std::string_view::npos) break;
        at = slot + 2;
    }
    if (pieces.size() == 1) return form == text ? std::optional(std::vector<std::string>{}) : std::nullopt;
    const auto head = pieces.front(), tail = pieces.back();
    if (text.size() < head.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail)) return std::nullopt;
    const auto middle = text.substr(head.size(), text.size() - head.size() - tail.size());
    if (pieces.size() == 2) return std::vector<std::string>{std::string(middle)};
    const auto split = middle.find(pieces[1]);
    if (split == std::string_view::npos) return std::nullopt;
    return std::vector<std::string>{std::string(middle.substr(0, split)), std::string(middle.substr(split + pieces[1].size()))};
}

std::string fill(std::string_view form, const std::vector<std::string>& args) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < form.size(); ++i) {
        if (form.substr(i, 2) == "{}" && next < args.size()) {
            out += args[next++];
            ++i;
        } else {
            out += form[i];
        }
    }
    return out;
}

std::vector<std::string> args_of(const Meaning& m) {
    if (m.family == Family::McpTool) return {m.first, m.second};
    if (!m.first.empty()) return {m.first};
    return {};
}

bool plain_mcp_name(std::string_view name) { return !name.empty() && name.find("__") == std::string_view::npos && !has_any(name, "*"); }

// Domains and MCP servers and tools are spelled alike by Claude Code and Cursor.
std::optional<Meaning> same_in_every_tool(Meaning m, Arg arg, const std::vector<std::string>& args) {
    switch (arg) {
        case Arg::Domain:
            if (args[0].empty()) return std::nullopt;
            m.first = args[0];
            return m;
        case Arg::Server:
            if (!plain_mcp_name(args[0])) return std::nullopt;
            m.first = args[0];
            return m;
        case Arg::ServerTool:
            if (!plain_mcp_name(args[0]) || args[1].empty() || has_any(args[1], "*")) return std::nullopt;
            m.first = args[0];
            m.second = args[1];
            return m;
        default: return std::nullopt;
    }
}

// The meaning of a row's spelling in Claude Code's text, with the argument as the meaning keeps
// it (the legacy "npm:*" as "npm *", "./src" as "src"); nothing when the argument is not one.
std::optional<Meaning> from_claude(const Row& row, std::vector<std::string> args) {
    Meaning m{.family = row.family};
    switch (row.arg) {
        case Arg::None: return m;
        case Arg::Command: {
            std::string& c = args[0];
            if (c.size() > 2 && c.ends_with(":*")) c = c.substr(0, c.size() - 2) + " *";
            if (c.empty() || c == "*") return std::nullopt;
            m.first = c;
            return m;
        }
        case Arg::Path: {
            std::string_view p = args[0];
            if (p.starts_with("./")) p.remove_prefix(2);
            if (p.empty()) return std::nullopt;
            m.first = p;
            return m;
        }
        case Arg::Domain:
        case Arg::Server:
        case Arg::ServerTool: return same_in_every_tool(std::move(m), row.arg, args);
    }
    return std::nullopt;
}

// Cursor's Shell() argument is the command's first word, optionally followed by ":" and a glob
// over its arguments: "git" (any git command), "git:status", "npm:run test *".
std::optional<std::string> command_from_cursor(std::string_view x) {
    const auto colon = x.find(':');
    const std::string_view base = x.substr(0, colon);
    if (base.empty() || has_any(base, " *?")) return std::nullopt;
    if (colon == std::string_view::npos) return std::string(base) + " *";
    const std::string_view args = x.substr(colon + 1);
    if (args.empty() || args.front() == ' ' || has_any(args, "?\\")) return std::nullopt;
    return std::string(base) + " " + std::string(args);
}

std::expected<std::string, std::string> command_to_cursor(std::string_view c) {
    const auto space = c.find(' ');
    const std::string_view base = c.substr(0, space);
    if (base.empty() || has_any(base, "*?:,()")) return std::unexpected(std::string(kCursorFirstWord));
    if (space == std::string_view::npos || space + 1 == c.size()) return std::unexpected(std::string(kCursorNoArguments));
    const std::string_view args = c.substr(space + 1);
    // Claude Code's only wildcard is "*" ("\*" is a literal star); Cursor's globs read "?" and
    // "\" their own way.
    if (has_any(args, "?\\")) return std::unexpected(std::string(kCursorWildcards));
    if (args == "*") return std::string(base);
    return std::string(base) + ":" + std::string(args);
}

// Claude Code anchors paths with "//" (absolute), "~/" (home) and "/" (project root); Cursor
// takes "/" as absolute and a relative path from the workspace (the project).
std::optional<std::string> path_from_cursor(std::string_view p) {
    if (p.starts_with("./")) p.remove_prefix(2);
    if (p.empty() || p.starts_with('~')) return std::nullopt;
    if (p.starts_with('/')) return "/" + std::string(p);
    return std::string(p);
}

std::expected<std::string, std::string> path_to_cursor(std::string_view p) {
    if (p.starts_with('~')) return std::unexpected(std::string(kCursorHome));
    if (p.starts_with("//")) p.remove_prefix(1);
    else if (p.starts_with('/')) p.remove_prefix(1);
    if (p.empty()) return std::unexpected(no_rule_like_this(Tool::Cursor));
    return std::string(p);
}

std::optional<Meaning> from_cursor(const Row& row, const std::vector<std::string>& args) {
    Meaning m{.family = row.family};
    switch (row.arg) {
        case Arg::None: return m;
        case Arg::Command: {
            auto c = command_from_cursor(args[0]);
            if (!c) return std::nullopt;
            m.first = std::move(*c);
            return m;
        }
        case Arg::Path: {
            auto p = path_from_cursor(args[0]);
            if (!p) return std::nullopt;
            m.first = std::move(*p);
            return m;
        }
        case Arg::Domain:
        case Arg::Server:
        case Arg::ServerTool: return same_in_every_tool(std::move(m), row.arg, args);
    }
    return std::nullopt;
}

std::expected<std::vector<std::string>, std::string> args_to_cursor(const Row& row, const Meaning& m) {
    switch (row.arg) {
        case Arg::None: return std::vector<std::string>{};
        case Arg::Command: {
            auto c = command_to_cursor(m.first);
            if (!c) return std::unexpected(c.error());
            return std::vector<std::string>{*c};
        }
        case Arg::Path: {
            auto p = path_to_cursor(m.first);
            if (!p) return std::unexpected(p.error());
            return std::vector<std::string>{*p};
        }
        case Arg::Domain: return std::vector<std::string>{m.first};
        case Arg::Server:
        case Arg::ServerTool:
            if (has_any(m.first, ":,()") || has_any(m.second, ":,()")) return std::unexpected(std::string(kCursorMcpName));
            return args_of(m);
    }
    return std::unexpected(no_rule_like_this(Tool::Cursor));
}

// OpenCode's wildcards: "*" any text, "?" one character, and "\" is read as "/".
bool opencode_command(std::string_view pattern) {
    return !pattern.empty() && !has_any(pattern, "?\\") && !pattern.ends_with(":*");
}

constexpr std::array<std::string_view, 5> kCursorKinds{"Shell(", "Read(", "Write(", "WebFetch(", "Mcp("};

bool cursor_form(std::string_view text) {
    if (!text.ends_with(')')) return false;
    for (const auto kind : kCursorKinds)
        if (text.starts_with(kind)) return true;
    return false;
}

// "Bash(...)", "WebSearch", "mcp__x": how Claude Code names its tools.
bool claude_form(std::string_view text) {
    return (!text.empty() && text.front() >= 'A' && text.front() <= 'Z') || text.starts_with("mcp__");
}

// "task", "external_directory", "mymcp_*": OpenCode's permission keys are tool names.
bool opencode_key_form(std::string_view text) {
    if (text.empty() || (text.front() >= 'A' && text.front() <= 'Z')) return false;
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                        c == '.' || c == '*' || c == '?';
        if (!ok) return false;
    }
    return true;
}

// One OpenCode pattern as wildcard tokens: '*' any text (and, conservatively, '?'), else a byte.
struct Glob {
    std::string text;
    bool star(std::size_t i) const { return text[i] == '*' || text[i] == '?'; }
};

bool globs_meet(const Glob& a, const Glob& b) {
    const std::size_t n = a.text.size(), m = b.text.size();
    std::vector<char> seen((n + 1) * (m + 1), 0);
    std::vector<std::pair<std::size_t, std::size_t>> todo{{0, 0}};
    auto visit = [&](std::size_t i, std::size_t j) {
        char& s = seen[i * (m + 1) + j];
        if (!s) {
            s = 1;
            todo.emplace_back(i, j);
        }
    };
    seen[0] = 1;
    while (!todo.empty()) {
        const auto [i, j] = todo.back();
        todo.pop_back();
        if (i == n && j == m) return true;
        const bool sa = i < n && a.star(i), sb = j < m && b.star(j);
        if (sa) visit(i + 1, j);
        if (sb) visit(i, j + 1);
        // One more common byte.
        if (sa && j < m && !sb) visit(i, j + 1);
        if (sb && i < n && !sa) visit(i + 1, j);
        if (i < n && j < m && !sa && !sb && a.text[i] == b.text[j]) visit(i + 1, j + 1);
    }
    return false;
}

// A trailing " *" also matches the command without arguments.
std::vector<Glob> variants(std::string_view pattern) {
    std::vector<Glob> out{Glob{std::string(pattern)}};
    if (pattern.ends_with(" *")) out.push_back(Glob{std::string(pattern.substr(0, pattern.size() - 2))});
    return out;
}

}  // namespace

Meaning read_claude(std::string_view text) {
    for (const auto& row : kRows)
        for (const auto form : {row.claude, row.claude_also}) {
            if (form.empty()) continue;
            if (auto args = match(form, text))
                if (auto m = from_claude(row, std::move(*args))) return *m;
        }
    return Meaning{.family = Family::Native, .first = std::string(text), .owner = Tool::Claude};
}

std::optional<Meaning> read_cursor(std::string_view text) {
    for (const auto& row : kRows)
        for (const auto form : {row.cursor, row.cursor_also}) {
            if (form.empty()) continue;
            if (auto args = match(form, text))
                if (auto m = from_cursor(row, *args)) return m;
        }
    if (cursor_form(text)) return Meaning{.family = Family::Native, .first = std::string(text), .owner = Tool::Cursor};
    return std::nullopt;
}

std::optional<Meaning> read_opencode(std::string_view key, std::string_view pattern) {
    for (const auto& row : kRows) {
        if (row.opencode.empty() || row.opencode != key) continue;
        if (row.arg == Arg::None && pattern == "*") return Meaning{.family = row.family};
        if (row.arg == Arg::Command && pattern != "*" && opencode_command(pattern))
            return Meaning{.family = Family::Command, .first = std::string(pattern)};
    }
    return std::nullopt;
}

Meaning read_any(std::string_view text) {
    Meaning m = read_claude(text);
    if (m.family != Family::Native) return m;
    if (text.starts_with("Shell(") || text.starts_with("Mcp("))
        if (auto c = read_cursor(text)) return *c;
    if (auto o = read_opencode(text, "*")) return *o;
    if (!claude_form(text) && opencode_key_form(text)) m.owner = Tool::OpenCode;
    return m;
}

std::expected<std::string, std::string> claude_spelling(const Meaning& m) {
    if (m.family == Family::Native) {
        if (m.owner == Tool::Claude) return m.first;
        return std::unexpected(no_rule_like_this(Tool::Claude));
    }
    return fill(row_of(m.family)->claude, args_of(m));
}

std::expected<std::string, std::string> cursor_spelling(const Meaning& m) {
    if (m.family == Family::Native) {
        if (m.owner == Tool::Cursor) return m.first;
        return std::unexpected(no_rule_like_this(Tool::Cursor));
    }
    const Row& row = *row_of(m.family);
    if (row.cursor.empty()) return std::unexpected(std::string(row.no_cursor));
    auto args = args_to_cursor(row, m);
    if (!args) return std::unexpected(args.error());
    return fill(row.cursor, *args);
}

std::expected<MapSpelling, std::string> opencode_spelling(const Meaning& m) {
    if (m.family == Family::Native) {
        if (m.owner == Tool::OpenCode) return MapSpelling{m.first, "*"};
        return std::unexpected(no_rule_like_this(Tool::OpenCode));
    }
    const Row& row = *row_of(m.family);
    if (row.opencode.empty()) return std::unexpected(std::string(row.no_opencode));
    if (row.arg != Arg::Command) return MapSpelling{std::string(row.opencode), "*"};
    if (!opencode_command(m.first)) return std::unexpected(std::string(kOpenCodeWildcards));
    return MapSpelling{std::string(row.opencode), m.first};
}

std::string rule_key(std::string_view text) {
    const Meaning m = read_claude(text);
    if (m.family == Family::Native) return std::string(text);
    return *claude_spelling(m);
}

bool patterns_overlap(std::string_view a, std::string_view b) {
    for (const auto& x : variants(a))
        for (const auto& y : variants(b))
            if (globs_meet(x, y)) return true;
    return false;
}

bool has_control_characters(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return true;
        // U+0080..U+009F in UTF-8: some terminals act on them as they do on escape sequences.
        if (c == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
    }
    return false;
}

}  // namespace permissions
