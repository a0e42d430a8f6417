// The History page in a real X server: rebuilds, live insertions, search,
// corrections through the real command queue, the clipboard, and replay
// through real GStreamer into a real (private) PulseAudio server.
#include "audio_server.hh"
#include "dictation_logic.hh"
#include "history_test_support.hh"
#include "key_presses.hh"
#include "translation.hh"
#include "playback.hh"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <set>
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
        if (window != nullptr) {
            EXPECT_TRUE(destroy_window(window)) << "the window leaked";
        }
        page.reset();
        EXPECT_TRUE(root_watch->finalized()) << "the page leaked";
    }

    // Puts the page in a window of its own, so that its rows are built.
    void show()
    {
        window = GTK_WINDOW(gtk_window_new());
        gtk_window_set_default_size(window, 700, 600);
        gtk_window_set_child(window, page->root.get());
        gtk_window_present(window);
    }
    bool paint() const { return wait_for_paint(window); }

    std::vector<std::string> lines() const { return list_lines(*page); }
    std::string stack_child() const { return gtk_stack_get_visible_child_name(page->stack.get()); }
    void search(const char* text) { gtk_editable_set_text(GTK_EDITABLE(page->search_entry.get()), text); }

    std::optional<CommandSender> commands;
    std::optional<CommandReceiver> link;
    std::shared_ptr<HistoryPage> page;
    std::unique_ptr<WeakWatch> root_watch;
    GtkWindow* window = nullptr;
};

GtkWidget* row_part(GtkWidget* row, std::size_t index)
{
    return children_of(row)[index];
}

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
    ASSERT_TRUE(runs_in_time_zone("UTC"));
    PageUnderTest test;
    const double now = now_unix_seconds();
    pin_now(*test.page, now);
    const double today = start_of_today(now);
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
    ASSERT_TRUE(runs_in_time_zone("UTC"));
    PageUnderTest test;
    test.show();
    rebuild_history(*test.page, {dictation(1749128703, "one"), dictation(1749128000, "two words", 4.25)},
                    *test.commands);
    ASSERT_TRUE(test.paint());

    GtkWidget* header_label = shown_day_header(*test.page, "Thursday 5 June");
    ASSERT_NE(header_label, nullptr);
    for (const char* style : {"heading", "dim-label"})
        EXPECT_TRUE(gtk_widget_has_css_class(header_label, style)) << style;
    EXPECT_EQ(margins_of(header_label), (Margins{12, 12, 8, 4}));

    GtkWidget* outer = shown_dictation_row(*test.page, "one");
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(margins_of(outer), (Margins{12, 8, 8, 8}));
    std::vector<GtkWidget*> parts = children_of(outer);
    ASSERT_EQ(parts.size(), 4u);
    std::vector<GtkWidget*> labels = children_of(parts[0]);
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_EQ(gtk_label_get_lines(GTK_LABEL(labels[0])), 2);
    EXPECT_EQ(gtk_label_get_ellipsize(GTK_LABEL(labels[0])), PANGO_ELLIPSIZE_END);
    EXPECT_EQ(gtk_label_get_wrap_mode(GTK_LABEL(labels[0])), PANGO_WRAP_WORD_CHAR);
    EXPECT_EQ(label_text(GTK_LABEL(labels[1])), "13:05:03 · — · 1 word");
    for (const char* style : {"dim-label", "caption"})
        EXPECT_TRUE(gtk_widget_has_css_class(labels[1], style)) << style;
    GtkWidget* second = shown_dictation_row(*test.page, "two words");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(label_text(GTK_LABEL(children_of(children_of(second)[0])[1])), "12:53:20 · 4.2s · 2 words");
    EXPECT_TRUE(GTK_IS_BUTTON(parts[1]));
    EXPECT_TRUE(GTK_IS_BUTTON(parts[2]));
    ASSERT_TRUE(GTK_IS_MENU_BUTTON(parts[3]));
    EXPECT_STREQ(gtk_widget_get_tooltip_text(parts[3]), "Correct what was heard");
    EXPECT_STREQ(gtk_menu_button_get_icon_name(GTK_MENU_BUTTON(parts[3])), "document-edit-symbolic");

    // Neither headers nor dictations are selected or activated by a click.
    for (GtkWidget* shown : {header_label, outer}) {
        GtkWidget* row = shown;
        while (row != nullptr && gtk_widget_get_parent(row) != GTK_WIDGET(test.page->list_view.get()))
            row = gtk_widget_get_parent(row);
        ASSERT_NE(row, nullptr);
        EXPECT_FALSE(gtk_widget_has_css_class(row, "activatable"));
    }
}

// Years of dictations: the list holds them all, the window only the rows
// it shows, and a long text is laid out only as far as two lines need.
TEST(Rebuild, OnlyTheRowsOnScreenAreBuilt)
{
    PageUnderTest test;
    test.show();
    const double now = now_unix_seconds();
    std::string megabyte;
    while (megabyte.size() < 1024 * 1024)
        megabyte += "a long dictation about the invoice ";
    megabyte += "needle at the very end";
    std::vector<DictationEntry> entries{dictation(now, megabyte, 600)};
    for (int index = 1; index < 20000; ++index)
        entries.push_back(dictation(now - index * 3600.0, "dictation " + std::to_string(index)));
    rebuild_history(*test.page, entries, *test.commands);
    ASSERT_TRUE(test.paint());

    const std::vector<std::string> lines = test.lines();
    EXPECT_GT(lines.size(), 20000u);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with("# "); }),
              static_cast<std::ptrdiff_t>(lines.size() - 20000));
    std::size_t labels_built = 0;
    find_widget(GTK_WIDGET(test.page->list_view.get()), [&labels_built](GtkWidget* widget) {
        labels_built += GTK_IS_LABEL(widget) ? 1 : 0;
        return false;
    });
    // GTK keeps up to a couple of hundred rows ready around those on screen.
    EXPECT_LT(labels_built, 1000u) << "rows were built for dictations off screen";

    const std::string shown = std::string{leading_characters(megabyte, 2 * CHARACTERS_PER_LINE_AT_MOST)};
    GtkWidget* row = shown_dictation_row(*test.page, shown);
    ASSERT_NE(row, nullptr) << "the long dictation shows only its beginning";
    EXPECT_TRUE(label_text(GTK_LABEL(children_of(children_of(row)[0])[1]))
                    .ends_with(" · " + format_count(count_words(megabyte)) + " words"))
        << "its words are counted in full";
    g_signal_emit_by_name(row_part(row, 2), "clicked");
    EXPECT_EQ(clipboard_text(), megabyte) << "copy takes the whole text";
    test.search("NEEDLE");
    apply_search(*test.page);
    const std::vector<std::string> found = test.lines();
    EXPECT_EQ(std::count_if(found.begin(), found.end(),
                            [](const std::string& line) { return !line.starts_with("(hidden) ") && !line.starts_with("# "); }),
              1);
}

// Where `widget` stands in the list, if it is drawn within the list's
// visible height.
std::optional<graphene_rect_t> bounds_on_screen(GtkWidget* widget, GtkWidget* list)
{
    graphene_rect_t bounds;
    if (!gtk_widget_get_mapped(widget) || !gtk_widget_compute_bounds(widget, list, &bounds) || bounds.size.height <= 0
        || bounds.origin.y + bounds.size.height <= 0 || bounds.origin.y >= static_cast<float>(gtk_widget_get_height(list)))
        return std::nullopt;
    return bounds;
}

