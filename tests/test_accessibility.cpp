// What a screen reader finds in the real main window and its dialogs: every
// control has a name, and the drawn widgets say what they are. What the
// keyboard reaches is tested with real key presses in test_keyboard.cpp.
#include "app_test_support.hh"
#include "state_home.hh"
#include "history_test_support.hh"
#include "key_presses.hh"
#include "snippets_page.hh"

#include <adwaita.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <format>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace murmel;
using namespace murmel::testing_support;

namespace {

bool has_label_text(GtkWidget* root)
{
    return find_widget(root, [](GtkWidget* widget) {
        return GTK_IS_LABEL(widget) && gtk_widget_get_visible(widget) && !label_text(GTK_LABEL(widget)).empty();
    }) != nullptr;
}

bool non_empty(const char* text)
{
    return text != nullptr && *text != '\0';
}

// Controls a person can focus or click. Their inner parts (a drop-down's
// button, a menu button's toggle, an entry's text) belong to them and are
// not walked; rows are, since they hold buttons of their own.
bool is_control(GtkWidget* widget)
{
    return GTK_IS_BUTTON(widget) || GTK_IS_MENU_BUTTON(widget) || GTK_IS_SWITCH(widget) || GTK_IS_DROP_DOWN(widget)
           || GTK_IS_CHECK_BUTTON(widget) || GTK_IS_EDITABLE(widget) || GTK_IS_SCALE(widget)
           || (GTK_IS_LIST_BOX_ROW(widget) && gtk_list_box_row_get_activatable(GTK_LIST_BOX_ROW(widget)));
}

bool has_parts_of_its_own(GtkWidget* widget)
{
    return is_control(widget) && !GTK_IS_LIST_BOX_ROW(widget);
}

// A control's accessible name: the label property or a labelled-by
// relation set on it, else the text it shows — a button's label or the
// label inside it, a row's title or a label inside it, an entry's
// placeholder — else, as GTK's name computation ends, its tooltip.
bool has_accessible_name(GtkWidget* widget)
{
    GtkAccessible* accessible = GTK_ACCESSIBLE(widget);
    if (gtk_test_accessible_has_property(accessible, GTK_ACCESSIBLE_PROPERTY_LABEL)
        || gtk_test_accessible_has_relation(accessible, GTK_ACCESSIBLE_RELATION_LABELLED_BY)
        || non_empty(gtk_widget_get_tooltip_text(widget)))
        return true;
    if (ADW_IS_PREFERENCES_ROW(widget))
        return non_empty(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(widget)));
    if (GTK_IS_BUTTON(widget))
        return non_empty(gtk_button_get_label(GTK_BUTTON(widget))) || has_label_text(widget);
    if (GTK_IS_MENU_BUTTON(widget))
        return non_empty(gtk_menu_button_get_label(GTK_MENU_BUTTON(widget)));
    if (GTK_IS_LIST_BOX_ROW(widget))
        return has_label_text(widget);
    if (GTK_IS_SEARCH_ENTRY(widget))
        return non_empty(gtk_search_entry_get_placeholder_text(GTK_SEARCH_ENTRY(widget)));
    if (GTK_IS_ENTRY(widget))
        return non_empty(gtk_entry_get_placeholder_text(GTK_ENTRY(widget)));
    return false;
}

std::string describe_widget(GtkWidget* widget)
{
    std::string path;
    for (GtkWidget* at = widget; at != nullptr; at = gtk_widget_get_parent(at))
        path = std::string{G_OBJECT_TYPE_NAME(at)} + (path.empty() ? "" : " > " + path);
    return path;
}

// The shown controls under `root`: how many were walked, and those without
// an accessible name as paths of widget types. Hidden widgets are skipped;
// pages a stack does not show are walked.
struct NameCheck {
    int walked = 0;
    std::vector<std::string> unnamed;
};

void check_names(GtkWidget* root, NameCheck& check)
{
    for (GtkWidget* child : children_of(root)) {
        if (!gtk_widget_get_visible(child))
            continue;
        if (is_control(child)) {
            ++check.walked;
            if (!has_accessible_name(child))
                check.unnamed.push_back(describe_widget(child));
        }
        if (!has_parts_of_its_own(child))
            check_names(child, check);
    }
}

