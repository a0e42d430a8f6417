// "Export…" on the History page of the real window: the menu item and
// Control+E (a real key press) up to the save dialog's request, what the
// request holds (the search's choice, corrections), and the export from
// there to the file and the toast. The save dialog itself needs a desktop
// portal or a person: the test stands in as the chooser.
#include "history_export.hh"
#include "history_test_support.hh"
#include "key_presses.hh"

#include <adwaita.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace murmel;
using namespace murmel::testing_support;

namespace {

// The fixture's three texts are distinct, so every check below can compare exported lists by text
// alone, order included.
constexpr char REPORT[] = "Send the report by Friday";
constexpr char BAKERY[] = "Call the bakery";
constexpr char TRAIN[] = "Book the train to Bern";

// Keeps the entries' order, so one vector comparison checks both which dictations were exported
// and in what order.
std::vector<std::string> texts_of(const std::vector<DictationEntry>& dictations)
{
    std::vector<std::string> texts;
    for (const DictationEntry& dictation : dictations)
        texts.push_back(dictation.text);
    return texts;
}

// Binary mode keeps line ends as written, so the file compares byte for byte with export_text; a
// file that was never written reads as an empty string and fails that comparison.
std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in{path, std::ios::binary};
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// What the page asked the chooser, and the answer the test gives it.
struct ChooserRequest {
    // Recorded so the first test can check that the dialog would be parented to the real window.
    GtkWindow* parent = nullptr;
    std::string title;
    std::string initial_name;
    // Held as a path string, taken from the request's GFile, so tests compare it with plain
    // strings.
    std::string initial_folder;
    std::vector<DictationEntry> dictations;
    // The page's continuation: calling it with an empty ExportChoice stands for a cancel, with a
    // file for a pick, and with a failure for a dialog that failed.
    std::function<void(ExportChoice)> answer;

    // Answers as the dialog would on a picked file; an empty filter is a pick made without
    // choosing a format in the dialog.
    void choose(GFile* file, std::optional<ExportFormat> filter = std::nullopt) const
    {
        answer(ExportChoice{.file = make_ref(file), .filter = filter});
    }
};

// The real window with three dictations, History shown, the test as the
// file chooser.
class ExportTest : public ::testing::Test {
protected:
    // The clock is pinned before the shell starts, so the proposed file name and the export's date
    // follow `now`; the chooser is replaced before anything can ask for an export.
    void SetUp() override
    {
        pin_now(*shell.main, now);
        shell.start();
        // Records each request instead of opening a dialog; the answer is moved into the record,
        // so the page waits until a test calls it.
        shell.main->history()->choose_export_file = [this](GtkWindow* parent, const ExportRequest& request,
                                                         std::function<void(ExportChoice)> answer) {
            // A request without an initial folder yields a null path here rather than a call on a
            // missing GFile.
            CharPtr folder{request.initial_folder ? g_file_get_path(request.initial_folder.get()) : nullptr};
            requests.push_back({parent, request.title, request.initial_name, to_string(folder.get()),
                                request.dictations, std::move(answer)});
        };
        // Delivered out of time order, so the newest-first order of requests shows the page's
        // sorting: REPORT (now - 60), BAKERY (now - 120), TRAIN (now - 180). One audio path is
        // empty and one holds a comma and quotes.
        shell.deliver({
            event::ServiceAvailable{true},
            event::History{{
                dictation(now - 180, TRAIN, 1.5, "/recordings/train.wav", 0.3),
                dictation(now - 60, REPORT, 2.1, "", 0.4),
                dictation(now - 120, BAKERY, 1.2, "/recordings/bakery, \"fresh\".wav", 0.3),
            }},
        });
        // Rows are looked up by their widgets later, so History must be shown and painted before
        // any test runs.
        shell.click_sidebar_row("history");
        ASSERT_TRUE(wait_for_paint(shell.window));
    }

    HistoryPage& page() { return *shell.main->history(); }
    GAction* export_action() { return G_ACTION(page().export_action.get()); }
    bool export_enabled() { return g_action_get_enabled(export_action()); }
    void search(const char* text) { gtk_editable_set_text(GTK_EDITABLE(page().search_entry.get()), text); }

    AdwToastOverlay* toasts() { return shell.main->toasts.get(); }

