// A command line as users paste it ("npx -y @scope/server"), split into the program and its
// arguments the way a POSIX shell splits words. MCP servers are started without a shell, so
// anything a shell would do beyond splitting (pipes, lists, redirections) is refused rather than
// passed on as arguments.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace model {

struct CommandLine {
    // Leading NAME=value words ("TOKEN=x npx srv"): the environment the line sets for the program.
    std::map<std::string, std::string> env;
    std::string program;
    std::vector<std::string> args;
    bool operator==(const CommandLine&) const = default;
};

// Single quotes keep everything; double quotes keep everything but \" \\ \$ \` and a backslash
// before a line end; outside quotes a backslash keeps the next character. The error is the
// message the editor shows.
std::expected<CommandLine, std::string> split_command_line(std::string_view line);

}  // namespace model
