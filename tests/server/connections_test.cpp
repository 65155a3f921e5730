// Slow and silent clients: the waiting room's deadlines and limit, the workers' reserve, and the
// service answering its user while many clients trickle their requests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <set>

#include "server/connections.h"
#include "service_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One end of a socket pair as a waiting connection: a head is whole at a blank line.
class PairEnd final : public server::Waiting {
public:
    PairEnd(int fd, int id) : fd_(fd), id_(id) {}
    ~PairEnd() override { ::close(fd_); }
    int fd() const override { return fd_; }
    Gathered gather() override {
        char chunk[256];
        const auto n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0) return Gathered::Closed;
        if (n < 0) return errno == EAGAIN ? Gathered::More : Gathered::Closed;
        got_.append(chunk, static_cast<std::size_t>(n));
        return got_.find("\r\n\r\n") != std::string::npos ? Gathered::Head : Gathered::More;
    }
    int id() const { return id_; }

private:
    int fd_;
    int id_;
    std::string got_;
};

// The client's end of a pair.
struct Peer {
    int fd = -1;
    ~Peer() {
        if (fd >= 0) ::close(fd);
    }
    // True once the other end is closed; waits up to `limit` for it.
    bool closed_within(std::chrono::milliseconds limit) const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
        char byte;
        return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    }
    void send(std::string_view text) const { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
};

// The ids of the connections that reached `ready`.
struct Arrivals {
    std::mutex mutex;
    std::set<int> ids;
    std::vector<std::unique_ptr<server::Waiting>> kept;  // kept open, as a worker would
    server::WaitingRoom::Ready ready() {
        return [this](std::unique_ptr<server::Waiting> connection) {
            std::lock_guard lock(mutex);
            ids.insert(static_cast<PairEnd&>(*connection).id());
            kept.push_back(std::move(connection));
        };
    }
    bool has(int id) {
        std::lock_guard lock(mutex);
        return ids.contains(id);
    }
};

void admit_pair(server::WaitingRoom& room, Peer& peer, int id) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer.fd = fds[1];
    room.admit(std::make_unique<PairEnd>(fds[0], id));
}

TEST(WaitingRoom, HeadsLeaveAndDeadlinesClose) {
    Arrivals arrivals;
    server::WaitLimits limits;
    limits.head = 600ms;
    limits.idle = 300ms;
    server::WaitingRoom room(limits, arrivals.ready());
    Peer whole, split, silent, trickling;
    admit_pair(room, whole, 1);
    admit_pair(room, split, 2);
    admit_pair(room, silent, 3);
    admit_pair(room, trickling, 4);
    whole.send("GET / HTTP/1.1\r\n\r\n");
    split.send("GET / HT");
    // The trickling client sends a byte more often than the idle time, for longer than the
    // head may take: only the head deadline ends it.
    const auto start = Clock::now();
    bool trickle_closed = false;
    bool split_done = false;
    while (Clock::now() - start < 10s && !trickle_closed) {
        trickling.send("G");
        if (!split_done && Clock::now() - start > 100ms) {
            split.send("TP/1.1\r\n\r\n");
            split_done = true;
        }
        trickle_closed = trickling.closed_within(100ms);
    }
    EXPECT_TRUE(trickle_closed);
    EXPECT_GE(Clock::now() - start, 500ms) << "closed before its head deadline";
    EXPECT_TRUE(silent.closed_within(5s));
    EXPECT_TRUE(arrivals.has(1));
    EXPECT_TRUE(arrivals.has(2));
    EXPECT_FALSE(arrivals.has(3));
    EXPECT_FALSE(arrivals.has(4));
    EXPECT_FALSE(whole.closed_within(0ms)) << "a connection handed on stays open";
}

