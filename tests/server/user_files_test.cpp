// Homes laid out the way users keep them, through the real service: a skill kept as a link into
// a folder of the user's own, and project writes aimed at folders no project lives in.
#include <sys/stat.h>

#include "paths/paths.h"
#include "registry/registry.h"
#include "service_fixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using server_test::body_of;
using server_test::Service;

constexpr std::string_view kSkill =
    "---\nname: pdf-tools\ndescription: Work with PDF files\nallowed-tools: Bash(python3:*)\n---\n\nUse helper.py.\n";

// ~/.claude/skills/pdf-tools -> ~/myskills/pdf-tools, with a helper script beside SKILL.md.
struct LinkedSkillHome {
    Service service;
    fs::path folder;
    fs::path link;

    LinkedSkillHome() {
        folder = service.home.mkdir("myskills/pdf-tools");
        service.home.write("myskills/pdf-tools/SKILL.md", kSkill);
        service.home.write("myskills/pdf-tools/helper.py", "print('pdf')\n");
        link = service.home.symlink(folder, ".claude/skills/pdf-tools");
    }

    json adopt() {
        auto res = service.post("/api/catalog/adopt", {{"kind", "skill"}, {"name", "pdf-tools"}, {"scope", "global"}});
        EXPECT_EQ(res->status, 200) << res->body;
        return body_of(res)["entry"];
    }

    // The editor's form for a saved skill.
    static json form(const json& entry) {
        json in = json::object();
        for (const char* key : {"id", "kind", "name", "scope", "targets", "description", "body", "source_path"})
            in[key] = entry[key];
        in["apply_to_tools"] = true;
        return in;
    }

    json save(const json& entry, std::string_view body, bool enabled = true) {
        json in = form(entry);
        in["body"] = body;
        in["enabled"] = enabled;
        auto res = service.post("/api/catalog", in);
        EXPECT_EQ(res->status, 200) << res->body;
        return body_of(res);
    }

    void expect_users_folder_intact(std::string_view body) const {
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link), folder);
        EXPECT_EQ(service.home.read("myskills/pdf-tools/helper.py"), "print('pdf')\n");
        std::string expected(kSkill);
        expected.replace(expected.find("Use helper.py."), 14, body);
        EXPECT_EQ(service.home.read("myskills/pdf-tools/SKILL.md"), expected);
    }
};

TEST(AdoptedSkill, AnEditReachesTheUsersFolderAndKeepsTheLinkAndItsFiles) {
    LinkedSkillHome h;
    h.service.start();
    const json entry = h.adopt();
    const json saved = h.save(entry, "Use helper.py for every PDF.");
    h.expect_users_folder_intact("Use helper.py for every PDF.");
    // Nothing of the skill moved into Velmora's own folder.
    EXPECT_FALSE(h.service.home.exists(h.service.home.paths().store / "skills/pdf-tools"));
    // The other tools see the user's folder itself.
    const fs::path codex = h.service.home.root() / ".codex/skills/pdf-tools";
    ASSERT_TRUE(fs::is_symlink(codex));
    EXPECT_EQ(fs::read_symlink(codex), h.folder);
    EXPECT_TRUE(fs::exists(codex / "helper.py"));

    // Editing only the description leaves the body and the other front-matter lines alone.
    json edited = LinkedSkillHome::form(saved["entry"]);
    edited["description"] = "Fill: and merge PDFs";
    ASSERT_EQ(h.service.post("/api/catalog", edited)->status, 200);
    EXPECT_EQ(h.service.home.read("myskills/pdf-tools/SKILL.md"),
              "---\nname: pdf-tools\ndescription: \"Fill: and merge PDFs\"\nallowed-tools: Bash(python3:*)\n---\n\n"
              "Use helper.py for every PDF.\n");
}

TEST(AdoptedSkill, DisablingAndDeletingTakeOutOnlyWhatVelmoraAdded) {
    LinkedSkillHome h;
    h.service.start();
    const json saved = h.save(h.adopt(), "Use helper.py.");
    const fs::path codex = h.service.home.root() / ".codex/skills/pdf-tools";
    ASSERT_TRUE(fs::is_symlink(codex));

    const json disabled = h.save(saved["entry"], "Use helper.py.", false);
    EXPECT_FALSE(fs::exists(fs::symlink_status(codex)));
    h.expect_users_folder_intact("Use helper.py.");

    const json enabled = h.save(disabled["entry"], "Use helper.py.");
    ASSERT_TRUE(fs::is_symlink(codex));
    auto c = h.service.client();
    auto del = c.Delete("/api/catalog/" + enabled["entry"]["id"].get<std::string>());
    ASSERT_EQ(del->status, 200) << del->body;
    EXPECT_FALSE(fs::exists(fs::symlink_status(codex)));
    h.expect_users_folder_intact("Use helper.py.");
}

// A project write goes only into a folder of the user's own: the root, the system's folders and
// links to them are refused before anything is planned, by the copy and its preview alike.
TEST(ProjectWrites, SystemFoldersAreRefused) {
    Service service;
    const fs::path project = service.home.mkdir("code/app");
    const fs::path to_etc = service.home.symlink("/etc", "code/etc-link");
    service.start();
    for (const std::string& route : {std::string("/api/permissions/sync"), std::string("/api/permissions/preview")}) {
        for (const std::string& folder : std::vector<std::string>{"/", "/proc/self", "/etc", "/usr/lib", to_etc.string()}) {
            SCOPED_TRACE(route + " " + folder);
            auto res = service.post(route, {{"effect", "deny"}, {"rule", "Read(.env)"}, {"scope", "project"}, {"project", folder}});
            ASSERT_EQ(res->status, 400) << res->body;
            EXPECT_EQ(body_of(res),
                      (json{{"error", "That folder cannot hold a project's settings: choose a project folder you own."}}));
        }
        auto ok = service.post(route, {{"effect", "deny"}, {"rule", "Read(.env)"}, {"scope", "project"}, {"project", project}});
        EXPECT_EQ(ok->status, 200) << ok->body;
    }
    EXPECT_FALSE(fs::exists("/.claude/settings.local.json"));
    auto saved = service.post("/api/catalog", {{"kind", "mcp"}, {"name", "gh"}, {"scope", "project"}, {"project", "/"},
                                               {"command", "npx"}});
    EXPECT_EQ(saved->status, 400) << saved->body;
    EXPECT_FALSE(fs::exists("/.mcp.json"));
}

}  // namespace