// The rows on screen, top to bottom, as list lines: "# " and the day for a
// header, else the dictation's text.
std::vector<std::string> lines_on_screen(const HistoryPage& page)
{
    GtkWidget* list = GTK_WIDGET(page.list_view.get());
    std::vector<std::pair<float, std::string>> rows;
    find_widget(list, [&](GtkWidget* widget) {
        const std::optional<graphene_rect_t> bounds = GTK_IS_LABEL(widget) ? bounds_on_screen(widget, list) : std::nullopt;
        if (!bounds)
            return false;
        if (gtk_widget_has_css_class(widget, "heading"))
            rows.emplace_back(bounds->origin.y, "# " + label_text(GTK_LABEL(widget)));
        else if (gtk_label_get_lines(GTK_LABEL(widget)) == 2)
            rows.emplace_back(bounds->origin.y, label_text(GTK_LABEL(widget)));
        return false;
    });
    std::ranges::sort(rows);
    std::vector<std::string> lines;
    for (auto& [top, line] : rows)
        lines.push_back(std::move(line));
    return lines;
}

// The rows standing in the list's visible height, with whether each has been
// built (a row not built yet is its top widget alone).
struct RowsOnScreen {
    int built = 0;
    int not_built = 0;
};

// Whether the list view's row has its own widgets inside its top widget.
bool row_is_built(GtkWidget* row)
{
    GtkWidget* cell = gtk_widget_get_first_child(row);
    return cell != nullptr && gtk_widget_get_first_child(cell) != nullptr;
}

RowsOnScreen rows_on_screen(const HistoryPage& page)
{
    GtkWidget* list = GTK_WIDGET(page.list_view.get());
    RowsOnScreen rows;
    for (GtkWidget* row : children_of(list))
        if (gtk_widget_get_first_child(row) != nullptr && bounds_on_screen(row, list))
            ++(row_is_built(row) ? rows.built : rows.not_built);
    return rows;
}

int rows_built(const HistoryPage& page)
{
    return static_cast<int>(std::ranges::count_if(children_of(GTK_WIDGET(page.list_view.get())), row_is_built));
}

// Draws text at `scale` times its usual size while it lives.
class TextScale {
public:
    explicit TextScale(double scale)
    {
        GtkSettings* settings = gtk_settings_get_default();
        g_object_get(settings, "gtk-xft-dpi", &before_, nullptr);
        const int usual = before_ > 0 ? before_ : 96 * 1024;
        g_object_set(settings, "gtk-xft-dpi", static_cast<int>(usual * scale), nullptr);
    }
    ~TextScale() { g_object_set(gtk_settings_get_default(), "gtk-xft-dpi", before_, nullptr); }
    TextScale(const TextScale&) = delete;
    TextScale& operator=(const TextScale&) = delete;

private:
    int before_ = -1;
};

// Rows are built as they first come near the screen: every paint shows
// built rows only, with their own texts, however far the list jumps and
// however far the rows' heights are from what the rows not built yet
// stood in with (text far smaller or larger than usual, a window made
// taller, or narrow enough that texts wrap).
TEST(Rebuild, RowsOnScreenAreBuiltAtTheFirstPaintThatShowsThem)
{
    const double now = noon_of_today();
    // Days of a dozen dictations, every third of two lines.
    std::vector<DictationEntry> entries;
    for (int index = 0; index < 2400; ++index)
        entries.push_back(dictation(now - 7200.0 * index,
            "note " + std::to_string(index)
                + (index % 3 == 0 ? " then a far longer text that runs on and on until it needs a second line" : "")));

    for (const double text_scale : {1.0, 0.5, 2.5}) {
        SCOPED_TRACE("text at " + std::to_string(text_scale) + " times its size");
        TextScale scaled{text_scale};
        PageUnderTest test;
        pin_now(*test.page, now);
        test.show();
        rebuild_history(*test.page, entries, *test.commands);
        ASSERT_TRUE(test.paint());
        const int bound = static_cast<int>(children_of(GTK_WIDGET(test.page->list_view.get())).size());
        EXPECT_GT(bound, 100) << "the list view keeps rows around the screen";
        EXPECT_LT(rows_built(*test.page), bound / 2) << "rows far from the screen were built";

        std::vector<std::string> faults;
        int paints = 0;
        std::string step = "the first paint";
        const std::vector<std::string> lines = test.lines();
        auto check_paint = [&] {
            ++paints;
            const RowsOnScreen rows = rows_on_screen(*test.page);
            if (rows.not_built > 0 || rows.built == 0)
                faults.push_back(step + ": " + std::to_string(rows.not_built) + " rows on screen not built, "
                                 + std::to_string(rows.built) + " built");
            const std::vector<std::string> on_screen = lines_on_screen(*test.page);
            if (on_screen.empty() || std::ranges::search(lines, on_screen).empty())
                faults.push_back(step + ": the rows on screen are no run of the list");
        };
        check_paint();
        GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(test.window));
        const gulong painted = connect_signal<GdkFrameClock*>(clock, "after-paint", [&](GdkFrameClock*) { check_paint(); });

        GtkAdjustment* scroll = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(test.page->list_view.get()));
        auto scroll_to = [&](const std::string& name, double value) {
            step = name;
            gtk_adjustment_set_value(scroll, value);
            EXPECT_TRUE(test.paint()) << name;
        };
        auto scroll_about = [&](const std::string& name) {
            const double third = gtk_adjustment_get_page_size(scroll) / 3;
            for (int step_down = 0; step_down < 6; ++step_down)
                scroll_to(name + ", down a third", gtk_adjustment_get_value(scroll) + third);
            for (int step_up = 0; step_up < 3; ++step_up)
                scroll_to(name + ", up a third", gtk_adjustment_get_value(scroll) - third);
        };
        scroll_about("at the top");
        scroll_to("to the middle", gtk_adjustment_get_upper(scroll) / 2);
        scroll_about("in the middle");
        scroll_to("to the end", gtk_adjustment_get_upper(scroll));
        scroll_about("at the end");
        scroll_to("back to the top", 0);
        if (text_scale == 1.0) {
            // Taller, where the screen has room for it (a screen of scale 2
            // may not).
            step = "a taller window";
            const int height = gtk_widget_get_height(GTK_WIDGET(test.window));
            GdkRectangle screen{};
            gdk_monitor_get_geometry(gdk_display_get_monitor_at_surface(gtk_widget_get_display(GTK_WIDGET(test.window)),
                                         gtk_native_get_surface(GTK_NATIVE(test.window))), &screen);
            if (screen.height > height + 300) {
                gtk_window_set_default_size(test.window, 700, std::min(1400, screen.height - 50));
                EXPECT_TRUE(iterate_until([&] { return gtk_widget_get_height(GTK_WIDGET(test.window)) > height + 150; }));
                EXPECT_TRUE(test.paint());
                scroll_about("tall");
            }
            step = "a narrow window";
            gtk_window_set_default_size(test.window, 360, 600);
            EXPECT_TRUE(iterate_until([&] { return gtk_widget_get_width(GTK_WIDGET(test.window)) < 400; }));
            EXPECT_TRUE(test.paint());
            scroll_about("narrow");
            scroll_to("narrow, to the middle", gtk_adjustment_get_upper(scroll) / 2);
            scroll_about("narrow, in the middle");
        }
        g_signal_handler_disconnect(clock, painted);

        EXPECT_EQ(faults, std::vector<std::string>{});
        EXPECT_GT(paints, 25);
    }
}

// ---------------------------------------------------------------------------
// The card, as drawn

// The heights of the rows on screen, top to bottom, and the card's.
struct CardLayout {
    std::vector<double> row_heights;
    double card_height = 0;
    double page_height = 0;
};

CardLayout card_layout(const HistoryPage& page)
{
    GtkWidget* card = GTK_WIDGET(page.list_view.get());
    CardLayout layout{.card_height = static_cast<double>(gtk_widget_get_height(card)),
                      .page_height = static_cast<double>(gtk_widget_get_height(GTK_WIDGET(page.stack.get())))};
    std::vector<std::pair<double, double>> rows;   // top, height
    for (GtkWidget* row : children_of(card)) {
        graphene_rect_t bounds;
        if (gtk_widget_get_mapped(row) && gtk_widget_compute_bounds(row, card, &bounds))
            rows.emplace_back(bounds.origin.y, bounds.size.height);
    }
    std::ranges::sort(rows);
    for (const auto& [top, height] : rows)
        layout.row_heights.push_back(height);
    return layout;
}

