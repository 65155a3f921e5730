#include "paths/json_edit.h"

#include <algorithm>
#include <optional>

#include "model/model.h"

namespace paths::json_edit {

using nlohmann::ordered_json;

namespace {

Fault g_fault = nullptr;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A UTF-8 byte-order mark some editors put at the start of a file: read past, kept on writing.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
std::size_t bom_length(std::string_view text) { return text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0; }

}  // namespace

void set_fault_for_tests(Fault fault) { g_fault = fault; }

std::string blank_comments(std::string_view text, bool trailing_commas) {
    std::string out(text);
    std::fill_n(out.begin(), bom_length(text), ' ');
    bool in_string = false;
    bool escaped = false;
    std::optional<std::size_t> comma;  // a comma that may turn out to be trailing
    for (std::size_t i = 0; i < out.size(); ++i) {
        const char c = out[i];
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '/' && i + 1 < out.size() && out[i + 1] == '*') {
            const auto end = out.find("*/", i + 2);
            const std::size_t stop = end == std::string::npos ? out.size() : end + 2;
            for (std::size_t j = i; j < stop; ++j)
                if (out[j] != '\n') out[j] = ' ';
            i = stop - 1;
            continue;
        }
        if (c == '/' && i + 1 < out.size() && out[i + 1] == '/') {
            std::size_t j = i;
            while (j < out.size() && out[j] != '\n') out[j++] = ' ';
            i = j - 1;
            continue;
        }
        if (is_space(c)) continue;
        if (trailing_commas && comma && (c == '}' || c == ']')) out[*comma] = ' ';
        comma.reset();
        if (c == '"') in_string = true;
        else if (c == ',') comma = i;
    }
    return out;
}

namespace {

// Strict JSON over the blanked text, recording positions; nesting is bounded.
class Scanner {
public:
    Scanner(std::string_view text, bool trailing_commas) : t_(text), trailing_(trailing_commas) {}

    std::expected<Node, std::string> run() {
        skip();
        Node root;
        if (auto v = value(root, 0); !v) return std::unexpected(v.error());
        skip();
        if (p_ != t_.size()) return std::unexpected(std::string("unexpected text after the value"));
        return root;
    }

private:
    void skip() {
        while (p_ < t_.size() && is_space(t_[p_])) ++p_;
    }

    std::expected<void, std::string> string_at() {
        ++p_;
        while (p_ < t_.size() && t_[p_] != '"') {
            if (t_[p_] == '\\') ++p_;
            ++p_;
        }
        if (p_ >= t_.size()) return std::unexpected(std::string("unterminated string"));
        ++p_;
        return {};
    }

    std::expected<void, std::string> value(Node& node, int depth) {
        if (p_ >= t_.size()) return std::unexpected(std::string("unexpected end of text"));
        node.begin = p_;
        const char c = t_[p_];
        if (c == '{' || c == '[') {
            if (depth + 1 > kMaxDepth) return std::unexpected(std::string("deep"));
            const bool object = c == '{';
            const char close = object ? '}' : ']';
            node.kind = object ? Node::Object : Node::Array;
            ++p_;
            skip();
            if (p_ < t_.size() && t_[p_] == close) {
                node.end = ++p_;
                return {};
            }
            while (true) {
                skip();
                Node::Member m;
                m.key_begin = p_;
                if (object) {
                    if (p_ >= t_.size() || t_[p_] != '"') return std::unexpected(std::string("expected a key"));
                    const std::size_t kb = p_;
                    if (auto s = string_at(); !s) return s;
                    m.key_end = p_;
                    const std::string_view raw = t_.substr(kb, p_ - kb);
                    if (raw.find('\\') == std::string_view::npos) {
                        m.key.assign(raw.substr(1, raw.size() - 2));
                    } else {
                        try {
                            m.key = nlohmann::json::parse(raw).get<std::string>();
                        } catch (const nlohmann::json::exception&) {
                            return std::unexpected(std::string("bad key"));
                        }
                    }
                    skip();
                    if (p_ >= t_.size() || t_[p_] != ':') return std::unexpected(std::string("expected ':'"));
                    ++p_;
                    skip();
                }
                if (auto v = value(*m.value, depth + 1); !v) return v;
                skip();
                if (p_ < t_.size() && t_[p_] == ',') {
                    m.comma = p_++;
                    node.members.push_back(std::move(m));
                    skip();
                    if (trailing_ && p_ < t_.size() && t_[p_] == close) {
                        node.end = ++p_;
                        return {};
                    }
                    continue;
                }
                node.members.push_back(std::move(m));
                if (p_ < t_.size() && t_[p_] == close) {
                    node.end = ++p_;
                    return {};
                }
                return std::unexpected(std::string("expected ',' or a closing bracket"));
            }
        }
        if (c == '"') {
            if (auto s = string_at(); !s) return s;
            node.end = p_;
            return {};
        }
        while (p_ < t_.size() && !is_space(t_[p_]) && t_[p_] != ',' && t_[p_] != '}' && t_[p_] != ']') ++p_;
        if (p_ == node.begin) return std::unexpected(std::string("expected a value"));
        node.end = p_;
        return {};
    }

