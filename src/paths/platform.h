// What differs between the platforms Corvane runs on: the words a user sees for "this machine".
// One implementation file per platform (platform_linux.cpp, platform_macos.cpp), chosen by CMake.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace paths {

// A user-visible wording written for macOS and the wording this platform shows instead.
struct PlatformWord {
    std::string_view mac;
    std::string_view here;
};

// Longest wordings first, so "Scan entire Mac" is replaced before "Mac" alone would be.
std::span<const PlatformWord> platform_words();

// `text` with every macOS wording of the table replaced by this platform's.
std::string platform_text(std::string_view text);

}  // namespace paths
