#include "paths/platform.h"

namespace paths {

std::span<const PlatformWord> platform_words() { return platform().words; }

std::string platform_text(std::string_view text) { return replace_words(platform().words, text); }

std::string replace_words(std::span<const PlatformWord> words, std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        bool replaced = false;
        for (const auto& word : words) {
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
