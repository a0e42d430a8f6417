/*
 * Walks a GTK window through a list of pages, saves each one as a PNG once it has been painted,
 * and then closes the window. start_snapshots attaches a SnapshotRun to the window. run_step shows
 * the page at next_page and arms capture_timer. capture_page waits for the frame clock's
 * after-paint signal, and save_page renders, writes and reports the file. save_page then advances
 * next_page and arms step_timer for the next run_step. After the last page an idle source closes
 * the window, and the window's data destructor deletes the run. snapshot_plan builds the page list
 * from two environment settings.
 */
#include "snapshot.hh"

#include <glib/gstdio.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <memory>
#include <utility>

namespace murmel {

namespace {

using namespace std::chrono_literals;
using RenderNodePtr = std::unique_ptr<GskRenderNode, FreeWith<gsk_render_node_unref>>;

// The run is stored on the window under this key, so GLib deletes it through forget_run when the
// window goes, or when a second run replaces it.
constexpr char SNAPSHOT_RUN_KEY[] = "murmel-snapshot-run";
// Wait before every capture after the first; the first uses plan.first_delay.
constexpr std::chrono::milliseconds NEXT_PAGE_DELAY = 800ms;

// One run, owned by its window: the timers and the paint handler die with
// it, so a window closed early leaves nothing behind.
struct SnapshotRun {
    SnapshotRun(GtkWindow* main_window, GtkListBox* sidebar_list, GtkStack* page_stack, std::string output_directory)
        : window{main_window},
          sidebar{make_ref(sidebar_list)},
          pages{make_ref(page_stack)},
          directory{std::move(output_directory)},
          plan{snapshot_plan(g_getenv("MURMEL_GUI_SNAPSHOT_WIDTH"), g_getenv("MURMEL_GUI_SNAPSHOT_PAGES"))}
    {
    }
    SnapshotRun(const SnapshotRun&) = delete;
    SnapshotRun& operator=(const SnapshotRun&) = delete;
    ~SnapshotRun() { disconnect_paint_handler(); }

    void disconnect_paint_handler()
    {
        // GLib handler ids are never 0, so 0 marks "no handler connected" and makes a second call
        // harmless.
        if (paint_handler != 0)
            g_signal_handler_disconnect(frame_clock.get(), paint_handler);
        paint_handler = 0;
        // Dropped only after disconnecting, because the handler was connected on this clock.
        frame_clock.reset();
    }

    /* Borrowed references */
    GtkWindow* window;   // owns this record

    /* Owned references */
    RefPtr<GtkListBox> sidebar;
    RefPtr<GtkStack> pages;
    RefPtr<GdkFrameClock> frame_clock;   // while waiting for a paint

    std::string directory;
    SnapshotPlan plan;
    // Index into plan.pages of the page now shown; run_step stops once it reaches the end.
    std::size_t next_page = 0;
    gulong paint_handler = 0;
    // Two timers, so that neither is replaced while its own callback runs.
    TimeoutSource step_timer;
    TimeoutSource capture_timer;
};

void run_step(SnapshotRun& run, std::chrono::milliseconds delay);

// Destroy notify for the window's data, and the only place a run is freed.
void forget_run(gpointer data) noexcept
{
    delete static_cast<SnapshotRun*>(data);
}

gboolean close_window(gpointer window) noexcept
{
    gtk_window_close(GTK_WINDOW(window));
    return G_SOURCE_REMOVE;
}

// `delay` is passed on untouched, so every later step waits NEXT_PAGE_DELAY before its capture.
void schedule_step(SnapshotRun& run, std::chrono::milliseconds delay)
{
    // From a timer, not from inside the paint: the last step closes the window.
    run.step_timer = TimeoutSource{0ms, [&run, delay] {
        run_step(run, delay);
        return false;
    }};
}

void save_page(SnapshotRun& run)
{
    const std::string path = snapshot_file_name(run.directory, run.plan.pages[run.next_page]);
    std::string error;
    RefPtr<GdkTexture> texture = render_window(run.window, error);
    // A line is printed even on failure; render_window's error text is passed on to name the
    // cause.
    std::fprintf(stderr, "%s\n", save_snapshot(texture.get(), error, path).c_str());
    std::fflush(stderr);
    ++run.next_page;
    schedule_step(run, NEXT_PAGE_DELAY);
}

// Saves once the window has painted the page it shows now.
void capture_page(SnapshotRun& run)
{
    // A window that is not yet realized has no frame clock; it is then rendered at once instead of
    // waiting for a paint that may never come.
    GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(run.window));
    if (clock == nullptr) {
        save_page(run);
        return;
    }
    run.frame_clock = make_ref(clock);
    run.paint_handler = connect_signal<GdkFrameClock*>(clock, "after-paint", [&run](GdkFrameClock*) {
        // Disconnecting frees this handler only once it returns.
        run.disconnect_paint_handler();
        save_page(run);
    });
    // Queuing a draw and requesting the paint phase forces a frame even when nothing changed, so
    // after-paint does fire.
    gtk_widget_queue_draw(GTK_WIDGET(run.window));
    gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_PAINT);
}

