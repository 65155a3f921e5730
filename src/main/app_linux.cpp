#include <ostream>

#include "main/app.h"

namespace app {

int open(const paths::Paths&, std::ostream& err) {
    err << "Corvane stopped: The desktop window is not available in this build yet.\n";
    return 1;
}

int serve_headless(const paths::Paths&, std::ostream& err) {
    err << "Corvane stopped: The local service is not available in this build yet.\n";
    return 1;
}

}  // namespace app
