#include <gtest/gtest.h>

#include "paths/json_edit.h"

namespace {

namespace je = paths::json_edit;
using nlohmann::ordered_json;

struct Op {
    enum Kind { Set, Erase, Append } kind;
    je::Pointer at;
    std::string value;  // JSON
};

std::string run(const std::string& text, const std::vector<Op>& ops, je::Options options = {}) {
    auto doc = je::Document::parse(text, options);
    if (!doc) return "error: " + doc.error();
    for (const auto& op : ops) {
        std::expected<void, std::string> r;
        if (op.kind == Op::Set) r = doc->set(op.at, ordered_json::parse(op.value));
        else if (op.kind == Op::Erase) r = doc->erase(op.at);
        else r = doc->append(op.at, ordered_json::parse(op.value));
        if (!r) return "error: " + r.error();
    }
    auto out = doc->finish();
    if (!out) return "error: " + out.error();
    return *out;
}

}  // namespace

// Each edit changes only the bytes of its member; comments, blank lines, indentation and order
// elsewhere stay as written.
TEST(JsonEdit, EditsInPlace) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<Op> ops;
        std::string want;
        bool trailing_commas = false;
    };
    const std::string jsonc =
        "{\n"
        "  // my servers\n"
        "  \"mcpServers\": {\n"
        "    \"mine\": { \"command\": \"x\" }, // keep me\n"
        "\n"
        "    /* block */\n"
        "    \"docs\": {\n"
        "      \"command\": \"old\"\n"
        "    }\n"
        "  },\n"
        "  \"zeta\": 1\n"
        "}\n";
    const std::vector<Case> cases = {
        {"replace a nested value",
         jsonc,
         {{Op::Set, {"mcpServers", "docs", "command"}, "\"new\""}},
         "{\n  // my servers\n  \"mcpServers\": {\n    \"mine\": { \"command\": \"x\" }, // keep me\n\n    /* block */\n"
         "    \"docs\": {\n      \"command\": \"new\"\n    }\n  },\n  \"zeta\": 1\n}\n"},
        {"remove the last member takes the comma before it",
         jsonc,
         {{Op::Erase, {"mcpServers", "docs"}, ""}},
         "{\n  // my servers\n  \"mcpServers\": {\n    \"mine\": { \"command\": \"x\" } // keep me\n\n    /* block */\n"
         "  },\n  \"zeta\": 1\n}\n"},
        {"remove a member followed by another",
         "{\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": 3\n}\n",
         {{Op::Erase, {"b"}, ""}},
         "{\n  \"a\": 1,\n  \"c\": 3\n}\n"},
        {"remove the only member closes the object",
         "{\n  \"mcpServers\": {\n    \"docs\": {}\n  },\n  \"x\": true\n}\n",
         {{Op::Erase, {"mcpServers", "docs"}, ""}},
         "{\n  \"mcpServers\": {},\n  \"x\": true\n}\n"},
        {"new member follows the last one's indentation",
         "{\n    \"a\": 1 // note\n}\n",
         {{Op::Set, {"b"}, "{\"k\":[1]}"}},
         "{\n    \"a\": 1, // note\n    \"b\": {\n        \"k\": [\n            1\n        ]\n    }\n}\n"},
        {"new member in an empty object, tabs",
         "{\n\t\"m\": {}\n}\n",
         {{Op::Set, {"m", "s"}, "{\"c\":\"x\"}"}},
         "{\n\t\"m\": {\n\t\t\"s\": {\n\t\t\t\"c\": \"x\"\n\t\t}\n\t}\n}\n"},
        {"missing objects are created",
         "{\n  \"a\": 1\n}\n",
         {{Op::Set, {"mcp", "servers", "d"}, "1"}},
         "{\n  \"a\": 1,\n  \"mcp\": {\n    \"servers\": {\n      \"d\": 1\n    }\n  }\n}\n"},
        {"a non-object on the way is replaced",
         "{\n  \"mcpServers\": null\n}\n",
         {{Op::Set, {"mcpServers", "d"}, "1"}},
         "{\n  \"mcpServers\": {\n    \"d\": 1\n  }\n}\n"},
        {"one-line file stays on one line",
         "{\"a\":1,\"b\":{\"c\":2}}",
         {{Op::Set, {"b", "d"}, "[1,2]"}, {Op::Erase, {"a"}, ""}},
         "{\"b\":{\"c\":2,\"d\":[1,2]}}"},
        {"trailing commas are kept and followed",
         "{\n  \"mcp\": {\n    \"a\": 1,\n  },\n}\n",
         {{Op::Set, {"mcp", "b"}, "2"}},
         "{\n  \"mcp\": {\n    \"a\": 1,\n    \"b\": 2,\n  },\n}\n",
         true},
        {"remove a member written with a trailing comma",
         "{\n  \"mcp\": {\n    \"a\": 1,\n    \"b\": 2,\n  },\n}\n",
         {{Op::Erase, {"mcp", "b"}, ""}},
         "{\n  \"mcp\": {\n    \"a\": 1,\n  },\n}\n",
         true},
        {"append to an array and remove an element",
         "{\n  \"allow\": [\n    \"a\",\n    \"b\"\n  ]\n}\n",
         {{Op::Append, {"allow"}, "\"c\""}, {Op::Erase, {"allow", std::size_t{0}}, ""}},
         "{\n  \"allow\": [\n    \"b\",\n    \"c\"\n  ]\n}\n"},
        {"append creates the array",
         "{}\n",
         {{Op::Append, {"permissions", "allow"}, "\"x\""}},
         "{\n  \"permissions\": {\n    \"allow\": [\n      \"x\"\n    ]\n  }\n}\n"},
        {"an empty file becomes an object",
         "",
         {{Op::Set, {"mcpServers", "d"}, "{}"}},
         "{\n  \"mcpServers\": {\n    \"d\": {}\n  }\n}\n"},
        {"CRLF line ends are followed",
         "{\r\n  \"a\": 1\r\n}\r\n",
         {{Op::Set, {"b"}, "2"}},
         "{\r\n  \"a\": 1,\r\n  \"b\": 2\r\n}\r\n"},
        {"setting an equal value changes nothing",
         "{ \"a\" :  [1,2] }",
         {{Op::Set, {"a"}, "[1, 2]"}, {Op::Erase, {"zz"}, ""}},
         "{ \"a\" :  [1,2] }"},
        {"a URL in a string is not a comment",
         "{\n  \"u\": \"http://x//y\" // c\n}\n",
         {{Op::Set, {"v"}, "1"}},
         "{\n  \"u\": \"http://x//y\", // c\n  \"v\": 1\n}\n"},
    };
    // A UTF-8 byte-order mark before the text changes nothing but stays in front.
    const std::string bom = "\xEF\xBB\xBF";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.text, c.ops, {.trailing_commas = c.trailing_commas}), c.want);
        EXPECT_EQ(run(bom + c.text, c.ops, {.trailing_commas = c.trailing_commas}), bom + c.want);
    }
}

