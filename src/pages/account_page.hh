// The Account page: sign in to the optional online account, or create one,
// and switch sync on or off. The service holds the account; the page passes
// the e-mail address and password on once and shows what the service reports.
#pragma once

#include "dbus/dbus_messages.hh"
#include "glib_glue.hh"

#include <adwaita.h>

#include <memory>
#include <string_view>

namespace murmel {

// The host the service uploads to when sync is on; the page only names it.
inline constexpr std::string_view ACCOUNT_SYNC_HOST = "sync.murmel.app";

struct AccountPage {
    /* Owned references */
    RefPtr<GtkWidget> root;                     // account_stack, shown as "account"
    RefPtr<GtkStack> account_stack;             // "signed-out" or "signed-in"
    RefPtr<AdwActionRow> signed_in_row;
    RefPtr<AdwSwitchRow> sync_switch;
    RefPtr<AdwPasswordEntryRow> password_row;

    // True while show_account applies the service's state, so that the sync
    // switch's handler does not send it back.
    std::shared_ptr<bool> updating = std::make_shared<bool>(false);
};

// The "Sync" group's description, naming the host.
std::string sync_description();

std::shared_ptr<AccountPage> build_account_page(const CommandSender& commands);

// Shows the account state the service reports.
void show_account(AccountPage& page, const AccountInfo& account);

}  // namespace murmel
