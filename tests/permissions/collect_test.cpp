#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "permissions/collect.h"
#include "testing/fixture_home.h"

namespace {

namespace fs = std::filesystem;
using model::PermissionEffect;
using model::PermissionSource;
using model::Scope;
using model::Tool;
using testing_support::FixtureHome;

model::Report report_for(const FixtureHome& home) {
    model::Report report;
    report.home = home.root();
    return report;
}

// "effect rule" of each hit, in order, for compact comparisons.
std::vector<std::string> summary(const model::Report& report) {
    std::vector<std::string> out;
    for (const auto& hit : report.permissions) out.push_back(std::string(hit.effect.word()) + " " + hit.rule);
    return out;
}

TEST(PermissionHelpers, ModesEffectsAndLabels) {
    EXPECT_EQ(permissions::human_mode("on-request"), "on request");
    EXPECT_EQ(permissions::human_mode("workspace_write-x"), "workspace write x");
    struct EffectCase {
        const char* text;
        PermissionEffect effect;
    } effects[] = {{"never", PermissionEffect::Allow}, {" Full-Auto ", PermissionEffect::Allow},
                   {"reject", PermissionEffect::Deny}, {"DENY", PermissionEffect::Deny},
                   {"on-request", PermissionEffect::Ask}, {"", PermissionEffect::Ask}};
    for (const auto& c : effects) EXPECT_EQ(permissions::codex_policy_effect(c.text), c.effect) << c.text;
    struct LabelCase {
        const char* text;
        const char* label;
    } labels[] = {{"/Users/me/proj", "proj"}, {"/Users/me/proj/", "proj"}, {"proj", "proj"},
                  {"/", "/"},                 {"/a/..", "/a/.."},          {"", ""}};
    for (const auto& c : labels) EXPECT_EQ(permissions::session_path_label(c.text), c.label) << c.text;
}

TEST(CollectJson, SettingsRulesTrimmedAndBounded) {
    FixtureHome home;
    auto report = report_for(home);
    const auto path = home.root() / ".claude/settings.json";
    const std::string rule_500(500, 'r');
    const std::string rule_501(501, 'r');
    const nlohmann::json value = {
        {"permissions",
         {{"allow", {"  Bash(ls)  ", 7, rule_500, rule_501, "   "}}, {"ask", {"WebFetch"}}, {"deny", "not an array"}}}};
    permissions::collect_json(report, path, value);
    ASSERT_EQ(report.permissions.size(), 3u);
    const auto& first = report.permissions[0];
    EXPECT_EQ(first.rule, "Bash(ls)");
    EXPECT_EQ(first.effect, PermissionEffect::Allow);
    EXPECT_EQ(first.source, PermissionSource::Rule);
    EXPECT_EQ(first.tool, Tool::Claude);
    EXPECT_EQ(first.scope, Scope::Global);
    EXPECT_EQ(first.path, path);
    EXPECT_EQ(report.permissions[1].rule, rule_500);
    EXPECT_EQ(report.permissions[2].effect, PermissionEffect::Ask);

    // A file of no tool gives nothing.
    permissions::collect_json(report, home.root() / "notes.json", value);
    EXPECT_EQ(report.permissions.size(), 3u);
}

TEST(CollectJson, OpenCodePermissionWords) {
    FixtureHome home;
    auto report = report_for(home);
    permissions::collect_json(report, home.root() / ".config/opencode/opencode.json", nlohmann::json::parse(R"j({
        "permission": {"deny": ["rm *"], "webfetch": "blocked", "edit": "Prompt", "bash": {"git *": "allow"},
                       "share": "maybe"}})j"));
    // OpenCode's tools and command patterns read in Claude Code's spelling.
    EXPECT_EQ(summary(report), (std::vector<std::string>{"deny rm *", "allow Bash(git *)", "ask Edit", "deny WebFetch"}));
    EXPECT_EQ(report.permissions[0].tool, Tool::OpenCode);
}

// Each tool's spelling of a rule reads as Claude Code's; text a tool ignores gives nothing.
TEST(CollectJson, OtherToolsReadInOneSpelling) {
    FixtureHome home;
    auto report = report_for(home);
    permissions::collect_json(report, home.root() / ".cursor/cli-config.json", nlohmann::json::parse(R"j({
        "permissions": {"allow": ["Shell(npm:run test *)", "Bash(ls)", "Shell(git*)", "Read(/etc/hosts)"],
                        "ask": ["Shell(rm)"], "deny": ["Mcp(github:*)", "Write(**)"]}})j"));
    permissions::collect_json(report, home.root() / ".config/opencode/opencode.json", nlohmann::json::parse(R"j({
        "permission": {"bash": {"*": "ask", "npm run test *": "allow", "ls ?": "deny"}, "read": {"*.env": "deny"},
                       "Bash(ls)": "allow", "task": "deny", "mymcp_*": "ask"}})j"));
    EXPECT_EQ(summary(report), (std::vector<std::string>{
                                   "allow Bash(npm run test *)", "allow Shell(git*)", "allow Read(//etc/hosts)",
                                   "deny mcp__github", "deny Edit",  // Cursor has no "ask" list
                                   "ask Bash", "allow Bash(npm run test *)", "ask mymcp_*", "deny task"}));
}

TEST(CollectJson, ClaudeStateProjectsGetTheirOwnScope) {
    FixtureHome home;
    auto report = report_for(home);
    const auto path = home.root() / ".claude.json";
    permissions::collect_json(report, path, nlohmann::json::parse(R"j({
        "permissions": {"allow": ["Read"]},
        "projects": {"/code/app": {"permissions": {"deny": ["Bash(rm)"]}}, "/code/b": []}})j"));
    ASSERT_EQ(report.permissions.size(), 2u);
    EXPECT_EQ(report.permissions[0].scope, Scope::Global);
    EXPECT_EQ(report.permissions[1].rule, "Bash(rm)");
    EXPECT_EQ(report.permissions[1].scope, Scope::Project);
    EXPECT_EQ(report.permissions[1].project, fs::path("/code/app"));

    // A project file takes its project from its place.
    permissions::collect_json(report, "/code/app/.claude/settings.local.json",
                              nlohmann::json::parse(R"j({"permissions": {"ask": ["Edit"]}})j"));
    EXPECT_EQ(report.permissions.back().project, fs::path("/code/app"));
}

TEST(CodexPolicies, ApprovalSandboxAndTrust) {
    FixtureHome home;
    auto report = report_for(home);
    const auto path = home.root() / ".codex/config.toml";
    permissions::collect_codex_policies(report, path, R"j(
approval_policy = "on-request"
sandbox_mode = "workspace-write"

[projects."/code/app"]
trust_level = "Trusted"
approval_policy = "never"

[projects."/code/other"]
trust_level = "untrusted"
)j");
    EXPECT_EQ(summary(report), (std::vector<std::string>{"ask Approval: on request", "ask Sandbox: workspace write",
                                                         "allow Approval: never", "allow Trusted project"}));
    EXPECT_EQ(report.permissions[0].source, PermissionSource::Remembered);
    EXPECT_EQ(report.permissions[0].scope, Scope::Global);
    EXPECT_EQ(report.permissions[3].scope, Scope::Project);
    EXPECT_EQ(report.permissions[3].project, fs::path("/code/app"));

    permissions::collect_codex_policies(report, path, "not = [valid");
    EXPECT_EQ(report.permissions.size(), 4u);
}

TEST(ClaudeRemembered, ApprovalsAndTranscriptModes) {
    FixtureHome home;
    home.write(".claude.json", R"j({"projects": {
        "/code/app": {"lastSessionId": "s-1", "allowedTools": ["Bash(npm test)", 3]}}})j");
    std::string transcript =
        R"j({"type": "permission-mode", "permissionMode": "bypassPermissions", "sessionId": "s-1"})j" "\n"
        "not json\n"
        R"j({"type": "permission-mode", "permissionMode": "plan", "sessionId": "s-unknown"})j" "\n"
        R"j({"type": "user", "permissionMode": "acceptEdits"})j" "\n";
    for (int i = 0; i < 252; ++i) transcript += "{}\n";  // line 257 follows
    transcript += R"j({"type": "permission-mode", "permissionMode": "auto"})j" "\n";
    const auto file = home.write(".claude/projects/-work-app/s-1.jsonl", transcript);
    home.write(".claude/projects/a/b/c/too-deep.jsonl", R"j({"type": "permission-mode", "permissionMode": "deny"})j");
    home.write(".claude/projects/a/b/deep-enough.jsonl", R"j({"type": "permission-mode", "permissionMode": "reject"})j");
    home.write(".claude/projects/a/notes.txt", R"j({"type": "permission-mode", "permissionMode": "auto"})j");

    auto report = report_for(home);
    permissions::collect_claude_remembered(report, home.paths());
    ASSERT_EQ(report.permissions.size(), 4u);
    const auto& remembered = report.permissions[0];
    EXPECT_EQ(remembered.rule, "Bash(npm test)");
    EXPECT_EQ(remembered.source, PermissionSource::Remembered);
    EXPECT_EQ(remembered.project, fs::path("/code/app"));
    EXPECT_EQ(remembered.path, home.root() / ".claude.json");

    std::vector<std::string> modes;
    for (std::size_t i = 1; i < report.permissions.size(); ++i) {
        const auto& hit = report.permissions[i];
        EXPECT_EQ(hit.source, PermissionSource::Session);
        EXPECT_EQ(hit.tool, Tool::Claude);
        modes.push_back(std::string(hit.effect.word()) + " " + hit.rule);
        if (hit.rule == "Session mode: bypassPermissions") {
            EXPECT_EQ(hit.scope, Scope::Project);
            EXPECT_EQ(hit.project, fs::path("/code/app"));
            EXPECT_EQ(hit.path, file);
        } else {
            EXPECT_EQ(hit.scope, Scope::Global);
            EXPECT_EQ(hit.project, std::nullopt);
        }
    }
    std::sort(modes.begin(), modes.end());
    EXPECT_EQ(modes, (std::vector<std::string>{"allow Session mode: bypassPermissions", "ask Session mode: plan",
                                               "deny Session mode: reject"}));
}

