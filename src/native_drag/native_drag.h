// The native drag card: an invisible drag source laid over the guide page's application card,
// offering the application bundle folder to other programs as a file to copy. It exists only when
// the program runs from an application bundle ("<name>.app/Contents/MacOS/<program>").
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "server/server.h"
#include "window/shell.h"

namespace native_drag {

// The card's rectangle in the guide window, in points from the window's bottom-left corner.
struct CardFrame {
    int x, y, width, height;
};
inline constexpr CardFrame card_frame{168, 24, 362, 76};

// The bundle folder the drag offers, when the executable at `executable` (nothing when its path is
// unknown) sits in "<bundle>.app/Contents/MacOS" (byte-wise names), the bundle path is valid UTF-8
// and the caller is the main thread; otherwise nothing.
std::optional<std::filesystem::path> bundle_to_drag(const std::optional<std::filesystem::path>& executable,
                                                    bool on_main_thread);

// Whether `text` is valid UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view text);

// Keeps the drag source alive; dropping it removes nothing (the window owns the widgets).
class DragCard {
public:
    virtual ~DragCard() = default;
};

// Lays the drag card over `access_window`'s content, or gives nothing (and drops `ui`) when the
// program does not run from a bundle, the caller is not the main thread, or the window has no
// content to lay it over. An accepted drop posts `HideAccessGuide` through `ui`.
std::unique_ptr<DragCard> install(window::Window& access_window, server::UiHandle ui);

// The part of `install` after its checks: lays the card offering `bundle` (also used by tests,
// which cannot run from a bundle).
std::unique_ptr<DragCard> lay_card(window::Window& access_window, server::UiHandle ui,
                                   const std::filesystem::path& bundle);

}  // namespace native_drag
