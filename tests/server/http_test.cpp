// The service as a client sees it: start-up, ports, routes, refusals, pages and images.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <random>

#include "server/handlers.h"
#include "server/routes.h"
#include "service_fixture.h"

namespace {

using nlohmann::json;
using server_test::Service;

// A listening socket on 127.0.0.1 (port 0: any), closed on destruction.
struct Listener {
    // fd stays -1 when bind or listen fails, which is what ok() reports; port holds the port
    // actually bound, so a request for 0 learns the one the kernel picked.
    int fd = -1;
    int port = 0;
    // wanted is the port to bind on the loopback address, and 0 lets the kernel choose a free one.
    explicit Listener(int wanted) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The port is cast to 16 bits and put in network byte order, as sockaddr_in expects.
        address.sin_port = htons(static_cast<std::uint16_t>(wanted));
        // Binding the loopback address is what makes the port unusable for a service that binds
        // the same address.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Failing either step closes the socket and leaves fd at -1 and port at 0. The tests only
        // hold the port and never accept, so the backlog of 4 is never used.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 4) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        // getsockname reads back the bound address; for Listener(0) this is the only way to learn
        // which port the kernel gave.
        socklen_t size = sizeof(address);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
    }
    // Closing on destruction frees the port, so clearing a vector of Listeners releases every port
    // it held.
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
    bool ok() const { return fd >= 0; }
};

// Covers what start-up leaves behind: a private data folder, and exactly three announced lines.
TEST(ServeStartup, WritesThreeLinesAndCreatesTheDataFolder) {
    Service service;
    service.start();
    // The store path comes from the fixture's home, so the test checks the folder the service was
    // told to use.
    const auto store = service.home.paths().store;
    struct stat st{};
    ASSERT_EQ(::stat(store.c_str(), &st), 0);
    // Masking with 07777 keeps the permission bits plus setuid, setgid and sticky, so only owner
    // read, write and execute may be set.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The log must be exactly the name line, the URL and the store path, each ending in a newline,
    // in that order.
    EXPECT_EQ(service.log.str(), "Corvane\n" + service.url + "\n" + store.string() + "\n");
    // The announced URL is the root path on the bound port, with the start's token as the only
    // query parameter.
    EXPECT_EQ(service.url, "http://127.0.0.1:" + std::to_string(service.port) + "/?token=" + service.address.token);
    // Every start has its own token.
    Service second;
    // A second service in the same process starts beside the first and must draw a different
    // token.
    second.start();
    EXPECT_NE(second.address.token, service.address.token);
}

TEST(ServeStartup, FallsThroughToTheNextPortWhenTheFirstIsTaken) {
    // Port 0 lets the kernel pick a free port, so the test never relies on a fixed port being
    // free.
    Listener taken(0);
    ASSERT_TRUE(taken.ok());
    Service service;
    server::ServeOptions options;
    options.first_port = taken.port;
    // The range includes both ends, so taken.port through taken.port + 9 is ten ports.
    options.last_port = taken.port + 9;
    service.start(options);
    EXPECT_NE(service.port, taken.port);
    // A chosen port greater than the held one shows the search moves upward from first_port.
    EXPECT_GT(service.port, taken.port);
    EXPECT_LE(service.port, taken.port + 9);
    // The service answers on the port it found, and a fresh start reports that no scan is running.
    EXPECT_EQ(service.get_json("/api/overview")["scanning"], false);
}

TEST(ServeStartup, FailsWithTheLastErrorWhenEveryPortIsTaken) {
    // Ten consecutive ports held by this test.
    std::mt19937 random(static_cast<unsigned>(::getpid()));
    std::vector<std::unique_ptr<Listener>> held;
    int base = 0;
    // Up to 50 tries to find ten consecutive free ports; the loop ends as soon as one try holds
    // all ten.
    for (int attempt = 0; attempt < 50 && held.size() < 10; ++attempt) {
        // Clearing closes the ports of a failed try, since each Listener closes its socket when
        // destroyed.
        held.clear();
        // base falls in 20000..39999, so base + 9 is at most 40008 and fits a 16-bit port.
        base = 20000 + static_cast<int>(random() % 20000);
        for (int port = base; port < base + 10; ++port) {
            auto listener = std::make_unique<Listener>(port);
            // One port that will not bind ends this try with fewer than ten held, so the outer
            // loop draws another base.
            if (!listener->ok()) break;
            held.push_back(std::move(listener));
        }
    }
    // If all 50 tries failed, the test stops here rather than run against a range that is only
    // partly held.
    ASSERT_EQ(held.size(), 10u);
    testing_support::FixtureHome home;
    server::ServeOptions options;
    options.first_port = base;
    options.last_port = base + 9;
    std::ostringstream log;
    options.log = &log;
    auto ready = std::make_shared<server::ReadyChannel>();
    // serve is called on the test thread without the fixture, so its result can be read directly;
    // {} is a value-initialized second argument.
    auto result = server::serve(ready, {}, home.paths(), options);
    // The result converts to false on failure and carries the message in error().
    ASSERT_FALSE(result);
    // The message is exact: a fixed prefix followed by the system's text and error number for the
    // failed bind.
    EXPECT_EQ(result.error(), "Could not bind a local port: Address already in use (os error 98)");
    // Nothing is written to the log before a port is bound, so a failed start announces nothing.
    EXPECT_EQ(log.str(), "");  // nothing announced
    // A zero wait makes receive return at once; false means no readiness was ever sent on the
    // channel.
    EXPECT_FALSE(ready->receive(std::chrono::milliseconds(0)));
}

