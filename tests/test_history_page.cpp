// The History page in a real X server: rebuilds, live insertions, search,
// corrections through the real command queue, the clipboard, and replay
// through real GStreamer into a real (private) PulseAudio server.
#include "audio_server.hh"
#include "history_test_support.hh"
#include "playback.hh"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace murmel;
using namespace murmel::testing_support;
using namespace std::chrono_literals;

namespace {

constexpr double DAY = 86400;

// A History page of its own with the command queue's receiving end.
struct PageUnderTest {
    PageUnderTest()
    {
        auto [sender, receiver] = make_channel<ServiceCommand>();
        commands.emplace(std::move(sender));
        link.emplace(std::move(receiver));
        page = build_history_page();
        root_watch = std::make_unique<WeakWatch>(page->root.get());
    }
    ~PageUnderTest()
    {
        page.reset();
        EXPECT_TRUE(root_watch->finalized()) << "the page leaked";
    }

    std::vector<std::string> lines() const { return list_lines(page->list.get()); }
    std::string stack_child() const { return gtk_stack_get_visible_child_name(page->stack.get()); }
    void search(const char* text) { gtk_editable_set_text(GTK_EDITABLE(page->search_entry.get()), text); }

    std::optional<CommandSender> commands;
    std::optional<CommandReceiver> link;
    std::shared_ptr<HistoryPage> page;
    std::unique_ptr<WeakWatch> root_watch;
};

// ---------------------------------------------------------------------------
// Rebuilds

TEST(Rebuild, EmptyHistoryShowsTheStatusPage)
{
    PageUnderTest test;
    EXPECT_EQ(test.stack_child(), "empty");
    auto* status_page = ADW_STATUS_PAGE(gtk_stack_get_child_by_name(test.page->stack.get(), "empty"));
    EXPECT_STREQ(adw_status_page_get_title(status_page), "No dictations yet");
    EXPECT_STREQ(adw_status_page_get_description(status_page), "Hold the key and speak to create your first dictation.");
    EXPECT_STREQ(adw_status_page_get_icon_name(status_page), "document-open-recent-symbolic");
    EXPECT_STREQ(gtk_search_entry_get_placeholder_text(test.page->search_entry.get()), "Search dictations");

    rebuild_history(*test.page, {dictation(1e9, "old")}, *test.commands);
    EXPECT_EQ(test.stack_child(), "list");
    rebuild_history(*test.page, {}, *test.commands);
    EXPECT_EQ(test.stack_child(), "empty");
    EXPECT_TRUE(test.lines().empty());
}

TEST(Rebuild, NewestFirstUnderDayHeaders)
{
    stay_clear_of_midnight();
    TimeZone zone{"UTC"};
    PageUnderTest test;
    const double today = start_of_today();
    // Out of order, two equal timestamps, and a date GLib cannot hold.
    rebuild_history(*test.page,
                    {dictation(today - DAY + 10, "yesterday"), dictation(today + 20, "today first"),
                     dictation(-1e300, "never happened"), dictation(today + 30, "today latest"),
                     dictation(today + 20, "today second"), dictation(1749128703, "in June"),
                     dictation(1749128000, "earlier in June")},
                    *test.commands);
    EXPECT_EQ(test.lines(), (std::vector<std::string>{
        "# Today", "today latest", "today first", "today second",
        "# Yesterday", "yesterday",
        "# Thursday 5 June", "in June", "earlier in June",
        "# Unknown date", "never happened"}));

    // A second rebuild replaces everything.
    rebuild_history(*test.page, {dictation(today + 5, "only one")}, *test.commands);
    EXPECT_EQ(test.lines(), (std::vector<std::string>{"# Today", "only one"}));
}

TEST(Rebuild, RowAndHeaderLayout)
{
    TimeZone zone{"UTC"};
    PageUnderTest test;
    rebuild_history(*test.page, {dictation(1749128703, "one"), dictation(1749128000, "two words", 4.25)},
                    *test.commands);
    std::vector<GtkWidget*> rows = children_of(GTK_WIDGET(test.page->list.get()));
    ASSERT_EQ(rows.size(), 3u);

    GtkWidget* header = rows[0];
    EXPECT_FALSE(gtk_list_box_row_get_selectable(GTK_LIST_BOX_ROW(header)));
    EXPECT_FALSE(gtk_list_box_row_get_activatable(GTK_LIST_BOX_ROW(header)));
    GtkWidget* header_label = gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(header));
    EXPECT_EQ(label_text(GTK_LABEL(header_label)), "Thursday 5 June");
    for (const char* style : {"heading", "dim-label"})
        EXPECT_TRUE(gtk_widget_has_css_class(header_label, style)) << style;

