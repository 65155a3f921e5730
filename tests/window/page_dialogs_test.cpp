// The real page in the window, over a running `corvane serve`, on a private X display: a removal
// asks in the page's own dialog (WebKit's box never shows), and once the service stops the page
// says how to start Velmora again in the words of the window.
// Before X11's headers, whose macros (None, Success) clash with their names.
#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop.h"
#include "main_loop.h"
#include "main/app.h"
#include "testing/fixture_home.h"
#include "window/shell.h"

namespace {

using namespace std::chrono_literals;

const std::string main_title = "Velmora \u2014 The Viziv Azadido Zeduvad";

using main_loop::every_tick;
using main_loop::toplevel;

// One script run in the page at a time; its value comes back as text on a later tick.
struct PageScript {
    bool running = false;
    bool done = false;
    std::string value;

    // Starts `code` unless a script is still running; true once its value is in `value`.
    bool run(WebKitWebView* view, const std::string& code) {
        if (done) {
            done = running = false;
            return true;
        }
        if (running) return false;
        running = true;
        webkit_web_view_evaluate_javascript(
            view, code.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* object, GAsyncResult* result, gpointer self) {
                auto* script = static_cast<PageScript*>(self);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
                if (value) {
                    gchar* text = jsc_value_to_string(value);
                    script->value = text ? text : "";
                    g_free(text);
                    g_object_unref(value);
                } else {
                    script->value = std::string("error: ") + (error ? error->message : "unknown");
                    g_clear_error(&error);
                }
                script->done = true;
            },
            this);
        return false;
    }
};

// WebKit's own box for alert, confirm and prompt: counted, and never shown.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer count) {
    ++*static_cast<int*>(count);
    return TRUE;
}

