// On macOS libcurl is part of the system and linked directly.
#include "probe/internal.h"

namespace probe {

std::expected<void, std::string> load_web_library() { return {}; }

}  // namespace probe
