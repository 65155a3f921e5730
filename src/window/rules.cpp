// The window rules that need no display: where the guide goes, its address, and which
// navigations stay in the window.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>

#include "window/shell.h"

namespace window {

namespace {

// Rounds halves away from zero into an unsigned 32-bit number (negative sizes count as 0).
std::uint32_t round_u32(double value) {
    if (!(value > 0)) return 0;
    const double rounded = std::round(value);
    if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(rounded);
}

std::uint32_t minus_stopping_at_zero(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

std::int32_t offset(std::int32_t base, std::uint32_t by) {
    const std::int64_t sum = static_cast<std::int64_t>(base) + by;
    return static_cast<std::int32_t>(std::min<std::int64_t>(sum, std::numeric_limits<std::int32_t>::max()));
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The scheme of `url` in lower case, or empty when it does not start with one.
std::string scheme_of(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    const auto scheme = url.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return {};
    for (unsigned char c : scheme) {
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
    }
    return lower(scheme);
}

}  // namespace

Point guide_position(Point outer, Size frame, double scale) {
    constexpr std::uint32_t guide_width = 560;
    constexpr std::uint32_t guide_height = 320;
    const std::uint32_t width = round_u32(frame.width * scale);
    const std::uint32_t height = round_u32(frame.height * scale);
    return {offset(outer.x, minus_stopping_at_zero(width, guide_width) / 2),
            offset(outer.y, minus_stopping_at_zero(height, guide_height))};
}

std::string origin_of(std::string_view url) {
    const std::string scheme = scheme_of(url);
    if (scheme.empty() || url.substr(scheme.size(), 3) != "://") return {};
    std::string_view authority = url.substr(scheme.size() + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // Credentials before "@" are not part of where the address leads.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (authority.empty()) return {};
    return scheme + "://" + lower(authority);
}

std::string guide_url(std::string_view service_url) {
    std::string url = origin_of(service_url);
    if (url.empty()) url = std::string(service_url);
    url += "/access-handoff";
    const auto question = service_url.find('?');
    if (question != std::string_view::npos) {
        url += service_url.substr(question, service_url.find('#', question) - question);
    }
    return url;
}

Navigation navigation_for(std::string_view service_url, std::string_view target) {
    const std::string service = origin_of(service_url);
    const std::string origin = origin_of(target);
    if (!service.empty() && origin == service) return Navigation::Stay;
    const std::string scheme = scheme_of(target);
    if ((scheme == "http" || scheme == "https") && !origin.empty()) return Navigation::OpenOutside;
    return Navigation::Refuse;
}

}  // namespace window
