// The Snippets page and its add dialog in a real X server, inside the real
// main window. The test plays the service link: it sends the Snippets
// events and reads the commands from the real command queue.
#include "app_test_support.hh"
#include "pages/snippets_page.hh"
#include "pages/white_space.hh"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace murmel;
using namespace murmel::testing_support;

namespace {

// ---------------------------------------------------------------------------
// Trimming typed text

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceAtBothEnds)
{
    // Each pair is an input and its expected result. Unicode white space also counts at the ends:
    // U+00A0, U+3000, U+2029 and U+0085 are removed. The em space U+2003 between two words stays,
    // since only the ends are trimmed. U+200B is not white space, so it is kept even at the ends.
    // Input that is only white space, or is empty, trims to an empty string.
    const std::pair<const char*, const char*> cases[] = {
        {"  Sig ", "Sig"},
        {" Best regards", "Best regards"},
        {"inner  spaces stay", "inner  spaces stay"},
        {"\t\n\r\v\f x \n", "x"},
        {"\u00a0no-break\u00a0", "no-break"},
        {"\u3000ideographic\u2003em\u2029", "ideographic\u2003em"},
        {"\u0085next line\u0085", "next line"},
        {"\u200bzero width is no space\u200b", "\u200bzero width is no space\u200b"},
        {"é ", "é"},
        {"  ", ""},
        {"\u00a0\u3000", ""},
        {"", ""},
    };
    // The input is printed in quotes, so a failing case shows which text it was, including any
    // leading or trailing spaces.
    for (const auto& [text, trimmed] : cases)
        EXPECT_EQ(trim_white_space(text), trimmed) << '"' << text << '"';
}

// ASCII spaces on either side of a stray 0xff byte are still removed, and the byte itself is kept.
// With "x \x80" nothing changes: the trailing 0x80 is not white space, so trimming stops there and
// the space before it stays.
TEST(WhiteSpace, StopsAtBytesThatAreNotUtf8)
{
    EXPECT_EQ(trim_white_space(" \xff "), "\xff");
    EXPECT_EQ(trim_white_space("x \x80"), "x \x80");
}

// ---------------------------------------------------------------------------
// The page

GtkStack* page_stack(Shell& shell)
{
    // This is the stack inside the Snippets page that switches between its "empty" and "list"
    // children.
    return shell.main->snippets()->snippets_stack.get();
}

std::string visible_child(Shell& shell)
{
    // Tests compare this name with "empty" or "list" to see which state the page shows.
    return gtk_stack_get_visible_child_name(page_stack(shell));
}

std::vector<GtkWidget*> rows(Shell& shell)
{
    // Each child is a GtkListBoxRow, one per snippet in the latest list. row_parts relies on that
    // cast.
    return children_of(GTK_WIDGET(shell.main->snippets()->snippets_list.get()));
}

// The widgets of one row, left to right.
std::vector<GtkWidget*> row_parts(GtkWidget* row)
{
    // RowsFollowTheLatestList shows four parts per row: the trigger label, the arrow, the
    // expansion label and the delete button. Other tests index into this vector by those
    // positions.
    return children_of(gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(row)));
}

GtkWidget* add_snippet_button_on(Shell& shell, const char* child_name)
{
    // Each stack child, "empty" and "list", has its own "Add snippet" button, so the search is
    // limited to one child.
    return find_button(gtk_stack_get_child_by_name(page_stack(shell), child_name), "Add snippet");
}

