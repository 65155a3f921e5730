#include "paths/platform.h"

#include <array>

namespace paths {

namespace {

constexpr std::array kWords{
    PlatformWord{"Scanning this Mac\u2026", "Scanning this computer\u2026"},
    PlatformWord{"Scan entire Mac", "Scan entire computer"},
    PlatformWord{"Rescan my Mac", "Rescan my computer"},
    PlatformWord{"a macOS app", "a desktop app"},
    PlatformWord{"This Mac", "This computer"},
    PlatformWord{"this Mac", "this computer"},
};

}  // namespace

std::span<const PlatformWord> platform_words() { return kWords; }

std::string platform_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        bool replaced = false;
        for (const auto& word : kWords) {
            if (text.substr(at).starts_with(word.mac)) {
                out += word.here;
                at += word.mac.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out += text[at++];
    }
    return out;
}

}  // namespace paths
