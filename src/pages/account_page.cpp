/*
 * Builds the Account page as a crossfading stack with two children: a signed-out page with e-mail
 * and password rows and two buttons, and a signed-in page with the reported address, a sign-out
 * button and a sync switch. User actions on either child go out only as commands through the
 * CommandSender, and none of them changes the page itself. The page changes only when show_account
 * applies the state the service reports. The AccountPage that build_account_page returns holds the
 * rows show_account writes to, so it must be built first. A shared flag lets show_account set the
 * sync switch without its handler sending that change back as a command.
 */
#include "account_page.hh"

#include "translation.hh"
#include "white_space.hh"
#include "widget_layout.hh"

#include <string>

namespace murmel {

namespace {

// Stack child names, used both when the children are added and when show_account picks one, so the
// two must stay the same.
constexpr char SIGNED_OUT_CHILD[] = "signed-out";
constexpr char SIGNED_IN_CHILD[] = "signed-in";

// "Sign in" and "Create account" send the same command but for the flag.
// The rows do not own the button, so holding them here makes no cycle.
void connect_sign_in(GtkWidget* button, AdwEntryRow* email_row, AdwPasswordEntryRow* password_row,
                     const CommandSender& commands, bool create_account)
{
    connect_signal<GtkButton*>(button, "clicked",
        [email_row = make_ref(email_row), password_row = make_ref(password_row), commands,
         create_account](GtkButton*) {
            // The e-mail goes through trim_white_space, but the password is sent exactly as
            // entered, so spaces in it are kept.
            std::string email{trim_white_space(gtk_editable_get_text(GTK_EDITABLE(email_row.get())))};
            std::string password = gtk_editable_get_text(GTK_EDITABLE(password_row.get()));
            // A click with either field empty sends nothing and gives no feedback.
            if (email.empty() || password.empty())
                return;
            commands.send(command::SignIn{std::move(email), std::move(password), create_account});
        });
}

GtkWidget* build_signed_out_page(AccountPage& page, const CommandSender& commands)
{
    GtkWidget* email_row = adw_entry_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(email_row), _("Email"));
    name_entry_row_once(email_row, _("Email"));
    adw_entry_row_set_input_purpose(ADW_ENTRY_ROW(email_row), GTK_INPUT_PURPOSE_EMAIL);

    GtkWidget* password_row = adw_password_entry_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(password_row), _("Password"));
    name_entry_row_once(password_row, _("Password"));
    // Kept on the page so that show_account can clear the password once the service reports a
    // signed-in account.
    page.password_row = make_ref(ADW_PASSWORD_ENTRY_ROW(password_row));

    GtkWidget* sign_in = gtk_button_new_with_label(_("Sign in"));
    gtk_widget_add_css_class(sign_in, "suggested-action");
    gtk_widget_add_css_class(sign_in, "pill");
    GtkWidget* create_account = gtk_button_new_with_label(_("Create account"));
    gtk_widget_add_css_class(create_account, "pill");
    // Both buttons read the same two rows, and the last argument is the only difference between
    // the commands they send.
    connect_sign_in(sign_in, ADW_ENTRY_ROW(email_row), ADW_PASSWORD_ENTRY_ROW(password_row), commands, false);
    connect_sign_in(create_account, ADW_ENTRY_ROW(email_row), ADW_PASSWORD_ENTRY_ROW(password_row), commands, true);

    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_set_margin_top(buttons, 18);
    gtk_box_append(GTK_BOX(buttons), sign_in);
    gtk_box_append(GTK_BOX(buttons), create_account);

    GtkWidget* group = adw_preferences_group_new();
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(group), _("Sign in to murmel"));
    adw_preferences_group_set_description(ADW_PREFERENCES_GROUP(group),
        _("Optional. murmel works fully on this computer without an account. "
          "Signing in lets you keep your history and stats in your account."));
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), email_row);
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), password_row);
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), buttons);

    GtkWidget* preferences = adw_preferences_page_new();
    adw_preferences_page_add(ADW_PREFERENCES_PAGE(preferences), ADW_PREFERENCES_GROUP(group));
    return preferences;
}