// There is no start() and no Snippets event, so this is the page as built. It shows "empty", and
// its layout can be checked before any list arrives.
TEST(SnippetsPage, EmptyUntilTheFirstList)
{
    Shell shell;
    GtkStack* stack = page_stack(shell);
    EXPECT_EQ(gtk_widget_get_parent(GTK_WIDGET(stack)), gtk_stack_get_child_by_name(shell.main->pages.get(), "snippets"));
    EXPECT_TRUE(gtk_widget_get_vexpand(GTK_WIDGET(stack)));
    EXPECT_EQ(gtk_stack_get_transition_type(stack), GTK_STACK_TRANSITION_TYPE_NONE);
    EXPECT_EQ(visible_child(shell), "empty");

    auto* empty = ADW_STATUS_PAGE(gtk_stack_get_child_by_name(stack, "empty"));
    EXPECT_STREQ(adw_status_page_get_icon_name(empty), "insert-text-symbolic");
    EXPECT_STREQ(adw_status_page_get_title(empty), "No snippets yet");
    EXPECT_STREQ(adw_status_page_get_description(empty), "Say a short phrase, get a long text.");
    GtkWidget* empty_add = adw_status_page_get_child(empty);
    // ASSERT_EQ rather than EXPECT_EQ, because the next lines inspect this button and would be
    // meaningless if it were another widget.
    ASSERT_EQ(empty_add, add_snippet_button_on(shell, "empty"));
    EXPECT_TRUE(gtk_widget_has_css_class(empty_add, "suggested-action"));
    EXPECT_TRUE(gtk_widget_has_css_class(empty_add, "pill"));

    GtkWidget* scroller = gtk_stack_get_child_by_name(stack, "list");
    ASSERT_TRUE(GTK_IS_SCROLLED_WINDOW(scroller));
    GtkPolicyType horizontal, vertical;
    gtk_scrolled_window_get_policy(GTK_SCROLLED_WINDOW(scroller), &horizontal, &vertical);
    EXPECT_EQ(horizontal, GTK_POLICY_NEVER);
    EXPECT_EQ(vertical, GTK_POLICY_AUTOMATIC);
    GtkWidget* list = GTK_WIDGET(shell.main->snippets()->snippets_list.get());
    EXPECT_TRUE(gtk_widget_is_ancestor(list, scroller));
    EXPECT_TRUE(gtk_widget_has_css_class(list, "boxed-list"));
    EXPECT_EQ(gtk_list_box_get_selection_mode(GTK_LIST_BOX(list)), GTK_SELECTION_NONE);
    EXPECT_EQ(margins_of(list), (Margins{12, 12, 12, 8}));
    // The list's add button is the list's next sibling, under the same parent inside the scroller,
    // not part of the status page.
    GtkWidget* list_add = gtk_widget_get_next_sibling(list);
    ASSERT_EQ(list_add, add_snippet_button_on(shell, "list"));
    EXPECT_TRUE(gtk_widget_has_css_class(list_add, "suggested-action"));
    // Only the empty-state button is a pill. The one under the list is a plain suggested button.
    EXPECT_FALSE(gtk_widget_has_css_class(list_add, "pill"));
    EXPECT_EQ(margins_of(list_add), (Margins{12, 12, 4, 12}));
    EXPECT_EQ(gtk_widget_get_halign(list_add), GTK_ALIGN_START);
}

TEST(SnippetsPage, RowsFollowTheLatestList)
{
    // 2000 characters is far wider than any window, so this checks that the label ellipsizes.
    const std::string long_expansion(2000, 'x');
    Shell shell;
    shell.start();
    // Each pair is a trigger and its expansion. Every Snippets event replaces all rows with the
    // list it carries.
    shell.deliver({event::Snippets{{{"sig", "Best regards, Ada"}, {"addr", long_expansion}}}});
    EXPECT_EQ(visible_child(shell), "list");
    std::vector<GtkWidget*> shown = rows(shell);
    ASSERT_EQ(shown.size(), 2u);

    GtkWidget* box = gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(shown[0]));
    EXPECT_EQ(gtk_box_get_spacing(GTK_BOX(box)), 8);
    EXPECT_EQ(margins_of(box), (Margins{12, 8, 8, 8}));
    std::vector<GtkWidget*> parts = row_parts(shown[0]);
    ASSERT_EQ(parts.size(), 4u);
    auto* trigger = GTK_LABEL(parts[0]);
    EXPECT_EQ(label_text(trigger), "sig");
    EXPECT_TRUE(gtk_widget_has_css_class(parts[0], "caption-heading"));
    EXPECT_EQ(gtk_label_get_width_chars(trigger), 18);
    EXPECT_EQ(gtk_label_get_xalign(trigger), 0.0f);
    EXPECT_EQ(gtk_label_get_ellipsize(trigger), PANGO_ELLIPSIZE_END);
    EXPECT_EQ(label_text(GTK_LABEL(parts[1])), "→");
    EXPECT_TRUE(gtk_widget_has_css_class(parts[1], "dim-label"));
    auto* expansion = GTK_LABEL(parts[2]);
    EXPECT_EQ(label_text(expansion), "Best regards, Ada");
    EXPECT_TRUE(gtk_widget_get_hexpand(parts[2]));
    EXPECT_EQ(gtk_label_get_xalign(expansion), 0.0f);
    EXPECT_EQ(gtk_label_get_ellipsize(expansion), PANGO_ELLIPSIZE_END);
    ASSERT_TRUE(GTK_IS_BUTTON(parts[3]));
    EXPECT_STREQ(gtk_button_get_icon_name(GTK_BUTTON(parts[3])), "edit-delete-symbolic");
    for (const char* style : {"flat", "circular", "destructive-action"})
        EXPECT_TRUE(gtk_widget_has_css_class(parts[3], style)) << style;

    // A long expansion is cut off on screen, kept whole in the label.
    shell.click_sidebar_row("snippets");
    // The sidebar click shows the Snippets page and the paint gives its widgets real sizes.
    // Without them, the width measured below would not reflect layout.
    ASSERT_TRUE(wait_for_paint(shell.window));
    GtkWidget* long_label = row_parts(shown[1])[2];
    EXPECT_EQ(label_text(GTK_LABEL(long_label)), long_expansion);
    // The label is narrower than the window even though its text is whole, which is only possible
    // if the end is ellipsized on screen.
    EXPECT_LT(gtk_widget_get_width(long_label), gtk_widget_get_width(GTK_WIDGET(shell.window)));

    shell.deliver({event::Snippets{{{"brb", "be right back"}}}});
    ASSERT_EQ(rows(shell).size(), 1u);
    EXPECT_EQ(label_text(GTK_LABEL(row_parts(rows(shell)[0])[0])), "brb");

    shell.deliver({event::Snippets{}});
    EXPECT_EQ(visible_child(shell), "empty");
    EXPECT_TRUE(rows(shell).empty());
    // Receiving lists sends nothing. The single queued command is the RefreshAll that
    // DeleteSendsOnlyThatTrigger clears with take_commands before its own check.
    EXPECT_EQ(shell.sent(), std::vector<std::string>{"RefreshAll"});
}

