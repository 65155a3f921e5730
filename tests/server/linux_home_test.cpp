// A home laid out the Linux way, seen through the service: the overview of a full scan and the
// storage report.
#include <map>
#include <set>

#include "paths/platform.h"
#include "service_fixture.h"

namespace {

using nlohmann::json;
using server_test::Service;

json wait_until_idle(const Service& service) {
    for (int i = 0; i < 1000; ++i) {
        auto overview = service.get_json("/api/overview");
        if (overview["scanning"] == false) return overview;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the scan did not finish";
    return nullptr;
}

TEST(LinuxHome, OverviewAndStorageReportUseTheLinuxLocations) {
    if (paths::platform().name != "linux") GTEST_SKIP() << "a Linux home";
    Service service;
    const auto& home = service.home;
    const std::string h = home.root().native();
    home.write(".config/Cursor/User/settings.json", R"j({"editor.fontSize": 13})j");
    home.write(".config/Cursor/User/globalStorage/state.vscdb", "12345");
    home.write(".config/Cursor/User/workspaceStorage/abc/state.vscdb", "123");
    home.write(".config/Cursor/Cache/data_0", "1234567");
    home.write(".config/Cursor/logs/main.log", "12");
    home.write(".cursor/mcp.json", R"j({"mcpServers": {"browser": {"url": "http://localhost:9000/mcp"}}})j");
    home.write(".config/opencode/config.json", R"j({"permission": {"bash": "ask"}})j");
    home.write(".config/opencode/opencode.jsonc", R"j({"permission": {"edit": "deny"}})j");
    home.write("Documents/proj/.mcp.json", R"j({"mcpServers": {"docs": {"command": "x"}}})j");
    home.write(".local/share/Trash/files/old/.mcp.json", R"j({"mcpServers": {"deleted": {"command": "x"}}})j");
    service.start();

    auto started = service.post("/api/scan/deep", json::object());
    ASSERT_TRUE(started);
    EXPECT_EQ(json::parse(started->body)["protected_locations_included"], true);
    const json overview = wait_until_idle(service);
    EXPECT_EQ(overview["deep"], true);
    EXPECT_EQ(overview["protected_locations_skipped"], false);
    EXPECT_EQ(overview["store"], h + "/.local/share/velmora");
    EXPECT_EQ(overview["projects"], json::array({h + "/Documents/proj"}));

    std::set<std::string> global, project;
    for (const auto& file : overview["files"])
        (file["scope"] == "global" ? global : project).insert(file["path"].get<std::string>());
    EXPECT_TRUE(global.contains(h + "/.config/Cursor/User/settings.json"));
    EXPECT_TRUE(global.contains(h + "/.config/opencode/config.json"));
    EXPECT_TRUE(global.contains(h + "/.config/opencode/opencode.jsonc"));
    EXPECT_EQ(project, (std::set<std::string>{h + "/Documents/proj/.mcp.json"}));
    EXPECT_EQ(overview.dump().find("Trash"), std::string::npos);

    const auto& cursor = overview["installs"][3];
    EXPECT_EQ(cursor["label"], "Cursor");
    EXPECT_EQ(cursor["present"], true);
    EXPECT_EQ(cursor["homes"], json::array({h + "/.cursor", h + "/.config/Cursor"}));

    const json storage = service.get_json("/api/memory");
    ASSERT_EQ(storage["tools"].size(), 5u);  // the four tools, then Velmora's own data
    const json& tool = storage["tools"][3];
    EXPECT_EQ(tool["tool"], "cursor");
    bool counted = false;
    for (const auto& root : tool["roots"])
        if (root["path"] == h + "/.config/Cursor") {
            counted = true;
            EXPECT_EQ(root["bytes"], 23 + 5 + 3 + 7 + 2);
        }
    EXPECT_TRUE(counted) << tool["roots"].dump();
    std::map<std::string, json> buckets;
    for (const auto& bucket : tool["buckets"]) buckets[bucket["id"].get<std::string>()] = bucket;
    EXPECT_EQ(buckets["cursor-cache"]["path"], h + "/.config/Cursor/Cache, " + h + "/.config/Cursor/logs");
    EXPECT_EQ(buckets["cursor-cache"]["bytes"], 9);
    EXPECT_EQ(buckets["cursor-state-db"]["path"], h + "/.config/Cursor/User/globalStorage");
    EXPECT_EQ(buckets["cursor-state-db"]["bytes"], 5);
    EXPECT_EQ(buckets["cursor-workspace"]["path"], h + "/.config/Cursor/User/workspaceStorage");
    EXPECT_EQ(buckets["cursor-workspace"]["files"], 1);
    EXPECT_EQ(storage.dump().find("Library"), std::string::npos);
}

}  // namespace
