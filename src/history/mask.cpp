// Hiding secret values before a text is shown as a diff. A value is found by where it sits, not
// by what it looks like: every value under an MCP server's environment or headers (whatever the
// variable is called), the value of a key whose name says it is a secret, the argument after a
// flag like --password, a bearer token, a URL's password and its query values, and the known
// values of the registry's entries. JSON and JSONC files are read with the editor's own
// positions, Codex's TOML with a small tolerant scanner; the text rules run on every file, also
// one that does not parse. Nothing here uses std::regex: its recursion made long lines unsafe,
// and a one-line file is as common as any other.
#include <algorithm>
#include <cctype>

#include "history/internal.h"
#include "paths/json_edit.h"

namespace history::detail {

namespace {

using Span = std::pair<std::size_t, std::size_t>;  // [begin, end) of a value's bytes

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// The name in lower case without "_", "-" and ".", so "API_KEY", "apiKey" and "api-key" read alike.
std::string folded(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name)
        if (c != '_' && c != '-' && c != '.') out.push_back(lower(c));
    return out;
}

bool holds_any(const std::string& folded_name, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return folded_name.find(w) != std::string::npos; });
}

// Members whose every value is secret: an MCP server's environment (Claude Code, Cursor, Codex
// "env"; OpenCode "environment"; Claude Code's settings "env" too) and its request headers.
bool secret_container(std::string_view key) {
    return iequals(key, "env") || iequals(key, "environment") || iequals(key, "headers") || iequals(key, "http_headers");
}

// A key whose name says its value is a secret ("GITHUB_TOKEN", "apiKey", "Authorization").
bool secret_name(std::string_view key) {
    return holds_any(folded(key), {"token", "secret", "password", "passwd", "apikey", "accesskey", "privatekey",
                                   "authorization", "credential", "cookie"});
}

// A command-line flag whose argument is a secret ("--password", "--api-key", "--client-secret").
bool secret_flag(std::string_view name) { return holds_any(folded(name), {"token", "key", "secret", "password", "passwd"}); }

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool quote(char c) { return c == '"' || c == '\''; }
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.'; }
// Where an unquoted value ends in a command line, a URL or a quoted string around them.
bool value_end(char c) {
    return space(c) || quote(c) || c == '\\' || c == '`' || c == '<' || c == '>' || static_cast<unsigned char>(c) < 0x20 ||
           c == 0x7f;
}

// The end of a string whose opening quote `q` stands just before `from`, backslash escapes
// skipped (TOML literal strings have none, but an escape there only ends the scan late).
std::size_t string_end(std::string_view t, std::size_t from, char q, bool escapes = true) {
    std::size_t i = from;
    while (i < t.size() && t[i] != q && t[i] != '\n') {
        if (escapes && t[i] == '\\' && i + 1 < t.size()) ++i;
        ++i;
    }
    return std::min(i, t.size());
}

// ---- JSON and JSONC --------------------------------------------------------------------------

void add_scalar(std::string_view t, const paths::json_edit::Node& node, std::vector<Span>& out) {
    if (node.end <= node.begin) return;
    if (t[node.begin] == '"') {
        if (node.end - node.begin >= 2) out.emplace_back(node.begin + 1, node.end - 1);
    } else {
        out.emplace_back(node.begin, node.end);
    }
}

void json_spans(std::string_view t, const paths::json_edit::Node& node, bool secret, std::vector<Span>& out) {
    using paths::json_edit::Node;
    switch (node.kind) {
        case Node::Object:
            for (const auto& m : node.members) {
                const bool inner = secret || secret_container(m.key);
                if (!inner && m.value->kind == Node::Scalar && secret_name(m.key) && t[m.value->begin] == '"')
                    add_scalar(t, *m.value, out);
                json_spans(t, *m.value, inner, out);
            }
            break;
        case Node::Array:
            for (const auto& m : node.members) json_spans(t, *m.value, secret, out);
            break;
        case Node::Scalar:
            if (secret) add_scalar(t, node, out);
            break;
    }
}

// ---- TOML ------------------------------------------------------------------------------------

// Codex's config.toml: tables, dotted keys, inline tables and arrays, read only as far as needed
// to know which values sit under "env" or "http_headers" (as a sub-table, an inline table or
// dotted keys) or under a key with a secret's name. A line it cannot read is passed by.
class TomlScanner {
public:
    TomlScanner(std::string_view text, std::vector<Span>& out) : t_(text), out_(out) {}

