#include "sync/toml_edit.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sstream>

#include "paths/toml.h"

namespace corvane::sync::toml_edit {

namespace {

// One run of whole lines of the document: a table header, a key/value pair (possibly spanning
// several lines), or a blank or comment-only line. The items cover the text without gaps.
struct Item {
    enum Type { Other, Header, Key } type = Other;
    std::size_t begin = 0, end = 0;
    std::vector<std::string> path;  // header: its path; key: the section's path + the key
    std::vector<std::string> key;   // key: the dotted key as written (relative to its section)
    bool array = false;             // header of an array of tables ("[[...]]")
    std::size_t value_begin = 0, value_end = 0;
};

bool is_bare(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

void append_utf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) out.push_back(static_cast<char>(cp));
    else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

class Scanner {
public:
    explicit Scanner(std::string_view text) : t_(text) {}

    std::optional<std::vector<Item>> run() {
        std::vector<Item> items;
        std::vector<std::string> section;
        while (p_ < t_.size()) {
            Item item;
            item.begin = p_;
            skip_ws();
            if (p_ >= t_.size() || t_[p_] == '\n' || t_[p_] == '\r' || t_[p_] == '#') {
                item.type = Item::Other;
            } else if (t_[p_] == '[') {
                item.type = Item::Header;
                ++p_;
                if (p_ < t_.size() && t_[p_] == '[') {
                    item.array = true;
                    ++p_;
                }
                auto key = read_key();
                if (!key) return std::nullopt;
                item.path = *key;
                skip_ws();
                if (!eat(']')) return std::nullopt;
                if (item.array && !eat(']')) return std::nullopt;
                section = item.path;
            } else {
                item.type = Item::Key;
                auto key = read_key();
                if (!key) return std::nullopt;
                item.key = *key;
                item.path = section;
                item.path.insert(item.path.end(), key->begin(), key->end());
                skip_ws();
                if (!eat('=')) return std::nullopt;
                skip_ws();
                item.value_begin = p_;
                if (!skip_value(item.value_end)) return std::nullopt;
            }
            to_line_end();
            item.end = p_;
            items.push_back(std::move(item));
        }
        return items;
    }

private:
    void skip_ws() {
        while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t')) ++p_;
    }
    bool eat(char c) {
        if (p_ < t_.size() && t_[p_] == c) {
            ++p_;
            return true;
        }
        return false;
    }
    // Rest of the line: white space and an optional comment, then the line feed.
    void to_line_end() {
        while (p_ < t_.size() && t_[p_] != '\n') ++p_;
        if (p_ < t_.size()) ++p_;
    }

    std::optional<std::vector<std::string>> read_key() {
        std::vector<std::string> parts;
        while (true) {
            skip_ws();
            if (p_ >= t_.size()) return std::nullopt;
            std::string part;
            if (t_[p_] == '"') {
                ++p_;
                while (p_ < t_.size() && t_[p_] != '"') {
                    if (t_[p_] == '\\') {
                        if (!read_escape(part)) return std::nullopt;
                    } else {
                        part.push_back(t_[p_++]);
                    }
                }
                if (!eat('"')) return std::nullopt;
            } else if (t_[p_] == '\'') {
                ++p_;
                while (p_ < t_.size() && t_[p_] != '\'') part.push_back(t_[p_++]);
                if (!eat('\'')) return std::nullopt;
            } else {
                const std::size_t start = p_;
                while (p_ < t_.size() && is_bare(t_[p_])) ++p_;
                if (p_ == start) return std::nullopt;
                part.assign(t_.substr(start, p_ - start));
            }
            parts.push_back(std::move(part));
            skip_ws();
            if (!eat('.')) return parts;
        }
    }

    bool read_escape(std::string& out) {
        ++p_;  // the backslash
        if (p_ >= t_.size()) return false;
        const char c = t_[p_++];
        switch (c) {
            case 'b': out.push_back('\b'); return true;
            case 't': out.push_back('\t'); return true;
            case 'n': out.push_back('\n'); return true;
            case 'f': out.push_back('\f'); return true;
            case 'r': out.push_back('\r'); return true;
            case 'e': out.push_back('\x1b'); return true;
            case '"': out.push_back('"'); return true;
            case '\\': out.push_back('\\'); return true;
            case 'u':
            case 'U': {
                const std::size_t n = c == 'u' ? 4 : 8;
                if (p_ + n > t_.size()) return false;
                unsigned long cp = 0;
                for (std::size_t i = 0; i < n; ++i) {
                    const char h = t_[p_ + i];
                    cp <<= 4;
                    if (h >= '0' && h <= '9') cp |= static_cast<unsigned long>(h - '0');
                    else if (h >= 'a' && h <= 'f') cp |= static_cast<unsigned long>(h - 'a' + 10);
                    else if (h >= 'A' && h <= 'F') cp |= static_cast<unsigned long>(h - 'A' + 10);
                    else return false;
                }
                p_ += n;
                append_utf8(out, cp);
                return true;
            }
            default: return false;
        }
    }

