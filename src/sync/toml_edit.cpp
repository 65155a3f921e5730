#include "sync/toml_edit.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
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
    std::size_t key_begin = 0;      // key: where the key starts
    std::vector<std::size_t> part_ends;  // key: where each of its dotted parts ends
    std::size_t value_begin = 0, value_end = 0;
    // Key: how many parts of the path its section gives (the rest are written in the line).
    std::size_t depth() const { return path.size() - key.size(); }
};

// One "key = value" member of an inline table.
struct InlineEntry {
    std::vector<std::string> key;
    std::size_t key_begin = 0, value_begin = 0, value_end = 0;
};

// An inline table: its braces and members, as offsets into the text.
struct InlineTable {
    std::size_t open = 0, close = 0;
    std::vector<InlineEntry> entries;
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
                item.key_begin = p_;
                auto key = read_key();
                if (!key) return std::nullopt;
                item.key = *key;
                item.part_ends = part_ends_;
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

    // The inline table whose opening brace is at `open`.
    std::optional<InlineTable> inline_table(std::size_t open) {
        if (open >= t_.size() || t_[open] != '{') return std::nullopt;
        p_ = open + 1;
        InlineTable table;
        table.open = open;
        skip_blank();
        if (eat('}')) {
            table.close = p_ - 1;
            return table;
        }
        while (true) {
            skip_blank();
            InlineEntry entry;
            entry.key_begin = p_;
            auto key = read_key();
            if (!key) return std::nullopt;
            entry.key = std::move(*key);
            skip_ws();
            if (!eat('=')) return std::nullopt;
            skip_ws();
            entry.value_begin = p_;
            if (!skip_member_value(entry.value_end)) return std::nullopt;
            table.entries.push_back(std::move(entry));
            skip_blank();
            if (eat(',')) {
                skip_blank();
                if (p_ < t_.size() && t_[p_] == '}') {
                    table.close = p_++;
                    return table;
                }
                continue;
            }
            if (p_ < t_.size() && t_[p_] == '}') {
                table.close = p_++;
                return table;
            }
            return std::nullopt;
        }
    }

private:
    // White space, line ends and comments (newer TOML allows them between inline members).
    void skip_blank() {
        while (p_ < t_.size()) {
            const char c = t_[p_];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') ++p_;
            else if (c == '#')
                while (p_ < t_.size() && t_[p_] != '\n') ++p_;
            else break;
        }
    }
    // One value inside an inline table: it ends at a comma or the closing brace of its level.
    bool skip_member_value(std::size_t& value_end) {
        int depth = 0;
        const std::size_t start = p_;
        value_end = p_;
        while (p_ < t_.size()) {
            const char c = t_[p_];
            if (depth == 0 && (c == ',' || c == '}' || c == '\n' || c == '#')) return value_end > start;
            if (c == '#') {
                while (p_ < t_.size() && t_[p_] != '\n') ++p_;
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
        return false;
    }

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
        part_ends_.clear();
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
            part_ends_.push_back(p_);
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
    std::vector<std::size_t> part_ends_;  // of the last key read
};

bool starts_with(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
    return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

std::vector<std::string> child(std::vector<std::string> path, const std::string& key) {
    path.push_back(key);
    return path;
}

bool is_launch_key(std::string_view key) {
    return std::find(std::begin(kLaunchKeys), std::end(kLaunchKeys), key) != std::end(kLaunchKeys);
}

bool same(const toml::node& a, const toml::node& b) {
    return toml::node_view<const toml::node>(&a) == toml::node_view<const toml::node>(&b);
}

std::string render_path(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += '.';
        out += render_key(p);
    }
    return out;
}

// Where a table's members are written. A standard table is spread over lines: its own section
// (`header`), dotted keys in an enclosing section, and sections of its sub-tables. An inline
// table is one value (`open` is the offset of its opening brace).
struct Site {
    std::vector<std::string> path;
    bool is_inline = false;
    std::size_t open = 0;
    std::optional<std::size_t> header;
};

// Where new members of a table go. Standard tables get whole lines at `pos`; inline tables get
// "k = v" with a comma after the member before (After), before the member after (Before), or as
// the only members of an otherwise empty table (Empty).
struct Place {
    enum Mode { After, Before, Empty } mode = After;
    std::size_t pos = 0;
    std::string indent;
};

// One member a table is meant to hold: its value and that value written as TOML.
struct Want {
    std::string key;
    const toml::node* node = nullptr;
    std::string text;
};

// The document as lines and the changes to make, as byte ranges of the original text that are
// replaced (removed lines, changed values, inserted lines and members). Nothing else is touched.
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
        d.eol_ = d.text_.find("\r\n") != std::string::npos ? "\r\n" : "\n";
        return d;
    }