// How many lines cross the card from side to side: runs of pixels down its
// middle that differ from the card's own colour. The rows' texts and
// buttons keep clear of the middle.
int lines_across_card(GtkWindow* window, const HistoryPage& page)
{
    RefPtr<GdkTexture> texture = render_window(window);
    if (texture == nullptr)
        return -1;
    const int width = gdk_texture_get_width(texture.get());
    std::vector<guchar> pixels(static_cast<std::size_t>(width) * 4 * gdk_texture_get_height(texture.get()));
    gdk_texture_download(texture.get(), pixels.data(), static_cast<gsize>(width) * 4);

    GtkWidget* card = GTK_WIDGET(page.list_view.get());
    graphene_rect_t bounds;
    if (!gtk_widget_compute_bounds(card, GTK_WIDGET(window), &bounds))
        return -1;
    const int x = static_cast<int>(bounds.origin.x + bounds.size.width / 2);
    auto pixel = [&](int y) { return &pixels[(static_cast<std::size_t>(y) * width + x) * 4]; };
    // Inside the card's edge: the first and last pixel rows may blend into it.
    const int top = static_cast<int>(std::ceil(bounds.origin.y)) + 1;
    const int bottom = static_cast<int>(bounds.origin.y + bounds.size.height) - 2;
    const guchar* background = pixel(top);
    int lines = 0;
    bool on_line = false;
    for (int y = top; y <= bottom; ++y) {
        const guchar* at = pixel(y);
        const bool differs = std::abs(at[0] - background[0]) + std::abs(at[1] - background[1])
                                 + std::abs(at[2] - background[2]) > 12;
        lines += differs && !on_line ? 1 : 0;
        on_line = differs;
    }
    return lines;
}

// A short list looks like a boxed list: a card as tall as its rows, a line
// between two rows, none below the last.
TEST(Card, HugsAShortListWithLinesOnlyBetweenRows)
{
    PageUnderTest test;
    const double now = now_unix_seconds();
    pin_now(*test.page, now);
    test.show();
    const double today = start_of_today(now);
    const std::vector<DictationEntry> days{
        dictation(today + 30, "Move the review", 6.4), dictation(today + 20, "Call the dentist", 3.1),
        dictation(today - DAY + 10, "Numbers look good", 7.9), dictation(today - DAY + 5, "Thanks", 1.3),
        dictation(today - 2 * DAY, "Café at ten", 0)};

    struct Case {
        const char* what;
        std::function<void()> fill;
        std::size_t rows_shown;
    };
    const Case cases[] = {
        {"one day", [&] { rebuild_history(*test.page, {dictation(today + 2, "Hello"), dictation(today + 1, "Bye")}, *test.commands); }, 3},
        {"three days", [&] { rebuild_history(*test.page, days, *test.commands); }, 8},
        {"a search hides the last row", [&] { test.search("o"); apply_search(*test.page); }, 5},
        {"the search ends", [&] { test.search(""); apply_search(*test.page); }, 8},
        // The "Yesterday" header moves down under a new "Today" and gets a
        // line above it.
        {"a first dictation today", [&] {
             rebuild_history(*test.page, {dictation(today - DAY, "Late last night")}, *test.commands);
             ASSERT_TRUE(test.paint());
             insert_new_dictation(*test.page, dictation(today + 1, "Good morning"), *test.commands);
         }, 4},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        each.fill();
        ASSERT_TRUE(test.paint());
        const CardLayout layout = card_layout(*test.page);
        ASSERT_EQ(layout.row_heights.size(), each.rows_shown);
        const double rows_height = std::accumulate(layout.row_heights.begin(), layout.row_heights.end(), 0.0);
        EXPECT_NEAR(layout.card_height, rows_height, 1) << "the card is as tall as its rows";
        EXPECT_LT(layout.card_height + 16, layout.page_height) << "the card leaves the page's foot empty";
        EXPECT_EQ(lines_across_card(test.window, *test.page), static_cast<int>(each.rows_shown) - 1);
    }
}

// ---------------------------------------------------------------------------
// New dictations

