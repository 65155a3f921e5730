// The local service: start-up, the loopback port, the shared state every handler sees, and the
// answer shapes shared by all routes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model/model.h"
#include "paths/paths.h"

namespace server {

// Messages for the window event loop.
enum class UiCommand { ShowAccessGuide, HideAccessGuide };

// Posts a `UiCommand` into the window's event loop. Posting fails once the loop has ended; a
// handle made without a loop (the headless service) always fails.
class UiHandle {
public:
    UiHandle() = default;
    explicit UiHandle(std::function<bool(UiCommand)> post) : post_(std::move(post)) {}
    bool post(UiCommand command) const { return post_ && post_(command); }

private:
    std::function<bool(UiCommand)> post_;
};

// The service URL, or the reason the service could not start.
using ReadyResult = std::expected<std::string, std::string>;

// One-way channel from the service thread to whoever waits for it to listen.
class ReadyChannel {
public:
    void send(ReadyResult result);
    // The first message, or nothing when none arrives in time.
    std::optional<ReadyResult> receive(std::chrono::milliseconds timeout);

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<ReadyResult> messages_;
};

// Lets another thread end `serve` (the headless command on SIGINT/SIGTERM, tests).
class StopHandle {
public:
    void request_stop();
    bool stop_requested() const;
    // Registers what a stop request runs; false (nothing registered) when one came already.
    bool on_stop(std::function<void()> stop);
    void clear();

private:
    mutable std::mutex mutex_;
    bool requested_ = false;
    std::function<void()> stop_;
};

// Runs a discovery scan; the service uses `discover::scan` unless a test substitutes it.
using Scanner = std::function<model::Report(const paths::Paths&, bool deep, bool include_protected)>;
// Whether the protected locations are readable (`access::status`).
using AccessProbe = std::function<bool()>;

struct ServeOptions {
    // Ports tried in ascending order, both ends included. A first port of 0 takes any free port.
    int first_port = 47321;
    int last_port = 47330;
    // Where the three start-up lines go; standard error when unset.
    std::ostream* log = nullptr;
    std::shared_ptr<StopHandle> stop;
    Scanner scanner;
    AccessProbe access_status;
};

// Runs the whole service. Sends the URL on `ready` once listening; returns an error message when
// it cannot start or stops serving, and nothing when a stop was requested.
std::expected<void, std::string> serve(std::shared_ptr<ReadyChannel> ready, UiHandle ui, const paths::Paths& paths,
                                       ServeOptions options = {});

// The address of another page of the service from the announced one
// ("http://127.0.0.1:PORT/?token=SECRET" and "/access-handoff" give
// "http://127.0.0.1:PORT/access-handoff?token=SECRET"), so a window can open it with the token.
std::string page_address(std::string_view announced, std::string_view page);

// The error answer of a handler: status (400 unless said otherwise) and {"error": message}.
struct ApiError {
    std::string message;
    std::uint16_t status = 400;
};

// A handler's result: a JSON body with status 200, or an `ApiError`.
using ApiResult = std::expected<nlohmann::json, ApiError>;

inline std::unexpected<ApiError> api_error(std::string message) {
    return std::unexpected(ApiError{std::move(message), 400});
}

}  // namespace server