TEST(WaitingRoom, OverTheLimitTheLongestWaitingClose) {
    Arrivals arrivals;
    server::WaitLimits limits;
    limits.max_waiting = 3;
    server::WaitingRoom room(limits, arrivals.ready());
    Peer peers[5];
    for (int i = 0; i < 5; ++i) {
        admit_pair(room, peers[i], i);
        std::this_thread::sleep_for(20ms);  // each arrives after the last
    }
    EXPECT_TRUE(peers[0].closed_within(5s));
    EXPECT_TRUE(peers[1].closed_within(5s));
    for (int i = 2; i < 5; ++i) EXPECT_FALSE(peers[i].closed_within(100ms)) << i;
    // The newest still gets through.
    peers[4].send("GET / HTTP/1.1\r\n\r\n");
    const auto end = Clock::now() + 5s;
    while (!arrivals.has(4) && Clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(arrivals.has(4));
}

TEST(WaitingRoom, StoppingClosesEveryWaitingConnection) {
    Arrivals arrivals;
    auto room = std::make_unique<server::WaitingRoom>(server::WaitLimits{}, arrivals.ready());
    Peer early, late;
    admit_pair(*room, early, 1);
    room->stop();
    admit_pair(*room, late, 2);
    EXPECT_TRUE(early.closed_within(0ms));
    EXPECT_TRUE(late.closed_within(0ms));
}

TEST(RequestWorkers, UntrustedWorkLeavesTheReserveFree) {
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    std::promise<void> trusted_ran;
    {
        server::RequestWorkers workers(4, 1);
        for (int i = 0; i < 6; ++i) {
            workers.submit(
                [&, released] {
                    const int now = ++running;
                    int seen = most.load();
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    released.wait();
                    --running;
                    ++done;
                },
                false);
        }
        const auto end = Clock::now() + 30s;
        while (running.load() < 3 && Clock::now() < end) std::this_thread::sleep_for(5ms);
        // Three untrusted pieces hold three threads; the fourth is free for trusted work.
        workers.submit([&] { trusted_ran.set_value(); }, true);
        EXPECT_EQ(trusted_ran.get_future().wait_for(30s), std::future_status::ready);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(running.load(), 3);
        EXPECT_EQ(most.load(), 3);
        release.set_value();
    }
    EXPECT_EQ(done.load(), 6) << "queued work runs before the workers stop";
}

// A connection to the service that sends a request head one byte at a time.
struct SlowClient {
    int fd = -1;
    std::string head;
    std::size_t sent = 0;
    Clock::time_point opened;
    std::optional<Clock::duration> closed_after;

    SlowClient(int port, std::string text) : head(std::move(text)) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        opened = Clock::now();
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) closed_after = Clock::duration{};
    }
    ~SlowClient() { ::close(fd); }
    SlowClient(const SlowClient&) = delete;
    SlowClient& operator=(const SlowClient&) = delete;

    void send_byte() {
        if (closed_after || sent + 1 >= head.size()) return;  // never the last byte
        if (::send(fd, head.data() + sent, 1, MSG_NOSIGNAL) == 1) ++sent;
    }
    // Notes the moment the service closed the connection.
    void check_closed() {
        if (closed_after) return;
        char byte;
        const auto n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) closed_after = Clock::now() - opened;
    }
};

TEST(SlowClients, HeadsHaveATotalDeadlineAndTheUserIsAnsweredMeanwhile) {
    server_test::Service service;
    service.start();
    const std::string head = "GET /api/overview HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port) +
                             "\r\nUser-Agent: slow\r\n\r\n";
    // More slow clients than the service has workers.
    std::vector<std::unique_ptr<SlowClient>> slow;
    for (int i = 0; i < 100; ++i) slow.push_back(std::make_unique<SlowClient>(service.port, head));
    const auto trickle = [&] {
        for (auto& client : slow) {
            client->send_byte();
            client->check_closed();
        }
    };
    trickle();

    // The user's requests are answered while every slow client is still sending.
    auto user = testing_support::token_client(service.address, 30);
    for (const char* path : {"/api/overview", "/", "/api/catalog"}) {
        trickle();
        auto res = user.Get(path);
        ASSERT_TRUE(res) << path << ": " << res.error();
        EXPECT_EQ(res->status, 200) << path;
    }
    for (auto& client : slow) EXPECT_FALSE(client->closed_after) << "closed early";

    // A byte a second is never idle for long, yet each head is cut at its deadline.
    const auto end = Clock::now() + 60s;
    while (Clock::now() < end &&
           std::any_of(slow.begin(), slow.end(), [](const auto& client) { return !client->closed_after; })) {
        trickle();
        std::this_thread::sleep_for(1s);
    }
    for (auto& client : slow) {
        ASSERT_TRUE(client->closed_after) << "still open after a minute";
        EXPECT_GE(*client->closed_after, 9s);
    }
    auto after = user.Get("/api/overview");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

}  // namespace
