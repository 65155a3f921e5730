#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "memory/memory.h"
#include "memory/process_table.h"
#include "testing/fixture_home.h"

namespace {

using memory::ProcessRecord;
using model::Tool;

ProcessRecord proc(std::uint32_t pid, std::string name, std::string exe, std::vector<std::string> args,
                   std::uint64_t ram) {
    return ProcessRecord{pid, std::move(name), std::move(exe), std::move(args), ram};
}

TEST(MemoryProcesses, AttributionRulesInOrder) {
    struct Case {
        const char* name;
        const char* exe;
        std::vector<std::string> args;
        std::optional<Tool> tool;
    };
    const std::vector<Case> cases = {
        {"claude", "/usr/bin/node", {"node", "/usr/bin/claude"}, Tool::Claude},
        {"Claude", "/Applications/Claude.app/Contents/MacOS/Claude", {}, Tool::Claude},
        {"claude-code", "", {}, Tool::Claude},
        {"claude-helper", "", {}, std::nullopt},  // not Claude Code, and nothing later matches
        {"claude-helper-x", "", {"cursor-agent"}, Tool::Cursor},  // falls through to Cursor
        {"claude", "/usr/bin/node", {"claude", "--mcp", "opencode"}, Tool::OpenCode},  // OpenCode is tested first
        {"node", "/home/me/.local/share/OpenCode/bin/x", {}, Tool::OpenCode},
        {"node", "/usr/local/bin/codex", {}, Tool::Codex},
        {"node", "/Applications/Codex", {}, std::nullopt},  // the exe rule is case-sensitive
        {"Codex", "", {}, Tool::Codex},
        {"codex-tui", "", {}, Tool::Codex},
        {"Cursor Helper (Renderer)", "/Applications/Cursor.app/x", {}, Tool::Cursor},
        {"node", "/opt/x/node", {"/opt/Cursor Helper", "--type=gpu"}, Tool::Cursor},
        {"node", "/opt/x/node", {"cursor-agent", "run"}, Tool::Cursor},
        {"bash", "/bin/bash", {"bash", "-c", "claude"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + std::string(" ") + c.exe);
        std::string line;
        for (const auto& a : c.args) line += (line.empty() ? "" : " ") + a;
        EXPECT_EQ(memory::tool_of_process(c.name, c.exe, line), c.tool);
        const auto tagged = memory::attribute({proc(7, c.name, c.exe, c.args, 1)});
        ASSERT_EQ(tagged.size(), c.tool ? 1u : 0u);
        if (c.tool) {
            EXPECT_EQ(tagged[0].tool, *c.tool);
        }
    }
}

TEST(MemoryProcesses, LargestFirstStableAndGroupedPerTool) {
    const std::vector<ProcessRecord> table = {
        proc(1, "bash", "/bin/bash", {"bash"}, 900),
        proc(2, "claude", "/usr/bin/node", {"claude"}, 100),
        proc(3, "Cursor", "/opt/cursor/Cursor", {}, 500),
        proc(4, "claude", "", {}, 300),
        proc(5, "Cursor Helper", "", {}, 500),
        proc(6, "claude", "", {}, 100),
        proc(7, std::string("codex\xff", 6), "", {}, 50),
    };
    const auto tagged = memory::attribute(table);
    std::vector<std::uint32_t> pids;
    for (const auto& t : tagged) pids.push_back(t.pid);
    EXPECT_EQ(pids, (std::vector<std::uint32_t>{3, 5, 4, 2, 6, 7}));
    EXPECT_EQ(tagged.back().name, "codex\xEF\xBF\xBD");  // invalid bytes replaced

    testing_support::FixtureHome home;
    const auto report = memory::report(home.paths(), table);
    const auto& claude = report.tools[0];
    EXPECT_EQ(claude.instance_count, 3u);
    EXPECT_EQ(claude.ram_bytes, 500u);
    ASSERT_EQ(claude.processes.size(), 3u);
    EXPECT_EQ(claude.processes[0], (memory::ProcInfo{4, "claude", 300, ""}));
    EXPECT_EQ(claude.processes[1], (memory::ProcInfo{2, "claude", 100, "/usr/bin/node"}));
    EXPECT_EQ(report.tools[1].instance_count, 1u);
    EXPECT_EQ(report.tools[2].instance_count, 0u);
    EXPECT_EQ(report.tools[3].instance_count, 2u);
    EXPECT_EQ(report.tools[3].ram_bytes, 1000u);
    EXPECT_EQ(report.tools[3].processes[0].pid, 3u);
}

TEST(MemoryProcesses, LinuxSnapshotHoldsThisProcess) {
#if defined(__linux__)
    const auto table = memory::snapshot_process_table();
    const auto self = static_cast<std::uint32_t>(::getpid());
    const ProcessRecord* me = nullptr;
    for (const auto& record : table)
        if (record.pid == self) me = &record;
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(me->exe, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_FALSE(me->name.empty());
    EXPECT_EQ(me->name, std::filesystem::path(me->exe).filename().string());  // full name, not cut at 15 bytes
    ASSERT_FALSE(me->args.empty());
    EXPECT_GT(me->resident_bytes, 0u);
#else
    GTEST_SKIP() << "Linux only";
#endif
}

}  // namespace
