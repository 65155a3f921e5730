// Linux has no System Settings pane for Full Disk Access: every readable folder is already
// readable, so there is nothing to open. Say so rather than pretend it was opened.
#include "access/access.h"

std::expected<void, std::string> access::open_full_disk_access_settings() {
    return std::unexpected(std::string("Full Disk Access settings exist only on macOS."));
}