GtkWidget* build_signed_in_page(AccountPage& page, const CommandSender& commands)
{
    GtkWidget* sign_out = gtk_button_new_with_label(_("Sign out"));
    gtk_widget_set_valign(sign_out, GTK_ALIGN_CENTER);
    // Sign out only sends the command. The stack switches back to the signed-out page only when
    // show_account later reports signed_in as false.
    connect_signal<GtkButton*>(sign_out, "clicked", [commands](GtkButton*) { commands.send(command::SignOut{}); });
    GtkWidget* signed_in_row = adw_action_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(signed_in_row), _("Signed in as"));
    // The subtitle is the address the service reports, shown as it is.
    adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(signed_in_row), FALSE);
    adw_action_row_add_suffix(ADW_ACTION_ROW(signed_in_row), sign_out);
    page.signed_in_row = make_ref(ADW_ACTION_ROW(signed_in_row));

    GtkWidget* account_group = adw_preferences_group_new();
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(account_group), _("Account"));
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(account_group), signed_in_row);

    GtkWidget* sync_switch = adw_switch_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(sync_switch), _("Sync history and stats"));
    // The lambda holds a copy of the shared_ptr, so it reads the same bool that show_account sets,
    // even if the AccountPage is gone. While that bool is true, the change came from the service
    // and is not sent back as SetSync.
    connect_notify<AdwSwitchRow*>(sync_switch, "notify::active",
        [updating = page.updating, commands](AdwSwitchRow* row) {
            if (!*updating)
                commands.send(command::SetSync{adw_switch_row_get_active(row) != FALSE});
        });
    page.sync_switch = make_ref(ADW_SWITCH_ROW(sync_switch));

    GtkWidget* sync_group = adw_preferences_group_new();
    /* Translators: the group that holds the sync switch */
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(sync_group), C_("account", "Sync"));
    adw_preferences_group_set_description(ADW_PREFERENCES_GROUP(sync_group), sync_description().c_str());
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(sync_group), sync_switch);

    GtkWidget* preferences = adw_preferences_page_new();
    adw_preferences_page_add(ADW_PREFERENCES_PAGE(preferences), ADW_PREFERENCES_GROUP(account_group));
    adw_preferences_page_add(ADW_PREFERENCES_PAGE(preferences), ADW_PREFERENCES_GROUP(sync_group));
    return preferences;
}

}  // namespace

std::string sync_description()
{
    /* Translators: {} is the host name of the sync server */
    return translated_format("Uploads the text and timings of your dictations to {}. Audio never leaves this computer.",
                             ACCOUNT_SYNC_HOST);

}

std::shared_ptr<AccountPage> build_account_page(const CommandSender& commands)
{
    auto page = std::make_shared<AccountPage>();
    GtkWidget* stack = gtk_stack_new();
    gtk_stack_set_transition_type(GTK_STACK(stack), GTK_STACK_TRANSITION_TYPE_CROSSFADE);
    gtk_stack_add_named(GTK_STACK(stack), build_signed_out_page(*page, commands), SIGNED_OUT_CHILD);
    gtk_stack_add_named(GTK_STACK(stack), build_signed_in_page(*page, commands), SIGNED_IN_CHILD);
    // The signed-out child is shown until the first show_account call says otherwise.
    gtk_stack_set_visible_child_name(GTK_STACK(stack), SIGNED_OUT_CHILD);
    // The stack is held through make_ref_sink, and root is a second reference to the same widget.
    page->account_stack = make_ref_sink(GTK_STACK(stack));
    page->root = make_ref(stack);
    return page;
}

void show_account(AccountPage& page, const AccountInfo& account)
{
    *page.updating = true;
    // The subtitle and switch are written even when signed out, so the signed-in child is already
    // up to date whenever it is shown.
    adw_action_row_set_subtitle(page.signed_in_row.get(), account.email.c_str());
    adw_switch_row_set_active(page.sync_switch.get(), account.sync);
    *page.updating = false;

    if (!account.signed_in) {
        gtk_stack_set_visible_child_name(page.account_stack.get(), SIGNED_OUT_CHILD);
        return;
    }
    // The password is cleared once signed in, so it does not stay in the hidden row for the next
    // time the signed-out page appears. The e-mail row keeps its text.
    gtk_editable_set_text(GTK_EDITABLE(page.password_row.get()), "");
    gtk_stack_set_visible_child_name(page.account_stack.get(), SIGNED_IN_CHILD);
}

}  // namespace murmel