    std::string_view t_;
    bool trailing_ = false;
    std::size_t p_ = 0;
};

std::string deep_message() {
    return "nested deeper than " + std::to_string(kMaxDepth) + " levels, so Velmora does not edit it";
}

// The value and the positions of one text (comments blanked), or why it cannot be edited.
std::expected<std::pair<ordered_json, Node>, std::string> read(const std::string& clean, bool trailing_commas) {
    auto node = Scanner(clean, trailing_commas).run();
    if (!node && node.error() == "deep") return std::unexpected(deep_message());
    ordered_json value;
    try {
        value = ordered_json::parse(trailing_commas ? blank_comments(clean, true) : clean);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(model::without_parser_echo(e.what()));
    }
    if (!node) return std::unexpected(node.error());
    return std::make_pair(std::move(value), std::move(*node));
}

bool blank_text(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return is_space(c); });
}

// The intended value after the same change, done on the value tree.
ordered_json nested(const Pointer& at, std::size_t from, const ordered_json& leaf) {
    ordered_json v = leaf;
    for (std::size_t i = at.size(); i-- > from;) {
        ordered_json wrap = ordered_json::object();
        wrap[std::get<std::string>(at[i])] = std::move(v);
        v = std::move(wrap);
    }
    return v;
}

}  // namespace

std::optional<Node> outline(std::string_view text) {
    auto node = Scanner(blank_comments(text, true), true).run();
    if (!node) return std::nullopt;
    return std::move(*node);
}

Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

std::expected<Document, std::string> Document::parse(std::string text, Options options) {
    Document d;
    d.options_ = options;
    d.original_ = text;
    d.text_ = std::move(text);
    d.eol_ = d.text_.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    if (blank_text(std::string_view(d.text_).substr(bom_length(d.text_)))) {
        d.blank_ = true;
        d.intended_ = ordered_json::object();
        return d;
    }
    d.clean_ = blank_comments(d.text_, false);
    auto parsed = read(d.clean_, d.options_.trailing_commas);
    if (!parsed) return std::unexpected(parsed.error());
    if (parsed->second.kind != Node::Object)
        return std::unexpected(std::string("the file does not hold a JSON object, so Velmora does not edit it"));
    d.intended_ = std::move(parsed->first);
    d.root_ = std::make_unique<Node>(std::move(parsed->second));

    // The file's own style: indentation unit, space after colons, one line or many.
    const std::string& t = d.text_;
    d.one_line_ = (t.find('\n') == std::string::npos || t.find('\n') + 1 >= t.size()) && !d.root_->members.empty();
    for (std::size_t nl = t.find('\n'); nl != std::string::npos; nl = t.find('\n', nl + 1)) {
        std::size_t q = nl + 1;
        while (q < t.size() && is_blank(t[q])) ++q;
        if (q == nl + 1 || q >= t.size() || t[q] == '\n' || t[q] == '\r') continue;
        if (d.clean_[q] == ' ') continue;  // a comment line
        if (t[nl + 1] == '\t') d.unit_ = "\t";
        else d.unit_ = std::string(std::min<std::size_t>(q - nl - 1, 8), ' ');
        break;
    }
    if (!d.root_->members.empty()) {
        const auto& m = d.root_->members.front();
        const std::size_t colon = d.clean_.find(':', m.key_end);
        if (colon != std::string::npos && colon + 1 < t.size()) d.colon_ = t[colon + 1] == ' ' ? ": " : ":";
    }
    return d;
}

std::expected<void, std::string> Document::reparse() {
    clean_ = blank_comments(text_, false);
    auto parsed = read(clean_, options_.trailing_commas);
    if (!parsed) return std::unexpected(parsed.error());
    root_ = std::make_unique<Node>(std::move(parsed->second));
    return {};
}

std::expected<void, std::string> Document::replace_text(std::size_t begin, std::size_t end, const std::string& with) {
    text_.replace(begin, end - begin, with);
    return reparse();
}

