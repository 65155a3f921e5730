// The headless service mode on Linux (the desktop window is in app_window.cpp).
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <ostream>
#include <thread>

#include "main/app.h"
#include "server/server.h"

namespace app {

namespace {

// Waits for SIGINT or SIGTERM (blocked in every thread, so only this wait sees them), while
// also noticing a service that ended on its own.
void wait_for_signal(const std::shared_ptr<std::atomic<bool>>& service_ended, const sigset_t& signals) {
    for (;;) {
        timespec slice{0, 200'000'000};
        if (::sigtimedwait(&signals, nullptr, &slice) > 0) return;
        if (service_ended->load()) return;
    }
}

}  // namespace

int serve_headless(const paths::Paths& paths, std::ostream& err) {
    // Block the stop signals before any thread starts, so every thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &signals, &previous);

    auto ready = std::make_shared<server::ReadyChannel>();
    auto stop = std::make_shared<server::StopHandle>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto failure = std::make_shared<std::string>();
    std::thread service([ready, stop, ended, failure, paths] {
        server::ServeOptions options;
        options.stop = stop;
        auto result = server::serve(ready, server::UiHandle{}, paths, options);
        if (!result) {
            *failure = result.error();
            ready->send(std::unexpected(result.error()));
        }
        ended->store(true);
    });

    auto message = ready->receive(std::chrono::seconds(60));
    if (!message || !*message) {
        const std::string text = !message ? "The settings service did not start." : message->error();
        err << "Corvane stopped: " << text << "\n";
        err.flush();
        if (message) service.join();
        else service.detach();  // still starting; the process ends around it
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return 1;
    }

    wait_for_signal(ended, signals);
    stop->request_stop();
    service.join();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!failure->empty()) {
        err << "Corvane stopped: " << *failure << "\n";
        return 1;
    }
    return 0;
}

}  // namespace app
