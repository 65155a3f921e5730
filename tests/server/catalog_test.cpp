// Catalog grouping and the permission catalog, built from hand-made reports.
#include <gtest/gtest.h>

#include "discover/discover.h"
#include "registry/registry.h"
#include "server/catalog.h"
#include "server/permission_catalog.h"
#include "testing/fixture_home.h"

namespace {

using nlohmann::json;
using model::Tool;

// Builds a disk hit. Scope follows from whether a project is given, and the path is built from
// tool.word(), e.g. "/h/cursor/mcp.json".
model::McpHit hit(std::string name, Tool tool, std::string command = "npx",
                  std::optional<model::Path> project = std::nullopt) {
    model::McpHit h;
    h.name = std::move(name);
    h.tool = tool;
    h.scope = project ? model::Scope::Project : model::Scope::Global;
    h.project = std::move(project);
    h.path = "/h/" + std::string(tool.word()) + "/mcp.json";
    h.transport = "stdio";
    h.command = std::move(command);
    return h;
}

// A registry entry with id "id-" + name, all four targets and a stdio npx launch.
model::Entry saved(std::string name, model::Kind kind = model::Kind::Mcp) {
    model::Entry e;
    e.id = "id-" + name;
    e.kind = kind;
    e.name = std::move(name);
    e.targets = {Tool::Claude, Tool::Codex, Tool::OpenCode, Tool::Cursor};
    e.transport = "stdio";
    e.command = "npx";
    return e;
}

// Group names in the order the catalog lists them.
std::vector<std::string> names(const json& catalog) {
    std::vector<std::string> out;
    for (const auto& g : catalog["groups"]) out.push_back(g["name"]);
    return out;
}

TEST(SlotKey, FormsAndTrailingSlashes) {
    // Format Kind:name:Scope:project; a global slot ends in an empty project.
    EXPECT_EQ(server::slot_key(model::Kind::Mcp, "github", model::Scope::Global, std::nullopt), "Mcp:github:Global:");
    // Trailing slashes are stripped, and "///" strips down to an empty project.
    EXPECT_EQ(server::slot_key(model::Kind::Skill, "review", model::Scope::Project, "/Users/me/app/"),
              "Skill:review:Project:/Users/me/app");
    EXPECT_EQ(server::slot_key(model::Kind::Hook, "h", model::Scope::Project, "///"), "Hook:h:Project:");
}

TEST(Catalog, SavedEntryTakesOverItsDiskCopies) {
    model::Report report;
    // Two disk copies with different commands, npx and uvx.
    report.mcps = {hit("github", Tool::Claude, "npx"), hit("github", Tool::Cursor, "uvx")};
    // The saved entry takes the group: it is managed, carries the entry's id, narrows targets to
    // the tools found on disk, and differs is true because the commands differ.
    auto catalog = server::build_catalog(report, {saved("github")});
    ASSERT_EQ(catalog["groups"].size(), 1u);
    const auto& g = catalog["groups"][0];
    EXPECT_EQ(g["managed"], true);
    EXPECT_EQ(g["id"], "id-github");
    EXPECT_EQ(g["targets"], json::array({"claude", "cursor"}));
    EXPECT_EQ(g["locations"].size(), 2u);
    // Each location records tool, file path and scope, in report order.
    EXPECT_EQ(g["locations"][1], (json{{"tool", "cursor"}, {"path", "/h/cursor/mcp.json"}, {"scope", "global"}}));
    EXPECT_EQ(g["differs"], true);

    // Found only in Codex: the saved targets shrink to what is on disk.
    report.mcps = {hit("github", Tool::Codex)};
    EXPECT_EQ(server::build_catalog(report, {saved("github")})["groups"][0]["targets"], json::array({"codex"}));
    // Found nowhere: registry targets, no locations.
    report.mcps.clear();
    // With nothing on disk the registry's four targets stand, locations is empty and differs is
    // false.
    auto alone = server::build_catalog(report, {saved("github")})["groups"][0];
    EXPECT_EQ(alone["targets"].size(), 4u);
    EXPECT_EQ(alone["locations"], json::array());
    EXPECT_EQ(alone["differs"], false);
}

TEST(Catalog, DiskServersGroupBySlot) {
    model::Report report;
    report.mcps = {hit("same", Tool::Claude), hit("same", Tool::Cursor), hit("ab", Tool::Codex),
                   hit("a", Tool::Codex), hit("a1", Tool::Codex), hit("a-b", Tool::Codex),
                   hit("proj", Tool::Claude, "npx", "/p/app/"), hit("proj", Tool::Codex, "npx", "/p/app")};
    auto catalog = server::build_catalog(report, {});
    // Same kind and scope, and the expected order matches byte order of the slot keys: '-' (0x2D)
    // < '1' (0x31) < ':' (0x3A) < 'b', giving "a-b", "a1", "a", "ab".
    EXPECT_EQ(names(catalog), (std::vector<std::string>{"a-b", "a1", "a", "ab", "proj", "same"}));
    const auto& same = catalog["groups"][5];
    // Same command in both tools, so not differing, and unmanaged with a null id.
    EXPECT_EQ(same["differs"], false);
    EXPECT_EQ(same["managed"], false);
    EXPECT_EQ(same["id"], nullptr);
    EXPECT_EQ(same["targets"], json::array({"claude", "cursor"}));
    // '/p/app/' and '/p/app' are one slot; the group shows the first hit's project.
    EXPECT_EQ(catalog["groups"][4]["targets"], json::array({"claude", "codex"}));
    // Trailing slashes are ignored when grouping, but the first hit's spelling is shown.
    EXPECT_EQ(catalog["groups"][4]["project"], "/p/app/");
}

TEST(Catalog, DiskServerSummaries) {
    auto disabled = hit("srv", Tool::Claude, "npx");
    disabled.args = {"-y", "srv"};
    disabled.enabled = false;
    auto remote = hit("web", Tool::Claude, "");
    remote.transport = "http";
    auto plain = hit("bare", Tool::Claude, "run");
    model::Report report;
    report.mcps = {disabled, remote, plain};
    // Groups come back as bare, srv, web.
    auto groups = server::build_catalog(report, {})["groups"];
    // A stdio summary is the transport, the separator, then the command, a space and the
    // space-joined args; with no args "run" becomes "run ".
    EXPECT_EQ(groups[0]["summary"], "stdio \xC2\xB7 run ");
    EXPECT_EQ(groups[1]["summary"], "disabled \xC2\xB7 stdio \xC2\xB7 npx -y srv");
    // An http hit shows its URL in place of the command, and this hit has none.
    EXPECT_EQ(groups[2]["summary"], "http \xC2\xB7 ");

    auto entry = saved("x");
    entry.url = "https://x.example/mcp";
    auto hook = saved("h", model::Kind::Hook);
    hook.hook_event_claude = "PreToolUse";
    hook.command = "lint";
    hook.env = {{"TOKEN", "secret"}};
    // Saved entries alone, with an empty report: a URL makes the summary http plus that URL.
    auto saved_groups = server::build_catalog({}, {entry, hook})["groups"];
    EXPECT_EQ(saved_groups[0]["summary"], "http \xC2\xB7 https://x.example/mcp");
    // A hook's summary is its event and its command; env values never leave the catalog, only
    // their key names.
    EXPECT_EQ(saved_groups[1]["summary"], "PreToolUse \xC2\xB7 lint");
    EXPECT_EQ(saved_groups[1]["authenticated"], true);
    EXPECT_EQ(saved_groups[1]["env_keys"], json::array({"TOKEN"}));
    EXPECT_EQ(saved_groups[1].dump().find("secret"), std::string::npos);
}

TEST(Catalog, SkillsAndHooks) {
    auto skill = [](std::string name, std::optional<Tool> tool, std::optional<model::Path> project) {
        model::SkillHit s;
        s.name = std::move(name);
        s.tool = tool;
        s.scope = project ? model::Scope::Project : model::Scope::Global;
        s.project = std::move(project);
        s.path = "/h/skills/" + s.name + "/SKILL.md";
        s.description = "desc";
        return s;
    };
    model::Report report;
    report.skills = {skill("review", Tool::Claude, std::nullopt), skill("review", Tool::Claude, "/p/app"),
                     skill("notes", Tool::Codex, std::nullopt), skill("notes", Tool::Cursor, std::nullopt)};
    model::HookHit stop;
    stop.path = "/h/.cursor/hooks.json";
    stop.tool = Tool::Cursor;
    stop.event = "stop";
    stop.command = "user-stop.sh";
    model::HookHit guard = stop;
    guard.path = "/h/.claude/settings.json";
    guard.tool = Tool::Claude;
    guard.event = "PreToolUse";
    guard.matcher = "Bash";
    guard.command = "velmora-guard.sh";  // published by the saved hook below: shown once, as that
    model::HookHit long_one = guard;
    long_one.command = std::string(100, 'x');
    report.hooks = {stop, guard, long_one};
    auto command = skill("deploy", Tool::Claude, std::nullopt);
    command.description = "Ship it";
    report.commands = {command, skill("review", Tool::Codex, std::nullopt)};
    auto saved_hook = saved("guard", model::Kind::Hook);
    saved_hook.command = "velmora-guard.sh";
    saved_hook.targets = {Tool::Claude};
    // The disk "guard" hook has the saved hook's event, matcher and command, so it is shown as
    // that entry and gets no row, which leaves 8 groups.
    auto groups = server::build_catalog(report, {saved("review", model::Kind::Skill), saved_hook})["groups"];
    ASSERT_EQ(groups.size(), 8u) << groups.dump(1);
    EXPECT_EQ(groups[0]["managed"], true);  // the saved skill hides the global disk one
    EXPECT_EQ(groups[1]["managed"], true);
    EXPECT_EQ(groups[2]["project"], "/p/app");
    EXPECT_EQ(groups[3]["name"], "notes");
    EXPECT_EQ(groups[3]["targets"], json::array({"codex"}));  // the later copy adds nothing
    // Command files, as skills are.
    EXPECT_EQ(groups[4]["kind"], "tool");
    // Command files come out with kind "tool" and their description as summary.
    EXPECT_EQ(groups[4]["name"], "deploy");
    EXPECT_EQ(groups[4]["summary"], "Ship it");
    EXPECT_EQ(groups[5]["name"], "review");
    EXPECT_EQ(groups[5]["kind"], "tool");
    // Each hook is a row of its own.
    EXPECT_EQ(groups[6]["name"], "user-stop.sh");
    // A disk hook is named after its command and summarised by its event.
    EXPECT_EQ(groups[6]["summary"], "stop");
    EXPECT_EQ(groups[6]["targets"], json::array({"cursor"}));
    // Names are cut to 80 characters plus one more character, while "command" keeps all 100.
    EXPECT_EQ(groups[7]["name"], std::string(80, 'x') + "\u2026");
    EXPECT_EQ(groups[7]["summary"], "PreToolUse \u00b7 Bash");
    EXPECT_EQ(groups[7]["command"], std::string(100, 'x'));
}

TEST(Catalog, HitsDiffer) {
    // A single hit never differs.
    EXPECT_FALSE(server::mcp_hits_differ({hit("a", Tool::Claude)}));
    auto first = hit("a", Tool::Claude);
    first.env_keys = {"A", "B"};
    auto reordered = hit("a", Tool::Cursor);
    reordered.env_keys = {"B", "A"};
    // env_keys are compared in order, so {A, B} and {B, A} differ.
    EXPECT_TRUE(server::mcp_hits_differ({first, reordered}));
    auto other_path = first;
    other_path.path = "/elsewhere.json";
    other_path.tool = Tool::Codex;
    // Path and tool are not compared.
    EXPECT_FALSE(server::mcp_hits_differ({first, other_path}));
}

// Builds a permission hit whose path follows the same "/h/<tool word>/" pattern as hit().
model::PermissionHit rule(std::string text, model::PermissionEffect effect, Tool tool,
                          model::PermissionSource source = model::PermissionSource::Rule) {
    model::PermissionHit h;
    h.rule = std::move(text);
    h.effect = effect;
    h.tool = tool;
    h.source = source;
    h.path = "/h/" + std::string(tool.word()) + "/settings.json";
    return h;
}

TEST(PermissionCatalog, GroupsByRuleEffectSourceAndPlace) {
    using model::PermissionEffect;
    model::Report report;
    report.projects = {"/p/app"};
    // With no rules, groups is empty and the report's projects are passed through.
    EXPECT_EQ(server::build_permission_catalog(report),
              (json{{"groups", json::array()}, {"projects", json::array({"/p/app"})}}));

    report.permissions = {
        rule("Bash(ls)", PermissionEffect::Allow, Tool::Claude),
        rule("bash(ls)", PermissionEffect::Allow, Tool::Cursor),
        rule("Bash(ls)", PermissionEffect::Allow, Tool::Claude, model::PermissionSource::Remembered),
        rule("Read", PermissionEffect::Deny, Tool::OpenCode),
        rule("Read", PermissionEffect::Allow, Tool::OpenCode),
    };
    // "Bash(ls)" and "bash(ls)" from Rule merge into one group, the remembered "Bash(ls)" forms
    // its own, and Read allow and deny split: 4 groups.
    auto groups = server::build_permission_catalog(report)["groups"];
    ASSERT_EQ(groups.size(), 4u);
    // "Bash(ls)" groups: Remembered before Rule (key order); then "Read" allow before deny.
    EXPECT_EQ(groups[0]["source"], "remembered");
    // Remembered approvals are listed but cannot be synced.
    EXPECT_EQ(groups[0]["syncable"], false);
    EXPECT_EQ(groups[0]["source_label"], "Remembered approval");
    EXPECT_EQ(groups[1]["rule"], "Bash(ls)");
    EXPECT_EQ(groups[1]["syncable"], true);
    // The merged group keeps the first rule's spelling and lists both tools and both files.
    EXPECT_EQ(groups[1]["targets"], json::array({"claude", "cursor"}));
    EXPECT_EQ(groups[1]["locations"].size(), 2u);
    EXPECT_EQ(groups[1]["effect_label"], "Allowed");
    EXPECT_EQ(groups[2]["effect"], "allow");
    EXPECT_EQ(groups[3]["effect"], "deny");
    EXPECT_EQ(groups[3]["effect_label"], "Blocked");
    // A global rule has a null project.
    EXPECT_EQ(groups[3]["project"], nullptr);
}

TEST(EntryConversion, IntoEntryTrimsAndDefaults) {
    server::EntryIn in;
    in.kind = model::Kind::Mcp;
    in.name = " github ";
    in.url = "https://x";
    in.args = {" -y ", " "};
    in.project = "   ";
    // Name and args are trimmed and blank args dropped; " -y ", " " gives just "-y". A blank
    // project becomes nullopt.
    auto e = server::into_entry(in);
    EXPECT_EQ(e.name, "github");
    EXPECT_EQ(e.transport, "http");
    EXPECT_EQ(e.args, std::vector<std::string>{"-y"});
    EXPECT_EQ(e.project, std::nullopt);
    // Converted entries default to owned and enabled.
    EXPECT_TRUE(e.owned);
    EXPECT_TRUE(e.enabled);
    in.url.clear();
    // Without a URL the transport falls back to stdio.
    EXPECT_EQ(server::into_entry(in).transport, "stdio");

    // Omitted enabled and apply_to_tools default to true.
    auto defaults = server::EntryIn::from_json(json{{"kind", "skill"}, {"name", "x"}, {"scope", "global"}});
    ASSERT_TRUE(defaults);
    EXPECT_TRUE(defaults->enabled);
    EXPECT_TRUE(defaults->apply_to_tools);
}

TEST(EntryConversion, PermissionInIntoRule) {
    auto in = server::PermissionIn::from_json(
        json{{"effect", "deny"}, {"rule", "  Bash(rm)  "}, {"scope", "project"}, {"project", " /p/app "}});
    ASSERT_TRUE(in);
    // A project scope with a project path is not an every-project rule.
    EXPECT_FALSE(in->every_project);
    auto rule = in->into_rule();
    // Rule text and project path are trimmed.
    EXPECT_EQ(rule.text, "Bash(rm)");
    EXPECT_EQ(rule.project, "/p/app");
    EXPECT_EQ(rule.scope, model::Scope::Project);
    EXPECT_EQ(rule.effect, model::PermissionEffect::Deny);
    in->project = "   ";  // counts as no project
    EXPECT_EQ(in->into_rule().project, std::nullopt);
}

TEST(AdoptEntry, McpAndSkillSlots) {
    model::Report report;
    auto cursor = hit("gh", Tool::Cursor);
    auto claude = hit("gh", Tool::Claude, "other");
    auto project_codex = hit("gh", Tool::Codex, "npx", "/p/app");
    auto project_claude = hit("gh", Tool::Claude, "npx", "/p/app");
    // Two global copies, Cursor then Claude with another command, and two project copies under
    // "/p/app".
    report.mcps = {cursor, claude, project_codex, project_claude};
    auto secrets = [](const model::Path& path, const std::string&) {
        std::map<std::string, std::string> env{{"TOKEN", path.string()}};
        return std::make_pair(env, std::map<std::string, std::string>{});
    };
    server::SlotIn global{model::Kind::Mcp, "gh", model::Scope::Global, std::nullopt};
    auto e = server::adopt_entry(report, global, secrets);
    ASSERT_TRUE(e);
    // A global adoption targets all four tools, not only the two found on disk.
    EXPECT_EQ(e->targets, (std::vector<Tool>{Tool::Claude, Tool::Codex, Tool::OpenCode, Tool::Cursor}));
    // Secrets, like the command, come from the first matching copy in report order.
    EXPECT_EQ(e->env.at("TOKEN"), "/h/cursor/mcp.json");  // the first copy in report order
    EXPECT_EQ(e->command, "npx");
    // Hook fields get defaults even on an MCP entry.
    EXPECT_EQ(e->matcher, "*");
    EXPECT_EQ(e->hook_event_claude, "PreToolUse");

    server::SlotIn project{model::Kind::Mcp, "gh", model::Scope::Project, "/p/app/"};
    auto p = server::adopt_entry(report, project, secrets);
    ASSERT_TRUE(p);
    // The slot's trailing slash still matches the "/p/app" hits, and targets come out in enum
    // order though Codex was listed first.
    EXPECT_EQ(p->targets, (std::vector<Tool>{Tool::Claude, Tool::Codex}));

    model::SkillHit skill;
    skill.name = "review";
    skill.scope = model::Scope::Project;
    skill.project = "/p/app";
    skill.tool = Tool::Codex;
    skill.path = "/p/app/.codex/skills/review/SKILL.md";
    report.skills = {skill};
    server::SlotIn with_slash{model::Kind::Skill, "review", model::Scope::Project, "/p/app/"};
    // For a skill slot the trailing slash does not match, unlike the MCP case above.
    EXPECT_EQ(server::adopt_entry(report, with_slash, secrets).error(), "That skill is no longer on disk.");
    with_slash.project = "/p/app";
    auto s = server::adopt_entry(report, with_slash, secrets);
    ASSERT_TRUE(s);
    // source_path is the folder holding SKILL.md, and the adopted skill is not owned.
    EXPECT_EQ(s->source_path, "/p/app/.codex/skills/review");
    EXPECT_EQ(s->targets, std::vector<Tool>{Tool::Codex});
    EXPECT_FALSE(s->owned);

    server::SlotIn gone{model::Kind::Mcp, "nope", model::Scope::Global, std::nullopt};
    EXPECT_EQ(server::adopt_entry(report, gone, secrets).error(), "That MCP is no longer on disk.");
    server::SlotIn tool{model::Kind::Tool, "x", model::Scope::Global, std::nullopt};
    // Other kinds, such as tools, cannot be adopted.
    EXPECT_EQ(server::adopt_entry(report, tool, secrets).error(), "Adopt is available for MCP servers and skills.");
}

// Adopting a skill takes its instructions along, so a later save publishes the user's skill.
TEST(AdoptEntry, SkillBodyComesFromItsFile) {
    testing_support::FixtureHome home;
    const auto file = home.write(".claude/skills/lint/SKILL.md", "---\nname: lint\ndescription: Lint\n---\n\nRun the linter.\n");
    model::Report report;
    model::SkillHit skill;
    skill.name = "lint";
    skill.tool = Tool::Claude;
    skill.path = file;
    skill.description = "Lint";
    report.skills = {skill};
    auto e = server::adopt_entry(report, {model::Kind::Skill, "lint", model::Scope::Global, std::nullopt},
                                 [](const model::Path&, const std::string&) {
                                     return std::make_pair(std::map<std::string, std::string>{},
                                                           std::map<std::string, std::string>{});
                                 });
    ASSERT_TRUE(e);
    // The body is the text after the front matter, without the trailing newline; the description
    // comes from the hit.
    EXPECT_EQ(e->body, "Run the linter.");
    EXPECT_EQ(e->description, "Lint");
}

}  // namespace