    void run() {
        while (p_ < t_.size()) {
            skip_blank(true);
            if (p_ >= t_.size()) break;
            const char c = t_[p_];
            if (c == '#') {
                to_line_end();
            } else if (c == '[') {
                header();
            } else if (!pair(table_)) {
                to_line_end();
            }
        }
    }

private:
    void skip_blank(bool newlines) {
        while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || (newlines && (t_[p_] == '\n' || t_[p_] == '\r')))) ++p_;
    }
    // Blanks, line ends and comments (inside arrays and inline tables).
    void skip_gap() {
        for (;;) {
            skip_blank(true);
            if (p_ < t_.size() && t_[p_] == '#') to_line_end();
            else return;
        }
    }
    void to_line_end() {
        while (p_ < t_.size() && t_[p_] != '\n') ++p_;
    }

    // A dotted key ("a.b", "\"quoted\".c"); none when there is no key here.
    std::optional<std::vector<std::string>> key() {
        std::vector<std::string> parts;
        for (;;) {
            skip_blank(false);
            if (p_ >= t_.size()) return std::nullopt;
            if (quote(t_[p_])) {
                const char q = t_[p_];
                const std::size_t end = string_end(t_, p_ + 1, q, q == '"');
                if (end >= t_.size() || t_[end] != q) return std::nullopt;
                parts.emplace_back(t_.substr(p_ + 1, end - p_ - 1));
                p_ = end + 1;
            } else {
                const std::size_t start = p_;
                while (p_ < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[p_])) || t_[p_] == '_' || t_[p_] == '-')) ++p_;
                if (p_ == start) return std::nullopt;
                parts.emplace_back(t_.substr(start, p_ - start));
            }
            skip_blank(false);
            if (p_ < t_.size() && t_[p_] == '.') {
                ++p_;
                continue;
            }
            return parts;
        }
    }

    void header() {
        const bool array = p_ + 1 < t_.size() && t_[p_ + 1] == '[';
        p_ += array ? 2 : 1;
        auto keys = key();
        table_ = keys.value_or(std::vector<std::string>{});
        to_line_end();
    }

    // "key = value" below `base`; false when the line is not one.
    bool pair(const std::vector<std::string>& base) {
        const std::size_t start = p_;
        auto keys = key();
        if (!keys || p_ >= t_.size() || t_[p_] != '=') {
            p_ = start;
            return false;
        }
        ++p_;
        skip_blank(false);
        std::vector<std::string> path = base;
        path.insert(path.end(), keys->begin(), keys->end());
        const bool under = std::any_of(path.begin(), path.end() - 1, [](const std::string& k) { return secret_container(k); });
        if (!value(under || secret_container(path.back()), secret_name(path.back()), 0)) return false;
        skip_blank(false);
        if (p_ < t_.size() && t_[p_] == '#') to_line_end();
        return true;
    }

    // One value; `all` hides every value in it, `strings` a string value itself.
    bool value(bool all, bool strings, int depth) {
        if (p_ >= t_.size() || depth > 64) return false;
        const char c = t_[p_];
        if (quote(c)) {
            const bool multi = t_.substr(p_, 3) == std::string_view(c == '"' ? "\"\"\"" : "'''");
            std::size_t begin, end;
            if (multi) {
                begin = p_ + 3;
                end = begin;
                const std::string_view close = c == '"' ? "\"\"\"" : "'''";
                while (end < t_.size() && t_.substr(end, 3) != close) {
                    if (c == '"' && t_[end] == '\\' && end + 1 < t_.size()) ++end;
                    ++end;
                }
                if (end >= t_.size()) return false;
                p_ = end + 3;
                while (p_ < t_.size() && t_[p_] == c) ++p_, ++end;  // quotes just before the closing three
            } else {
                begin = p_ + 1;
                end = string_end(t_, begin, c, c == '"');
                if (end >= t_.size() || t_[end] != c) return false;
                p_ = end + 1;
            }
            if ((all || strings) && end > begin) out_.emplace_back(begin, end);
            return true;
        }
        if (c == '[') {
            ++p_;
            for (;;) {
                skip_gap();
                if (p_ >= t_.size()) return false;
                if (t_[p_] == ']') {
                    ++p_;
                    return true;
                }
                if (!value(all, false, depth + 1)) return false;
                skip_gap();
                if (p_ < t_.size() && t_[p_] == ',') ++p_;
            }
        }
        if (c == '{') {
            ++p_;
            for (;;) {
                skip_gap();
                if (p_ >= t_.size()) return false;
                if (t_[p_] == '}') {
                    ++p_;
                    return true;
                }
                auto keys = key();
                if (!keys || p_ >= t_.size() || t_[p_] != '=') return false;
                ++p_;
                skip_blank(false);
                const bool under = all || std::any_of(keys->begin(), keys->end() - 1, [](const std::string& k) { return secret_container(k); });
                if (!value(under || secret_container(keys->back()), secret_name(keys->back()), depth + 1)) return false;
                skip_gap();
                if (p_ < t_.size() && t_[p_] == ',') ++p_;
            }
        }
        const std::size_t begin = p_;
        while (p_ < t_.size() && !space(t_[p_]) && t_[p_] != ',' && t_[p_] != ']' && t_[p_] != '}' && t_[p_] != '#') ++p_;
        if (p_ == begin) return false;
        if (all) out_.emplace_back(begin, p_);
        return true;
    }

    std::string_view t_;
    std::vector<Span>& out_;
    std::size_t p_ = 0;
    std::vector<std::string> table_;
};