    const toml::table& table() const { return table_; }
    const std::vector<Item>& items() const { return items_; }
    const std::string& eol() const { return eol_; }

    void remove(std::size_t i) { removed_[i] = true; }
    bool removed(std::size_t i) const { return removed_[i]; }
    // Inserts text before item i (i == size() means at the end of the file).
    void insert_before(std::size_t i, const std::string& text) {
        insert(i < items_.size() ? items_[i].begin : text_.size(), text);
    }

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
    // One blank line next to removed items [first, last]: the one before, else (when `after`)
    // the one after. A table is written with one blank line before it, so adding and removing
    // tables again and again leaves no blank lines piling up.
    void take_blank_line(std::size_t first, std::size_t last, bool after = true) {
        if (first > 0 && blank_line(first - 1)) removed_[first - 1] = true;
        else if (after && blank_line(last + 1)) removed_[last + 1] = true;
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
        const std::size_t pos = at < items_.size() ? items_[at].begin : text_.size();
        if (!(pos == 0 && !inserted_at(0))) block += eol_;
        block += header + eol_;
        for (const auto& l : lines) block += l + eol_;
        return block;
    }

    // --- Tables and their members --------------------------------------------------------

    Site root() const { return Site{}; }

    // The table under `key` of `site`, when it is a table written in a form this editor follows.
    std::optional<Site> member_site(const Site& site, const std::string& key) {
        const auto path = child(site.path, key);
        if (site.is_inline) {
            const auto& state = inline_.at(site.open);
            const InlineEntry* found = nullptr;
            for (const auto& e : state.table.entries) {
                if (e.key.empty() || e.key[0] != key) continue;
                if (e.key.size() != 1 || found) return std::nullopt;  // dotted keys inside braces
                found = &e;
            }
            if (!found) return std::nullopt;
            return inline_site(path, found->value_begin);
        }
        for (const auto& item : items_) {
            if (item.type == Item::Key && item.path == path) return inline_site(path, item.value_begin);
            if (item.type == Item::Header && item.array && item.path == path) return std::nullopt;
        }
        Site s;
        s.path = path;
        for (std::size_t i = 0; i < items_.size(); ++i)
            if (items_[i].type == Item::Header && items_[i].path == path) s.header = i;
        return s;
    }

    // Whether `key` of the site is written as one "key = value" whose value can be replaced.
    bool has_value(const Site& site, const std::string& key) const {
        if (site.is_inline) return direct_entry(site, key) != nullptr;
        return direct_item(site, key).has_value();
    }
    void replace_value(const Site& site, const std::string& key, const std::string& text) {
        if (site.is_inline) {
            const InlineEntry* e = direct_entry(site, key);
            splice(e->value_begin, e->value_end, text);
            return;
        }
        const Item& item = items_[*direct_item(site, key)];
        splice(item.value_begin, item.value_end, text);
    }

