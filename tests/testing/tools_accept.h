// Whether the served tools themselves accept the files in a fixture home: runs the real Claude
// Code, Codex and OpenCode programs (tests/tools/accepts.mjs, installed by the CTest test
// served_tools_install) offline on the home, once per project folder. The home and the projects
// are left as they were. Tests that call it are listed as TOOL_TESTS of corvane_tests(); without
// Node.js or the installed programs they fail and say why.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testing_support {

// The programs' report when one of them refuses a file (each refusal with the program's own
// message), or why the check could not run. `codex_home` is passed to Codex as CODEX_HOME
// (otherwise it reads <home>/.codex).
inline std::expected<void, std::string> tools_accept(const std::filesystem::path& home,
                                                     const std::vector<std::filesystem::path>& projects = {},
                                                     const std::optional<std::filesystem::path>& codex_home = std::nullopt) {
    namespace fs = std::filesystem;
    const std::string node = CORVANE_NODE;
    const fs::path installed = fs::path(CORVANE_SERVED_TOOLS_DIR);
    if (node.empty())
        return std::unexpected(std::string("Node.js was not found when the build was configured; the served tools' "
                                           "check needs node and npm (scripts/install-deps.sh installs them)"));
    std::error_code ec;
    if (!fs::exists(installed / "node_modules" / ".corvane-installed", ec))
        return std::unexpected("the served tools are not installed in " + installed.string() +
                               ": run `ctest -R served_tools_install` (ctest runs it before the tests that need it)");

    std::vector<std::string> args = {node, CORVANE_TOOLS_CHECK, "--tools", installed.string()};
    if (codex_home) args.insert(args.end(), {"--codex-home", codex_home->string()});
    args.push_back(home.string());
    for (const auto& p : projects) args.push_back(p.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The report goes to a file: it is read once the check has ended.
    std::string report_path = (fs::temp_directory_path() / "corvane-tools-report-XXXXXX").string();
    const int report = ::mkostemp(report_path.data(), O_CLOEXEC);
    if (report < 0) return std::unexpected("cannot create a report file: " + std::string(std::strerror(errno)));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, report, 1);
    posix_spawn_file_actions_adddup2(&actions, report, 2);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, node.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(report);
    int status = 0;
    if (spawned == 0)
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    std::ifstream in(report_path, std::ios::binary);
    const std::string output{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    fs::remove(report_path, ec);
    if (spawned != 0) return std::unexpected("cannot start " + node + ": " + std::strerror(spawned));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    const std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                              : "signal " + std::to_string(WTERMSIG(status));
    return std::unexpected(output + "(the check ended with " + how + ")");
}

}  // namespace testing_support