    // Dismisses the toast shown, so that the next one queued shows.
    void dismiss_toast()
    {
        // There may be no toast shown; then only the pending main-loop work runs.
        if (AdwToast* toast = shown_toast(toasts()))
            adw_toast_dismiss(toast);
        settle();
    }

    // Runs what the main loop has pending, the export's gathering included.
    static void settle()
    {
        // Non-blocking iterations, capped at 10,000, so a source that keeps rescheduling itself
        // cannot hang a test.
        for (int round = 0; round < 10'000 && g_main_context_pending(nullptr); ++round)
            g_main_context_iteration(nullptr, FALSE);
    }

    // The pages' clock: the proposed name and the export's date follow it.
    const double now = noon_of_today();
    Shell shell;
    // One entry per chooser call, in call order; later tests index into it, so a second export is
    // requests[1].
    std::vector<ChooserRequest> requests;
    TemporaryDirectory directory;
};

// The item of the page's menu, as the popover shows it.
GtkWidget* shown_menu_item(GtkMenuButton* button, const char* label)
{
    // The popover's items exist to be found only once it is mapped; a popover that never maps
    // gives null.
    gtk_menu_button_popup(button);
    GtkPopover* popover = gtk_menu_button_get_popover(button);
    if (popover == nullptr || !iterate_until([popover] { return gtk_widget_get_mapped(GTK_WIDGET(popover)); }))
        return nullptr;
    return find_widget(GTK_WIDGET(popover), [label](GtkWidget* widget) {
        // Model buttons are matched by their type name, and only their "text" property is compared
        // with the label.
        if (std::string{G_OBJECT_TYPE_NAME(widget)} != "GtkModelButton")
            return false;
        char* text = nullptr;
        // g_object_get hands back a copy of the string; CharPtr owns it and frees it when the
        // lambda returns.
        g_object_get(widget, "text", &text, nullptr);
        CharPtr owned{text};
        return g_strcmp0(text, label) == 0;
    });
}

TEST_F(ExportTest, TheMenuItemAsksWhereToSaveEverythingListed)
{
    GtkMenuButton* button = page().menu_button.get();
    ASSERT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(button)));
    EXPECT_STREQ(gtk_widget_get_tooltip_text(GTK_WIDGET(button)), "History Menu");
    GMenuModel* menu = gtk_menu_button_get_menu_model(button);
    // The menu holds exactly one item, and its action is the page's "history.export".
    ASSERT_EQ(g_menu_model_get_n_items(menu), 1);
    CharPtr action{nullptr};
    char* raw_action = nullptr;
    // The "s" format hands back a newly allocated string, adopted by `action` so that it is freed.
    ASSERT_TRUE(g_menu_model_get_item_attribute(menu, 0, G_MENU_ATTRIBUTE_ACTION, "s", &raw_action));
    action.reset(raw_action);
    EXPECT_STREQ(action.get(), "history.export");

    GtkWidget* item = shown_menu_item(button, "Export…");
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(gtk_widget_is_sensitive(item));
    gtk_widget_activate(item);

    ASSERT_TRUE(iterate_until([&] { return requests.size() == 1; }));
    const ChooserRequest& request = requests[0];
    EXPECT_EQ(request.parent, shell.window);
    EXPECT_EQ(request.title, "Export all 3 dictations");
    EXPECT_EQ(request.initial_name, proposed_export_name(now));
    // The proposed folder is the Documents directory, or home where none is set.
    EXPECT_EQ(request.initial_folder, to_string(g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS) != nullptr
                                                    ? g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS)
                                                    : g_get_home_dir()));
    // Newest first, as shown.
    EXPECT_EQ(texts_of(request.dictations), (std::vector<std::string>{REPORT, BAKERY, TRAIN}));
    // The audio path passes through to the request unchanged, comma and quotes included.
    EXPECT_EQ(request.dictations[1].audio_path, "/recordings/bakery, \"fresh\".wav");
    // Each entry's processing time is carried whole as well, not only its text.
    EXPECT_EQ(request.dictations[1].processing_seconds, 0.3);
}

