#include "access/access.h"

#include <cstdlib>
#include <dirent.h>
#include <string>

bool access::status() {
    const char* home = std::getenv("HOME");
    if (!home) return false;
    // macOS lets a program list another app's container only with Full Disk Access.
    std::string probe = home;
    if (!probe.empty() && probe.back() != '/') probe.push_back('/');
    probe += "Library/Containers/com.apple.stocks";
    DIR* dir = ::opendir(probe.c_str());
    if (!dir) return false;
    while (::readdir(dir) != nullptr) {
    }
    ::closedir(dir);
    return true;
}