    // Takes out every byte that defines `key` of the site: its lines (a value, dotted keys, the
    // sections of its sub-tables and the comments between them) or its members in braces.
    // Returns the first section header removed and the last item removed, if any.
    std::pair<std::optional<std::size_t>, std::optional<std::size_t>> remove_member(const Site& site,
                                                                                   const std::string& key) {
        if (site.is_inline) {
            auto& state = inline_.at(site.open);
            for (std::size_t i = 0; i < state.table.entries.size(); ++i)
                if (!state.table.entries[i].key.empty() && state.table.entries[i].key[0] == key) state.removed[i] = true;
            return {};
        }
        const auto prefix = child(site.path, key);
        std::vector<std::size_t> mine;
        std::optional<std::size_t> first_header;
        for (std::size_t i = 0; i < items_.size(); ++i) {
            const Item& item = items_[i];
            if (item.type == Item::Header && starts_with(item.path, prefix)) {
                if (!first_header) first_header = i;
                const std::size_t last = section_last_key(i);
                for (std::size_t j = i; j <= last; ++j) {
                    removed_[j] = true;
                    mine.push_back(j);
                }
                i = last;
            } else if (item.type == Item::Key && starts_with(item.path, prefix)) {
                removed_[i] = true;
                mine.push_back(i);
            }
        }
        // Comments and blank lines between two pieces of the member are part of it.
        for (std::size_t n = 1; n < mine.size(); ++n) {
            bool only_other = true;
            for (std::size_t j = mine[n - 1] + 1; j < mine[n] && only_other; ++j)
                only_other = items_[j].type == Item::Other;
            if (only_other)
                for (std::size_t j = mine[n - 1] + 1; j < mine[n]; ++j) removed_[j] = true;
        }
        if (mine.empty()) return {};
        return {first_header, mine.back()};
    }

    // Places for new members: right after `key`, right before it, or at the end of the table.
    std::optional<Place> after(const Site& site, const std::string& key) const {
        if (site.is_inline) {
            const InlineEntry* e = direct_entry(site, key);
            if (!e) return std::nullopt;
            return Place{Place::After, e->value_end, {}};
        }
        const auto lines = own_lines(site, key);
        if (lines.empty()) return std::nullopt;
        return Place{Place::After, items_[lines.back()].end, indent(lines.back())};
    }
    std::optional<Place> before(const Site& site, const std::string& key) const {
        if (site.is_inline) {
            const InlineEntry* e = direct_entry(site, key);
            if (!e) return std::nullopt;
            return Place{Place::Before, e->key_begin, {}};
        }
        const auto lines = own_lines(site, key);
        if (lines.empty()) return std::nullopt;
        return Place{Place::Before, items_[lines.front()].begin, indent(lines.front())};
    }
    Place end_of(const Site& site) {
        if (site.is_inline) {
            const auto& state = inline_.at(site.open);
            for (std::size_t i = state.table.entries.size(); i-- > 0;)
                if (!state.removed[i]) return Place{Place::After, state.table.entries[i].value_end, {}};
            return Place{Place::Empty, state.table.close, {}};
        }
        if (site.header) {
            const std::size_t last = section_last_key(*site.header);
            return Place{Place::After, items_[last].end, last == *site.header ? std::string() : indent(last)};
        }
        const auto lines = own_lines(site, std::nullopt);
        if (!lines.empty()) return Place{Place::After, items_[lines.back()].end, indent(lines.back())};
        // A table made only by the headers of its sub-tables gets its own header before them
        // (a table after its sub-tables is valid TOML but not read alike everywhere).
        std::size_t at = items_.size();
        for (std::size_t i = 0; i < items_.size(); ++i)
            if (items_[i].type == Item::Header && starts_with(items_[i].path, site.path)) {
                at = i;
                break;
            }
        const std::size_t pos = at < items_.size() ? items_[at].begin : text_.size();
        if (headed_.insert(site.path).second) insert(pos, table_block(at, "[" + render_path(site.path) + "]", {}));
        return Place{Place::After, pos, {}};
    }

    // Writes `key = text` as a new member at `place`, in the form of the table.
    void add(const Site& site, const Place& place, const std::string& key, const std::string& text) {
        const std::string member = render_key(key) + " = " + text;
        if (site.is_inline) {
            auto& state = inline_.at(site.open);
            if (place.mode == Place::After) insert(place.pos, ", " + member);
            else if (place.mode == Place::Before) insert(place.pos, member + ", ");
            else insert(place.pos, (state.added ? ", " : " ") + member);
            ++state.added;
            return;
        }
        insert(place.pos, place.indent + dotted_prefix(site) + member + eol_);
    }