// The search decides what is exported, and what the dialog's title says;
// with nothing listed there is nothing to export.
TEST_F(ExportTest, TheSearchDecidesWhatIsExported)
{
    struct Case {
        const char* search;
        std::optional<std::string> title;   // nothing: export is off
        std::vector<std::string> exported;
    };
    // "er" matches "bakery" and "Bern", not the report, so 2 dictations; "REPORT" matches
    // regardless of case; the empty search lists all three again and restores "all" in the title.
    const Case cases[] = {
        {"er", "Export 2 dictations", {BAKERY, TRAIN}},
        {"REPORT", "Export 1 dictation", {REPORT}},
        {"no such words", std::nullopt, {}},
        {"", "Export all 3 dictations", {REPORT, BAKERY, TRAIN}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.search);
        requests.clear();
        search(c.search);
        // The search entry applies the text after a pause.
        ASSERT_TRUE(iterate_until([&] {
            // Both the list's length and the action's state are waited for, since the search
            // applies after a pause and enablement follows the filtered list.
            return listed_dictations(page()).size() == c.exported.size() && export_enabled() == c.title.has_value();
        }));
        g_action_activate(export_action(), nullptr);
        // With nothing listed, activating the disabled action must ask nothing, even once every
        // pending event has run.
        if (!c.title) {
            settle();
            EXPECT_TRUE(requests.empty());
            continue;
        }
        ASSERT_TRUE(iterate_until([&] { return requests.size() == 1; }));
        EXPECT_EQ(requests[0].title, *c.title);
        EXPECT_EQ(texts_of(requests[0].dictations), c.exported);
        // Cancelled, so the next case can ask again; an unanswered request would keep the export
        // off.
        requests[0].answer(ExportChoice{});   // cancelled
    }
}

TEST_F(ExportTest, ACorrectionIsExportedAsCorrected)
{
    GtkWidget* row = shown_dictation_row(page(), BAKERY);
    ASSERT_NE(row, nullptr);
    // The fourth part of a dictation row is its correction menu button.
    auto* correct = GTK_MENU_BUTTON(children_of(row)[3]);
    gtk_menu_button_popup(correct);
    GtkPopover* popover = gtk_menu_button_get_popover(correct);
    ASSERT_NE(popover, nullptr);
    auto* entry = GTK_ENTRY(find_of_type(GTK_WIDGET(popover), GTK_TYPE_ENTRY));
    ASSERT_NE(entry, nullptr);
    gtk_editable_set_text(GTK_EDITABLE(entry), "Call the baker");
    // Enter saves the correction, as the Save button would.
    g_signal_emit_by_name(entry, "activate");

    g_action_activate(export_action(), nullptr);
    ASSERT_TRUE(iterate_until([&] { return requests.size() == 1; }));
    // The corrected text is exported in the bakery's place, and the order stays as listed.
    EXPECT_EQ(texts_of(requests[0].dictations), (std::vector<std::string>{REPORT, "Call the baker", TRAIN}));
}

// Only while History is shown and lists something.
TEST_F(ExportTest, ExportIsOfferedOnlyWhereItMakesSense)
{
    EXPECT_TRUE(export_enabled());
    shell.click_sidebar_row("overview");
    EXPECT_FALSE(export_enabled());
    shell.click_sidebar_row("history");
    EXPECT_TRUE(export_enabled());
    // An empty history leaves nothing to export, so the action turns off.
    shell.deliver({event::History{{}}});
    EXPECT_FALSE(export_enabled());
    // A single live transcript makes the list non-empty again.
    shell.deliver({event::Transcript{dictation(now, "fresh")}});
    EXPECT_TRUE(export_enabled());
}

TEST_F(ExportTest, ControlEOnHistoryAsksAndElsewhereDoesNothing)
{
    // Fails rather than skips, so a run without X11 cannot pass silently.
    if (!display_is_x11())
        FAIL() << "real key presses need an X11 display";
    // An empty string means the keyboard is ready; anything else is the reason it is not.
    ASSERT_EQ(prepare_real_keys(), "");
    ASSERT_TRUE(give_keyboard_focus(shell.window)) << "the window never became active";

    ASSERT_TRUE(press_keys("<Control>e", [&] { return requests.size() == 1; }));
    EXPECT_EQ(requests[0].title, "Export all 3 dictations");
    requests[0].answer(ExportChoice{});   // cancelled: export is offered again
    ASSERT_TRUE(export_enabled());

    // On another page the keys go elsewhere: Control+F, pressed after, is
    // handled after, so when it has shown History, Control+E was ignored.
    shell.click_sidebar_row("overview");
    ASSERT_TRUE(wait_for_paint(shell.window));
    // Nothing visible is expected from this press, so its wait ends at once.
    ASSERT_TRUE(press_keys("<Control>e", [] { return true; }));
    // Keys are handled in order, so once Control+F has shown History, the earlier Control+E was
    // handled on the overview page.
    ASSERT_TRUE(press_keys("<Control>f", [&] { return shell.visible_page() == "history"; }));
    settle();
    EXPECT_EQ(requests.size(), 1u);
}