TEST(SnippetsPage, DeleteSendsOnlyThatTrigger)
{
    Shell shell;
    shell.start();
    // This drops the commands already queued after start(), so sent() below holds only what the
    // click produced.
    shell.take_commands();
    shell.deliver({event::Snippets{{{"sig", "Best regards"}, {"my address", "1 Main St"}}}});
    // Row 1 is "my address", and part 3 of a row is its delete button. The trigger goes out in
    // quotes because it contains a space.
    g_signal_emit_by_name(row_parts(rows(shell)[1])[3], "clicked");
    EXPECT_EQ(shell.sent(), std::vector<std::string>{"DeleteSnippet \"my address\""});
    // A click removes nothing locally. The list changes only when a new Snippets event arrives.
    EXPECT_EQ(rows(shell).size(), 2u) << "the row waits for the service's new list";
}

// ---------------------------------------------------------------------------
// The add dialog

GtkWindow* open_dialog(Shell& shell, const char* from_child)
{
    GtkWidget* button = add_snippet_button_on(shell, from_child);
    EXPECT_NE(button, nullptr);
    g_signal_emit_by_name(button, "clicked");
    GtkWindow* found = nullptr;
    // The dialog is recognised among the top-level AdwWindows only by its title "Add Snippet".
    for (GtkWindow* window : toplevels_of_type(ADW_TYPE_WINDOW))
        if (to_string(gtk_window_get_title(window)) == "Add Snippet")
            found = found == nullptr ? window : nullptr;   // exactly one
    EXPECT_NE(found, nullptr);
    return found;
}

struct AddCase {
    const char* name;
    const char* trigger;
    const char* expansion;
    // When sent is empty, the Add click must send no command at all.
    std::optional<std::string> sent;   // nothing: the dialog stays open
};

