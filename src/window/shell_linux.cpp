// The window shell on Linux: GTK 3 windows holding WebKitGTK web views, one GtkApplication for
// the menu, Ctrl+Q and one instance per desktop session, and a GLib source that drains the
// command queue on the main thread.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <vector>

#include "window/gui_library.h"
#include "window/shell.h"

namespace window {

namespace {

constexpr const char* application_id = "app.velmora.Velmora";
constexpr const char* program_name = "velmora";

std::string no_display_text() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const bool has_x11 = x11 && *x11;
    const bool has_wayland = wayland && *wayland;
    std::string cause;
    if (!has_x11 && !has_wayland) {
        cause = "There is no display to open the window on (DISPLAY and WAYLAND_DISPLAY are not set).";
    } else {
        cause = std::string("Could not open the display \"") + (has_wayland ? wayland : x11) + "\".";
    }
    return cause + " Run `corvane serve` and open the address it prints in a browser.";
}

// Commands posted from any thread, drained on the main thread by a GLib source that posting wakes.
class CommandQueue {
public:
    explicit CommandQueue(GSource* source) : source_(source) {}
    ~CommandQueue() { g_source_unref(source_); }
    CommandQueue(const CommandQueue&) = delete;
    CommandQueue& operator=(const CommandQueue&) = delete;

    bool post(server::UiCommand command) {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        commands_.push_back(command);
        g_source_set_ready_time(source_, 0);  // thread-safe; wakes the main context
        return true;
    }
    std::deque<server::UiCommand> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(commands_, {});
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        commands_.clear();
    }
    void wake() {
        std::lock_guard lock(mutex_);
        if (!closed_) g_source_set_ready_time(source_, 0);
    }

private:
    std::mutex mutex_;
    std::deque<server::UiCommand> commands_;
    bool closed_ = false;
    GSource* source_;
};

class GtkShell;

struct QueueSource {
    GSource base;
    GtkShell* shell;
};

class GtkShellWindow final : public Window {
public:
    GtkShellWindow(GtkShell& shell, GtkWindow* window, GtkOverlay* overlay) : shell_(shell), window_(window), overlay_(overlay) {}

    std::expected<void, std::string> create_web_view(const std::string& url, Rgba background) override;
    void redraw() override { gtk_widget_queue_draw(GTK_WIDGET(window_)); }
    void show() override { gtk_widget_show(GTK_WIDGET(window_)); }
    void hide() override { gtk_widget_hide(GTK_WIDGET(window_)); }
    void show_web_view() override {
        if (view_) gtk_widget_show(GTK_WIDGET(view_));
    }
    void hide_web_view() override {
        if (view_) gtk_widget_hide(GTK_WIDGET(view_));
    }
    bool visible() const override { return gtk_widget_get_visible(GTK_WIDGET(window_)); }
    bool minimised() const override {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
        return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
    }
    void focus() override { gtk_window_present(window_); }
    std::optional<Point> outer_position() const override {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
        // Wayland does not tell a window where it is.
        if (!gdk || !GDK_IS_X11_DISPLAY(gdk_window_get_display(gdk))) return std::nullopt;
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        const double scale = scale_factor();
        return Point{static_cast<std::int32_t>(frame.x * scale), static_cast<std::int32_t>(frame.y * scale)};
    }
    Size frame_size() const override {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
        if (!gdk) {
            int width = 0, height = 0;
            gtk_window_get_size(window_, &width, &height);
            return {static_cast<double>(width), static_cast<double>(height)};
        }
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        return {static_cast<double>(frame.width), static_cast<double>(frame.height)};
    }
    double scale_factor() const override { return gtk_widget_get_scale_factor(GTK_WIDGET(window_)); }
    void move_to(Point physical) override {
        const double scale = scale_factor();
        gtk_window_move(window_, static_cast<int>(physical.x / scale), static_cast<int>(physical.y / scale));
    }
    std::string web_view_address() const override {
        const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
        return uri ? uri : "";
    }
    void* native() const override { return window_; }

    GtkWindow* gtk_window() const { return window_; }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);

private:
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);

    GtkShell& shell_;
    GtkWindow* window_;
    GtkOverlay* overlay_;
    WebKitWebView* view_ = nullptr;
    std::string service_url_;
};

