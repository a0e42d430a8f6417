// Real key presses: the X server's XTest extension makes them as a keyboard
// would, so they reach GTK the way typed keys do (key maps, shortcuts,
// accelerators, focus handling and all) and not as signals a test emits.
// Under a window manager-less X server the test gives windows the input
// focus itself.
#pragma once

#include "test_support.hh"

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace murmel::testing_support {

// An X server of the test program's own: keys pressed and focus taken there
// reach no other test. The server picks a free display number itself and
// reports it (-displayfd), so two programs starting at once cannot take the
// same one. Make it first thing in main: it sets DISPLAY, which is safe to
// change only before any thread starts. The server ends with the object, or
// with the process.
class PrivateXServer {
public:
    PrivateXServer();
    ~PrivateXServer();
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    // Why the server is not running, or an empty text when it is.
    const std::string& failure() const { return failure_; }

private:
    int process_ = -1;
    std::string failure_;
};

// Starts `server` when the tests draw on X11 (GDK_BACKEND=x11), first
// thing in main: an open popover grabs the pointer there, and a grab by a
// test program beside it on a shared server closes it at once. False, the
// reason printed, when the server did not start.
bool start_own_x_server_on_x11(std::optional<PrivateXServer>& server);

// Whether the default display is an X11 display, where keys can be
// pressed for real.
bool display_is_x11();

// Readies the X server for real key presses, before the test's windows are
// shown: moves the pointer off them, so that only the focus given below
// decides where keys go. Returns why real keys cannot be pressed (no
// XTest extension), or an empty text when they can.
std::string prepare_real_keys();

// Gives `window` the keyboard focus as a window manager would, once it is
// mapped, and waits until GTK reports it active.
bool give_keyboard_focus(GtkWindow* window, std::chrono::milliseconds timeout = scaled_limit(std::chrono::seconds{10}));

// Presses and releases `accelerator`, written as gtk_accelerator_parse
// reads it ("<Control>f", "Tab", "<Shift>Tab", "Escape", "Return"), the
// modifiers down first and up last; then runs the main loop until
// `effect` holds. False when a key is not on the keyboard or the effect
// did not come within `timeout`.
bool press_keys(const char* accelerator, const std::function<bool()>& effect,
                std::chrono::milliseconds timeout = scaled_limit(std::chrono::seconds{10}));

// Types `text` (printable ASCII) key by key, with Shift where the keyboard
// needs it, then waits for `effect` as press_keys does.
bool type_keys(std::string_view text, const std::function<bool()>& effect,
               std::chrono::milliseconds timeout = scaled_limit(std::chrono::seconds{10}));

}  // namespace murmel::testing_support