void Document::convert_blank() {
    if (!blank_) return;
    blank_ = false;
    text_ = text_.substr(0, bom_length(text_)) + "{}" + eol_;
    (void)reparse();
}

std::string Document::line_indent(std::size_t at) const {
    std::size_t ls = text_.rfind('\n', at == 0 ? 0 : at - 1);
    ls = ls == std::string::npos || at == 0 ? 0 : ls + 1;
    std::size_t q = ls;
    while (q < text_.size() && is_blank(text_[q])) ++q;
    return text_.substr(ls, q - ls);
}

std::string Document::render(const ordered_json& value, const std::string& indent) const {
    const auto handler = ordered_json::error_handler_t::replace;
    if (one_line_ || !value.is_structured() || value.empty()) return value.dump(-1, ' ', false, handler);
    const bool tabs = unit_ == "\t";
    std::string out = value.dump(tabs ? 1 : static_cast<int>(unit_.size()), tabs ? '\t' : ' ', false, handler);
    if (colon_ == ":") {
        // nlohmann writes ": " between key and value; follow a file written without the space.
        std::string fixed;
        bool in_string = false, escaped = false;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const char c = out[i];
            fixed.push_back(c);
            if (in_string) {
                if (escaped) escaped = false;
                else if (c == '\\') escaped = true;
                else if (c == '"') in_string = false;
            } else if (c == '"') {
                in_string = true;
            } else if (c == ':' && i + 1 < out.size() && out[i + 1] == ' ') {
                ++i;
            }
        }
        out = std::move(fixed);
    }
    std::string shifted;
    for (char c : out) {
        if (c == '\n') shifted += eol_ + indent;
        else shifted.push_back(c);
    }
    return shifted;
}

std::expected<void, std::string> Document::insert_into(const Node& container, const std::string* key,
                                                       const ordered_json& value) {
    const std::size_t open = container.begin;
    const std::size_t close = container.end - 1;
    const std::string outer = line_indent(open);
    const std::string prefix = key ? ordered_json(*key).dump(-1, ' ', false, ordered_json::error_handler_t::replace) + colon_
                                   : std::string();
    if (container.members.empty()) {
        const std::string inner = outer + unit_;
        const std::string member = prefix + render(value, inner);
        const std::string interior = text_.substr(open + 1, close - open - 1);
        if (one_line_) return replace_text(open + 1, close, member);
        if (blank_text(clean_.substr(open + 1, close - open - 1)) && blank_text(interior))
            return replace_text(open + 1, close, eol_ + inner + member + eol_ + outer);
        return replace_text(open + 1, open + 1, eol_ + inner + member);
    }
    const auto& last = container.members.back();
    const bool trailing = last.comma != std::string::npos;
    const std::size_t after = trailing ? last.comma + 1 : last.value->end;
    // Many lines: the closing bracket stands on a later line than the last member.
    const std::size_t nl = text_.find('\n', after);
    const bool multi = !one_line_ && nl != std::string::npos && nl < close;
    if (!multi) {
        // Members side by side on one line: the new one is written compactly beside them.
        const std::string member = prefix + value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
        if (trailing) return replace_text(after, after, " " + member + ",");
        return replace_text(last.value->end, last.value->end, (one_line_ && colon_ == ":" ? "," : ", ") + member);
    }
    std::string indent = line_indent(last.key_begin);
    if (indent.empty()) indent = outer + unit_;
    const std::string member = prefix + render(value, indent);
    // The new member goes on its own line after the last one, past any comment ending that line.
    std::size_t line_end = nl;
    if (line_end > 0 && text_[line_end - 1] == '\r') --line_end;
    const bool rest_is_comment = clean_.compare(after, line_end - after, std::string(line_end - after, ' ')) == 0 &&
                                 text_.find("/*", after) >= line_end;
    if (!rest_is_comment) line_end = after;
    std::string tail = eol_ + indent + member + (trailing ? "," : "");
    text_.insert(line_end, tail);
    if (!trailing) text_.insert(last.value->end, ",");
    return reparse();
}

