// The whole program against a dictation service that sends what no sound
// service would: values of the wrong type, numbers that are no dates, a
// megabyte of text, years of history, and a password that must leave no
// trace. The window as main activates it, with the real service link
// thread, the demo service in this process on a private session bus.
#include "demo_test_support.hh"
#include "history_test_support.hh"
#include "pages/account_page.hh"
#include "pages/playback.hh"
#include "pages/preferences_window.hh"
#include "snapshot.hh"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

using namespace murmel;
using namespace murmel::testing_support;
using namespace std::chrono_literals;

namespace {

// Positive infinity; the history test sends it as a timestamp with both signs.
constexpr double INF = std::numeric_limits<double>::infinity();

// Each test gets its own demo service and a main window connected to it. The service is a field,
// so it is built before SetUp runs. The ASSERT in SetUp ends the test when window_on returns no
// window.
class HostileService : public ::testing::Test {
protected:
    void SetUp() override
    {
        main = window_on(service);
        ASSERT_NE(main, nullptr);
    }

    // The main loop's longest stall while `work` runs and until `done`, which
    // must be cheap: it runs between the loop's iterations. The figures are
    // printed; the benchmarks hold the targets.
    std::chrono::milliseconds longest_stall_until(const std::function<void()>& work, const std::function<bool()>& done,
                                                  std::chrono::seconds deadline = 60s)
    {
        // The meter exists before work() is called, so the longest stall it reports covers three
        // things: the work itself, the loop iterations until done holds, and the paint that
        // follows.
        StallMeter meter;
        work();
        EXPECT_TRUE(iterate_until(done, scaled_limit(deadline)));
        // The stall only ends after a paint, so laying out what arrived counts toward the figure,
        // not just receiving it.
        EXPECT_TRUE(wait_for_paint(GTK_WINDOW(main->window)));
        return meter.longest();
    }

