// Snapshot mode: which pages a run captures, and the real murmel-gui binary
// in a real X server against the demo service on a private bus, writing its
// PNG files and closing its window by itself.
#include "demo_service.hh"
#include "app_test_support.hh"
#include "snapshot.hh"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace murmel;
using namespace murmel::testing_support;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string> ALL_PAGES{"overview", "history", "speed", "snippets"};

TEST(SnapshotPlan, AWidthLimitsTheRunToTheOverview)
{
    struct Case {
        const char* what;
        const char* width_setting;
        SnapshotPlan plan;
    };
    const Case cases[] = {
        {"unset", nullptr, {ALL_PAGES, 2500ms}},
        {"a width", "1080", {{"overview"}, 1500ms}},
        {"any text, even one that is no number", "wide", {{"overview"}, 1500ms}},
        {"empty", "", {{"overview"}, 1500ms}},
        {"not text", "\xff\xfe", {ALL_PAGES, 2500ms}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(snapshot_plan(c.width_setting), c.plan);
    }
    EXPECT_EQ(snapshot_file_name("/tmp/shots", "speed"), "/tmp/shots/speed.png");
    EXPECT_EQ(snapshot_file_name("shots/", "overview"), "shots/overview.png");
    EXPECT_EQ(snapshot_file_name("/tmp/\xff-shots", "history"), "/tmp/\xff-shots/history.png");
}

TEST(SnapshotPlan, PagesOfOnesChoiceReplaceTheFour)
{
    struct Case {
        const char* what;
        const char* width_setting;
        const char* pages_setting;
        std::vector<std::string> pages;
    };
    const Case cases[] = {
        {"one page", nullptr, "insights", {"insights"}},
        {"several, empty names skipped", nullptr, ",insights,,history,", {"insights", "history"}},
        {"nothing but commas", nullptr, ",,", ALL_PAGES},
        {"empty", nullptr, "", ALL_PAGES},
        {"not text", nullptr, "\xff", ALL_PAGES},
        {"a width still wins", "600", "insights", {"overview"}},
        {"a width that is no text does not", "\xff", "insights", {"insights"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(snapshot_plan(c.width_setting, c.pages_setting).pages, c.pages);
    }
}

// A temporary directory, removed with everything in it.
class ScratchDirectory {
public:
    ScratchDirectory()
    {
        CharPtr made{g_dir_make_tmp("murmel-snapshot-XXXXXX", nullptr)};
        EXPECT_NE(made, nullptr);
        path_ = made != nullptr ? made.get() : "";
    }
    ~ScratchDirectory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    std::string operator/(const std::string& name) const { return (std::filesystem::path{path_} / name).string(); }

private:
    std::string path_;
};

std::vector<std::string> snapshot_lines(const std::string& standard_error)
{
    std::vector<std::string> lines;
    std::istringstream stream{standard_error};
    for (std::string line; std::getline(stream, line);)
        if (line.starts_with("snapshot"))
            lines.push_back(line);
    return lines;
}

std::set<std::string> files_in(const std::string& directory)
{
    std::set<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator{directory, ignored})
        names.insert(entry.path().filename().string());
    return names;
}

struct Image {
    int width = 0, height = 0;
    std::vector<guchar> pixels;   // B, G, R, A per pixel (premultiplied), row by row

    // How many pixels are clearly green, as the dot of a ready service is.
    int green_pixels() const
    {
        int count = 0;
        for (std::size_t index = 0; index + 3 < pixels.size(); index += 4) {
            const int blue = pixels[index], green = pixels[index + 1], red = pixels[index + 2];
            count += green > red + 60 && green > blue + 30;
        }
        return count;
    }
    std::size_t distinct_colours() const
    {
        std::set<guint32> colours;
        for (std::size_t index = 0; index + 3 < pixels.size(); index += 4)
            colours.insert(guint32(pixels[index]) | guint32(pixels[index + 1]) << 8 | guint32(pixels[index + 2]) << 16);
        return colours.size();
    }
};

Image load_png(const std::string& path)
{
    GError* raw_error = nullptr;
    RefPtr<GdkTexture> texture = take_ref(gdk_texture_new_from_filename(path.c_str(), &raw_error));
    ErrorPtr error{raw_error};
    if (!texture) {
        ADD_FAILURE() << path << ": " << error->message;
        return {};
    }
    Image image{gdk_texture_get_width(texture.get()), gdk_texture_get_height(texture.get()), {}};
    image.pixels.resize(static_cast<std::size_t>(image.width) * image.height * 4);
    gdk_texture_download(texture.get(), image.pixels.data(), static_cast<gsize>(image.width) * 4);
    return image;
}

struct Size {
    int width, height;
    bool operator==(const Size&) const = default;
};

std::ostream& operator<<(std::ostream& stream, const Size& size)
{
    return stream << size.width << " × " << size.height;
}

// What a main window of this default size measures in this X server in
// device pixels (twice its width and height at GDK_SCALE=2), its
// decorations taken off: the size its snapshots must have.
Size shown_window_size(int default_width)
{
    Shell shell;
    gtk_window_set_default_size(shell.window, default_width, 700);
    shell.start();
    GtkWidget* window = GTK_WIDGET(shell.window);
    EXPECT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(window) && wait_for_paint(shell.window); }));
    const int scale = gtk_widget_get_scale_factor(window);
    EXPECT_EQ(scale, expected_screen_scale());
    return {gtk_widget_get_width(window) * scale, gtk_widget_get_height(window) * scale};
}