    // --- Output ----------------------------------------------------------------------------

    // The text with every change applied; nothing when two changes would overlap.
    std::optional<std::string> render() {
        std::vector<Splice> all = splices_;
        for (auto& [open, state] : inline_) close_inline(state, all);
        for (std::size_t i = 0; i < items_.size(); ++i)
            if (removed_[i]) all.push_back({items_[i].begin, items_[i].end, "", seq_++});
        // Insertions before replacements at the same offset; insertions in the order made.
        std::sort(all.begin(), all.end(), [](const Splice& a, const Splice& b) {
            const bool ia = a.begin == a.end, ib = b.begin == b.end;
            if (a.begin != b.begin) return a.begin < b.begin;
            if (ia != ib) return ia;
            return a.seq < b.seq;
        });
        std::string out;
        std::size_t cursor = 0;
        for (const auto& s : all) {
            if (s.begin < cursor) return std::nullopt;
            out.append(text_, cursor, s.begin - cursor);
            // Lines added after a last line without a line end start on a line of their own.
            if (s.begin == s.end && s.begin == text_.size() && !out.empty() && out.back() != '\n' && !s.text.empty())
                out += eol_;
            out += s.text;
            cursor = s.end;
        }
        out.append(text_, cursor, std::string::npos);
        return out;
    }

private:
    struct Splice {
        std::size_t begin, end;
        std::string text;
        std::size_t seq;
    };
    struct InlineState {
        InlineTable table;
        std::vector<bool> removed;
        std::size_t added = 0;
    };

    void splice(std::size_t begin, std::size_t end, std::string text) {
        splices_.push_back({begin, end, std::move(text), seq_++});
    }
    void insert(std::size_t pos, std::string text) { splice(pos, pos, std::move(text)); }
    bool inserted_at(std::size_t pos) const {
        return std::any_of(splices_.begin(), splices_.end(), [&](const Splice& s) { return s.begin == pos && s.end == pos; });
    }

    std::optional<Site> inline_site(const std::vector<std::string>& path, std::size_t value_begin) {
        if (!inline_.contains(value_begin)) {
            auto table = Scanner(text_).inline_table(value_begin);
            if (!table) return std::nullopt;
            InlineState state;
            state.removed.assign(table->entries.size(), false);
            state.table = std::move(*table);
            inline_.emplace(value_begin, std::move(state));
        }
        Site s;
        s.path = path;
        s.is_inline = true;
        s.open = value_begin;
        return s;
    }

