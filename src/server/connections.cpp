#include "server/connections.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace server {

// ---- the waiting room ----

WaitingRoom::WaitingRoom(WaitLimits limits, Ready ready) : limits_(limits), ready_(std::move(ready)) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
}

WaitingRoom::~WaitingRoom() {
    stop();
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void WaitingRoom::admit(std::unique_ptr<Waiting> connection) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;  // closed as it goes out of scope
        arriving_.push_back(std::move(connection));
    }
    const std::uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

void WaitingRoom::stop() {
    std::vector<std::unique_ptr<Waiting>> arrived;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        arrived.swap(arriving_);
    }
    const std::uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
}

std::chrono::steady_clock::time_point WaitingRoom::deadline(const Entry& entry) const {
    return entry.since + (entry.started ? limits_.head : limits_.idle);
}

void WaitingRoom::take(Entry& entry) {
    switch (entry.connection->gather()) {
    case Waiting::Gathered::More: break;
    case Waiting::Gathered::Head: ready_(std::move(entry.connection)); break;
    case Waiting::Gathered::Closed: entry.connection.reset(); break;
    }
}

void WaitingRoom::run() {
    using Clock = std::chrono::steady_clock;
    std::vector<Entry> waiting;
    std::vector<pollfd> polled;
    for (;;) {
        std::vector<std::unique_ptr<Waiting>> arrived;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;  // the waiting connections close with `waiting`
            arrived.swap(arriving_);
        }
        const auto now = Clock::now();
        for (auto& connection : arrived) {
            // A client may have sent its next request together with the last one.
            Entry entry{std::move(connection), now, false};
            take(entry);
            if (entry.connection) waiting.push_back(std::move(entry));
        }
        while (waiting.size() > limits_.max_waiting) {
            waiting.erase(std::min_element(waiting.begin(), waiting.end(),
                                           [](const Entry& a, const Entry& b) { return a.since < b.since; }));
        }

        polled.clear();
        polled.push_back(pollfd{wake_fd_, POLLIN, 0});
        auto next = Clock::time_point::max();
        for (const auto& entry : waiting) {
            polled.push_back(pollfd{entry.connection->fd(), POLLIN, 0});
            next = std::min(next, deadline(entry));
        }
        int timeout_ms = -1;
        if (next != Clock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
            timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
        }
        if (wake_fd_ < 0 && (timeout_ms < 0 || timeout_ms > 20)) timeout_ms = 20;  // nothing wakes the poll
        if (::poll(polled.data(), polled.size(), timeout_ms) < 0) {
            if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (polled[0].revents != 0) {
            std::uint64_t count;
            (void)!::read(wake_fd_, &count, sizeof count);
        }
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (polled[i + 1].revents == 0) continue;
            waiting[i].started = true;
            take(waiting[i]);
        }
        const auto after = Clock::now();
        std::erase_if(waiting, [&](const Entry& entry) { return !entry.connection || deadline(entry) <= after; });
    }
}

// ---- the workers ----

RequestWorkers::RequestWorkers(std::size_t threads, std::size_t reserved) {
    if (threads == 0) threads = 1;
    open_limit_ = threads > reserved ? threads - reserved : 1;
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work_loop(); });
}

RequestWorkers::~RequestWorkers() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void RequestWorkers::submit(Work work, bool trusted) {
    {
        std::lock_guard lock(mutex_);
        (trusted ? trusted_ : open_).push_back(std::move(work));
    }
    wake_.notify_one();
}

void RequestWorkers::work_loop() {
    for (;;) {
        Work work;
        bool open = false;
        {
            std::unique_lock lock(mutex_);
            // At shutdown the queued work still runs: each piece closes its connection.
            const auto open_allowed = [this] { return !open_.empty() && (open_running_ < open_limit_ || stopping_); };
            wake_.wait(lock, [&] { return !trusted_.empty() || open_allowed() || (stopping_ && open_.empty()); });
            if (!trusted_.empty()) {
                work = std::move(trusted_.front());
                trusted_.pop_front();
            } else if (open_allowed()) {
                work = std::move(open_.front());
                open_.pop_front();
                open = true;
                ++open_running_;
            } else {
                return;
            }
        }
        try {
            work();
        } catch (...) {
            // The work answers its own failures; nothing may take the worker down.
        }
        if (open) {
            {
                std::lock_guard lock(mutex_);
                --open_running_;
            }
            wake_.notify_one();  // untrusted work may be queued behind the limit
        }
    }
}

}  // namespace server
