// The history page's routes: the changes Velmora made to the tools' files, and undo.
#include <algorithm>

#include "history/history.h"
#include "server/handlers.h"

namespace server {

namespace {
constexpr std::size_t kPage = 50;
}  // namespace

ApiResult history_list(const AppState& state, const RouteRequest& request) {
    std::optional<std::string> before;
    if (auto it = request.query.find("before"); it != request.query.end() && !it->second.empty()) before = it->second;
    const auto changes = history::list(*state.paths, before, kPage + 1);
    const std::vector<history::Change> shown(changes.begin(), changes.begin() + static_cast<std::ptrdiff_t>(std::min(changes.size(), kPage)));
    // Checked now, against the files as they are: the page offers Undo only where it would work.
    const auto checks = history::can_undo(*state.paths, shown);
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < shown.size(); ++i) {
        nlohmann::json item = history::summary_json(shown[i]);
        item["can_undo"] = checks[i].can;
        item["undo_reason"] = checks[i].can ? nlohmann::json(nullptr) : nlohmann::json(checks[i].reason);
        item["undo_first"] = checks[i].undo_first.empty() ? nlohmann::json(nullptr) : nlohmann::json(checks[i].undo_first);
        list.push_back(std::move(item));
    }
    // "next_before" pages on from the last change shown, when there are more.
    nlohmann::json next = changes.size() > kPage ? nlohmann::json(changes[kPage - 1].id) : nlohmann::json(nullptr);
    return nlohmann::json{{"changes", std::move(list)}, {"next_before", std::move(next)}};
}

ApiResult history_change(const AppState& state, const RouteRequest& request) {
    auto change = history::load(*state.paths, request.id);
    if (!change) return api_error(change.error());
    auto detail = history::detail_json(*state.paths, *change);
    if (!detail) return api_error(detail.error());
    return std::move(*detail);
}

ApiResult undo_change(const AppState& state, const RouteRequest& request) {
    auto undone = history::undo(*state.paths, request.id);
    if (!undone) return api_error(undone.error());
    refresh_fast(state);
    return nlohmann::json{{"change", history::summary_json(*undone)}};
}

}  // namespace server
