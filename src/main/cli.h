// Command-line dispatch: picks the mode from the first argument.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "paths/paths.h"

namespace cli {

// The usage text, every line ending in a line feed, in this platform's words; its last line
// names the data folder of `paths` (macOS: as "~/Library/Application Support/Velmora").
std::string usage_text(const paths::Paths& paths);

// Runs the command line (without the program's own name) and returns the exit status.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace cli
