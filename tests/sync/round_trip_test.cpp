// What publishing writes, discovery reads back the same; what removal takes out is gone.
#include <gtest/gtest.h>

#include <algorithm>

#include "discover/discover.h"
#include "sync/sync.h"
#include "helpers.h"

namespace corvane {

using model::Scope;
using model::Tool;
using testing_support::FixtureHome;

namespace {

const model::McpHit* find_hit(const model::Report& report, Tool tool, const std::string& name) {
    for (const auto& hit : report.mcps)
        if (hit.tool == tool && hit.name == name) return &hit;
    return nullptr;
}

}  // namespace

TEST(RoundTrip, DiscoveryFindsWhatWasPublishedAndNotWhatWasRemoved) {
    for (Tool tool : Tool::all)
        for (bool project : {false, true})
            for (bool remote : {false, true}) {
                SCOPED_TRACE(std::string(tool.word()) + (project ? " project" : " global") + (remote ? " remote" : " stdio"));
                FixtureHome home;
                const auto folder = home.mkdir("work/app");
                auto e = sync_test::mcp("docs");
                if (remote) {
                    e.transport = "http";
                    e.command.clear();
                    e.args.clear();
                    e.url = "https://x.test/mcp";
                    e.headers = {{"Authorization", "Bearer t"}};
                } else {
                    e.env = {{"API_KEY", "k"}, {"MODE", "m"}};
                }
                if (project) {
                    e.scope = Scope::Project;
                    e.project = folder.string();
                }
                ASSERT_TRUE(sync::write_mcp(tool, home.paths(), e, false).has_value());

                auto report = discover::scan(home.paths(), project, false);
                const auto* hit = find_hit(report, tool, "docs");
                ASSERT_NE(hit, nullptr);
                EXPECT_EQ(hit->scope, e.scope);
                if (project) {
                    EXPECT_EQ(hit->project, folder);
                }
                EXPECT_EQ(hit->url, e.url);
                if (!remote) {
                    EXPECT_EQ(hit->command, "npx");
                    EXPECT_EQ(hit->args, e.args);
                    auto keys = hit->env_keys;
                    std::sort(keys.begin(), keys.end());
                    EXPECT_EQ(keys, (std::vector<std::string>{"API_KEY", "MODE"}));
                } else {
                    EXPECT_EQ(hit->header_keys, std::vector<std::string>{"Authorization"});
                    EXPECT_EQ(hit->transport, "http");
                }

                ASSERT_TRUE(sync::write_mcp(tool, home.paths(), e, true).has_value());
                report = discover::scan(home.paths(), project, false);
                EXPECT_EQ(find_hit(report, tool, "docs"), nullptr);
            }
}

}  // namespace corvane