TEST(Insert, UnderTodayNewOrExisting)
{
    PageUnderTest test;
    const double now = now_unix_seconds();
    pin_now(*test.page, now);
    const double today = start_of_today(now);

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
    PageUnderTest test;
    const double now = now_unix_seconds();
    pin_now(*test.page, now);
    const double today = start_of_today(now);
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
    PageUnderTest test;
    const double now = now_unix_seconds();
    pin_now(*test.page, now);
    const double today = start_of_today(now);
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

// The parts of a label drawn in bold, as byte ranges of its text.
std::vector<TextRange> bold_ranges(GtkLabel* label)
{
    std::vector<TextRange> bold;
    PangoAttrList* attributes = gtk_label_get_attributes(label);
    if (attributes == nullptr)
        return bold;
    PangoAttrIterator* iterator = pango_attr_list_get_iterator(attributes);
    do {
        const auto* weight = reinterpret_cast<const PangoAttrInt*>(pango_attr_iterator_get(iterator, PANGO_ATTR_WEIGHT));
        if (weight != nullptr && weight->value == PANGO_WEIGHT_BOLD) {
            gint start = 0, end = 0;
            pango_attr_iterator_range(iterator, &start, &end);
            const std::size_t text_end = std::string_view{gtk_label_get_text(label)}.size();
            bold.push_back({static_cast<std::size_t>(start), std::min(static_cast<std::size_t>(end), text_end)});
        }
    } while (pango_attr_iterator_next(iterator));
    pango_attr_iterator_destroy(iterator);
    return bold;
}

// The list the rows show, kept by applying each "items-changed" as it
// comes, and read from the list at each change.
struct MirroredList {
    explicit MirroredList(GListModel* shown) : model{shown}
    {
        lines = read(0, g_list_model_get_n_items(model));
        handler = connect_signal<GListModel*, guint, guint, guint>(model, "items-changed",
            [this](GListModel*, guint position, guint removed, guint added) {
                ++changes;
                ASSERT_LE(position + removed, lines.size());
                lines.erase(lines.begin() + position, lines.begin() + position + removed);
                const std::vector<std::string> came = read(position, added);
                lines.insert(lines.begin() + position, came.begin(), came.end());
                EXPECT_EQ(lines.size(), g_list_model_get_n_items(model)) << "the list's length at a change";
            });
    }
    ~MirroredList() { g_signal_handler_disconnect(model, handler); }

    std::vector<std::string> read(guint from, guint count) const
    {
        std::vector<std::string> read_lines;
        for (guint position = from; position < from + count; ++position)
            read_lines.push_back(list_line(view_history_item(model, position)));
        return read_lines;
    }

    GListModel* model;
    gulong handler = 0;
    std::vector<std::string> lines;
    int changes = 0;
};

// Holds a list model to what a list view relies on at every
// "items-changed": the length it had, less the removed, plus the added, is
// its length now; each item outside the change is the object it was; no
// object is listed twice; a position read twice gives one object. A list
// view that finds an item twice, or a row's item changed under it, places
// its rows wrongly.
struct ListModelRules {
    explicit ListModelRules(GListModel* watched) : model{watched}
    {
        items = read(0, g_list_model_get_n_items(model));
        handler = connect_signal<GListModel*, guint, guint, guint>(model, "items-changed",
            [this](GListModel*, guint position, guint removed, guint added) { check(position, removed, added); });
    }
    ~ListModelRules() { g_signal_handler_disconnect(model, handler); }
    ListModelRules(const ListModelRules&) = delete;
    ListModelRules& operator=(const ListModelRules&) = delete;

    std::vector<RefPtr<GObject>> read(guint from, guint count) const
    {
        std::vector<RefPtr<GObject>> read_items;
        for (guint position = from; position < from + count; ++position)
            read_items.push_back(take_ref(G_OBJECT(g_list_model_get_item(model, position))));
        return read_items;
    }

    void fault(std::string what)
    {
        if (faults.size() < 10)
            faults.push_back("change " + std::to_string(changes) + ": " + std::move(what));
    }

    void check(guint position, guint removed, guint added)
    {
        ++changes;
        if (std::uint64_t{position} + removed > items.size()) {
            fault("removes past the end");
            items = read(0, g_list_model_get_n_items(model));
            return;
        }
        items.erase(items.begin() + position, items.begin() + position + removed);
        std::vector<RefPtr<GObject>> came = read(position, added);
        items.insert(items.begin() + position, std::make_move_iterator(came.begin()), std::make_move_iterator(came.end()));
        const guint count = g_list_model_get_n_items(model);
        if (items.size() != count)
            fault("length " + std::to_string(count) + ", told " + std::to_string(items.size()));
        std::set<GObject*> seen;
        for (guint at = 0; at < count; ++at) {
            RefPtr<GObject> item = take_ref(G_OBJECT(g_list_model_get_item(model, at)));
            RefPtr<GObject> again = take_ref(G_OBJECT(g_list_model_get_item(model, at)));
            if (item == nullptr || item.get() != again.get())
                fault("position " + std::to_string(at) + " read twice gives two objects");
            else if (!seen.insert(item.get()).second)
                fault("position " + std::to_string(at) + " lists an object twice");
            if (at < items.size() && items[at].get() != item.get())
                fault("position " + std::to_string(at) + " holds another object than told");
        }
        items = read(0, count);
    }

    GListModel* model;
    gulong handler = 0;
    std::vector<RefPtr<GObject>> items;   // as the changes told them
    std::vector<std::string> faults;
    int changes = 0;
};

// What a search takes from a list view's rows, to be handed to the items it
// brings: the items it hides, and those it moves out of the reach of the
// rows, which stay bound as far above and below the first row on screen that
// stays as they reach now; only among the positions that have rows, and only
// inside the change, whose items keep their objects.
TEST(Lists, ASearchTakesFromTheRowsWhatItHidesOrMovesFarFromTheScreen)
{
    struct Case {
        const char* what;
        std::uint32_t every_before;   // shown: every nth of 2,400 dictations
        std::uint32_t every_after;
        ShownRows rows;
        std::function<bool(std::uint32_t before)> taken;   // by position before
    };
    const Case cases[] = {
        {"narrowed at the top", 1, 2, {.first_bound = 0, .last_bound = 204, .first_on_screen = 0},
         [](std::uint32_t before) { return before % 2 == 1; }},
        {"widened at the top", 4, 1, {.first_bound = 0, .last_bound = 204, .first_on_screen = 0},
         [](std::uint32_t before) { return 4 * before > 204; }},
        {"widened far down", 4, 1, {.first_bound = 300, .last_bound = 504, .first_on_screen = 400},
         [](std::uint32_t before) { return 4 * before < 1600 - 100 || 4 * before > 1600 + 104; }},
        {"narrowed far down", 1, 2, {.first_bound = 300, .last_bound = 504, .first_on_screen = 401},
         [](std::uint32_t before) { return before % 2 == 1; }},
        {"widened far down, the screen near the last rows", 4, 1,
         {.first_bound = 100, .last_bound = 504, .first_on_screen = 495},
         [](std::uint32_t before) { return 4 * before + 395 < 1980 || 4 * before > 1980 + 9; }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        HistoryLists lists = make_history_lists(G_TYPE_OBJECT, [](HistoryKey, HistoryList) {
            return g_object_new(G_TYPE_OBJECT, nullptr);
        });
        std::vector<HistoryKey> keys;
        for (std::uint32_t number = 0; number < 2400; ++number)
            keys.push_back(HistoryKey::dictation(number));
        reset_history_lists(lists.all.get(), lists.shown.get(), keys,
                            [](HistoryKey, HistoryList) { return g_object_new(G_TYPE_OBJECT, nullptr); });
        auto every = [](std::uint32_t nth) { return [nth](std::uint32_t number) { return number % nth == 0; }; };
        refilter_history_shown(lists.shown.get(), every(test.every_before), RefilterScope::All);
        std::vector<std::uint32_t> taken;
        refilter_history_shown(lists.shown.get(), every(test.every_after), RefilterScope::All, test.rows,
                               [&taken](const std::vector<HistoryKey>& handed_on) {
                                   for (HistoryKey key : handed_on)
                                       taken.push_back(key.number());
                               });
        std::vector<std::uint32_t> expected;
        for (std::uint32_t before = test.rows.first_bound; before <= test.rows.last_bound; ++before)
            if (test.taken(before))
                expected.push_back(before * test.every_before);
        EXPECT_EQ(taken, expected);
    }
}

// Every way the list changes, one after another on a page on screen: both
// lists keep to what a list view relies on, and the rows read as the
// history, search and insertions say.
TEST(Lists, EveryChangeKeepsToWhatAListViewReliesOn)
{
    PageUnderTest test;
    const double now = noon_of_today();
    pin_now(*test.page, now);
    std::vector<DictationEntry> entries;
    for (int index = 0; index < 60; ++index)
        entries.push_back(dictation(now - 5000.0 * index, (index % 3 == 0 ? "alpha " : "beta ") + std::to_string(index)));
    test.show();
    // The search runs when the test says, not after the entry's delay.
    g_signal_handlers_block_matched(test.page->search_entry.get(), G_SIGNAL_MATCH_ID,
                                    g_signal_lookup("search-changed", GTK_TYPE_SEARCH_ENTRY), 0, nullptr, nullptr, nullptr);
    ListModelRules all{G_LIST_MODEL(test.page->items.get())};
    ListModelRules shown{G_LIST_MODEL(test.page->shown.get())};
    GtkAdjustment* scroll = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(test.page->list_view.get()));

    struct Step {
        const char* what;
        std::function<void()> act;
        std::size_t lines;   // rows and headers shown afterwards
    };
    auto search = [&test](const char* text) {
        return [&test, text] {
            test.search(text);
            apply_search(*test.page);
        };
    };
    auto insert = [&test, now](const char* text) {
        return [&test, now, text] { insert_new_dictation(*test.page, dictation(now + 60, text), *test.commands); };
    };
    const Step steps[] = {
        {"a rebuild", [&] { rebuild_history(*test.page, entries, *test.commands); }, 60 + 4},
        {"a search", search("alpha"), 20 + 4},
        {"a narrower one", search("alpha 1"), 3 + 4},
        {"a wider one", search("a"), 60 + 4},
        {"another", search("beta 4"), 8 + 4},
        {"scrolled, then one that shows all", [&] {
             gtk_adjustment_set_value(scroll, gtk_adjustment_get_upper(scroll) / 2);
             test.search("");
             apply_search(*test.page);
         }, 60 + 4},
        {"a new dictation", insert("alpha new"), 61 + 4},
        {"one the search hides", [&] {
             test.search("alpha");
             apply_search(*test.page);
             insert_new_dictation(*test.page, dictation(now + 70, "beta new"), *test.commands);
         }, 21 + 4},
        {"the search cleared", search(""), 62 + 4},
        {"a rebuild under a search", [&] {
             test.search("beta");
             rebuild_history(*test.page, entries, *test.commands);
         }, 60 + 4},
        {"the search again", search("beta 5"), 8 + 4},
        {"a rebuild of nothing", [&] {
             test.search("");
             rebuild_history(*test.page, {}, *test.commands);
         }, 0},
        {"a new dictation into nothing", insert("first"), 2},
        {"yesterday's list, then today's first", [&] {
             rebuild_history(*test.page, {dictation(now - 86400, "yesterday")}, *test.commands);
             insert_new_dictation(*test.page, dictation(now, "today"), *test.commands);
         }, 4},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        ASSERT_TRUE(test.paint());
        EXPECT_EQ(g_list_model_get_n_items(G_LIST_MODEL(test.page->shown.get())), step.lines);
        EXPECT_EQ(all.faults, std::vector<std::string>{});
        EXPECT_EQ(shown.faults, std::vector<std::string>{});
        all.faults.clear();
        shown.faults.clear();
    }
    EXPECT_GT(shown.changes, static_cast<int>(std::size(steps)));
}

// Typing at random, a key at a time: after every key the rows are those a
// plain filter over the whole list gives, every day header with them, in
// order, the rows on screen are a run of them, and those show what the
// search found in bold.
TEST(Search, RowsFollowEveryKeyAsAPlainFilterWithTheirHeaders)
{
    PageUnderTest test;
    const double now = noon_of_today();
    pin_now(*test.page, now);
    const std::vector<std::string> words = {"Straße", "STRASSE", "İstanbul", "ılık", "ΟΔΟΣ", "σας", "café",
                                            "Cafe\u0301", "invoice", "in", "vote", "one"};
    std::mt19937 random{41};
    auto pick = [&](std::size_t count) { return std::uniform_int_distribution<std::size_t>{0, count - 1}(random); };
    // More than the ~200 rows a list view keeps bound.
    std::vector<DictationEntry> entries;
    for (int index = 0; index < 400; ++index) {
        std::string text;
        for (std::size_t word = 1 + pick(6); word > 0; --word)
            text += words[pick(words.size())] + (word > 1 ? " " : "");
        entries.push_back(dictation(now - 3600.0 * index * (1 + static_cast<double>(pick(4))) / 2, text));
    }
    test.show();
    rebuild_history(*test.page, entries, *test.commands);
    ASSERT_TRUE(test.paint());

    // The whole list as the service's dictations give it, newest first
    // under their days.
    std::vector<std::pair<std::string, bool>> all;   // a line, and whether it is a day header
    std::string last_day;
    for (const DictationEntry& entry : newest_first(entries)) {
        const std::string day = day_label(entry.timestamp, now);
        if (all.empty() || day != last_day)
            all.emplace_back(day, true);
        last_day = day;
        all.emplace_back(entry.text, false);
    }
    auto plain_filter = [&all](const std::string& search) {
        std::vector<std::string> lines;
        for (const auto& [line, is_day_header] : all)
            if (is_day_header || search_matches(line, search))
                lines.push_back(is_day_header ? "# " + line : line);
        return lines;
    };

    MirroredList mirror{gtk_no_selection_get_model(GTK_NO_SELECTION(gtk_list_view_get_model(test.page->list_view.get())))};
    ASSERT_EQ(mirror.lines, plain_filter(""));
    GtkAdjustment* scroll = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(test.page->list_view.get()));
    const std::vector<std::string> keys = {"s", "a", "ß", "e", "\u0301", "i", "İ", "ı", "σ", "ς", "Σ", "o", "n", " ", "v"};
    std::string typed;
    for (int key = 0; key < 80; ++key) {
        switch (pick(7)) {
        case 0:
            typed.clear();
            break;
        case 1:
            if (!typed.empty())
                typed.resize(typed.size() - std::string_view{g_utf8_find_prev_char(typed.c_str(), typed.c_str() + typed.size())}.size());
            break;
        case 2:
            typed = keys[pick(keys.size())];
            break;
        default:
            typed += keys[pick(keys.size())];
            break;
        }
        SCOPED_TRACE(::testing::Message() << "key " << key << ": \"" << typed << "\"");
        // Now and then the list is scrolled, so that the rows on screen are
        // far from its top.
        if (key % 20 == 10)
            gtk_adjustment_set_value(scroll, gtk_adjustment_get_upper(scroll) * static_cast<double>(pick(4)) / 4);
        test.search(typed.c_str());
        apply_search(*test.page);
        ASSERT_EQ(mirror.lines, plain_filter(typed));
        ASSERT_EQ(mirror.lines, mirror.read(0, g_list_model_get_n_items(mirror.model)));
        // Every fourth key, as the sanitizers make each frame of 200 rows
        // costly: rows the search gave to other dictations show those.
        if (key % 4 != 0)
            continue;
        ASSERT_TRUE(test.paint());
        const std::vector<std::string> on_screen = lines_on_screen(*test.page);
        ASSERT_EQ(on_screen.empty(), mirror.lines.empty());
        EXPECT_FALSE(std::ranges::search(mirror.lines, on_screen).empty()) << "the rows on screen are no run of the list";
        if (key % 8 != 0)
            continue;
        find_widget(GTK_WIDGET(test.page->list_view.get()), [&](GtkWidget* widget) {
            if (GTK_IS_LABEL(widget) && gtk_widget_get_mapped(widget) && gtk_label_get_lines(GTK_LABEL(widget)) == 2) {
                const std::string text = label_text(GTK_LABEL(widget));
                EXPECT_EQ(bold_ranges(GTK_LABEL(widget)), search_hits(text, typed)) << text;
            }
            return false;
        });
    }
    EXPECT_GT(mirror.changes, 0);

    // A row on screen that stays through a search is the same row, not one
    // bound anew: the list view found its item again, and the correction
    // open in it stays open. One the search hides closes with its row.
    test.search("");
    apply_search(*test.page);
    gtk_adjustment_set_value(scroll, 0);
    ASSERT_TRUE(test.paint());
    // The fourth dictation, with rows above it that its own text hides.
    std::vector<std::string> dictations;
    for (const auto& [line, is_day_header] : all)
        if (!is_day_header && dictations.size() < 4)
            dictations.push_back(line);
    const std::string& text = dictations.back();
    ASSERT_FALSE(search_matches(dictations.front(), text));
    GtkWidget* row = shown_dictation_row(*test.page, text);
    ASSERT_NE(row, nullptr);
    GtkPopover* popover = open_popover(GTK_MENU_BUTTON(row_part(row, 3)));
    ASSERT_NE(popover, nullptr);
    ASSERT_TRUE(iterate_until([popover] { return gtk_widget_get_mapped(GTK_WIDGET(popover)); }));
    WeakWatch popover_watch{popover};
    for (const std::string& search : {text, std::string{}, text.substr(0, text.size() / 2)}) {
        SCOPED_TRACE(search);
        test.search(search.c_str());
        apply_search(*test.page);
        ASSERT_TRUE(test.paint());
        EXPECT_EQ(shown_dictation_row(*test.page, text), row);
        ASSERT_FALSE(popover_watch.finalized());
        EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(popover)));
    }
    test.search("found in no dictation");
    apply_search(*test.page);
    ASSERT_TRUE(test.paint());
    EXPECT_EQ(shown_dictation_row(*test.page, text), nullptr);
    EXPECT_TRUE(popover_watch.finalized() || !gtk_widget_get_visible(GTK_WIDGET(popover)));
}

