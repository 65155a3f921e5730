// The window shell: native windows holding one web view each, the application menu, and the
// event loop that other threads reach only by posting `UiCommand` values. One implementation file
// per platform (shell_linux.cpp on GTK 3 + WebKitGTK); everything here is used on the main thread
// except the posting handle.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "server/server.h"

namespace window {

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
};

struct WindowSettings {
    std::string title;
    Size inner_size;
    std::optional<Size> min_inner_size;
    std::optional<Point> position;  // logical points; the system chooses when unset
    bool resizable = true;
    bool visible = true;
    bool transparent = false;
    bool decorations = true;
    bool always_on_top = false;
};

class Shell;

// A top-level window with its web view. Owned by the shell; lives until the process ends.
class Window {
public:
    virtual ~Window() = default;
    // Puts a web view at `url` into the window as its whole content.
    virtual std::expected<void, std::string> create_web_view(const std::string& url, Rgba background) = 0;
    virtual void redraw() = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void show_web_view() = 0;
    virtual void hide_web_view() = 0;
    virtual bool visible() const = 0;
    virtual bool minimised() const = 0;
    virtual void focus() = 0;
    // The outer (frame) position in physical pixels, when the system tells it.
    virtual std::optional<Point> outer_position() const = 0;
    // The outer (frame) size in logical points, title bar and border included.
    virtual Size frame_size() const = 0;
    virtual double scale_factor() const = 0;
    // Moves the window's outer position, in physical pixels.
    virtual void move_to(Point physical) = 0;
    // The address the web view shows now (empty before it has one).
    virtual std::string web_view_address() const = 0;
    // The platform's own window object (GtkWindow* on Linux), for the drag card.
    virtual void* native() const = 0;
};

// What the event loop hands to the application's handler.
struct CloseRequested {
    Window* window;
};
using Event = std::variant<server::UiCommand, CloseRequested>;

// Opens a link that leaves the service's origin outside the window (the desktop's handler).
using ExternalOpener = std::function<void(const std::string& url)>;

class Shell {
public:
    // Connects to the display and creates the event loop and its posting handle. Fails with a text
    // naming the cause when there is no display to show a window on.
    static std::expected<std::unique_ptr<Shell>, std::string> create();
    virtual ~Shell() = default;

    // Whether another instance of the application already runs on this desktop; `hand_over`
    // then asks it to come to the front and gives the exit status for this process.
    virtual bool another_instance_runs() const = 0;
    virtual int hand_over() = 0;

    // A handle that queues a command for the event loop and wakes it, from any thread. Posting
    // fails once the loop has ended.
    virtual server::UiHandle poster() = 0;

    // The application menu: one item, `quit_label`, bound to Ctrl+Q.
    virtual void install_menu(const std::string& quit_label) = 0;
    virtual std::expected<Window*, std::string> create_window(const WindowSettings& settings) = 0;
    // The window brought to the front when another start of the application asks for it.
    virtual void set_main_window(Window* window) = 0;

    // Links that leave the service's origin go here (the desktop's default handler unless replaced).
    virtual void set_external_opener(ExternalOpener opener) = 0;

    // Runs the event loop, handing every posted command and close request to `handler`, until
    // `quit`; after that, posting fails. Returns the status given to `quit`.
    virtual int run(std::function<void(const Event&)> handler) = 0;
    virtual void quit(int status) = 0;
};

// Where the guide goes over a main window at `outer` (physical pixels) whose frame measures
// `frame` points at `scale`: horizontally centred and ending at the main window's bottom, for a
// guide of 560 x 320 physical pixels; each subtraction stops at 0.
Point guide_position(Point outer, Size frame, double scale);

// The guide page's address: the origin of `service_url` + "/access-handoff", keeping its query
// (the per-start secret) when it has one.
std::string guide_url(std::string_view service_url);

// "scheme://host:port" of `url`, lower-cased scheme and host; empty when it has none.
std::string origin_of(std::string_view url);

// What a navigation of the web view to `target` does: stay in the window (same origin as the
// service), go to the desktop's browser (another http or https address), or nothing at all.
enum class Navigation { Stay, OpenOutside, Refuse };
Navigation navigation_for(std::string_view service_url, std::string_view target);

}  // namespace window