    const InlineEntry* direct_entry(const Site& site, const std::string& key) const {
        const auto& state = inline_.at(site.open);
        for (std::size_t i = 0; i < state.table.entries.size(); ++i)
            if (!state.removed[i] && state.table.entries[i].key == std::vector<std::string>{key}) return &state.table.entries[i];
        return nullptr;
    }
    std::optional<std::size_t> direct_item(const Site& site, const std::string& key) const {
        const auto path = child(site.path, key);
        for (std::size_t i = 0; i < items_.size(); ++i)
            if (items_[i].type == Item::Key && !removed_[i] && items_[i].path == path) return i;
        return std::nullopt;
    }
    // Key lines written for the site's table itself (in its section, or as dotted keys in an
    // enclosing one), of one member or of all; the lines of sub-tables' sections are not.
    std::vector<std::size_t> own_lines(const Site& site, const std::optional<std::string>& key,
                                       bool with_removed = false) const {
        const auto prefix = key ? child(site.path, *key) : site.path;
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < items_.size(); ++i) {
            const Item& item = items_[i];
            if (item.type == Item::Key && (with_removed || !removed_[i]) && item.path.size() > site.path.size() &&
                starts_with(item.path, prefix) && item.depth() <= site.path.size())
                out.push_back(i);
        }
        return out;
    }
    std::string indent(std::size_t i) const {
        const Item& item = items_[i];
        if (item.type != Item::Key) return {};
        return text_.substr(item.begin, item.key_begin - item.begin);
    }
    // For a table written as dotted keys, the keys leading to it as the file writes them
    // ("docs." in `docs.command = ...`); empty for a table with its own section.
    std::string dotted_prefix(const Site& site) const {
        if (site.header) return {};
        for (const std::size_t i : own_lines(site, std::nullopt, true)) {
            const Item& item = items_[i];
            if (item.depth() >= site.path.size()) return {};
            const std::size_t part = site.path.size() - item.depth() - 1;
            return text_.substr(item.key_begin, item.part_ends[part] - item.key_begin) + ".";
        }
        return {};
    }

    // The bytes of removed inline members: each with the comma after it, the last ones with the
    // comma before them, all of them leaving "{}"; new members of an emptied table get spaces.
    void close_inline(const InlineState& state, std::vector<Splice>& out) {
        const auto& entries = state.table.entries;
        std::optional<std::size_t> last_kept;
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (!state.removed[i]) last_kept = i;
        if (!last_kept) {
            if (state.added || !entries.empty()) out.push_back({state.table.open + 1, state.table.close, "", seq_++});
            if (state.added) out.push_back({state.table.close, state.table.close, " ", seq_++});
            return;
        }
        for (std::size_t i = 0; i < *last_kept; ++i)
            if (state.removed[i]) out.push_back({entries[i].key_begin, entries[i + 1].key_begin, "", seq_++});
        if (*last_kept + 1 < entries.size())
            out.push_back({entries[*last_kept].value_end, entries.back().value_end, "", seq_++});
    }

    std::string text_;
    toml::table table_;
    std::vector<Item> items_;
    std::vector<bool> removed_;
    std::vector<Splice> splices_;
    std::map<std::size_t, InlineState> inline_;
    std::set<std::vector<std::string>> headed_;
    std::size_t seq_ = 0;
    std::string eol_;
};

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

// Brings the table at `site`, which reads as `old`, to hold `wants`: every owned key not wanted
// goes, an equal value stays byte for byte, a changed value is replaced where it stands (a table
// member by member), and a new key is written in the table's form next to the wanted key
// before it. Keys that are not owned are left alone.
void edit_table(Doc& doc, const Site& site, const toml::table& old, const std::vector<Want>& wants,
                const std::function<bool(std::string_view)>& owned) {
    auto wanted = [&](std::string_view key) {
        return std::any_of(wants.begin(), wants.end(), [&](const Want& w) { return w.key == key; });
    };
    // Where the first key that goes stood: new keys without a neighbour take its place.
    std::optional<Place> vacated;
    auto take_out = [&](const std::string& key) {
        if (!site.is_inline)
            if (auto at = doc.before(site, key); at && (!vacated || at->pos < vacated->pos)) vacated = at;
        const auto [first_header, last_removed] = doc.remove_member(site, key);
        // The blank line after a sub-table parts the server from what follows: it stays.
        if (first_header) doc.take_blank_line(*first_header, *last_removed, false);
    };
    for (const auto& [k, v] : old)
        if (owned(k.str()) && !wanted(k.str())) take_out(std::string(k.str()));

    enum Way { Same, Inside, Value, Anew };
    std::vector<Way> ways(wants.size(), Anew);
    std::vector<std::optional<Site>> subs(wants.size());
    for (std::size_t i = 0; i < wants.size(); ++i) {
        const toml::node* was = old.get(wants[i].key);
        if (!was) continue;
        if (same(*was, *wants[i].node)) ways[i] = Same;
        else if (was->is_table() && wants[i].node->is_table() && (subs[i] = doc.member_site(site, wants[i].key)))
            ways[i] = Inside;
        else if (doc.has_value(site, wants[i].key)) ways[i] = Value;
        else take_out(wants[i].key);
    }

    std::optional<Place> place;
    for (std::size_t i = 0; i < wants.size(); ++i) {
        const Want& w = wants[i];
        if (ways[i] == Anew) {
            if (!place)
                for (std::size_t j = i + 1; j < wants.size() && !place; ++j)
                    if (ways[j] != Anew) place = doc.before(site, wants[j].key);
            if (!place) place = vacated;
            if (!place) place = doc.end_of(site);
            doc.add(site, *place, w.key, w.text);
            continue;
        }
        if (ways[i] == Inside) {
            std::vector<Want> members;
            for (const auto& [k, v] : *w.node->as_table()) members.push_back({std::string(k.str()), &v, render_node(v)});
            edit_table(doc, *subs[i], *old.get(w.key)->as_table(), members, [](std::string_view) { return true; });
        } else if (ways[i] == Value) {
            doc.replace_value(site, w.key, w.text);
        }
        place = doc.after(site, w.key);
    }
}

