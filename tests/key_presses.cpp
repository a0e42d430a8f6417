/*
 * Runs a private Xvfb server for the test program and drives the default X11 display through
 * XTest. The constructor forks Xvfb, reads the display number it writes into a pipe, and sets
 * DISPLAY; the destructor stops and reaps it. The key functions find the X connection behind GDK's
 * default display, map each keysym to a keycode and a Shift flag, and send the presses and
 * releases, flushed with XSync. They then run the main loop until the caller's effect holds.
 * give_keyboard_focus sets the X input focus directly, since no window manager is there to do it.
 */
#include "key_presses.hh"

#include "test_support.hh"

#include <gdk/x11/gdkx.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace murmel::testing_support {

PrivateXServer::PrivateXServer()
{
    int pipe_ends[2];
    // O_CLOEXEC keeps both ends out of any other child; only the Xvfb child makes the write end
    // inheritable again.
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
        failure_ = "no pipe for the display number";
        return;
    }
    const int number_in = pipe_ends[0], number_out = pipe_ends[1];
    const std::string out = std::to_string(number_out);
    const pid_t parent = getpid();
    process_ = fork();
    if (process_ == 0) {
        // Gone with the test, even when it aborts.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal would ever come, so the
        // child quits instead of leaving Xvfb without an owner.
        if (getppid() != parent)
            _exit(1);
        // Clearing FD_CLOEXEC lets the write end survive exec, as -displayfd names this descriptor
        // number.
        fcntl(number_out, F_SETFD, 0);
        execlp("Xvfb", "Xvfb", "-displayfd", out.c_str(), "-screen", "0", "1600x1200x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        // Reached only when exec fails; the parent then sees the pipe close with no number.
        _exit(127);
    }
    // The parent drops its copy of the write end so that read returns end-of-file once Xvfb exits
    // or fails, instead of waiting out the whole deadline.
    close(number_out);
    if (process_ < 0) {
        close(number_in);
        failure_ = "could not start Xvfb";
        return;
    }
    // The number, then a newline, once the server accepts clients; the end
    // of the pipe when it failed.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + scaled_limit(std::chrono::seconds{30});
    // Each pass waits at most the time left; a timeout, a poll error or a zero-byte read (pipe
    // closed) ends the loop without a full line. For example, "5" then "\n" arriving in two reads
    // give "5\n".
    while (!number.ends_with('\n')) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{number_in, POLLIN, 0};
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0)
            break;
        char piece[16];
        const ssize_t read_bytes = read(number_in, piece, sizeof piece);
        if (read_bytes <= 0)
            break;
        number.append(piece, static_cast<std::size_t>(read_bytes));
    }
    close(number_in);
    if (!number.ends_with('\n')) {
        failure_ = "Xvfb reported no display number";
        return;
    }
    // Dropping the newline turns "5\n" into the DISPLAY value ":5".
    number.pop_back();
    g_setenv("DISPLAY", (":" + number).c_str(), TRUE);
}

bool start_own_x_server_on_x11(std::optional<PrivateXServer>& server)
{
    // Only GDK_BACKEND exactly "x11" starts a server; otherwise `server` stays empty and the run
    // goes on.
    if (g_strcmp0(g_getenv("GDK_BACKEND"), "x11") != 0)
        return true;
    server.emplace();
    if (server->failure().empty())
        return true;
    std::fprintf(stderr, "%s\n", server->failure().c_str());
    return false;
}

PrivateXServer::~PrivateXServer()
{
    // A failed fork leaves process_ negative; a server that reported no number still has a
    // positive pid and is stopped here.
    if (process_ <= 0)
        return;
    kill(process_, SIGTERM);
    int status = 0;
    // Reaping the child leaves no zombie behind.
    waitpid(process_, &status, 0);
}