// ---- Rules for any text ----------------------------------------------------------------------

// "Bearer abc…": the token.
void bearer_spans(std::string_view t, std::vector<Span>& out) {
    constexpr std::string_view word = "bearer";
    for (std::size_t i = 0; i + word.size() < t.size(); ++i) {
        if (lower(t[i]) != 'b' || !iequals(t.substr(i, word.size()), word)) continue;
        if (i > 0 && std::isalnum(static_cast<unsigned char>(t[i - 1]))) continue;
        std::size_t j = i + word.size();
        if (t[j] != ' ' && t[j] != '\t') continue;
        while (j < t.size() && (t[j] == ' ' || t[j] == '\t')) ++j;
        const std::size_t begin = j;
        while (j < t.size() && !value_end(t[j]) && t[j] != ',' && t[j] != ';') ++j;
        if (j > begin) out.emplace_back(begin, j);
        i = j;
    }
}

// "scheme://user:password@host/path?key=value&key=value": the password (or a user without one,
// which is how a token is often given) and every query value.
void url_spans(std::string_view t, std::vector<Span>& out) {
    for (std::size_t at = t.find("://"); at != std::string_view::npos; at = t.find("://", at + 3)) {
        std::size_t s = at;
        while (s > 0 && (std::isalnum(static_cast<unsigned char>(t[s - 1])) || t[s - 1] == '+' || t[s - 1] == '-' || t[s - 1] == '.')) --s;
        if (s == at) continue;
        std::size_t end = at + 3;
        while (end < t.size() && !value_end(t[end])) ++end;
        const std::string_view url = t.substr(at + 3, end - at - 3);
        const std::size_t base = at + 3;
        const std::size_t authority = std::min(url.find_first_of("/?#"), url.size());
        if (const auto sign = url.substr(0, authority).rfind('@'); sign != std::string_view::npos && sign > 0) {
            const auto colon = url.substr(0, sign).find(':');
            if (colon == std::string_view::npos) out.emplace_back(base, base + sign);
            else if (colon + 1 < sign) out.emplace_back(base + colon + 1, base + sign);
        }
        if (const auto q = url.find('?', authority); q != std::string_view::npos) {
            std::size_t i = q + 1;
            while (i < url.size()) {
                std::size_t next = url.find_first_of("&;#", i);
                if (next == std::string_view::npos) next = url.size();
                const std::string_view part = url.substr(i, next - i);
                if (const auto eq = part.find('='); eq != std::string_view::npos && eq + 1 < part.size())
                    out.emplace_back(base + i + eq + 1, base + next);
                i = next + 1;
            }
        }
        at = end > at + 3 ? end - 3 : at;
    }
}

// "--password hunter2", "--api-key=xyz", and in an array "--token", "abc": the argument.
void flag_spans(std::string_view t, std::vector<Span>& out) {
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] != '-') continue;
        if (i > 0) {
            const char b = t[i - 1];
            if (!(space(b) || quote(b) || b == '[' || b == ',' || b == '(' || b == '=')) continue;
        }
        std::size_t j = i + 1;
        if (j < t.size() && t[j] == '-') ++j;
        if (j >= t.size() || !std::isalnum(static_cast<unsigned char>(t[j]))) continue;
        const std::size_t name_begin = j;
        while (j < t.size() && word_char(t[j])) ++j;
        const std::string_view name = t.substr(name_begin, j - name_begin);
        i = j - 1;
        if (!secret_flag(name)) continue;
        if (j < t.size() && t[j] == '=') {
            const std::size_t begin = j + 1;
            std::size_t end = begin;
            while (end < t.size() && !value_end(t[end]) && t[end] != ',') ++end;
            if (end > begin) out.emplace_back(begin, end);
            i = end;
            continue;
        }
        // The next word, past the quotes, commas and line ends between two array elements.
        std::optional<char> quoted;
        bool escaped_quote = false;
        while (j < t.size()) {
            if (space(t[j]) || t[j] == ',') {
                ++j;
            } else if (quote(t[j])) {
                quoted = t[j];
                escaped_quote = false;
                ++j;
            } else if (t[j] == '\\' && j + 1 < t.size() && quote(t[j + 1])) {
                quoted = t[j + 1];
                escaped_quote = true;
                j += 2;
            } else {
                break;
            }
        }
        if (j >= t.size() || t[j] == '-' || t[j] == ']' || t[j] == '}' || t[j] == ')' || t[j] == ':') continue;
        const std::size_t begin = j;
        std::size_t end = begin;
        if (quoted && !escaped_quote) {
            end = string_end(t, begin, *quoted);
        } else if (quoted) {
            while (end < t.size() && t[end] != '\n' && !(t[end] == '\\' && end + 1 < t.size() && t[end + 1] == *quoted)) ++end;
        } else {
            while (end < t.size() && !value_end(t[end]) && t[end] != ',') ++end;
        }
        if (end > begin) out.emplace_back(begin, end);
        i = end;
    }
}