NameCheck check_names(GtkWidget* root)
{
    NameCheck check;
    check_names(root, check);
    return check;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += "\n  " + line;
    return text;
}

// A session as the demo service shows it: a status, a few dictations (one
// with a recording), snippets, a signed-in account, models, and a
// performance log of three configurations.
class AccessibilityTest : public ::testing::Test {
protected:
    AccessibilityTest()
    {
        const std::string log = twelve_log_lines({{{"large-v3", "cuda"}, {"small", "cpu"}, {"base", "cpu"}}});
        state_home_.write("murmel/performance.jsonl", log);

        const double now = now_unix_seconds();
        shell.start();
        shell.deliver({
            event::ServiceAvailable{true},
            event::Status{ServiceStatus{.state = "ready", .model = "large-v3", .device = "cuda", .compute_type = "float16"}},
            event::History{{
                DictationEntry{.timestamp = now - 60, .text = "Send the report by Friday", .processing_seconds = 0.4,
                               .audio_seconds = 2.1, .audio_path = "/nonexistent/recording.wav"},
                DictationEntry{.timestamp = now - 90000, .text = "Call the bakery", .processing_seconds = 0.3,
                               .audio_seconds = 1.2},
            }},
            event::Snippets{{{"sig", "Best regards, Ada"}, {"addr", "1 Main Street"}}},
            event::Account{AccountInfo{.email = "ada@example.org", .signed_in = true, .sync = true}},
            event::KeepRecordings{true},
        });
        shell.main->state->models = {{"large-v3", "Best quality"}, {"small", "Fast"}};
        refresh_speed_page(*shell.main->speed());
        shell.take_commands();   // what starting sends
    }

    StateHome state_home_;
    Shell shell;
};

// ---------------------------------------------------------------------------
// Names

using ScreenReaderTest = AccessibilityTest;

// The controls each walk reaches in this session, so that a walk that
// stops early, or a window whose parts are hidden, cannot pass for one that
// found every name. The main window's count is Wayland's, one fewer than
// on X11.
constexpr int MAIN_WINDOW_CONTROLS = 38;
constexpr int PREFERENCES_CONTROLS = 19;
constexpr int ADD_SNIPPET_CONTROLS = 8;
constexpr int CORRECTION_CONTROLS = 2;

TEST_F(AccessibilityTest, EveryControlOfTheMainWindowHasAName)
{
    // The History page builds the rows it shows.
    shell.click_sidebar_row("history");
    ASSERT_TRUE(wait_for_paint(shell.window));
    const NameCheck check = check_names(GTK_WIDGET(shell.window));
    EXPECT_GE(check.walked, MAIN_WINDOW_CONTROLS);
    EXPECT_TRUE(check.unnamed.empty()) << "controls without an accessible name:" << joined(check.unnamed);
}

TEST_F(AccessibilityTest, EveryControlOfThePreferencesWindowHasAName)
{
    g_action_group_activate_action(G_ACTION_GROUP(shell.window), "preferences", nullptr);
    std::vector<GtkWindow*> opened = toplevels_of_type(ADW_TYPE_PREFERENCES_WINDOW);
    ASSERT_EQ(opened.size(), 1u);
    const NameCheck check = check_names(GTK_WIDGET(opened.front()));
    EXPECT_GE(check.walked, PREFERENCES_CONTROLS);
    EXPECT_TRUE(check.unnamed.empty()) << "controls without an accessible name:" << joined(check.unnamed);
    EXPECT_TRUE(destroy_window(opened.front())) << "the Preferences window leaked";
}

TEST_F(AccessibilityTest, EveryControlOfTheAddSnippetDialogHasAName)
{
    GtkWindow* dialog = open_add_snippet_dialog(shell.window, shell.main->commands);
    const NameCheck check = check_names(GTK_WIDGET(dialog));
    EXPECT_GE(check.walked, ADD_SNIPPET_CONTROLS);
    EXPECT_TRUE(check.unnamed.empty()) << "controls without an accessible name:" << joined(check.unnamed);
    EXPECT_TRUE(destroy_window(dialog)) << "the dialog leaked";
}

