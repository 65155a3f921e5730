#include "sync/toml_edit.h"

#include <map>
#include <random>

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

// Replaces the one occurrence of `from` in `text` (the test's way of saying which bytes change).
std::string swapped(const std::string& text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from;
    if (at == std::string::npos) return text;
    return text.substr(0, at) + to + text.substr(at + from.size());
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

// Servers in other forms are edited in that form; a plain value becomes a table of its own.
TEST(TomlEdit, OtherFormsAreEditedWhereTheyStand) {
    struct Case {
        const char* label;
        std::string before;
        std::string written;  // with kRemote
        std::string removed;
    };
    const Case cases[] = {
        {"inline server", "[mcp_servers]\ndocs = { command = \"x\", url = \"u\", startup_timeout_sec = 7 }\nkeep = { command = \"k\" }\n",
         "[mcp_servers]\ndocs = { url = \"https://x.test/mcp\", startup_timeout_sec = 7 }\nkeep = { command = \"k\" }\n",
         "[mcp_servers]\nkeep = { command = \"k\" }\n"},
        {"inline mcp_servers",
         "top = 1\nmcp_servers = { docs = { command = \"x\", startup_timeout_sec = 7 }, keep = { command = \"k\" } }\n[tail]\nz = 1\n",
         "top = 1\nmcp_servers = { docs = { startup_timeout_sec = 7, url = \"https://x.test/mcp\" }, keep = { command = \"k\" } }\n"
         "[tail]\nz = 1\n",
         "top = 1\nmcp_servers = { keep = { command = \"k\" } }\n[tail]\nz = 1\n"},
        {"dotted keys", "[mcp_servers]\ndocs.command = \"x\"\ndocs.startup_timeout_sec = 7\ndocs.env.K = \"v\"\nkeep.command = \"k\"\n",
         "[mcp_servers]\ndocs.url = \"https://x.test/mcp\"\ndocs.startup_timeout_sec = 7\nkeep.command = \"k\"\n",
         "[mcp_servers]\nkeep.command = \"k\"\n"},
        {"root dotted keys", "mcp_servers.docs.command = \"x\"\nmcp_servers.docs.startup_timeout_sec = 7\nmcp_servers.keep.command = \"k\"\n",
         "mcp_servers.docs.url = \"https://x.test/mcp\"\nmcp_servers.docs.startup_timeout_sec = 7\nmcp_servers.keep.command = \"k\"\n",
         "mcp_servers.keep.command = \"k\"\n"},
        {"plain value server", "[mcp_servers]\ndocs = \"broken\"\nkeep = { command = \"k\" }\n",
         "[mcp_servers]\nkeep = { command = \"k\" }\n\n[mcp_servers.docs]\nurl = \"https://x.test/mcp\"\n",
         "[mcp_servers]\nkeep = { command = \"k\" }\n"},
        {"multi-line strings are not headers",
         "[mcp_servers.keep]\ncommand = \"k\"\ndescription = \"\"\"\n[mcp_servers.docs]\n\"\"\"\nargs = [\n  \"[x]\", # note\n]\n",
         "[mcp_servers.keep]\ncommand = \"k\"\ndescription = \"\"\"\n[mcp_servers.docs]\n\"\"\"\nargs = [\n  \"[x]\", # note\n]\n"
         "\n[mcp_servers.docs]\nurl = \"https://x.test/mcp\"\n",
         "[mcp_servers.keep]\ncommand = \"k\"\ndescription = \"\"\"\n[mcp_servers.docs]\n\"\"\"\nargs = [\n  \"[x]\", # note\n]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(set(c.before, "docs", kRemote), c.written);
        EXPECT_EQ(removed(c.before, "docs"), c.removed);
    }
}

// Every form a server can be written in, under every change publishing makes: exactly the bytes
// of the changed values change; the form, comments, key order and other keys stay.
TEST(TomlEdit, EachFormKeepsItsLayoutUnderEachChange) {
    using Change = std::pair<std::string, std::string>;  // these bytes of the file become those
    struct Case {
        const char* label;
        std::string name;
        std::string before;
        Change add_variable, drop_env, add_env_back /* to the file without env */, drop_server;
    };
    const Case cases[] = {
        {"section", "srv",
         "# servers\n[mcp_servers.srv]\ncommand = \"npx\"   # launcher\nargs = [\"a\"]\nstartup_timeout_sec = 20\n"
         "env = { K = 'v' }  # secrets\n\n[mcp_servers.next]\ncommand = \"n\"\n",
         {"{ K = 'v' }", "{ K = 'v', L = \"w\" }"},
         {"env = { K = 'v' }  # secrets\n", ""},
         {"args = [\"a\"]\n", "args = [\"a\"]\nenv = { K = \"v\" }\n"},
         {"[mcp_servers.srv]\ncommand = \"npx\"   # launcher\nargs = [\"a\"]\nstartup_timeout_sec = 20\nenv = { K = 'v' }  # secrets\n\n", ""}},
        {"section with a commented env table", "srv",
         "[mcp_servers.srv]\ncommand = \"npx\"\nargs = [\"a\"]\n\n[mcp_servers.srv.env]\n# secrets\nK = \"v\"  # token\n\n"
         "# next one\n[mcp_servers.next]\ncommand = \"n\"\n",
         {"K = \"v\"  # token\n", "K = \"v\"  # token\nL = \"w\"\n"},
         {"\n[mcp_servers.srv.env]\n# secrets\nK = \"v\"  # token\n", ""},
         {"args = [\"a\"]\n", "args = [\"a\"]\nenv = { K = \"v\" }\n"},
         {"[mcp_servers.srv]\ncommand = \"npx\"\nargs = [\"a\"]\n\n[mcp_servers.srv.env]\n# secrets\nK = \"v\"  # token\n\n", ""}},
        {"inline table with a comment", "srv",
         "[mcp_servers]\n# before\nsrv = { command = \"npx\", args = [\"a\"], env = { K = 'v' }, tool_timeout_sec = 5 }   # inline server\n"
         "next = { command = \"n\" }\n",
         {"{ K = 'v' }", "{ K = 'v', L = \"w\" }"},
         {"env = { K = 'v' }, ", ""},
         {"[\"a\"]", "[\"a\"], env = { K = \"v\" }"},
         {"srv = { command = \"npx\", args = [\"a\"], env = { K = 'v' }, tool_timeout_sec = 5 }   # inline server\n", ""}},
        {"dotted keys in [mcp_servers]", "srv",
         "[mcp_servers]\nsrv.command = \"npx\"  # dotted\nsrv.args = [\"a\"]\nsrv.env.K = \"v\"\nnext.command = \"n\"\n",
         {"srv.env.K = \"v\"\n", "srv.env.K = \"v\"\nsrv.env.L = \"w\"\n"},
         {"srv.env.K = \"v\"\n", ""},
         {"srv.args = [\"a\"]\n", "srv.args = [\"a\"]\nsrv.env = { K = \"v\" }\n"},
         {"srv.command = \"npx\"  # dotted\nsrv.args = [\"a\"]\nsrv.env.K = \"v\"\n", ""}},
        {"dotted keys at the top", "srv",
         "model = \"o3\"\nmcp_servers.srv.command = \"npx\"\nmcp_servers.srv.args = [\"a\"]\n"
         "mcp_servers.srv.env = { K = \"v\" }  # keys\nmcp_servers.next.command = \"n\"\n\n[tui]\nx = 1\n",
         {"{ K = \"v\" }", "{ K = \"v\", L = \"w\" }"},
         {"mcp_servers.srv.env = { K = \"v\" }  # keys\n", ""},
         {"mcp_servers.srv.args = [\"a\"]\n", "mcp_servers.srv.args = [\"a\"]\nmcp_servers.srv.env = { K = \"v\" }\n"},
         {"mcp_servers.srv.command = \"npx\"\nmcp_servers.srv.args = [\"a\"]\nmcp_servers.srv.env = { K = \"v\" }  # keys\n", ""}},
        {"quoted name in dotted keys", "my.srv",
         "[mcp_servers]\n'my.srv'.command = \"npx\"\n'my.srv' . args = [\"a\"]\n'my.srv'.env = { K = \"v\" }\nnext.command = \"n\"\n",
         {"{ K = \"v\" }", "{ K = \"v\", L = \"w\" }"},
         {"'my.srv'.env = { K = \"v\" }\n", ""},
         {"'my.srv' . args = [\"a\"]\n", "'my.srv' . args = [\"a\"]\n'my.srv'.env = { K = \"v\" }\n"},
         {"'my.srv'.command = \"npx\"\n'my.srv' . args = [\"a\"]\n'my.srv'.env = { K = \"v\" }\n", ""}},
        {"quoted name in a section", "my.srv",
         "[mcp_servers.\"my.srv\"]\ncommand = \"npx\"\nargs = [\"a\"]\n[mcp_servers.\"my.srv\".env]\nK = \"v\"\n\n[mcp_servers.next]\ncommand = \"n\"\n",
         {"K = \"v\"\n", "K = \"v\"\nL = \"w\"\n"},
         {"[mcp_servers.\"my.srv\".env]\nK = \"v\"\n", ""},
         {"args = [\"a\"]\n", "args = [\"a\"]\nenv = { K = \"v\" }\n"},
         {"[mcp_servers.\"my.srv\"]\ncommand = \"npx\"\nargs = [\"a\"]\n[mcp_servers.\"my.srv\".env]\nK = \"v\"\n\n", ""}},
    };
    auto server = [](const char* args, const char* env) {
        std::vector<te::KeyLine> lines{{"command", "\"npx\""}, {"args", args}};
        if (env) lines.emplace_back("env", env);
        return lines;
    };
    const auto same = server("[\"a\"]", "{ K = \"v\" }");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(set(c.before, c.name, same), c.before);
        EXPECT_EQ(set(c.before, c.name, server("[\"b\"]", "{ K = \"v\" }")), swapped(c.before, "[\"a\"]", "[\"b\"]"));
        EXPECT_EQ(set(c.before, c.name, server("[\"a\"]", "{ K = \"v\", L = \"w\" }")),
                  swapped(c.before, c.add_variable.first, c.add_variable.second));
        const std::string without_env = set(c.before, c.name, server("[\"a\"]", nullptr));
        EXPECT_EQ(without_env, swapped(c.before, c.drop_env.first, c.drop_env.second));
        EXPECT_EQ(set(without_env, c.name, server("[\"a\"]", nullptr)), without_env);
        EXPECT_EQ(set(without_env, c.name, same), swapped(without_env, c.add_env_back.first, c.add_env_back.second));
        EXPECT_EQ(removed(c.before, c.name), swapped(c.before, c.drop_server.first, c.drop_server.second));
    }
}

// An empty map the caller keeps, and keys publishing does not own, stay as written; a changed
// value keeps the key's spelling and the comment after it.
TEST(TomlEdit, KeepsEmptyMapsAndForeignKeys) {
    const std::string section = "[mcp_servers.docs]\ncommand = \"npx\"\nargs = [\"-y\", \"srv\"]\nenv = {}\nenabled_tools = [\"t\"]\n";
    EXPECT_EQ(te::set_server(section, "docs", kStdio, {}, {"env"}).value_or(""), section);
    EXPECT_EQ(set(section, "docs", kStdio), "[mcp_servers.docs]\ncommand = \"npx\"\nargs = [\"-y\", \"srv\"]\nenabled_tools = [\"t\"]\n");
    const std::string table = "[mcp_servers.docs]\ncommand = \"npx\"\nargs = [\"-y\", \"srv\"]\n\n[mcp_servers.docs.env]\n";
    EXPECT_EQ(te::set_server(table, "docs", kStdio, {}, {"env"}).value_or(""), table);
    // A first variable goes into the empty table where it stands.
    EXPECT_EQ(te::set_server(table, "docs", {kStdio[0], kStdio[1], {"env", "{ K = \"v\" }"}}, {}, {"env"}).value_or(""),
              table + "K = \"v\"\n");
    const std::string inline_server = "[mcp_servers]\ndocs = { \"command\" = 'old', env = { }, env_vars = [\"A\"] } # mine\n";
    EXPECT_EQ(te::set_server(inline_server, "docs", {{"command", "\"npx\""}, {"env", "{ K = \"v\" }"}}).value_or(""),
              "[mcp_servers]\ndocs = { \"command\" = \"npx\", env = { K = \"v\" }, env_vars = [\"A\"] } # mine\n");
    // Every owned key of an inline server goes: the braces stay, empty.
    EXPECT_EQ(removed("[mcp_servers]\ndocs = { url = \"u\" }\n", "docs"), "[mcp_servers]\n");
    EXPECT_EQ(set("[mcp_servers]\ndocs = {}\n", "docs", kRemote), "[mcp_servers]\ndocs = { url = \"https://x.test/mcp\" }\n");
    EXPECT_EQ(set("[mcp_servers]\ndocs = { url = \"u\", command = \"c\" }\n", "docs", kRemote),
              "[mcp_servers]\ndocs = { url = \"https://x.test/mcp\" }\n");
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
         "[ mcp_servers . docs ]   # mine\n\tcommand = \"npx\"\n\targs = [\"-y\", \"srv\"]\n\ttool_timeout_sec = 3\n"},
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

namespace {

struct Server {
    bool remote = false;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
};

struct Gen {
    std::mt19937 rng;
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
    std::string str(const std::string& s) { return pick(2) ? "\"" + s + "\"" : "'" + s + "'"; }

    Server server() {
        Server s;
        s.remote = pick(3) == 0;
        for (int i = pick(3); i > 0; --i) s.args.push_back("a" + std::to_string(pick(3)));
        if (!s.remote)
            for (int i = pick(3); i > 0; --i) s.env["K" + std::to_string(pick(3))] = "v" + std::to_string(pick(3));
        return s;
    }
    std::string braces(const std::vector<std::pair<std::string, std::string>>& kv) {
        std::string out = "{";
        for (std::size_t i = 0; i < kv.size(); ++i) out += (i ? ", " : " ") + kv[i].first + " = " + kv[i].second;
        return out + (kv.empty() ? "}" : " }");
    }
    std::vector<std::pair<std::string, std::string>> env_of(const Server& s) {
        std::vector<std::pair<std::string, std::string>> kv;
        for (const auto& [k, v] : s.env) kv.emplace_back(k, str(v));
        return kv;
    }
    // The server `key` (as written in the file) in one of the forms users write; `section` gets
    // a section form, `lines` a form that lives in [mcp_servers] (or, with `top`, at the top).
    void write(const std::string& key, const Server& s, std::string& section, std::string& lines, bool top) {
        std::vector<std::pair<std::string, std::string>> kv;
        if (s.remote) kv.emplace_back("url", str("https://u"));
        else kv = {{"command", str("npx")}, {"args", "[" + (s.args.empty() ? "" : str(s.args[0])) + "]"}};
        if (pick(2)) kv.insert(kv.begin() + pick(static_cast<int>(kv.size()) + 1), {"startup_timeout_sec", "5"});
        const bool env = !s.remote && (!s.env.empty() || pick(4) == 0);
        const int form = top ? 2 : pick(3), env_form = s.env.empty() ? 0 : pick(3);
        const std::string prefix = (top ? "mcp_servers." : "") + key + ".";
        if (form == 0) {
            section += "# about " + key + "\n[mcp_servers." + key + "]\n";
            for (const auto& [k, v] : kv) section += k + " = " + v + (pick(3) ? "" : "  # mine") + "\n";
            if (env && env_form == 0) section += "env = " + braces(env_of(s)) + "\n";
            if (env && env_form == 1)
                for (const auto& [k, v] : env_of(s)) section += "env." + k + " = " + v + "\n";
            if (env && env_form == 2) {
                section += "\n[mcp_servers." + key + ".env]\n# secrets\n";
                for (const auto& [k, v] : env_of(s)) section += k + " = " + v + "\n";
            }
            section += "\n";
        } else if (form == 1) {
            if (env) kv.emplace_back("env", braces(env_of(s)));
            lines += key + " = " + braces(kv) + "  # inline\n";
        } else {
            for (const auto& [k, v] : kv) lines += prefix + k + " = " + v + "\n";
            if (env && env_form == 0) lines += prefix + "env = " + braces(env_of(s)) + "\n";
            else if (env)
                for (const auto& [k, v] : env_of(s)) lines += prefix + "env." + k + " = " + v + "\n";
        }
    }
};

std::vector<te::KeyLine> lines_of(const Server& s) {
    if (s.remote) return {{"url", te::quote("https://x")}};
    std::vector<te::KeyLine> lines{{"command", te::quote("npx")}, {"args", te::render_string_array(s.args)}};
    std::vector<std::pair<std::string, std::string>> env;
    for (const auto& [k, v] : s.env) env.emplace_back(k, te::quote(v));
    if (!env.empty()) lines.emplace_back("env", te::render_inline_table(env));
    return lines;
}

}  // namespace

// A seeded run over files holding three servers in random forms (sections with the environment
// in braces, dotted or in a sub-table; braces; dotted keys in [mcp_servers] or at the top; bare
// and quoted names) through random writes and removals. After every step the editor took the
// file, the server reads as written with its other keys kept, the other servers read as before,
// the same write again changes no byte, and no line outside the servers is lost.
TEST(TomlEdit, RandomFormsAndChangesKeepTheFileWhole) {
    const std::vector<std::pair<std::string, std::string>> names{{"a", "a"}, {"my.srv", "\"my.srv\""}, {"c d", "'c d'"}};
    for (unsigned seed = 1; seed <= 150; ++seed) {
        Gen gen{std::mt19937(seed)};
        const bool top = gen.pick(3) == 0;
        std::string sections, lines;
        for (const auto& [name, key] : names) gen.write(key, gen.server(), sections, lines, top);
        std::string text = "model = 'o3'\n" + std::string(top ? "" : "\n[mcp_servers]\n") + lines + "\n" + sections + "# tail\n[tui]\nx = 1\n";
        std::vector<std::string> kept_lines;  // lines of no server, in order
        for (std::size_t p = 0, e; p < text.size(); p = e + 1) {
            e = text.find('\n', p);
            const std::string line = text.substr(p, e - p);
            if (line.starts_with("model") || line.starts_with("# about") || line.starts_with("# tail") || line == "[tui]")
                kept_lines.push_back(line);
        }
        for (int step = 0; step < 8; ++step) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step) + "\n" + text);
            const auto& name = names[gen.pick(3)].first;
            const bool remove = gen.pick(4) == 0;
            const Server s = gen.server();
            const std::vector<std::string> keep{s.remote ? "http_headers" : "env"};
            auto out = remove ? te::remove_server(text, name) : te::set_server(text, name, lines_of(s), {}, keep);
            ASSERT_TRUE(out.has_value()) << out.error();
            auto before = paths::parse_toml(text);
            auto after = paths::parse_toml(*out);
            ASSERT_TRUE(before && after) << *out;
            const auto* old_servers = before->get_as<toml::table>("mcp_servers");
            const auto* servers = after->get_as<toml::table>("mcp_servers");
            ASSERT_NE(servers, nullptr) << *out;
            for (const auto& [other, v] : names)
                if (other != name) {
                    const auto* was = old_servers ? old_servers->get(other) : nullptr;
                    EXPECT_EQ(!was, !servers->get(other)) << *out;
                    if (was) EXPECT_TRUE(toml::node_view(*was) == toml::node_view(*servers->get(other))) << other << "\n" << *out;
                }
            if (remove) {
                EXPECT_FALSE(servers->get(name)) << *out;
            } else {
                const auto* server = servers->get_as<toml::table>(name);
                ASSERT_NE(server, nullptr) << *out;
                const auto* was = old_servers ? old_servers->get_as<toml::table>(name) : nullptr;
                EXPECT_EQ(server->contains("url"), s.remote) << *out;
                EXPECT_EQ(server->contains("command"), !s.remote) << *out;
                if (!s.remote) EXPECT_EQ(server->get_as<toml::array>("args")->size(), s.args.size()) << *out;
                const auto* env = server->get_as<toml::table>("env");
                EXPECT_EQ(env ? env->size() : 0u, s.env.size()) << *out;
                EXPECT_EQ(server->contains("startup_timeout_sec"), was && was->contains("startup_timeout_sec")) << *out;
                EXPECT_EQ(te::set_server(*out, name, lines_of(s), {}, keep).value_or(""), *out);
            }
            std::size_t found = 0;
            for (std::size_t p = 0, e; p < out->size() && found < kept_lines.size(); p = e + 1) {
                e = out->find('\n', p);
                if (out->substr(p, e - p) == kept_lines[found]) ++found;
            }
            EXPECT_EQ(found, kept_lines.size()) << *out;
            text = *out;
        }
    }
}