// The serve thread must end on its own after request_stop, or join would block the test; result
// being true means a requested stop counts as success.
TEST(ServeStartup, StopsWhenAsked) {
    auto service = std::make_unique<Service>();
    service->start();
    service->stop->request_stop();
    service->thread.join();
    EXPECT_TRUE(service->result);
}

TEST(Routes, UnknownPathsAndMethods) {
    Service service;
    service.start();
    // client() is the handle the other tests use to reach guarded routes, so statuses here come
    // from routing alone.
    auto c = service.client();
    struct Case {
        const char* method;
        const char* path;
        int status;
    };
    // 404 is for paths no route matches, including a trailing slash on a known path, so matching
    // is exact; 405 is for a known path with a method it does not take.
    const Case cases[] = {
        {"GET", "/index.html", 404},
        {"GET", "/api/nothing", 404},
        {"GET", "/api/overview/", 404},
        {"POST", "/api/overview", 405},
        {"GET", "/api/rescan", 405},
        {"DELETE", "/api/overview", 405},
        {"PUT", "/api/catalog", 405},
        {"GET", "/api/catalog/abc/sync", 405},
        {"GET", "/api/catalog/abc", 405},
        {"POST", "/logos/claude.png", 405},
    };
    for (const auto& test : cases) {
        // The call is picked from the method name, and anything other than GET, POST or PUT goes
        // to Delete. POST and PUT send "{}" as JSON, so a body check is never why a case fails.
        httplib::Result res = std::string(test.method) == "GET"      ? c.Get(test.path)
                              : std::string(test.method) == "POST"   ? c.Post(test.path, "{}", "application/json")
                              : std::string(test.method) == "PUT"    ? c.Put(test.path, "{}", "application/json")
                                                                     : c.Delete(test.path);
        // A false Result means no HTTP answer came at all; the message names the case.
        ASSERT_TRUE(res) << test.method << " " << test.path;
        EXPECT_EQ(res->status, test.status) << test.method << " " << test.path;
        // Only 404 answers are checked for an empty body; the body of a 405 is not checked here.
        if (test.status == 404) {
            EXPECT_EQ(res->body, "") << test.path;
        }
    }
}

TEST(Routes, BodiesAreCheckedBeforeTheHandler) {
    Service service;
    service.start();
    auto c = service.client();
    struct Case {
        const char* path;
        const char* body;
        const char* type;
        int status;
        // This explains field names.
        const char* names;  // text the plain-text answer must contain
    };
    // Each case breaks exactly one rule. 415 is a wrong content type, 400 is broken JSON syntax,
    // and 422 is a record of the wrong shape: a missing or unknown kind, a duplicate key, a
    // wrongly typed or unknown value, a non-object, or a field another route requires.
    const Case cases[] = {
        {"/api/catalog", R"({"kind":"mcp","name":"x","scope":"global"})", "text/plain", 415, "application/json"},
        {"/api/catalog", R"({"kind":"mcp",)", "application/json", 400, "JSON"},
        {"/api/catalog", R"({"name":"x","scope":"global"})", "application/json", 422, "`kind`"},
        {"/api/catalog", R"({"kind":"server","name":"x","scope":"global"})", "application/json", 422, "`kind`"},
        {"/api/catalog", R"({"kind":"mcp","name":"x","scope":"global","name":"y"})", "application/json", 422,
         "duplicate field `name`"},
        {"/api/catalog", R"({"kind":"mcp","name":"x","scope":"global","enabled":"yes"})", "application/json", 422,
         "`enabled`"},
        {"/api/catalog", R"({"kind":"mcp","name":"x","scope":"global","targets":["vim"]})", "application/json", 422,
         "`targets`"},
        {"/api/catalog", "[1]", "application/json", 422, "object"},
        {"/api/catalog/adopt", R"({"kind":"mcp","name":"x"})", "application/json", 422, "`scope`"},
        {"/api/permissions/sync", R"({"effect":"maybe","rule":"x","scope":"global"})", "application/json", 422,
         "`effect`"},
        {"/api/memory/clean", R"({"buckets":[]})", "application/json", 422, "`confirm`"},
        {"/api/sessions/messages", R"({"tool":"claude"})", "application/json", 422, "`path`"},
        {"/api/sessions/search", R"({"tools":"claude"})", "application/json", 422, "`tools`"},
    };
    for (const auto& test : cases) {
        auto res = c.Post(test.path, test.body, test.type);
        ASSERT_TRUE(res) << test.body;
        EXPECT_EQ(res->status, test.status) << test.body << " -> " << res->body;
        // The expected text must appear in the refusal, so each message names the field or rule
        // that failed.
        EXPECT_NE(res->body.find(test.names), std::string::npos) << res->body;
        // rfind with position 0 is a starts-with test: the type must begin with text/plain,
        // leaving room for a charset parameter.
        EXPECT_EQ(res->get_header_value("Content-Type").rfind("text/plain", 0), 0u) << test.body;
    }
    // A charset parameter is fine; the record is then read (the handler answers, not a refusal).
    auto res = c.Post("/api/catalog/adopt", R"({"kind":"hook","name":"x","scope":"global"})",
                      "application/json; charset=utf-8");
    ASSERT_TRUE(res);
    // The kind hook passes the shape check, so this 400 comes from the adopt handler. Its JSON
    // error body differs from the plain-text refusals above.
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(json::parse(res->body)["error"], "Adopt is available for MCP servers and skills.");
}