    GtkWidget* outer = gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(rows[1]));
    std::vector<GtkWidget*> parts = children_of(outer);
    ASSERT_EQ(parts.size(), 4u);
    std::vector<GtkWidget*> labels = children_of(parts[0]);
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_EQ(label_text(GTK_LABEL(labels[0])), "one");
    EXPECT_EQ(gtk_label_get_lines(GTK_LABEL(labels[0])), 2);
    EXPECT_EQ(gtk_label_get_ellipsize(GTK_LABEL(labels[0])), PANGO_ELLIPSIZE_END);
    EXPECT_EQ(label_text(GTK_LABEL(labels[1])), "13:05:03 · — · 1 words");
    EXPECT_EQ(label_text(GTK_LABEL(children_of(children_of(gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(rows[2])))[0])[1])),
              "12:53:20 · 4.2s · 2 words");
    EXPECT_TRUE(GTK_IS_BUTTON(parts[1]));
    EXPECT_TRUE(GTK_IS_BUTTON(parts[2]));
    ASSERT_TRUE(GTK_IS_MENU_BUTTON(parts[3]));
    EXPECT_STREQ(gtk_widget_get_tooltip_text(parts[3]), "Correct what was heard");
    EXPECT_STREQ(gtk_menu_button_get_icon_name(GTK_MENU_BUTTON(parts[3])), "document-edit-symbolic");
}

// ---------------------------------------------------------------------------
// New dictations

TEST(Insert, UnderTodayNewOrExisting)
{
    stay_clear_of_midnight();
    PageUnderTest test;
    const double today = start_of_today();

    insert_new_dictation(*test.page, dictation(today + 1, "first"), *test.commands);
    EXPECT_EQ(test.stack_child(), "list");
    EXPECT_EQ(test.lines(), (std::vector<std::string>{"# Today", "first"}));
    insert_new_dictation(*test.page, dictation(today + 2, "second"), *test.commands);
    EXPECT_EQ(test.lines(), (std::vector<std::string>{"# Today", "second", "first"}));

    // After midnight the top header reads "Yesterday": a fresh "Today" goes on top.
    rebuild_history(*test.page, {dictation(today - 10, "late last night")}, *test.commands);
    insert_new_dictation(*test.page, dictation(today + 3, "morning"), *test.commands);
    EXPECT_EQ(test.lines(), (std::vector<std::string>{"# Today", "morning", "# Yesterday", "late last night"}));

    // The timestamp is not looked at: a live dictation always goes under "Today".
    insert_new_dictation(*test.page, dictation(today - 5 * DAY, "odd clock"), *test.commands);
    EXPECT_EQ(test.lines(), (std::vector<std::string>{"# Today", "odd clock", "morning", "# Yesterday", "late last night"}));
}

// ---------------------------------------------------------------------------
// Search

TEST(Search, LowerCasedSubstringsAndHeadersStay)
{
    stay_clear_of_midnight();
    PageUnderTest test;
    const double today = start_of_today();
    rebuild_history(*test.page,
                    {dictation(today + 3, "CAFÉ au lait"), dictation(today + 2, "cafe latte"),
                     dictation(today - 100, "Thé vert")},
                    *test.commands);

    // Through the entry's own (delayed) "search-changed".
    test.search("é");
    ASSERT_TRUE(iterate_until([&] { return test.lines()[2] == "(hidden) cafe latte"; }));
    EXPECT_EQ(test.lines(), (std::vector<std::string>{"# Today", "CAFÉ au lait", "(hidden) cafe latte", "# Yesterday", "Thé vert"}));

    struct Case {
        const char* search;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"e", {"# Today", "(hidden) CAFÉ au lait", "cafe latte", "# Yesterday", "Thé vert"}},
        {"CAF", {"# Today", "CAFÉ au lait", "cafe latte", "# Yesterday", "(hidden) Thé vert"}},
        {"nothing", {"# Today", "(hidden) CAFÉ au lait", "(hidden) cafe latte", "# Yesterday", "(hidden) Thé vert"}},
        {"", {"# Today", "CAFÉ au lait", "cafe latte", "# Yesterday", "Thé vert"}},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.search);
        test.search(each.search);
        apply_search(*test.page);
        EXPECT_EQ(test.lines(), each.lines);
    }
}

