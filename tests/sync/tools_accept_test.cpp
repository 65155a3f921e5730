#include <gtest/gtest.h>

#include "sync/sync.h"
#include "testing/tools_accept.h"
#include "helpers.h"

// Inside `corvane`, `sync::` names the module rather than POSIX sync().
namespace corvane {

using model::Scope;
using testing_support::FixtureHome;
using testing_support::tools_accept;

namespace {

model::Entry stdio_server(const std::string& name) {
    auto e = sync_test::mcp(name);
    e.env = {{"DOCS_TOKEN", "t"}};
    return e;
}

model::Entry remote_server(const std::string& name) {
    auto e = sync_test::mcp(name);
    e.transport = "http";
    e.command.clear();
    e.args.clear();
    e.url = "https://x.test/mcp";
    e.headers = {{"Authorization", "Bearer t"}};
    return e;
}

model::Entry in_project(model::Entry e, const std::filesystem::path& project) {
    e.scope = Scope::Project;
    e.project = project.string();
    return e;
}

}  // namespace

// The servers Velmora publishes, global and in a project, are read by the tools themselves; and
// the check does refuse what they refuse (one hand-broken file per tool), leaving the home as it was.
TEST(ToolsAccept, PublishedServersAreAcceptedAndBrokenFilesRefused) {
    FixtureHome home;
    const auto project = home.mkdir("work/app");
    for (const auto& e : {stdio_server("docs"), remote_server("search"), in_project(stdio_server("lint"), project),
                          in_project(remote_server("tickets"), project)}) {
        auto done = sync::publish(home.paths(), e);
        ASSERT_TRUE(done.has_value()) << done.error();
    }
    const auto opencode_json = home.read(".config/opencode/opencode.json");
    const auto accepted = tools_accept(home.root(), {project});
    ASSERT_TRUE(accepted.has_value()) << accepted.error();
    EXPECT_EQ(home.read(".config/opencode/opencode.json"), opencode_json);  // OpenCode adds "$schema"; the check takes it out

    const auto claude_json = home.read(".claude.json");
    home.write(".claude.json", "// edited by hand\n" + claude_json);
    home.write(".codex/config.toml", home.read(".codex/config.toml") +
                                         "\n[mcp_servers.both]\ncommand = \"x\"\nurl = \"https://x.test/\"\n");
    // OpenCode drops an unreadable server under "servers" without a word.
    home.write(".config/opencode/config.json", R"({"mcp": {"servers": {"untyped": {"command": ["x"]}}}})");
    const auto broken_claude_json = home.read(".claude.json");
    const auto refused = tools_accept(home.root());
    ASSERT_FALSE(refused.has_value());
    for (const auto* expected : {"REFUSED: Claude Code", ".claude.json is corrupted", "REFUSED: Codex",
                                 "mcp_servers.both", "REFUSED: OpenCode", "server \"untyped\""})
        EXPECT_NE(refused.error().find(expected), std::string::npos) << expected << " in\n" << refused.error();
    // Claude Code moves a corrupted file aside; the check puts it back.
    EXPECT_EQ(home.read(".claude.json"), broken_claude_json);
    EXPECT_FALSE(home.exists(".claude/backups"));
}

}  // namespace corvane
