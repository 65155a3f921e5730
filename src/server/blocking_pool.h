// A small pool of threads for long work (background scans, storage, sessions), so that the
// request workers only wait for it or hand it off.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace server {

class BlockingPool {
public:
    explicit BlockingPool(std::size_t threads);
    // Lets the running tasks finish, drops the queued ones, and joins the threads.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    void submit(std::function<void()> task);

    // Runs `work` on the pool; the future holds its result, or the text of the exception it threw.
    template <class Work>
    auto run(Work work) -> std::future<std::expected<decltype(work()), std::string>> {
        using T = decltype(work());
        auto promise = std::make_shared<std::promise<std::expected<T, std::string>>>();
        auto future = promise->get_future();
        submit([promise, work = std::move(work)]() mutable {
            try {
                promise->set_value(work());
            } catch (const std::exception& e) {
                promise->set_value(std::unexpected(std::string(e.what())));
            } catch (...) {
                promise->set_value(std::unexpected(std::string("The background task failed.")));
            }
        });
        return future;
    }

private:
    void work_loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace server
