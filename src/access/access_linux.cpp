// Linux has no privacy layer in front of the home folder: whatever the user can read, the scan
// can read, so access is always granted and there is no settings pane to open.
#include "access/access.h"

bool access::status() { return true; }

std::expected<void, std::string> access::open_full_disk_access_settings() {
    return std::unexpected(std::string("This computer has no Full Disk Access setting; every folder you can read is scanned."));
}
