// The drag card on a private X display: pressing on the card and dropping on a window that takes
// files hands over the bundle folder and hides the guide; a drop nowhere changes nothing.
#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "desktop.h"
#include "native_drag/native_drag.h"
#include "testing/fixture_home.h"
#include "window/shell.h"

namespace {

using namespace std::chrono_literals;

struct Drop {
    std::vector<std::string> uris;
};

void on_drop(GtkWidget*, GdkDragContext* context, int, int, GtkSelectionData* data, guint, guint time, gpointer drop) {
    gchar** uris = gtk_selection_data_get_uris(data);
    for (gchar** u = uris; u && *u; ++u) static_cast<Drop*>(drop)->uris.emplace_back(*u);
    g_strfreev(uris);
    gtk_drag_finish(context, TRUE, FALSE, time);
}

TEST(DragCardOnDisplay, AcceptedDropHidesTheGuideARefusedOneChangesNothing) {
    if (!desktop::first_display_user()) GTEST_SKIP() << "needs a process of its own (run it alone, as CTest does)";
    desktop::VirtualDisplay display;
    ASSERT_TRUE(display.ok());
    testing_support::FixtureHome home;
    for (const auto& entry : desktop::window_env(display, home.root())) {
        const auto equals = entry.find('=');
        const auto name = entry.substr(0, equals);
        if (name != "PATH" && name != "LANG") ::setenv(name.c_str(), entry.c_str() + equals + 1, 1);
    }
    auto shell = window::Shell::create();
    ASSERT_TRUE(shell) << shell.error();

    window::WindowSettings settings;
    settings.title = "Velmora access";
    settings.inner_size = {560, 278};
    settings.position = window::Point{0, 0};
    settings.resizable = false;
    settings.decorations = false;
    auto guide = (*shell)->create_window(settings);
    ASSERT_TRUE(guide);

    std::vector<server::UiCommand> posted;
    const auto bundle = home.mkdir("Applications/My Tools/Velmora.app");
    auto card = native_drag::lay_card(**guide, server::UiHandle([&](server::UiCommand c) {
                                          posted.push_back(c);
                                          return true;
                                      }),
                                      bundle);
    ASSERT_TRUE(card);

    // A window that takes dropped files, to the right of the guide.
    Drop drop;
    GtkWidget* target = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(target), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(target), 300, 300);
    gtk_window_move(GTK_WINDOW(target), 800, 0);
    gtk_drag_dest_set(target, GTK_DEST_DEFAULT_ALL, nullptr, 0,
                      GDK_ACTION_COPY);
    gtk_drag_dest_add_uri_targets(target);
    g_signal_connect(target, "drag-data-received", G_CALLBACK(on_drop), &drop);
    gtk_widget_show(target);

    desktop::XClient x(display.display());
    ASSERT_TRUE(x.ok());
    // The pointer's path, one point per 40 ms tick: press on the card, move, release.
    struct Move {
        int x, y;
        int button;  // 1 press, -1 release, 0 move
    };
    std::vector<Move> path;
    const auto drag = [&](int to_x, int to_y) {
        path.push_back({168 + 181, 278 - 24 - 38, 0});  // the card's centre
        path.push_back({168 + 181, 278 - 24 - 38, 1});
        for (int i = 1; i <= 12; ++i) path.push_back({349 + (to_x - 349) * i / 12, 216 + (to_y - 216) * i / 12, 0});
        path.push_back({to_x, to_y, 0});
        path.push_back({to_x, to_y, -1});
        for (int i = 0; i < 25; ++i) path.push_back({to_x, to_y, 0});  // time for the drop to finish
    };
    drag(950, 150);  // onto the target
    const std::size_t first_drag = path.size();
    drag(600, 700);  // onto the bare screen
    std::size_t at = 0;
    std::size_t posted_after_first = 99;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    const auto deadline = desktop::Clock::now() + 60s;
    bool timed_out = false;
    const auto step = [&] {
        if (desktop::Clock::now() > deadline) {
            timed_out = true;
            return false;
        }
        const ::Window guide_x = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET((*guide)->native())));
        if (!x.viewable(guide_x) || !gtk_widget_get_mapped(target)) return true;  // not yet on screen
        if (at == first_drag) posted_after_first = posted.size();
        if (at == path.size()) return false;
        const Move& m = path[at++];
        XTestFakeMotionEvent(x.display(), DefaultScreen(x.display()), m.x, m.y, 0);
        if (m.button) XTestFakeButtonEvent(x.display(), 1, m.button > 0, 0);
        XFlush(x.display());
        return true;
    };
    struct Tick {
        GMainLoop* loop;
        std::function<bool()> step;
    } tick{loop, step};
    g_timeout_add(40, [](gpointer data) -> gboolean {
        auto* t = static_cast<Tick*>(data);
        if (t->step()) return G_SOURCE_CONTINUE;
        g_main_loop_quit(t->loop);
        return G_SOURCE_REMOVE;
    }, &tick);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);

    EXPECT_FALSE(timed_out);
    ASSERT_EQ(at, path.size()) << "the pointer's path did not finish";
    std::string expected = "file://" + bundle.string() + "/";
    expected.replace(expected.find(' '), 1, "%20");
    EXPECT_EQ(drop.uris, std::vector<std::string>{expected});
    EXPECT_EQ(posted_after_first, 1u);
    EXPECT_EQ(posted, std::vector<server::UiCommand>{server::UiCommand::HideAccessGuide});
}

}  // namespace
