// A running service on a free loopback port over a throw-away home, and a client for it.
#pragma once

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/server.h"
#include "testing/fixture_home.h"
#include "testing/service_access.h"

namespace server_test {

struct Service {
    testing_support::FixtureHome home;
    std::shared_ptr<server::ReadyChannel> ready = std::make_shared<server::ReadyChannel>();
    std::shared_ptr<server::StopHandle> stop = std::make_shared<server::StopHandle>();
    std::ostringstream log;
    std::thread thread;
    std::expected<void, std::string> result;
    std::string url;  // the announced address, with the token
    testing_support::ServiceAddress address;
    int port = 0;

    Service() = default;
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Starts serving; the options' stop handle and log are filled in here.
    void start(server::ServeOptions options = {}, server::UiHandle ui = {}) {
        if (options.first_port == 47321) options.first_port = options.last_port = 0;  // any free port
        options.stop = stop;
        options.log = &log;
        const auto paths = home.paths();
        thread = std::thread([this, options, ui, paths] {
            result = server::serve(ready, ui, paths, options);
            if (!result) ready->send(std::unexpected(result.error()));
        });
        auto message = ready->receive(std::chrono::seconds(60));
        ASSERT_TRUE(message.has_value()) << "the service did not report";
        ASSERT_TRUE(message->has_value()) << message->error();
        url = **message;
        auto parsed = testing_support::parse_service_address(url);
        ASSERT_TRUE(parsed.has_value()) << url;
        address = *parsed;
        port = address.port;
    }

    ~Service() {
        stop->request_stop();
        if (thread.joinable()) thread.join();
    }

    // A client with the token, as the page and scripts have it.
    httplib::Client client() const { return testing_support::token_client(address); }

    // A client without the token, as another account on the machine has it.
    httplib::Client anonymous_client() const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(120, 0);
        return c;
    }

    // GET /api/overview until no scan runs; null (and a failure) if one still runs after two
    // minutes, a bound no loaded machine reaches for the small homes of the tests.
    nlohmann::json wait_until_idle() const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (std::chrono::steady_clock::now() < end) {
            auto overview = get_json("/api/overview");
            if (overview.is_null()) break;
            if (overview["scanning"] == false) return overview;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "the scan did not finish";
        return nullptr;
    }

    // GET and parse the JSON answer (fails the test on a non-200 answer).
    nlohmann::json get_json(const std::string& path) const {
        auto c = client();
        auto res = c.Get(path.c_str());
        EXPECT_TRUE(res) << path;
        if (!res) return nullptr;
        EXPECT_EQ(res->status, 200) << path << ": " << res->body;
        return nlohmann::json::parse(res->body, nullptr, false);
    }

    httplib::Result post(const std::string& path, const nlohmann::json& body) const {
        auto c = client();
        return c.Post(path.c_str(), body.dump(), "application/json");
    }
};

// The JSON body of an answer (null, and a failure, when there was none).
inline nlohmann::json body_of(const httplib::Result& res) {
    EXPECT_TRUE(res);
    if (!res) return nullptr;
    return nlohmann::json::parse(res->body, nullptr, false);
}

}  // namespace server_test
