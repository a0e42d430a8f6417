// The Account page in a real X server, inside the real main window. The
// test plays the service link: it sends Account events and reads the
// commands from the real command queue.
#include "app_test_support.hh"
#include "pages/account_page.hh"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace murmel;
using namespace murmel::testing_support;

namespace {

// Each test builds a Shell, wraps its Account page in an AccountView, then drives the page by
// delivering Account or Toast events through shell.deliver, or by setting entry text and emitting
// clicked, and compares shell.sent with the expected command strings. Each read of sent is
// expected to hold only the commands queued since the previous read, and tests that check commands
// call take_commands right after start. The signed_in helper builds the AccountInfo a signed-in
// service would report, and main registers ApplicationOnPrivateBus before any test runs.
AccountInfo signed_in(const char* email, bool sync)
{
    return AccountInfo{.email = email, .signed_in = true, .sync = sync};
}

// Finds the page's widgets by stack child name, row title or button label, so assertions follow
// what is on screen. It keeps a reference into the Shell's main window, so it must not outlive
// that Shell.
struct AccountView {
    explicit AccountView(Shell& shell) : page{*shell.main->account()} {}

    GtkWidget* child(const char* name) const { return gtk_stack_get_child_by_name(page.account_stack.get(), name); }
    std::string visible() const { return gtk_stack_get_visible_child_name(page.account_stack.get()); }
    // Looked up by its title rather than through a page member; Layout checks that the title
    // lookup for Password gives the same widget as the page's password_row.
    GtkWidget* email_row() const { return find_row(child("signed-out"), "Email"); }
    GtkWidget* password_row() const { return GTK_WIDGET(page.password_row.get()); }
    GtkWidget* button(const char* label) const
    {
        GtkWidget* found = find_button(GTK_WIDGET(page.account_stack.get()), label);
        // EXPECT rather than ASSERT, so a missing button records a failure naming the label and
        // the test carries on with a null widget.
        EXPECT_NE(found, nullptr) << label;
        return found;
    }
    bool sync_on() const { return adw_switch_row_get_active(page.sync_switch.get()); }
    std::string signed_in_as() const { return to_string(adw_action_row_get_subtitle(page.signed_in_row.get())); }