// A search brings the labels of rows off screen up to date only as they
// come on screen. At every paint, each row on screen shows what the search
// finds in it (its text a run of the list, its hits in bold) and stands as
// tall as it measures: no row is drawn behind, or laid out for what it
// showed before. Keys that hide rows, keys that hide nothing more (no row
// comes or goes, only the bold changes), and scrolling after them.
TEST(Search, RowsComingOnScreenShowItAtTheFirstPaintThatShowsThem)
{
    PageUnderTest test;
    const double now = noon_of_today();
    pin_now(*test.page, now);
    // One-line texts and two-line ones, so that a row laid out for its
    // earlier text would stand at another height. More than the ~200 rows
    // a list view keeps bound.
    std::vector<DictationEntry> entries;
    for (int index = 0; index < 600; ++index)
        entries.push_back(dictation(now - 60.0 * index,
            "note " + std::to_string(index)
                + (index % 3 == 0 ? " then a far longer text that runs on and on until it needs a second line" : "")));
    test.show();
    rebuild_history(*test.page, entries, *test.commands);
    ASSERT_TRUE(test.paint());

    GtkWidget* list = GTK_WIDGET(test.page->list_view.get());
    std::string search;
    std::vector<std::string> faults;
    int rows_checked = 0;
    auto check_rows_on_screen = [&] {
        const std::vector<std::string> lines = list_lines(*test.page);
        std::vector<std::string> shown_lines;
        for (const std::string& line : lines)
            if (!line.starts_with("(hidden) "))
                shown_lines.push_back(line);
        const std::vector<std::string> on_screen = lines_on_screen(*test.page);
        if (on_screen.empty() || std::ranges::search(shown_lines, on_screen).empty())
            faults.push_back("\"" + search + "\": the rows on screen are no run of the list");
        find_widget(list, [&](GtkWidget* widget) {
            if (!GTK_IS_LABEL(widget) || gtk_label_get_lines(GTK_LABEL(widget)) != 2 || !bounds_on_screen(widget, list))
                return false;
            ++rows_checked;
            const std::string text = label_text(GTK_LABEL(widget));
            if (bold_ranges(GTK_LABEL(widget)) != search_hits(text, search))
                faults.push_back("\"" + search + "\": " + text + ": bold not as the search finds it");
            int height = 0;
            gtk_widget_measure(widget, GTK_ORIENTATION_VERTICAL, gtk_widget_get_width(widget), &height, nullptr, nullptr, nullptr);
            if (height != gtk_widget_get_height(widget))
                faults.push_back("\"" + search + "\": " + text + ": laid out " + std::to_string(gtk_widget_get_height(widget))
                                 + " px tall, measures " + std::to_string(height));
            return false;
        });
    };
    // After the window has drawn what a paint shows.
    const gulong painted = connect_signal<GdkFrameClock*>(gtk_widget_get_frame_clock(GTK_WIDGET(test.window)),
                                                          "after-paint", [&](GdkFrameClock*) { check_rows_on_screen(); });

    GtkAdjustment* scroll = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(list));
    for (const char* key : {"n", "no", "note", "note 1", "note 1 ", "note 1 t", "", "1", "o"}) {
        search = key;
        test.search(key);
        apply_search(*test.page);
        ASSERT_TRUE(test.paint());
        // Down a third of a screen at a time, then back to the top.
        for (int step = 0; step < 6; ++step) {
            gtk_adjustment_set_value(scroll, gtk_adjustment_get_value(scroll) + gtk_adjustment_get_page_size(scroll) / 3);
            ASSERT_TRUE(test.paint());
        }
        gtk_adjustment_set_value(scroll, 0);
        ASSERT_TRUE(test.paint());
    }
    g_signal_handler_disconnect(gtk_widget_get_frame_clock(GTK_WIDGET(test.window)), painted);
    EXPECT_EQ(faults, std::vector<std::string>{});
    EXPECT_GT(rows_checked, 9 * 8 * 5);
}