TEST(Routes, OversizedBodiesAreRefused) {
    Service service;
    service.start();
    auto c = service.client();
    // The body is one byte over max_body_bytes and is only spaces. A 413 instead of a JSON syntax
    // 400 shows that size is checked before parsing.
    const std::string big(server::max_body_bytes + 1, ' ');
    auto res = c.Post("/api/catalog", big, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
}

// Sends raw requests on one connection, one after the other, and gives each answer (status
// line, headers and body). Reads give up after 30 s.
std::vector<std::string> raw_exchange(int port, const std::vector<std::string>& requests) {
    // Each complete response adds one answer, so a shorter list than the requests means the
    // connection failed or closed early.
    std::vector<std::string> answers;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If the connection is refused, no answers are returned.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return answers;
    }
    // With SO_RCVTIMEO set, a recv that waits 30 s returns an error, which ends the exchange
    // instead of hanging the test.
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    // pending keeps bytes received but not yet part of an answer, so bytes of a following response
    // stay for the next request.
    std::string pending;
    char buffer[4096];
    for (const auto& request : requests) {
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        for (;;) {
            // Content-Length can only be read once the blank line ending the head has arrived.
            const auto end = pending.find("\r\n\r\n");
            if (end != std::string::npos) {
                // The search is case-sensitive and needs exactly one space after the colon. at <
                // end keeps a match inside a later body from counting, and a head without the
                // header is taken as a body of length 0.
                const auto at = pending.find("Content-Length: ");
                // 16 is the length of "Content-Length: ", and stoul stops at the CR. If the head
                // ends at 120 with a length of 35, the answer is 120 + 4 + 35 = 159 bytes.
                const std::size_t length = at < end ? std::stoul(pending.substr(at + 16)) : 0;
                if (pending.size() >= end + 4 + length) {
                    answers.push_back(pending.substr(0, end + 4 + length));
                    pending.erase(0, end + 4 + length);
                    break;
                }
            }
            // More bytes are read only while pending lacks a whole answer.
            const auto n = ::recv(fd, buffer, sizeof(buffer), 0);
            // 0 means the peer closed and a negative value is an error or the timeout; either way
            // the answers so far are returned.
            if (n <= 0) {
                ::close(fd);
                return answers;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return answers;
}

TEST(Routes, PostWithoutContentLengthHasAnEmptyBody) {
    Service service;
    service.start();
    // Every request carries the right Host and the bearer line for this service's token, so
    // neither check affects the result.
    const std::string host =
        "Host: 127.0.0.1:" + std::to_string(service.port) + "\r\n" + testing_support::bearer_line(service.address);
    // No length and no chunking: the body is empty, the answer comes at once, and the connection
    // stays usable for the next request.
    const auto answers = raw_exchange(
        service.port, {"POST /api/rescan HTTP/1.1\r\n" + host + "\r\n",
                       "POST /api/catalog HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n\r\n",
                       "GET /api/overview HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"});
    // Three answers show the connection stayed usable after two POSTs that had neither a length
    // nor chunking.
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].rfind("HTTP/1.1 200", 0), 0u) << answers[0];
    // The rescan POST with no body is accepted and reports that a scan is running.
    EXPECT_NE(answers[0].find(R"("scanning":true)"), std::string::npos) << answers[0];
    // A JSON route with no body at all is a JSON syntax refusal.
    EXPECT_EQ(answers[1].rfind("HTTP/1.1 400", 0), 0u) << answers[1];
    EXPECT_NE(answers[1].find("Failed to parse the request body as JSON"), std::string::npos) << answers[1];
    // The last request asks the service to close, and raw_exchange returns once its answer is
    // complete.
    EXPECT_EQ(answers[2].rfind("HTTP/1.1 200", 0), 0u) << answers[2];
}

TEST(Routes, ForeignHostAndOriginAreRefused) {
    Service service;
    service.start();
    auto c = service.client();
    const std::string port = std::to_string(service.port);

    auto own = c.Get("/api/overview", {{"Host", "localhost:" + port}});
    ASSERT_TRUE(own);
    EXPECT_EQ(own->status, 200);
    // These are refused: a foreign name, the right address with the wrong port, a missing port,
    // and a name that only begins with the loopback address. So the whole host, port included,
    // must match.
    for (const std::string& host : std::vector<std::string>{"evil.example:" + port, "127.0.0.1:1", "localhost",
                                                             "127.0.0.1.evil.example:" + port}) {
        auto res = c.Get("/api/overview", {{"Host", host}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403) << host;
    }
    // The client carries the token, yet a POST with a foreign Origin is still refused.
    auto foreign = c.Post("/api/rescan", {{"Origin", "http://evil.example"}}, "", "application/json");
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
    // The literal Origin "null" is refused as well.
    auto null_origin = c.Post("/api/rescan", {{"Origin", "null"}}, "", "application/json");
    ASSERT_TRUE(null_origin);
    EXPECT_EQ(null_origin->status, 403);
    // The service's own address as Origin passes, so the check compares against the bound address
    // and port.
    auto same = c.Post("/api/rescan", {{"Origin", "http://127.0.0.1:" + port}}, "", "application/json");
    ASSERT_TRUE(same);
    EXPECT_EQ(same->status, 200);
    // Reading is not a state change: a GET with a foreign Origin is answered.
    auto read = c.Get("/api/overview", {{"Origin", "http://evil.example"}});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status, 200);
}

// Width and height from a PNG's header.
std::pair<unsigned, unsigned> png_size(const std::string& bytes) {
    // be32 reads four bytes big-endian; going through unsigned char keeps bytes above 0x7f from
    // sign-extending.
    auto be32 = [&](std::size_t at) {
        return (unsigned(static_cast<unsigned char>(bytes[at])) << 24) |
               (unsigned(static_cast<unsigned char>(bytes[at + 1])) << 16) |
               (unsigned(static_cast<unsigned char>(bytes[at + 2])) << 8) | unsigned(static_cast<unsigned char>(bytes[at + 3]));
    };
    // A PNG starts with an 8-byte signature, then the IHDR length and type of 4 bytes each, so
    // width sits at offset 16 and height at 20. The caller must make sure the string is long
    // enough.
    return {be32(16), be32(20)};
}

TEST(StaticResponses, PagesAndImages) {
    Service service;
    service.start();
    auto c = service.client();
    struct Case {
        const char* path;
        const char* type;
        // This explains field names.
        unsigned size;  // PNG pixel size, 0 for other formats
    };
    // The PNG sizes are square, so one number serves for both width and height.
    const Case images[] = {
        {"/logos/claude.png", "image/png", 48},
        {"/logos/cursor.png", "image/png", 64},
        {"/velmora-icon.png", "image/png", 128},
        {"/logos/codex.svg", "image/svg+xml", 0},
        {"/logos/opencode.svg", "image/svg+xml", 0},
    };
    for (const auto& test : images) {
        auto res = c.Get(test.path);
        ASSERT_TRUE(res) << test.path;
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Type"), test.type);
        // Images may be cached for 31536000 s (365 days) and are marked immutable; the pages below
        // carry no Cache-Control at all.
        EXPECT_EQ(res->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");
        if (test.size) {
            // More than 33 bytes means the whole IHDR chunk is present: 8 signature bytes plus 4
            // length, 4 type, 13 data and 4 CRC.
            ASSERT_GT(res->body.size(), 33u);
            EXPECT_EQ(res->body.substr(0, 8), "\x89PNG\r\n\x1a\n");
            // Byte 25 is IHDR's colour type, after width (16), height (20) and bit depth (24).
            EXPECT_EQ(res->body[25], 6) << "RGBA colour type";
            EXPECT_EQ(png_size(res->body), std::make_pair(test.size, test.size)) << test.path;
        } else {
            EXPECT_NE(res->body.find("<svg"), std::string::npos);
        }
    }
    auto codex = c.Get("/logos/codex.svg");
    // A fixed viewBox string must appear in this logo's markup.
    EXPECT_NE(codex->body.find(R"(viewBox="1.68 1.75 16.65 16.5")"), std::string::npos);
    // Both pages are served as UTF-8 HTML with no caching header.
    for (const char* page : {"/", "/access-handoff"}) {
        auto res = c.Get(page);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
        EXPECT_FALSE(res->has_header("Cache-Control"));
        EXPECT_NE(res->body.find("<!doctype html>"), std::string::npos);
    }
    EXPECT_NE(c.Get("/access-handoff")->body.find("<title>Allow Velmora access</title>"), std::string::npos);
}

TEST(StaticResponses, AnswersAreSentUncompressed) {
    Service service;
    service.start();
    auto c = service.client();
    // With decompression off, the client leaves the body alone, so any Content-Encoding the
    // service sent would stay visible.
    c.set_decompress(false);
    for (const char* path : {"/", "/api/overview", "/logos/codex.svg"}) {
        // The client offers several common encodings; every answer must still come back without a
        // Content-Encoding.
        auto res = c.Get(path, {{"Accept-Encoding", "gzip, deflate, br, zstd"}});
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 200) << path;
        EXPECT_FALSE(res->has_header("Content-Encoding")) << path << ": " << res->get_header_value("Content-Encoding");
    }
}

TEST(StaticResponses, MainPageCarriesItsPolicyAndThePlatformWords) {
    Service service;
    service.start();
    auto res = service.client().Get("/");
    ASSERT_TRUE(res);
    const auto csp = res->get_header_value("Content-Security-Policy");
    // The policy denies everything by default and allows scripts only by hash; connect-src 'self'
    // lets the page call the API on its own origin.
    EXPECT_EQ(csp.rfind("default-src 'none'; script-src 'sha256-", 0), 0u) << csp;
    EXPECT_NE(csp.find("connect-src 'self'"), std::string::npos) << csp;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer");
    // The platform words are inlined as a JSON script block where the marker stood, and the marker
    // itself must be gone.
    EXPECT_NE(res->body.find(R"(<script type="application/json" id="platform-words">[["Scanning this Mac)"),
              std::string::npos);
    EXPECT_EQ(res->body.find("<!--@PLATFORM-WORDS@-->"), std::string::npos);
}

// The directive of a Content-Security-Policy ("" when it has none).
std::string directive(const std::string& policy, std::string_view name) {
    // Only the first occurrence of name is found. The directive runs to the next ';' or to the end
    // of the string, since substr clamps. For "a 'x'; frame-ancestors 'none'" this gives
    // "frame-ancestors 'none'".
    const auto at = policy.find(name);
    if (at == std::string::npos) return "";
    return policy.substr(at, policy.find(';', at) - at);
}

TEST(StaticResponses, AccessGuideIsGuardedAsTheMainPage) {
    Service service;
    service.start();
    auto c = service.client();
    const auto main = c.Get("/");
    const auto guide = c.Get("/access-handoff");
    ASSERT_TRUE(main);
    ASSERT_TRUE(guide);
    ASSERT_EQ(guide->status, 200);
    const auto policy = guide->get_header_value("Content-Security-Policy");
    // The guide forbids being framed, with the same directive the main page uses.
    EXPECT_EQ(directive(policy, "frame-ancestors"), "frame-ancestors 'none'") << policy;
    EXPECT_EQ(directive(policy, "frame-ancestors"),
              directive(main->get_header_value("Content-Security-Policy"), "frame-ancestors"));
    // Both header values must be the same on the guide and on the main page.
    for (const auto& [name, value] : {std::pair{"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "no-referrer"}}) {
        EXPECT_EQ(guide->get_header_value(name), value) << name;
        EXPECT_EQ(main->get_header_value(name), value) << name;
    }
}

TEST(StaticResponses, PlatformWordsBlockCannotCloseItsElement) {
    // main_page is called directly with a minimal template, so the whole result can be checked.
    const auto page = server::main_page("<head><!--@PLATFORM-WORDS@--></head>");
    EXPECT_EQ(page.rfind(R"(<head><script type="application/json" id="platform-words">[[)", 0), 0u) << page;
    // The words' JSON must run straight into a single closing tag, so the page ends in
    // "]]</script></head>".
    EXPECT_TRUE(page.ends_with("]]</script></head>")) << page;
    // A template without the marker comes back unchanged.
    EXPECT_EQ(server::main_page("<p>no marker</p>"), "<p>no marker</p>");
}

// The markup is in this platform's words before any script runs; the page's script keeps its
// bytes (the policy holds its hash).
TEST(StaticResponses, MarkupIsServedInThePlatformsWords) {
    // Text in the markup gets the platform's words, so "This Mac" becomes "This computer". The
    // text inside the script is left as it is, so its hash in the policy still matches.
    const auto page = server::main_page(
        "<head><!--@PLATFORM-WORDS@--></head><body><h1>This Mac</h1><button>Scan entire Mac</button>"
        "<script>t(\"Scan entire Mac\")</script></body>");
    // Only the part from </head> on is compared, which leaves out the words block whose contents
    // depend on the platform.
    const auto body = page.substr(page.find("</head>"));
    EXPECT_EQ(body, "</head><body><h1>This computer</h1><button>Scan entire computer</button>"
                    "<script>t(\"Scan entire Mac\")</script></body>");
}

TEST(AccessHandoff, CloseAndInfo) {
    {
        // Started without a UI handle, the service has no window to hide, so close answers 400
        // with a JSON error.
        Service headless;
        headless.start();
        auto res = headless.post("/api/access/handoff/close", json::object());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_EQ(json::parse(res->body), (json{{"error", "Velmora's access guide is no longer available."}}));
        // The test program is not inside an application bundle.
        EXPECT_EQ(headless.get_json("/api/access/handoff/info"), (json{{"app_url", nullptr}}));
    }
    // The counter is atomic because the callback can run on a server thread while the test reads
    // it.
    std::atomic<int> hides{0};
    Service windowed;
    // The handle's callback receives each UiCommand; it counts the hide command and returns true
    // for every command.
    windowed.start({}, server::UiHandle([&](server::UiCommand command) {
                        if (command == server::UiCommand::HideAccessGuide) ++hides;
                        return true;
                    }));
    auto res = windowed.post("/api/access/handoff/close", json::object());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(json::parse(res->body), (json{{"closed", true}}));
    // One close request sends the hide command exactly once.
    EXPECT_EQ(hides.load(), 1);
}

TEST(AccessHandoff, BundleUrl) {
    // An executable in X.app/Contents/MacOS gives a file URL for the .app folder, with a space
    // encoded as %20 and each UTF-8 byte of é as %C3%A9.
    EXPECT_EQ(server::app_bundle_url("/Applications/My Tools/Velmora.app/Contents/MacOS/velmora"),
              "file:///Applications/My%20Tools/Velmora.app");
    EXPECT_EQ(server::app_bundle_url("/Applications/Caf\xC3\xA9/Velmora.app/Contents/MacOS/velmora"),
              "file:///Applications/Caf%C3%A9/Velmora.app");
    // No .app folder in the path, or Resources where Contents should be, gives nullopt.
    EXPECT_EQ(server::app_bundle_url("/usr/local/bin/corvane"), std::nullopt);
    EXPECT_EQ(server::app_bundle_url("/Apps/Velmora/Contents/MacOS/velmora"), std::nullopt);
    EXPECT_EQ(server::app_bundle_url("/Apps/Velmora.app/Resources/MacOS/velmora"), std::nullopt);
}

// ---- the access token ----

// Every route once, with its method, the "{id}" filled in and a JSON body where one is read.
httplib::Result call(httplib::Client& c, const server::Route& route, const httplib::Headers& headers = {}) {
    // Only the first "{id}" is replaced with "x".
    std::string path = route.pattern;
    if (const auto at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, "x");
    // GET and DELETE go without a body; every other method is POSTed with "{}" as JSON, so the
    // token check is what decides the status.
    if (route.method == "GET") return c.Get(path.c_str(), headers);
    if (route.method == "DELETE") return c.Delete(path.c_str(), headers);
    return c.Post(path.c_str(), headers, "{}", "application/json");
}

TEST(Access, EveryRouteButTheImagesNeedsTheToken) {
    Service service;
    service.start();
    auto anonymous = service.anonymous_client();
    // Only the last character is changed, to '0' or '1', so the wrong token matches the right one
    // everywhere else.
    std::string wrong = service.address.token;
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    // These are the refused credentials: none at all, a wrong bearer, the first 32 characters, the
    // right token under Basic, a cookie with a wrong token, and the right token under another
    // port's cookie name.
    const std::vector<httplib::Headers> refused{
        {},
        {{"Authorization", "Bearer " + wrong}},
        {{"Authorization", "Bearer " + service.address.token.substr(0, 32)}},
        {{"Authorization", "Basic " + service.address.token}},
        {{"Cookie", "corvane-token-" + std::to_string(service.port) + "=" + wrong}},
        {{"Cookie", "corvane-token-1=" + service.address.token}},  // another service's cookie
    };
    int open = 0;
    // route_table lists every route; a route marked open is served without the token.
    for (const auto& route : server::route_table()) {
        const std::string what = route.method + " " + route.pattern;
        for (const auto& headers : refused) {
            auto res = call(anonymous, route, headers);
            ASSERT_TRUE(res) << what;
            if (route.open) {
                // The fonts answer by name, and "x" names none.
                EXPECT_EQ(res->status, route.pattern == "/fonts/{id}" ? 404 : 200) << what;
                continue;
            }
            EXPECT_EQ(res->status, 401) << what;
            // Every refusal carries a Bearer challenge that names the realm.
            EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Bearer realm=\"corvane\"") << what;
            // The two pages refuse with HTML that mentions the serve command, while other routes
            // refuse with a JSON error.
            if (route.pattern == "/" || route.pattern == "/access-handoff") {
                EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8") << what;
                EXPECT_NE(res->body.find("corvane serve"), std::string::npos) << what;
            } else {
                EXPECT_EQ(json::parse(res->body), (json{{"error", "The access token is missing or wrong."}})) << what;
            }
        }
        // This is counted once per route, outside the loop over headers, so open ends as the
        // number of open routes.
        if (route.open) ++open;
    }
    EXPECT_EQ(open, 6) << "only the five images and the fonts answer without the token";
    // The token is also accepted with the scheme in other letter case.
    auto lower = anonymous.Get("/api/overview", {{"Authorization", "bearer " + service.address.token}});
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->status, 200);
}

TEST(Access, PagesTradeTheTokenForACookie) {
    // page_address moves the token query from the root URL onto the given page; a URL with no
    // query just gets the page path appended.
    EXPECT_EQ(server::page_address("http://127.0.0.1:47321/?token=ab12", "/access-handoff"),
              "http://127.0.0.1:47321/access-handoff?token=ab12");
    EXPECT_EQ(server::page_address("http://127.0.0.1:47321", "/access-handoff"), "http://127.0.0.1:47321/access-handoff");
    Service service;
    service.start();
    auto anonymous = service.anonymous_client();
    const std::string cookie_name = "corvane-token-" + std::to_string(service.port);
    const std::string token = service.address.token;

    for (const std::string page : {"/", "/access-handoff"}) {
        const std::string address = server::page_address(service.url, page);
        ASSERT_EQ(address.rfind("http://127.0.0.1:" + std::to_string(service.port) + page + "?token=", 0), 0u) << address;
        auto res = anonymous.Get(address.substr(address.find(page, 17)).c_str());
        ASSERT_TRUE(res) << page;
        // The right token in the address is traded for a cookie named after the port, valid for
        // the whole site, and a redirect to the page without its query.
        EXPECT_EQ(res->status, 303) << page;
        EXPECT_EQ(res->get_header_value("Location"), page);
        EXPECT_EQ(res->get_header_value("Set-Cookie"), cookie_name + "=" + token + "; HttpOnly; SameSite=Strict; Path=/");
        // The token minus its first character gives a 401 and sets no cookie.
        auto wrong = anonymous.Get((page + "?token=" + token.substr(1)).c_str());
        ASSERT_TRUE(wrong);
        EXPECT_EQ(wrong->status, 401) << page;
        EXPECT_FALSE(wrong->has_header("Set-Cookie"));
    }
    // The API does not take the token from the address.
    auto in_query = anonymous.Get(("/api/overview?token=" + token).c_str());
    ASSERT_TRUE(in_query);
    EXPECT_EQ(in_query->status, 401);

    // The page and its own requests with the cookie, among others a browser sends.
    const httplib::Headers cookie{{"Cookie", "theme=dark; " + cookie_name + "=" + token + "; other=1"}};
    auto page = anonymous.Get("/", cookie);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<!doctype html>"), std::string::npos);
    auto overview = anonymous.Get("/api/overview", cookie);
    ASSERT_TRUE(overview);
    EXPECT_EQ(overview->status, 200);
    // The cookie together with the service's own Origin is enough for a POST.
    httplib::Headers same_origin = cookie;
    same_origin.emplace("Origin", "http://127.0.0.1:" + std::to_string(service.port));
    auto rescan = anonymous.Post("/api/rescan", same_origin, "", "application/json");
    ASSERT_TRUE(rescan);
    EXPECT_EQ(rescan->status, 200);
    // The cookie does not lift the Origin check.
    httplib::Headers foreign = cookie;
    foreign.emplace("Origin", "http://evil.example");
    auto cross = anonymous.Post("/api/rescan", foreign, "", "application/json");
    ASSERT_TRUE(cross);
    EXPECT_EQ(cross->status, 403);
}

// ---- malformed and unusual requests ----

TEST(Hardening, OtherMethodsAnswer405WithAllow) {
    Service service;
    service.start();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(service.port) + "\r\n";
    struct Case {
        const char* line;
        const char* status;
        const char* allow;  // "" when no Allow header is expected
    };
    // Allow lists the methods a known path takes, for example GET, POST for /api/catalog and
    // DELETE for /api/catalog/x. An unknown path answers 404 without Allow.
    const Case cases[] = {
        {"TRACE /api/overview HTTP/1.1", "HTTP/1.1 405", "Allow: GET\r\n"},
        {"CONNECT /api/catalog HTTP/1.1", "HTTP/1.1 405", "Allow: GET, POST\r\n"},
        {"BREW /api/catalog/x HTTP/1.1", "HTTP/1.1 405", "Allow: DELETE\r\n"},
        {"PROPFIND / HTTP/1.1", "HTTP/1.1 405", "Allow: GET\r\n"},
        {"OPTIONS /api/rescan HTTP/1.1", "HTTP/1.1 405", "Allow: POST\r\n"},
        {"PATCH /api/catalog HTTP/1.1", "HTTP/1.1 405", "Allow: GET, POST\r\n"},
        {"BREW /nothing HTTP/1.1", "HTTP/1.1 404", ""},
        {"TRACE /nothing HTTP/1.1", "HTTP/1.1 404", ""},
    };
    for (const auto& test : cases) {
        // No token: the method is refused before the token matters.
        const auto answers = raw_exchange(service.port, {std::string(test.line) + "\r\n" + host + "\r\n"});
        ASSERT_EQ(answers.size(), 1u) << test.line;
        EXPECT_EQ(answers[0].rfind(test.status, 0), 0u) << test.line << " -> " << answers[0];
        // A non-empty allow string means the header must be present.
        if (*test.allow) {
            EXPECT_NE(answers[0].find(test.allow), std::string::npos) << test.line << " -> " << answers[0];
        }
    }
    // An unknown method still passes the Host check first.
    const auto foreign = raw_exchange(service.port, {"BREW /api/overview HTTP/1.1\r\nHost: evil.example\r\n\r\n"});
    ASSERT_EQ(foreign.size(), 1u);
    EXPECT_EQ(foreign[0].rfind("HTTP/1.1 403", 0), 0u) << foreign[0];
}

TEST(Hardening, RangeIsIgnored) {
    Service service;
    service.start();
    auto c = service.client();
    const auto whole = c.Get("/velmora-icon.png");
    ASSERT_TRUE(whole);
    // The ranges are a small one, one beyond the end, a malformed one and a multi-part one; each
    // must be ignored in favor of the whole body.
    for (const char* range : {"bytes=0-9", "bytes=100000000-", "bytes=x", "bytes=0-1,5-6"}) {
        auto res = c.Get("/velmora-icon.png", {{"Range", range}});
        ASSERT_TRUE(res) << range;
        EXPECT_EQ(res->status, 200) << range;
        EXPECT_EQ(res->body, whole->body) << range;
        EXPECT_FALSE(res->has_header("Content-Range")) << range;
        // API answers also stay whole, parsable JSON under any range.
        auto api = c.Get("/api/overview", {{"Range", range}});
        ASSERT_TRUE(api);
        EXPECT_EQ(api->status, 200) << range;
        EXPECT_TRUE(json::accept(api->body)) << range;
    }
    // A deletion answers as a deletion, whatever range was asked for.
    auto saved = service.post("/api/catalog", {{"kind", "mcp"}, {"name", "gh"}, {"scope", "global"}, {"command", "npx"}});
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->status, 200) << saved->body;
    const std::string id = json::parse(saved->body)["entry"]["id"];
    // Even with a Range header the deletion answers 200 with JSON.
    auto del = c.Delete(("/api/catalog/" + id).c_str(), {{"Range", "bytes=100000-200000"}});
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 200) << del->body;
    EXPECT_TRUE(json::accept(del->body));
}

