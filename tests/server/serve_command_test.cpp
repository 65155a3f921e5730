// `corvane serve` as a process: the three start-up lines, service.json, the private data
// folder, another account's refusal, and the exit on a signal. Every wait has a bound and the
// child is ended on every path, failures included.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "server/routes.h"
#include "service_fixture.h"

extern char** environ;

namespace {

using testing_support::ServiceAddress;

const std::string& program() {
    static const std::string path = std::string(CORVANE_BINARY_DIR) + "/corvane";
    return path;
}

// A running `corvane serve`, killed and reaped when the test ends however it ends.
struct Child {
    pid_t pid = -1;
    int err = -1;  // read end of its standard error

    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (err >= 0) ::close(err);
    }

    // Reads standard error until `lines` line feeds arrived, the stream ended or the time ran out.
    std::string read_lines(int lines, std::chrono::seconds limit = std::chrono::seconds(120)) const {
        std::string text;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (lines > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{err, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char c;
            if (::read(err, &c, 1) != 1) break;
            text.push_back(c);
            if (c == '\n') --lines;
        }
        return text;
    }

    // The exit status, or -1 when it did not end within the limit (it is then killed).
    int wait_exit(std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
};

// Starts the program with HOME set to `home` and no other tool locations.
void spawn_serve(Child& child, const std::filesystem::path& home) {
    ASSERT_TRUE(std::filesystem::exists(program())) << program() << " is not built";
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env_text{"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    char serve[] = "serve";
    char* argv[] = {const_cast<char*>(program().c_str()), serve, nullptr};
    const int spawned = posix_spawn(&child.pid, program().c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    child.err = pipe_fds[0];
    if (spawned != 0) child.pid = -1;
    ASSERT_GT(child.pid, 0) << "could not start " << program();
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST(ServeCommand, AnnouncesServesAndExitsZeroOnSigterm) {
    testing_support::FixtureHome home;
    Child child;
    ASSERT_NO_FATAL_FAILURE(spawn_serve(child, home.root()));
    const std::string lines = child.read_lines(3);
    const auto store = home.paths().store;
    ASSERT_EQ(lines.rfind("Corvane\nhttp://127.0.0.1:", 0), 0u) << lines;
    EXPECT_TRUE(lines.ends_with("\n" + store.string() + "\n")) << lines;
    const auto url = lines.substr(8, lines.find('\n', 8) - 8);
    const auto address = testing_support::parse_service_address(url);
    ASSERT_TRUE(address) << url;
    EXPECT_GE(address->port, 47321);
    EXPECT_LE(address->port, 47330);
    EXPECT_EQ(address->token.size(), 64u);
    EXPECT_EQ(address->token.find_first_not_of("0123456789abcdef"), std::string::npos) << address->token;

    // Other programs of the same user find it in service.json.
    const auto service_file = store / "service.json";
    const auto service = nlohmann::json::parse(home.read(service_file), nullptr, false);
    EXPECT_EQ(service, (nlohmann::json{{"pid", child.pid},
                                       {"token", address->token},
                                       {"url", "http://127.0.0.1:" + std::to_string(address->port)}}));
    EXPECT_EQ(mode_of(service_file), 0600);
    EXPECT_EQ(mode_of(store), 0700);

    auto client = testing_support::token_client(*address);
    auto overview = client.Get("/api/overview");
    ASSERT_TRUE(overview);
    EXPECT_EQ(overview->status, 200);
    auto close = client.Post("/api/access/handoff/close", "", "application/json");
    ASSERT_TRUE(close);
    EXPECT_EQ(nlohmann::json::parse(close->body)["error"], "Velmora's access guide is no longer available.");

    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(child.wait_exit(), 0);
    EXPECT_FALSE(home.exists(service_file)) << "a clean exit removes service.json";
}

TEST(ServeCommand, NarrowsALooserDataFolderAndReplacesAStaleServiceFile) {
    testing_support::FixtureHome home;
    const auto store = home.paths().store;
    home.write(store / "registry.json", "{\"entries\": []}\n");
    home.write(store / "session-index.db", "");
    home.write(store / "service.json", "{\"pid\": 1, \"token\": \"old\", \"url\": \"http://127.0.0.1:1\"}\n");
    home.write(store / "backups" / "1" / "settings.json", "{}\n");
    std::filesystem::permissions(store, std::filesystem::perms(0755));
    for (const char* name : {"registry.json", "session-index.db", "service.json"}) {
        std::filesystem::permissions(store / name, std::filesystem::perms(0644));
    }

    Child child;
    ASSERT_NO_FATAL_FAILURE(spawn_serve(child, home.root()));
    const std::string lines = child.read_lines(3);
    ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3) << lines;
    const auto address = testing_support::parse_service_address(lines.substr(8, lines.find('\n', 8) - 8));
    ASSERT_TRUE(address) << lines;

    EXPECT_EQ(mode_of(store), 0700);
    for (const char* name : {"registry.json", "session-index.db", "service.json"}) EXPECT_EQ(mode_of(store / name), 0600) << name;
    EXPECT_EQ(nlohmann::json::parse(home.read(store / "service.json"))["token"], address->token);
    // Backups hold copies of the tools' files, secrets included: private like the rest.
    EXPECT_EQ(mode_of(store / "backups"), 0700);
    EXPECT_EQ(mode_of(store / "backups" / "1" / "settings.json"), 0600);

    ::kill(child.pid, SIGINT);
    EXPECT_EQ(child.wait_exit(), 0);
}

// Every route as a request without the token, with the status another account must get.
struct Probe {
    std::string request;
    int expected;
    std::string what;
};

std::vector<Probe> probes_without_token(int port) {
    std::vector<Probe> probes;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& route : server::route_table()) {
        std::string path = route.pattern;
        if (const auto at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, "x");
        std::string request = route.method + " " + path + " HTTP/1.1\r\n" + host + "Connection: close\r\n";
        if (route.method != "GET") request += "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
        else request += "\r\n";
        // An open route answers without the token; the fonts answer by name, and "x" names none.
        const int open_status = route.pattern == "/fonts/{id}" ? 404 : 200;
        probes.push_back({request, route.open ? open_status : 401, route.method + " " + path});
    }
    probes.push_back({"GET /?token=0123 HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 401, "GET /?token=<guess>"});
    return probes;
}

TEST(ServeCommand, AnotherAccountGetsNoAnswerButRefusals) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another account needs root; the no-token path is tested in-process";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    testing_support::FixtureHome home;
    // Only the data folder's own mode keeps the other account out, not the throw-away home's.
    std::filesystem::permissions(home.root(), std::filesystem::perms(0755));
    Child child;
    ASSERT_NO_FATAL_FAILURE(spawn_serve(child, home.root()));
    const std::string lines = child.read_lines(3);
    const auto address = testing_support::parse_service_address(lines.substr(8, lines.find('\n', 8) - 8));
    ASSERT_TRUE(address) << lines;
    EXPECT_EQ(mode_of(home.paths().store.parent_path()), 0755);

    // Everything the other account's process needs is prepared here: after fork it makes
    // system calls only.
    const auto probes = probes_without_token(address->port);
    const std::string service_file = (home.paths().store / "service.json").string();
    const std::string store_folder = home.paths().store.string();
    std::vector<std::array<char, 13>> answers(probes.size());
    int results[2];
    ASSERT_EQ(::pipe(results), 0);
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        ::close(results[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
        char opened[2] = {::open(service_file.c_str(), O_RDONLY) < 0 && errno == EACCES ? 'n' : 'y',
                          ::open(store_folder.c_str(), O_RDONLY | O_DIRECTORY) < 0 && errno == EACCES ? 'n' : 'y'};
        (void)!::write(results[1], opened, 2);
        for (std::size_t i = 0; i < probes.size(); ++i) {
            char answer[13] = {};
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<std::uint16_t>(address->port));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                ::send(fd, probes[i].request.data(), probes[i].request.size(), MSG_NOSIGNAL) > 0) {
                timeval limit{30, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                std::size_t have = 0;
                while (have < 12) {
                    const auto n = ::recv(fd, answer + have, 12 - have, 0);
                    if (n <= 0) break;
                    have += static_cast<std::size_t>(n);
                }
            }
            ::close(fd);
            (void)!::write(results[1], answer, 13);
        }
        ::_exit(0);
    }
    ::close(results[1]);
    char opened[2] = {};
    ASSERT_EQ(::read(results[0], opened, 2), 2);
    EXPECT_EQ(opened[0], 'n') << "service.json is readable by another account";
    EXPECT_EQ(opened[1], 'n') << "the data folder can be listed by another account";
    for (auto& answer : answers) ASSERT_EQ(::read(results[0], answer.data(), 13), 13);
    ::close(results[0]);
    int status = 0;
    ::waitpid(other, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (std::size_t i = 0; i < probes.size(); ++i) {
        const std::string line(answers[i].data());
        EXPECT_EQ(line, "HTTP/1.1 " + std::to_string(probes[i].expected)) << probes[i].what;
    }

    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(child.wait_exit(), 0);
}

TEST(ServeCommand, StartUpFailureStopsWithStatusOne) {
    testing_support::FixtureHome home;
    home.write(home.paths().store.parent_path(), "a file where the data folder's parent should be");
    Child child;
    ASSERT_NO_FATAL_FAILURE(spawn_serve(child, home.root()));
    const std::string text = child.read_lines(1);
    EXPECT_EQ(text.rfind("Corvane stopped: ", 0), 0u) << text;
    EXPECT_EQ(child.wait_exit(), 1);
}

}  // namespace
