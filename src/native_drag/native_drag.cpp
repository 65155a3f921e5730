// The checks that decide whether the drag card exists; shared by every platform.
#include <cstdint>
#include <string_view>

#include "native_drag/native_drag.h"

namespace native_drag {

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        int extra = 0;
        std::uint32_t value = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            value = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            value = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            value = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= text.size()) return false;  // cut short
        for (int k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            value = (value << 6) | (next & 0x3F);
        }
        static constexpr std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (value < smallest[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

std::optional<std::filesystem::path> bundle_to_drag(const std::optional<std::filesystem::path>& executable,
                                                    bool on_main_thread) {
    if (!executable || executable->empty()) return std::nullopt;
    const auto macos = executable->parent_path();
    if (macos.filename().native() != "MacOS") return std::nullopt;
    const auto contents = macos.parent_path();
    if (contents.filename().native() != "Contents") return std::nullopt;
    const auto bundle = contents.parent_path();
    const std::string name = bundle.filename().native();
    // "name.app": an extension, so a folder called just ".app" does not count.
    if (name.size() <= 4 || !name.ends_with(".app")) return std::nullopt;
    if (!valid_utf8(bundle.native())) return std::nullopt;
    if (!on_main_thread) return std::nullopt;
    return bundle;
}

}  // namespace native_drag