// murmel-gui in snapshot mode with `environment` added, until it ends by itself.
std::string run_snapshot_mode(std::vector<std::pair<std::string, std::string>> environment)
{
    environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", ApplicationOnPrivateBus::bus_address());
    ChildProcess gui{{MURMEL_GUI_BINARY}, ChildOptions{environment, true}};
    EXPECT_TRUE(gui.wait_for_exit(scaled_limit(60s))) << "snapshot mode did not close its window";
    EXPECT_TRUE(gui.exited_cleanly());
    return gui.standard_error();
}

class SnapshotMode : public ::testing::Test {
protected:
    demo::DemoService service{demo::DemoOptions{.bus_address = ApplicationOnPrivateBus::bus_address()}};
    ScratchDirectory scratch;
};

TEST_F(SnapshotMode, WritesFourPagesIntoANewDirectoryAndCloses)
{
    const std::string directory = scratch / "new/shots";
    const std::string standard_error = run_snapshot_mode({{"MURMEL_GUI_SNAPSHOT", directory}});

    std::vector<std::string> expected_lines;
    std::set<std::string> expected_files;
    for (const std::string& page : ALL_PAGES) {
        expected_lines.push_back("snapshot: " + directory + "/" + page + ".png");
        expected_files.insert(page + ".png");
    }
    EXPECT_EQ(snapshot_lines(standard_error), expected_lines) << standard_error;
    EXPECT_EQ(files_in(directory), expected_files);
    const Size window_size = shown_window_size(880);
    for (const std::string& page : ALL_PAGES) {
        SCOPED_TRACE(page);
        Image image = load_png(directory + "/" + page + ".png");
        EXPECT_EQ((Size{image.width, image.height}), window_size);
        EXPECT_GT(image.distinct_colours(), 20u) << "a blank image";
    }
    // The Overview shows the demo service ready: the status dot is green.
    EXPECT_GT(load_png(directory + "/overview.png").green_pixels(), 10);
}

// At 600 px the split view shows the sidebar or a page: the picture must
// still be the Overview, its status card with the ready service's green dot.
TEST_F(SnapshotMode, AWidthGivesTheOverviewAlone)
{
    for (const char* width : {"720", "600"}) {
        SCOPED_TRACE(width);
        const std::string directory = scratch / (std::string{"width-"} + width);
        const std::string standard_error =
            run_snapshot_mode({{"MURMEL_GUI_SNAPSHOT", directory}, {"MURMEL_GUI_SNAPSHOT_WIDTH", width}});
        EXPECT_EQ(snapshot_lines(standard_error), std::vector<std::string>{"snapshot: " + directory + "/overview.png"})
            << standard_error;
        EXPECT_EQ(files_in(directory), std::set<std::string>{"overview.png"});
        Image image = load_png(directory + "/overview.png");
        EXPECT_EQ((Size{image.width, image.height}), shown_window_size(std::stoi(width)));
        EXPECT_GT(image.green_pixels(), 10) << "not the Overview";
    }
}