    // Skips one value (strings, nested arrays and inline tables, comments inside multi-line
    // arrays); `value_end` is the end of the value text, before any trailing comment.
    bool skip_value(std::size_t& value_end) {
        int depth = 0;
        value_end = p_;
        while (p_ < t_.size()) {
            const char c = t_[p_];
            if (c == '\n' && depth == 0) return true;
            if (c == '#') {
                while (p_ < t_.size() && t_[p_] != '\n') ++p_;
                if (depth == 0) return true;
                continue;
            }
            if (c == '"' || c == '\'') {
                if (!skip_string(c)) return false;
            } else {
                if (c == '[' || c == '{') ++depth;
                else if (c == ']' || c == '}') --depth;
                ++p_;
            }
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') value_end = p_;
        }
        return depth == 0;
    }

    bool skip_string(char q) {
        const bool multi = p_ + 2 < t_.size() && t_[p_ + 1] == q && t_[p_ + 2] == q;
        if (multi) {
            p_ += 3;
            while (p_ < t_.size()) {
                if (q == '"' && t_[p_] == '\\') {
                    p_ += 2;
                    continue;
                }
                if (t_.substr(p_, 3) == std::string(3, q)) {
                    p_ += 3;
                    // Up to two more quotes belong to the content ("""a"""" ends with a quote).
                    for (int extra = 0; extra < 2 && p_ < t_.size() && t_[p_] == q; ++extra) ++p_;
                    return true;
                }
                ++p_;
            }
            return false;
        }
        ++p_;
        while (p_ < t_.size() && t_[p_] != q && t_[p_] != '\n') {
            if (q == '"' && t_[p_] == '\\') ++p_;
            ++p_;
        }
        return eat(q);
    }