// A search that hides a row's dictation may give the row to one it shows:
// the row then copies and corrects that one, and what was typed into its
// correction stays with the dictation it showed before.
TEST(Search, ARowGivenToAnotherDictationActsOnIt)
{
    PageUnderTest test;
    const double now = noon_of_today();
    pin_now(*test.page, now);
    // More than the ~200 rows a list view keeps bound: the search brings
    // dictations that have no row.
    std::vector<DictationEntry> entries;
    for (int index = 0; index < 600; ++index)
        entries.push_back(dictation(now - 60.0 * index, (index % 2 == 0 ? "alpha " : "beta ") + std::to_string(index)));
    test.show();
    rebuild_history(*test.page, entries, *test.commands);
    ASSERT_TRUE(test.paint());

    GtkWidget* row = shown_dictation_row(*test.page, "beta 1");
    ASSERT_NE(row, nullptr);
    GtkPopover* popover = open_popover(GTK_MENU_BUTTON(row_part(row, 3)));
    ASSERT_NE(popover, nullptr);
    ASSERT_TRUE(iterate_until([popover] { return gtk_widget_get_visible(GTK_WIDGET(popover)); }));
    gtk_editable_set_text(GTK_EDITABLE(find_of_type(GTK_WIDGET(popover), GTK_TYPE_ENTRY)), "typed for beta 1");
    WeakWatch popover_watch{popover};

    test.search("alpha");
    apply_search(*test.page);
    ASSERT_TRUE(test.paint());
    EXPECT_TRUE(popover_watch.finalized() || !gtk_widget_get_visible(GTK_WIDGET(popover)));
    std::vector<GtkWidget*> rows;
    find_widget(GTK_WIDGET(test.page->list_view.get()), [&rows](GtkWidget* widget) {
        if (GTK_IS_BOX(widget) && gtk_widget_get_mapped(widget) && children_of(widget).size() == 4)
            rows.push_back(widget);
        return false;
    });
    ASSERT_GE(rows.size(), 5u);
    for (GtkWidget* shown : rows) {
        const std::string text = label_text(row_text_label(shown));
        SCOPED_TRACE(text);
        EXPECT_TRUE(text.starts_with("alpha "));
        g_signal_emit_by_name(row_part(shown, 2), "clicked");
        EXPECT_EQ(clipboard_text(), text);
        GtkPopover* correction = open_popover(GTK_MENU_BUTTON(row_part(shown, 3)));
        ASSERT_NE(correction, nullptr);
        EXPECT_EQ(gtk_editable_get_text(GTK_EDITABLE(find_of_type(GTK_WIDGET(correction), GTK_TYPE_ENTRY))), text);
        gtk_popover_popdown(correction);
    }

    // Opening the corrections scrolled the list to each row in turn.
    test.search("");
    apply_search(*test.page);
    GtkAdjustment* scroll = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(test.page->list_view.get()));
    ASSERT_TRUE(iterate_until([&] {
        gtk_adjustment_set_value(scroll, 0);
        return shown_dictation_row(*test.page, "beta 1") != nullptr;
    }));
    row = shown_dictation_row(*test.page, "beta 1");
    popover = open_popover(GTK_MENU_BUTTON(row_part(row, 3)));
    ASSERT_NE(popover, nullptr);
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(find_of_type(GTK_WIDGET(popover), GTK_TYPE_ENTRY))),
                 "typed for beta 1");
    gtk_popover_popdown(popover);
}

// ---------------------------------------------------------------------------
// Corrections and copying, in the real window

// The real window on its History page, its clock pinned to now.
struct HistoryWindow {
    Shell shell;
    double today = 0;

    HistoryWindow()
    {
        const double now = now_unix_seconds();
        pin_now(*shell.main, now);
        shell.start();
        shell.click_sidebar_row("history");
        today = start_of_today(now);
    }
};

TEST(Correction, SendsOnlyRealChangesAndAlwaysCloses)
{
    HistoryWindow window;
    Shell& shell = window.shell;
    const double today = window.today;
    shell.deliver({event::History{{dictation(today + 7, "  recognise speech  ")}}});
    shell.take_commands();

    ASSERT_TRUE(wait_for_paint(shell.window));
    GtkWidget* row = shown_dictation_row(*shell.main->history(), "  recognise speech  ");
    ASSERT_NE(row, nullptr);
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
        GtkPopover* popover = open_popover(correct);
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
    gtk_editable_set_text(GTK_EDITABLE(shell.main->history()->search_entry.get()), "PEACH");
    apply_search(*shell.main->history());
    EXPECT_EQ(list_lines(*shell.main->history()), (std::vector<std::string>{"# Today", "wreck a nice peach"}));
}

