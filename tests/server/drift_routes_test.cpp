// The catalog's per-tool states of saved entries, "Apply to tools" and "Take the tool's version",
// through the real service on a fixture home.
#include "registry/registry.h"
#include "service_fixture.h"

namespace {

using nlohmann::json;
using server_test::body_of;
using server_test::Service;

json group_named(const Service& service, const std::string& name) {
    const json catalog = service.get_json("/api/catalog");
    for (const auto& g : catalog["groups"])
        if (g["name"] == name) return g;
    ADD_FAILURE() << name << " is not in the catalog";
    return nullptr;
}

// {"claude": "in_sync", ...} of a group's "tool_states".
std::map<std::string, std::string> states_of(const json& group) {
    std::map<std::string, std::string> out;
    for (const auto& s : group["tool_states"]) out[s["tool"]] = s["state"];
    return out;
}

std::map<std::string, std::string> all(const std::string& state) {
    return {{"claude", state}, {"codex", state}, {"cursor", state}, {"opencode", state}};
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

const json kGithub{{"kind", "mcp"},  {"name", "github"}, {"scope", "global"},
                   {"command", "npx"}, {"args", {"-y", "gh@1"}}, {"apply_to_tools", true}};

}  // namespace

TEST(CatalogDrift, SavedGroupsCarryTheirStateInEachTool) {
    Service service;
    service.start();
    ASSERT_EQ(service.post("/api/catalog", kGithub)->status, 200);
    json only = kGithub;
    only["name"] = "later";
    only["apply_to_tools"] = false;
    ASSERT_EQ(service.post("/api/catalog", only)->status, 200);

    const json github = group_named(service, "github");
    EXPECT_EQ(github["published"], true);
    ASSERT_EQ(github["tool_states"].size(), 4u);
    EXPECT_EQ(github["tool_states"][0], (json{{"can_take", false},
                                              {"keys", json::array()},
                                              {"path", (service.home.root() / ".claude.json").string()},
                                              {"state", "in_sync"},
                                              {"text", "In sync."},
                                              {"tool", "claude"}}));
    EXPECT_EQ(states_of(github), all("in_sync"));
    const json later = group_named(service, "later");
    EXPECT_EQ(later["published"], false);
    EXPECT_EQ(states_of(later), all("not_published"));
    EXPECT_EQ(later["tool_states"][1]["text"], "Saved in Velmora only.");
    // The existing keys stay as they were.
    EXPECT_EQ(later["managed"], true);
    EXPECT_EQ(later["summary"], "stdio \xC2\xB7 npx -y gh@1");

    // An edit in a tool shows at the next look, without a scan.
    const auto codex = service.home.root() / ".codex/config.toml";
    service.home.write(codex, replaced(service.home.read(codex), "\"gh@1\"", "\"gh@2\""));
    const json edited = group_named(service, "github");
    EXPECT_EQ(edited["tool_states"][1]["state"], "edited");
    EXPECT_EQ(edited["tool_states"][1]["keys"], json::array({"args"}));
    EXPECT_EQ(edited["tool_states"][1]["text"], "Edited in the tool (args).");
}

TEST(CatalogDrift, TakingTheToolsVersionThenApplying) {
    Service service;
    service.start();
    const json saved = body_of(service.post("/api/catalog", kGithub));
    const std::string id = saved["entry"]["id"];
    const auto codex = service.home.root() / ".codex/config.toml";
    service.home.write(codex, replaced(service.home.read(codex), "\"gh@1\"", "\"gh@2\""));

    auto taken = service.post("/api/catalog/" + id + "/take", {{"tool", "codex"}});
    ASSERT_EQ(taken->status, 200) << taken->body;
    const json answer = body_of(taken);
    EXPECT_EQ(answer["entry"]["args"], json::array({"-y", "gh@2"}));
    EXPECT_EQ(answer["entry"]["published"], false);
    ASSERT_EQ(answer["actions"].size(), 1u);
    EXPECT_EQ(answer["actions"][0]["action"], "kept");
    EXPECT_EQ(answer["actions"][0]["detail"], "Codex's version is now the saved one. Apply to tools to copy it to the others.");
    EXPECT_EQ(states_of(group_named(service, "github")),
              (std::map<std::string, std::string>{
                  {"claude", "not_published"}, {"codex", "in_sync"}, {"cursor", "not_published"}, {"opencode", "not_published"}}));
    const json history = service.get_json("/api/history");
    ASSERT_FALSE(history["changes"].empty());
    EXPECT_EQ(history["changes"][0]["summary"], "Took server github from Codex");
    EXPECT_EQ(history["changes"][0]["operation"], "adopt");

    // "Apply to tools" publishes the taken version everywhere and records it as published.
    ASSERT_EQ(service.post("/api/catalog/" + id + "/sync", json::object())->status, 200);
    const json applied = group_named(service, "github");
    EXPECT_EQ(applied["published"], true);
    EXPECT_EQ(states_of(applied), all("in_sync"));
    EXPECT_NE(service.home.read(".claude.json").find("gh@2"), std::string::npos);

    // Refusals.
    struct Case {
        std::string path;
        json body;
        int status;
        std::string error;
    };
    const std::vector<Case> cases{
        {"/api/catalog/" + id + "/take", {{"tool", "vim"}}, 422, "`vim`"},
        {"/api/catalog/" + id + "/take", json::object(), 422, "`tool`"},
        {"/api/catalog/nope/take", {{"tool", "codex"}}, 400, "That entry is not in the registry."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body.dump());
        auto res = service.post(c.path, c.body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_NE(res->body.find(c.error), std::string::npos) << res->body;
    }
    service.home.write(".cursor/mcp.json", R"({"mcpServers": {}})");
    auto nothing = service.post("/api/catalog/" + id + "/take", {{"tool", "cursor"}});
    EXPECT_EQ(nothing->status, 400);
    EXPECT_EQ(body_of(nothing)["error"], "Cursor does not have this server, so there is nothing to take.");
}