// From the chosen file to the toast.
TEST_F(ExportTest, TheChosenFileIsWrittenAndTheToastTellsHowItWent)
{
    g_action_activate(export_action(), nullptr);
    ASSERT_TRUE(iterate_until([&] { return requests.size() == 1; }));
    // The listed dictations, kept to compare with what the file holds.
    const std::vector<DictationEntry> listed = requests[0].dictations;

    // No filter is chosen, and the file is expected as CSV.
    const std::filesystem::path csv = directory.path() / "dictations.csv";
    RefPtr<GFile> file = take_ref(g_file_new_for_path(csv.c_str()));
    requests[0].choose(file.get());
    ASSERT_TRUE(iterate_until([&] { return shown_toast_text(toasts()) == "Exported 3 dictations"; }))
        << shown_toast_text(toasts());
    AdwToast* toast = shown_toast(toasts());
    ASSERT_NE(toast, nullptr);
    EXPECT_STREQ(adw_toast_get_button_label(toast), "Open Folder");
    EXPECT_EQ(read_file(csv), export_text(listed, ExportFormat::csv));
    adw_toast_dismiss(toast);

    ASSERT_TRUE(iterate_until([&] { return export_enabled(); }));
    g_action_activate(export_action(), nullptr);
    ASSERT_TRUE(iterate_until([&] { return requests.size() == 2; }));
    // The "missing" folder does not exist, so the write fails.
    const std::filesystem::path nowhere = directory.path() / "missing" / "dictations.md";
    RefPtr<GFile> unwritable = take_ref(g_file_new_for_path(nowhere.c_str()));
    requests[1].choose(unwritable.get());
    ASSERT_TRUE(iterate_until([&] { return shown_toast_text(toasts()).starts_with("Could not export dictations: "); }))
        << shown_toast_text(toasts());
    EXPECT_NE(shown_toast_text(toasts()).find("No such file or directory"), std::string::npos)
        << shown_toast_text(toasts());
    // A failure toast offers no "Open Folder" button.
    EXPECT_EQ(adw_toast_get_button_label(shown_toast(toasts())), nullptr);
    // The failed export does not create the missing folder.
    EXPECT_FALSE(std::filesystem::exists(nowhere.parent_path()));
}

// From the request until the file is written or the dialog is cancelled,
// a second request asks nothing: two dialogs could write over each other.
TEST_F(ExportTest, OneExportAtATime)
{
    g_action_activate(export_action(), nullptr);
    // The action is off from the moment it is activated, before the chooser is even asked.
    EXPECT_FALSE(export_enabled()) << "off while the list is gathered";
    // Bypasses the disabled action; the page itself must still refuse a second request.
    request_export(shell.main->history());   // as a second Control+E would, were the action on
    ASSERT_TRUE(iterate_until([&] { return requests.size() == 1; }));
    settle();
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_FALSE(export_enabled()) << "off while the dialog is open";

    requests[0].answer(ExportChoice{});
    // Turned back on as soon as the cancel is answered, with no main-loop turn in between.
    EXPECT_TRUE(export_enabled()) << "on again once the dialog is cancelled";

    g_action_activate(export_action(), nullptr);
    ASSERT_TRUE(iterate_until([&] { return requests.size() == 2; }));
    const std::filesystem::path json = directory.path() / "dictations.json";
    RefPtr<GFile> file = take_ref(g_file_new_for_path(json.c_str()));
    requests[1].choose(file.get());
    // The write runs after choose returns; the action stays off until it completes.
    EXPECT_FALSE(export_enabled()) << "off while the file is written";
    ASSERT_TRUE(iterate_until([&] { return export_enabled(); }));
    EXPECT_EQ(shown_toast_text(toasts()), "Exported 3 dictations");
    EXPECT_EQ(read_file(json), export_text(requests[1].dictations, ExportFormat::json));
    // Dismissed so that the failure toast below is the one shown.
    dismiss_toast();

    // A failed export, too, offers it again.
    g_action_activate(export_action(), nullptr);
    ASSERT_TRUE(iterate_until([&] { return requests.size() == 3; }));
    RefPtr<GFile> nowhere = take_ref(g_file_new_for_path((directory.path() / "missing" / "x.md").c_str()));
    requests[2].choose(nowhere.get());
    ASSERT_TRUE(iterate_until([&] { return export_enabled(); }));
    EXPECT_TRUE(shown_toast_text(toasts()).starts_with("Could not export dictations: ")) << shown_toast_text(toasts());
}

