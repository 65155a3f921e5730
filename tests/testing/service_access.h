// Reaching a running service the way its user does: the address it announces
// ("http://127.0.0.1:PORT/?token=SECRET") taken apart, and clients that carry the token.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

namespace testing_support {

struct ServiceAddress {
    int port = 0;
    std::string token;
};

// The port and token of an announced address; nothing when it has another form.
inline std::optional<ServiceAddress> parse_service_address(std::string_view url) {
    constexpr std::string_view prefix = "http://127.0.0.1:";
    constexpr std::string_view marker = "/?token=";
    if (!url.starts_with(prefix)) return std::nullopt;
    url.remove_prefix(prefix.size());
    const auto at = url.find(marker);
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    ServiceAddress address;
    for (const char c : url.substr(0, at)) {
        if (c < '0' || c > '9') return std::nullopt;
        address.port = address.port * 10 + (c - '0');
    }
    address.token = std::string(url.substr(at + marker.size()));
    if (address.token.empty()) return std::nullopt;
    return address;
}

// A client that sends the token as `Authorization: Bearer …`, as scripts do.
inline httplib::Client token_client(const ServiceAddress& address, time_t read_timeout_seconds = 120) {
    httplib::Client client("127.0.0.1", address.port);
    client.set_bearer_token_auth(address.token.c_str());
    client.set_read_timeout(read_timeout_seconds, 0);
    client.set_connection_timeout(10, 0);
    return client;
}

// The header line for hand-written requests.
inline std::string bearer_line(const ServiceAddress& address) { return "Authorization: Bearer " + address.token + "\r\n"; }

}  // namespace testing_support
