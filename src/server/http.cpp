// Start-up, the port search, and the checks every request passes before its handler.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <filesystem>
#include <iostream>
#include <string_view>

#include <httplib.h>

#include "server/records.h"
#include "server/routes.h"
#include "server/server.h"

namespace server {

// ---- channel and stop handle ----

void ReadyChannel::send(ReadyResult result) {
    {
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(result));
    }
    arrived_.notify_all();
}

std::optional<ReadyResult> ReadyChannel::receive(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, timeout, [this] { return !messages_.empty(); })) return std::nullopt;
    auto result = std::move(messages_.front());
    messages_.pop_front();
    return result;
}

void StopHandle::request_stop() {
    // The callback runs under the lock, so `clear` waits for a running one to finish.
    std::lock_guard lock(mutex_);
    requested_ = true;
    if (stop_) stop_();
}

bool StopHandle::stop_requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

bool StopHandle::on_stop(std::function<void()> stop) {
    std::lock_guard lock(mutex_);
    if (requested_) return false;
    stop_ = std::move(stop);
    return true;
}

void StopHandle::clear() {
    std::lock_guard lock(mutex_);
    stop_ = nullptr;
}

// ---- answers ----

Reply json_reply(const ApiResult& result) {
    Reply reply;
    reply.content_type = "application/json";
    if (result) {
        reply.body = result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else {
        reply.status = result.error().status;
        reply.body = nlohmann::json{{"error", result.error().message}}.dump(-1, ' ', false,
                                                                           nlohmann::json::error_handler_t::replace);
    }
    return reply;
}

Reply html(std::string_view page) { return Reply{200, "text/html; charset=utf-8", std::string(page), {}}; }

Reply image(std::string_view bytes, std::string content_type) {
    return Reply{200, std::move(content_type), std::string(bytes),
                 {{"Cache-Control", "public, max-age=31536000, immutable"}}};
}

Reply plain(int status, std::string text) { return Reply{status, "text/plain; charset=utf-8", std::move(text), {}}; }

Route plain_route(std::string method, std::string pattern,
                  std::function<Reply(const AppState&, const RouteRequest&)> handler) {
    Route route;
    route.method = std::move(method);
    route.pattern = std::move(pattern);
    route.handler = std::move(handler);
    return route;
}

namespace {

// ---- request checks ----

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// The raw path split at "/" (before decoding, so an encoded "/" stays inside its segment).
std::vector<std::string> raw_segments(std::string_view target) {
    const auto query = target.find_first_of("?#");
    if (query != std::string_view::npos) target = target.substr(0, query);
    std::vector<std::string> segments;
    if (target.empty() || target.front() != '/') return {"\x01"};  // matches nothing
    target.remove_prefix(1);
    std::size_t start = 0;
    for (;;) {
        const auto slash = target.find('/', start);
        segments.emplace_back(target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return segments;
}

std::vector<std::string> pattern_segments(std::string_view pattern) { return raw_segments(pattern); }

// Matches the path against a route pattern; the decoded "{id}" segment goes to `id`.
bool matches(const Route& route, const std::vector<std::string>& segments, std::string& id) {
    const auto parts = pattern_segments(route.pattern);
    if (parts.size() != segments.size()) return false;
    std::string found;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == "{id}") {
            if (segments[i].empty()) return false;
            found = percent_decode(segments[i]);
        } else if (percent_decode(segments[i]) != parts[i]) {
            return false;
        }
    }
    id = std::move(found);
    return true;
}

std::string lower(std::string_view text) { return model::ascii_lower(text); }

// Only the service's own address may be named: a page on another host that resolves to
// 127.0.0.1 (DNS rebinding) sends its own name.
bool host_allowed(const httplib::Request& req, int port) {
    if (req.get_header_value_count("Host") != 1) return false;
    const std::string host = lower(req.get_header_value("Host"));
    const std::string suffix = ":" + std::to_string(port);
    return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

// A state-changing request from a page of another origin is refused (cross-site posts).
bool origin_allowed(const httplib::Request& req, int port) {
    if (!req.has_header("Origin")) return true;
    const std::string origin = lower(req.get_header_value("Origin"));
    const std::string suffix = ":" + std::to_string(port);
    return origin == "http://127.0.0.1" + suffix || origin == "http://localhost" + suffix;
}

bool is_json_content_type(const httplib::Request& req) {
    if (!req.has_header("Content-Type")) return false;
    std::string value = req.get_header_value("Content-Type");
    if (const auto semi = value.find(';'); semi != std::string::npos) value.resize(semi);
    return lower(model::trim(value)) == "application/json";
}

bool changes_state(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

Reply dispatch(const AppState& state, int port, const httplib::Request& req) {
    if (!host_allowed(req, port)) return plain(403, "Forbidden: the Host header does not name this service.");
    const auto segments = raw_segments(req.target.empty() ? req.path : req.target);
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    const Route* route = nullptr;
    std::string id;
    std::string allowed;
    for (const auto& candidate : route_table()) {
        std::string candidate_id;
        if (!matches(candidate, segments, candidate_id)) continue;
        if (candidate.method == method) {
            route = &candidate;
            id = std::move(candidate_id);
            break;
        }
        if (allowed.find(candidate.method) == std::string::npos) allowed += (allowed.empty() ? "" : ", ") + candidate.method;
    }
    if (!route) {
        if (allowed.empty()) return Reply{404, "", "", {}};
        Reply reply = plain(405, "Method Not Allowed");
        reply.headers.emplace_back("Allow", allowed);
        return reply;
    }
    if (changes_state(method) && !origin_allowed(req, port)) {
        return plain(403, "Forbidden: requests from other sites are not accepted.");
    }
    RouteRequest request;
    request.id = std::move(id);
    for (const auto& [name, value] : req.params) request.query.emplace(name, value);
    if (route->json_body) {
        if (!is_json_content_type(req)) {
            return plain(415, "Expected request with `Content-Type: application/json`");
        }
        auto body = parse_body(req.body);
        if (!body) {
            if (body.error().kind == BodyError::Syntax) {
                return plain(400, "Failed to parse the request body as JSON: " + body.error().message);
            }
            return plain(422, "Failed to deserialize the JSON body into the target type: " + body.error().message);
        }
        if (auto shape = route->check(*body); !shape) {
            return plain(422, "Failed to deserialize the JSON body into the target type: " + shape.error());
        }
        request.body = std::move(*body);
    }
    return route->handler(state, request);
}

void write_reply(httplib::Response& res, Reply reply) {
    res.status = reply.status;
    for (auto& [name, value] : reply.headers) res.set_header(name, value);
    if (!reply.body.empty() || !reply.content_type.empty()) {
        res.set_content(std::move(reply.body), reply.content_type.empty() ? "text/plain" : reply.content_type.c_str());
    }
}

// Only SO_REUSEADDR: the library's default SO_REUSEPORT would let a second program bind the
// same port and share its connections.
void service_socket_options(int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

// The system's reason a bind of 127.0.0.1:port fails now (the library does not say).
std::string bind_failure_text(int port, int fallback_errno) {
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) return paths::os_error_text(errno);
    service_socket_options(sock);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int error = 0;
    if (::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) error = errno;
    else if (::listen(sock, 1) != 0) error = errno;
    ::close(sock);
    if (error == 0) error = fallback_errno != 0 ? fallback_errno : EADDRINUSE;
    return paths::os_error_text(error);
}

// The library listens with a backlog of 5; under a burst of connections the kernel then drops
// handshakes, and a client whose request is retransmitted late finds its connection closed.
class Listener : public httplib::Server {
public:
    void widen_backlog() {
        const int sock = svr_sock_;
        if (sock >= 0) ::listen(sock, SOMAXCONN);
    }
};

}  // namespace

std::expected<int, std::string> bind(httplib::Server& server, int first_port, int last_port) {
    server.set_socket_options(service_socket_options);
    if (first_port == 0) {
        const int port = server.bind_to_any_port("127.0.0.1");
        if (port > 0) return port;
        return std::unexpected("Could not bind a local port: " + bind_failure_text(0, errno));
    }
    std::string last_error = paths::os_error_text(EADDRINUSE);
    for (int port = first_port; port <= last_port; ++port) {
        errno = 0;
        if (server.bind_to_port("127.0.0.1", port)) return port;
        last_error = bind_failure_text(port, errno);
    }
    return std::unexpected("Could not bind a local port: " + last_error);
}

std::expected<void, std::string> serve(std::shared_ptr<ReadyChannel> ready, UiHandle ui, const paths::Paths& paths,
                                       ServeOptions options) {
    // 1. The data folder.
    std::error_code ec;
    std::filesystem::create_directories(paths.store, ec);
    if (ec) return std::unexpected(paths::os_error_text(ec));

    AppState state;
    state.paths = std::make_shared<const paths::Paths>(paths);
    state.scanner = options.scanner ? options.scanner : default_scanner();
    state.access_status = options.access_status ? options.access_status : default_access_probe();
    state.ui = std::move(ui);

    // 2-4. The first fast scan, before anything listens, and the cache built from it.
    model::Report report;
    try {
        report = state.scanner(paths, false, false);
    } catch (...) {
        report.home = paths.home;
        report.store = paths.store;
    }
    state.scan = std::make_shared<SharedScan>();
    state.scan->state.report = std::move(report);
    state.scan->state.initial_scan_completed = initial_scan_completed(paths);
    state.blocking = std::make_shared<BlockingPool>(4);

    const std::string store_text = model::display(paths.store);

    // 7-8. Routes and port.
    Listener http;
    http.new_task_queue = [] { return new httplib::ThreadPool(64); };
    http.set_payload_max_length(max_body_bytes);
    http.set_keep_alive_max_count(100);
    http.set_tcp_nodelay(true);  // headers and body go out as separate writes; no 40 ms wait between them
    auto bound = bind(http, options.first_port, options.last_port);
    if (!bound) return std::unexpected(bound.error());
    const int port = *bound;
    http.widen_backlog();

    auto handle = [&state, port](const httplib::Request& req, httplib::Response& res) {
        Reply reply;
        try {
            reply = dispatch(state, port, req);
        } catch (const std::exception& e) {
            reply = plain(500, std::string("Internal error: ") + e.what());
        } catch (...) {
            reply = plain(500, "Internal error");
        }
        write_reply(res, std::move(reply));
    };
    http.Get(".*", handle);
    http.Post(".*", handle);
    http.Put(".*", handle);
    http.Patch(".*", handle);
    http.Delete(".*", handle);
    http.Options(".*", handle);
    // A POST without Content-Length or Transfer-Encoding has an empty body (HTTP/1.1), as
    // `curl -X POST` sends it; the library would instead wait for the connection to close and
    // then refuse the request with 400. Answer it here, before the library reads a body.
    http.set_pre_routing_handler([&handle](const httplib::Request& req, httplib::Response& res) {
        using Handled = httplib::Server::HandlerResponse;
        const bool expects_body = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
        if (!expects_body || req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
            return Handled::Unhandled;
        }
        handle(req, res);
        return Handled::Handled;
    });
    // Refusals the library makes itself (oversized bodies, malformed requests) get a text body.
    http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty() || res.status == 404 || res.status == 405) return;
        if (res.status == 413) res.set_content("Payload Too Large: the request body is over the limit.", "text/plain");
        else if (res.status == 400) res.set_content("Bad Request: the request could not be read.", "text/plain");
    });

    // 9-11. Announce.
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    std::ostream& log = options.log ? *options.log : std::cerr;
    log << "Corvane\n" << url << "\n" << store_text << "\n";
    log.flush();
    if (ready) ready->send(url);

    // 12. Serve until stopped.
    // The library ignores a stop that comes before it starts accepting, so wait for that.
    std::atomic<bool> listen_returned{false};
    if (options.stop) {
        const bool registered = options.stop->on_stop([&http, &listen_returned] {
            while (!listen_returned.load() && !http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            http.stop();
        });
        if (!registered) return {};  // stopped before serving began
    }
    const bool served = http.listen_after_bind();
    listen_returned.store(true);
    if (options.stop) options.stop->clear();
    if (options.stop && options.stop->stop_requested()) return {};
    if (!served) return std::unexpected(std::string("The local service stopped unexpectedly."));
    return {};
}

}  // namespace server
