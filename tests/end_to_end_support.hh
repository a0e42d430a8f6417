// What the end-to-end tests share: the application activated in the test
// process, with the real service link thread, and what its window shows.
#pragma once

#include "app_test_support.hh"
#include "main_window.hh"

#include <memory>
#include <string>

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

}  // namespace murmel::testing_support