// `"GITHUB_TOKEN": "…"`, `api_key = '…'`, `TOKEN=…`: the value of a key with a secret's name,
// for the files that do not parse and the lines of any other text.
void named_spans(std::string_view t, std::vector<Span>& out) {
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char sep = t[i];
        if (sep != ':' && sep != '=') continue;
        // The key before the separator.
        std::size_t k = i;
        while (k > 0 && (t[k - 1] == ' ' || t[k - 1] == '\t')) --k;
        const bool tight = k == i;
        std::string_view key;
        if (k > 0 && quote(t[k - 1])) {
            const char q = t[k - 1];
            const std::size_t open = k - 1 == 0 ? std::string_view::npos : t.rfind(q, k - 2);
            if (open == std::string_view::npos || t.substr(open, k - open).find('\n') != std::string_view::npos) continue;
            key = t.substr(open + 1, k - 2 - open);
        } else {
            std::size_t s = k;
            while (s > 0 && word_char(t[s - 1])) --s;
            key = t.substr(s, k - s);
        }
        if (key.empty() || !secret_name(key)) continue;
        std::size_t j = i + 1;
        while (j < t.size() && (t[j] == ' ' || t[j] == '\t')) ++j;
        if (j < t.size() && quote(t[j])) {
            const std::size_t end = string_end(t, j + 1, t[j]);
            if (end > j + 1) out.emplace_back(j + 1, end);
            i = end;
        } else if (sep == '=' && tight && j == i + 1) {
            // An assignment in a command line: "GITHUB_TOKEN=ghp_… npx server".
            std::size_t end = j;
            while (end < t.size() && !value_end(t[end]) && t[end] != ',' && t[end] != ';' && t[end] != '&') ++end;
            if (end > j) out.emplace_back(j, end);
            i = end;
        }
    }
}

void known_spans(std::string_view t, const std::vector<std::string>& secrets, std::vector<Span>& out) {
    for (const auto& secret : secrets) {
        // As it stands, and as a JSON string holds it.
        const std::string escaped = nlohmann::json(secret).dump();
        for (const std::string_view form : {std::string_view(secret), std::string_view(escaped).substr(1, escaped.size() - 2)}) {
            if (form.empty()) continue;
            for (auto at = t.find(form); at != std::string_view::npos; at = t.find(form, at + form.size()))
                out.emplace_back(at, at + form.size());
        }
    }
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && iequals(s.substr(s.size() - tail.size()), tail);
}

}  // namespace



std::string masked(std::string_view text, std::string_view path, const std::vector<std::string>& secrets) {
    std::vector<Span> spans;
    if (ends_with(path, ".json") || ends_with(path, ".jsonc")) {
        if (auto root = paths::json_edit::outline(text)) json_spans(text, *root, false, spans);
    } else if (ends_with(path, ".toml")) {
        TomlScanner(text, spans).run();
    }
    bearer_spans(text, spans);
    url_spans(text, spans);
    flag_spans(text, spans);
    named_spans(text, spans);
    known_spans(text, secrets, spans);
    if (spans.empty()) return std::string(text);
    std::sort(spans.begin(), spans.end());
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (std::size_t i = 0; i < spans.size();) {
        auto [begin, end] = spans[i];
        // Overlapping spans are one value hidden once.
        for (++i; i < spans.size() && spans[i].first < end; ++i) end = std::max(end, spans[i].second);
        if (begin < at) begin = at;
        if (end <= begin) continue;
        out.append(text.substr(at, begin - at));
        out += kMask;
        at = end;
    }
    out.append(text.substr(at));
    return out;
}

}  // namespace history::detail