// The icon-only buttons: what a screen reader says and what the tooltip
// shows must agree.
TEST_F(AccessibilityTest, IconButtonsSayWhatTheyDo)
{
    auto first_with_icon = [&](GtkWidget* root, const char* icon) {
        return find_widget(root, [icon](GtkWidget* widget) {
            const char* name = GTK_IS_BUTTON(widget) ? gtk_button_get_icon_name(GTK_BUTTON(widget))
                               : GTK_IS_MENU_BUTTON(widget) ? gtk_menu_button_get_icon_name(GTK_MENU_BUTTON(widget))
                                                            : nullptr;
            return name != nullptr && std::string{name} == icon;
        });
    };
    struct Case {
        GtkWidget* root;
        const char* icon;
        const char* says;
    };
    shell.click_sidebar_row("history");
    ASSERT_TRUE(wait_for_paint(shell.window));
    const Case cases[] = {
        {GTK_WIDGET(shell.main->history()->list_view.get()), "media-playback-start-symbolic", "Play recording"},
        {GTK_WIDGET(shell.main->history()->list_view.get()), "edit-copy-symbolic", "Copy text"},
        {GTK_WIDGET(shell.main->history()->list_view.get()), "document-edit-symbolic", "Correct what was heard"},
        {shell.main->overview->root.get(), "media-playback-start-symbolic", "Play recording"},
        {shell.main->snippets()->root.get(), "edit-delete-symbolic", "Delete snippet"},
        {GTK_WIDGET(shell.window), "open-menu-symbolic", "Main menu"},
    };
    for (const Case& c : cases) {
        GtkWidget* button = first_with_icon(c.root, c.icon);
        ASSERT_NE(button, nullptr) << c.icon;
        CharPtr mismatch{gtk_test_accessible_check_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL, c.says)};
        EXPECT_EQ(mismatch, nullptr) << c.icon << ": " << mismatch.get();
        EXPECT_EQ(to_string(gtk_widget_get_tooltip_text(button)), c.says) << c.icon;
    }
}

// A screen reader moving through the History list hears each row's day or
// text.
TEST_F(AccessibilityTest, HistoryRowsSayWhatTheyShow)
{
    shell.click_sidebar_row("history");
    ASSERT_TRUE(wait_for_paint(shell.window));
    std::vector<std::string> shown;
    for (std::string line : list_lines(*shell.main->history()))
        shown.push_back(line.starts_with("# ") ? line.substr(2) : line);
    ASSERT_EQ(shown.size(), 4u);
    std::vector<std::string> heard;
    for (GtkWidget* row : children_of(GTK_WIDGET(shell.main->history()->list_view.get())))
        for (const std::string& label : shown)
            if (gtk_widget_get_mapped(row)
                && CharPtr{gtk_test_accessible_check_property(GTK_ACCESSIBLE(row), GTK_ACCESSIBLE_PROPERTY_LABEL, label.c_str())} == nullptr)
                heard.push_back(label);
    EXPECT_EQ(heard, shown);
}