// Turns "mcp_servers" into a standard table when it was written as `mcp_servers = ...`.
std::expected<std::string, std::string> normalise_root(std::string_view text) {
    auto doc = Doc::open(text);
    if (!doc) return std::unexpected(doc.error());
    const toml::node* servers = doc->table().get("mcp_servers");
    if (!servers) return std::string(text);
    for (std::size_t i = 0; i < doc->items().size(); ++i) {
        const Item& item = doc->items()[i];
        if (item.type != Item::Key || item.path != std::vector<std::string>{"mcp_servers"}) continue;
        doc->remove(i);
        std::vector<std::string> lines;
        if (const auto* t = servers->as_table())
            for (const auto& [k, v] : *t) lines.push_back(render_key(k.str()) + " = " + render_node(v));
        const std::size_t at = doc->items().size();
        doc->insert_before(at, doc->table_block(at, "[mcp_servers]", lines));
        auto out = doc->render();
        if (!out) break;
        return *out;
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

std::expected<std::string, std::string> checked(std::optional<std::string> out, const toml::table& want) {
    if (!out) return std::unexpected(std::string("codex config: the file's layout could not be followed"));
    if (g_fault) g_fault(*out);
    auto parsed = paths::parse_toml(*out);
    if (!parsed) return std::unexpected("codex config: the edited file would not parse (" + parsed.error() + ")");
    if (!(*parsed == want))
        return std::unexpected(std::string("codex config: the edit did not come out as intended, so the file was left unchanged"));
    return *out;
}

bool defined_by_value(const Doc& doc, const std::vector<std::string>& path) {
    return std::any_of(doc.items().begin(), doc.items().end(),
                       [&](const Item& item) { return item.type == Item::Key && item.path == path; });
}

std::expected<std::string, std::string> edit(std::string_view original, const std::string& name,
                                             const std::vector<KeyLine>* lines, const std::vector<std::string>& also_drop,
                                             const std::vector<std::string>& keep_empty) {
    auto before = paths::parse_toml(original);
    if (!before) return std::unexpected("codex config: " + before.error());
    const toml::node* ms = before->get("mcp_servers");
    if (ms && (ms->is_array() || ms->is_array_of_tables()))
        return std::unexpected(std::string(
            "codex config: \"mcp_servers\" is a list, not a table of servers, so Codex cannot read it. Fix it by hand first."));
    const toml::node* old = ms && ms->is_table() ? ms->as_table()->get(name) : nullptr;
    const toml::table* old_table = old ? old->as_table() : nullptr;
    // Nothing to remove: the text stays as it is.
    if (!lines && !old) return std::string(original);

    // The new definition: the launch keys given, the other keys of the old one as they are.
    toml::table given;
    std::vector<Want> wants;
    std::optional<toml::table> new_server;
    auto named = [&](std::string_view key) {
        if (lines && std::any_of(lines->begin(), lines->end(), [&](const KeyLine& l) { return l.first == key; })) return true;
        return std::find(also_drop.begin(), also_drop.end(), key) != also_drop.end();
    };
    // An empty table the caller allows to stay ("env = {}") means the same as none: kept.
    auto kept_empty = [&](std::string_view key) {
        if (named(key) || std::find(keep_empty.begin(), keep_empty.end(), key) == keep_empty.end()) return false;
        const toml::node* v = old_table ? old_table->get(key) : nullptr;
        return v && v->is_table() && v->as_table()->empty();
    };
    auto owned = [&](std::string_view key) { return (is_launch_key(key) || named(key)) && !kept_empty(key); };
    if (lines) {
        std::string snippet = "[x]\n";
        for (const auto& [k, v] : *lines) snippet += render_key(k) + " = " + v + "\n";
        auto parsed = paths::parse_toml(snippet);
        if (!parsed) return std::unexpected("codex config: " + parsed.error());
        given = std::move(*parsed->get("x")->as_table());
        new_server.emplace();
        if (old_table)
            for (const auto& [k, v] : *old_table)
                if (!owned(k.str())) new_server->insert_or_assign(k, v);
        for (const auto& [k, v] : given) new_server->insert_or_assign(k, v);
        for (const auto& [k, v] : *lines) wants.push_back({k, given.get(k), v});
    }
    const toml::table want = intended(*before, name, new_server);
    if (lines && old_table && *old_table == *new_server) return std::string(original);

    auto doc = Doc::open(original);
    if (!doc) return std::unexpected(doc.error());
    const std::optional<Site> servers = ms ? doc->member_site(doc->root(), "mcp_servers") : std::nullopt;
    std::optional<Site> server;
    if (old_table && servers) server = doc->member_site(*servers, name);

    if (!lines) {
        if (!servers) return std::unexpected(std::string("codex config: the file's layout could not be followed"));
        const auto [first_header, last_removed] = doc->remove_member(*servers, name);
        if (servers->is_inline) return checked(doc->render(), want);
        // An "mcp_servers" table stays in the file (as Codex itself leaves it): where the removed
        // server's table stood, or at the end when nothing else defines it.
        bool still_defined = false;
        const auto& items = doc->items();
        for (std::size_t i = 0; i < items.size(); ++i)
            if (items[i].type != Item::Other && !items[i].path.empty() && items[i].path[0] == "mcp_servers" && !doc->removed(i))
                still_defined = true;
        if (!still_defined) {
            const std::size_t at = first_header ? *first_header : items.size();
            doc->insert_before(at, first_header ? "[mcp_servers]" + doc->eol() : doc->table_block(at, "[mcp_servers]", {}));
        } else if (first_header) {
            doc->take_blank_line(*first_header, *last_removed);
        }
        return checked(doc->render(), want);
    }

    if (server) {
        edit_table(*doc, *server, *old_table, wants, owned);
        return checked(doc->render(), want);
    }

    // A new server, or one written in a form that cannot be edited where it stands (a plain
    // value, braces with dotted keys inside): a table of its own after the other servers.
    if (ms && defined_by_value(*doc, {"mcp_servers"})) {
        auto text = normalise_root(original);
        if (!text) return std::unexpected(text.error());
        doc = Doc::open(*text);
        if (!doc) return std::unexpected(doc.error());
    }
    std::vector<std::string> block;
    if (old) {
        const auto site = doc->member_site(doc->root(), "mcp_servers");
        if (!site) return std::unexpected(std::string("codex config: the file's layout could not be followed"));
        const auto [first_header, last_removed] = doc->remove_member(*site, name);
        if (first_header) doc->take_blank_line(*first_header, *last_removed);
        if (old_table)
            for (const auto& [k, v] : *old_table)
                if (!owned(k.str())) block.push_back(render_key(k.str()) + " = " + render_node(v));
    }
    for (const auto& [k, v] : *lines) block.push_back(render_key(k) + " = " + v);
    const std::size_t at = doc->new_table_position();
    doc->insert_before(at, doc->table_block(at, "[" + render_path({"mcp_servers", name}) + "]", block));
    return checked(doc->render(), want);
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
                                                   const std::vector<std::string>& also_drop,
                                                   const std::vector<std::string>& keep_empty) {
    return edit(text, name, &lines, also_drop, keep_empty);
}

std::expected<std::string, std::string> remove_server(std::string_view text, const std::string& name) {
    return edit(text, name, nullptr, {}, {});
}

}  // namespace corvane::sync::toml_edit
