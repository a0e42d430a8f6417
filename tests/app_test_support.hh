// What the widget and end-to-end tests share: the application registered
// on a private session bus of the test's own.
#pragma once

#include "glib_glue.hh"
#include "main_window.hh"
#include "test_support.hh"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>

namespace murmel::testing_support {

// A private session bus and the program's application registered on it
// once per process, as GTK needs before any application window exists.
class ApplicationOnPrivateBus : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Starting the private bus also unsets DISPLAY; the tests need both.
        const std::string display = to_string(g_getenv("DISPLAY"));
        bus_ = take_ref(g_test_dbus_new(G_TEST_DBUS_NONE));
        g_test_dbus_up(bus_.get());
        if (!display.empty())
            g_setenv("DISPLAY", display.c_str(), TRUE);
        bus_address_ = g_test_dbus_get_bus_address(bus_.get());

        application_ = create_application();
        GError* raw_error = nullptr;
        bool registered = g_application_register(G_APPLICATION(application_.get()), nullptr, &raw_error);
        ErrorPtr error{raw_error};
        ASSERT_TRUE(registered) << error->message;
        ASSERT_FALSE(g_application_get_is_remote(G_APPLICATION(application_.get())));
        // Toasts and page changes land at once.
        g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
    }

    void TearDown() override
    {
        while (GList* windows = gtk_application_get_windows(GTK_APPLICATION(application_.get())))
            gtk_window_destroy(GTK_WINDOW(windows->data));
        application_.reset();
        // GTK (and a running service link) keep their bus connections until
        // the process ends, and finalizing the GTestDBus would wait half a
        // minute for them: stop the daemon and keep the object until the
        // process ends.
        g_test_dbus_stop(bus_.get());
        stopped_bus_ = bus_.release();
    }

    static AdwApplication* application() { return application_.get(); }
    static const std::string& bus_address() { return bus_address_; }

private:
    RefPtr<GTestDBus> bus_;
    static inline RefPtr<AdwApplication> application_;
    // Kept, unfinalized, for the rest of the process (see TearDown).
    static inline GTestDBus* stopped_bus_ = nullptr;
    static inline std::string bus_address_;
};

}  // namespace murmel::testing_support