TEST_F(AccessibilityTest, DrawnWidgetsSayWhatTheyShow)
{
    GtkAccessible* chart = GTK_ACCESSIBLE(shell.main->speed()->chart.area.get());
    CharPtr chart_label{gtk_test_accessible_check_property(chart, GTK_ACCESSIBLE_PROPERTY_LABEL,
                                                           "Processing time vs. clip length")};
    EXPECT_EQ(chart_label, nullptr) << chart_label.get();
    CharPtr chart_description{gtk_test_accessible_check_property(chart, GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                                                 "3 configurations")};
    EXPECT_EQ(chart_description, nullptr) << chart_description.get();

    GtkAccessible* meter = GTK_ACCESSIBLE(shell.main->overview->mic->meter_area.get());
    EXPECT_TRUE(gtk_test_accessible_has_role(meter, GTK_ACCESSIBLE_ROLE_METER));
    struct Value {
        GtkAccessibleProperty property;
        double value;
    };
    for (const Value& expected : {Value{GTK_ACCESSIBLE_PROPERTY_VALUE_MIN, 0}, Value{GTK_ACCESSIBLE_PROPERTY_VALUE_MAX, 100},
                                  Value{GTK_ACCESSIBLE_PROPERTY_VALUE_NOW, 0}}) {
        CharPtr mismatch{gtk_test_accessible_check_property(meter, expected.property, expected.value)};
        EXPECT_EQ(mismatch, nullptr) << mismatch.get();
    }
    CharPtr meter_label{gtk_test_accessible_check_property(meter, GTK_ACCESSIBLE_PROPERTY_LABEL, "Microphone level")};
    EXPECT_EQ(meter_label, nullptr) << meter_label.get();

    // The range bars and swatches repeat the rows' texts.
    std::vector<GtkWidget*> drawn;
    for (GtkWidget* box : {GTK_WIDGET(shell.main->speed()->table_box.get()), GTK_WIDGET(shell.main->speed()->legend_box.get())})
        find_widget(box, [&drawn](GtkWidget* widget) {
            if (GTK_IS_DRAWING_AREA(widget))
                drawn.push_back(widget);
            return false;
        });
    EXPECT_EQ(drawn.size(), 6u) << "three bars and three swatches";
    for (GtkWidget* widget : drawn)
        EXPECT_TRUE(gtk_test_accessible_has_role(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_ROLE_PRESENTATION));
}

TEST_F(AccessibilityTest, EveryControlOfTheCorrectionPopoverHasAName)
{
    shell.click_sidebar_row("history");
    ASSERT_TRUE(wait_for_paint(shell.window));
    GtkWidget* correct = find_widget(GTK_WIDGET(shell.main->history()->list_view.get()), [](GtkWidget* widget) {
        return GTK_IS_MENU_BUTTON(widget);
    });
    ASSERT_NE(correct, nullptr);
    GtkPopover* popover = open_popover(GTK_MENU_BUTTON(correct));
    ASSERT_NE(popover, nullptr);
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(popover)); }));
    const NameCheck check = check_names(GTK_WIDGET(popover));
    EXPECT_GE(check.walked, CORRECTION_CONTROLS);
    EXPECT_TRUE(check.unnamed.empty()) << "controls without an accessible name:" << joined(check.unnamed);
    gtk_popover_popdown(popover);
}

// ---------------------------------------------------------------------------
// What a screen reader hears, read from the accessibility bus

// A private accessibility bus with a stand-in for the registry a desktop
// runs there: it takes the application's "Embed" and tells it no one asks
// for events. The test reads the application's tree over this bus, as a
// screen reader does. Once per process: GTK joins the bus once.
class ScreenReaderBus : public ::testing::Environment {
public:
    // Made in main, before any thread: the address goes into the
    // environment now, and the daemon listens there from SetUp on.
    ScreenReaderBus() : address_{"unix:path=" + (socket_directory_.path() / "bus").string()}
    {
        g_setenv("AT_SPI_BUS_ADDRESS", address_.c_str(), TRUE);
    }

    void SetUp() override
    {
        daemon_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--address=" + address_, "--print-address=1"},
            ChildOptions{.read_stdout_lines = true});
        ASSERT_TRUE(iterate_until([this] { return !daemon_->stdout_lines().empty(); })) << "no accessibility bus";
        const std::string address = daemon_->stdout_lines().front();

