#include "dynload/dynload.h"

#include <dlfcn.h>

namespace dynload {

std::expected<void, std::string> open_library(const char* soname, bool global, std::span<const Slot> slots,
                                              std::string_view needs, std::string_view lacks) {
    void* library = ::dlopen(soname, RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
    if (!library) {
        const char* why = ::dlerror();
        return std::unexpected(std::string(needs) + (why ? why : "not found"));
    }
    for (const Slot& slot : slots) {
        void* function = ::dlsym(library, slot.name);
        if (!function) return std::unexpected(std::string(lacks) + slot.name + ".");
        *slot.pointer = function;
    }
    return {};
}

}  // namespace dynload
