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

namespace server_test {

struct Service {
    testing_support::FixtureHome home;
    std::shared_ptr<server::ReadyChannel> ready = std::make_shared<server::ReadyChannel>();
    std::shared_ptr<server::StopHandle> stop = std::make_shared<server::StopHandle>();
    std::ostringstream log;
    std::thread thread;
    std::expected<void, std::string> result;
    std::string url;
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
        port = std::stoi(url.substr(url.rfind(':') + 1));
    }

    ~Service() {
        stop->request_stop();
        if (thread.joinable()) thread.join();
    }

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(120, 0);
        return c;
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

}  // namespace server_test