        GError* raw_error = nullptr;
        connection_ = take_ref(g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &raw_error));
        ErrorPtr error{raw_error};
        ASSERT_TRUE(connection_) << error->message;
        nodes_.reset(g_dbus_node_info_new_for_xml(REGISTRY_XML, nullptr));
        ASSERT_TRUE(nodes_);
        static const GDBusInterfaceVTable vtable{&ScreenReaderBus::on_call, nullptr, nullptr, {}};
        for (const char* path : {"/org/a11y/atspi/accessible/root", "/org/a11y/atspi/registry"})
            for (GDBusInterfaceInfo** info = nodes_->interfaces; *info != nullptr; ++info)
                ASSERT_NE(g_dbus_connection_register_object(connection_.get(), path, *info, &vtable, this, nullptr, nullptr), 0u);
        VariantPtr owned = take_variant(g_dbus_connection_call_sync(
            connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.a11y.atspi.Registry", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr, nullptr));
        ASSERT_TRUE(owned);
        instance_ = this;
    }

    void TearDown() override
    {
        instance_ = nullptr;
        // GTK keeps its connection to the end of the process.
        daemon_.reset();
    }

    static ScreenReaderBus& get() { return *instance_; }

    // An object of the application's tree: its bus name and path.
    struct Node {
        std::string bus_name;
        std::string path;
    };

    // The application's root, once GTK has embedded it.
    std::optional<Node> application_root()
    {
        if (!iterate_until([this] { return application_.has_value(); }))
            return std::nullopt;
        return application_;
    }

    // Calls a method of the application the way a screen reader does, and
    // serves the application meanwhile: it answers from this thread.
    VariantPtr call(const Node& node, const char* interface, const char* method, GVariant* parameters,
                    const GVariantType* reply_type)
    {
        struct Reply {
            bool done = false;
            VariantPtr value;
            std::string error;
        };
        auto reply = std::make_shared<Reply>();
        g_dbus_connection_call(connection_.get(), node.bus_name.c_str(), node.path.c_str(), interface, method,
                               parameters, reply_type, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                               [](GObject* source, GAsyncResult* result, gpointer data) noexcept {
                                   std::unique_ptr<std::shared_ptr<Reply>> into{static_cast<std::shared_ptr<Reply>*>(data)};
                                   GError* raw_error = nullptr;
                                   (*into)->value = take_variant(
                                       g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error));
                                   ErrorPtr error{raw_error};
                                   if (error)
                                       (*into)->error = error->message;
                                   (*into)->done = true;
                               },
                               new std::shared_ptr<Reply>(reply));
        EXPECT_TRUE(iterate_until([&reply] { return reply->done; })) << method << " got no reply";
        EXPECT_TRUE(reply->error.empty()) << method << ": " << reply->error;
        return std::move(reply->value);
    }

private:
    static constexpr char REGISTRY_XML[] = R"xml(<node>
      <interface name="org.a11y.atspi.Socket">
        <method name="Embed"><arg direction="in" type="(so)"/><arg direction="out" type="(so)"/></method>
        <method name="Unembed"><arg direction="in" type="(so)"/></method>
      </interface>
      <interface name="org.a11y.atspi.Registry">
        <method name="GetRegisteredEvents"><arg direction="out" type="a(ss)"/></method>
      </interface>
    </node>)xml";

    static void on_call(GDBusConnection* connection, const char*, const char*, const char*, const char* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) noexcept
    {
        auto* bus = static_cast<ScreenReaderBus*>(data);
        const std::string name{method};
        if (name == "Embed") {
            const char* bus_name = nullptr;
            const char* path = nullptr;
            g_variant_get(parameters, "((&s&o))", &bus_name, &path);
            bus->application_ = Node{bus_name, path};
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("((so))", g_dbus_connection_get_unique_name(connection),
                                          "/org/a11y/atspi/accessible/root"));
        } else if (name == "GetRegisteredEvents") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ss))", nullptr));
        } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    TemporaryDirectory socket_directory_;
    std::string address_;
    std::unique_ptr<ChildProcess> daemon_;
    RefPtr<GDBusConnection> connection_;
    std::unique_ptr<GDBusNodeInfo, FreeWith<g_dbus_node_info_unref>> nodes_;
    std::optional<Node> application_;
    static inline ScreenReaderBus* instance_ = nullptr;
};

// One object of the tree as a screen reader gets it.
struct Heard {
    std::string role;
    std::string name;
    std::string text;   // what a text box or spin button holds
    int depth = 0;
    std::string path;   // of roles and names, from the window down, for messages
};

VariantPtr call_accessible(ScreenReaderBus& bus, const ScreenReaderBus::Node& node, const char* method,
                           const GVariantType* reply_type)
{
    return bus.call(node, "org.a11y.atspi.Accessible", method, nullptr, reply_type);
}