TEST(JsonEdit, RefusesWhatItCannotEditSafely) {
    std::string deep;
    for (int i = 0; i < 600; ++i) deep += "[";
    for (int i = 0; i < 600; ++i) deep += "]";
    struct Case {
        const char* name;
        std::string text;
        std::string error_part;
    };
    const std::vector<Case> cases = {
        {"nested too deep", "{\"a\": " + deep + "}", "nested deeper than 512 levels"},
        {"not an object", "[1]", "does not hold a JSON object"},
        {"trailing comma where the tool refuses it", "{\"a\": 1,}", "error"},
        {"a duplicated key on the way", "{\"m\": {}, \"m\": {}}", "written twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = run(c.text, {{Op::Set, {"m", "x"}, "1"}});
        EXPECT_NE(out.find(c.error_part), std::string::npos) << out;
    }
    // 100,000 levels: refused without a deep recursion anywhere.
    std::string very(100000, '[');
    very += std::string(100000, ']');
    EXPECT_NE(run("{\"a\": " + very + "}", {{Op::Set, {"b"}, "1"}}).find("nested deeper"), std::string::npos);
}

TEST(JsonEdit, FinalCheckRefusesAnEditThatCameOutWrong) {
    je::set_fault_for_tests([](std::string& text) { text.replace(text.find("\"new\""), 5, "\"odd\""); });
    const std::string out = run("{\n  \"a\": 1\n}\n", {{Op::Set, {"a"}, "\"new\""}});
    je::set_fault_for_tests(nullptr);
    EXPECT_EQ(out, "error: the edit did not come out as intended, so the file was left unchanged");
}