// The modes as Claude Code writes them: accepting edits lets the session edit without asking.
TEST(ClaudeRemembered, TranscriptModeEffects) {
    FixtureHome home;
    home.write(".claude.json", R"j({"projects": {}})j");
    std::string transcript;
    for (const char* mode : {"acceptEdits", "accept-edits", "bypass-permissions", "auto", "default", "plan", "dontAsk",
                             "Reject"})
        transcript += std::string(R"j({"type": "permission-mode", "permissionMode": ")j") + mode + "\"}\n";
    home.write(".claude/projects/p/s.jsonl", transcript);
    auto report = report_for(home);
    permissions::collect_claude_remembered(report, home.paths());
    std::vector<std::string> modes;
    for (const auto& hit : report.permissions) modes.push_back(std::string(hit.effect.word()) + " " + hit.rule);
    EXPECT_EQ(modes, (std::vector<std::string>{"allow Session mode: acceptEdits", "allow Session mode: accept edits",
                                               "allow Session mode: bypass permissions", "allow Session mode: auto",
                                               "ask Session mode: default", "ask Session mode: plan",
                                               "ask Session mode: dontAsk", "deny Session mode: Reject"}));
}

TEST(ClaudeRemembered, NothingWithoutTheStateFile) {
    FixtureHome home;
    home.write(".claude/projects/p/s.jsonl", R"j({"type": "permission-mode", "permissionMode": "auto"})j");
    auto report = report_for(home);
    permissions::collect_claude_remembered(report, home.paths());
    EXPECT_TRUE(report.permissions.empty());
}

