// Where the service's connections wait, and the workers that answer them. Any local process
// can connect, so nothing a client does before its request is complete may hold a worker: the
// heads of requests are gathered on one thread with poll, and the workers keep a share for
// requests that show the access token.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace server {

// A client connection as the waiting room sees it.
class Waiting {
public:
    enum class Gathered { More, Head, Closed };

    virtual ~Waiting() = default;
    virtual int fd() const = 0;
    // Reads what has arrived, without blocking. Head once a whole request head is buffered, or
    // more than a head may hold (for the reader to refuse); Closed at the end of the stream or
    // on an error.
    virtual Gathered gather() = 0;
};

struct WaitLimits {
    // A request head must be complete this long after the connection began to wait for it,
    // however its bytes trickle in.
    std::chrono::milliseconds head{10'000};
    // Until the first byte of a request, a connection may wait this long.
    std::chrono::milliseconds idle{5'000};
    // Connections waiting at once. Every client is on the loopback address, so clients cannot be
    // told apart; over the limit the connection that has waited longest is closed, which a
    // client that sends its request at once never is.
    std::size_t max_waiting = 512;
};

// Holds connections between requests: each leaves through `ready` once a whole request head has
// arrived, or is closed (its deadline passed, the client closed it, or it waited longest when
// too many wait).
class WaitingRoom {
public:
    using Ready = std::function<void(std::unique_ptr<Waiting>)>;

    // `ready` runs on the room's thread and must not block.
    WaitingRoom(WaitLimits limits, Ready ready);
    ~WaitingRoom();
    WaitingRoom(const WaitingRoom&) = delete;
    WaitingRoom& operator=(const WaitingRoom&) = delete;

    // Takes a connection to wait for its next request; once the room has stopped, closes it.
    void admit(std::unique_ptr<Waiting> connection);
    // Closes every waiting connection and ends the room's thread.
    void stop();

private:
    struct Entry {
        std::unique_ptr<Waiting> connection;
        std::chrono::steady_clock::time_point since;
        bool started = false;  // a byte of the request has arrived
    };

    void run();
    std::chrono::steady_clock::time_point deadline(const Entry& entry) const;
    void take(Entry& entry);

    WaitLimits limits_;
    Ready ready_;
    int wake_fd_ = -1;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Waiting>> arriving_;
    bool stopping_ = false;
    std::thread thread_;
};

// The threads that answer requests. Work for a request without the access token runs on all
// but `reserved` of them, so that such requests, however many and however slow their clients
// read, always leave threads for the user's own.
class RequestWorkers {
public:
    RequestWorkers(std::size_t threads, std::size_t reserved);
    // Runs the queued work, then joins the threads.
    ~RequestWorkers();
    RequestWorkers(const RequestWorkers&) = delete;
    RequestWorkers& operator=(const RequestWorkers&) = delete;

    using Work = std::move_only_function<void()>;
    void submit(Work work, bool trusted);

private:
    void work_loop();

    std::size_t open_limit_;  // threads that may run untrusted work at once
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Work> trusted_;
    std::deque<Work> open_;
    std::size_t open_running_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace server
