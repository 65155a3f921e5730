// The scan cache: the scan-state file, background scans, the fast refresh and the overview.
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "server/scan_state.h"
#include "service_fixture.h"

namespace {

using nlohmann::json;
using server_test::Service;

// A scanner whose deep scans wait until released, counting the calls.
struct GatedScanner {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> deep_calls{0};
    std::atomic<int> fast_calls{0};

    server::Scanner scanner() {
        return [this](const paths::Paths& paths, bool deep, bool) {
            (deep ? deep_calls : fast_calls)++;
            if (deep) {
                std::unique_lock lock(mutex);
                cv.wait(lock, [this] { return open; });
            }
            model::Report report;
            report.home = paths.home;
            report.store = paths.store;
            report.deep = deep;
            report.projects = {"/p/app"};
            return report;
        };
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

json wait_until_idle(const Service& service) { return service.wait_until_idle(); }

TEST(ScanStateFile, OnlyTheJsonValueTrueCounts) {
    testing_support::FixtureHome home;
    const auto paths = home.paths();
    const auto file = paths.store / "scan-state.json";
    EXPECT_FALSE(server::initial_scan_completed(paths));  // missing
    for (const char* content : {R"({"initial_scan_completed": false})", R"({"initial_scan_completed": "true"})",
                                R"({"initial_scan_completed": 1})", R"({})", "not json", "[true]"}) {
        home.write(file, content);
        EXPECT_FALSE(server::initial_scan_completed(paths)) << content;
    }
    home.write(file, R"({"initial_scan_completed": true})");
    EXPECT_TRUE(server::initial_scan_completed(paths));

    std::filesystem::remove(file);
    ASSERT_TRUE(server::save_initial_scan_completed(paths));
    EXPECT_TRUE(server::initial_scan_completed(paths));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(Overview, HasExactlyTheDocumentedKeys) {
    Service service;
    service.home.write(".cursor/mcp.json", R"({"mcpServers": {"gh": {"command": "npx"}}})");
    service.start();
    auto overview = service.get_json("/api/overview");
    std::vector<std::string> keys;
    for (const auto& [key, value] : overview.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"deep", "error", "files", "home", "initial_scan_completed", "installs",
                                              "projects", "protected_locations_skipped", "scanned_dirs", "scanning",
                                              "scanning_deep", "store", "truncated"}));
    EXPECT_EQ(overview["error"], nullptr);
    EXPECT_EQ(overview["deep"], false);
    EXPECT_EQ(overview["home"], service.home.root().string());
    EXPECT_EQ(overview["installs"].size(), 4u);
    EXPECT_FALSE(overview["files"].empty());
}

TEST(BackgroundScans, TwoQuickDeepScansStartOne) {
    GatedScanner gate;
    std::atomic<int> probes{0};
    Service service;
    server::ServeOptions options;
    options.scanner = gate.scanner();
    options.access_status = [&] {
        ++probes;
        return true;
    };
    service.start(options);

    auto first = service.post("/api/scan/deep", json::object());
    auto second = service.post("/api/scan/deep", json::object());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(json::parse(first->body), (json{{"protected_locations_included", true}, {"scanning", true}}));
    EXPECT_EQ(json::parse(second->body), (json{{"scanning", true}}));
    auto during = service.get_json("/api/overview");
    EXPECT_EQ(during["scanning"], true);
    EXPECT_EQ(during["scanning_deep"], true);
    EXPECT_EQ(during["deep"], false);  // the previous report stays until the scan ends

    gate.release();
    auto after = wait_until_idle(service);
    EXPECT_EQ(after["deep"], true);
    EXPECT_EQ(after["initial_scan_completed"], true);
    EXPECT_EQ(after["projects"], json::array({"/p/app"}));
    EXPECT_EQ(gate.deep_calls.load(), 1);
    EXPECT_EQ(probes.load(), 1);
    EXPECT_TRUE(server::initial_scan_completed(service.home.paths()));
}

TEST(BackgroundScans, FastRescanNeverAsksForAccessNorCompletesTheInitialScan) {
    GatedScanner gate;
    std::atomic<int> probes{0};
    Service service;
    server::ServeOptions options;
    options.scanner = gate.scanner();
    options.access_status = [&] {
        ++probes;
        return true;
    };
    service.start(options);
    auto res = service.post("/api/rescan", json::object());
    ASSERT_TRUE(res);
    EXPECT_EQ(json::parse(res->body), (json{{"protected_locations_included", false}, {"scanning", true}}));
    auto after = wait_until_idle(service);
    EXPECT_EQ(after["initial_scan_completed"], false);
    EXPECT_EQ(probes.load(), 0);
    EXPECT_EQ(gate.fast_calls.load(), 2);  // start-up and the rescan
    EXPECT_FALSE(service.home.exists(service.home.paths().store / "scan-state.json"));
}

TEST(BackgroundScans, AThrowingScanStillEndsTheScanningState) {
    Service service;
    server::ServeOptions options;
    options.scanner = [](const paths::Paths& paths, bool deep, bool) -> model::Report {
        if (deep) throw std::runtime_error("boom");
        model::Report report;
        report.home = paths.home;
        return report;
    };
    service.start(options);
    ASSERT_TRUE(service.post("/api/scan/deep", json::object()));
    auto after = wait_until_idle(service);
    EXPECT_EQ(after["deep"], false);
    // A later scan is accepted again.
    auto again = service.post("/api/scan/deep", json::object());
    EXPECT_TRUE(json::parse(again->body).contains("protected_locations_included"));
}

TEST(RefreshFast, KeepsProjectFilesAndRereadsTheirServersAndRules) {
    testing_support::FixtureHome home;
    const auto paths = home.paths();
    const auto project = home.mkdir("work/app");
    const auto mcp_file = home.write("work/app/.mcp.json", R"({"mcpServers": {"local-srv": {"command": "node"}}})");
    const auto settings = home.write("work/app/.claude/settings.json",
                                     R"j({"permissions": {"allow": ["Bash(make)"]}})j");

    // The cache as a full scan left it: the project files, and one stale global file.
    server::SharedScan scan;
    auto& cached = scan.state.report;
    cached.deep = true;
    cached.scanned_dirs = 42;
    cached.projects = {project};
    cached.files.push_back({model::FileKind::Mcp, model::Tool::Claude, model::Scope::Project, mcp_file, project, false});
    cached.files.push_back(
        {model::FileKind::Settings, model::Tool::Claude, model::Scope::Project, settings, project, false});
    cached.files.push_back({model::FileKind::Mcp, model::Tool::Cursor, model::Scope::Global,
                            home.root() / ".cursor/mcp.json", std::nullopt, false});
    model::McpHit stale;
    stale.name = "gone";
    cached.mcps.push_back(stale);

    // The fast scan sees the settings file again (same kind and path) but not the .mcp.json.
    auto fast = [&](const paths::Paths&, bool, bool) {
        model::Report report;
        report.files.push_back(
            {model::FileKind::Settings, model::Tool::Claude, model::Scope::Project, settings, project, false});
        return report;
    };
    server::refresh_fast(paths, scan, fast);

    const auto& report = scan.state.report;
    ASSERT_EQ(report.files.size(), 2u);
    EXPECT_EQ(report.files[0].path, settings);
    EXPECT_EQ(report.files[1].path, mcp_file);
    bool found_server = false;
    for (const auto& hit : report.mcps) {
        EXPECT_NE(hit.name, "gone");
        if (hit.name == "local-srv") found_server = true;
    }
    EXPECT_TRUE(found_server);
    bool found_rule = false;
    for (const auto& hit : report.permissions) found_rule |= hit.rule == "Bash(make)";
    EXPECT_TRUE(found_rule);
    EXPECT_TRUE(report.deep);
    EXPECT_EQ(report.scanned_dirs, 42u);
    EXPECT_EQ(report.projects, std::vector<model::Path>{project});

    // While a background scan runs, a refresh changes nothing.
    const auto before = scan.state.report;
    scan.state.scanning = true;
    server::refresh_fast(paths, scan, [](const paths::Paths&, bool, bool) { return model::Report{}; });
    EXPECT_EQ(scan.state.report, before);
}

}  // namespace