class GtkShell final : public Shell {
public:
    GtkShell(GtkApplication* app, bool remote) : app_(app), remote_(remote) {
        static GSourceFuncs funcs = {nullptr, nullptr, &GtkShell::dispatch, nullptr, nullptr, nullptr};
        GSource* source = g_source_new(&funcs, sizeof(QueueSource));
        reinterpret_cast<QueueSource*>(source)->shell = this;
        g_source_set_name(source, "velmora-commands");
        g_source_attach(source, nullptr);
        queue_ = std::make_shared<CommandQueue>(source);
        g_signal_connect(app_, "activate", G_CALLBACK(&GtkShell::on_activate), this);
        opener_ = [this](const std::string& url) {
            GError* error = nullptr;
            GtkWindow* parent = main_ ? static_cast<GtkWindow*>(main_->native()) : nullptr;
            if (!gtk_show_uri_on_window(parent, url.c_str(), GDK_CURRENT_TIME, &error)) g_clear_error(&error);
        };
    }

    bool another_instance_runs() const override { return remote_; }

    int hand_over() override {
        g_application_activate(G_APPLICATION(app_));
        if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_))) {
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        }
        return 0;
    }

    server::UiHandle poster() override {
        return server::UiHandle([queue = queue_](server::UiCommand command) { return queue->post(command); });
    }

    void install_menu(const std::string& quit_label) override {
        GSimpleAction* quit = g_simple_action_new("quit", nullptr);
        g_signal_connect(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
                             static_cast<GtkShell*>(self)->quit(0);
                         }),
                         this);
        g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(quit));
        g_object_unref(quit);
        const char* accels[] = {"<Primary>q", nullptr};
        gtk_application_set_accels_for_action(app_, "app.quit", accels);
        // Shown where the desktop shows application menus; Ctrl+Q works in every window regardless.
        GMenu* menu = g_menu_new();
        g_menu_append(menu, quit_label.c_str(), "app.quit");
        gtk_application_set_app_menu(app_, G_MENU_MODEL(menu));
        g_object_unref(menu);
    }

    std::expected<Window*, std::string> create_window(const WindowSettings& settings) override {
        GtkWidget* widget = gtk_application_window_new(app_);
        if (!widget) return std::unexpected(std::string("Could not create a window."));
        GtkWindow* window = GTK_WINDOW(widget);
        gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(widget), FALSE);
        gtk_window_set_title(window, settings.title.c_str());
        GtkWidget* overlay = gtk_overlay_new();
        gtk_container_add(GTK_CONTAINER(window), overlay);
        const int width = static_cast<int>(settings.inner_size.width);
        const int height = static_cast<int>(settings.inner_size.height);
        if (settings.resizable) {
            gtk_window_set_default_size(window, width, height);
        } else {
            gtk_widget_set_size_request(overlay, width, height);
            gtk_window_set_resizable(window, FALSE);
        }
        if (settings.min_inner_size) {
            GdkGeometry geometry{};
            geometry.min_width = static_cast<int>(settings.min_inner_size->width);
            geometry.min_height = static_cast<int>(settings.min_inner_size->height);
            gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
        }
        if (settings.transparent) {
            if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) {
                gtk_widget_set_visual(widget, visual);
            }
            gtk_widget_set_app_paintable(widget, TRUE);
        }
        gtk_window_set_decorated(window, settings.decorations);
        gtk_window_set_keep_above(window, settings.always_on_top);
        if (settings.position) gtk_window_move(window, settings.position->x, settings.position->y);
        auto shell_window = std::make_unique<GtkShellWindow>(*this, window, GTK_OVERLAY(overlay));
        g_signal_connect(widget, "delete-event", G_CALLBACK(&GtkShellWindow::on_delete), shell_window.get());
        gtk_widget_show(overlay);
        // Realised even while hidden, so it has a place the system knows before it is first shown.
        gtk_widget_realize(widget);
        if (settings.visible) gtk_widget_show(widget);
        windows_.push_back(std::move(shell_window));
        return windows_.back().get();
    }

    void set_main_window(Window* window) override { main_ = window; }
    void set_external_opener(ExternalOpener opener) override { opener_ = std::move(opener); }
    void open_outside(const std::string& url) {
        if (opener_) opener_(url);
    }

    int run(std::function<void(const Event&)> handler) override {
        handler_ = std::move(handler);
        loop_ = g_main_loop_new(nullptr, FALSE);
        queue_->wake();  // commands posted while the windows were being made
        g_main_loop_run(loop_);
        queue_->close();
        g_main_loop_unref(loop_);
        loop_ = nullptr;
        handler_ = nullptr;
        return status_;
    }

    void quit(int status) override {
        status_ = status;
        if (loop_) g_main_loop_quit(loop_);
    }

    void deliver(const Event& event) {
        if (handler_) handler_(event);
    }