TEST(CodexSessions, ThreadSettingsOfEachLine) {
    FixtureHome home;
    const auto project = home.mkdir("work/app");
    const std::string line = R"j({"payload": {"thread_settings": {"cwd": ")j" + project.native() + R"j(",
        "approval_policy": "on-request",
        "permission_profile": {"file_system": {"entries": [
            {"access": "write", "path": {"type": "special", "value": {"kind": "root"}}},
            {"access": "read", "path": {"type": "special", "value": {"kind": "slash_tmp"}}},
            {"access": "write", "path": {"type": "special", "value": {"kind": "project_roots"}}},
            {"access": "write", "path": {"type": "special"}},
            {"access": "read", "path": {"type": "path", "path": "/Users/me/data/"}},
            {"access": "write", "path": {"type": "path"}},
            {"access": "none", "path": {"type": "path", "path": "/x"}},
            {"access": "write", "path": {"type": "glob", "path": "/x"}}
        ]}}}}})j";
    std::string compact;
    for (char c : line)
        if (c != '\n') compact.push_back(c);
    const auto file = home.write(".codex/sessions/2025/01/02/rollout.jsonl",
                                 compact + "\n" +
                                     R"j({"payload": {"thread_settings": {"cwd": "/no/such/folder", "approval_policy": "never"}}})j"
                                     "\n{\"payload\": {}}\n");
    auto report = report_for(home);
    permissions::collect_codex_session_policies(report, home.paths());
    EXPECT_EQ(summary(report),
              (std::vector<std::string>{"ask Approval: on request", "allow Write: your home folder",
                                        "allow Read: temporary files", "allow Write: project roots",
                                        "allow Write: a system location", "allow Read: data", "allow Write: a folder",
                                        "allow Approval: never"}));
    for (std::size_t i = 0; i + 1 < report.permissions.size(); ++i) {
        EXPECT_EQ(report.permissions[i].scope, Scope::Project);
        EXPECT_EQ(report.permissions[i].project, project);
        EXPECT_EQ(report.permissions[i].source, PermissionSource::Session);
        EXPECT_EQ(report.permissions[i].tool, Tool::Codex);
        EXPECT_EQ(report.permissions[i].path, file);
    }
    EXPECT_EQ(report.permissions.back().scope, Scope::Global);  // its folder no longer exists
    EXPECT_EQ(report.permissions.back().project, std::nullopt);
}

}  // namespace