TEST_F(SnapshotMode, AnUnwritableDirectoryGivesAFailureLinePerPageAndStillEnds)
{
    // A directory below a plain file can be neither created nor written,
    // whoever runs the test.
    const std::string blocker = scratch / "a-file";
    ASSERT_TRUE(g_file_set_contents(blocker.c_str(), "", 0, nullptr));
    const std::string directory = blocker + "/shots";
    const std::string standard_error = run_snapshot_mode({{"MURMEL_GUI_SNAPSHOT", directory}});

    std::vector<std::string> expected_lines;
    for (const std::string& page : ALL_PAGES)
        expected_lines.push_back("snapshot " + directory + "/" + page + ".png: Failed to save the texture as png");
    EXPECT_EQ(snapshot_lines(standard_error), expected_lines) << standard_error;
}

// A texture of `width` × `height` opaque pixels.
RefPtr<GdkTexture> plain_texture(int width, int height)
{
    const std::vector<guchar> pixels(static_cast<std::size_t>(width) * height * 4, 0xff);
    std::unique_ptr<GBytes, FreeWith<g_bytes_unref>> bytes{g_bytes_new(pixels.data(), pixels.size())};
    return take_ref(gdk_memory_texture_new(width, height, GDK_MEMORY_DEFAULT, bytes.get(), static_cast<gsize>(width) * 4));
}

// Whatever the renderer gave, the line tells the truth: no texture is never
// a success.
TEST(SnapshotSave, TheLineTellsWhatWasWritten)
{
    ScratchDirectory scratch;
    RefPtr<GdkTexture> texture = plain_texture(3, 2);
    struct Case {
        const char* what;
        GdkTexture* texture;
        const char* render_error;
        const char* file;
        const char* error;   // nothing when the file is written
    };
    const Case cases[] = {
        {"a texture", texture.get(), "", "page.png", ""},
        {"no texture, no reason given", nullptr, "", "none.png", "no texture"},
        {"no texture after an empty render", nullptr, "empty render", "empty.png", "empty render"},
        {"a folder that is not there", texture.get(), "", "missing/page.png", "Failed to save the texture as png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = scratch / c.file;
        const bool written = std::string{c.error}.empty();
        EXPECT_EQ(save_snapshot(c.texture, c.render_error, path),
                  written ? "snapshot: " + path : "snapshot " + path + ": " + c.error);
        EXPECT_EQ(g_file_test(path.c_str(), G_FILE_TEST_EXISTS) != FALSE, written);
    }
    const Image saved = load_png(scratch / "page.png");
    EXPECT_EQ((Size{saved.width, saved.height}), (Size{3, 2}));
}

// In this process: a window closed before the run ends takes the run, its
// timers and its paint handler with it.
TEST(SnapshotRun, EndsWithAWindowClosedEarly)
{
    ScratchDirectory scratch;
    const std::string directory = scratch / "early";
    {
        Shell shell;
        shell.start();
        start_snapshots(shell.window, shell.main->sidebar.get(), shell.main->pages.get(), directory.c_str());
        EXPECT_TRUE(g_file_test(directory.c_str(), G_FILE_TEST_IS_DIR)) << "the directory is made at once";
        EXPECT_EQ(shell.visible_page(), "overview");
    }   // the Shell checks that the window is finalized
    // Past the first capture's time: nothing fires any more.
    iterate_until([] { return false; }, 3s);
    EXPECT_TRUE(files_in(directory).empty());
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new ApplicationOnPrivateBus);
    return RUN_ALL_TESTS();
}
