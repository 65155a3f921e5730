// The application modes: the desktop window and the headless service.
#pragma once

#include <iosfwd>

#include "paths/paths.h"

namespace app {

// Starts the service and opens the window; returns the process exit status.
int open(const paths::Paths& paths, std::ostream& err);
// Runs the service without a window until SIGINT or SIGTERM.
int serve_headless(const paths::Paths& paths, std::ostream& err);

}  // namespace app
