// The application modes: the desktop window and the headless service.
#pragma once

#include <expected>
#include <iosfwd>
#include <string>

#include "paths/paths.h"

namespace window {
class Shell;
}

namespace app {

// Installs the menu, makes the main window on `url`, the hidden guide window and its drag card,
// then runs the event loop: gives its exit status, or the shell's text when a window or web view
// cannot be made.
std::expected<int, std::string> open_window(window::Shell& shell, const std::string& url);

// Starts the service and opens the window. Returns 1 after writing "Corvane stopped: …" when the
// start-up fails, 0 when another instance was brought forward instead; otherwise the process ends
// with the event loop.
int open(const paths::Paths& paths, std::ostream& err);
// Runs the service without a window until SIGINT or SIGTERM.
int serve_headless(const paths::Paths& paths, std::ostream& err);

}  // namespace app