// A whole new history opens at its newest dictation, wherever the list
// stood in the one before, whether it came while the page was shown or
// hidden.
TEST(Rebuild, ANewHistoryOpensAtItsNewestDictation)
{
    for (const bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "came while hidden" : "came while shown");
        HistoryWindow window;
        Shell& shell = window.shell;
        const double today = window.today;
        auto history = [today](const std::string& name, int count) {
            std::vector<DictationEntry> entries;
            for (int index = 0; index < count; ++index)
                entries.push_back(dictation(today + 1 + index * 0.01, name + " " + std::to_string(index)));
            return entries;
        };
        shell.deliver({event::History{history("first", 300)}});
        shell.take_commands();
        ASSERT_TRUE(wait_for_paint(shell.window));
        const HistoryPage& page = *shell.main->history();
        GtkAdjustment* scroll = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(page.list_view.get()));
        ASSERT_TRUE(iterate_until([&] {
            gtk_adjustment_set_value(scroll, gtk_adjustment_get_upper(scroll) / 2);
            return shown_dictation_row(page, "first 150") != nullptr;
        }));
        ASSERT_EQ(shown_dictation_row(page, "first 299"), nullptr);

        if (hidden)
            shell.click_sidebar_row("overview");
        shell.deliver({event::History{history("second", 3000)}});
        if (hidden)
            shell.click_sidebar_row("history");
        EXPECT_TRUE(iterate_until([&] { return shown_dictation_row(page, "second 2999") != nullptr; }))
            << "the list stands at " << gtk_adjustment_get_value(scroll) << " of " << gtk_adjustment_get_upper(scroll);
    }
}

// Rows are reused for other dictations as the list scrolls: what a row's
// buttons act on, what its popover holds and what its label shows follow
// the dictation it shows now, and what was typed and not saved stays with
// its dictation.
TEST(Correction, ARecycledRowActsOnItsNewDictation)
{
    HistoryWindow window;
    Shell& shell = window.shell;
    const double today = window.today;
    std::vector<DictationEntry> entries;
    for (int index = 0; index < 300; ++index)
        entries.push_back(dictation(today + 1 + index, "dictation " + std::to_string(index)));
    shell.deliver({event::History{entries}});
    shell.take_commands();
    ASSERT_TRUE(wait_for_paint(shell.window));
    const HistoryPage& page = *shell.main->history();
    GtkAdjustment* scroll = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(page.list_view.get()));
    // Scrolls until a row shows `text`; the list's height is an estimate
    // until the rows near the end have been measured.
    auto scroll_to = [&](double value, const std::string& text) {
        return iterate_until([&] {
            gtk_adjustment_set_value(scroll, value < 0 ? gtk_adjustment_get_upper(scroll) : value);
            return shown_dictation_row(page, text) != nullptr;
        });
    };
    auto open_correction = [](GtkWidget* row) {
        return open_popover(GTK_MENU_BUTTON(row_part(row, 3)));
    };

    // Typed, then the popover closed without saving.
    GtkWidget* row = shown_dictation_row(page, "dictation 298");
    ASSERT_NE(row, nullptr);
    GtkPopover* popover = open_correction(row);
    ASSERT_NE(popover, nullptr);
    ASSERT_TRUE(iterate_until([popover] { return gtk_widget_get_visible(GTK_WIDGET(popover)); }));
    gtk_editable_set_text(GTK_EDITABLE(find_of_type(GTK_WIDGET(popover), GTK_TYPE_ENTRY)), "typed, then closed");
    gtk_popover_popdown(popover);

    row = shown_dictation_row(page, "dictation 299");
    ASSERT_NE(row, nullptr);
    popover = open_correction(row);
    ASSERT_NE(popover, nullptr);
    ASSERT_TRUE(iterate_until([popover] { return gtk_widget_get_visible(GTK_WIDGET(popover)); }));
    gtk_editable_set_text(GTK_EDITABLE(find_of_type(GTK_WIDGET(popover), GTK_TYPE_ENTRY)), "half typed");
    WeakWatch popover_watch{popover};

    // Scrolled away, the open popover closes with its row.
    ASSERT_TRUE(scroll_to(-1, "dictation 0"));
    EXPECT_TRUE(iterate_until([&] {
        return popover_watch.finalized() || !gtk_widget_get_visible(GTK_WIDGET(popover_watch.object));
    }));
    row = shown_dictation_row(page, "dictation 0");
    popover = open_correction(row);
    ASSERT_NE(popover, nullptr);
    auto* entry = GTK_EDITABLE(find_of_type(GTK_WIDGET(popover), GTK_TYPE_ENTRY));
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(gtk_editable_get_text(entry), "dictation 0");
    gtk_editable_set_text(entry, "dictation zero");
    g_signal_emit_by_name(entry, "activate");
    shell.deliver({});
    std::vector<ServiceCommand> sent = shell.take_commands();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(holds<command::CorrectTranscript>(sent[0]));
    EXPECT_EQ(std::get<command::CorrectTranscript>(sent[0]).text, "dictation zero");
    EXPECT_EQ(std::get<command::CorrectTranscript>(sent[0]).timestamp, today + 1);
    EXPECT_EQ(list_lines(page).back(), "dictation zero");
    g_signal_emit_by_name(row_part(row, 2), "clicked");
    EXPECT_EQ(clipboard_text(), "dictation 0");

    // Back and forth: the rows shown again show each dictation as it is now.
    ASSERT_TRUE(scroll_to(0, "dictation 299"));
    ASSERT_TRUE(scroll_to(-1, "dictation zero"));

    ASSERT_TRUE(scroll_to(0, "dictation 299"));
    struct Draft {
        const char* dictation;
        const char* typed;
    };
    for (const Draft& draft : {Draft{"dictation 298", "typed, then closed"}, Draft{"dictation 299", "half typed"},
                               Draft{"dictation 297", "dictation 297"}}) {
        SCOPED_TRACE(draft.dictation);
        row = shown_dictation_row(page, draft.dictation);
        ASSERT_NE(row, nullptr);
        popover = open_correction(row);
        ASSERT_NE(popover, nullptr);
        EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(find_of_type(GTK_WIDGET(popover), GTK_TYPE_ENTRY))), draft.typed);
        gtk_popover_popdown(popover);
    }

    // A rebuild brings the dictations anew, without drafts.
    shell.deliver({event::History{entries}});
    ASSERT_TRUE(scroll_to(0, "dictation 298"));
    row = shown_dictation_row(page, "dictation 298");
    ASSERT_NE(row, nullptr);
    popover = open_correction(row);
    ASSERT_NE(popover, nullptr);
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(find_of_type(GTK_WIDGET(popover), GTK_TYPE_ENTRY))), "dictation 298");
    gtk_popover_popdown(popover);
}

// ---------------------------------------------------------------------------
// Replay, heard by a real audio server: its streams are counted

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

// The playback streams (sink inputs) the private server receives, as
// `pactl subscribe` reports them: that a stream reached the server, not a
// fallback sink, and that it ended.
class ServerStreams {
public:
    ServerStreams() : subscription_{{"pactl", "subscribe"}, {.read_stdout_lines = true}} {}

    // Waits until the subscription reports what happens: each `pactl info`
    // is a client coming and going, reported once the subscription is live.
    bool live()
    {
        for (int attempt = 0; attempt < 20; ++attempt) {
            ChildProcess client{{"pactl", "info"}, {.read_stdout_lines = true}};
            if (iterate_until([this] { return !subscription_.stdout_lines().empty(); }, scaled_limit(500ms)))
                return true;
        }
        return false;
    }

    int opened() const { return count("Event 'new' on sink-input #"); }
    int closed() const { return count("Event 'remove' on sink-input #"); }

private:
    int count(const std::string& event) const
    {
        const std::vector<std::string>& lines = subscription_.stdout_lines();
        return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                              [&event](const std::string& line) { return line.starts_with(event); }));
    }

    ChildProcess subscription_;
};