std::string accessible_name(ScreenReaderBus& bus, const ScreenReaderBus::Node& node)
{
    VariantPtr reply = bus.call(node, "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", "org.a11y.atspi.Accessible", "Name"), G_VARIANT_TYPE("(v)"));
    if (!reply)
        return {};
    VariantPtr value = take_variant(g_variant_get_child_value(reply.get(), 0));
    VariantPtr inner = take_variant(g_variant_get_variant(value.get()));
    return g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_STRING) ? g_variant_get_string(inner.get(), nullptr) : "";
}

std::vector<ScreenReaderBus::Node> accessible_children(ScreenReaderBus& bus, const ScreenReaderBus::Node& node)
{
    std::vector<ScreenReaderBus::Node> children;
    VariantPtr reply = call_accessible(bus, node, "GetChildren", G_VARIANT_TYPE("(a(so))"));
    if (!reply)
        return children;
    VariantPtr list = take_variant(g_variant_get_child_value(reply.get(), 0));
    for (gsize index = 0; index < g_variant_n_children(list.get()); ++index) {
        const char* bus_name = nullptr;
        const char* path = nullptr;
        g_variant_get_child(list.get(), index, "(&s&o)", &bus_name, &path);
        children.push_back({bus_name, path});
    }
    return children;
}

void hear_tree(ScreenReaderBus& bus, const ScreenReaderBus::Node& node, const std::string& above, int depth,
               std::vector<Heard>& heard)
{
    ASSERT_LT(depth, 80) << "the tree does not end";
    VariantPtr role = call_accessible(bus, node, "GetRoleName", G_VARIANT_TYPE("(s)"));
    ASSERT_TRUE(role);
    Heard here{.name = accessible_name(bus, node), .depth = depth};
    const char* role_name = nullptr;
    g_variant_get(role.get(), "(&s)", &role_name);
    here.role = role_name;
    if (here.role == "text box" || here.role == "password text") {
        VariantPtr text = bus.call(node, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, -1),
                                   G_VARIANT_TYPE("(s)"));
        if (text)
            here.text = g_variant_get_string(VariantPtr{g_variant_get_child_value(text.get(), 0)}.get(), nullptr);
    } else if (here.role == "spin button") {
        VariantPtr value = bus.call(node, "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", "org.a11y.atspi.Value", "CurrentValue"), G_VARIANT_TYPE("(v)"));
        if (value) {
            VariantPtr inner = take_variant(g_variant_get_variant(VariantPtr{g_variant_get_child_value(value.get(), 0)}.get()));
            if (g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_DOUBLE))
                here.text = std::format("{}", g_variant_get_double(inner.get()));
        }
    }
    here.path = (above.empty() ? "" : above + " > ") + here.role + (here.name.empty() ? "" : " \"" + here.name + "\"");
    heard.push_back(here);
    for (const ScreenReaderBus::Node& child : accessible_children(bus, node))
        hear_tree(bus, child, here.path, depth + 1, heard);
}

// Everything in the application's top-level window named `title`, in the
// order a screen reader walks it.
std::vector<Heard> hear_window(const std::string& title)
{
    ScreenReaderBus& bus = ScreenReaderBus::get();
    std::optional<ScreenReaderBus::Node> root = bus.application_root();
    EXPECT_TRUE(root) << "the application never joined the accessibility bus";
    std::vector<Heard> heard;
    if (root)
        for (const ScreenReaderBus::Node& window : accessible_children(bus, *root))
            if (accessible_name(bus, window) == title)
                hear_tree(bus, window, "", 0, heard);
    EXPECT_FALSE(heard.empty()) << "no window \"" << title << "\"";
    return heard;
}

// The index after everything below `heard[index]`.
std::size_t end_of_subtree(const std::vector<Heard>& heard, std::size_t index)
{
    std::size_t end = index + 1;
    while (end < heard.size() && heard[end].depth > heard[index].depth)
        ++end;
    return end;
}

