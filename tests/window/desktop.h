// A private desktop for window tests: an Xvfb display and a D-Bus session bus started by the test
// and ended with it, programs run in their own process group with time limits, and an X client
// that finds, measures, photographs and closes windows.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "window/gui_library.h"

namespace desktop {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The program loads the toolkit when its window opens; these tests call it themselves too.
inline const bool toolkit_loaded = window::load_gui_library().has_value();

// Polls `ready` every 50 ms until it holds or `limit` passes.
inline bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!ready()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// One line from `fd`, or nothing when none comes within `limit`.
inline std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
    std::string line;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char c;
        if (::read(fd, &c, 1) != 1) return std::nullopt;
        if (c == '\n') return line;
        line.push_back(c);
    }
}

// A program in its own process group; every process of the group is killed when it goes away.
class Program {
public:
    Program() = default;
    Program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::filesystem::path& err_file = "/dev/null", int out_fd = -1) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
        else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        std::vector<char*> args, environment;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& e : env) environment.push_back(const_cast<char*>(e.c_str()));
        environment.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), environment.data()) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    Program(Program&& other) noexcept : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}
    Program& operator=(Program&& other) noexcept {
        end();
        pid_ = std::exchange(other.pid_, -1);
        status_ = other.status_;
        return *this;
    }
    ~Program() { end(); }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    bool running() {
        if (status_) return false;
        int status = 0;
        if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return pid_ > 0;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        ::kill(-pid_, SIGKILL);  // whatever it left behind in its group
        return false;
    }
    // The exit status, or nothing when it still runs after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        wait_until([this] { return !running(); }, limit);
        return status_;
    }
    // Asks the group to end, then kills what is left after two seconds.
    void end() {
        if (pid_ <= 0) return;
        if (running()) {
            ::kill(-pid_, SIGTERM);
            wait(2s);
        }
        ::kill(-pid_, SIGKILL);
        if (!status_) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Xvfb on a display number it picks itself, and a session bus of its own that starts no services
// (nothing it could start, such as the accessibility bus, runs outside the test or in the real home).
class VirtualDisplay {
public:
    VirtualDisplay() {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvane-display-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) return;
        folder_ = pattern;
        std::ofstream(folder_ / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:dir=" << folder_.string() << "</listen>"
               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        display_ = start_with_fd({"Xvfb", "-displayfd", "", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"},
                                 2, xvfb_);
        if (!display_.empty()) display_ = ":" + display_;
        bus_ = start_with_fd({"dbus-daemon", "--config-file=" + (folder_ / "bus.conf").string(), "--nofork", ""}, 3,
                             bus_daemon_, "--print-address=");
    }
    ~VirtualDisplay() {
        bus_daemon_.end();
        xvfb_.end();
        std::error_code ec;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
    }
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    bool ok() const { return !display_.empty() && !bus_.empty(); }
    const std::string& display() const { return display_; }
    const std::string& bus() const { return bus_; }

private:
    // Starts `argv` with its argument `slot` naming a pipe it writes one line to, and reads that line.
    std::string start_with_fd(std::vector<std::string> argv, std::size_t slot, Program& program,
                              const std::string& prefix = "") {
        int fds[2];
        if (::pipe(fds) != 0) return {};
        argv[slot] = prefix + std::to_string(fds[1]);
        std::vector<std::string> env{"HOME=" + folder_.string(), "XDG_RUNTIME_DIR=" + folder_.string(),
                                     "PATH=/usr/local/bin:/usr/bin:/bin"};
        // The write end stays open in the child only (posix_spawn keeps inherited descriptors).
        program = Program(argv, env);
        ::close(fds[1]);
        auto line = read_line(fds[0], 15s);
        ::close(fds[0]);
        return line.value_or("");
    }

    std::filesystem::path folder_;
    Program xvfb_, bus_daemon_;
    std::string display_, bus_;
};

// GTK connects to one display per process: a test that drives windows in this process needs the
// process to itself (CTest runs each test alone; a run of the whole binary skips the later ones).
inline bool first_display_user() {
    static bool used = false;
    return !std::exchange(used, true);
}

// Environment for a window program on `display`: a fresh home, the display's bus, and WebKit's
// sandbox off only where it cannot run (as root, in a container).
inline std::vector<std::string> window_env(const VirtualDisplay& display, const std::filesystem::path& home) {
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    std::vector<std::string> env{"HOME=" + home.string(),
                                 "PATH=/usr/local/bin:/usr/bin:/bin",
                                 "DISPLAY=" + display.display(),
                                 "DBUS_SESSION_BUS_ADDRESS=" + display.bus(),
                                 "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                 "NO_AT_BRIDGE=1",
                                 "GDK_BACKEND=x11",
                                 "LANG=C.UTF-8"};
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    if (::geteuid() == 0) env.emplace_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
    return env;
}

// The X side of the tests: finding windows by title, their size, key presses and close requests.
class XClient {
public:
    explicit XClient(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
    ~XClient() {
        if (d_) XCloseDisplay(d_);
    }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;
    bool ok() const { return d_ != nullptr; }
    ::Display* display() const { return d_; }

    // The top-level window titled `title` (its _NET_WM_NAME), if any.
    std::optional<::Window> find(const std::string& title) {
        ::Window root_return, parent;
        ::Window* children = nullptr;
        unsigned count = 0;
        std::optional<::Window> found;
        if (!XQueryTree(d_, DefaultRootWindow(d_), &root_return, &parent, &children, &count)) return std::nullopt;
        for (unsigned i = 0; i < count && !found; ++i) {
            if (name(children[i]) == title) found = children[i];
        }
        if (children) XFree(children);
        return found;
    }
    std::optional<::Window> wait_for(const std::string& title, std::chrono::milliseconds limit) {
        std::optional<::Window> window;
        wait_until([&] { return (window = find(title)) && viewable(*window); }, limit);
        return window;
    }

    std::string name(::Window window) {
        const Atom net_wm_name = XInternAtom(d_, "_NET_WM_NAME", False);
        const Atom utf8 = XInternAtom(d_, "UTF8_STRING", False);
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        std::string text;
        if (XGetWindowProperty(d_, window, net_wm_name, 0, 1024, False, utf8, &type, &format, &items, &after, &data) ==
                Success &&
            data) {
            text.assign(reinterpret_cast<char*>(data), items);
            XFree(data);
        }
        return text;
    }
    bool viewable(::Window window) {
        XWindowAttributes a;
        return XGetWindowAttributes(d_, window, &a) && a.map_state == IsViewable;
    }
    std::pair<int, int> size(::Window window) {
        XWindowAttributes a{};
        XGetWindowAttributes(d_, window, &a);
        return {a.width, a.height};
    }
    // The smallest size the window asks the window manager to allow.
    std::pair<int, int> min_size(::Window window) {
        XSizeHints hints{};
        long supplied = 0;
        if (!XGetWMNormalHints(d_, window, &hints, &supplied) || !(hints.flags & PMinSize)) return {0, 0};
        return {hints.min_width, hints.min_height};
    }
    std::pair<int, int> position(::Window window) {
        int x = 0, y = 0;
        ::Window child;
        XTranslateCoordinates(d_, window, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
        return {x, y};
    }

    // What a window manager sends when the user clicks the close button.
    void request_close(::Window window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(d_, window, False, NoEventMask, &event);
        XFlush(d_);
    }

    // Ctrl+<key> typed on the keyboard into `window`.
    void type_ctrl(::Window window, KeySym key) {
        XSetInputFocus(d_, window, RevertToParent, CurrentTime);
        XSync(d_, False);
        const KeyCode control = XKeysymToKeycode(d_, XK_Control_L);
        const KeyCode code = XKeysymToKeycode(d_, key);
        XTestFakeKeyEvent(d_, control, True, 0);
        XTestFakeKeyEvent(d_, code, True, 0);
        XTestFakeKeyEvent(d_, code, False, 0);
        XTestFakeKeyEvent(d_, control, False, 0);
        XSync(d_, False);
    }

    // A left click at (x, y) inside `window`.
    void click(::Window window, int x, int y) {
        const auto [left, top] = position(window);
        XTestFakeMotionEvent(d_, DefaultScreen(d_), left + x, top + y, 0);
        XTestFakeButtonEvent(d_, 1, True, 0);
        XTestFakeButtonEvent(d_, 1, False, 0);
        XFlush(d_);
    }

    ::Window focus() {
        ::Window focused = None;
        int revert;
        XGetInputFocus(d_, &focused, &revert);
        return focused;
    }
    void focus_root() {
        XSetInputFocus(d_, PointerRoot, RevertToPointerRoot, CurrentTime);
        XSync(d_, False);
    }

    // The window's pixels, row by row (RGB).
    std::vector<unsigned char> pixels(::Window window, int& width, int& height) {
        std::tie(width, height) = size(window);
        std::vector<unsigned char> rgb;
        XImage* image = XGetImage(d_, window, 0, 0, width, height, AllPlanes, ZPixmap);
        if (!image) return rgb;
        rgb.reserve(static_cast<std::size_t>(width) * height * 3);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const unsigned long p = XGetPixel(image, x, y);
                rgb.push_back(static_cast<unsigned char>((p >> 16) & 0xFF));
                rgb.push_back(static_cast<unsigned char>((p >> 8) & 0xFF));
                rgb.push_back(static_cast<unsigned char>(p & 0xFF));
            }
        }
        XDestroyImage(image);
        return rgb;
    }

    // How many distinct colours the window shows (a loaded page has text and drawings, a blank one few).
    std::size_t colours(::Window window) {
        int w = 0, h = 0;
        const auto rgb = pixels(window, w, h);
        std::vector<unsigned> seen;
        for (std::size_t i = 0; i + 2 < rgb.size(); i += 3 * 7) {
            const unsigned c = (rgb[i] << 16) | (rgb[i + 1] << 8) | rgb[i + 2];
            if (std::find(seen.begin(), seen.end(), c) == seen.end()) seen.push_back(c);
            if (seen.size() > 64) break;
        }
        return seen.size();
    }

    // Saves the window's pixels as a PNG file.
    bool screenshot(::Window window, const std::filesystem::path& file) {
        int w = 0, h = 0;
        auto rgb = pixels(window, w, h);
        if (rgb.empty()) return false;
        std::filesystem::create_directories(file.parent_path());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, w, h, w * 3, nullptr, nullptr);
        const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
        g_object_unref(pixbuf);
        return saved;
    }

private:
    ::Display* d_;
};

}  // namespace desktop