    std::string_view t_;
    std::size_t p_ = 0;
};

bool starts_with(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
    return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

bool is_launch_key(std::string_view key) {
    return std::find(std::begin(kLaunchKeys), std::end(kLaunchKeys), key) != std::end(kLaunchKeys);
}

// The document as items, with per-item removal marks and text inserted before items.
class Doc {
public:
    static std::expected<Doc, std::string> open(std::string_view text) {
        auto parsed = paths::parse_toml(text);
        if (!parsed) return std::unexpected("codex config: " + parsed.error());
        auto items = Scanner(text).run();
        if (!items) return std::unexpected(std::string("codex config: the file's layout could not be followed"));
        Doc d;
        d.text_ = std::string(text);
        d.table_ = std::move(*parsed);
        d.items_ = std::move(*items);
        d.removed_.assign(d.items_.size(), false);
        d.before_.assign(d.items_.size() + 1, std::string());
        d.eol_ = d.text_.find("\r\n") != std::string::npos ? "\r\n" : "\n";
        return d;
    }

    const toml::table& table() const { return table_; }
    const std::vector<Item>& items() const { return items_; }
    const std::string& eol() const { return eol_; }
    std::string_view value_text(const Item& item) const {
        return std::string_view(text_).substr(item.value_begin, item.value_end - item.value_begin);
    }

    void remove(std::size_t i) { removed_[i] = true; }
    bool removed(std::size_t i) const { return removed_[i]; }
    // Inserts text before item i (i == size() means at the end of the file).
    void insert_before(std::size_t i, const std::string& text) { before_[i] += text; }

    // Index of the next header after i, or size().
    std::size_t next_header(std::size_t i) const {
        for (std::size_t j = i + 1; j < items_.size(); ++j)
            if (items_[j].type == Item::Header) return j;
        return items_.size();
    }
    // The last item of header h's section that is a key (or h itself): trailing comments and
    // blank lines before the next header belong to what follows.
    std::size_t section_last_key(std::size_t h) const {
        const std::size_t end = next_header(h);
        std::size_t last = h;
        for (std::size_t j = h + 1; j < end; ++j)
            if (items_[j].type == Item::Key) last = j;
        return last;
    }
    bool blank_line(std::size_t i) const {
        if (i >= items_.size() || items_[i].type != Item::Other || removed_[i]) return false;
        for (std::size_t p = items_[i].begin; p < items_[i].end; ++p)
            if (text_[p] != ' ' && text_[p] != '\t' && text_[p] != '\r' && text_[p] != '\n') return false;
        return true;
    }
    // Removes the section and one blank line around it (the one a new table was given), so
    // repeated adds and removals leave no blank lines piling up.
    // Returns the last item removed.
    std::size_t remove_section(std::size_t h, bool take_blank = true) {
        const std::size_t last = section_last_key(h);
        for (std::size_t j = h; j <= last; ++j) removed_[j] = true;
        if (take_blank) take_blank_line(h, last);
        return last;
    }
    // One blank line next to removed items [first, last]: the one before, else the one after.
    void take_blank_line(std::size_t first, std::size_t last) {
        if (first > 0 && blank_line(first - 1)) removed_[first - 1] = true;
        else if (blank_line(last + 1)) removed_[last + 1] = true;
    }

    std::string render() const {
        std::string out;
        for (std::size_t i = 0; i < items_.size(); ++i) {
            out += before_[i];
            if (!removed_[i]) out.append(text_, items_[i].begin, items_[i].end - items_[i].begin);
        }
        if (!before_.back().empty()) {
            if (!out.empty() && out.back() != '\n') out += eol_;
            out += before_.back();
        }
        return out;
    }

    // Where a new table goes: after the last key of the last section under "mcp_servers", or at
    // the end of the file. Returns the item index to insert before.
    std::size_t new_table_position() const {
        std::optional<std::size_t> last;
        for (std::size_t i = 0; i < items_.size(); ++i)
            if (items_[i].type == Item::Header && !items_[i].path.empty() && items_[i].path[0] == "mcp_servers")
                last = i;
        if (!last) return items_.size();
        return section_last_key(*last) + 1;
    }

    // Text of a new table placed before item `at`: separated by a blank line from what precedes.
    std::string table_block(std::size_t at, const std::string& header, const std::vector<std::string>& lines) const {
        std::string block;
        const bool at_start = at == 0 && before_[0].empty();
        if (!at_start) block += eol_;
        block += header + eol_;
        for (const auto& l : lines) block += l + eol_;
        return block;
    }

private:
    std::string text_;
    toml::table table_;
    std::vector<Item> items_;
    std::vector<bool> removed_;
    std::vector<std::string> before_;
    std::string eol_;
};

std::string render_path(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += '.';
        out += render_key(p);
    }
    return out;
}

std::string render_node(const toml::node& node);

std::string render_table_inline(const toml::table& table) {
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& [k, v] : table) items.emplace_back(std::string(k.str()), render_node(v));
    return render_inline_table(items);
}

// A value rendered on one line (tables as inline tables), for keys that move into a new table.
std::string render_node(const toml::node& node) {
    if (const auto* s = node.as_string()) return quote(s->get());
    if (const auto* t = node.as_table()) return render_table_inline(*t);
    if (const auto* a = node.as_array()) {
        std::string out = "[";
        bool first = true;
        for (const auto& item : *a) {
            if (!first) out += ", ";
            first = false;
            out += render_node(item);
        }
        return out + "]";
    }
    std::ostringstream os;
    node.visit([&](const auto& v) { os << v; });
    return os.str();
}

// Turns "mcp_servers" into a standard table when it was written as `mcp_servers = ...`.
std::expected<std::string, std::string> normalise_root(std::string_view text) {
    auto doc = Doc::open(text);
    if (!doc) return std::unexpected(doc.error());
    const toml::node* servers = doc->table().get("mcp_servers");
    if (!servers) return std::string(text);
    if (servers->is_array() || servers->is_array_of_tables())
        return std::unexpected(std::string(
            "codex config: \"mcp_servers\" is a list, not a table of servers, so Codex cannot read it. Fix it by hand first."));
    for (std::size_t i = 0; i < doc->items().size(); ++i) {
        const Item& item = doc->items()[i];
        if (item.type != Item::Key || item.path != std::vector<std::string>{"mcp_servers"}) continue;
        doc->remove(i);
        std::vector<std::string> lines;
        if (const auto* t = servers->as_table())
            for (const auto& [k, v] : *t) lines.push_back(render_key(k.str()) + " = " + render_node(v));
        const std::size_t at = doc->items().size();
        doc->insert_before(at, doc->table_block(at, "[mcp_servers]", lines));
        return doc->render();
    }
    return std::string(text);
}

// The document as it must read after the change: every other key as before.
toml::table intended(const toml::table& before, const std::string& name, const std::optional<toml::table>& server) {
    toml::table want = before;
    if (!want.get("mcp_servers") || !want.get("mcp_servers")->is_table()) want.insert_or_assign("mcp_servers", toml::table{});
    auto* servers = want.get("mcp_servers")->as_table();
    if (server) servers->insert_or_assign(name, *server);
    else servers->erase(name);
    return want;
}

Fault g_fault = nullptr;

std::expected<std::string, std::string> checked(std::string out, const toml::table& want) {
    if (g_fault) g_fault(out);
    auto parsed = paths::parse_toml(out);
    if (!parsed) return std::unexpected("codex config: the edited file would not parse (" + parsed.error() + ")");
    if (!(*parsed == want))
        return std::unexpected(std::string("codex config: the edit did not come out as intended, so the file was left unchanged"));
    return out;
}

std::expected<std::string, std::string> edit(std::string_view original, const std::string& name,
                                             const std::vector<KeyLine>* lines, const std::vector<std::string>& also_drop) {
    // Keys the new definition replaces: the launch keys and those the caller names.
    auto replaced = [&](std::string_view key) {
        return is_launch_key(key) || std::find(also_drop.begin(), also_drop.end(), key) != also_drop.end();
    };
    auto before = paths::parse_toml(original);
    if (!before) return std::unexpected("codex config: " + before.error());
    auto text = normalise_root(original);
    if (!text) return std::unexpected(text.error());
    auto doc = Doc::open(*text);
    if (!doc) return std::unexpected(doc.error());
    const auto& items = doc->items();
    const std::vector<std::string> server_path{"mcp_servers", name};

    std::optional<toml::table> new_server;
    if (lines) {
        // The intended table: kept keys of the old definition plus the new launch keys.
        new_server.emplace();
        if (const auto* ms = before->get("mcp_servers"); ms && ms->is_table())
            if (const auto* old = ms->as_table()->get(name); old && old->is_table())
                for (const auto& [k, v] : *old->as_table())
                    if (!replaced(k.str())) new_server->insert_or_assign(k, v);
        std::string snippet = "[x]\n";
        for (const auto& [k, v] : *lines) snippet += render_key(k) + " = " + v + "\n";
        auto parsed = paths::parse_toml(snippet);
        if (!parsed) return std::unexpected("codex config: " + parsed.error());
        for (const auto& [k, v] : *parsed->get("x")->as_table()) new_server->insert_or_assign(k, v);
    }

    // Nothing to do (the server is already as it would be written, or is not there to remove):
    // the text stays as it is.
    {
        const auto* ms = before->get("mcp_servers");
        const auto* old = ms && ms->is_table() ? ms->as_table()->get(name) : nullptr;
        if (!lines && !old) return std::string(original);
        if (lines && old && old->is_table() && !old->as_table()->is_inline() && *old->as_table() == *new_server &&
            ms->as_table() && !ms->as_table()->is_inline())
            return std::string(original);
    }

    std::optional<std::size_t> header;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].type == Item::Header && !items[i].array && items[i].path == server_path) header = i;

    std::vector<std::string> new_lines;
    if (lines)
        for (const auto& [k, v] : *lines) new_lines.push_back(render_key(k) + " = " + v);

    if (!lines) {
        // Remove: every table under the server, and every key line that defines part of it.
        std::optional<std::size_t> first_section, last_removed;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i].type == Item::Header && starts_with(items[i].path, server_path)) {
                if (!first_section) first_section = i;
                last_removed = doc->remove_section(i, false);
            }
            if (items[i].type == Item::Key && starts_with(items[i].path, server_path)) doc->remove(i);
        }
        // An "mcp_servers" table stays in the file (as Codex itself leaves it): where the removed
        // server's table stood, or at the end when nothing else defines it.
        bool still_defined = false;
        std::optional<std::size_t> first_header;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i].type == Item::Other || items[i].path.empty() || items[i].path[0] != "mcp_servers") continue;
            if (!doc->removed(i)) still_defined = true;
            else if (items[i].type == Item::Header && !first_header) first_header = i;
        }
        if (!still_defined) {
            const std::size_t at = first_header ? *first_header : items.size();
            doc->insert_before(at, first_header ? "[mcp_servers]" + doc->eol() : doc->table_block(at, "[mcp_servers]", {}));
        } else if (first_section) {
            // The server's tables go with one blank line, so adding and removing servers again
            // and again leaves no blank lines piling up.
            doc->take_blank_line(*first_section, *last_removed);
        }
    } else if (header) {
        // The usual form: keep the table, its comments and its other keys; replace launch keys.
        std::optional<std::size_t> first_removed;
        std::size_t last_key = *header;
        const std::size_t section_end = doc->next_header(*header);
        for (std::size_t i = *header + 1; i < section_end; ++i) {
            if (items[i].type != Item::Key) continue;
            last_key = i;
            if (replaced(items[i].key[0])) {
                doc->remove(i);
                if (!first_removed) first_removed = i;
            }
        }
        for (std::size_t i = 0; i < items.size(); ++i)
            if (items[i].type == Item::Header && items[i].path.size() > 2 && starts_with(items[i].path, server_path) &&
                replaced(items[i].path[2]))
                doc->remove_section(i);
        std::string block;
        for (const auto& l : new_lines) block += l + doc->eol();
        doc->insert_before(first_removed ? *first_removed : last_key + 1, block);
    } else {
        // Inline table, plain value or dotted keys: move the kept keys into a standard table.
        std::vector<std::string> kept;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const Item& item = items[i];
            if (item.type == Item::Header && item.path.size() > 2 && starts_with(item.path, server_path) &&
                replaced(item.path[2]))
                doc->remove_section(i);
            if (item.type != Item::Key || !starts_with(item.path, server_path)) continue;
            // Keys inside the server's own sub-tables stay with their headers.
            if (item.path.size() - item.key.size() >= server_path.size()) continue;
            doc->remove(i);
            if (item.path.size() == 2) {
                const auto* ms = doc->table().get("mcp_servers");
                const auto* old = ms && ms->is_table() ? ms->as_table()->get(name) : nullptr;
                if (old && old->is_table())
                    for (const auto& [k, v] : *old->as_table())
                        if (!replaced(k.str())) kept.push_back(render_key(k.str()) + " = " + render_node(v));
            } else if (!replaced(item.path[2])) {
                kept.push_back(render_path({item.path.begin() + 2, item.path.end()}) + " = " +
                               std::string(doc->value_text(item)));
            }
        }
        kept.insert(kept.end(), new_lines.begin(), new_lines.end());
        // Before the server's first sub-table when it has one (a parent table after its
        // sub-tables is legal TOML but not read alike everywhere), else after "mcp_servers".
        std::size_t at = doc->new_table_position();
        for (std::size_t i = 0; i < items.size(); ++i)
            if (items[i].type == Item::Header && starts_with(items[i].path, server_path) && !doc->removed(i)) {
                at = i;
                break;
            }
        doc->insert_before(at, doc->table_block(at, "[" + render_path(server_path) + "]", kept));
    }
    return checked(doc->render(), intended(*before, name, new_server));
}

}  // namespace

void set_fault_for_tests(Fault fault) { g_fault = fault; }

std::string quote(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04X", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out + "\"";
}

std::string render_key(std::string_view key) {
    if (!key.empty() && std::all_of(key.begin(), key.end(), is_bare)) return std::string(key);
    return quote(key);
}

std::string render_string_array(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += quote(items[i]);
    }
    return out + "]";
}

std::string render_inline_table(const std::vector<std::pair<std::string, std::string>>& items) {
    if (items.empty()) return "{}";
    std::string out = "{ ";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += render_key(items[i].first) + " = " + items[i].second;
    }
    return out + " }";
}

std::expected<std::string, std::string> set_server(std::string_view text, const std::string& name,
                                                   const std::vector<KeyLine>& lines,
                                                   const std::vector<std::string>& also_drop) {
    return edit(text, name, &lines, also_drop);
}

std::expected<std::string, std::string> remove_server(std::string_view text, const std::string& name) {
    return edit(text, name, nullptr, {});
}

}  // namespace corvane::sync::toml_edit
