// Session search and the `search` command.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace sessions {

// `corvane search <words>`: checks the query, resolves the locations, prints; returns 0 or 2.
int search_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace sessions
