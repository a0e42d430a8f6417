// The Account page: sign in to the optional online account and switch sync.
// For now an empty page that the window can already show.
#pragma once

#include "dbus_messages.hh"
#include "glib_glue.hh"

#include <gtk/gtk.h>

#include <memory>

namespace murmel {

struct AccountPage {
    /* Owned references */
    RefPtr<GtkWidget> root;   // the stack shown as "account"
};

inline std::shared_ptr<AccountPage> build_account_page(const CommandSender& /*commands*/)
{
    auto page = std::make_shared<AccountPage>();
    page->root = make_ref_sink(gtk_stack_new());
    return page;
}

// Shows the account state the service reports. Not built yet.
inline void show_account(AccountPage& /*page*/, const AccountInfo& /*account*/) {}

}  // namespace murmel
