// How summaries, the history and `corvane check` name a kind of entry.
#pragma once

#include <string_view>

#include "model/model.h"

namespace model {

// "server", "skill", "command", "hook".
std::string_view kind_word(Kind kind);

}  // namespace model
