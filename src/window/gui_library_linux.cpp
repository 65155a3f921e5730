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
#define CORVANE_GUI_FUNCTIONS(X, tag)                                                                            \
    X(tag, g_action_get_type) X(tag, g_action_map_add_action) X(tag, g_action_map_get_type)                      \
    X(tag, g_application_activate) X(tag, g_application_get_dbus_connection) X(tag, g_application_get_is_remote) \
    X(tag, g_application_get_type) X(tag, g_application_register) X(tag, g_clear_error)                          \
    X(tag, g_dbus_connection_flush_sync) X(tag, g_filename_to_uri) X(tag, g_free) X(tag, g_main_loop_new)        \
    X(tag, g_main_loop_quit) X(tag, g_main_loop_run) X(tag, g_main_loop_unref) X(tag, g_menu_append)             \
    X(tag, g_menu_model_get_type) X(tag, g_menu_new) X(tag, g_object_unref) X(tag, g_set_application_name)       \
    X(tag, g_set_prgname) X(tag, g_signal_connect_data) X(tag, g_simple_action_new) X(tag, g_source_attach)      \
    X(tag, g_source_new) X(tag, g_source_set_name) X(tag, g_source_set_ready_time) X(tag, g_source_unref)        \
    X(tag, g_type_check_instance_cast) X(tag, g_type_check_instance_is_a)                                        \
    X(tag, gdk_drag_context_get_selected_action) X(tag, gdk_screen_get_rgba_visual)                              \
    X(tag, gdk_window_get_display) X(tag, gdk_window_get_frame_extents) X(tag, gdk_window_get_state)             \
    X(tag, gdk_x11_display_get_type) X(tag, gtk_application_new) X(tag, gtk_application_set_accels_for_action)   \
    X(tag, gtk_application_set_app_menu) X(tag, gtk_application_window_get_type)                                 \
    X(tag, gtk_application_window_new) X(tag, gtk_application_window_set_show_menubar) X(tag, gtk_bin_get_child) \
    X(tag, gtk_bin_get_type) X(tag, gtk_container_add) X(tag, gtk_container_get_type)                            \
    X(tag, gtk_drag_begin_with_coordinates) X(tag, gtk_event_box_get_type) X(tag, gtk_event_box_new)             \
    X(tag, gtk_event_box_set_above_child) X(tag, gtk_event_box_set_visible_window) X(tag, gtk_init_check)        \
    X(tag, gtk_overlay_add_overlay) X(tag, gtk_overlay_get_type) X(tag, gtk_overlay_new)                         \
    X(tag, gtk_selection_data_set_uris) X(tag, gtk_show_uri_on_window) X(tag, gtk_target_list_add_uri_targets)   \
    X(tag, gtk_target_list_new) X(tag, gtk_target_list_unref) X(tag, gtk_widget_add_events)                      \
    X(tag, gtk_widget_get_scale_factor) X(tag, gtk_widget_get_screen) X(tag, gtk_widget_get_type)                \
    X(tag, gtk_widget_get_visible) X(tag, gtk_widget_get_window) X(tag, gtk_widget_hide)                         \
    X(tag, gtk_widget_queue_draw) X(tag, gtk_widget_realize) X(tag, gtk_widget_set_app_paintable)                \
    X(tag, gtk_widget_set_halign) X(tag, gtk_widget_set_margin_bottom) X(tag, gtk_widget_set_margin_start)       \
    X(tag, gtk_widget_set_size_request) X(tag, gtk_widget_set_valign) X(tag, gtk_widget_set_visual)              \
    X(tag, gtk_widget_show) X(tag, gtk_window_get_size) X(tag, gtk_window_get_type) X(tag, gtk_window_move)      \
    X(tag, gtk_window_present) X(tag, gtk_window_set_decorated) X(tag, gtk_window_set_default_size)              \
    X(tag, gtk_window_set_geometry_hints) X(tag, gtk_window_set_keep_above) X(tag, gtk_window_set_resizable)     \
    X(tag, gtk_window_set_title) X(tag, webkit_navigation_action_get_request)                                    \
    X(tag, webkit_navigation_policy_decision_get_navigation_action)                                              \
    X(tag, webkit_navigation_policy_decision_get_type) X(tag, webkit_policy_decision_ignore)                     \
    X(tag, webkit_policy_decision_use) X(tag, webkit_settings_set_user_agent_with_application_details)           \
    X(tag, webkit_uri_request_get_uri) X(tag, webkit_web_view_get_settings) X(tag, webkit_web_view_get_type)     \
    X(tag, webkit_web_view_get_uri) X(tag, webkit_web_view_load_uri) X(tag, webkit_web_view_new)                 \
    X(tag, webkit_web_view_set_background_color)

CORVANE_DYNLOAD_DEFINE(gui, CORVANE_GUI_FUNCTIONS)

namespace window {

std::expected<void, std::string> load_gui_library() {
    static const dynload::Slot slots[] = CORVANE_DYNLOAD_SLOTS(gui, CORVANE_GUI_FUNCTIONS);
    // Opened once, by whichever thread asks first. WebKitGTK brings GTK, GDK and GLib with it;
    // their functions are found through it.
    static const auto loaded = dynload::open_library("libwebkit2gtk-4.1.so.0", true, slots,
                                                     "The window needs WebKitGTK (libwebkit2gtk-4.1): ",
                                                     "The window's toolkit lacks ");
    return loaded;
}

}  // namespace window
