// Loads the desktop toolkit (GTK and WebKitGTK) the first time the window needs it; the
// command line never loads it. Safe to call again; later calls give the first answer.
#pragma once

#include <expected>
#include <string>

namespace window {

std::expected<void, std::string> load_gui_library();

}  // namespace window