// What a screen reader finds inside `heard[index]`: the names and texts
// of everything below it.
std::vector<std::string> heard_inside(const std::vector<Heard>& heard, std::size_t index)
{
    std::vector<std::string> inside;
    for (std::size_t below = index + 1; below < end_of_subtree(heard, index); ++below)
        for (const std::string& said : {heard[below].name, heard[below].text})
            if (!said.empty())
                inside.push_back(said);
    return inside;
}

// The rows a person moves through, as "role \"name\"" paths, whose name is
// missing or says the same words twice over ("Language Language"). The
// entries of a drop-down's own list are named by what they show.
std::vector<std::string> rows_not_named_once(const std::vector<Heard>& heard)
{
    std::vector<std::string> faults;
    for (const Heard& each : heard) {
        const bool row = each.role == "list item" || each.role == "combo box" || each.role == "switch"
                         || each.role == "spin button" || each.role == "text box" || each.role == "password text";
        if (!row || each.path.find("combo box") < each.path.rfind(" > "))
            continue;
        const std::size_t half = each.name.size() / 2;
        const bool twice = each.name.size() % 2 == 1 && each.name[half] == ' '
                           && each.name.compare(0, half, each.name, half + 1, std::string::npos) == 0;
        if (each.name.empty() || twice)
            faults.push_back(each.path);
    }
    return faults;
}

