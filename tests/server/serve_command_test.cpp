// `corvane serve` as a process: the three start-up lines, the service, and the exit on a signal.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "service_fixture.h"

extern char** environ;

namespace {

struct Child {
    pid_t pid = -1;
    int err = -1;  // read end of its standard error
};

// Starts the program with HOME set to `home` and no other tool locations.
Child spawn_serve(const std::filesystem::path& home) {
    Child child;
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return child;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env_text{"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    const std::string program = std::string(CORVANE_BINARY_DIR) + "/corvane";
    char serve[] = "serve";
    char* argv[] = {const_cast<char*>(program.c_str()), serve, nullptr};
    if (posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv, env.data()) != 0) child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    child.err = pipe_fds[0];
    return child;
}

// Reads standard error until `lines` line feeds arrived or the stream ended.
std::string read_lines(int fd, int lines) {
    std::string text;
    char c;
    while (lines > 0 && ::read(fd, &c, 1) == 1) {
        text.push_back(c);
        if (c == '\n') --lines;
    }
    return text;
}

int wait_status(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ServeCommand, AnnouncesServesAndExitsZeroOnSigterm) {
    if (!std::filesystem::exists(std::string(CORVANE_BINARY_DIR) + "/corvane")) GTEST_SKIP() << "corvane not built";
    testing_support::FixtureHome home;
    auto child = spawn_serve(home.root());
    ASSERT_GT(child.pid, 0);
    const std::string lines = read_lines(child.err, 3);
    const auto store = home.paths().store.string();
    ASSERT_EQ(lines.rfind("Corvane\nhttp://127.0.0.1:", 0), 0u) << lines;
    EXPECT_TRUE(lines.ends_with("\n" + store + "\n")) << lines;
    const auto url = lines.substr(8, lines.find('\n', 8) - 8);
    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    EXPECT_GE(port, 47321);
    EXPECT_LE(port, 47330);

    httplib::Client client("127.0.0.1", port);
    auto overview = client.Get("/api/overview");
    ASSERT_TRUE(overview);
    EXPECT_EQ(overview->status, 200);
    auto close = client.Post("/api/access/handoff/close", "", "application/json");
    ASSERT_TRUE(close);
    EXPECT_EQ(nlohmann::json::parse(close->body)["error"], "Velmora's access guide is no longer available.");

    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(wait_status(child.pid), 0);
    ::close(child.err);
}

TEST(ServeCommand, StartUpFailureStopsWithStatusOne) {
    if (!std::filesystem::exists(std::string(CORVANE_BINARY_DIR) + "/corvane")) GTEST_SKIP() << "corvane not built";
    testing_support::FixtureHome home;
    home.write(home.paths().store.parent_path(), "a file where the data folder's parent should be");
    auto child = spawn_serve(home.root());
    ASSERT_GT(child.pid, 0);
    const std::string text = read_lines(child.err, 1);
    EXPECT_EQ(text.rfind("Corvane stopped: ", 0), 0u) << text;
    EXPECT_EQ(wait_status(child.pid), 1);
    ::close(child.err);
}

}  // namespace