    AccountPage& page;
};

TEST(AccountPage, Layout)
{
    Shell shell;
    AccountView view{shell};
    GtkStack* stack = view.page.account_stack.get();
    // The account stack is itself the "account" child of the main window's page stack.
    EXPECT_EQ(GTK_WIDGET(stack), gtk_stack_get_child_by_name(shell.main->pages.get(), "account"));
    EXPECT_EQ(gtk_stack_get_transition_type(stack), GTK_STACK_TRANSITION_TYPE_CROSSFADE);
    // With no Account event yet, a new page shows the signed-out child.
    EXPECT_EQ(view.visible(), "signed-out");

    auto* sign_in_group = ADW_PREFERENCES_GROUP(find_of_type(view.child("signed-out"), ADW_TYPE_PREFERENCES_GROUP));
    ASSERT_NE(sign_in_group, nullptr);
    EXPECT_STREQ(adw_preferences_group_get_title(sign_in_group), "Sign in to murmel");
    EXPECT_STREQ(adw_preferences_group_get_description(sign_in_group),
                 "Optional. murmel works fully on this computer without an account. "
                 "Signing in lets you keep your history and stats in your account.");
    ASSERT_TRUE(ADW_IS_ENTRY_ROW(view.email_row()));
    EXPECT_EQ(adw_entry_row_get_input_purpose(ADW_ENTRY_ROW(view.email_row())), GTK_INPUT_PURPOSE_EMAIL);
    EXPECT_EQ(view.password_row(), find_row(view.child("signed-out"), "Password"));
    EXPECT_TRUE(ADW_IS_PASSWORD_ENTRY_ROW(view.password_row()));

    GtkWidget* sign_in = view.button("Sign in");
    GtkWidget* create = view.button("Create account");
    GtkWidget* buttons = gtk_widget_get_parent(sign_in);
    EXPECT_EQ(gtk_widget_get_parent(create), buttons);
    // Exactly these two children, with Sign in first.
    EXPECT_EQ(children_of(buttons), (std::vector<GtkWidget*>{sign_in, create}));
    EXPECT_EQ(gtk_box_get_spacing(GTK_BOX(buttons)), 12);
    EXPECT_EQ(gtk_widget_get_margin_top(buttons), 18);
    EXPECT_TRUE(gtk_widget_has_css_class(sign_in, "suggested-action"));
    EXPECT_TRUE(gtk_widget_has_css_class(sign_in, "pill"));
    EXPECT_TRUE(gtk_widget_has_css_class(create, "pill"));
    EXPECT_FALSE(gtk_widget_has_css_class(create, "suggested-action"));

    GtkWidget* signed_in_page = view.child("signed-in");
    EXPECT_EQ(find_row(signed_in_page, "Signed in as"), GTK_WIDGET(view.page.signed_in_row.get()));
    GtkWidget* sign_out = view.button("Sign out");
    // Sign out sits inside the Signed in as row, vertically centred.
    EXPECT_TRUE(gtk_widget_is_ancestor(sign_out, GTK_WIDGET(view.page.signed_in_row.get())));
    EXPECT_EQ(gtk_widget_get_valign(sign_out), GTK_ALIGN_CENTER);
    EXPECT_EQ(find_row(signed_in_page, "Sync history and stats"), GTK_WIDGET(view.page.sync_switch.get()));
    std::vector<std::string> groups;
    // The callback never returns true, so the walk is not cut short and every group title is
    // collected in tree order.
    find_widget(signed_in_page, [&groups](GtkWidget* widget) {
        if (ADW_IS_PREFERENCES_GROUP(widget))
            groups.push_back(adw_preferences_group_get_title(ADW_PREFERENCES_GROUP(widget)));
        return false;
    });
    EXPECT_EQ(groups, (std::vector<std::string>{"Account", "Sync"}));
    auto* sync_group = ADW_PREFERENCES_GROUP(
        gtk_widget_get_ancestor(GTK_WIDGET(view.page.sync_switch.get()), ADW_TYPE_PREFERENCES_GROUP));
    EXPECT_STREQ(adw_preferences_group_get_description(sync_group),
                 "Uploads the text and timings of your dictations to sync.murmel.app. Audio never leaves this computer.");
}

TEST(AccountPage, SyncFromTheServiceIsNotSentBack)
{
    Shell shell;
    shell.start();
    shell.take_commands();
    AccountView view{shell};
    ASSERT_FALSE(view.sync_on());

    // An Account event sets the switch, changes the stack and fills the subtitle, and none of this
    // may send SetSync back.
    shell.deliver({event::Account{signed_in("ada@example.org", true)}});
    EXPECT_TRUE(view.sync_on());
    EXPECT_EQ(view.visible(), "signed-in");
    EXPECT_EQ(view.signed_in_as(), "ada@example.org");
    EXPECT_EQ(shell.sent(), std::vector<std::string>{});

    // A change not caused by an event is sent with the switch's new value, one command per change.
    adw_switch_row_set_active(view.page.sync_switch.get(), FALSE);
    EXPECT_EQ(shell.sent(), std::vector<std::string>{"SetSync false"});
    adw_switch_row_set_active(view.page.sync_switch.get(), TRUE);
    EXPECT_EQ(shell.sent(), std::vector<std::string>{"SetSync true"});

    // The service's answer, and a later change of its own, go unechoed.
    shell.deliver({event::Account{signed_in("ada@example.org", true)}, event::Account{signed_in("ada@example.org", false)}});
    EXPECT_FALSE(view.sync_on());
    EXPECT_EQ(shell.sent(), std::vector<std::string>{});
    // The guard that keeps event-driven changes unechoed must be false again once delivery ends,
    // or the next toggle would also go unsent.
    EXPECT_FALSE(*view.page.updating);

    g_signal_emit_by_name(view.button("Sign out"), "clicked");
    EXPECT_EQ(shell.sent(), std::vector<std::string>{"SignOut"});
    // A default AccountInfo reads as signed out.
    shell.deliver({event::Account{AccountInfo{}}});
    EXPECT_EQ(view.visible(), "signed-out");
}

struct SignInCase {
    const char* name;
    const char* email;
    const char* password;
    const char* button;
    // Empty means the click must send nothing.
    std::vector<std::string> sent;
};

TEST(AccountPage, SignInSendsTheTrimmedAddressAndThePasswordAsTyped)
{
    // The address is trimmed of spaces, tabs, the no-break space and the ideographic space, while
    // the password is quoted exactly as typed; the last word is true only for Create account. A
    // blank address after trimming, or an empty password, sends nothing.
    const SignInCase cases[] = {
        {"sign in", "ada@example.org", "correct horse", "Sign in", {"SignIn \"ada@example.org\" \"correct horse\" false"}},
        {"create account", "ada@example.org", "correct horse", "Create account",
         {"SignIn \"ada@example.org\" \"correct horse\" true"}},
        {"address trimmed, password not", " \u00a0ada@example.org\t", " pass word ", "Sign in",
         {"SignIn \"ada@example.org\" \" pass word \" false"}},
        {"a password of spaces is still a password", "ada@example.org", "   ", "Sign in",
         {"SignIn \"ada@example.org\" \"   \" false"}},
        {"blank address", "   ", "correct horse", "Sign in", {}},
        {"blank address, create", "\u3000", "correct horse", "Create account", {}},
        {"no address", "", "correct horse", "Sign in", {}},
        {"no password", "ada@example.org", "", "Sign in", {}},
        {"no password, create", "ada@example.org", "", "Create account", {}},
    };
    Shell shell;
    shell.start();
    shell.take_commands();
    AccountView view{shell};
    // All cases share one page; no event arrives between them, so it stays signed out and each
    // case overwrites both fields.
    for (const SignInCase& c : cases) {
        SCOPED_TRACE(c.name);
        gtk_editable_set_text(GTK_EDITABLE(view.email_row()), c.email);
        gtk_editable_set_text(GTK_EDITABLE(view.password_row()), c.password);
        g_signal_emit_by_name(view.button(c.button), "clicked");
        EXPECT_EQ(shell.sent(), c.sent);
        // The page waits for the service's answer.
        EXPECT_EQ(view.visible(), "signed-out");
        // Clicking does not clear the password; only a signed-in answer does.
        EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(view.password_row())), c.password);
    }
}

