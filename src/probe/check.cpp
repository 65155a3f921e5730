// One check from start to end, and many at once.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <semaphore>
#include <thread>

#include "probe/internal.h"

extern char** environ;

namespace probe {

namespace {

std::counting_semaphore<kMaxParallel>& running_checks() {
    static std::counting_semaphore<kMaxParallel> gate(kMaxParallel);
    return gate;
}

// Holds one of the process's check places for its lifetime.
class Place {
public:
    Place() { running_checks().acquire(); }
    ~Place() { running_checks().release(); }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
};

// Writing to a server that has exited raises SIGPIPE; the checking thread blocks it, so the write
// fails with EPIPE instead of ending Velmora.
class SigpipeBlocked {
public:
    SigpipeBlocked() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~SigpipeBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SigpipeBlocked(const SigpipeBlocked&) = delete;
    SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

private:
    sigset_t old_{};
};

bool header_safe(std::string_view text) { return text.find_first_of("\r\n") == std::string_view::npos; }

void fail(Result& result, Failure failure) {
    result.reason = std::move(failure.reason);
    result.message = std::move(failure.message);
}

void check_web(Result& result, const Context& context, const Limits& limits) {
    const Target& target = result.target;
    auto url = expand(target.tool, target.url, context, target.project);
    std::vector<std::string> headers;
    for (const auto& [name, value] : target.headers) {
        auto v = expand(target.tool, value, context, target.project);
        if (!v) url = std::unexpected(v.error());
        else if (header_safe(name) && header_safe(*v) && !name.empty()) headers.push_back(name + ": " + *v);
    }
    const auto from_environment = [&](const std::string& variable) {
        const auto it = context.environment.find(variable);
        return it == context.environment.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
    };
    for (const auto& [name, variable] : target.header_vars)
        if (const auto v = from_environment(variable); v && header_safe(name) && header_safe(*v) && !name.empty())
            headers.push_back(name + ": " + *v);
    if (!target.bearer_var.empty()) {
        if (const auto v = from_environment(target.bearer_var); v && header_safe(*v))
            headers.push_back("Authorization: Bearer " + *v);
    }
    if (!url) {
        fail(result, Failure{"variable not set", "The server's settings use ${" + url.error() +
                                                     "}, which is not set in the environment " +
                                                     tool_name(target.tool) +
                                                     " gets. Set the variable, or write the value into the "
                                                     "server's settings."});
        return;
    }
    if (auto loaded = load_web_library(); !loaded) {
        fail(result, Failure{"cannot start", loaded.error()});
        return;
    }
    auto channel = web_channel(*url, headers, limits, target.sse);
    const auto failure = converse(*channel, result, limits, Clock::now(), [&](const Problem& p, std::string_view m) {
        return explain(p, m, target, limits, *channel, std::nullopt, false);
    });
    result.transport = channel->name();
    if (failure) fail(result, *failure);
    else if (channel->stray_lines() > 0)
        result.notes.push_back("The server also sent something that is not JSON-RPC: “" + channel->first_stray_line() + "”.");
}

void check_command(Result& result, const Context& context, const Limits& limits) {
    result.transport = "stdio";
    auto launch = prepare_launch(result.target, context, result.notes);
    if (!launch) {
        fail(result, launch.error());
        return;
    }
    result.path = launch->path;
    const auto started = Clock::now();
    auto child = spawn(*launch);
    if (!child) {
        fail(result, Failure{"cannot start", launch->file + " could not be started: " + child.error() + "."});
        return;
    }
    // Ended however the check goes on from here, with everything it started.
    struct Ender {
        Child& child;
        const Limits& limits;
        ~Ender() { end_group(child, limits); }
    } ender{*child, limits};
    StdioChannel channel(*child, limits);
    const auto failure = converse(channel, result, limits, started, [&](const Problem& p, std::string_view m) {
        // An ended server's status and last words tell why.
        if (p.kind == Problem::Closed) reap(*child, std::chrono::milliseconds(500));
        const bool has_stderr = !channel.stderr_tail().empty();
        return explain(p, m, result.target, limits, channel, child->wait_status, has_stderr);
    });
    if (failure) fail(result, *failure);
    else if (channel.stray_lines() > 0)
        result.notes.push_back("The server also wrote lines that are not JSON-RPC on its output, the first being “" +
                               channel.first_stray_line() + "”. Some tools drop the connection when they read one.");
    result.stderr_tail = channel.stderr_tail();
}

}  // namespace

Context current_context(const std::string& home, const std::string& system_root) {
    Context context;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        context.environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    context.home = home;
    context.desktop_path = desktop_path(home, system_root);
    return context;
}

Result check(const Target& target, const Context& context, const Limits& limits) {
    Place place;
    SigpipeBlocked blocked;
    Result result;
    result.target = target;
    result.checked_at = model::now_stamp();
    const auto begun = Clock::now();
    try {
        if (!target.url.empty()) check_web(result, context, limits);
        else check_command(result, context, limits);
    } catch (const std::exception& e) {
        fail(result, Failure{"check failed", std::string("The check itself failed: ") + e.what() + "."});
    }
    result.ok = result.reason.empty();
    if (!result.ok) {
        result.tools.clear();
        result.tool_bytes = 0;
        result.tokens = 0;
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - begun).count();
    return result;
}

std::vector<Result> check_all(const std::vector<Target>& targets, const Context& context, const Limits& limits) {
    std::vector<Result> results(targets.size());
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i = next++; i < targets.size(); i = next++) results[i] = check(targets[i], context, limits);
    };
    std::vector<std::thread> threads;
    const std::size_t count = std::min<std::size_t>(kMaxParallel, targets.size());
    for (std::size_t i = 1; i < count; ++i) threads.emplace_back(work);
    work();
    for (auto& thread : threads) thread.join();
    return results;
}

}  // namespace probe