TEST(Search, InsertionsFollowItRebuildsIgnoreIt)
{
    stay_clear_of_midnight();
    PageUnderTest test;
    const double today = start_of_today();
    rebuild_history(*test.page, {dictation(today + 1, "Über alles")}, *test.commands);
    test.search("ÜBER");
    apply_search(*test.page);

    insert_new_dictation(*test.page, dictation(today + 2, "nothing alike"), *test.commands);
    insert_new_dictation(*test.page, dictation(today + 3, "über den Fluss"), *test.commands);
    EXPECT_EQ(test.lines(), (std::vector<std::string>{"# Today", "über den Fluss", "(hidden) nothing alike", "Über alles"}));

    rebuild_history(*test.page, {dictation(today + 2, "nothing alike"), dictation(today + 1, "Über alles")},
                    *test.commands);
    EXPECT_EQ(test.lines(), (std::vector<std::string>{"# Today", "nothing alike", "Über alles"}));
}

// ---------------------------------------------------------------------------
// Corrections and copying, in the real window

GtkWidget* row_part(GtkWidget* row, std::size_t index)
{
    return children_of(gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(row)))[index];
}

TEST(Correction, SendsOnlyRealChangesAndAlwaysCloses)
{
    stay_clear_of_midnight();
    Shell shell;
    shell.start();
    shell.click_sidebar_row("history");
    const double today = start_of_today();
    shell.deliver({event::History{{dictation(today + 7, "  recognise speech  ")}}});
    shell.take_commands();

    GtkWidget* row = gtk_widget_get_next_sibling(gtk_widget_get_first_child(GTK_WIDGET(shell.main->history->list.get())));
    ASSERT_TRUE(iterate_until([row] { return gtk_widget_get_mapped(row); }));
    auto* correct = GTK_MENU_BUTTON(row_part(row, 3));
    EXPECT_EQ(gtk_menu_button_get_popover(correct), nullptr) << "the popover is built when first opened";

    struct Case {
        const char* typed;
        bool via_enter;
        std::optional<std::string> sent;
        std::string label;
    };
    const Case cases[] = {
        {"  recognise speech", false, std::nullopt, "  recognise speech  "},   // only spaces differ
        {" \u00A0 ", true, std::nullopt, "  recognise speech  "},                // nothing left
        {"  wreck a nice beach \n", false, "wreck a nice beach", "wreck a nice beach"},
        {"recognise speech", true, std::nullopt, "wreck a nice beach"},          // back to the original
        {"wreck a nice peach", true, "wreck a nice peach", "wreck a nice peach"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.typed);
        gtk_menu_button_popup(correct);
        GtkPopover* popover = gtk_menu_button_get_popover(correct);
        ASSERT_NE(popover, nullptr);
        ASSERT_TRUE(iterate_until([popover] { return gtk_widget_get_visible(GTK_WIDGET(popover)); }));
        auto* entry = GTK_ENTRY(find_of_type(GTK_WIDGET(popover), GTK_TYPE_ENTRY));
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(gtk_editable_get_width_chars(GTK_EDITABLE(entry)), 40);
        gtk_editable_set_text(GTK_EDITABLE(entry), each.typed);
        if (each.via_enter) {
            g_signal_emit_by_name(entry, "activate");
        } else {
            GtkWidget* save = find_widget(GTK_WIDGET(popover), [](GtkWidget* widget) {
                return GTK_IS_BUTTON(widget) && g_strcmp0(gtk_button_get_label(GTK_BUTTON(widget)), "Save") == 0;
            });
            ASSERT_NE(save, nullptr);
            EXPECT_TRUE(gtk_widget_has_css_class(save, "suggested-action"));
            g_signal_emit_by_name(save, "clicked");
        }
        EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(popover)));
        EXPECT_EQ(label_text(row_text_label(row)), each.label);

        // The worker would send it on; the test is the worker.
        shell.deliver({});
        std::vector<ServiceCommand> commands = shell.take_commands();
        if (each.sent) {
            ASSERT_EQ(commands.size(), 1u);
            ASSERT_TRUE(holds<command::CorrectTranscript>(commands[0]));
            EXPECT_EQ(std::get<command::CorrectTranscript>(commands[0]).text, *each.sent);
            EXPECT_EQ(std::get<command::CorrectTranscript>(commands[0]).timestamp, today + 7);
        } else {
            EXPECT_TRUE(commands.empty());
        }
    }

    // The copy button still copies what the service sent; search finds the correction.
    g_signal_emit_by_name(row_part(row, 2), "clicked");
    EXPECT_EQ(clipboard_text(), "  recognise speech  ");
    gtk_editable_set_text(GTK_EDITABLE(shell.main->history->search_entry.get()), "PEACH");
    apply_search(*shell.main->history);
    EXPECT_TRUE(gtk_widget_get_visible(row));
}