TEST(AddSnippetDialog, SendsTrimmedTextsOrStaysOpen)
{
    // Trigger and expansion are trimmed separately. "\nLine 1\nLine 2\n" loses only its outer
    // newlines, while the inner one is sent. A field of only white space, including no-break and
    // ideographic spaces, counts as empty and keeps the dialog open.
    const AddCase cases[] = {
        {"spaces around", "  sig ", " Best regards", "SetSnippet \"sig\" \"Best regards\""},
        {"lines inside stay", "addr", "\nLine 1\nLine 2\n", "SetSnippet \"addr\" \"Line 1\nLine 2\""},
        {"no trigger", "", "Best regards", std::nullopt},
        {"no expansion", "sig", "", std::nullopt},
        {"blank trigger", " \u00a0\u3000", "Best regards", std::nullopt},
        {"blank expansion", "sig", "\t  ", std::nullopt},
    };
    Shell shell;
    shell.start();
    shell.take_commands();
    for (const AddCase& c : cases) {
        SCOPED_TRACE(c.name);
        // No Snippets event is delivered here, so the page stays "empty" and each case opens a
        // fresh dialog from that button.
        GtkWindow* dialog = open_dialog(shell, "empty");
        ASSERT_NE(dialog, nullptr);
        // The watch notices when the dialog object is finalized. That separates a closed and freed
        // dialog from one that is merely hidden or still referenced.
        WeakWatch watch{dialog};
        GtkWidget* trigger = find_row(GTK_WIDGET(dialog), "Trigger phrase");
        GtkWidget* expansion = find_row(GTK_WIDGET(dialog), "Expansion text");
        ASSERT_TRUE(ADW_IS_ENTRY_ROW(trigger) && ADW_IS_ENTRY_ROW(expansion));
        gtk_editable_set_text(GTK_EDITABLE(trigger), c.trigger);
        gtk_editable_set_text(GTK_EDITABLE(expansion), c.expansion);
        g_signal_emit_by_name(find_button(GTK_WIDGET(dialog), "Add"), "clicked");
        if (c.sent) {
            EXPECT_EQ(shell.sent(), std::vector<std::string>{*c.sent});
            // The dialog is released asynchronously, so the main loop must run before it is
            // finalized.
            EXPECT_TRUE(iterate_until([&watch] { return watch.finalized(); })) << "the dialog stayed";
        } else {
            EXPECT_EQ(shell.sent(), std::vector<std::string>{});
            EXPECT_FALSE(watch.finalized());
            EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(dialog)));
            // Closing it any other way sends nothing either.
            gtk_window_close(dialog);
            EXPECT_TRUE(iterate_until([&watch] { return watch.finalized(); })) << "the dialog leaked";
            EXPECT_EQ(shell.sent(), std::vector<std::string>{});
        }
    }
}

TEST(AddSnippetDialog, ModalOverTheMainWindowFromEitherButton)
{
    Shell shell;
    shell.start();
    shell.deliver({event::Snippets{{{"sig", "Best regards"}}}});
    // Both buttons exist whichever child is visible, so the dialog can be opened from the hidden
    // "empty" child as well.
    for (const char* from : {"list", "empty"}) {
        SCOPED_TRACE(from);
        GtkWindow* dialog = open_dialog(shell, from);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(gtk_window_get_transient_for(dialog), shell.window);
        EXPECT_TRUE(gtk_window_get_modal(dialog));
        int width = 0;
        gtk_window_get_default_size(dialog, &width, nullptr);
        EXPECT_EQ(width, 400);
        GtkWidget* content = adw_window_get_content(ADW_WINDOW(dialog));
        std::vector<GtkWidget*> parts = children_of(content);
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_TRUE(ADW_IS_HEADER_BAR(parts[0]));
        EXPECT_EQ(gtk_box_get_spacing(GTK_BOX(parts[1])), 12);
        EXPECT_EQ(margins_of(parts[1]), (Margins{16, 16, 8, 16}));
        GtkWidget* add = find_button(GTK_WIDGET(dialog), "Add");
        EXPECT_TRUE(gtk_widget_has_css_class(add, "suggested-action"));
        EXPECT_TRUE(gtk_widget_has_css_class(add, "pill"));
        // The dialog is destroyed before the next pass, so open_dialog does not find two windows
        // titled "Add Snippet".
        EXPECT_TRUE(destroy_window(dialog));
    }
    // This empties the command queue before the Shell is destroyed. The test checks layout, not
    // commands.
    shell.take_commands();
}

// ---------------------------------------------------------------------------

TEST(Screenshots, Snippets)
{
    Shell shell;
    shell.start();
    shell.deliver({event::Snippets{{
        {"my signature", "Best regards,\nAda Lovelace"},
        {"my address", "12 Analytical Lane, London"},
        {"brb", "be right back"},
        {"meeting link", "https://meet.example.org/team-standup-every-weekday-at-nine-thirty"},
    }}});
    shell.click_sidebar_row("snippets");
    const WindowPixels picture = capture(shell.window, "snippets.png");
    // The four snippets are what it shows: each row drawn in the picture.
    const std::vector<GtkWidget*> rows = children_of(GTK_WIDGET(shell.main->snippets()->snippets_list.get()));
    // Four rows for the four delivered snippets. The loop below then asks that each row's area in
    // the picture holds more than 50 ink pixels, which shows the row was drawn and not just
    // created.
    ASSERT_EQ(rows.size(), 4u);
    for (std::size_t index = 0; index < rows.size(); ++index)
        EXPECT_GT(picture.count(rows[index], is_ink), 50) << "row " << index;
}

}  // namespace

// Google Test takes ownership of the environment object, which sets up the private bus the Shell
// uses before any test runs.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new ApplicationOnPrivateBus);
    return RUN_ALL_TESTS();
}
