#include "sessions/search.h"

namespace sessions {

int search_command(const std::vector<std::string>&, std::ostream&, std::ostream&) { return 0; }

}  // namespace sessions
