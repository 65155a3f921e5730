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

    // What the card's own widget and the target see, so each step waits for the one before.
    struct Seen {
        int began = 0, ended = 0, motions = 0;
    } seen;
    GtkWidget* overlay = gtk_bin_get_child(GTK_BIN((*guide)->native()));
    GList* children = gtk_container_get_children(GTK_CONTAINER(overlay));
    ASSERT_TRUE(children);
    GtkWidget* card_widget = GTK_WIDGET(g_list_last(children)->data);
    g_list_free(children);
    g_signal_connect_after(card_widget, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer s) {
                               ++static_cast<Seen*>(s)->began;
                           }), &seen);
    g_signal_connect_after(card_widget, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer s) {
                               ++static_cast<Seen*>(s)->ended;
                           }), &seen);
    g_signal_connect(target, "drag-motion", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, int, int, guint, gpointer s) {
                         ++static_cast<Seen*>(s)->motions;
                         return FALSE;
                     }), &seen);

    // Two drags from the card's centre: onto the target, then onto the bare screen. Each tick
    // (30 ms) takes one step once what the step waits for has happened.
    const int card_x = 168 + 181, card_y = 278 - 24 - 38;
    const std::pair<int, int> ends[] = {{950, 150}, {600, 700}};
    int drag = 0, phase = 0, moves = 0, waited = 0;
    std::size_t posted_after_first = 99;
    bool timed_out = false;
    const auto deadline = desktop::Clock::now() + 60s;
    const auto pointer = [&](int px, int py, int button = 0) {
        XTestFakeMotionEvent(x.display(), DefaultScreen(x.display()), px, py, 0);
        if (button) XTestFakeButtonEvent(x.display(), 1, button > 0, 0);
        XFlush(x.display());
    };
    const auto step = [&]() -> bool {
        if (desktop::Clock::now() > deadline) {
            timed_out = true;
            return false;
        }
        const auto [to_x, to_y] = ends[drag];
        switch (phase) {
        case 0: {  // both windows on screen, and a moment to settle
            const ::Window guide_x = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET((*guide)->native())));
            if (!x.viewable(guide_x) || !gtk_widget_get_mapped(target) || ++waited < 10) return true;
            pointer(card_x, card_y);
            ++phase;
            return true;
        }
        case 1:  // press on the card
            pointer(card_x, card_y, 1);
            ++phase;
            return true;
        case 2:  // the drag has begun: move towards the end
            if (seen.began <= drag) return true;
            ++moves;
            pointer(card_x + (to_x - card_x) * moves / 12, card_y + (to_y - card_y) * moves / 12);
            if (moves == 12) ++phase;
            return true;
        case 3:  // over the target, wait until it has seen the drag; then let go
            if (drag == 0 && seen.motions == 0) {
                pointer(to_x + (moves++ % 2), to_y);
                return true;
            }
            pointer(to_x, to_y, -1);
            ++phase;
            return true;
        case 4:  // the drag has ended
            if (seen.ended <= drag) return true;
            if (drag == 0) posted_after_first = posted.size();
            if (++drag == 2) return false;
            phase = 0;
            moves = waited = 0;
            return true;
        }
        return false;
    };
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    struct Tick {
        GMainLoop* loop;
        std::function<bool()> step;
    } tick{loop, step};
    g_timeout_add(30, [](gpointer data) -> gboolean {
        auto* t = static_cast<Tick*>(data);
        if (t->step()) return G_SOURCE_CONTINUE;
        g_main_loop_quit(t->loop);
        return G_SOURCE_REMOVE;
    }, &tick);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);

    ASSERT_FALSE(timed_out) << "stopped in drag " << drag << " at phase " << phase;
    std::string expected = "file://" + bundle.string() + "/";
    expected.replace(expected.find(' '), 1, "%20");
    EXPECT_EQ(drop.uris, std::vector<std::string>{expected});
    EXPECT_EQ(posted_after_first, 1u);
    EXPECT_EQ(posted, std::vector<server::UiCommand>{server::UiCommand::HideAccessGuide});
}

}  // namespace