// ---------------------------------------------------------------------------
// Replay, heard by a real audio server

// A mono 16-bit WAV file of a quiet tone.
void write_wav(const std::filesystem::path& path, std::chrono::milliseconds length)
{
    constexpr std::uint32_t rate = 16000;
    const auto samples = static_cast<std::uint32_t>(rate * length.count() / 1000);
    std::ofstream file{path, std::ios::binary};
    auto put32 = [&file](std::uint32_t value) { file.write(reinterpret_cast<const char*>(&value), 4); };
    auto put16 = [&file](std::uint16_t value) { file.write(reinterpret_cast<const char*>(&value), 2); };
    file.write("RIFF", 4);
    put32(36 + samples * 2);
    file.write("WAVEfmt ", 8);
    put32(16);
    put16(1);
    put16(1);
    put32(rate);
    put32(rate * 2);
    put16(2);
    put16(16);
    file.write("data", 4);
    put32(samples * 2);
    for (std::uint32_t index = 0; index < samples; ++index)
        put16(static_cast<std::uint16_t>(static_cast<std::int16_t>(2000 * std::sin(index * 0.2))));
}

GstState state_of(GstElement* element)
{
    GstState state = GST_STATE_VOID_PENDING;
    gst_element_get_state(element, &state, nullptr, 0);
    return state;
}

class Playback : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server_ = new AudioServer;
        server_->export_client_environment();
        started_ = server_->start({"module-null-sink sink_name=murmel_test_sink"});
        ASSERT_TRUE(started_) << "the private PulseAudio server did not start";
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(started_);
        CharPtr directory{g_dir_make_tmp("murmel-replay-XXXXXX", nullptr)};
        ASSERT_TRUE(directory);
        // Every byte a bare "file://" prefix would get wrong.
        folder_ = std::filesystem::path{directory.get()} / "my recordings #2 100% Grüße";
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_.parent_path()); }

    // Clicks the play button of the history row showing `entry`.
    void click_play(const DictationEntry& entry)
    {
        PageUnderTest test;
        rebuild_history(*test.page, {entry}, *test.commands);
        GtkWidget* row = children_of(GTK_WIDGET(test.page->list.get()))[1];
        g_signal_emit_by_name(row_part(row, 1), "clicked");
    }

    std::filesystem::path folder_;
    static inline AudioServer* server_ = nullptr;
    static inline bool started_ = false;
};