// The filter chosen in the dialog decides the format, and its extension
// is added; a failure of the dialog itself is told, a cancel is not.
TEST_F(ExportTest, TheFilterDecidesAndADialogFailureIsTold)
{
    g_action_activate(export_action(), nullptr);
    ASSERT_TRUE(iterate_until([&] { return requests.size() == 1; }));
    // The proposed name ends in .md, but the CSV filter wins: the file is written under the same
    // name with ".csv", and no .md file appears.
    RefPtr<GFile> kept_name = take_ref(g_file_new_for_path((directory.path() / requests[0].initial_name).c_str()));
    requests[0].choose(kept_name.get(), ExportFormat::csv);
    ASSERT_TRUE(iterate_until([&] { return export_enabled(); }));
    const std::filesystem::path csv = directory.path() / std::filesystem::path{requests[0].initial_name}.replace_extension(".csv");
    EXPECT_EQ(read_file(csv), export_text(requests[0].dictations, ExportFormat::csv));
    EXPECT_FALSE(std::filesystem::exists(directory.path() / requests[0].initial_name));
    dismiss_toast();

    g_action_activate(export_action(), nullptr);
    ASSERT_TRUE(iterate_until([&] { return requests.size() == 2; }));
    // A bare name gains the chosen filter's extension, giving "notes.json".
    RefPtr<GFile> bare = take_ref(g_file_new_for_path((directory.path() / "notes").c_str()));
    requests[1].choose(bare.get(), ExportFormat::json);
    ASSERT_TRUE(iterate_until([&] { return export_enabled(); }));
    EXPECT_EQ(read_file(directory.path() / "notes.json"), export_text(requests[1].dictations, ExportFormat::json));
    EXPECT_FALSE(std::filesystem::exists(directory.path() / "notes"));
    dismiss_toast();
    // After the dismissal no further toast waits in the queue.
    ASSERT_EQ(shown_toast_text(toasts()), "");

    g_action_activate(export_action(), nullptr);
    ASSERT_TRUE(iterate_until([&] { return requests.size() == 3; }));
    // A failure of the dialog itself, not a cancel: its message is shown after the prefix, and
    // export is offered again.
    requests[2].answer(ExportChoice{.failure = ErrorPtr{g_error_new_literal(
                                        G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, "The portal is not running")}});
    EXPECT_EQ(shown_toast_text(toasts()), "Could not export dictations: The portal is not running");
    EXPECT_TRUE(export_enabled());
}

// The page with its menu, for the README: MURMEL_SCREENSHOT_DIR=docs/screenshots.
TEST_F(ExportTest, Screenshot)
{
    search("er");
    ASSERT_TRUE(iterate_until([&] { return listed_dictations(page()).size() == 2; }));
    capture(shell.window, "history-export.png");
}

