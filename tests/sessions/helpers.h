// Small builders for session fixtures: transcript lines of each tool and an OpenCode database.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fixture_home.h"

namespace sessions_test {

// Each JSON value is dumped compactly and ended with a newline, the last one included, giving one
// transcript line per value.
inline std::string jsonl(const std::vector<nlohmann::json>& lines) {
    std::string out;
    for (const auto& line : lines) out += line.dump() + "\n";
    return out;
}

// The role is also used as the line's type, every line shares one fixed timestamp, and "cwd" is
// added only when a non-empty directory is given.
inline nlohmann::json claude_line(std::string_view role, std::string_view text, std::string_view cwd = {}) {
    nlohmann::json line = {{"type", role},
                           {"message", {{"role", role}, {"content", text}}},
                           {"timestamp", "2024-01-02T03:04:05Z"}};
    if (!cwd.empty()) line["cwd"] = cwd;
    return line;
}

// The text sits in a one-element content array under "payload". Its part type is input_text for
// "user" and output_text for any other role.
inline nlohmann::json codex_line(std::string_view role, std::string_view text) {
    return {{"timestamp", "2024-01-02T03:04:05.000Z"},
            {"type", "response_item"},
            {"payload",
             {{"type", "message"},
              {"role", role},
              {"content", nlohmann::json::array({{{"type", role == "user" ? "input_text" : "output_text"},
                                                   {"text", text}}})}}}};
}

// The line carries no timestamp field, only the role and a one-part text content.
inline nlohmann::json cursor_line(std::string_view role, std::string_view text) {
    return {{"role", role}, {"message", {{"content", nlohmann::json::array({{{"type", "text"}, {"text", text}}})}}}};
}

// Sets a file's modification time (seconds).
inline void set_mtime(const std::filesystem::path& path, std::int64_t seconds) {
    // Access and modification time get the same value; a failing utime is not reported.
    struct utimbuf times {};
    times.actime = static_cast<time_t>(seconds);
    times.modtime = static_cast<time_t>(seconds);
    ::utime(path.c_str(), &times);
}

// An OpenCode database with the tables and columns the program reads.
class OpenCodeDb {
public:
    // Creates the parent folders first, since sqlite3_open makes only the file. It then creates
    // the four tables and ignores every result code.
    explicit OpenCodeDb(const std::filesystem::path& file) {
        std::filesystem::create_directories(file.parent_path());
        sqlite3_open(file.c_str(), &db_);
        exec("CREATE TABLE session (id TEXT PRIMARY KEY, title TEXT, directory TEXT, time_created INTEGER,"
             " time_updated INTEGER);"
             "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, data TEXT);"
             "CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, data TEXT,"
             " time_created INTEGER);"
             "CREATE TABLE session_input (session_id TEXT, prompt TEXT, delivery TEXT);");
    }
    ~OpenCodeDb() { sqlite3_close(db_); }

    void session(std::string_view id, std::string_view title, std::string_view directory, std::int64_t created_ms,
                 std::int64_t updated_ms) {
        // Texts are bound before numbers, matching the column order: id, title and directory, then
        // the two millisecond times.
        run("INSERT INTO session VALUES (?1, ?2, ?3, ?4, ?5)", {std::string(id), std::string(title), std::string(directory)},
            {created_ms, updated_ms});
    }
    // One message with one text part.
    void message(std::string_view session, std::string_view id, std::string_view role, std::string_view text,
                 std::int64_t time_ms) {
        // The message row stores only the role as JSON. The text goes to a part row whose id is
        // the message id with "p" in front, so each message id must be new in its database.
        run("INSERT INTO message VALUES (?1, ?2, ?3)",
            {std::string(id), std::string(session), nlohmann::json{{"role", role}}.dump()}, {});
        run("INSERT INTO part VALUES (?1, ?2, ?3, ?4, ?5)",
            {"p" + std::string(id), std::string(id), std::string(session),
             nlohmann::json{{"type", "text"}, {"text", text}}.dump()},
            {time_ms});
    }
    void input(std::string_view session, std::string_view prompt) {
        // The delivery column is always written as an empty string.
        run("INSERT INTO session_input VALUES (?1, ?2, '')", {std::string(session), std::string(prompt)}, {});
    }
    // Runs one or more statements without reading results; the tests use it for transactions and
    // hand-written rows.
    void exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

private:
    // Binds all texts first, from parameter 1, then all numbers after them, so each statement must
    // list its text columns before its integer ones. SQLITE_TRANSIENT makes SQLite copy each text,
    // and the statement runs a single step.
    void run(const char* sql, const std::vector<std::string>& texts, const std::vector<std::int64_t>& numbers) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db_, sql, -1, &st, nullptr);
        int i = 1;
        for (const auto& t : texts) sqlite3_bind_text(st, i++, t.c_str(), -1, SQLITE_TRANSIENT);
        for (const auto n : numbers) sqlite3_bind_int64(st, i++, n);
        sqlite3_step(st);
        sqlite3_finalize(st);
    }
    sqlite3* db_ = nullptr;
};

// Sets an environment variable for a scope and restores the old value after.
class EnvGuard {
public:
    EnvGuard(const char* name, const std::optional<std::string>& value) : name_(name) {
        // The old value is copied before anything changes. An empty optional unsets the variable
        // instead of setting it.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    // Puts back the saved value, or unsets the variable when there was none.
    ~EnvGuard() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the guard.
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace sessions_test