void show_page_as_user(SnapshotRun& run, const std::string& page)
{
    GtkWidget* list = GTK_WIDGET(run.sidebar.get());
    // Every row whose widget name equals the page is selected and activated, so the sidebar's own
    // handlers react as they would to a click.
    for (GtkWidget* child = gtk_widget_get_first_child(list); child != nullptr; child = gtk_widget_get_next_sibling(child)) {
        if (GTK_IS_LIST_BOX_ROW(child) && page == gtk_widget_get_name(child)) {
            gtk_list_box_select_row(run.sidebar.get(), GTK_LIST_BOX_ROW(child));
            g_signal_emit_by_name(run.sidebar.get(), "row-activated", child);
        }
    }
    // The stack is also switched directly; an unknown page name leaves the stack as it is, and the
    // page is still saved under that name.
    if (gtk_stack_get_child_by_name(run.pages.get(), page.c_str()) != nullptr)
        gtk_stack_set_visible_child_name(run.pages.get(), page.c_str());
    gtk_widget_queue_draw(GTK_WIDGET(run.window));
}

void run_step(SnapshotRun& run, std::chrono::milliseconds delay)
{
    // The idle source holds its own reference to the window, which g_object_unref releases when
    // the source is removed.
    if (run.next_page >= run.plan.pages.size()) {
        // Closed from a source of its own: the window takes this run, and
        // the timer now running, with it.
        g_idle_add_full(G_PRIORITY_DEFAULT, &close_window, make_ref(run.window).release(), g_object_unref);
        return;
    }
    show_page_as_user(run, run.plan.pages[run.next_page]);
    run.capture_timer = TimeoutSource{delay, [&run] {
        capture_page(run);
        return false;
    }};
}

}  // namespace

// For example, a width of "1200" gives {overview} and 1500ms, while nullptr gives four pages and
// 2500ms. Text that is not valid UTF-8 counts as unset.
SnapshotPlan snapshot_plan(const char* width_setting)
{
    if (width_setting != nullptr && g_utf8_validate(width_setting, -1, nullptr))
        return {{"overview"}, 1500ms};
    return {{"overview", "history", "speed", "snippets"}, 2500ms};
}

SnapshotPlan snapshot_plan(const char* width_setting, const char* pages_setting)
{
    SnapshotPlan plan = snapshot_plan(width_setting);
    const bool width_given = width_setting != nullptr && g_utf8_validate(width_setting, -1, nullptr);
    // A given width wins over the page list.
    if (width_given || pages_setting == nullptr || !g_utf8_validate(pages_setting, -1, nullptr))
        return plan;
    std::vector<std::string> pages;
    // "a,,b" yields {a, b}: the empty name between the commas has comma == 0 and is skipped. When
    // no comma is left, find returns npos, which min turns into the rest's length.
    for (std::string_view rest = pages_setting; !rest.empty();) {
        const std::size_t comma = std::min(rest.find(','), rest.size());
        if (comma > 0)
            pages.emplace_back(rest.substr(0, comma));
        rest.remove_prefix(std::min(comma + 1, rest.size()));
    }
    if (!pages.empty())
        plan.pages = std::move(pages);
    return plan;
}

std::string snapshot_file_name(const std::string& directory, const std::string& page)
{
    const std::string file = page + ".png";
    CharPtr path{g_build_filename(directory.c_str(), file.c_str(), nullptr)};
    return path.get();
}

RefPtr<GdkTexture> render_window(GtkWindow* window, std::string& error)
{
    const int width = gtk_widget_get_width(GTK_WIDGET(window));
    const int height = gtk_widget_get_height(GTK_WIDGET(window));
    // What the screen shows: at scale 2 every pixel of the window is two by
    // two device pixels, and the picture is as sharp as the screen.
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    RefPtr<GdkPaintable> paintable = take_ref(gtk_widget_paintable_new(GTK_WIDGET(window)));
    GtkSnapshot* snapshot = gtk_snapshot_new();
    // Scaling before drawing records the nodes in device pixels. An 800×600 window at scale 2
    // gives a 1600×1200 viewport and texture.
    gtk_snapshot_scale(snapshot, static_cast<float>(scale), static_cast<float>(scale));
    gdk_paintable_snapshot(paintable.get(), snapshot, width, height);
    RenderNodePtr node{gtk_snapshot_free_to_node(snapshot)};
    if (!node) {
        error = "empty render";
        return nullptr;
    }
    // The renderer is asked for only once the window has a surface, so an unrealized window
    // reports "no renderer".
    GskRenderer* renderer = gtk_native_get_surface(GTK_NATIVE(window)) != nullptr
        ? gtk_native_get_renderer(GTK_NATIVE(window)) : nullptr;
    if (renderer == nullptr) {
        error = "no renderer";
        return nullptr;
    }
    graphene_rect_t viewport =
        GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width * scale), static_cast<float>(height * scale));
    RefPtr<GdkTexture> texture = take_ref(gsk_renderer_render_texture(renderer, node.get(), &viewport));
    if (!texture)
        error = "no texture";
    return texture;
}

std::string save_snapshot(GdkTexture* texture, const std::string& render_error, const std::string& path)
{
    std::string error;
    if (texture == nullptr)
        error = render_error.empty() ? "no texture" : render_error;
    else if (!gdk_texture_save_to_png(texture, path.c_str()))
        error = "Failed to save the texture as png";
    // For example "snapshot: out/overview.png", or "snapshot out/overview.png: no renderer".
    return error.empty() ? "snapshot: " + path : "snapshot " + path + ": " + error;
}

void start_snapshots(GtkWindow* window, GtkListBox* sidebar, GtkStack* pages, const char* directory)
{
    // An existing directory is fine; any other failure shows as save errors.
    g_mkdir_with_parents(directory, 0777);
    auto* run = new SnapshotRun(window, sidebar, pages, directory);
    // From here on the window owns the run; a run already stored under the key is deleted.
    g_object_set_data_full(G_OBJECT(window), SNAPSHOT_RUN_KEY, run, &forget_run);
    run_step(*run, run->plan.first_delay);
}

}  // namespace murmel