TEST(AccountPage, PasswordIsGoneOnceSignedIn)
{
    Shell shell;
    shell.start();
    AccountView view{shell};
    gtk_editable_set_text(GTK_EDITABLE(view.email_row()), "ada@example.org");
    gtk_editable_set_text(GTK_EDITABLE(view.password_row()), "correct horse");

    // A failed sign-in leaves both fields for another try.
    shell.deliver({event::Toast{"Wrong email or password"}, event::Account{AccountInfo{}}});
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(view.password_row())), "correct horse");

    // An empty address still counts as signed in: the signed-in child shows with an empty
    // subtitle, and the typed password is cleared.
    shell.deliver({event::Account{signed_in("", false)}});
    EXPECT_EQ(view.visible(), "signed-in");
    EXPECT_EQ(view.signed_in_as(), "");
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(view.password_row())), "");

    // Signing out keeps the typed address but the password stays empty.
    shell.deliver({event::Account{AccountInfo{}}});
    EXPECT_EQ(view.visible(), "signed-out");
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(view.password_row())), "");
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(view.email_row())), "ada@example.org");
}

// The address the service reports is shown as it is, never as markup.
TEST(AccountPage, AddressIsTextNotMarkup)
{
    Shell shell;
    shell.start();
    AccountView view{shell};
    // The account page has to be the visible page so that its rows are drawn.
    shell.click_sidebar_row("account");
    shell.deliver({event::Account{signed_in("<b>ada</b>&co@example.org", false)}});
    // Waits for a real paint so the subtitle label exists before it is searched for.
    ASSERT_TRUE(wait_for_paint(shell.window));
    // Returns the first label whose text contains "ada", which is the subtitle.
    GtkWidget* subtitle = find_widget(GTK_WIDGET(view.page.signed_in_row.get()), [](GtkWidget* widget) {
        return GTK_IS_LABEL(widget) && std::string{gtk_label_get_text(GTK_LABEL(widget))}.find("ada") != std::string::npos;
    });
    ASSERT_NE(subtitle, nullptr);
    // The angle brackets and ampersand come back as literal text, so no markup was parsed.
    EXPECT_EQ(label_text(GTK_LABEL(subtitle)), "<b>ada</b>&co@example.org");
}

TEST(Screenshots, Account)
{
    Shell shell;
    shell.start();
    shell.click_sidebar_row("account");
    AccountView view{shell};
    gtk_editable_set_text(GTK_EDITABLE(view.email_row()), "ada@example.org");
    gtk_editable_set_text(GTK_EDITABLE(view.password_row()), "correct horse");
    const WindowPixels signed_out = capture(shell.window, "account-signed-out.png");
    // More than 100 accent-blue pixels inside the Sign in button show it drawn as the suggested
    // action.
    EXPECT_GT(signed_out.count(view.button("Sign in"), is_accent_blue), 100) << "signing in is the suggested action";

    shell.deliver({event::Account{signed_in("ada@example.org", true)}});
    const WindowPixels signed_in_picture = capture(shell.window, "account-signed-in.png");
    // The sync switch, on after the event, must show more than 50 accent-blue pixels.
    EXPECT_GT(signed_in_picture.count(GTK_WIDGET(view.page.sync_switch.get()), is_accent_blue), 50) << "sync is shown on";
}

}  // namespace

// The global environment is registered before RUN_ALL_TESTS, and GoogleTest takes ownership of the
// object passed to AddGlobalTestEnvironment.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new ApplicationOnPrivateBus);
    return RUN_ALL_TESTS();
}
