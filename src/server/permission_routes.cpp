// The permissions page's routes.
#include "permissions/write.h"
#include "server/handlers.h"
#include "server/permission_catalog.h"

namespace server {

namespace {

ApiResult write_rule(const AppState& state, const PermissionIn& in, bool remove) {
    const auto report = cached_report(state);
    auto actions = permissions::sync(*state.paths, in.into_rule(), report.projects, in.every_project, remove);
    if (!actions) return api_error(actions.error());
    refresh_fast(state);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& action : *actions) list.push_back(action);
    return nlohmann::json{{"actions", std::move(list)}};
}

}  // namespace

ApiResult permission_catalog(const AppState& state, const RouteRequest&) {
    return build_permission_catalog(cached_report(state));
}

ApiResult sync_permission(const AppState& state, PermissionIn in) { return write_rule(state, in, false); }
ApiResult remove_permission(const AppState& state, PermissionIn in) { return write_rule(state, in, true); }

}  // namespace server
