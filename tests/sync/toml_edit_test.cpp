#include "sync/toml_edit.h"

#include <gtest/gtest.h>

#include "paths/toml.h"

namespace te = corvane::sync::toml_edit;

namespace {

const std::vector<te::KeyLine> kStdio{{"command", "\"npx\""}, {"args", "[\"-y\", \"srv\"]"}};
const std::vector<te::KeyLine> kRemote{{"url", "\"https://x.test/mcp\""}};

std::string set(std::string_view text, const std::string& name, const std::vector<te::KeyLine>& lines) {
    auto out = te::set_server(text, name, lines);
    EXPECT_TRUE(out.has_value()) << out.error();
    return out.value_or("");
}

std::string removed(std::string_view text, const std::string& name) {
    auto out = te::remove_server(text, name);
    EXPECT_TRUE(out.has_value()) << out.error();
    return out.value_or("");
}

}  // namespace

TEST(TomlEdit, RepublishKeepsEveryByteOutsideTheLaunchKeys) {
    const std::string before =
        "# Codex settings\n"
        "model = \"o3\"  # chosen by hand\n"
        "\n"
        "[mcp_servers.docs]\n"
        "# launch\n"
        "command = \"old\"\n"
        "args = [\"a\"]\n"
        "startup_timeout_sec = 30 # slow server\n"
        "enabled = false\n"
        "\n"
        "[mcp_servers.docs.env]\n"
        "TOKEN = \"x\"\n"
        "\n"
        "# the other one\n"
        "[mcp_servers.other]\n"
        "url = \"https://o.test\"\n";
    EXPECT_EQ(set(before, "docs", kStdio),
              "# Codex settings\n"
              "model = \"o3\"  # chosen by hand\n"
              "\n"
              "[mcp_servers.docs]\n"
              "# launch\n"
              "command = \"npx\"\n"
              "args = [\"-y\", \"srv\"]\n"
              "startup_timeout_sec = 30 # slow server\n"
              "\n"
              "# the other one\n"
              "[mcp_servers.other]\n"
              "url = \"https://o.test\"\n");
}

