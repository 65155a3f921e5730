#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "discover/discover.h"
#include "testing/fixture_home.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FixtureHome;

// A FIFO where a config is expected, or a config that is a link to /dev/zero, is skipped as
// unreadable: the deep scan ends and still reports the readable files beside them.
TEST(ScanOddFiles, FifosAndEndlessFilesAreSkipped) {
    FixtureHome home;
    const fs::path fifos[] = {home.root() / ".claude.json", home.root() / "code/app/.mcp.json"};
    for (const auto& fifo : fifos) {
        fs::create_directories(fifo.parent_path());
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    }
    home.symlink("/dev/zero", ".cursor/mcp.json");
    home.write("code/web/.mcp.json", R"({"mcpServers": {"docs": {"command": "docs-server"}}})");

    auto pending = std::async(std::launch::async, [&] { return discover::scan(home.paths(), true, false); });
    if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        for (int round = 0; round < 8; ++round)  // release blocked readers so the test ends
            for (const auto& fifo : fifos)
                if (const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); writer >= 0) ::close(writer);
        pending.wait();
        FAIL() << "the scan blocked on a FIFO";
    }
    const auto report = pending.get();
    ASSERT_EQ(report.mcps.size(), 1u);
    EXPECT_EQ(report.mcps[0].name, "docs");
}

}  // namespace
