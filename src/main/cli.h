// Command-line dispatch: picks the mode from the first argument.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// The usage text, every line ending in a line feed.
std::string usage_text();

// Runs the command line (without the program's own name) and returns the exit status.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace cli
