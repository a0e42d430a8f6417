// The status card while the service does not answer: what it says, and
// what it shows again once the service answers or sends news.
#include "app_test_support.hh"
#include "main_window.hh"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

using namespace murmel;
using namespace murmel::testing_support;
using namespace std::chrono_literals;

namespace {

// Sets only the state and the model; every other member of the status keeps the value its type
// gives it.
ServiceStatus status_of(const char* state, const char* model)
{
    ServiceStatus status;
    status.state = state;
    status.model = model;
    return status;
}

// Returns each of the three status classes the dot carries. The test can then demand a one-element
// set, so a dot left with "warning" beside "error" fails.
std::set<std::string> dot_classes(GtkLabel* dot)
{
    std::set<std::string> classes;
    for (const char* each : {"success", "warning", "error"})
        if (gtk_widget_has_css_class(GTK_WIDGET(dot), each))
            classes.insert(each);
    return classes;
}

// One row of the table: the events delivered together, then what the card must show after them.
struct CardStep {
    const char* what;
    std::vector<ServiceEvent> events;
    const char* state_text;
    const char* dot_class;
    const char* line;            // the line under the state
    bool recording_marker;
};

// One window through the whole table: each step starts from what the one
// before left on the card.
TEST(NotRespondingCard, NamesWhatWaitsAndGivesWayToTheServicesNews)
{
    // Rows depend on earlier rows. "answering while recording" expects "Listening…" only because
    // the row before sent Recording{true}. Its model line "small.en" comes from the first row's
    // status. The last row expects "—" because the row before set an empty model.
    const CardStep steps[] = {
        {"a hang after a status", {event::Status{status_of("ready", "small.en")},
                                   event::ServiceNotResponding{"GetHistory", 12s}},
         "Not responding", "error", "GetHistory has not answered for 12 s", false},
        {"the wait grows", {event::ServiceNotResponding{"GetHistory", 13s}},
         "Not responding", "error", "GetHistory has not answered for 13 s", false},
        {"the service answers", {event::ServiceResponding{}}, "Ready", "success", "small.en", false},
        {"a hang while recording", {event::Recording{true}, event::ServiceNotResponding{"SetModel", 5s}},
         "Not responding", "error", "SetModel has not answered for 5 s", true},
        {"answering while recording", {event::ServiceResponding{}}, "Listening…", "error", "small.en", true},
        {"a status replaces the hang", {event::Recording{false}, event::ServiceNotResponding{"ListModels", 6s},
                                        event::Status{status_of("loading", "large-v3")}},
         "Loading model…", "warning", "large-v3", false},
        {"a hang before any model", {event::Status{status_of("error", "")},
                                     event::ServiceNotResponding{"GetStatus", 0s}},
         "Not responding", "error", "GetStatus has not answered for 0 s", false},
        {"answering restores the empty model line", {event::ServiceResponding{}}, "Error", "error", "—", false},
    };
    // One shell and window serve the whole table, so each row's starting state is whatever the
    // previous row left on the card.
    Shell shell;
    shell.start();
    const OverviewPage& overview = *shell.main->overview;
    for (const CardStep& step : steps) {
        SCOPED_TRACE(step.what);
        // All of a row's events arrive before any check. A status sent after a hang in the same
        // row must therefore already have replaced the hang.
        shell.deliver(step.events);
        EXPECT_EQ(label_text(overview.state_label.get()), step.state_text);
        EXPECT_EQ(dot_classes(overview.dot.get()), std::set<std::string>{step.dot_class});
        // The dot's text stays the same in every row; only its class changes.
        EXPECT_EQ(label_text(overview.dot.get()), "●");
        EXPECT_EQ(label_text(overview.model_label.get()), step.line);
        EXPECT_EQ(gtk_widget_get_visible(GTK_WIDGET(overview.recording_label.get())), step.recording_marker);
        // No row's events may switch the window away from the overview page.
        EXPECT_EQ(shell.visible_page(), "overview");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new ApplicationOnPrivateBus);
    return RUN_ALL_TESTS();
}
