/*
 * Routes each event from the service link to the window: dispatch_event visits the ServiceEvent
 * variant and sends each kind to the status card, a page's update function or AppState. The card's
 * widgets are made by build_status_card and kept in OverviewPage, so it must run before any show_
 * call reaches them. show_status stores the status it paints in shown_status. The recording and
 * not-responding states only paint over the card, and show_recording and show_service_answering
 * repaint it from that stored copy.
 */
#include "main_dispatch.hh"

#include "mic_meter.hh"
#include "translation.hh"

#include <cstring>
#include <utility>

namespace murmel {

namespace {

// Every colour class a dot may carry. set_dot_class removes all of them before adding one, so a
// dot never carries two colours at once.
constexpr const char* DOT_CLASSES[] = {"success", "warning", "error"};

void set_dot_class(GtkLabel* dot, const char* dot_class)
{
    for (const char* each : DOT_CLASSES)
        gtk_widget_remove_css_class(GTK_WIDGET(dot), each);
    // A null class, as for a released or unknown state, leaves the dot uncoloured.
    if (dot_class != nullptr)
        gtk_widget_add_css_class(GTK_WIDGET(dot), dot_class);
}

// The state in words and the dot's colour, which a screen reader would
// otherwise read as a black circle.
void show_state(OverviewPage& page, const char* text, const char* dot_class)
{
    set_dot_class(page.dot.get(), dot_class);
    gtk_label_set_text(page.state_label.get(), text);
    gtk_accessible_update_property(GTK_ACCESSIBLE(page.dot.get()), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   /* Translators: what a screen reader says for the coloured status dot */
                                   translated_format("Service status: {}", text).c_str(), -1);
    // Clears the description that show_service_not_answering sets, so a screen reader stops
    // reading the old unanswered-method line once any state is shown.
    gtk_accessible_reset_property(GTK_ACCESSIBLE(page.state_label.get()), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION);
}

void show_model_line(OverviewPage& page)
{
    const std::string& model = page.shown_status.model;
    // An empty model name shows a dash rather than a blank line.
    gtk_label_set_text(page.model_label.get(), model.empty() ? "—" : model.c_str());
}

GtkWidget* caption_label(const char* text, const char* extra_class)
{
    GtkWidget* label = gtk_label_new(text);
    gtk_widget_add_css_class(label, extra_class);
    gtk_widget_add_css_class(label, "caption");
    return label;
}

void show_recording(OverviewPage& page, bool recording)
{
    gtk_widget_set_visible(GTK_WIDGET(page.recording_label.get()), recording);
    if (recording) {
        // Only the card's words and dot change here. shown_status is left as it was, so the other
        // branch can bring it back.
        show_state(page, _("Listening…"), "error");
    } else {
        // show_status replaces shown_status, so hand it a copy.
        ServiceStatus last = page.shown_status;
        show_status(page, last);
    }
}

void show_service_presence(GtkStack* pages, OverviewPage& overview, bool available)
{
    if (!available) {
        stop_meter(*overview.mic);
        // Whenever the service goes away, the microphone meter is stopped and the no-service page
        // is shown.
        gtk_stack_set_visible_child_name(pages, NO_SERVICE_PAGE_NAME);
        return;
    }
    // The user may have picked a page meanwhile; only leave "no-service".
    const char* visible = gtk_stack_get_visible_child_name(pages);
    // A null name, as when the stack shows no child, also leaves the stack as it is.
    if (visible != nullptr && std::strcmp(visible, NO_SERVICE_PAGE_NAME) == 0)
        gtk_stack_set_visible_child_name(pages, OVERVIEW_PAGE_NAME);
}

}  // namespace

StatusLook status_look(const ServiceStatus& status)
{
    if (status.state == "ready")
        return {_("Ready"), "success"};
    if (status.state == "error") {
        // Without detail the text is just "Error". With the detail "out of memory" it reads
        // "Error: out of memory", as translated.
        if (status.detail.empty())
            return {_("Error"), "error"};
        /* Translators: the service's state; {} is the service's own description of the error */
        return {translated_format("Error: {}", status.detail), "error"};
    }

    if (status.state == "loading")
        return {_("Loading model…"), "warning"};
    if (status.state == "released")
        /* Translators: the service's state once it has let go of its model */
        return {_("Released"), nullptr};
    // Any other state is shown as the service's own word with an uncoloured dot: "warming" shows
    // as "warming".
    return {status.state, nullptr};
}

std::string unanswered_text(const std::string& method, std::chrono::seconds waited)
{
    /* Translators: {0} is a D-Bus method name such as GetStatus, {1} a number of seconds */
    return translated_format("{0} has not answered for {1} s", method, waited.count());
}

void build_status_card(GtkBox* overview_box, OverviewPage& page)
{
    GtkWidget* card = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_add_css_class(card, "card");

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_halign(row, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_top(row, 24);
    gtk_widget_set_margin_start(row, 16);
    gtk_widget_set_margin_end(row, 16);

    GtkWidget* dot = gtk_label_new("●");
    gtk_widget_add_css_class(dot, "title-1");
    GtkWidget* state_label = gtk_label_new(_("Connecting…"));
    gtk_widget_add_css_class(state_label, "title-1");
    // The marker starts hidden. Its visibility is the card's only record of whether a recording is
    // running, and show_service_answering reads it back.
    GtkWidget* recording_label = caption_label((std::string{"  ⏺ "} + _("Recording")).c_str(), "error");
    gtk_widget_set_visible(recording_label, FALSE);
    gtk_box_append(GTK_BOX(row), dot);
    gtk_box_append(GTK_BOX(row), state_label);
    gtk_box_append(GTK_BOX(row), recording_label);

    GtkWidget* model_label = caption_label("—", "dim-label");
    gtk_widget_set_margin_top(model_label, 4);
    gtk_widget_set_halign(model_label, GTK_ALIGN_CENTER);

    GtkWidget* hint = caption_label(_("Hold Right Ctrl to dictate"), "dim-label");
    gtk_widget_set_margin_top(hint, 2);
    gtk_widget_set_margin_bottom(hint, 20);
    gtk_widget_set_halign(hint, GTK_ALIGN_CENTER);

    gtk_box_append(GTK_BOX(card), row);
    gtk_box_append(GTK_BOX(card), model_label);
    gtk_box_append(GTK_BOX(card), hint);
    // Prepending keeps the card the box's first child, whatever was appended before.
    gtk_box_prepend(overview_box, card);

    // Every later show_ call reaches the card only through these four references in page.
    page.dot = make_ref(GTK_LABEL(dot));
    page.state_label = make_ref(GTK_LABEL(state_label));
    page.recording_label = make_ref(GTK_LABEL(recording_label));
    page.model_label = make_ref(GTK_LABEL(model_label));
}

void show_status(OverviewPage& page, const ServiceStatus& status)
{
    // Stored before painting, so that the end of a recording and a service that answers again can
    // both restore it.
    page.shown_status = status;
    StatusLook look = status_look(status);
    gtk_label_set_text(page.dot.get(), "●");
    show_state(page, look.text.c_str(), look.dot_class);
    show_model_line(page);
}

void show_service_not_answering(OverviewPage& page, const std::string& method, std::chrono::seconds waited)
{
    // NOT_RESPONDING_TEXT is only marked with N_, so it is translated here, when it is shown.
    show_state(page, _(NOT_RESPONDING_TEXT), "error");

    // The model line names what waits meanwhile: a hung service's model
    // says little.
    const std::string detail = unanswered_text(method, waited);
    gtk_label_set_text(page.model_label.get(), detail.c_str());
    // The same line becomes the state label's description for screen readers. show_state resets it
    // when the next state is shown.
    gtk_accessible_update_property(GTK_ACCESSIBLE(page.state_label.get()), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                   detail.c_str(), -1);
}

void show_service_answering(OverviewPage& page)
{
    // The marker's visibility stands in for the last recording flag, so this repaints either
    // Listening or the stored status.
    show_recording(page, gtk_widget_get_visible(GTK_WIDGET(page.recording_label.get())));
    // When recording, show_recording leaves the model line alone and the unanswered text would
    // stay there, so the line is repainted here.
    show_model_line(page);
}

void show_toast(AdwToastOverlay* overlay, const std::string& text)
{
    AdwToast* toast = adw_toast_new(text.c_str());
    adw_toast_set_use_markup(toast, FALSE);
    adw_toast_set_timeout(toast, 4);
    adw_toast_overlay_add_toast(overlay, toast);   // takes the reference
}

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
                    const CommandSender& commands)
{
    // Each handler takes its alternative by non-const reference, so a payload can be moved out
    // once every reader before it has used it.
    std::visit(overloaded{
        [&](event::Status& news) {
            show_status(overview, news.status);
            // Moved only after show_status has copied it into the card. The other order would
            // paint an emptied status.
            state.status = std::move(news.status);
        },
        [&](event::Models& news) { state.models = std::move(news.models); },
        [&](event::History& news) {
            // Overview and Insights read the entries before rebuild_history takes them by move.
            update_overview_from_history(overview, news.entries);
            update_insights_from_history(insights, news.entries);
            rebuild_history(history, std::move(news.entries), commands);
        },
        [&](event::Snippets& news) { show_snippets(snippets, news.snippets, commands); },
        [&](event::Transcript& news) {
            update_overview_from_transcript(overview, news.entry);
            insert_new_dictation(history, news.entry, commands);
            update_insights_from_transcript(insights, news.entry);
            refresh_speed_page_if_shown(speed);
        },
        [&](event::Recording& news) { show_recording(overview, news.recording); },
        [&](event::ServiceAvailable& news) { show_service_presence(pages, overview, news.available); },
        [&](event::Account& news) { show_account(account, news.account); },
        [&](event::KeepRecordings& news) { state.keep_recordings = news.keep; },
        [&](event::Toast& news) { show_toast(toasts, news.text); },
        [&](event::ServiceNotResponding& news) { show_service_not_answering(overview, news.method, news.waited); },
        [&](event::ServiceResponding&) { show_service_answering(overview); },
    }, event);
}

}  // namespace murmel
