// A format-preserving editor for the tools' JSON and JSONC files. It changes only the bytes of the
// members it is asked to change: comments, blank lines, indentation, key order and every other
// member stay byte for byte; new members follow the file's own indentation and line ends. After
// the edits the text is parsed again and compared with the intended value, so a slip of the
// editor can never reach the disk.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace paths::json_edit {

// Files nested deeper than this are refused whole: checking them would need an unbounded stack.
inline constexpr int kMaxDepth = 512;

// One step into a value: an object key or an array index.
using Segment = std::variant<std::string, std::size_t>;
using Pointer = std::vector<Segment>;

struct Options {
    bool trailing_commas = false;  // OpenCode accepts them; Claude Code does not
};

// The text with every comment (and, when allowed, every trailing comma) turned into spaces,
// line feeds kept, so offsets and line numbers stay those of the original. A UTF-8 byte-order
// mark at the start turns into spaces too; the Document keeps it in the text it writes.
std::string blank_comments(std::string_view text, bool trailing_commas);

// One value of the document with its place in the text. Members of an object carry their key;
// elements of an array have an empty key and key_begin at the value.
struct Node {
    enum Kind { Object, Array, Scalar } kind = Scalar;
    std::size_t begin = 0, end = 0;  // the value's bytes; for containers the brackets included
    struct Member {
        std::string key;
        std::size_t key_begin = 0;
        std::size_t key_end = 0;
        std::size_t comma = std::string::npos;  // the comma after the value, if any
        std::unique_ptr<Node> value = std::make_unique<Node>();
    };
    std::vector<Member> members;

    // Index of the member with this key; -2 when it is there more than once, -1 when missing.
    long find(const std::string& key) const {
        long found = -1;
        for (std::size_t i = 0; i < members.size(); ++i)
            if (members[i].key == key) {
                if (found >= 0) return -2;
                found = static_cast<long>(i);
            }
        return found;
    }
};

// The places of every value of a JSON or JSONC text (comments and trailing commas allowed), for
// readers that need to know where a value sits; none when the text does not parse. Values are
// located, not checked: a bad number or escape still gets its place.
std::optional<Node> outline(std::string_view text);

class Document {
public:
    // Parses the text (white space only counts as an empty object). Errors name no file.
    static std::expected<Document, std::string> parse(std::string text, Options options = {});

    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    // The value as it reads now (objects in file order).
    const nlohmann::ordered_json& value() const { return intended_; }
    const std::string& text() const { return text_; }
    bool changed() const { return text_ != original_; }

    // Sets the value at `at` (all segments keys except where an existing array is walked):
    // missing objects on the way are created, a non-object on the way is replaced. Setting a
    // value equal to the present one changes nothing.
    std::expected<void, std::string> set(const Pointer& at, const nlohmann::ordered_json& value);
    // Takes out the member or element at `at`; a missing one is not an error.
    std::expected<void, std::string> erase(const Pointer& at);
    // Appends to the array at `at`, created (or replacing a non-array) when needed.
    std::expected<void, std::string> append(const Pointer& at, const nlohmann::ordered_json& value);

    // The edited text after parsing it again and comparing it with the intended value.
    std::expected<std::string, std::string> finish() const;

private:
    Document() = default;
    std::expected<void, std::string> set_unguarded(const Pointer& at, const nlohmann::ordered_json& value);
    std::expected<void, std::string> erase_unguarded(const Pointer& at);
    std::expected<void, std::string> append_unguarded(const Pointer& at, const nlohmann::ordered_json& value);
    std::expected<void, std::string> reparse();
    std::expected<void, std::string> replace_text(std::size_t begin, std::size_t end, const std::string& with);
    std::expected<void, std::string> insert_into(const Node& container, const std::string* key,
                                                 const nlohmann::ordered_json& value);
    std::expected<void, std::string> remove_from(const Node& container, std::size_t index);
    std::string render(const nlohmann::ordered_json& value, const std::string& indent) const;
    std::string line_indent(std::size_t at) const;
    void convert_blank();

    std::string original_;
    std::string text_;
    std::string clean_;
    Options options_;
    std::unique_ptr<Node> root_;
    nlohmann::ordered_json intended_;
    bool blank_ = false;
    std::string eol_ = "\n";
    std::string unit_ = "  ";
    std::string colon_ = ": ";
    bool one_line_ = false;
};

// Parses `text`, applies `change` and returns the checked result; the text comes back byte for
// byte when the value does not change.
std::expected<std::string, std::string> edit(const std::string& text, Options options,
                                             const std::function<std::expected<void, std::string>(Document&)>& change);

// For tests: a function applied to the text just before the final check (to prove the check
// refuses an edit that did not come out as intended). Null in normal runs.
using Fault = void (*)(std::string&);
void set_fault_for_tests(Fault fault);

}  // namespace paths::json_edit
