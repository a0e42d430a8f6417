// The settings side of the whole program against the demo service on a
// private session bus: the window as main activates it, with the real
// service link thread, in a real X server. The user's clicks go all the way
// to the service, and the window shows what the service answers.
#include "demo_data.hh"
#include "demo_test_support.hh"
#include "pages/account_page.hh"
#include "pages/preferences_window.hh"
#include "pages/snippets_page.hh"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace murmel;
using namespace murmel::testing_support;

namespace {

TEST(SettingsEndToEnd, AddAndDeleteASnippet)
{
    // Each test builds its own demo service on a private bus and its own window on it, so the
    // calls that one test counts or reads back are never left over from another.
    demo::DemoService service{demo_on_private_bus()};
    std::shared_ptr<MainWindow> main = window_on(service);
    ASSERT_NE(main, nullptr);
    const SnippetsPage& page = *main->snippets();
    std::vector<std::string> demo_triggers;
    for (const demo::DemoSnippet& snippet : demo::demo_snippets())
        demo_triggers.push_back(snippet.trigger);
    // Waits until the page lists exactly the demo triggers, in the demo's order. Without this
    // wait, the later check for one extra trigger could be met by the first load instead of by the
    // add.
    ASSERT_TRUE(iterate_until([&] { return shown_triggers(page) == demo_triggers; }));
    open_page(*main, "snippets");

    GtkWidget* list_child = gtk_stack_get_child_by_name(page.snippets_stack.get(), "list");
    g_signal_emit_by_name(find_button(list_child, "Add snippet"), "clicked");
    // Exactly one AdwWindow toplevel is expected after the click: the dialog that Add snippet
    // opened.
    std::vector<GtkWindow*> dialogs = toplevels_of_type(ADW_TYPE_WINDOW);
    ASSERT_EQ(dialogs.size(), 1u);
    GtkWidget* dialog = GTK_WIDGET(dialogs.front());
    WeakWatch dialog_watch{dialog};
    // The spaces around both texts check trimming. The service is expected to receive 'thx' and
    // 'Thank you very much!' with no padding.
    gtk_editable_set_text(GTK_EDITABLE(find_row(dialog, "Trigger phrase")), "  thx ");
    gtk_editable_set_text(GTK_EDITABLE(find_row(dialog, "Expansion text")), " Thank you very much!");
    g_signal_emit_by_name(find_button(dialog, "Add"), "clicked");
    EXPECT_TRUE(iterate_until([&] { return dialog_watch.finalized(); }));

    ASSERT_TRUE(iterate_until([&] { return shown_triggers(page).size() == demo_triggers.size() + 1; }));
    // last_arguments gives the last call's arguments in GVariant text form, so a one-element tuple
    // prints with a trailing comma, as in the DeleteSnippet check below.
    EXPECT_EQ(last_arguments(service, "SetSnippet"), "('thx', 'Thank you very much!')");
    std::vector<ShownSnippet> shown = shown_snippets(page);
    auto added = std::find_if(shown.begin(), shown.end(), [](const ShownSnippet& s) { return s.trigger == "thx"; });
    ASSERT_NE(added, shown.end());
    EXPECT_EQ(added->expansion, "Thank you very much!");

    // Deleting uses the added row's own button. Success is the list going back to exactly the demo
    // triggers.
    g_signal_emit_by_name(added->delete_button, "clicked");
    EXPECT_TRUE(iterate_until([&] { return shown_triggers(page) == demo_triggers; }));
    EXPECT_EQ(last_arguments(service, "DeleteSnippet"), "('thx',)");
}

TEST(SettingsEndToEnd, SignInWithAWrongThenTheRightPassword)
{
    demo::DemoService service{demo_on_private_bus()};
    std::shared_ptr<MainWindow> main = window_on(service);
    ASSERT_NE(main, nullptr);
    AccountPage& page = *main->account();
    open_page(*main, "account");
    // Copying the stack's child name into a std::string lets the checks compare it with == and
    // ASSERT_EQ.
    auto visible_child = [&page] { return std::string{gtk_stack_get_visible_child_name(page.account_stack.get())}; };
    ASSERT_EQ(visible_child(), "signed-out");

    GtkWidget* signed_out = gtk_stack_get_child_by_name(page.account_stack.get(), "signed-out");
    GtkEditable* email = GTK_EDITABLE(find_row(signed_out, "Email"));
    GtkEditable* password = GTK_EDITABLE(page.password_row.get());
    GtkWidget* sign_in = find_button(signed_out, "Sign in");
    // The email is padded with spaces. The SignIn arguments checked below show that the service
    // got the address without them.
    gtk_editable_set_text(email, std::string{" "}.append(demo::DEMO_ACCOUNT_EMAIL).append(" ").c_str());
    gtk_editable_set_text(password, "not-the-password");
    g_signal_emit_by_name(sign_in, "clicked");
    AdwToastOverlay* toasts = main->toasts.get();
    // When the toast text never matches, the message prints what the overlay showed instead.
    EXPECT_TRUE(iterate_until([toasts] { return shown_toast_text(toasts) == "Wrong email or password"; }))
        << "toast: \"" << shown_toast_text(toasts) << "\"";
    EXPECT_EQ(visible_child(), "signed-out");
    EXPECT_EQ(last_arguments(service, "SignIn"), "('demo@murmel.example', 'not-the-password', false)");
    // Dismissing the error toast keeps it from staying on screen through the second sign-in
    // attempt.
    adw_toast_dismiss(shown_toast(toasts));

    gtk_editable_set_text(password, demo::DEMO_ACCOUNT_PASSWORD);
    g_signal_emit_by_name(sign_in, "clicked");
    ASSERT_TRUE(iterate_until([&] { return visible_child() == "signed-in"; }));
    EXPECT_STREQ(adw_action_row_get_subtitle(page.signed_in_row.get()), demo::DEMO_ACCOUNT_EMAIL);
    // After a successful sign-in, the password row is expected to be empty again.
    EXPECT_STREQ(gtk_editable_get_text(password), "");

    // Sync on by hand: one call, and the service's answer is not sent back.
    adw_switch_row_set_active(page.sync_switch.get(), TRUE);
    // First waits for the single SetSync call. Then the link is left to go idle and the count is
    // checked again, so a second call caused by the service's reply would show up.
    ASSERT_TRUE(iterate_until([&] { return count_calls(service, "SetSync") == 1; }));
    wait_until_link_is_idle(*main, service);
    EXPECT_EQ(count_calls(service, "SetSync"), 1u);
    EXPECT_TRUE(adw_switch_row_get_active(page.sync_switch.get()));

    GtkWidget* signed_in = gtk_stack_get_child_by_name(page.account_stack.get(), "signed-in");
    g_signal_emit_by_name(find_button(signed_in, "Sign out"), "clicked");
    EXPECT_TRUE(iterate_until([&] { return visible_child() == "signed-out"; }));
    EXPECT_STREQ(gtk_editable_get_text(password), "");
}

TEST(SettingsEndToEnd, ChangingTheModelLoadsIt)
{
    demo::DemoService service{demo_on_private_bus()};
    std::shared_ptr<MainWindow> main = window_on(service);
    ASSERT_NE(main, nullptr);
    // The window must already hold the model list, because the combo index is looked up in it.
    ASSERT_FALSE(main->state->models.empty());

    // Every text the status card shows from now on, however quickly the
    // service moves on.
    std::vector<std::string> states_shown;
    GtkLabel* state_label = main->overview->state_label.get();
    // The watcher is declared after states_shown, so it is destroyed first. Its destructor
    // disconnects the handler before the vector goes away.
    struct Watcher {
        GtkLabel* label;
        gulong handler;
        ~Watcher() { g_signal_handler_disconnect(label, handler); }
    } watcher{state_label, connect_notify<GtkLabel*>(state_label, "notify::label",
        [&states_shown](GtkLabel* label) { states_shown.push_back(gtk_label_get_text(label)); })};

    // Opens the preferences window through the window's action, the same way the app's menu would,
    // rather than by building the window directly.
    g_action_group_activate_action(G_ACTION_GROUP(main->window), "preferences", nullptr);
    std::vector<GtkWindow*> opened = toplevels_of_type(ADW_TYPE_PREFERENCES_WINDOW);
    ASSERT_EQ(opened.size(), 1u);
    auto* model_row = ADW_COMBO_ROW(find_row(GTK_WIDGET(opened.front()), "Model"));
    ASSERT_NE(model_row, nullptr);
    // The index of base.en is looked up by name, so the test does not depend on where the service
    // lists that model.
    std::optional<guint> base = model_index(main->state->models, "base.en");
    ASSERT_TRUE(base.has_value());
    adw_combo_row_set_selected(model_row, *base);

    EXPECT_TRUE(iterate_until([&] { return shows_ready_service(*main, "base.en"); }));
    EXPECT_EQ(last_arguments(service, "SetModel"), "('base.en',)");
    auto loading = std::find(states_shown.begin(), states_shown.end(), "Loading model…");
    EXPECT_NE(loading, states_shown.end()) << "the card never said it was loading";
    // The search for Ready starts at the Loading entry, so it must come after loading and not
    // before it.
    EXPECT_NE(std::find(loading, states_shown.end(), "Ready"), states_shown.end()) << "not ready after loading";
    EXPECT_TRUE(destroy_window(opened.front()));
}

}  // namespace

// A custom main registers the environment that runs the application on a private bus; googletest
// takes ownership of the object passed to AddGlobalTestEnvironment.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new ApplicationOnPrivateBus);
    return RUN_ALL_TESTS();
}
