// The pieces of the server check: how a command is prepared and started, the transports that
// carry JSON-RPC messages, and the conversation they carry.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "probe/probe.h"

namespace probe {

using Clock = std::chrono::steady_clock;

// Why a check failed: the badge's few words and the whole explanation.
struct Failure {
    std::string reason;
    std::string message;
};

// ---- Starting a command ---------------------------------------------------------------------

// A command ready to start: the program found, its arguments, environment and folder.
struct Launch {
    std::string file;               // the program's path
    std::vector<std::string> argv;  // argv[0] as the settings write it
    std::vector<std::string> envp;  // "NAME=value"
    std::string cwd;
    std::string path;               // the PATH the program was looked up and runs with
};

// The target's values as its tool reads them (its own variable syntax expanded), the
// environment it passes, the program looked up on the PATH it gives. Notes for the result go
// to `notes`.
std::expected<Launch, Failure> prepare_launch(const Target& target, const Context& context,
                                              std::vector<std::string>& notes);

// The tool's variable syntax expanded in one value ("${HOME}/x" for Claude Code,
// "{env:TOKEN}" for OpenCode); the name of a variable the tool requires but is unset, on failure.
std::expected<std::string, std::string> expand(model::Tool tool, std::string_view text, const Context& context,
                                               const std::optional<std::string>& project);

// The first match of `name` on a PATH value that is a file this user may run.
std::optional<std::string> find_on_path(std::string_view name, std::string_view path_value);

// The PATH a tool started from the desktop gets, for the session of `home` (platform files).
std::string desktop_path(const std::string& home, const std::string& system_root);

// A started command: its process (leader of its own process group) and our ends of its pipes.
struct Child {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    int err = -1;
    std::optional<int> wait_status;  // once reaped
};

// Starts the command in a new process group; the error is the system's text.
std::expected<Child, std::string> spawn(const Launch& launch);
// Reaps the process if it has ended, waiting at most `wait`.
void reap(Child& child, std::chrono::milliseconds wait);
// Ends the command and everything it started in its group: closes its input, waits, SIGTERM,
// waits `grace`, SIGKILL, and reaps it.
void end_group(Child& child, const Limits& limits);
// Whether any process of the group still runs (ended processes not yet reaped do not count).
bool group_alive(pid_t group);
// A pipe whose ends are closed on exec (platform files).
bool cloexec_pipe(int fds[2]);
// Spawn flags this platform adds to the process group, signal mask and signal defaults.
short spawn_flags();

// ---- Transports -----------------------------------------------------------------------------

// Why a transport could not deliver or bring an answer.
struct Problem {
    enum Kind {
        Timeout,    // nothing by the deadline
        Closed,     // the server ended the exchange (exited, closed its output or stream)
        TooMuch,    // more output than the limit
        Transport,  // the connection failed (detail: the library's text)
        Status,     // an HTTP error status (status, detail: the start of the body)
        NotMcp,     // an answer that is not MCP (detail: its content type)
    } kind = Closed;
    std::string detail;
    long status = 0;
    bool both_transports = false;  // the older web transport was tried too
};

// Carries JSON-RPC messages to one server and back.
class Channel {
public:
    virtual ~Channel() = default;
    virtual std::expected<void, Problem> send(const nlohmann::json& message, Clock::time_point deadline) = 0;
    virtual std::expected<nlohmann::json, Problem> receive(Clock::time_point deadline) = 0;
    // The protocol version both sides use from now on.
    virtual void agreed(std::string_view /*version*/) {}
    // Lines written on the output that are not JSON-RPC messages: how many, and the first.
    virtual std::size_t stray_lines() const { return 0; }
    virtual std::string first_stray_line() const { return {}; }
    // The transport's name in the result.
    virtual std::string name() const = 0;
};

// Newline-delimited JSON-RPC over the pipes of a started command.
class StdioChannel : public Channel {
public:
    StdioChannel(Child& child, const Limits& limits) : child_(child), limits_(limits) {}
    std::expected<void, Problem> send(const nlohmann::json& message, Clock::time_point deadline) override;
    std::expected<nlohmann::json, Problem> receive(Clock::time_point deadline) override;
    std::size_t stray_lines() const override { return stray_; }
    std::string first_stray_line() const override { return first_stray_; }
    std::string name() const override { return "stdio"; }
    // The last bytes the command wrote on its error output (reads what is still waiting first).
    std::string stderr_tail();

private:
    // Reads whatever is ready, waiting until the deadline for something; false when the output
    // has ended.
    std::expected<void, Problem> read_some(Clock::time_point deadline);
    void keep_stderr(std::string_view bytes);

    Child& child_;
    const Limits& limits_;
    std::string pending_;  // output not yet a whole line
    std::size_t output_bytes_ = 0;
    std::string stderr_;
    bool out_closed_ = false;
    bool err_closed_ = false;
    std::size_t stray_ = 0;
    std::string first_stray_;
};

// One Server-Sent Events stream, parsed as it arrives.
struct SseEvent {
    std::string event;  // "message" when the stream names none
    std::string data;
    std::string id;
};

class SseParser {
public:
    void feed(std::string_view bytes, const std::function<void(const SseEvent&)>& on_event);

private:
    void line(std::string_view text, const std::function<void(const SseEvent&)>& on_event);
    std::string partial_;
    bool after_cr_ = false;
    std::string event_;
    std::string data_;
    bool has_data_ = false;
    std::string id_;
};

// Opens libcurl for the web transports (once); web_channel must not be called before it succeeds.
std::expected<void, std::string> load_web_library();
// The streamable HTTP transport, or the older HTTP+SSE one when the server does not take it.
// `sse_first`: the older transport is tried first, the streamable one when its stream is refused.
std::unique_ptr<Channel> web_channel(const std::string& url, const std::vector<std::string>& headers,
                                     const Limits& limits, bool sse_first);

// ---- The conversation -----------------------------------------------------------------------

// initialize, notifications/initialized and tools/list (every page) over the channel; fills the
// result's protocol, server and tools fields, or returns why it failed. `started` is when the
// server was started (its first answer is due within the start limit); `explain_problem` words a
// transport problem met while waiting for a method.
std::optional<Failure> converse(Channel& channel, Result& result, const Limits& limits, Clock::time_point started,
                                const std::function<Failure(const Problem&, std::string_view)>& explain_problem);

// The explanation of a transport problem while waiting for `method`; `wait_status` is the
// command's, once it ended.
Failure explain(const Problem& problem, std::string_view method, const Target& target, const Limits& limits,
                const Channel& channel, const std::optional<int>& wait_status, bool has_stderr);

// "Claude Code"
std::string tool_name(model::Tool tool);

}  // namespace probe
