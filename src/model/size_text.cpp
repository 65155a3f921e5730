#include "model/size_text.h"

#include <cmath>
#include <cstdio>

namespace model {

std::string size_text(std::uint64_t bytes) {
    static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    char out[32];
    if (unit == 0) std::snprintf(out, sizeof out, "%llu B", static_cast<unsigned long long>(bytes));
    else if (value < 10) std::snprintf(out, sizeof out, "%.1f %s", value, kUnits[unit]);
    else std::snprintf(out, sizeof out, "%.0f %s", std::round(value), kUnits[unit]);
    return out;
}

}  // namespace model
