#include <gtest/gtest.h>

#include "model/model.h"

using model::Tool;

TEST(ValidName, TableOfNames) {
    struct Case {
        std::string name;
        bool valid;
    };
    const std::vector<Case> cases{
        {"my-server_2.0", true}, {"  tidy  ", true}, {"", false},        {".hidden", false},
        {"a..b", false},         {"a/b", false},     {"a\\b", false},    {"caf\xC3\xA9", false},
        {"two words", false},    {std::string(80, 'x'), true},          {std::string(81, 'x'), false},
        {"   ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(model::valid_name(c.name), c.valid);
    }
}

TEST(ToolParse, LenientWords) {
    const std::vector<std::pair<std::string, std::optional<Tool>>> cases{
        {" Claude Code ", Tool::Claude}, {"CLAUDECODE", Tool::Claude}, {"claude-code", std::nullopt},
        {"codex", Tool::Codex},          {"Open-Code", Tool::OpenCode}, {"open code", Tool::OpenCode},
        {"cursor", Tool::Cursor},        {"", std::nullopt},            {"vim", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Tool::parse(text), expected);
    }
    EXPECT_EQ(Tool::from_word("Claude"), std::nullopt);  // JSON words are exact
    EXPECT_EQ(Tool(Tool::OpenCode).display_name(), "OpenCode");
}

TEST(PermissionEffectParse, Synonyms) {
    EXPECT_EQ(model::PermissionEffect::parse("Blocked"), model::PermissionEffect::Deny);
    EXPECT_EQ(model::PermissionEffect::parse(" prompt "), model::PermissionEffect::Ask);
    EXPECT_EQ(model::PermissionEffect::parse("allowed"), model::PermissionEffect::Allow);
    EXPECT_EQ(model::PermissionEffect::parse("no"), std::nullopt);
}

TEST(HostTool, NamesAndSpecs) {
    EXPECT_EQ(model::host_tool_for("Computer-Use MCP"), Tool::Codex);
    EXPECT_EQ(model::host_tool_for("computer_use"), Tool::Codex);
    EXPECT_EQ(model::host_tool_for("computer"), std::nullopt);

    struct Case {
        const char* label;
        Tool tool;
        std::string name, command, url, cwd;
        std::vector<std::string> args;
        bool sdk;
        std::optional<Tool> expected;
    };
    const std::vector<Case> cases{
        {"backslash path", Tool::Claude, "x", "C:\\Users\\me\\Library\\Application Support\\Claude\\node.exe", "", "", {}, false, Tool::Claude},
        {"plain npx", Tool::Claude, "x", "npx", "", "", {"-y", "server"}, false, std::nullopt},
        {"computer use wins", Tool::Cursor, "computer-use", "npx", "", "", {}, false, Tool::Codex},
        {"sdk type", Tool::OpenCode, "x", "", "", "", {}, true, Tool::OpenCode},
        {"blank command and url", Tool::Claude, "x", "  ", " ", "/Applications/Claude.app/", {}, false, std::nullopt},
        {"marker in args", Tool::Cursor, "x", "node", "", "", {"/Users/me/.cursor/plugins/a.js"}, false, Tool::Cursor},
        {"marker in cwd", Tool::Codex, "x", "node", "", "/Applications/ChatGPT.app/x", {}, false, Tool::Codex},
        {"other tool's marker", Tool::Codex, "x", "/Applications/Claude.app/node", "", "", {}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(model::host_tool_for_mcp_spec(c.tool, c.name, c.command, c.args, c.url, c.cwd, c.sdk), c.expected);
    }
}

TEST(EntryJson, ReadsDefaultsAndReportsMissingFields) {
    model::Entry e;
    e.id = "1";
    e.name = "db";
    e.targets = {Tool::Claude, Tool::Cursor};
    e.env = {{"B", "2"}, {"A", "1"}};
    nlohmann::json j = e;
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j.size(), 25u);
    EXPECT_EQ(j["targets"], nlohmann::json::parse(R"(["claude","cursor"])"));
    EXPECT_TRUE(j["project"].is_null());

    auto back = model::entry_from_json(j);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, e);

    j.erase("env");
    j.erase("headers");
    j.erase("project");
    back = model::entry_from_json(j);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_TRUE(back->env.empty());

    // Registries from before the "published" key read as published.
    e.published = false;
    j = e;
    EXPECT_EQ(j["published"], false);
    EXPECT_FALSE(model::entry_from_json(j)->published);
    j.erase("published");
    EXPECT_TRUE(model::entry_from_json(j)->published);
    j["published"] = "yes";
    EXPECT_EQ(model::entry_from_json(j).error(), "invalid type: string \"yes\", expected a boolean");
    j.erase("published");

    j.erase("created_at");
    back = model::entry_from_json(j);
    ASSERT_FALSE(back.has_value());
    EXPECT_EQ(back.error(), "missing field `created_at`");
}

TEST(EntryJson, DuplicateKeysAreRefused) {
    auto parsed = model::parse_json_no_duplicates(R"({"entries":[{"id":"a","id":"b"}]})");
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), "duplicate field `id`");
    EXPECT_TRUE(model::parse_json_no_duplicates(R"({"a":{"id":1},"b":{"id":2}})").has_value());
}

TEST(ScopeKey, UsesDebugScopeAndProjectText) {
    model::McpHit hit;
    EXPECT_EQ(model::scope_key(hit), "Global:");
    hit.scope = model::Scope::Project;
    hit.project = "/code/app";
    EXPECT_EQ(model::scope_key(hit), "Project:/code/app");
}

TEST(Display, ReplacesInvalidUtf8) {
    EXPECT_EQ(model::display(std::filesystem::path("/a/\xFF" "b")), "/a/\xEF\xBF\xBD" "b");
    EXPECT_EQ(model::display(std::filesystem::path("/caf\xC3\xA9")), "/caf\xC3\xA9");
}

TEST(PathOrder, ComponentWise) {
    // "a/b" sorts before "a-b" component-wise, although '-' < '/' byte-wise.
    EXPECT_TRUE(model::path_less("/w/a/b", "/w/a-b"));
    EXPECT_FALSE(model::path_less("/w/a-b", "/w/a/b"));
    EXPECT_TRUE(model::path_less("/w/a", "/w/a/b"));
}

TEST(NowStamp, MinutePrecision) {
    const std::string stamp = model::now_stamp();
    ASSERT_EQ(stamp.size(), 16u);
    EXPECT_EQ(stamp[4], '-');
    EXPECT_EQ(stamp[10], ' ');
    EXPECT_EQ(stamp[13], ':');
}
