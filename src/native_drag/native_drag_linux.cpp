// The drag card on GTK: an input-only event box over the card's rectangle that starts a GTK drag
// of the bundle folder's file URI on the press itself.
#include <gtk/gtk.h>
#include <unistd.h>

#include <string>

#include "native_drag/native_drag.h"

namespace native_drag {

namespace {

class GtkDragCard final : public DragCard {
public:
    GtkDragCard(server::UiHandle ui, std::string uri) : ui_(std::move(ui)), uri_(std::move(uri)) {}
    ~GtkDragCard() override {
        if (targets_) gtk_target_list_unref(targets_);
    }

    void attach(GtkWidget* box) {
        targets_ = gtk_target_list_new(nullptr, 0);
        gtk_target_list_add_uri_targets(targets_, 0);
        g_signal_connect(box, "button-press-event", G_CALLBACK(&GtkDragCard::on_press), this);
        g_signal_connect(box, "drag-data-get", G_CALLBACK(&GtkDragCard::on_data_get), this);
        g_signal_connect(box, "drag-begin", G_CALLBACK(&GtkDragCard::on_begin), this);
        g_signal_connect(box, "drag-failed", G_CALLBACK(&GtkDragCard::on_failed), this);
        g_signal_connect(box, "drag-end", G_CALLBACK(&GtkDragCard::on_end), this);
    }

private:
    // The drag starts at the press, without waiting for the pointer to move.
    static gboolean on_press(GtkWidget* box, GdkEventButton* event, gpointer self_pointer) {
        auto* self = static_cast<GtkDragCard*>(self_pointer);
        if (event->button != GDK_BUTTON_PRIMARY || event->type != GDK_BUTTON_PRESS) return FALSE;
        gtk_drag_begin_with_coordinates(box, self->targets_, GDK_ACTION_COPY, GDK_BUTTON_PRIMARY,
                                        reinterpret_cast<GdkEvent*>(event), static_cast<int>(event->x),
                                        static_cast<int>(event->y));
        return TRUE;
    }
    static void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer self_pointer) {
        auto* self = static_cast<GtkDragCard*>(self_pointer);
        gchar* uris[] = {self->uri_.data(), nullptr};
        gtk_selection_data_set_uris(data, uris);
    }
    static void on_begin(GtkWidget*, GdkDragContext*, gpointer self_pointer) {
        static_cast<GtkDragCard*>(self_pointer)->failed_ = false;
    }
    static gboolean on_failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer self_pointer) {
        static_cast<GtkDragCard*>(self_pointer)->failed_ = true;
        return FALSE;
    }
    // A refused drop changes nothing; an accepted one hides the guide (a closed loop ignores it).
    static void on_end(GtkWidget*, GdkDragContext* context, gpointer self_pointer) {
        auto* self = static_cast<GtkDragCard*>(self_pointer);
        if (self->failed_ || gdk_drag_context_get_selected_action(context) == 0) return;
        self->ui_.post(server::UiCommand::HideAccessGuide);
    }

    server::UiHandle ui_;
    std::string uri_;
    GtkTargetList* targets_ = nullptr;
    bool failed_ = false;
};

std::optional<std::filesystem::path> running_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path;
}

}  // namespace

std::unique_ptr<DragCard> install(window::Window& access_window, server::UiHandle ui) {
    const auto bundle = bundle_to_drag(running_executable(), ::gettid() == ::getpid());
    if (!bundle) return nullptr;
    return lay_card(access_window, std::move(ui), *bundle);
}

std::unique_ptr<DragCard> lay_card(window::Window& access_window, server::UiHandle ui,
                                   const std::filesystem::path& bundle) {
    gchar* uri = g_filename_to_uri(bundle.c_str(), nullptr, nullptr);
    if (!uri) return nullptr;
    std::string uri_text = uri;
    g_free(uri);
    uri_text += '/';  // a folder

    auto* window = static_cast<GtkWindow*>(access_window.native());
    GtkWidget* content = window ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
    if (!content || !GTK_IS_OVERLAY(content)) return nullptr;

    // Input only: the page's own card stays visible beneath it.
    GtkWidget* box = gtk_event_box_new();
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(box), FALSE);
    gtk_event_box_set_above_child(GTK_EVENT_BOX(box), TRUE);
    gtk_widget_set_halign(box, GTK_ALIGN_START);
    gtk_widget_set_valign(box, GTK_ALIGN_END);
    gtk_widget_set_margin_start(box, card_frame.x);
    gtk_widget_set_margin_bottom(box, card_frame.y);
    gtk_widget_set_size_request(box, card_frame.width, card_frame.height);
    gtk_widget_add_events(box, GDK_BUTTON_PRESS_MASK);

    auto card = std::make_unique<GtkDragCard>(std::move(ui), std::move(uri_text));
    card->attach(box);
    gtk_overlay_add_overlay(GTK_OVERLAY(content), box);
    gtk_widget_show(box);
    return card;
}

}  // namespace native_drag
