// Opening the Full Disk Access settings from the access guide.
#include "access/access.h"
#include "server/handlers.h"

namespace server {

ApiResult open_full_disk_access(const AppState&, const RouteRequest&) {
    auto opened = access::open_full_disk_access_settings();
    if (!opened) return api_error(opened.error());
    return nlohmann::json{{"opened", true}};
}

}  // namespace server