class Playback : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        started_ = AudioServerForRun::server().start({"module-null-sink sink_name=murmel_test_sink"});
        ASSERT_TRUE(started_) << "the private PulseAudio server did not start";
    }
    static void TearDownTestSuite() { AudioServerForRun::server().stop(); }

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
        test.show();
        rebuild_history(*test.page, {entry}, *test.commands);
        ASSERT_TRUE(test.paint());
        GtkWidget* row = shown_dictation_row(*test.page, entry.text);
        ASSERT_NE(row, nullptr);
        g_signal_emit_by_name(row_part(row, 1), "clicked");
    }

    std::filesystem::path folder_;
    static inline bool started_ = false;
};

TEST_F(Playback, PlaysToTheEndFromAPathThatNeedsEscaping)
{
    const std::filesystem::path file = folder_ / "take #1 50% done.wav";
    write_wav(file, 300ms);
    ServerStreams streams;
    ASSERT_TRUE(streams.live());
    click_play(dictation(1, "short", 0.3, file.string()));

    PlaybackView playing = current_playback();
    ASSERT_NE(playing.element, nullptr);
    RefPtr<GstElement> element = make_ref(playing.element);
    EXPECT_TRUE(playing.polling);
    ASSERT_TRUE(iterate_until([] { return !current_playback().polling; }))
        << "the end of the stream never came";
    EXPECT_EQ(current_playback().element, element.get()) << "a finished playback stays in the slot";
    EXPECT_EQ(state_of(element.get()), GST_STATE_NULL);
    EXPECT_TRUE(iterate_until([&] { return streams.opened() > 0 && streams.closed() == streams.opened(); }))
        << "streams the audio server saw open: " << streams.opened() << ", closed: " << streams.closed();
}

TEST_F(Playback, ASecondPlaySupersedesTheFirst)
{
    const std::filesystem::path long_file = folder_ / "long.wav";
    const std::filesystem::path short_file = folder_ / "short.wav";
    write_wav(long_file, 5000ms);
    write_wav(short_file, 200ms);

    ServerStreams streams;
    ASSERT_TRUE(streams.live());
    click_play(dictation(1, "long", 5, long_file.string()));
    RefPtr<GstElement> first = make_ref(current_playback().element);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(iterate_until([&] { return state_of(first.get()) == GST_STATE_PLAYING; }));
    EXPECT_TRUE(iterate_until([&] { return streams.opened() > streams.closed(); })) << "the audio server hears nothing";
    const int opened_by_first = streams.opened();

    play_recording_if_present(short_file.string());
    RefPtr<GstElement> second = make_ref(current_playback().element);
    EXPECT_NE(second.get(), first.get());
    EXPECT_EQ(state_of(first.get()), GST_STATE_NULL) << "the first stops at once";
    ASSERT_TRUE(iterate_until([] { return !current_playback().polling; }));
    EXPECT_EQ(state_of(second.get()), GST_STATE_NULL);
    EXPECT_TRUE(iterate_until([&] { return streams.opened() >= opened_by_first + 1; }))
        << "the second play reached no audio server";

    // Playing the same file again starts it anew.
    play_recording_if_present(short_file.string());
    EXPECT_NE(current_playback().element, second.get());
    ASSERT_TRUE(iterate_until([] { return !current_playback().polling; }));
    EXPECT_TRUE(iterate_until([&] { return streams.opened() >= opened_by_first + 2; }))
        << "the third play reached no audio server";
    EXPECT_TRUE(iterate_until([&] { return streams.closed() == streams.opened(); }))
        << "streams the audio server saw open: " << streams.opened() << ", closed: " << streams.closed();
}

TEST_F(Playback, MissingFilesAndEmptyPathsDoNothing)
{
    const std::filesystem::path file = folder_ / "kept.wav";
    write_wav(file, 100ms);
    ServerStreams streams;
    ASSERT_TRUE(streams.live());
    play_recording_if_present(file.string());
    ASSERT_TRUE(iterate_until([] { return !current_playback().polling; }));
    ASSERT_TRUE(iterate_until([&] { return streams.opened() > 0 && streams.closed() == streams.opened(); }))
        << "streams the audio server saw open: " << streams.opened() << ", closed: " << streams.closed();
    // One play may show as more than one stream.
    const int streams_of_one_play = streams.opened();
    GstElement* before = current_playback().element;

    const std::filesystem::path deleted = folder_ / "deleted.wav";
    write_wav(deleted, 100ms);
    std::filesystem::remove(deleted);
    click_play(dictation(1, "gone", 0.1, deleted.string()));
    click_play(dictation(1, "never kept", 0.1, ""));
    EXPECT_EQ(current_playback().element, before);
    EXPECT_FALSE(current_playback().polling);

    // The file played once more after them: the audio server reports its
    // stream after any they opened, so by its end it has seen them all.
    play_recording_if_present(file.string());
    ASSERT_TRUE(iterate_until([] { return !current_playback().polling; }));
    EXPECT_TRUE(iterate_until([&] {
        return streams.closed() >= 2 * streams_of_one_play && streams.closed() == streams.opened();
    }));
    EXPECT_EQ(streams.opened(), 2 * streams_of_one_play) << "a missing file or an empty path opened a stream";
}

// ---------------------------------------------------------------------------
// A screenshot, written when MURMEL_SCREENSHOT_DIR names a directory

TEST(Screenshots, HistoryOfAFewDays)
{
    Shell shell;
    shell.start();
    ASSERT_TRUE(iterate_until([&shell] { return gtk_widget_get_mapped(GTK_WIDGET(shell.window)); }));
    const double now = noon_of_today();
    pin_now(*shell.main, now);
    const double today = start_of_today(now);
    auto at = [](double day_start, double hours) { return day_start + hours * 3600; };
    const double yesterday = start_of_yesterday(now);
    shell.deliver({event::Status{ServiceStatus{.state = "ready", .model = "distil-medium.en"}},
                   event::History{{
                       dictation(at(today, 11.2), "Please move the design review to Thursday afternoon and invite the whole platform team.", 6.4),
                       dictation(at(today, 9.6), "Remind me to call the dentist about the appointment next week.", 3.1),
                       dictation(at(today, 8.05), "Good morning everyone, the build is green again.", 2.2),
                       dictation(at(yesterday, 17.5), "The quarterly numbers look good, but the summary still needs one more pass before it goes out.", 7.9),
                       dictation(at(yesterday, 14.25), "Thanks, that works for me.", 1.3),
                       dictation(at(yesterday - 86400, 16), "Café at ten? I'll bring the draft of the invoice and the Grüße from Köln.", 5.0),
                       dictation(at(yesterday - 3 * 86400, 10.75), "Send the report to Anna before lunch.", 0),
                   }}});
    shell.click_sidebar_row("history");
    const WindowPixels picture = capture(shell.window, "history.png");
    // Dictations by day are what it shows: the headers of the days drawn.
    for (const std::string& day : {std::string{"Today"}, std::string{"Yesterday"}, day_label(at(yesterday - DAY, 16), now)}) {
        GtkWidget* header = shown_day_header(*shell.main->history(), day);
        ASSERT_NE(header, nullptr) << day;
        EXPECT_GT(picture.count(header, is_ink), 20) << day;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Before any thread: on X11, an X server of this program's own for the
    // correction popovers it opens.
    std::optional<PrivateXServer> x_server;
    if (!start_own_x_server_on_x11(x_server))
        return 1;
    // Before any thread: the zone cannot change safely once they run.
    set_time_zone_of_run("UTC");
    ::testing::InitGoogleTest(&argc, argv);
    // First: its SetUp sets the audio clients' environment, also before
    // the bus and GTK start threads.
    ::testing::AddGlobalTestEnvironment(new AudioServerForRun);
    ::testing::AddGlobalTestEnvironment(new ApplicationOnPrivateBus);
    return RUN_ALL_TESTS();
}