std::expected<void, std::string> Document::remove_from(const Node& container, std::size_t index) {
    const auto& m = container.members[index];
    const std::size_t start = m.key_begin;
    auto only_blank = [&](std::size_t a, std::size_t b) {
        for (std::size_t i = a; i < b; ++i)
            if (!is_space(text_[i])) return false;
        return true;
    };
    // Widens [s, e) to whole lines when the span stands alone on its lines.
    auto whole_lines = [&](std::size_t& s, std::size_t& e) {
        std::size_t ls = s;
        while (ls > 0 && is_blank(text_[ls - 1])) --ls;
        if (ls != 0 && text_[ls - 1] != '\n') return false;
        std::size_t q = e;
        while (q < text_.size() && (is_blank(text_[q]) || text_[q] == '\r')) ++q;
        if (q < text_.size() && text_[q] != '\n') return false;
        s = ls;
        e = q < text_.size() ? q + 1 : q;
        return true;
    };
    std::size_t removed = 0;
    if (m.comma != std::string::npos) {
        // Followed by a comma (another member, or a trailing comma): the member and its comma go.
        std::size_t s = start, e = m.comma + 1;
        if (!whole_lines(s, e))
            while (e < text_.size() && is_blank(text_[e])) ++e;  // "a, b" loses "a, "
        text_.erase(s, e - s);
        removed = e - s;
    } else if (index > 0) {
        // The last member: the comma before it goes too.
        const auto& prev = container.members[index - 1];
        if (only_blank(prev.comma + 1, start) && only_blank(prev.value->end, prev.comma)) {
            text_.erase(prev.value->end, m.value->end - prev.value->end);
            removed = m.value->end - prev.value->end;
        } else {
            std::size_t s = start, e = m.value->end;
            whole_lines(s, e);
            text_.erase(s, e - s);
            text_.erase(prev.comma, 1);
            removed = e - s + 1;
        }
    } else {
        std::size_t s = start, e = m.value->end;
        whole_lines(s, e);
        text_.erase(s, e - s);
        removed = e - s;
    }
    if (container.members.size() == 1) {
        // An object or array left empty closes up ("{}"), unless comments stay inside.
        const std::size_t open = container.begin;
        const std::size_t close = container.end - 1 - removed;
        if (only_blank(open + 1, close)) text_.erase(open + 1, close - open - 1);
    }
    return reparse();
}

namespace {

// Walks to the node at `at` (a prefix of segments), or null when something on the way is missing.
struct Step {
    const Node* node = nullptr;
    long index = -1;  // member index within the parent, -1 when missing, -2 duplicated
};

const Node* child(const Node& node, const Segment& seg, long& index) {
    if (const auto* key = std::get_if<std::string>(&seg)) {
        if (node.kind != Node::Object) {
            index = -1;
            return nullptr;
        }
        index = node.find(*key);
        return index >= 0 ? node.members[static_cast<std::size_t>(index)].value.get() : nullptr;
    }
    const std::size_t i = std::get<std::size_t>(seg);
    if (node.kind != Node::Array || i >= node.members.size()) {
        index = -1;
        return nullptr;
    }
    index = static_cast<long>(i);
    return node.members[i].value.get();
}

std::string segment_text(const Segment& seg) {
    if (const auto* key = std::get_if<std::string>(&seg)) return "\"" + *key + "\"";
    return std::to_string(std::get<std::size_t>(seg));
}

// The same change on the value tree. Returns false when it would change nothing.
bool apply_set(ordered_json& root, const Pointer& at, const ordered_json& value) {
    ordered_json* v = &root;
    for (std::size_t i = 0; i < at.size(); ++i) {
        if (const auto* key = std::get_if<std::string>(&at[i])) {
            if (!v->is_object()) {
                *v = nested(at, i, value);
                return true;
            }
            auto it = v->find(*key);
            if (it == v->end()) {
                (*v)[*key] = nested(at, i + 1, value);
                return true;
            }
            v = &*it;
        } else {
            v = &(*v)[std::get<std::size_t>(at[i])];
        }
    }
    if (*v == value) return false;
    *v = value;
    return true;
}

}  // namespace

std::expected<void, std::string> Document::set_unguarded(const Pointer& at, const ordered_json& value) {
    if (at.empty()) return std::unexpected(std::string("nothing to set"));
    if (!apply_set(intended_, at, value)) return {};
    convert_blank();
    const Node* node = root_.get();
    for (std::size_t i = 0; i < at.size(); ++i) {
        long index = -1;
        const Node* next = child(*node, at[i], index);
        if (index == -2) return std::unexpected("the key " + segment_text(at[i]) + " is written twice, so Velmora does not edit it");
        const bool last = i + 1 == at.size();
        if (next && !last && next->kind == Node::Object) {
            node = next;
            continue;
        }
        if (next && !last && next->kind == Node::Array && std::holds_alternative<std::size_t>(at[i + 1])) {
            node = next;
            continue;
        }
        if (next) {
            const ordered_json replacement = last ? value : nested(at, i + 1, value);
            const std::string indent = line_indent(node->members[static_cast<std::size_t>(index)].key_begin);
            return replace_text(next->begin, next->end, render(replacement, indent));
        }
        const auto* key = std::get_if<std::string>(&at[i]);
        if (!key) return std::unexpected(std::string("no such element"));
        return insert_into(*node, key, nested(at, i + 1, value));
    }
    return {};
}

