// Applies the service's news to the window: the one place where events from
// the service link change what the user sees. It owns the status card, the
// toasts, the switch to the "no-service" page and AppState; everything else
// an event carries goes to the page concerned.
#pragma once

#include "app_state.hh"
#include "dbus/dbus_messages.hh"
#include "pages/account_page.hh"
#include "pages/history_page.hh"
#include "pages/insights_page.hh"
#include "pages/overview_page.hh"
#include "pages/snippets_page.hh"
#include "pages/speed_page.hh"
#include "translation.hh"


#include <adwaita.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace murmel {

inline constexpr char OVERVIEW_PAGE_NAME[] = "overview";
inline constexpr char NO_SERVICE_PAGE_NAME[] = "no-service";

// How a status looks on the card: the words and the class that colours the
// dot (nullptr for an uncoloured dot).
struct StatusLook {
    std::string text;
    const char* dot_class = nullptr;
};

StatusLook status_look(const ServiceStatus& status);

// How a service that does not answer looks on the card: the state text,
// and the line under it naming what waits, "GetHistory has not answered
// for 12 s".
inline constexpr char NOT_RESPONDING_TEXT[] = N_("Not responding");
std::string unanswered_text(const std::string& method, std::chrono::seconds waited);

// Builds the status card as the first child of the Overview page's box and
// keeps its widgets in `page`.
void build_status_card(GtkBox* overview_box, OverviewPage& page);

// Shows `status` on the card and remembers it as the one to restore after a
// recording.
void show_status(OverviewPage& page, const ServiceStatus& status);

// Shows that `method` has waited `waited` for the service, in place of its
// status, until show_service_answering.
void show_service_not_answering(OverviewPage& page, const std::string& method, std::chrono::seconds waited);

// The service answers again: the card shows its last status (or that it
// records) and the model line again.
void show_service_answering(OverviewPage& page);

// A transient notice at the bottom of the window, for 4 seconds. The text is
// shown as it is, never read as markup: much of it comes from the service.
void show_toast(AdwToastOverlay* overlay, const std::string& text);

void dispatch_event(ServiceEvent event,
                    AdwToastOverlay* toasts,
                    GtkStack* pages,
                    OverviewPage& overview,
                    HistoryPage& history,
                    SpeedPage& speed,
                    InsightsPage& insights,
                    SnippetsPage& snippets,
                    AppState& state,
                    AccountPage& account,
                    const CommandSender& commands);

}  // namespace murmel
