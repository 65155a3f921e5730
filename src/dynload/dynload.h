// Functions of a shared library that the program opens only when it first needs it, so that
// commands which never use the library do not pay for loading and relocating it (and its own
// dependencies) at every start.
//
// A caller lists the functions in an X-macro, `LIST(X, tag)` expanding to `X(tag, name)` for each,
// and writes CORVANE_DYNLOAD_DEFINE(tag, LIST) once: for each function a pointer private to the
// program, and an entry under the function's own name that jumps through that pointer. Code then
// calls the library as if it were linked (a function missing from the list fails the link with
// "undefined reference"), and `open_library` fills the pointers from CORVANE_DYNLOAD_SLOTS(tag,
// LIST) before the first call.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace dynload {

struct Slot {
    const char* name;
    void** pointer;
};

// Opens `soname` and fills every slot from it (callers do it once). Errors: "{needs}{the
// loader's text}" when the library cannot be opened, "{lacks}{symbol}." when a function is
// missing from it.
std::expected<void, std::string> open_library(const char* soname, bool global, std::span<const Slot> slots,
                                              std::string_view needs, std::string_view lacks);

}  // namespace dynload

#define CORVANE_DYNLOAD_TEXT(x) #x
#define CORVANE_DYNLOAD_SYMBOL(x) CORVANE_DYNLOAD_TEXT(x)

// The pointer of `name` for the list `tag` (inside extern "C").
#define CORVANE_DYNLOAD_POINTER(tag, name) \
    __attribute__((visibility("hidden"))) void* corvane_##tag##_##name = nullptr;

#if defined(__x86_64__)
#define CORVANE_DYNLOAD_JUMP(pointer) "\tjmp *" CORVANE_DYNLOAD_SYMBOL(pointer) "(%rip)\n"
#elif defined(__aarch64__)
#define CORVANE_DYNLOAD_JUMP(pointer)                                                          \
    "\tadrp x16, " CORVANE_DYNLOAD_SYMBOL(pointer) "\n\tldr x16, [x16, :lo12:" CORVANE_DYNLOAD_SYMBOL( \
        pointer) "]\n\tbr x16\n"
#else
#error "the entries of libraries opened on first use are written for x86-64 and AArch64"
#endif

// The entry of `name`: a jump through its pointer, which leaves every argument register (and the
// count of vector registers a variadic call passes) as the caller set it.
#define CORVANE_DYNLOAD_ENTRY(tag, name)                                                                 \
    asm(".pushsection .text\n.globl " #name "\n.hidden " #name "\n.type " #name ", @function\n" #name ":\n" \
        CORVANE_DYNLOAD_JUMP(corvane_##tag##_##name) ".size " #name ", .-" #name "\n.popsection\n");

// The slot of `name`, for open_library.
#define CORVANE_DYNLOAD_SLOT(tag, name) ::dynload::Slot{#name, &corvane_##tag##_##name},

#define CORVANE_DYNLOAD_DEFINE(tag, LIST)  \
    extern "C" {                           \
    LIST(CORVANE_DYNLOAD_POINTER, tag)     \
    }                                      \
    LIST(CORVANE_DYNLOAD_ENTRY, tag)

// The slots of every function of the list, as an array's initialiser.
#define CORVANE_DYNLOAD_SLOTS(tag, LIST) {LIST(CORVANE_DYNLOAD_SLOT, tag)}
