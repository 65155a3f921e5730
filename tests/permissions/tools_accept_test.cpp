// Rules copied into every tool, globally and into a project, are read by the tools themselves.
#include <gtest/gtest.h>

#include "permissions/write.h"
#include "testing/fixture_home.h"
#include "testing/tools_accept.h"

namespace {

using model::PermissionEffect;
using model::Scope;

TEST(ToolsAccept, CopiedRulesAreReadByTheTools) {
    testing_support::FixtureHome home;
    const auto project = home.mkdir("code/app");
    const auto paths = home.paths();
    const std::vector<std::pair<const char*, PermissionEffect>> rules = {
        {"Bash(git status)", PermissionEffect::Allow}, {"Bash(npm run test:*)", PermissionEffect::Allow},
        {"Bash(rm -rf:*)", PermissionEffect::Deny},    {"WebFetch", PermissionEffect::Ask},
        {"Read(src/**)", PermissionEffect::Allow},     {"Edit", PermissionEffect::Ask},
        {"mcp__github__create_issue", PermissionEffect::Deny},
    };
    for (const auto& [text, effect] : rules) {
        SCOPED_TRACE(text);
        for (const auto scope : {Scope::Global, Scope::Project}) {
            permissions::Rule rule{text, scope == Scope::Project ? std::optional(project.string()) : std::nullopt, scope, effect};
            auto done = permissions::sync(paths, rule, {}, false, false);
            ASSERT_TRUE(done.has_value()) << done.error();
        }
    }
    const auto accepted = testing_support::tools_accept(home.root(), {project});
    EXPECT_TRUE(accepted.has_value()) << accepted.error();
}

}  // namespace