TEST(ExportDialog, ProposesTheNameTheFolderAndTheFormats)
{
    ExportRequest request{.title = "Export 12 dictations", .initial_name = "dictations-2026-12-13.md",
                          .initial_folder = take_ref(g_file_new_for_path("/home/ada/Documents"))};
    // Builds the dialog without showing it, so its settings can be read back.
    RefPtr<GtkFileDialog> dialog = build_export_file_dialog(request);
    EXPECT_STREQ(gtk_file_dialog_get_title(dialog.get()), "Export 12 dictations");
    EXPECT_STREQ(gtk_file_dialog_get_initial_name(dialog.get()), "dictations-2026-12-13.md");
    EXPECT_TRUE(g_file_equal(gtk_file_dialog_get_initial_folder(dialog.get()), request.initial_folder.get()));
    EXPECT_TRUE(gtk_file_dialog_get_modal(dialog.get()));
    GListModel* filters = gtk_file_dialog_get_filters(dialog.get());
    ASSERT_NE(filters, nullptr);
    std::vector<std::string> names;
    for (guint index = 0; index < g_list_model_get_n_items(filters); ++index) {
        // The list model hands back a new reference each time; take_ref adopts it.
        RefPtr<GtkFileFilter> filter = take_ref(GTK_FILE_FILTER(g_list_model_get_item(filters, index)));
        names.emplace_back(gtk_file_filter_get_name(filter.get()));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Markdown", "CSV", "JSON"}));
    // Markdown is the default filter, listed first.
    EXPECT_STREQ(gtk_file_filter_get_name(gtk_file_dialog_get_default_filter(dialog.get())), "Markdown");
}

// Each filter names its format, also as the portal hands it back (a copy
// made from its description).
TEST(ExportDialog, EachFilterNamesItsFormat)
{
    // No initial folder is given here; only the filters are checked.
    const ExportRequest request{.title = "Export 3 dictations", .initial_name = "dictations-2026-12-13.md"};
    RefPtr<GtkFileDialog> dialog = build_export_file_dialog(request);
    GListModel* filters = gtk_file_dialog_get_filters(dialog.get());
    const ExportFormat formats[] = {ExportFormat::markdown, ExportFormat::csv, ExportFormat::json};
    ASSERT_EQ(g_list_model_get_n_items(filters), std::size(formats));
    for (guint index = 0; index < std::size(formats); ++index) {
        RefPtr<GtkFileFilter> filter = take_ref(GTK_FILE_FILTER(g_list_model_get_item(filters, index)));
        EXPECT_EQ(export_filter_format(filter.get()), formats[index]);
        // The description starts as a floating reference; sinking it lets VariantPtr own it.
        VariantPtr description{g_variant_ref_sink(gtk_file_filter_to_gvariant(filter.get()))};
        // A filter rebuilt from its description, as the portal returns a choice, must still name
        // its format.
        RefPtr<GtkFileFilter> copy = take_ref(gtk_file_filter_new_from_gvariant(description.get()));
        EXPECT_EQ(export_filter_format(copy.get()), formats[index]);
    }
    RefPtr<GtkFileFilter> other = take_ref(gtk_file_filter_new());
    gtk_file_filter_set_name(other.get(), "All Files");
    // A filter that names no export format, or no filter at all, gives no format.
    EXPECT_EQ(export_filter_format(other.get()), std::nullopt);
    EXPECT_EQ(export_filter_format(nullptr), std::nullopt);
}

// Closing the window mid-export leaves nothing that holds the application
// but the export: the process lasts until the file is complete.
TEST(ExportHold, TheApplicationLastsUntilTheFileIsWritten)
{
    TemporaryDirectory directory;
    // 2,000 dictations of 200 characters each, so the file holds at least 400,000 characters of
    // text.
    const std::vector<DictationEntry> dictations(
        2'000, DictationEntry{.timestamp = 1'765'620'000, .text = std::string(200, 'a'), .audio_seconds = 2});
    const std::filesystem::path path = directory.path() / "dictations.json";
    RefPtr<GApplication> application =
        take_ref(g_application_new("org.murmel.gui.ExportHoldTest", G_APPLICATION_NON_UNIQUE));
    // Shared with the export, which without the hold outlives this test.
    auto finished = std::make_shared<bool>(false);
    // No window is opened: once this handler returns, only what the export holds keeps the
    // application running.
    connect_signal<GApplication*>(application.get(), "activate", [&](GApplication* running) {
        RefPtr<GFile> file = take_ref(g_file_new_for_path(path.c_str()));
        // The completion flag is captured by value through the shared pointer, so it outlives this
        // test's frame.
        export_to_file(dictations, file.get(), ExportFormat::json, nullptr, running, [finished] { *finished = true; });
    });
    // Returns once the application quits, which must be after the file is complete.
    EXPECT_EQ(g_application_run(application.get(), 0, nullptr), 0);
    EXPECT_TRUE(*finished) << "the application ended before the export";
    EXPECT_EQ(read_file(path), export_text(dictations, ExportFormat::json));
}

}  // namespace

int main(int argc, char** argv)
{
    // First, before any thread: an X server of this program's own.
    PrivateXServer x_server;
    // A private X server that failed to start ends the run before any test starts.
    if (!x_server.failure().empty()) {
        std::fprintf(stderr, "%s\n", x_server.failure().c_str());
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new ApplicationOnPrivateBus);
    return RUN_ALL_TESTS();
}