TEST_F(Playback, PlaysToTheEndFromAPathThatNeedsEscaping)
{
    const std::filesystem::path file = folder_ / "take #1 50% done.wav";
    write_wav(file, 300ms);
    click_play(dictation(1, "short", 0.3, file.string()));

    PlaybackView playing = current_playback();
    ASSERT_NE(playing.element, nullptr);
    RefPtr<GstElement> element = make_ref(playing.element);
    EXPECT_TRUE(playing.polling);
    ASSERT_TRUE(iterate_until([] { return !current_playback().polling; }))
        << "the end of the stream never came";
    EXPECT_EQ(current_playback().element, element.get()) << "a finished playback stays in the slot";
    EXPECT_EQ(state_of(element.get()), GST_STATE_NULL);
}

TEST_F(Playback, ASecondPlaySupersedesTheFirst)
{
    const std::filesystem::path long_file = folder_ / "long.wav";
    const std::filesystem::path short_file = folder_ / "short.wav";
    write_wav(long_file, 5000ms);
    write_wav(short_file, 200ms);

    click_play(dictation(1, "long", 5, long_file.string()));
    RefPtr<GstElement> first = make_ref(current_playback().element);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(iterate_until([&] { return state_of(first.get()) == GST_STATE_PLAYING; }));

    play_recording_if_present(short_file.string());
    RefPtr<GstElement> second = make_ref(current_playback().element);
    EXPECT_NE(second.get(), first.get());
    EXPECT_EQ(state_of(first.get()), GST_STATE_NULL) << "the first stops at once";
    ASSERT_TRUE(iterate_until([] { return !current_playback().polling; }));
    EXPECT_EQ(state_of(second.get()), GST_STATE_NULL);

    // Playing the same file again starts it anew.
    play_recording_if_present(short_file.string());
    EXPECT_NE(current_playback().element, second.get());
    ASSERT_TRUE(iterate_until([] { return !current_playback().polling; }));
}

TEST_F(Playback, MissingFilesAndEmptyPathsDoNothing)
{
    const std::filesystem::path file = folder_ / "kept.wav";
    write_wav(file, 100ms);
    play_recording_if_present(file.string());
    ASSERT_TRUE(iterate_until([] { return !current_playback().polling; }));
    GstElement* before = current_playback().element;

    const std::filesystem::path deleted = folder_ / "deleted.wav";
    write_wav(deleted, 100ms);
    std::filesystem::remove(deleted);
    click_play(dictation(1, "gone", 0.1, deleted.string()));
    click_play(dictation(1, "never kept", 0.1, ""));
    EXPECT_EQ(current_playback().element, before);
    EXPECT_FALSE(current_playback().polling);
}

// ---------------------------------------------------------------------------
// A screenshot, written when MURMEL_SCREENSHOT_DIR names a directory

TEST(Screenshots, HistoryOfAFewDays)
{
    stay_clear_of_midnight();
    Shell shell;
    shell.start();
    ASSERT_TRUE(iterate_until([&shell] { return gtk_widget_get_mapped(GTK_WIDGET(shell.window)); }));
    const double today = start_of_today();
    const double now = now_unix_seconds();
    auto at = [](double day_start, double hours) { return day_start + hours * 3600; };
    const double yesterday = start_of_yesterday();
    shell.deliver({event::Status{ServiceStatus{.state = "ready", .model = "distil-medium.en"}},
                   event::History{{
                       dictation(std::min(now - 60, at(today, 11.2)), "Please move the design review to Thursday afternoon and invite the whole platform team.", 6.4),
                       dictation(std::min(now - 120, at(today, 9.6)), "Remind me to call the dentist about the appointment next week.", 3.1),
                       dictation(std::min(now - 180, at(today, 8.05)), "Good morning everyone, the build is green again.", 2.2),
                       dictation(at(yesterday, 17.5), "The quarterly numbers look good, but the summary still needs one more pass before it goes out.", 7.9),
                       dictation(at(yesterday, 14.25), "Thanks, that works for me.", 1.3),
                       dictation(at(yesterday - 86400, 16), "Café at ten? I'll bring the draft of the invoice and the Grüße from Köln.", 5.0),
                       dictation(at(yesterday - 3 * 86400, 10.75), "Send the report to Anna before lunch.", 0),
                   }}});
    shell.click_sidebar_row("history");
    capture(shell.window, "history.png");
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new ApplicationOnPrivateBus);
    return RUN_ALL_TESTS();
}