TEST(PageInWindow, RemovalAsksInThePageAndAStoppedServiceIsSaidInTheWindowsWords) {
    if (!desktop::first_display_user()) GTEST_SKIP() << "needs a process of its own (run it alone, as CTest does)";
    const std::string corvane = std::string(CORVANE_BINARY_DIR) + "/corvane";
    if (!std::filesystem::exists(corvane)) GTEST_SKIP() << "corvane not built";
    desktop::VirtualDisplay display;
    ASSERT_TRUE(display.ok());
    testing_support::FixtureHome home;
    home.write(".codex/config.toml", "[mcp_servers.docs]\ncommand = \"docs-server\"\n");
    const auto env = desktop::window_env(display, home.root());
    for (const auto& entry : env) {
        const auto equals = entry.find('=');
        const auto name = entry.substr(0, equals);
        if (name != "PATH" && name != "LANG") ::setenv(name.c_str(), entry.c_str() + equals + 1, 1);
    }

    // The service, and the address it prints on its second line.
    const auto err_file = home.root() / "serve-stderr.txt";
    desktop::Program service({corvane, "serve"}, env, err_file);
    std::string url;
    ASSERT_TRUE(desktop::wait_until([&] {
        const std::string err = desktop::read_file(err_file);
        const auto first = err.find('\n');
        const auto second = first == std::string::npos ? first : err.find('\n', first + 1);
        if (second == std::string::npos) return false;
        url = err.substr(first + 1, second - first - 1);
        return true;
    }, 60s)) << desktop::read_file(err_file);

    auto shell = window::Shell::create();
    ASSERT_TRUE(shell) << shell.error();
    desktop::XClient x(display.display());
    ASSERT_TRUE(x.ok());
    const auto shots = std::filesystem::path(CORVANE_BINARY_DIR) / "screenshots";

    int native_dialogs = 0;
    WebKitWebView* view = nullptr;
    PageScript script;
    int step = 0;
    std::string agent, question, after_cancel, lost;
    // A picture is taken a moment after what it shows is in the page, once WebKit has painted it.
    auto shot_at = desktop::Clock::time_point::max();
    const auto painted = [&] { return desktop::Clock::now() >= shot_at; };
    const auto deadline = desktop::Clock::now() + 120s;
    bool timed_out = false;
    every_tick([&]() -> bool {
        GtkWindow* main = toplevel(main_title);
        if (!main) return false;
        if (desktop::Clock::now() > deadline) {
            timed_out = true;
            gtk_window_close(main);
            return true;
        }
        if (!view) {
            view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(gtk_bin_get_child(GTK_BIN(main)))));
            g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), &native_dialogs);
        }
        const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(main)));
        switch (step) {
        case 0:  // the overview is drawn
            if (!script.run(view, "String(document.querySelector('#installs .install-card') !== null)")) return false;
            if (script.value == "true") ++step;
            return false;
        case 1:
            if (!script.run(view, "navigator.userAgent")) return false;
            agent = script.value;
            ++step;
            return false;
        case 2:  // "Remove" in the found server's menu, once the catalog shows it
            if (!script.run(view, R"((() => {
                  document.querySelector('.nav-button[data-page=catalog]').click();
                  const row = [...document.querySelectorAll('#catalog-list .row')]
                    .find((r) => r.querySelector('.name') && r.querySelector('.name').textContent === 'docs');
                  if (!row) return 'waiting';
                  row.querySelector('.menu-trigger').click();
                  [...row.querySelectorAll('.menu-item')].find((b) => b.textContent === 'Remove').click();
                  return 'asked';
                })())")) {
                return false;
            }
            if (script.value == "asked") ++step;
            return false;
        case 3:  // the page's dialog is open
            if (!script.run(view, R"((() => {
                  const dialog = document.getElementById('confirm');
                  return dialog && dialog.open ? document.getElementById('confirm-title').textContent : '';
                })())")) {
                return false;
            }
            if (script.value.empty()) return false;
            question = script.value;
            shot_at = desktop::Clock::now() + 700ms;
            ++step;
            return false;
        case 4:
            if (!painted()) return false;
            x.screenshot(xid, shots / "window-confirm.png");
            ++step;
            return false;
        case 5:
            if (!script.run(view, R"((() => {
                  document.querySelector('#confirm .confirm-cancel').click();
                  return String(document.getElementById('confirm').open);
                })())")) {
                return false;
            }
            after_cancel = script.value;
            service.end();
            ++step;
            return false;
        case 6:  // with the service gone, a scan says how to start Velmora again
            if (!script.run(view, R"((() => {
                  document.querySelector('.nav-button[data-page=library]').click();
                  const button = document.getElementById('scan-button');
                  if (!button.disabled) button.click();
                  const panel = document.getElementById('service-lost');
                  return panel.hidden ? '' : panel.querySelector('#service-lost-title').textContent + ' | ' +
                    panel.querySelector('#service-lost-how').textContent;
                })())")) {
                return false;
            }
            if (script.value.empty()) return false;
            lost = script.value;
            shot_at = desktop::Clock::now() + 700ms;
            ++step;
            return false;
        case 7:
            if (!painted()) return false;
            x.screenshot(xid, shots / "window-stopped.png");
            gtk_window_close(main);
            return true;
        }
        return true;
    });

    const auto status = app::open_window(**shell, url);
    ASSERT_TRUE(status) << status.error();
    EXPECT_FALSE(timed_out) << "stopped at step " << step << ": " << script.value;
    EXPECT_NE(agent.find("Velmora"), std::string::npos) << agent;
    EXPECT_EQ(question, "Remove docs from the tool settings where it was found?");
    EXPECT_EQ(after_cancel, "false");
    EXPECT_EQ(native_dialogs, 0);
    EXPECT_EQ(lost, "Velmora is not running. Start it again to continue. | Close this window and reopen Velmora.");
    EXPECT_EQ(home.read(".codex/config.toml"), "[mcp_servers.docs]\ncommand = \"docs-server\"\n");
}

}  // namespace