    // Declared before main, so the window is destroyed before the service it talks to. Members are
    // destroyed in reverse order of declaration.
    demo::DemoService service{demo_on_private_bus()};
    std::shared_ptr<MainWindow> main;
};

TEST_F(HostileService, ValuesOfTheWrongTypeShowAsTheirDefaults)
{
    // Each status key carries a value of a type the window does not expect. The checks below
    // expect the defaults for all of them: an empty state label, the dash for the model, no state
    // class on the dot, beam_size 1 and filler_removal false.
    GVariantBuilder status;
    g_variant_builder_init(&status, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&status, "{sv}", "state", g_variant_new_int32(7));
    g_variant_builder_add(&status, "{sv}", "model", g_variant_new_object_path("/org/murmel/small"));
    g_variant_builder_add(&status, "{sv}", "device", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&status, "{sv}", "compute_type", g_variant_new_uint32(8));
    g_variant_builder_add(&status, "{sv}", "language", g_variant_new_strv(nullptr, 0));
    g_variant_builder_add(&status, "{sv}", "detail", g_variant_new_double(1.5));
    g_variant_builder_add(&status, "{sv}", "beam_size", g_variant_new_string("five"));
    g_variant_builder_add(&status, "{sv}", "filler_removal", g_variant_new_string("true"));
    // Kept as one owned value so the same dictionary serves both as the GetStatus reply and as the
    // StateChanged signal body.
    VariantPtr status_value = take_variant(g_variant_builder_end(&status));
    service.reply_with("GetStatus", status_value.get());
    // With zero children, g_variant_new_array needs the explicit element type to know it builds an
    // a(sss).
    service.reply_with("ListModels", g_variant_new_array(G_VARIANT_TYPE("(sss)"), nullptr, 0));
    // The first snippet has an empty trigger; the end of the test deletes it.
    service.reply_with("ListSnippets", g_variant_new_parsed("[('', 'an empty trigger'), ('brb', 'be right back')]"));
    // Signal bodies are tuples, so the status is wrapped in a one-element tuple built from a
    // single-entry array.
    service.emit_signal("StateChanged", g_variant_new_tuple(std::array{status_value.get()}.data(), 1));
    main->commands.send(command::RefreshAll{});

    OverviewPage& overview = *main->overview;
    // The wait ends only when all three conditions hold together. On failure, the message prints
    // what the two labels showed.
    ASSERT_TRUE(iterate_until([&] {
        return label_text(overview.state_label.get()).empty() && label_text(overview.model_label.get()) == "—"
            && shown_triggers(*main->snippets()) == std::vector<std::string>{"", "brb"};
    })) << "state \"" << label_text(overview.state_label.get()) << "\", model \"" << label_text(overview.model_label.get())
        << "\"";
    for (const char* state_class : {"success", "warning", "error"})
        EXPECT_FALSE(gtk_widget_has_css_class(GTK_WIDGET(overview.dot.get()), state_class)) << state_class;
    // The shared state is read only after the link has nothing left in flight, so no late reply
    // can change it between the checks.
    wait_until_link_is_idle(*main, service);
    EXPECT_TRUE(main->state->models.empty());
    EXPECT_EQ(main->state->status.beam_size, 1);
    EXPECT_FALSE(main->state->status.filler_removal);

    // Preferences open on an empty model list and settings of no kind.
    g_action_group_activate_action(G_ACTION_GROUP(main->window), "preferences", nullptr);
    // Exactly one preferences window must exist. Painting it and then destroying it exercises
    // building it from an empty model list and defaulted settings.
    std::vector<GtkWindow*> opened = toplevels_of_type(ADW_TYPE_PREFERENCES_WINDOW);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(wait_for_paint(opened.front()));
    EXPECT_TRUE(destroy_window(opened.front()));

    // The snippet whose trigger is empty can still be deleted, by its trigger.
    open_page(*main, "snippets");
    // Calls recorded so far are dropped, so the count below sees only the delete.
    service.clear_calls();
    // Index 0 is the snippet with the empty trigger, as it came first in the ListSnippets reply
    // and the wait above saw the triggers shown in that order.
    g_signal_emit_by_name(shown_snippets(*main->snippets()).at(0).delete_button, "clicked");
    ASSERT_TRUE(iterate_until([&] { return count_calls(service, "DeleteSnippet") == 1; }));
    // The call's arguments in GVariant text form: a one-element tuple holding an empty string.
    EXPECT_EQ(last_arguments(service, "DeleteSnippet"), "('',)");
}

// A dictation as the service sends it, with a recording path of any bytes,
// also bytes that are not UTF-8 and so no D-Bus string: the value is made
// from its serialized form.
VariantPtr dictation_with_raw_path(double timestamp, const std::string& text, const std::string& raw_path)
{
    // A run of 'x' exactly as long as raw_path yields a value with the same sizes and offsets as
    // the one wanted. The bytes can then be overwritten in place without touching the framing. For
    // an empty path the run is empty, rfind returns the end, and the replace changes nothing.
    const std::string stand_in(raw_path.size(), 'x');
    VariantPtr valid = take_variant(g_variant_new("(dsdds)", timestamp, text.c_str(), 0.5, 2.0, stand_in.c_str()));
    std::string bytes{static_cast<const char*>(g_variant_get_data(valid.get())), g_variant_get_size(valid.get())};
    // The path is the tuple's last member, so its bytes are the last run of x's. rfind skips any
    // x's that the text may contain.
    bytes.replace(bytes.rfind(stand_in), raw_path.size(), raw_path);
    // The new variant takes ownership of this copy and frees it with g_free, passed as the destroy
    // notify with the copy as its user data.
    gpointer data = g_memdup2(bytes.data(), bytes.size());
    // FALSE makes GLib check the serialized data when it is read. The test expects a path whose
    // bytes are not UTF-8 to arrive as an empty string.
    return take_variant(g_variant_new_from_data(G_VARIANT_TYPE("(dsdds)"), data, bytes.size(), FALSE, g_free, data));
}

TEST_F(HostileService, RecordingPathsAsTheyCome)
{
    // sent is the raw path put into the signal; received is what the overview is expected to hold
    // afterwards.
    struct Case {
        const char* what;
        std::string sent;
        std::string received;
    };
    const std::string awkward = "/tmp/my recordings #2 100% Grüße/take #1.wav";
    for (const Case& path : {Case{"spaces, # and %", awkward, awkward},
                             Case{"bytes that are not UTF-8", "/tmp/r\xe9sum\xe9 \xff.wav", ""},
                             Case{"none", "", ""}}) {
        SCOPED_TRACE(path.what);
        // Each case's text is different, so the wait below cannot be satisfied by the previous
        // case's transcript.
        const std::string text = std::string{"the recording has "} + path.what;
        VariantPtr body = dictation_with_raw_path(now_unix_seconds(), text, path.sent);
        service.emit_signal("Transcript", body.get());
        ASSERT_TRUE(iterate_until([&] { return label_text(main->overview->last_text.get()) == text; }));
        EXPECT_EQ(*main->overview->last_audio_path, path.received);
        // Nothing plays and nothing breaks: there is no such file.
        GtkWidget* play = find_widget(main->overview->last_dictation_card.get(), [](GtkWidget* widget) {
            return GTK_IS_BUTTON(widget)
                && g_strcmp0(gtk_button_get_icon_name(GTK_BUTTON(widget)), "media-playback-start-symbolic") == 0;
        });
        ASSERT_NE(play, nullptr);
        // Clicking play for a file that does not exist must leave both the playback element and
        // its polling as they were.
        const PlaybackView before = current_playback();
        g_signal_emit_by_name(play, "clicked");
        EXPECT_EQ(current_playback().element, before.element);
        EXPECT_EQ(current_playback().polling, before.polling);
    }
}

TEST_F(HostileService, AMegabyteDictation)
{
    std::string text;
    // Repeats the sentence until the text passes 1,000,000 bytes; "The end." then marks the close.
    while (text.size() < 1'000'000)
        text += "Please send the quarterly figures to the whole team before Friday. ";
    text += "The end.";
    OverviewPage& overview = *main->overview;

    const std::chrono::milliseconds stall = longest_stall_until(
        [&] {
            service.emit_signal("Transcript", g_variant_new("(dsdds)", now_unix_seconds(), text.c_str(), 12.5, 60.0, ""));
        },
        [&] { return label_text(overview.last_text.get()).starts_with("Please send the quarterly figures"); });
    std::printf("a 1 MB dictation: longest main-loop stall %lld ms\n", static_cast<long long>(stall.count()));
    // The figure is grouped ("164,188"): its digits make the number.
    std::string digits = label_text(overview.words_value.get());
    std::erase_if(digits, [](char each) { return !g_ascii_isdigit(each); });
    ASSERT_FALSE(digits.empty());
    // The overview's word figure must be at least the count_words total of the whole megabyte.
    EXPECT_GE(std::stoull(digits), count_words(text));
    EXPECT_LT(label_text(overview.last_text.get()).size(), 100'000u) << "the card lays out the whole megabyte";
    g_signal_emit_by_name(find_button(overview.last_dictation_card.get(), "Copy"), "clicked");
    // Copy is expected to place the whole text on the clipboard, not just the part the card shows.
    EXPECT_EQ(clipboard_text(), text) << "Copy takes the whole text";

    // The History row is found by the text's first 2 × CHARACTERS_PER_LINE_AT_MOST characters.
    const std::chrono::milliseconds opening = longest_stall_until([&] { open_page(*main, "history"); }, [&] {
        return shown_dictation_row(*main->history(), std::string{leading_characters(text, 2 * CHARACTERS_PER_LINE_AT_MOST)})
            != nullptr;
    });
    std::printf("showing it in the History: longest stall %lld ms\n", static_cast<long long>(opening.count()));
}

TEST_F(HostileService, YearsOfHistoryWithNumbersThatAreNoDates)
{
    // With UTC, day boundaries and the epoch's date are fixed, so the headings expected below do
    // not depend on the machine.
    ASSERT_TRUE(runs_in_time_zone("UTC"));
    const double now = noon_of_today();
    // Pinned at noon, now − 30 and now − 50 stay within today.
    pin_now(*main, now);
    constexpr int YEARS_OF_DICTATIONS = 100'000;
    constexpr double THREE_YEARS = 3 * 365 * 86400.0;
    const std::vector<std::string> words{"send", "the", "figures", "to", "Anna", "before", "Friday", "please",
                                         "and", "copy", "the", "whole", "team", "on", "it"};

    GVariantBuilder history;
    g_variant_builder_init(&history, G_VARIANT_TYPE("a(dsdds)"));
    auto add = [&history](double timestamp, const std::string& text, double audio_seconds) {
        g_variant_builder_add_value(&history, g_variant_new("(dsdds)", timestamp, text.c_str(), 0.25, audio_seconds, ""));
    };
    add(now - 30, "half a minute ago", 2.0);
    add(std::nan(""), "no number", 2.0);
    add(INF, "infinitely late", 2.0);
    add(-INF, "infinitely early", 2.0);
    add(1e300, "far future", 2.0);
    add(now - 50, "negative length", -5.0);
    for (int index = 0; index < YEARS_OF_DICTATIONS; ++index) {
        std::string text;
        // Text length cycles with index % 40 from 5 to 44 words, taken in turn from the word list.
        for (std::size_t word = 0; word < 5 + static_cast<std::size_t>(index % 40); ++word)
            text += words[(index + word) % words.size()] + " ";
        // Starts two days before now and steps back THREE_YEARS / 100,000 = 946.08 s per
        // dictation, so 100,000 entries span three years. Audio lengths cycle from 1 to 30 s.
        add(now - 2 * 86400 - index * (THREE_YEARS / YEARS_OF_DICTATIONS), text, 1 + index % 30);
    }
    service.reply_with("GetHistory", g_variant_builder_end(&history));

    HistoryPage& page = *main->history();
    GListModel* items = G_LIST_MODEL(page.items.get());
    // The wait ends once the page's model holds more items than the generated dictations alone; it
    // is allowed 120 s.
    const std::chrono::milliseconds rebuild = longest_stall_until(
        [&] { main->commands.send(command::RefreshAll{}); },
        [&] { return g_list_model_get_n_items(items) > YEARS_OF_DICTATIONS; }, 120s);
    std::printf("a history of %d dictations: longest main-loop stall %lld ms while it arrived\n",
                YEARS_OF_DICTATIONS + 6, static_cast<long long>(rebuild.count()));

    // Infinity and 1e300 are not before today; no date has a NaN, which
    // counts as the epoch, and minus infinity has no date at all.
    const std::vector<std::string> lines = list_lines(page);
    ASSERT_GT(lines.size(), 10u);
    // Today is ordered newest first: infinity, then 1e300, then now − 30, then now − 50.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
              (std::vector<std::string>{"# Today", "infinitely late", "far future", "half a minute ago", "negative length"}));
    EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
              (std::vector<std::string>{"# Unknown date", "infinitely early", "# Thursday 1 January", "no number"}));

