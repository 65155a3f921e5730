// Command lines as users paste them into the editor, split as a POSIX shell splits words.
#include <gtest/gtest.h>

#include "model/command_line.h"

namespace {

using model::CommandLine;

TEST(CommandLine, SplitsAsAShellDoes) {
    struct Case {
        const char* line;
        CommandLine want;
    };
    const std::vector<Case> cases = {
        {"npx -y @brave/brave-search-mcp-server", {{}, "npx", {"-y", "@brave/brave-search-mcp-server"}}},
        {"  uvx\tmcp-server-git   --repository  ~/code  ", {{}, "uvx", {"mcp-server-git", "--repository", "~/code"}}},
        {R"x(node "/Users/me/My Servers/index.js" --name 'a b')x", {{}, "node", {"/Users/me/My Servers/index.js", "--name", "a b"}}},
        {R"x(python3 -c "print(\"hi\")" it\'s a\ b)x", {{}, "python3", {"-c", "print(\"hi\")", "it's", "a b"}}},
        {R"x(srv "" '' x"y"'z')x", {{}, "srv", {"", "", "xyz"}}},
        {R"x(srv "$HOME \$x \q" 'a|b' "c;d")x", {{}, "srv", {"$HOME $x \\q", "a|b", "c;d"}}},
        {"GITHUB_TOKEN=ghp_x DEBUG= npx -y server-github", {{{"DEBUG", ""}, {"GITHUB_TOKEN", "ghp_x"}}, "npx", {"-y", "server-github"}}},
        {"npx --opt=1 A=b", {{}, "npx", {"--opt=1", "A=b"}}},
        {"'A=b' npx", {{}, "A=b", {"npx"}}},
        {"srv line\\\ncontinued", {{}, "srv", {"linecontinued"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto got = model::split_command_line(c.line);
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, c.want);
    }
}

TEST(CommandLine, RefusesWhatCannotBeSplitOrNeedsAShell) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"npx -y 'open", "The command has a ' without its closing '. Close the quote or remove it."},
        {R"x(node "index.js)x", "The command has a \" without its closing \". Close the quote or remove it."},
        {"srv trailing\\", "The command ends with a \\ that escapes nothing. Remove it."},
        {"   ", "The command line names no program to start."},
        {"TOKEN=x", "The command line names no program to start."},
        {"npx srv | tee log",
         "The command uses the shell's |, but servers are started without a shell. Put the whole line in a script and "
         "give the script's path as the command."},
        {"cd /srv && npm start",
         "The command uses the shell's &, but servers are started without a shell. Put the whole line in a script and "
         "give the script's path as the command."},
        {"srv > out.log",
         "The command uses the shell's >, but servers are started without a shell. Put the whole line in a script and "
         "give the script's path as the command."},
        {"srv $(cat token)",
         "The command uses the shell's $(, but servers are started without a shell. Put the whole line in a script and "
         "give the script's path as the command."},
    };
    for (const auto& [line, message] : cases) {
        SCOPED_TRACE(line);
        auto got = model::split_command_line(line);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), message);
    }
}

}  // namespace
