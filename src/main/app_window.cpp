// The desktop application: the start-up order, the two windows and the event handler, written
// against the window shell so that each platform supplies only the shell.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <ostream>
#include <thread>

#include "main/app.h"
#include "native_drag/native_drag.h"
#include "server/server.h"
#include "window/shell.h"

namespace app {

namespace {

window::WindowSettings main_window_settings() {
    window::WindowSettings settings;
    settings.title = "Velmora \u2014 The Viziv Azadido Zeduvad";
    settings.inner_size = {1120, 780};
    settings.min_inner_size = window::Size{760, 560};
    return settings;
}

window::WindowSettings guide_window_settings() {
    window::WindowSettings settings;
    settings.title = "Velmora access";
    settings.inner_size = {560, 278};
    settings.position = window::Point{160, 470};
    settings.resizable = false;
    settings.visible = false;
    settings.transparent = true;
    settings.decorations = false;
    settings.always_on_top = true;
    return settings;
}

constexpr window::Rgba page_background{247, 241, 222, 255};
constexpr window::Rgba clear{0, 0, 0, 0};

void hide_guide(window::Window& guide) {
    guide.hide_web_view();
    guide.hide();
}

void show_guide(window::Window& main, window::Window& guide) {
    if (const auto outer = main.outer_position()) {
        guide.move_to(window::guide_position(*outer, main.frame_size(), main.scale_factor()));
    }
    guide.show();
    guide.show_web_view();
    if (guide.visible() && !guide.minimised()) guide.focus();
}

}  // namespace

std::expected<int, std::string> open_window(window::Shell& shell, const std::string& url) {
    shell.install_menu("Quit Velmora");

    auto main = shell.create_window(main_window_settings());
    if (!main) return std::unexpected(main.error());
    window::Window& main_window = **main;
    main_window.redraw();
    if (auto view = main_window.create_web_view(url, page_background); !view) return std::unexpected(view.error());
    shell.set_main_window(&main_window);

    auto guide = shell.create_window(guide_window_settings());
    if (!guide) return std::unexpected(guide.error());
    window::Window& guide_window = **guide;
    guide_window.redraw();
    if (auto view = guide_window.create_web_view(window::guide_url(url), clear); !view) {
        return std::unexpected(view.error());
    }

    // Kept for as long as the loop runs.
    const auto drag_card = native_drag::install(guide_window, shell.poster());

    return shell.run([&](const window::Event& event) {
        if (const auto* command = std::get_if<server::UiCommand>(&event)) {
            if (*command == server::UiCommand::ShowAccessGuide) show_guide(main_window, guide_window);
            else hide_guide(guide_window);
            return;
        }
        const auto& close = std::get<window::CloseRequested>(event);
        hide_guide(guide_window);
        if (close.window == &main_window) shell.quit(0);
    });
}

int open(const paths::Paths& paths, std::ostream& err) {
    const auto stop = [&err](const std::string& message) {
        err << "Corvane stopped: " << message << "\n";
        err.flush();
        return 1;
    };

    auto ready = std::make_shared<server::ReadyChannel>();
    auto shell = window::Shell::create();
    if (!shell) return stop(shell.error());
    // Another start on this desktop: bring its window forward rather than start a second service.
    if ((*shell)->another_instance_runs()) return (*shell)->hand_over();

    std::thread([ready, ui = (*shell)->poster(), paths] {
        try {
            auto served = server::serve(ready, ui, paths);
            if (!served) ready->send(std::unexpected(served.error()));
        } catch (const std::exception& e) {
            ready->send(std::unexpected(std::string(e.what())));
        } catch (...) {
            ready->send(std::unexpected(std::string("The settings service did not start.")));
        }
    }).detach();

    const auto message = ready->receive(std::chrono::seconds(60));
    if (!message) return stop("The settings service did not start.");
    if (!*message) return stop(message->error());

    auto status = open_window(**shell, **message);
    if (!status) return stop(status.error());
    // The process ends with the loop: the service thread still serves and is not stopped apart.
    std::cout.flush();
    err.flush();
    std::fflush(nullptr);
    std::_Exit(*status);
}

}  // namespace app
