// The window and its event loop inside this test process, on a private X display, over a small
// page server of the test's own: posted commands place, show and hide the guide, links leave
// the window, and posting fails once the loop has ended.
// Before X11's headers, whose macros (None, Success) clash with their names.
#include <gtest/gtest.h>
#include <httplib.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <mutex>
#include <set>

#include "desktop.h"
#include "main_loop.h"
#include "main/app.h"
#include "testing/fixture_home.h"
#include "window/shell.h"

namespace {

using namespace std::chrono_literals;

// The service's page with three links as large blocks, clicked by the test where they lie.
const char* page = R"(<!doctype html><html><head><style>
  body { margin: 0; background: #F7F1DE; }
  a { position: absolute; left: 0; width: 300px; height: 80px; display: block; background: #78A66A; }
</style></head><body>
<a id="out" style="top: 0" href="http://outside.example/page">out</a>
<a id="blank" style="top: 100px" href="https://docs.example.org/new" target="_blank">blank</a>
<a id="file" style="top: 200px" href="file:///etc/passwd">file</a>
<script>window.addEventListener("load", () => fetch("/loaded"));</script>
</body></html>)";

struct PageServer {
    httplib::Server http;
    std::thread thread;
    int port = 0;
    std::mutex mutex;
    std::vector<std::string> requests;  // path?query of each request
    std::atomic<bool> loaded{false};

    PageServer() {
        http.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex);
                std::string query;
                for (const auto& [key, value] : req.params) query += (query.empty() ? "?" : "&") + key + "=" + value;
                requests.push_back(req.path + query);
            }
            if (req.path == "/loaded") loaded = true;
            res.set_content(req.path == "/" ? page : "<!doctype html><p>guide</p>", "text/html");
        });
        port = http.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { http.listen_after_bind(); });
    }
    ~PageServer() {
        http.stop();
        thread.join();
    }
    bool requested(const std::string& what) {
        std::lock_guard lock(mutex);
        return std::ranges::find(requests, what) != requests.end();
    }
};

::Window x_window(GtkWindow* window) { return gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window))); }

using main_loop::every_tick;
using main_loop::toplevel;

TEST(WindowLoop, GuideFollowsPostedCommandsLinksLeaveAndPostingEndsWithTheLoop) {
    if (!desktop::first_display_user()) GTEST_SKIP() << "needs a process of its own (run it alone, as CTest does)";
    desktop::VirtualDisplay display;
    ASSERT_TRUE(display.ok());
    testing_support::FixtureHome home;
    for (const auto& entry : desktop::window_env(display, home.root())) {
        const auto equals = entry.find('=');
        const auto name = entry.substr(0, equals);
        if (name != "PATH" && name != "LANG") ::setenv(name.c_str(), entry.c_str() + equals + 1, 1);
    }
    PageServer server;
    ASSERT_GT(server.port, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/?token=t0k";

    auto shell = window::Shell::create();
    ASSERT_TRUE(shell) << shell.error();
    ASSERT_FALSE((*shell)->another_instance_runs());
    std::vector<std::string> opened_outside;
    (*shell)->set_external_opener([&](const std::string& link) { opened_outside.push_back(link); });
    auto ui = (*shell)->poster();

    // The steps, each waiting for the one before on the main loop; commands come from another thread.
    const auto post_from_thread = [&ui](server::UiCommand command) {
        bool posted = false;
        std::thread([&] { posted = ui.post(command); }).join();
        return posted;
    };
    int step = 0;
    int clicks = 0;
    auto next_click = desktop::Clock::now();
    desktop::XClient x(display.display());
    ASSERT_TRUE(x.ok());
    const auto deadline = desktop::Clock::now() + 90s;
    bool timed_out = false;
    std::pair<int, int> shown_at{-1, -1}, expected_at{-2, -2};
    bool shown = false, hidden_again = false, still_hidden = false;
    std::string main_address;
    every_tick([&]() -> bool {
        if (desktop::Clock::now() > deadline) {
            timed_out = true;
            gtk_window_close(toplevel("Velmora \u2014 The Viziv Azadido Zeduvad"));
            return true;
        }
        GtkWindow* main = toplevel("Velmora \u2014 The Viziv Azadido Zeduvad");
        GtkWindow* guide = toplevel("Velmora access");
        if (!main || !guide) return false;
        switch (step) {
        case 0:  // the page is there: click each link, one every half second
            if (!server.loaded) return false;
            if (desktop::Clock::now() < next_click) return false;
            if (clicks < 3) {
                x.click(x_window(main), 150, 40 + 100 * clicks++);
                next_click = desktop::Clock::now() + 500ms;
                return false;
            }
            EXPECT_TRUE(post_from_thread(server::UiCommand::ShowAccessGuide));
            ++step;
            return false;
        case 1: {  // shown over the lower middle of the main window
            if (!gtk_widget_get_visible(GTK_WIDGET(guide))) return false;
            GdkRectangle main_frame, guide_frame;
            gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(main)), &main_frame);
            gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(guide)), &guide_frame);
            if (guide_frame.x == 160 && guide_frame.y == 470) return false;  // not moved yet
            shown = true;
            shown_at = {guide_frame.x, guide_frame.y};
            const auto expected = window::guide_position({main_frame.x, main_frame.y},
                                                         {double(main_frame.width), double(main_frame.height)}, 1);
            expected_at = {expected.x, expected.y};
            EXPECT_TRUE(post_from_thread(server::UiCommand::HideAccessGuide));
            ++step;
            return false;
        }
        case 2:
            if (gtk_widget_get_visible(GTK_WIDGET(guide))) return false;
            hidden_again = true;
            EXPECT_TRUE(post_from_thread(server::UiCommand::HideAccessGuide));  // already hidden: nothing changes
            ++step;
            return false;
        case 3: {
            still_hidden = !gtk_widget_get_visible(GTK_WIDGET(guide));
            GtkWidget* view = gtk_bin_get_child(GTK_BIN(gtk_bin_get_child(GTK_BIN(main))));
            if (const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view))) main_address = uri;
            gtk_window_close(main);  // the close button
            return true;
        }
        }
        return true;
    });

    const auto status = app::open_window(**shell, url);
    ASSERT_TRUE(status) << status.error();
    EXPECT_FALSE(timed_out) << "stopped at step " << step;
    EXPECT_EQ(*status, 0);

    EXPECT_TRUE(shown);
    EXPECT_EQ(shown_at, expected_at);
    EXPECT_TRUE(hidden_again);
    EXPECT_TRUE(still_hidden);

    // The window stayed on the service; http and https links went to the desktop's browser.
    EXPECT_EQ(main_address, url);
    EXPECT_EQ(opened_outside, (std::vector<std::string>{"http://outside.example/page", "https://docs.example.org/new"}));
    EXPECT_TRUE(server.requested("/?token=t0k"));
    EXPECT_TRUE(server.requested("/access-handoff?token=t0k"));

    // Once the loop has ended, every posting handle fails.
    EXPECT_FALSE(ui.post(server::UiCommand::HideAccessGuide));
    EXPECT_FALSE((*shell)->poster().post(server::UiCommand::ShowAccessGuide));
}

}  // namespace