    OverviewPage& overview = *main->overview;
    // The overview's figures here are those of the four entries under Today. Two words each for
    // three of them plus four for "half a minute ago" makes 10 words.
    EXPECT_EQ(label_text(overview.dictations_value.get()), "4");
    EXPECT_EQ(label_text(overview.words_value.get()), "10");
    // The latest timestamp is infinity, so that entry counts as the last dictation.
    EXPECT_EQ(label_text(overview.last_text.get()), "infinitely late");
    EXPECT_TRUE(label_text(overview.last_meta.get()).starts_with("never · ")) << label_text(overview.last_meta.get());

    const std::chrono::milliseconds opening = longest_stall_until([&] { open_page(*main, "history"); },
                                                                  [&] { return shown_dictation_row(page, "far future") != nullptr; });
    std::printf("opening it: longest stall %lld ms\n", static_cast<long long>(opening.count()));
    GtkWidget* row = shown_dictation_row(page, "infinitely late");
    ASSERT_NE(row, nullptr);
    std::vector<GtkWidget*> texts = children_of(gtk_widget_get_first_child(row));
    // An infinite timestamp has no time of day, so the row shows question marks where the time
    // would be.
    EXPECT_EQ(label_text(GTK_LABEL(texts.at(1))), "??:??:?? · 2.0s · 2 words");
    GtkWidget* negative = shown_dictation_row(page, "negative length");
    ASSERT_NE(negative, nullptr);
    // A negative audio length is shown as a dash instead of a duration.
    EXPECT_TRUE(label_text(GTK_LABEL(children_of(gtk_widget_get_first_child(negative)).at(1))).ends_with(" · — · 2 words"));

