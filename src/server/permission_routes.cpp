// The permissions page's routes.
#include "history/history.h"
#include "permissions/write.h"
#include "server/handlers.h"
#include "server/permission_catalog.h"

namespace server {

namespace {

nlohmann::json actions_json(const std::vector<model::SyncAction>& actions) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& action : actions) list.push_back(action);
    return list;
}

// "Copied the Allowed rule Bash(ls)" / "Removed the rule Bash(ls)"
std::string rule_summary(const permissions::Rule& rule, bool remove) {
    if (remove) return "Removed the rule " + rule.text;
    return "Copied the " + permissions::effect_label(rule.effect) + " rule " + rule.text;
}

ApiResult write_rule(const AppState& state, const PermissionIn& in, bool remove) {
    const auto report = cached_report(state);
    const auto rule = in.into_rule();
    // Refused before anything is recorded: the summary names the rule.
    if (auto checked = permissions::checked_rule_text(rule.text); !checked) return api_error(checked.error());
    history::ChangeScope change(*state.paths, "permission", rule_summary(rule, remove));
    auto actions = permissions::sync(*state.paths, rule, report.projects, in.every_project, remove);
    if (!actions) return api_error(actions.error());
    change.finish(*actions, remove ? "from" : "to");
    change.close();
    refresh_fast(state);
    return nlohmann::json{{"actions", actions_json(*actions)}};
}

}  // namespace

ApiResult permission_catalog(const AppState& state, const RouteRequest&) {
    return build_permission_catalog(cached_report(state));
}

ApiResult sync_permission(const AppState& state, PermissionIn in) { return write_rule(state, in, false); }
ApiResult remove_permission(const AppState& state, PermissionIn in) { return write_rule(state, in, true); }

ApiResult preview_permission(const AppState& state, PermissionIn in) {
    const auto report = cached_report(state);
    if (auto checked = permissions::checked_rule_text(in.rule); !checked) return api_error(checked.error());
    history::ChangeScope change(*state.paths, "permission", "", true);
    auto actions = permissions::sync(*state.paths, in.into_rule(), report.projects, in.every_project, false);
    if (!actions) return api_error(actions.error());
    return nlohmann::json{{"actions", actions_json(*actions)}, {"files", change.preview()}};
}

}  // namespace server
