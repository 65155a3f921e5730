// Sizes as every part of Velmora shows them: the page's format ("812 B", "2.4 MB", "31 GB":
// steps of 1,024, one decimal below 10).
#pragma once

#include <cstdint>
#include <string>

namespace model {

std::string size_text(std::uint64_t bytes);

}  // namespace model
