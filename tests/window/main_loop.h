// For tests that run the window in their own process: finding a toplevel window by its title and
// polling a condition on the GTK main loop.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace main_loop {

inline GtkWindow* toplevel(const std::string& title) {
    GtkWindow* found = nullptr;
    GList* list = gtk_window_list_toplevels();
    for (GList* item = list; item; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        if (const char* t = gtk_window_get_title(window); t && title == t) found = window;
    }
    g_list_free(list);
    return found;
}

// Runs `check` on the main loop every 50 ms until it returns true.
inline void every_tick(std::function<bool()> check) {
    auto* callback = new std::function<bool()>(std::move(check));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 50,
        [](gpointer data) -> gboolean { return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE; },
        callback, [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
}

}  // namespace main_loop
