// The history routes and the previews through the real service.
#include <map>

#include "service_fixture.h"

namespace {

using nlohmann::json;
using server_test::body_of;
using server_test::Service;

// Every file under the home with its bytes; the journal's folders are left out.
std::map<std::string, std::string> files_of(const Service& service) {
    std::map<std::string, std::string> out;
    const auto store = service.home.paths().store;
    for (auto it = std::filesystem::recursive_directory_iterator(service.home.root());
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        if (it->path() == store / "history" || it->path() == store / "backups") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && it->path().filename() != "registry.lock" && it->path().filename() != "scan-state.json")
            out[it->path().native()] = service.home.read(it->path());
    }
    return out;
}

const json kServer = {{"kind", "mcp"}, {"name", "github"}, {"scope", "global"}, {"command", "npx"},
                      {"targets", {"claude", "cursor"}}, {"env", {{"GITHUB_TOKEN", "ghp_from_the_editor"}}}};

TEST(HistoryRoutes, PreviewSaveListDiffAndUndo) {
    Service service;
    service.home.write(".cursor/mcp.json", "{\"mcpServers\": {}}\n");
    service.start();
    const auto before = files_of(service);

    auto preview = service.post("/api/catalog/preview", kServer);
    ASSERT_EQ(preview->status, 200) << preview->body;
    EXPECT_EQ(files_of(service), before);
    std::map<std::string, json> previewed;
    const json preview_files = body_of(preview)["files"];
    for (const auto& f : preview_files) previewed[f["path"]] = f["diff"];
    EXPECT_EQ(previewed.size(), 2u);
    EXPECT_EQ(preview->body.find("ghp_from_the_editor"), std::string::npos);

    auto saved = service.post("/api/catalog", kServer);
    ASSERT_EQ(saved->status, 200) << saved->body;
    const json list = service.get_json("/api/history");
    ASSERT_EQ(list["changes"].size(), 1u);
    EXPECT_EQ(list["next_before"], nullptr);
    const json& item = list["changes"][0];
    EXPECT_EQ(item["summary"], "Saved server github for Claude Code and Cursor");
    EXPECT_EQ(item["tools"], json::array({"claude", "cursor"}));
    EXPECT_EQ(item["undoable"], true);

    const std::string id = item["id"];
    const json detail = service.get_json("/api/history/" + id);
    std::map<std::string, json> written;
    for (const auto& f : detail["files"])
        if (f["tool"].is_string()) written[f["path"]] = f["diff"];
    EXPECT_EQ(written, previewed);
    EXPECT_EQ(detail.dump().find("ghp_from_the_editor"), std::string::npos);

    // An outside edit stops the undo, and nothing is restored.
    const auto cursor = service.home.root() / ".cursor/mcp.json";
    service.home.write(cursor, "{\"mcpServers\": {\"mine\": {}}}\n");
    const auto edited = files_of(service);
    auto refused = service.post("/api/history/" + id + "/undo", json::object());
    ASSERT_EQ(refused->status, 400);
    EXPECT_EQ(body_of(refused)["error"], cursor.native() + " changed after this change; nothing was restored.");
    EXPECT_EQ(files_of(service), edited);
}

TEST(HistoryRoutes, UndoRestoresAndPagesWithBefore) {
    Service service;
    service.start();
    const auto before = files_of(service);
    ASSERT_EQ(service.post("/api/catalog", kServer)->status, 200);
    const json list = service.get_json("/api/history");
    const std::string id = list["changes"][0]["id"];

    auto undone = service.post("/api/history/" + id + "/undo", json::object());
    ASSERT_EQ(undone->status, 200) << undone->body;
    EXPECT_EQ(body_of(undone)["change"]["undo_of"], id);
    EXPECT_EQ(files_of(service), before);

    const json both = service.get_json("/api/history");
    ASSERT_EQ(both["changes"].size(), 2u);
    EXPECT_EQ(both["changes"][1]["id"], id);
    EXPECT_EQ(both["changes"][1]["undone_by"], both["changes"][0]["id"]);
    const json older = service.get_json("/api/history?before=" + both["changes"][0]["id"].get<std::string>());
    ASSERT_EQ(older["changes"].size(), 1u);
    EXPECT_EQ(older["changes"][0]["id"], id);

    EXPECT_EQ(body_of(service.client().Get("/api/history/nope"))["error"], "That change is not in the history.");
}

TEST(HistoryRoutes, PermissionPreviewWritesNothing) {
    Service service;
    service.home.write(".claude/settings.json", "{\"permissions\": {\"allow\": []}}\n");
    service.start();
    const auto before = files_of(service);
    auto preview = service.post("/api/permissions/preview", {{"effect", "allow"}, {"rule", "Bash(ls)"}, {"scope", "global"}});
    ASSERT_EQ(preview->status, 200) << preview->body;
    EXPECT_EQ(files_of(service), before);
    const json files = body_of(preview)["files"];
    ASSERT_GE(files.size(), 1u);
    bool claude = false;
    for (const auto& f : files)
        if (f["tool"] == "claude") {
            claude = true;
            // An added line carries the rule, however the file is laid out.
            const std::string diff = f["diff"];
            const auto at = diff.find("Bash(ls)");
            ASSERT_NE(at, std::string::npos) << diff;
            EXPECT_EQ(diff[diff.rfind('\n', at) + 1], '+') << diff;
        }
    EXPECT_TRUE(claude);
    EXPECT_TRUE(service.get_json("/api/history")["changes"].empty());
}


// A save that only takes an entry out of tools is named for what it did.
TEST(HistoryRoutes, ARetargetThatOnlyRemovesSaysSo) {
    Service service;
    service.start();
    json form{{"kind", "mcp"}, {"name", "brave-search"}, {"scope", "global"}, {"command", "npx"},
              {"targets", {"claude", "opencode", "cursor"}}};
    auto first = body_of(service.post("/api/catalog", form));
    form["id"] = first["entry"]["id"];
    form["targets"] = {"claude"};
    auto second = service.post("/api/catalog", form);
    ASSERT_EQ(second->status, 200) << second->body;
    auto list = service.get_json("/api/history");
    ASSERT_GE(list["changes"].size(), 2u);
    EXPECT_EQ(list["changes"][0]["summary"], "Removed server brave-search from OpenCode and Cursor");
    EXPECT_EQ(list["changes"][1]["summary"], "Saved server brave-search for Claude Code, OpenCode and Cursor");
    form["targets"] = {"codex"};
    ASSERT_EQ(service.post("/api/catalog", form)->status, 200);
    EXPECT_EQ(service.get_json("/api/history")["changes"][0]["summary"], "Saved server brave-search for Codex; removed from Claude Code");
}

}  // namespace