std::expected<void, std::string> Document::erase_unguarded(const Pointer& at) {
    if (at.empty() || blank_) return {};
    const Node* node = root_.get();
    const Node* parent = nullptr;
    long index = -1;
    for (const auto& seg : at) {
        parent = node;
        node = child(*node, seg, index);
        if (index == -2) return std::unexpected("the key " + segment_text(seg) + " is written twice, so Velmora does not edit it");
        if (!node) return {};
    }
    // The value tree first.
    ordered_json* v = &intended_;
    for (std::size_t i = 0; i + 1 < at.size(); ++i) {
        if (const auto* key = std::get_if<std::string>(&at[i])) v = &(*v)[*key];
        else v = &(*v)[std::get<std::size_t>(at[i])];
    }
    if (const auto* key = std::get_if<std::string>(&at.back())) v->erase(*key);
    else v->erase(std::get<std::size_t>(at.back()));
    return remove_from(*parent, static_cast<std::size_t>(index));
}

std::expected<void, std::string> Document::append_unguarded(const Pointer& at, const ordered_json& value) {
    // Make sure an array stands there, then add the element at its end.
    const ordered_json* present = nullptr;
    {
        const ordered_json* v = &intended_;
        for (const auto& seg : at) {
            if (const auto* key = std::get_if<std::string>(&seg)) {
                if (!v->is_object() || !v->contains(*key)) {
                    v = nullptr;
                    break;
                }
                v = &(*v)[*key];
            } else {
                const std::size_t i = std::get<std::size_t>(seg);
                if (!v->is_array() || i >= v->size()) {
                    v = nullptr;
                    break;
                }
                v = &(*v)[i];
            }
        }
        present = v;
    }
    if (!present || !present->is_array()) return set_unguarded(at, ordered_json::array({value}));
    convert_blank();
    const Node* node = root_.get();
    long index = -1;
    for (const auto& seg : at) {
        node = child(*node, seg, index);
        if (index == -2) return std::unexpected("the key " + segment_text(seg) + " is written twice, so Velmora does not edit it");
        if (!node) return std::unexpected(std::string("no such array"));
    }
    ordered_json* v = &intended_;
    for (const auto& seg : at) {
        if (const auto* key = std::get_if<std::string>(&seg)) v = &(*v)[*key];
        else v = &(*v)[std::get<std::size_t>(seg)];
    }
    v->push_back(value);
    return insert_into(*node, nullptr, value);
}

template <typename F>
std::expected<void, std::string> guarded(F f) {
    try {
        return f();
    } catch (const std::exception& e) {
        return std::unexpected(model::without_parser_echo(e.what()));
    }
}

std::expected<void, std::string> Document::set(const Pointer& at, const ordered_json& value) {
    return guarded([&] { return set_unguarded(at, value); });
}
std::expected<void, std::string> Document::erase(const Pointer& at) {
    return guarded([&] { return erase_unguarded(at); });
}
std::expected<void, std::string> Document::append(const Pointer& at, const ordered_json& value) {
    return guarded([&] { return append_unguarded(at, value); });
}

std::expected<std::string, std::string> Document::finish() const {
    std::string out = text_;
    if (g_fault) g_fault(out);
    if (out == original_) return out;
    auto parsed = read(blank_comments(out, false), options_.trailing_commas);
    if (!parsed) return std::unexpected("the edited text would not parse (" + parsed.error() + "), so the file was left unchanged");
    if (parsed->first != intended_)
        return std::unexpected(std::string("the edit did not come out as intended, so the file was left unchanged"));
    return out;
}

std::expected<std::string, std::string> edit(const std::string& text, Options options,
                                             const std::function<std::expected<void, std::string>(Document&)>& change) {
    auto doc = Document::parse(text, options);
    if (!doc) return std::unexpected(doc.error());
    const ordered_json before = doc->value();
    if (auto r = change(*doc); !r) return std::unexpected(r.error());
    if (doc->value() == before) return text;
    return doc->finish();
}

}  // namespace paths::json_edit
