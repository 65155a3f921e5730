#include <gtest/gtest.h>

#include <sstream>

#include "discover/env_guard.h"
#include "main/cli.h"

namespace {

struct CliRun {
    int status;
    std::string out, err;
};

CliRun run_cli(std::vector<std::string> args) {
    std::ostringstream out, err;
    const int status = cli::run(args, out, err);
    return {status, out.str(), err.str()};
}

}  // namespace

TEST(Cli, HelpPrintsUsage) {
    discover_tests::EnvGuard home("HOME", "/home/u");
    discover_tests::EnvGuard data("XDG_DATA_HOME", nullptr);
    const std::string head =
        "\n"
        "  corvane            Open the app\n"
        "  corvane scan       Print discovered configs, hooks, skills, and MCP files\n"
        "  corvane search \xE2\x80\xA6   Search session transcripts\n"
        "  corvane serve      Run the local service without a window\n"
        "  corvane check      Check that the tools hold what Velmora saved (--json)\n"
        "  corvane history    Print the latest changes made to the tools' files\n"
        "  corvane undo ID    Undo one change\n"
        "\n";
#if defined(__APPLE__)
    const std::string usage = "Corvane is a macOS app for Claude Code, Codex, OpenCode, and Cursor.\n" + head +
                              "The registry lives in ~/Library/Application Support/Velmora.\n";
#else
    // The data folder is named by its real path, which XDG_DATA_HOME moves.
    const std::string usage = "Corvane is a desktop app for Claude Code, Codex, OpenCode, and Cursor.\n" + head +
                              "The registry lives in /home/u/.local/share/velmora.\n";
    {
        discover_tests::EnvGuard moved("XDG_DATA_HOME", "/srv/data");
        const CliRun r = run_cli({"help"});
        EXPECT_TRUE(r.out.ends_with("\nThe registry lives in /srv/data/velmora.\n")) << r.out;
    }
#endif
    for (const char* word : {"help", "-h", "--help"}) {
        SCOPED_TRACE(word);
        const CliRun r = run_cli({word});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, usage);
        EXPECT_EQ(r.err, "");
    }
}

TEST(Cli, UnknownCommandsAreCaseSensitive) {
    for (const char* word : {"Scan", "--HELP", "", "opn"}) {
        SCOPED_TRACE(word);
        const CliRun r = run_cli({word, "extra"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, std::string("Unknown command '") + word + "'.\n");
        EXPECT_EQ(r.out, cli::usage_text(paths::Paths::real()));
    }
}