    const std::chrono::milliseconds searching = longest_stall_until(
        [&] { gtk_editable_set_text(GTK_EDITABLE(page.search_entry.get()), "INFINITELY"); },
        [&] { return view_history_item(items, 2).hidden_by_search; });
    EXPECT_EQ(list_lines(page).at(2), "(hidden) far future");
    std::printf("searching it: longest stall %lld ms\n", static_cast<long long>(searching.count()));
}

// Standard output and standard error of this process go to files while
// it lives, and back when it ends.
class CapturedOutput {
public:
    // Redirects at the file-descriptor level, so output written by C libraries straight to
    // descriptors 1 and 2 is captured too. The fflush first sends text already buffered by stdio
    // to the old destinations.
    explicit CapturedOutput(const std::filesystem::path& directory)
        : paths_{directory / "stdout.txt", directory / "stderr.txt"}
    {
        std::fflush(nullptr);
        for (int index = 0; index < 2; ++index) {
            // The duplicate keeps the original destination so restore() can put it back.
            saved_[index] = dup(STREAMS[index]);
            int file = open(paths_[index].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            // dup2 points the stream's descriptor at the file; the extra descriptor from open is
            // then closed.
            dup2(file, STREAMS[index]);
            close(file);
        }
    }
    ~CapturedOutput() { restore(); }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    // A slot set to −1 is skipped, so restore() can run twice: once explicitly and once from the
    // destructor. The fflush sends buffered text into the files before they are detached.
    void restore()
    {
        std::fflush(nullptr);
        for (int index = 0; index < 2; ++index) {
            if (saved_[index] < 0)
                continue;
            dup2(saved_[index], STREAMS[index]);
            close(saved_[index]);
            saved_[index] = -1;
        }
    }
    const std::filesystem::path& standard_output() const { return paths_[0]; }
    const std::filesystem::path& standard_error() const { return paths_[1]; }

private:
    static constexpr int STREAMS[2] = {STDOUT_FILENO, STDERR_FILENO};
    std::filesystem::path paths_[2];
    // −1 marks a stream with nothing saved to restore.
    int saved_[2] = {-1, -1};
};

std::string contents_of(const std::filesystem::path& path)
{
    // Read in binary mode, so the bytes come back exactly as written.
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

// Every text the window's labels and text fields hold now.
void collect_texts(GtkWidget* widget, std::vector<std::string>& texts)
{
    if (GTK_IS_LABEL(widget))
        texts.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
    if (GTK_IS_EDITABLE(widget))
        texts.emplace_back(gtk_editable_get_text(GTK_EDITABLE(widget)));
    for (GtkWidget* child : children_of(widget))
        collect_texts(child, texts);
}

bool contains(const std::string& haystack, const std::string& needle)
{
    return haystack.find(needle) != std::string::npos;
}

TEST_F(HostileService, ThePasswordLeavesNoTrace)
{
    const std::string password = "Zebra-Quartz-7731-unmistakable";
    TemporaryDirectory scratch;
    const std::filesystem::path snapshots = scratch.path() / "snapshots";
    // Capturing starts before debug output is switched on, so every debug line lands in the files.
    CapturedOutput output{scratch.path()};
    // Every debug message of the program and its libraries is printed too.
    g_log_set_debug_enabled(TRUE);

    open_page(*main, "account");
    AccountPage& account = *main->account();
    GtkWidget* signed_out = gtk_stack_get_child_by_name(account.account_stack.get(), "signed-out");
    gtk_editable_set_text(GTK_EDITABLE(find_row(signed_out, "Email")), "someone@example.org");
    GtkWidget* sign_in = find_button(signed_out, "Sign in");

    // Refused first: the toast tells why, without the password.
    service.fail_method("SignIn", "org.murmel.Service1.Error.Auth", "Wrong email or password");
    gtk_editable_set_text(GTK_EDITABLE(account.password_row.get()), password.c_str());
    g_signal_emit_by_name(sign_in, "clicked");
    AdwToastOverlay* toasts = main->toasts.get();
    // The failed sign-in shows up as a toast; its text must not contain the password.
    ASSERT_TRUE(iterate_until([&] { return !shown_toast_text(toasts).empty(); }));
    EXPECT_FALSE(contains(shown_toast_text(toasts), password)) << shown_toast_text(toasts);
    // Dismissed so that any toast checked after the second sign-in comes from that sign-in.
    adw_toast_dismiss(shown_toast(toasts));

    // Then accepted.
    service.restore_methods();
    service.reply_with("SignIn", g_variant_new_parsed("({'email': <'someone@example.org'>, 'signed_in': <true>},)"));
    g_signal_emit_by_name(sign_in, "clicked");
    ASSERT_TRUE(iterate_until([&] {
        return std::string{gtk_stack_get_visible_child_name(account.account_stack.get())} == "signed-in";
    }));
    // The service did get it, so a leak would show below.
    EXPECT_TRUE(contains(last_arguments(service, "SignIn"), password));

    std::vector<std::string> texts;
    // Collects every label and field text in the window after sign-in, searched below for the
    // password.
    collect_texts(GTK_WIDGET(main->window), texts);
    for (const std::string& text : texts)
        EXPECT_FALSE(contains(text, password)) << "the window still shows it: " << text;
    if (AdwToast* toast = shown_toast(toasts)) {
        EXPECT_FALSE(contains(adw_toast_get_title(toast), password));
    }

    // Snapshot mode writes every page and closes the window.
    WeakWatch window_watch{main->window};
    start_snapshots(GTK_WINDOW(main->window), main->sidebar.get(), main->pages.get(), snapshots.c_str());
    // Drops the test's reference, so the window can be finalized once snapshot mode closes it.
    main.reset();
    ASSERT_TRUE(iterate_until([&] { return window_watch.finalized(); }, scaled_limit(30s))) << "snapshot mode never closed the window";
    // Restored before the files are read, which also flushes what is still buffered.
    output.restore();
    g_log_set_debug_enabled(FALSE);

    // The pictures are compressed pixels, where no text could be found: the
    // window's texts above are what they show. Only that they were written.
    std::size_t files = 0;
    // Counts only regular files under the snapshot directory, wherever they are nested.
    for (const auto& entry : std::filesystem::recursive_directory_iterator{snapshots})
        files += entry.is_regular_file();
    EXPECT_GT(files, 0u);
    const std::string printed = contents_of(output.standard_output()) + contents_of(output.standard_error());
    // Both markers must appear, or an absent password would prove nothing: the snapshot lines show
    // capture worked, and the debug lines show debug logging reached the files.
    EXPECT_TRUE(contains(printed, "snapshot: ")) << "nothing was captured: " << printed;
    EXPECT_TRUE(contains(printed, "-DEBUG: ")) << "no debug message was captured";
    EXPECT_FALSE(contains(printed, password)) << printed;
}

}  // namespace

int main(int argc, char** argv)
{
    // Before any thread: the zone cannot change safely once they run.
    set_time_zone_of_run("UTC");
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new ApplicationOnPrivateBus);
    // Runs every test with the UTC zone and the application environment set up above.
    return RUN_ALL_TESTS();
}