namespace {

// Servers kept directly under OpenCode's "mcp" stay listed and adoptable beside the ones under
// "mcp" → "servers"; publishing the adopted one edits it where it stands.
TEST(AdoptEntry, OpenCodeServersDirectlyUnderMcp) {
    testing_support::FixtureHome home;
    const auto p = home.paths();
    const std::string file =
        "{\n"
        "  \"mcp\": {\n"
        "    // my GitHub server\n"
        "    \"github\": {\"type\": \"local\", \"command\": [\"gh-mcp\"], \"environment\": {\"TOKEN\": \"t0\"},\n"
        "               \"enabled\": false, \"timeout\": 20000},\n"
        "    \"both\": {\"type\": \"local\", \"command\": [\"direct\"]},\n"
        "    \"servers\": {\n"
        "      \"docs\": {\"type\": \"local\", \"command\": [\"docs\"]},\n"
        "      \"both\": {\"type\": \"local\", \"command\": [\"nested\"]}\n"
        "    }\n"
        "  }\n"
        "}\n";
    home.write(".config/opencode/opencode.json", file);
    const auto report = discover::scan(p, false, false);
    // Servers directly under "mcp" and under "mcp" → "servers" are both listed; "both" appears
    // once and "servers" itself is not a server.
    EXPECT_EQ(names(server::build_catalog(report, {})), (std::vector<std::string>{"both", "docs", "github"}));

    auto both = server::adopt_entry(report, {model::Kind::Mcp, "both", model::Scope::Global, std::nullopt});
    ASSERT_TRUE(both) << both.error();
    // Where a name exists both ways, the copy directly under "mcp" is adopted.
    EXPECT_EQ(both->command, "direct");  // the copy OpenCode runs

    auto github = server::adopt_entry(report, {model::Kind::Mcp, "github", model::Scope::Global, std::nullopt});
    ASSERT_TRUE(github) << github.error();
    EXPECT_EQ(github->command, "gh-mcp");
    // "environment" becomes env; disabled and timeout travel with the adopted entry.
    EXPECT_EQ(github->env, (std::map<std::string, std::string>{{"TOKEN", "t0"}}));
    github->targets = {Tool::OpenCode};
    auto saved = registry::save_entry(p, *github, true);
    ASSERT_TRUE(saved) << saved.error();
    // Publishing what was just adopted leaves the file byte for byte, comments included.
    EXPECT_EQ(home.read(".config/opencode/opencode.json"), file);  // already as saved, where it stands

    // Deleting withdraws "github", and the file from "both" onward is unchanged.
    ASSERT_TRUE(registry::delete_entry(p, saved->first.id));
    const std::string gone = home.read(".config/opencode/opencode.json");
    EXPECT_EQ(gone.find("github"), std::string::npos);
    EXPECT_EQ(gone.substr(gone.find("    \"both\"")), file.substr(file.find("    \"both\"")));
}

}  // namespace
