// The route table and the answer shapes of the service.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/scan_state.h"
#include "server/server.h"

namespace httplib {
class Server;
}

namespace server {

struct Reply {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// 200 with the JSON body, or the `ApiError` as {"error": message} with its status.
Reply json_reply(const ApiResult& result);
Reply html(std::string_view page);
// An embedded image with the year-long cache header.
Reply image(std::string_view bytes, std::string content_type);
Reply plain(int status, std::string text);

// What a handler receives: the decoded "{id}" segment (if any) and the checked JSON body.
struct RouteRequest {
    std::string id;
    nlohmann::json body;
    // The query string's parameters ("?before=…"), decoded; the first of a repeated name.
    std::map<std::string, std::string> query;
};

struct Route {
    std::string method;   // "GET", "POST", "DELETE"
    std::string pattern;  // "/api/catalog/{id}/sync"
    bool json_body = false;
    // Answered without the access token (the images: they hold nothing of the user's).
    bool open = false;
    // Reads the body into its record; a shape error is answered 422 before the handler runs.
    std::function<std::expected<void, std::string>(const nlohmann::json&)> check;
    std::function<Reply(const AppState&, const RouteRequest&)> handler;
};

// Every route of the service, in table order.
const std::vector<Route>& route_table();

// The main page as served: `document` with its platform-words marker replaced by a JSON data block
// of this platform's wording table ([[macOS wording, this platform's wording], ...]).
std::string main_page(std::string_view document);

// A route without a body.
Route plain_route(std::string method, std::string pattern, std::function<Reply(const AppState&, const RouteRequest&)> handler);

// A route whose body is the record `In`, read with `In::from_json`.
template <class In>
Route body_route(std::string method, std::string pattern, std::function<ApiResult(const AppState&, In)> handler) {
    Route route;
    route.method = std::move(method);
    route.pattern = std::move(pattern);
    route.json_body = true;
    route.check = [](const nlohmann::json& body) -> std::expected<void, std::string> {
        auto in = In::from_json(body);
        if (!in) return std::unexpected(in.error());
        return {};
    };
    route.handler = [handler = std::move(handler)](const AppState& state, const RouteRequest& request) {
        auto in = In::from_json(request.body);  // already checked
        return json_reply(handler(state, std::move(*in)));
    };
    return route;
}

// Largest request body read; larger ones are refused with 413 before they are read.
inline constexpr std::size_t max_body_bytes = 4 * 1024 * 1024;

// Binds the first free port of the range on 127.0.0.1; gives the port or
// "Could not bind a local port: {error}" with the last failure's text.
std::expected<int, std::string> bind(httplib::Server& server, int first_port, int last_port);

}  // namespace server