TEST(TomlEdit, NewServersAndRemovals) {
    struct Case {
        const char* label;
        std::string before;
        std::string name;
        bool remove;
        std::string after;
    };
    const Case cases[] = {
        {"empty file", "", "docs", false, "[mcp_servers.docs]\ncommand = \"npx\"\nargs = [\"-y\", \"srv\"]\n"},
        {"after the last server", "a = 1\n\n[mcp_servers.x]\ncommand = \"c\"\n\n# tail\n[other]\nb = 2\n", "docs", false,
         "a = 1\n\n[mcp_servers.x]\ncommand = \"c\"\n\n[mcp_servers.docs]\ncommand = \"npx\"\nargs = [\"-y\", \"srv\"]\n\n# tail\n[other]\nb = 2\n"},
        {"dotted name is quoted", "a = 1", "my.srv", false,
         "a = 1\n\n[mcp_servers.\"my.srv\"]\ncommand = \"npx\"\nargs = [\"-y\", \"srv\"]\n"},
        {"remove keeps others", "[mcp_servers.x]\ncommand = \"c\"\n\n[mcp_servers.docs]\ncommand = \"d\"\n[mcp_servers.docs.env]\nK = \"v\"\n\n[z]\nq = 1\n",
         "docs", true, "[mcp_servers.x]\ncommand = \"c\"\n\n[z]\nq = 1\n"},
        {"remove without mcp_servers changes nothing", "model = \"o3\"\n", "docs", true, "model = \"o3\"\n"},
        {"remove last server keeps the table", "[mcp_servers]\n[mcp_servers.docs]\ncommand = \"d\"\n", "docs", true,
         "[mcp_servers]\n"},
        {"remove the only server", "a = 1\n\n[mcp_servers.docs]\ncommand = \"d\"\nenv = { K = \"v\" }\n\n[z]\n", "docs", true,
         "a = 1\n\n[mcp_servers]\n\n[z]\n"},
        {"remove a server given by root dotted keys", "mcp_servers.docs.command = \"d\"\nb = 2\n", "docs", true,
         "b = 2\n\n[mcp_servers]\n"},
        {"quoted header kept as written", "[mcp_servers.\"docs\"]\ncommand = \"d\"\nx = 1\n", "docs", false,
         "[mcp_servers.\"docs\"]\ncommand = \"npx\"\nargs = [\"-y\", \"srv\"]\nx = 1\n"},
        {"remove an absent server", "[mcp_servers.x]\ncommand = \"c\"\n", "docs", true, "[mcp_servers.x]\ncommand = \"c\"\n"},
        {"file without final line feed", "[mcp_servers.docs]\nstartup_timeout_sec = 5", "docs", false,
         "[mcp_servers.docs]\nstartup_timeout_sec = 5\ncommand = \"npx\"\nargs = [\"-y\", \"srv\"]\n"},
        {"line endings kept", "[mcp_servers.docs]\r\ncommand = \"d\"\r\n", "docs", false,
         "[mcp_servers.docs]\r\ncommand = \"npx\"\r\nargs = [\"-y\", \"srv\"]\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.remove ? removed(c.before, c.name) : set(c.before, c.name, kStdio), c.after);
    }
}

TEST(TomlEdit, OtherFormsBecomeStandardTables) {
    struct Case {
        const char* label;
        std::string before;
    };
    const Case cases[] = {
        {"inline server", "[mcp_servers]\ndocs = { command = \"x\", url = \"u\", startup_timeout_sec = 7 }\nkeep = { command = \"k\" }\n"},
        {"inline mcp_servers", "top = 1\nmcp_servers = { docs = { command = \"x\", startup_timeout_sec = 7 }, keep = { command = \"k\" } }\n[tail]\nz = 1\n"},
        {"dotted keys", "[mcp_servers]\ndocs.command = \"x\"\ndocs.startup_timeout_sec = 7\ndocs.env.K = \"v\"\nkeep.command = \"k\"\n"},
        {"root dotted keys", "mcp_servers.docs.command = \"x\"\nmcp_servers.docs.startup_timeout_sec = 7\nmcp_servers.keep.command = \"k\"\n"},
        {"plain value server", "[mcp_servers]\ndocs = \"broken\"\nkeep = { command = \"k\" }\n"},
        {"multi-line strings are not headers", "[mcp_servers.keep]\ncommand = \"k\"\ndescription = \"\"\"\n[mcp_servers.docs]\n\"\"\"\nargs = [\n  \"[x]\", # note\n]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string out = set(c.before, "docs", kRemote);
        auto doc = paths::parse_toml(out);
        ASSERT_TRUE(doc.has_value()) << out;
        const auto* docs = doc->at_path("mcp_servers.docs").as_table();
        ASSERT_NE(docs, nullptr) << out;
        EXPECT_FALSE(docs->contains("command")) << out;  // never command and url together
        EXPECT_EQ(docs->at_path("url").value_or(std::string()), "https://x.test/mcp");
        EXPECT_EQ(doc->at_path("mcp_servers.keep.command").value_or(std::string()), "k") << out;
        EXPECT_NE(out.find("[mcp_servers.docs]"), std::string::npos) << out;
        if (std::string(c.label) != "plain value server" && std::string(c.label) != "multi-line strings are not headers") {
            EXPECT_EQ(docs->at_path("startup_timeout_sec").value_or(0), 7) << out;
        }

        const std::string gone = removed(c.before, "docs");
        auto after = paths::parse_toml(gone);
        ASSERT_TRUE(after.has_value()) << gone;
        EXPECT_FALSE(after->at_path("mcp_servers.docs")) << gone;
        EXPECT_EQ(after->at_path("mcp_servers.keep.command").value_or(std::string()), "k") << gone;
    }
}

TEST(TomlEdit, SubTablesAndMissingServers) {
    // Launch sub-tables are replaced; other sub-tables of the server stay.
    const std::string before = "[mcp_servers.docs]\nurl = \"u\"\n[mcp_servers.docs.http_headers]\nA = \"b\"\n[mcp_servers.docs.tools.x]\nq = 1\n";
    const std::string out = set(before, "docs", kStdio);
    EXPECT_EQ(out, "[mcp_servers.docs]\ncommand = \"npx\"\nargs = [\"-y\", \"srv\"]\n[mcp_servers.docs.tools.x]\nq = 1\n");
    // A server created only through a sub-table header gets its own header.
    const std::string implicit = set("[mcp_servers.docs.tools]\nq = 1\n", "docs", kStdio);
    auto doc = paths::parse_toml(implicit);
    ASSERT_TRUE(doc.has_value()) << implicit;
    EXPECT_EQ(doc->at_path("mcp_servers.docs.command").value_or(std::string()), "npx");
    EXPECT_EQ(doc->at_path("mcp_servers.docs.tools.q").value_or(0), 1);
}

TEST(TomlEdit, DropsNamedKeysOfTheOtherTransport) {
    const std::string before = "[mcp_servers.figma]\nurl = \"https://f\"\nbearer_token_env_var = \"FIGMA\"\ntool_timeout_sec = 9\n";
    EXPECT_EQ(te::set_server(before, "figma", kStdio, {"bearer_token_env_var"}).value_or(""),
              "[mcp_servers.figma]\ncommand = \"npx\"\nargs = [\"-y\", \"srv\"]\ntool_timeout_sec = 9\n");
}

TEST(TomlEdit, RefusesWhatItCannotEditSafely) {
    EXPECT_EQ(te::set_server("a = [", "docs", kStdio).error().rfind("codex config: ", 0), 0u);
    EXPECT_FALSE(te::set_server("[[mcp_servers]]\nname = \"x\"\n", "docs", kStdio).has_value());
    EXPECT_FALSE(te::remove_server("mcp_servers = [1, 2]\n", "docs").has_value());
}

TEST(TomlEdit, RendersKeysAndStrings) {
    EXPECT_EQ(te::render_key("ok_key-1"), "ok_key-1");
    EXPECT_EQ(te::render_key("a.b"), "\"a.b\"");
    EXPECT_EQ(te::render_key(""), "\"\"");
    EXPECT_EQ(te::quote("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u0001\"");
    EXPECT_EQ(te::render_inline_table({{"X-Key", "\"v\""}}), "{ X-Key = \"v\" }");
    const std::string out = set("", "docs", {{"command", te::quote("C:\\bin\\srv \"q\"")}});
    auto doc = paths::parse_toml(out);
    ASSERT_TRUE(doc.has_value()) << out;
    EXPECT_EQ(doc->at_path("mcp_servers.docs.command").value_or(std::string()), "C:\\bin\\srv \"q\"");
}

// Hand-written files in shapes Codex accepts: the edit either comes out exactly as below (every
// other byte kept) or is refused; it never yields a different document.
TEST(TomlEdit, AwkwardButValidFiles) {
    struct Case {
        const char* label;
        std::string before;
        bool remove;
        std::string after;
    };
    const Case cases[] = {
        {"header-like lines inside multi-line strings",
         "note = \"\"\"\n[mcp_servers.docs]\ncommand = \"fake\"\n\"\"\"\nlit = '''\n[mcp_servers.docs]\n'''\n"
         "[mcp_servers.docs]\ncommand = \"old\"\n",
         false,
         "note = \"\"\"\n[mcp_servers.docs]\ncommand = \"fake\"\n\"\"\"\nlit = '''\n[mcp_servers.docs]\n'''\n"
         "[mcp_servers.docs]\ncommand = \"npx\"\nargs = [\"-y\", \"srv\"]\n"},
        {"escaped quotes ending a multi-line string",
         "a = \"\"\"x\\\"\"\"\"\n[mcp_servers.docs]\nurl = \"u#not-a-comment\" # real\nk = 'C:\\'\n", false,
         "a = \"\"\"x\\\"\"\"\"\n[mcp_servers.docs]\ncommand = \"npx\"\nargs = [\"-y\", \"srv\"]\nk = 'C:\\'\n"},
        {"CRLF everywhere, new server",
         "# top\r\nmodel = \"o3\"\r\n\r\n[mcp_servers.keep]\r\ncommand = \"k\"\r\n\r\n[tui]\r\nx = 1\r\n", false,
         "# top\r\nmodel = \"o3\"\r\n\r\n[mcp_servers.keep]\r\ncommand = \"k\"\r\n\r\n[mcp_servers.docs]\r\ncommand = \"npx\"\r\n"
         "args = [\"-y\", \"srv\"]\r\n\r\n[tui]\r\nx = 1\r\n"},
        {"CRLF removal", "[mcp_servers.docs]\r\ncommand = \"d\"\r\n\r\n[tui]\r\nx = 1\r\n", true,
         "[mcp_servers]\r\n\r\n[tui]\r\nx = 1\r\n"},
        {"spaced header with a comment", "[ mcp_servers . docs ]   # mine\n\tcommand = \"d\"\n\ttool_timeout_sec = 3\n", false,
         "[ mcp_servers . docs ]   # mine\ncommand = \"npx\"\nargs = [\"-y\", \"srv\"]\n\ttool_timeout_sec = 3\n"},
        {"other quoted names untouched", "[ mcp_servers . \"a b\" ]\ncommand = \"ab\"\n[mcp_servers.'d.e']\ncommand = \"de\"\n", false,
         "[ mcp_servers . \"a b\" ]\ncommand = \"ab\"\n[mcp_servers.'d.e']\ncommand = \"de\"\n\n[mcp_servers.docs]\ncommand = \"npx\"\n"
         "args = [\"-y\", \"srv\"]\n"},
        {"literal and escaped quoted server names", "[mcp_servers.'docs']\ncommand = \"d\"\n[mcp_servers.\"\\u0064ocs\".env]\nK = \"v\"\n",
         false, "[mcp_servers.'docs']\ncommand = \"npx\"\nargs = [\"-y\", \"srv\"]\n"},
        {"arrays of tables elsewhere", "[[profiles]]\nname = \"a\"\n[[profiles]]\nname = \"b\"\n[mcp_servers.docs]\ncommand = \"d\"\n"
         "[[notify.hooks]]\ncmd = \"x\"\n", true,
         "[[profiles]]\nname = \"a\"\n[[profiles]]\nname = \"b\"\n[mcp_servers]\n[[notify.hooks]]\ncmd = \"x\"\n"},
        {"header without final line feed", "[mcp_servers.docs]", false,
         "[mcp_servers.docs]\ncommand = \"npx\"\nargs = [\"-y\", \"srv\"]\n"},
        {"comment without final line feed", "[mcp_servers.docs]\ncommand = \"d\"\n# end", true, "[mcp_servers]\n# end"},
        {"inline launch tables and multi-line arrays",
         "[mcp_servers.docs]\nenv = { A = \"1\", B = \"]\" }\nargs = [\n  \"x\", # ]\n  \"y\",\n]\nenabled_tools = [\"t\"]\n", false,
         "[mcp_servers.docs]\ncommand = \"npx\"\nargs = [\"-y\", \"srv\"]\nenabled_tools = [\"t\"]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto out = c.remove ? te::remove_server(c.before, "docs") : te::set_server(c.before, "docs", kStdio);
        ASSERT_TRUE(out.has_value()) << out.error();
        EXPECT_EQ(*out, c.after);
    }
}