namespace {

Display* x_display()
{
    GdkDisplay* display = gdk_display_get_default();
    // nullptr on a non-X11 backend or with no display, which every caller treats as "no real
    // keys".
    return display != nullptr && GDK_IS_X11_DISPLAY(display) ? gdk_x11_display_get_xdisplay(display) : nullptr;
}

struct Key {
    KeyCode code = 0;
    bool shifted = false;
};

// The key that types `keysym`, and whether it needs Shift for it.
Key key_for(Display* display, KeySym keysym)
{
    KeyCode code = XKeysymToKeycode(display, keysym);
    if (code == 0)
        return {};
    // Only group 0 is read: shifted is true when level 0 of the key is another keysym and level 1
    // is this one, so 'A' on the 'a' key needs Shift and 'a' does not.
    return {code, XkbKeycodeToKeysym(display, code, 0, 0) != keysym && XkbKeycodeToKeysym(display, code, 0, 1) == keysym};
}

// Sends the key events and waits until the X server has them, so that
// GTK's next read of the connection finds them.
void send_chord(Display* display, const std::vector<KeyCode>& modifiers, KeyCode key)
{
    for (KeyCode modifier : modifiers)
        XTestFakeKeyEvent(display, modifier, True, CurrentTime);
    XTestFakeKeyEvent(display, key, True, CurrentTime);
    XTestFakeKeyEvent(display, key, False, CurrentTime);
    // Modifiers are released in the reverse order of their presses.
    for (auto modifier = modifiers.rbegin(); modifier != modifiers.rend(); ++modifier)
        XTestFakeKeyEvent(display, *modifier, False, CurrentTime);
    XSync(display, False);
}

}  // namespace

bool display_is_x11()
{
    return x_display() != nullptr;
}

std::string prepare_real_keys()
{
    Display* display = x_display();
    if (display == nullptr)
        return "the display is not an X11 display";
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor))
        return "the X server has no XTest extension";
    // While no window has the focus, keys go to the window under the
    // pointer, and GTK calls that window active until the pointer leaves
    // it: park the pointer in the corner, away from the windows.
    const int screen = DefaultScreen(display);
    XTestFakeMotionEvent(display, screen, DisplayWidth(display, screen) - 1, DisplayHeight(display, screen) - 1, CurrentTime);
    XSync(display, False);
    return {};
}

bool give_keyboard_focus(GtkWindow* window, std::chrono::milliseconds timeout)
{
    Display* display = x_display();
    if (display == nullptr)
        return false;
    bool asked = false;
    return iterate_until([&] {
        // Being active only counts after a focus request went through, not before one was made.
        if (asked && gtk_window_is_active(window))
            return true;
        GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
        // Focus can only go to a viewable window; without a window manager
        // nothing else hands it over.
        if (!asked && surface != nullptr && gdk_surface_get_mapped(surface)) {
            GdkDisplay* gdk_display = gdk_display_get_default();
            gdk_x11_display_error_trap_push(gdk_display);
            XSetInputFocus(display, gdk_x11_surface_get_xid(surface), RevertToParent, CurrentTime);
            XSync(display, False);
            // An X error, such as one from a window not yet viewable to the server, leaves `asked`
            // false so the next pass asks again.
            asked = gdk_x11_display_error_trap_pop(gdk_display) == 0;
        }
        return false;
    }, timeout);
}

bool press_keys(const char* accelerator, const std::function<bool()>& effect, std::chrono::milliseconds timeout)
{
    Display* display = x_display();
    guint keyval = 0;
    GdkModifierType modifiers{};
    if (display == nullptr || !gtk_accelerator_parse(accelerator, &keyval, &modifiers) || keyval == 0)
        return false;
    const Key key = key_for(display, keyval);
    if (key.code == 0)
        return false;
    std::vector<KeyCode> held;
    // Only Control, Shift and Alt are held; any other modifier the accelerator names is not
    // pressed.
    const std::pair<GdkModifierType, KeySym> modifier_keys[] = {
        {GDK_CONTROL_MASK, XK_Control_L}, {GDK_SHIFT_MASK, XK_Shift_L}, {GDK_ALT_MASK, XK_Alt_L}};
    for (const auto& [mask, keysym] : modifier_keys)
        if ((modifiers & mask) != 0)
            held.push_back(XKeysymToKeycode(display, keysym));
    send_chord(display, held, key.code);
    return iterate_until(effect, timeout);
}

bool type_keys(std::string_view text, const std::function<bool()>& effect, std::chrono::milliseconds timeout)
{
    Display* display = x_display();
    if (display == nullptr)
        return false;
    const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
    for (char character : text) {
        // Each byte is taken as its own code point, so only ASCII maps as intended; a character
        // with no key returns false, after the earlier characters were already typed.
        const Key key = key_for(display, gdk_unicode_to_keyval(static_cast<unsigned char>(character)));
        if (key.code == 0)
            return false;
        send_chord(display, key.shifted ? std::vector<KeyCode>{shift} : std::vector<KeyCode>{}, key.code);
    }
    return iterate_until(effect, timeout);
}

}  // namespace murmel::testing_support
