// `corvane` as a desktop program on a private X display: its window, how it ends, one instance per
// desktop, and the start-up failures.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "desktop.h"
#include "testing/fixture_home.h"

namespace {

using namespace std::chrono_literals;

const std::string main_title = "Velmora \u2014 The Viziv Azadido Zeduvad";
const std::string guide_title = "Velmora access";

std::string corvane() { return std::string(CORVANE_BINARY_DIR) + "/corvane"; }

struct Desktop : ::testing::Test {
    desktop::VirtualDisplay display;
    testing_support::FixtureHome home;
    std::filesystem::path err_file = home.root() / "stderr.txt";

    void SetUp() override {
        if (!std::filesystem::exists(corvane())) GTEST_SKIP() << "corvane not built";
        ASSERT_TRUE(display.ok()) << "Xvfb or dbus-daemon did not start";
    }
    desktop::Program start(const std::filesystem::path& err, std::vector<std::string> env = {}) {
        if (env.empty()) env = desktop::window_env(display, home.root());
        return desktop::Program({corvane()}, env, err);
    }
    std::string err_text() { return desktop::read_file(err_file); }
};

TEST_F(Desktop, WindowShowsThePageAndClosingItEndsWithZero) {
    auto app = start(err_file);
    desktop::XClient x(display.display());
    ASSERT_TRUE(x.ok());
    const auto window = x.wait_for(main_title, 60s);
    ASSERT_TRUE(window) << err_text();
    EXPECT_EQ(x.size(*window), std::make_pair(1120, 780));
    EXPECT_EQ(x.min_size(*window), std::make_pair(760, 560));
    EXPECT_TRUE(err_text().starts_with("Corvane\nhttp://127.0.0.1:")) << err_text();

    // The page has drawn once the window shows more than a few colours.
    EXPECT_TRUE(desktop::wait_until([&] { return x.colours(*window) > 8; }, 60s)) << "the page did not draw";
    EXPECT_TRUE(x.screenshot(*window, std::filesystem::path(CORVANE_BINARY_DIR) / "screenshots" / "window.png"));

    // The guide exists from the start, hidden; a close request on it leaves the application running.
    const auto guide = x.find(guide_title);
    ASSERT_TRUE(guide);
    EXPECT_FALSE(x.viewable(*guide));
    x.request_close(*guide);
    EXPECT_FALSE(app.wait(1500ms)) << "a close request on the guide ended the program";
    EXPECT_TRUE(x.viewable(*window));

    x.request_close(*window);
    EXPECT_EQ(app.wait(20s), 0) << err_text();
}

TEST_F(Desktop, CtrlQEndsWithZero) {
    auto app = start(err_file);
    desktop::XClient x(display.display());
    const auto window = x.wait_for(main_title, 60s);
    ASSERT_TRUE(window) << err_text();
    x.type_ctrl(*window, XK_q);
    EXPECT_EQ(app.wait(20s), 0) << err_text();
}

TEST_F(Desktop, SecondStartBringsTheFirstForwardAndEnds) {
    auto first = start(err_file);
    desktop::XClient x(display.display());
    const auto window = x.wait_for(main_title, 60s);
    ASSERT_TRUE(window) << err_text();
    x.focus_root();

    const auto second_err = home.root() / "second-stderr.txt";
    auto second = start(second_err);
    EXPECT_EQ(second.wait(30s), 0) << desktop::read_file(second_err);
    EXPECT_EQ(desktop::read_file(second_err), "") << "the second start ran a service of its own";
    EXPECT_TRUE(desktop::wait_until([&] { return x.focus() == *window; }, 10s)) << "the first window was not raised";
    EXPECT_TRUE(first.running());
    x.request_close(*window);
    EXPECT_EQ(first.wait(20s), 0);
}

// Holds a listening socket on 127.0.0.1:port when it is free (when it is not, someone else holds it).
struct HeldPort {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    explicit HeldPort(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int on = 1;  // over connections of earlier tests still in TIME_WAIT
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~HeldPort() {
        if (fd >= 0) ::close(fd);
    }
};

TEST_F(Desktop, NoFreePortStopsBeforeAnyWindow) {
    std::vector<std::unique_ptr<HeldPort>> held;
    for (int port = 47321; port <= 47330; ++port) held.push_back(std::make_unique<HeldPort>(port));
    auto app = start(err_file);
    desktop::XClient x(display.display());
    bool window_seen = false;
    desktop::wait_until([&] {
        window_seen = window_seen || x.find(main_title).has_value();
        return !app.running();
    }, 60s);
    EXPECT_EQ(app.wait(0ms), 1);
    EXPECT_FALSE(window_seen);
    const std::string err = err_text();
    EXPECT_TRUE(err.starts_with("Corvane stopped: Could not bind a local port: ")) << err;
    EXPECT_TRUE(err.ends_with("\n") && std::count(err.begin(), err.end(), '\n') == 1) << err;
}

TEST_F(Desktop, WithoutADisplayItNamesTheCauseAndSuggestsServe) {
    struct Case {
        const char* display;
        std::string text;
    };
    const Case cases[] = {
        {nullptr,
         "Corvane stopped: There is no display to open the window on (DISPLAY and WAYLAND_DISPLAY are not set). "
         "Run `corvane serve` and open the address it prints in a browser.\n"},
        {":4242",
         "Corvane stopped: Could not open the display \":4242\". "
         "Run `corvane serve` and open the address it prints in a browser.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display ? c.display : "unset");
        std::vector<std::string> env;
        for (auto& e : desktop::window_env(display, home.root())) {
            if (!e.starts_with("DISPLAY=")) env.push_back(e);
        }
        if (c.display) env.push_back(std::string("DISPLAY=") + c.display);
        auto app = start(err_file, env);
        EXPECT_EQ(app.wait(30s), 1);
        EXPECT_EQ(err_text(), c.text);
        EXPECT_FALSE(home.exists(home.paths().store)) << "the service started";
    }
}

}  // namespace
