// The permissions page's routes.
#include "permissions/write.h"
#include "server/handlers.h"
#include "server/permission_catalog.h"

namespace server {

namespace {

permissions::Rule into_rule(const PermissionIn& in) {
    permissions::Rule rule;
    rule.text = std::string(model::trim(in.rule));
    if (in.project) {
        auto project = std::string(model::trim(*in.project));
        if (!project.empty()) rule.project = std::move(project);
    }
    rule.scope = in.scope;
    rule.effect = in.effect;
    return rule;
}

ApiResult write_rule(const AppState& state, const PermissionIn& in, bool remove) {
    const auto report = cached_report(state);
    auto actions = permissions::sync(*state.paths, into_rule(in), report.projects, in.every_project, remove);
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
