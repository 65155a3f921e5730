// The desktop toolkit, loaded when the window opens. The program is linked without GTK and
// WebKitGTK, whose ~170 libraries would otherwise be loaded and relocated by every command
// (`corvane search` among them) at a cost of about 100 ms and 50 MB. Each toolkit function the
// window uses has an entry here, private to the program, that jumps through a pointer filled from
// the libraries by `load_gui_library`.
#include <string>

#include "dynload/dynload.h"
#include "window/gui_library.h"

// Every GTK, GDK, GLib and WebKitGTK function the window code calls. A missing one fails the
// link with "undefined reference", so the list cannot fall behind the code.
#define CORVANE_GUI_FUNCTIONS(X) \
    X(g_action_get_type) X(g_action_map_add_action) X(g_action_map_get_type) X(g_application_activate) \
    X(g_application_get_dbus_connection) X(g_application_get_is_remote) X(g_application_get_type) \
    X(g_application_register) X(g_clear_error) X(g_dbus_connection_flush_sync) X(g_filename_to_uri) X(g_free) \
    X(g_main_loop_new) X(g_main_loop_quit) X(g_main_loop_run) X(g_main_loop_unref) X(g_menu_append) \
    X(g_menu_model_get_type) X(g_menu_new) X(g_object_unref) X(g_set_application_name) X(g_set_prgname) \
    X(g_signal_connect_data) X(g_simple_action_new) X(g_source_attach) X(g_source_new) X(g_source_set_name) \
    X(g_source_set_ready_time) X(g_source_unref) X(g_type_check_instance_cast) X(g_type_check_instance_is_a) \
    X(gdk_drag_context_get_selected_action) X(gdk_screen_get_rgba_visual) X(gdk_window_get_display) \
    X(gdk_window_get_frame_extents) X(gdk_window_get_state) X(gdk_x11_display_get_type) X(gtk_application_new) \
    X(gtk_application_set_accels_for_action) X(gtk_application_set_app_menu) \
    X(gtk_application_window_get_type) X(gtk_application_window_new) \
    X(gtk_application_window_set_show_menubar) X(gtk_bin_get_child) X(gtk_bin_get_type) X(gtk_container_add) \
    X(gtk_container_get_type) X(gtk_drag_begin_with_coordinates) X(gtk_event_box_get_type) \
    X(gtk_event_box_new) X(gtk_event_box_set_above_child) X(gtk_event_box_set_visible_window) \
    X(gtk_init_check) X(gtk_overlay_add_overlay) X(gtk_overlay_get_type) X(gtk_overlay_new) \
    X(gtk_selection_data_set_uris) X(gtk_show_uri_on_window) X(gtk_target_list_add_uri_targets) \
    X(gtk_target_list_new) X(gtk_target_list_unref) X(gtk_widget_add_events) X(gtk_widget_get_scale_factor) \
    X(gtk_widget_get_screen) X(gtk_widget_get_type) X(gtk_widget_get_visible) X(gtk_widget_get_window) \
    X(gtk_widget_hide) X(gtk_widget_queue_draw) X(gtk_widget_realize) X(gtk_widget_set_app_paintable) \
    X(gtk_widget_set_halign) X(gtk_widget_set_margin_bottom) X(gtk_widget_set_margin_start) \
    X(gtk_widget_set_size_request) X(gtk_widget_set_valign) X(gtk_widget_set_visual) X(gtk_widget_show) \
    X(gtk_window_get_size) X(gtk_window_get_type) X(gtk_window_move) X(gtk_window_present) \
    X(gtk_window_set_decorated) X(gtk_window_set_default_size) X(gtk_window_set_geometry_hints) \
    X(gtk_window_set_keep_above) X(gtk_window_set_resizable) X(gtk_window_set_title) \
    X(webkit_navigation_action_get_request) X(webkit_navigation_policy_decision_get_navigation_action) \
    X(webkit_navigation_policy_decision_get_type) X(webkit_policy_decision_ignore) \
    X(webkit_policy_decision_use) X(webkit_settings_set_user_agent_with_application_details) \
    X(webkit_uri_request_get_uri) X(webkit_web_view_get_settings) X(webkit_web_view_get_type) \
    X(webkit_web_view_get_uri) X(webkit_web_view_load_uri) X(webkit_web_view_new) \
    X(webkit_web_view_set_background_color)

extern "C" {
#define CORVANE_GUI_POINTER(name) CORVANE_DYNLOAD_POINTER(gui, name)
CORVANE_GUI_FUNCTIONS(CORVANE_GUI_POINTER)
#undef CORVANE_GUI_POINTER
}

#define CORVANE_GUI_ENTRY(name) CORVANE_DYNLOAD_ENTRY(gui, name)
CORVANE_GUI_FUNCTIONS(CORVANE_GUI_ENTRY)
#undef CORVANE_GUI_ENTRY

namespace window {

std::expected<void, std::string> load_gui_library() {
#define CORVANE_GUI_SLOT(name) CORVANE_DYNLOAD_SLOT(gui, name)
    static const dynload::Slot slots[] = {CORVANE_GUI_FUNCTIONS(CORVANE_GUI_SLOT)};
#undef CORVANE_GUI_SLOT
    // Opened once, by whichever thread asks first. WebKitGTK brings GTK, GDK and GLib with it;
    // their functions are found through it.
    static const auto loaded = dynload::open_library("libwebkit2gtk-4.1.so.0", true, slots,
                                                     "The window needs WebKitGTK (libwebkit2gtk-4.1): ",
                                                     "The window's toolkit lacks ");
    return loaded;
}

}  // namespace window
