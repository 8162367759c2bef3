// The tear-off tests that need a real desktop: an Xvfb display of the run's
// own, 1000 × 700, smaller than a new window's 1280 × 820, under openbox (a
// window manager frames windows and may place them), through Qt's xcb
// platform.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <QApplication>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "ui/app/common/symbol_icons.h"

extern char** environ;

namespace {

pid_t start(const char* program, char** args, int output)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output >= 0)
        posix_spawn_file_actions_adddup2(&actions, output, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program, &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// Waits until a window manager runs on `display`: it names its check window
// on the root window, and we hear of the property's change.
bool waitForWindowManager(const std::string& display)
{
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection))
        return false;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
    constexpr char name[] = "_NET_SUPPORTING_WM_CHECK";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, sizeof name - 1, name), nullptr);
    const auto present = [&] {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
        const bool found = reply && xcb_get_property_value_length(reply) > 0;
        free(reply);
        return found;
    };
    bool running = atom != nullptr && present();
    while (atom && !running) {
        xcb_generic_event_t* event = xcb_wait_for_event(connection);
        if (!event)
            break;
        running = present();
        free(event);
    }
    free(atom);
    xcb_disconnect(connection);
    return running;
}

}  // namespace

int main(int argc, char** argv)
{
    // Xvfb writes the number of the display it opened to the pipe.
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
        return 1;
    char* xvfbArgs[] = {
        const_cast<char*>("Xvfb"),      const_cast<char*>("-displayfd"), const_cast<char*>("1"),
        const_cast<char*>("-screen"),   const_cast<char*>("0"),          const_cast<char*>("1000x700x24"),
        const_cast<char*>("-nolisten"), const_cast<char*>("tcp"),        nullptr};
    const pid_t xvfb = start("/usr/bin/Xvfb", xvfbArgs, pipeEnds[1]);
    ::close(pipeEnds[1]);
    std::string number;
    char c = 0;
    while (xvfb > 0 && ::read(pipeEnds[0], &c, 1) == 1 && c != '\n')
        number += c;
    ::close(pipeEnds[0]);
    if (number.empty()) {
        std::fprintf(stderr, "Xvfb could not start a display (scripts/install-deps installs xvfb)\n");
        return 1;
    }
    const std::string display = ":" + number;
    ::setenv("DISPLAY", display.c_str(), 1);
    char* openboxArgs[] = {const_cast<char*>("openbox"), const_cast<char*>("--sm-disable"), nullptr};
    const pid_t openbox = start("/usr/bin/openbox", openboxArgs, -1);
    if (openbox < 0 || !waitForWindowManager(display)) {
        std::fprintf(stderr, "openbox could not start (scripts/install-deps installs openbox)\n");
        ::kill(xvfb, SIGTERM);
        ::waitpid(xvfb, nullptr, 0);
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    // No session bus: without one, D-Bus would launch one on the display.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tavelin-test-bus", 1);
    // The windows hold scripted pages, no engine: no OpenGL either (Mesa's
    // GLX keeps allocations it never frees).
    ::setenv("QT_XCB_GL_INTEGRATION", "none", 1);
    int result = 1;
    {
        QApplication application(argc, argv);
        tavelin::common::prepareSymbolIcons();
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    for (const pid_t pid : {openbox, xvfb}) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    return result;
}