// Sends a chunked POST of `total` bytes in 64 KiB chunks without the closing chunk, and gives
// the start of the answer (empty when none came within 20 s).
std::string chunked_without_end(const Service& service, std::size_t total, bool with_token) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(service.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return "";
    }
    // Both timeouts are 20 s. Once the service stops reading and the buffers fill, send fails
    // instead of blocking, which ends the loop.
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // There is no Content-Length; the body length is known only from the chunks.
    std::string head = "POST /api/catalog HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port) +
                       "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n";
    if (with_token) head += testing_support::bearer_line(service.address);
    head += "\r\n";
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    // The size line is hex, so "10000" is 0x10000 = 65536 spaces, then CRLF; no terminating 0
    // chunk is ever sent.
    const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    // Chunks go out until at least total body bytes are sent; 0x40000 gives four chunks.
    for (std::size_t sent = 0; sent < total; sent += 0x10000) {
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;  // the service stopped reading
    }
    // Up to 255 bytes of the answer are read, enough for the status line, and the buffer starts
    // zeroed.
    char buffer[256] = {};
    const auto n = ::recv(fd, buffer, sizeof buffer - 1, 0);
    ::close(fd);
    // Only the first recv is used, so the result may be just the start of the answer.
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
}

TEST(Hardening, ChunkedBodiesAreRefusedOnceOverTheLimit) {
    Service service;
    service.start();
    // Over the limit and never finished: the answer comes once the limit is passed.
    const auto over = chunked_without_end(service, server::max_body_bytes + 0x20000, true);
    EXPECT_EQ(over.rfind("HTTP/1.1 413", 0), 0u) << over;
    // Without the token nothing of the body is read.
    const auto anonymous = chunked_without_end(service, 0x40000, false);
    EXPECT_EQ(anonymous.rfind("HTTP/1.1 401", 0), 0u) << anonymous;

    // A small chunked body is read as any other.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(service.port) + "\r\n";
    const std::string body = R"({"kind":"hook","name":"x","scope":"global"})";
    char size[16];
    // The chunk size line is the body length written in hex, with no leading zeros.
    std::snprintf(size, sizeof size, "%zx", body.size());
    const auto answers = raw_exchange(
        service.port, {"POST /api/catalog/adopt HTTP/1.1\r\n" + host + testing_support::bearer_line(service.address) +
                           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" + size + "\r\n" +
                           body + "\r\n0\r\n\r\n",
                       "GET /api/overview HTTP/1.1\r\n" + host + testing_support::bearer_line(service.address) +
                           "Connection: close\r\n\r\n"});
    // The adopt refusal in the first answer shows the chunked body was decoded and read, and the
    // second answer shows the connection stayed usable.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_NE(answers[0].find("Adopt is available for MCP servers and skills."), std::string::npos) << answers[0];
    EXPECT_EQ(answers[1].rfind("HTTP/1.1 200", 0), 0u) << answers[1];
}

}  // namespace