// Each row of the Preferences window is heard once by its name, with the
// value it holds inside it.
TEST_F(ScreenReaderTest, PreferencesRowsSayTheirNamesOnceWithTheirValues)
{
    shell.main->state->status.language = "";
    shell.main->state->status.beam_size = 5;
    g_action_group_activate_action(G_ACTION_GROUP(shell.window), "preferences", nullptr);
    std::vector<GtkWindow*> opened = toplevels_of_type(ADW_TYPE_PREFERENCES_WINDOW);
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_TRUE(wait_for_paint(opened.front()));
    const std::vector<Heard> heard = hear_window("Preferences");

    struct Row {
        const char* role;
        const char* name;
        const char* value;   // nullptr: a switch or a button, whose state is its value
    };
    const Row rows[] = {
        {"combo box", "Model", "large-v3"},
        {"list item", "Language", "Automatic"},
        {"switch", "Remove filler words", nullptr},
        {"combo box", "Device", "GPU"},
        {"combo box", "Compute type", "float16"},
        {"list item", "Beam size", "5"},
        {"list item", "Restart service", nullptr},
        {"switch", "Keep recordings", nullptr},
        {"list item", "Delete all recordings", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A switch row holds a switch of the same name: the row is what
        // takes the focus.
        std::vector<std::size_t> found;
        for (std::size_t index = 0; index < heard.size(); ++index)
            if (heard[index].role == row.role && heard[index].name == row.name
                && (found.empty() || index >= end_of_subtree(heard, found.back())))
                found.push_back(index);
        if (found.size() != 1) {
            ADD_FAILURE() << found.size() << " times a " << row.role << " named \"" << row.name << "\"";
            continue;
        }
        if (row.value != nullptr) {
            EXPECT_THAT(heard_inside(heard, found.front()), ::testing::Contains(row.value));
        }
    }
    EXPECT_EQ(rows_not_named_once(heard), std::vector<std::string>{});
    EXPECT_TRUE(destroy_window(opened.front())) << "the Preferences window leaked";
}

// The main window's pages (the Account page signed in and out) and the
// Add Snippet dialog: every row heard by a name, and the name once.
TEST_F(ScreenReaderTest, EveryRowOfTheOtherWindowsIsNamedOnce)
{
    std::vector<std::string> faults;
    std::set<std::string> names_heard;   // a walk that heard no row would find no fault
    auto check_rows = [&](const std::string& where, const std::vector<Heard>& heard) {
        for (const Heard& each : heard)
            names_heard.insert(each.name);
        for (const std::string& fault : rows_not_named_once(heard))
            faults.push_back(where + ": " + fault);
    };
    auto hear_main_window = [&](const char* page) {
        shell.click_sidebar_row(page);
        ASSERT_TRUE(wait_for_paint(shell.window));
        check_rows(page, hear_window("murmel"));
    };
    for (const char* page : {"overview", "history", "speed", "insights", "snippets", "account"})
        hear_main_window(page);
    shell.deliver({event::Account{AccountInfo{.signed_in = false}}});
    hear_main_window("account");

    GtkWindow* dialog = open_add_snippet_dialog(shell.window, shell.main->commands);
    ASSERT_TRUE(wait_for_paint(dialog));
    check_rows("Add Snippet", hear_window(gtk_window_get_title(dialog)));
    EXPECT_TRUE(destroy_window(dialog)) << "the dialog leaked";
    EXPECT_TRUE(faults.empty()) << "rows without a name or with a name said twice:" << joined(faults);
    for (const char* row : {"Overview", "Account", "Email", "Trigger phrase", "Expansion text"})
        EXPECT_TRUE(names_heard.contains(row)) << "the walk never heard \"" << row << "\"";
}

// The popover menus, opened: every item is heard by what it does.
TEST_F(ScreenReaderTest, MenuItemsSayWhatTheyDo)
{
    struct Menu {
        const char* page;
        const char* button;
        std::vector<std::string> items;
    };
    const Menu menus[] = {
        {"history", "History Menu", {"Export…"}},
        {"overview", "Main menu", {"Preferences"}},
    };
    for (const Menu& menu : menus) {
        SCOPED_TRACE(menu.button);
        shell.click_sidebar_row(menu.page);
        GtkWidget* button = find_widget(GTK_WIDGET(shell.window), [&menu](GtkWidget* widget) {
            return GTK_IS_MENU_BUTTON(widget) && gtk_widget_get_mapped(widget)
                   && to_string(gtk_widget_get_tooltip_text(widget)) == menu.button;
        });
        ASSERT_NE(button, nullptr);
        GtkPopover* popover = open_popover(GTK_MENU_BUTTON(button));
        ASSERT_NE(popover, nullptr);
        ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(popover)); }));
        ASSERT_TRUE(wait_for_paint(shell.window));

        const std::vector<Heard> heard = hear_window("murmel");
        std::vector<std::string> items;
        std::vector<std::string> unnamed;
        // The button holds the menu, which it names.
        auto opened = std::ranges::find_if(heard, [&menu](const Heard& each) {
            return (each.role == "toggle button" || each.role == "button") && each.name == menu.button;
        });
        ASSERT_NE(opened, heard.end()) << "no button \"" << menu.button << "\"";
        const auto index = static_cast<std::size_t>(opened - heard.begin());
        for (std::size_t below = index + 1; below < end_of_subtree(heard, index); ++below) {
            if (!heard[below].role.ends_with("menu item"))
                continue;
            items.push_back(heard[below].name);
            if (heard[below].name.empty())
                unnamed.push_back(heard[below].path + " holding " + ::testing::PrintToString(heard_inside(heard, below)));
        }
        EXPECT_EQ(items, menu.items);
        EXPECT_TRUE(unnamed.empty()) << "menu items without a name:" << joined(unnamed);
        gtk_popover_popdown(popover);
        ASSERT_TRUE(iterate_until([&] { return !gtk_widget_get_mapped(GTK_WIDGET(popover)); }));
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
    const TemporaryDirectory state_home;
    StateHome::set_for_run(state_home);
    ::testing::InitGoogleTest(&argc, argv);
    // "--screen-reader": the tree goes to a private accessibility bus and
    // only the tests that read it there run. Otherwise GTK keeps the tree
    // for the other tests to read, and sends nothing.
    const bool screen_reader = argc > 1 && std::string_view{argv[1]} == "--screen-reader";
    g_setenv("GTK_A11Y", screen_reader ? "atspi" : "test", TRUE);
    if (::testing::GTEST_FLAG(filter) == "*")
        ::testing::GTEST_FLAG(filter) = screen_reader ? "ScreenReaderTest.*" : "-ScreenReaderTest.*";
    ::testing::AddGlobalTestEnvironment(new ApplicationOnPrivateBus);
    // Set up after the session bus and torn down before it: the session
    // bus going first would end the process while this one waits for its
    // daemon.
    if (screen_reader)
        ::testing::AddGlobalTestEnvironment(new ScreenReaderBus);
    return RUN_ALL_TESTS();
}