private:
    static gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
        auto* shell = reinterpret_cast<QueueSource*>(source)->shell;
        if (!shell->handler_) return G_SOURCE_CONTINUE;  // kept until the loop runs
        g_source_set_ready_time(source, -1);
        for (const auto command : shell->queue_->take()) shell->deliver(command);
        return G_SOURCE_CONTINUE;
    }

    static void on_activate(GApplication*, gpointer self) {
        auto* shell = static_cast<GtkShell*>(self);
        if (shell->main_) shell->main_->focus();
    }

    GtkApplication* app_;
    bool remote_;
    std::shared_ptr<CommandQueue> queue_;
    std::vector<std::unique_ptr<GtkShellWindow>> windows_;
    Window* main_ = nullptr;
    ExternalOpener opener_;
    std::function<void(const Event&)> handler_;
    GMainLoop* loop_ = nullptr;
    int status_ = 0;
};

std::expected<void, std::string> GtkShellWindow::create_web_view(const std::string& url, Rgba background) {
    GtkWidget* widget = webkit_web_view_new();
    if (!widget) return std::unexpected(std::string("Could not create a web view."));
    view_ = WEBKIT_WEB_VIEW(widget);
    service_url_ = url;
    const GdkRGBA colour{background.r / 255.0, background.g / 255.0, background.b / 255.0, background.a / 255.0};
    webkit_web_view_set_background_color(view_, &colour);
    // The page tells the window from a browser by this name in the user agent, to say how to
    // start Velmora again when its service has stopped.
    webkit_settings_set_user_agent_with_application_details(webkit_web_view_get_settings(view_), "Velmora", nullptr);
    g_signal_connect(widget, "decide-policy", G_CALLBACK(&GtkShellWindow::on_decide_policy), this);
    gtk_container_add(GTK_CONTAINER(overlay_), widget);
    gtk_widget_show(widget);
    webkit_web_view_load_uri(view_, url.c_str());
    return {};
}

gboolean GtkShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* window = static_cast<GtkShellWindow*>(self);
    window->shell_.deliver(CloseRequested{window});
    return TRUE;  // windows are hidden, never destroyed
}

gboolean GtkShellWindow::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer self_pointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // WebKit's own handling
    auto* self = static_cast<GtkShellWindow*>(self_pointer);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri ? uri : "";
    switch (navigation_for(self->service_url_, target)) {
    case Navigation::Stay:
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // No second window of the service: the page opens where it was asked from.
            webkit_policy_decision_ignore(decision);
            webkit_web_view_load_uri(view, target.c_str());
        } else {
            webkit_policy_decision_use(decision);
        }
        break;
    case Navigation::OpenOutside:
        webkit_policy_decision_ignore(decision);
        self->shell_.open_outside(target);
        break;
    case Navigation::Refuse:
        webkit_policy_decision_ignore(decision);
        break;
    }
    return TRUE;
}

}  // namespace

std::expected<std::unique_ptr<Shell>, std::string> Shell::create() {
    if (auto loaded = load_gui_library(); !loaded) return std::unexpected(loaded.error());
    g_set_prgname(program_name);
    g_set_application_name("Velmora");
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(no_display_text());

    GError* error = nullptr;
    GtkApplication* app = gtk_application_new(application_id, G_APPLICATION_DEFAULT_FLAGS);
    if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
        // The session bus refused the name: run as a single instance of our own.
        g_clear_error(&error);
        g_object_unref(app);
        app = gtk_application_new(application_id, G_APPLICATION_NON_UNIQUE);
        if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
            std::string text = error ? error->message : "Could not start the application.";
            g_clear_error(&error);
            return std::unexpected(text);
        }
    }
    auto shell = std::make_unique<GtkShell>(app, g_application_get_is_remote(G_APPLICATION(app)));
    return shell;
}

}  // namespace window
