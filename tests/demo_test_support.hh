// What the end-to-end tests share: the program's own window, activated as
// main activates it (with the real service link), and the demo service's
// log of calls.
#pragma once

#include "app_test_support.hh"
#include "demo_service.hh"
#include "main_window.hh"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace murmel::testing_support {

// The main window, activating the application the first time.
inline std::shared_ptr<MainWindow> activated_window()
{
    GtkApplication* application = GTK_APPLICATION(ApplicationOnPrivateBus::application());
    if (gtk_application_get_windows(application) == nullptr)
        g_application_activate(G_APPLICATION(application));
    GList* windows = gtk_application_get_windows(application);
    return windows != nullptr ? main_window_of(GTK_WINDOW(windows->data)) : nullptr;
}

inline std::string visible_page(const MainWindow& main)
{
    const char* name = gtk_stack_get_visible_child_name(main.pages.get());
    return name != nullptr ? name : "";
}

inline bool shows_ready_service(const MainWindow& main, const char* model)
{
    return visible_page(main) == "overview" && std::string{gtk_label_get_text(main.overview->state_label.get())} == "Ready"
        && std::string{gtk_label_get_text(main.overview->model_label.get())} == model;
}

inline std::size_t count_calls(const demo::DemoService& service, const std::string& method)
{
    std::vector<std::string> calls = service.calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), method));
}

// Sends a command through the window's own sender and waits until the
// service has it: every command and refresh the link had queued before is
// then done.
inline void wait_until_link_is_idle(MainWindow& main, demo::DemoService& service)
{
    const std::size_t before = count_calls(service, "SetKeepRecordings");
    main.commands.send(command::SetKeepRecordings{true});
    ASSERT_TRUE(iterate_until([&] { return count_calls(service, "SetKeepRecordings") > before; }));
}

}  // namespace murmel::testing_support
