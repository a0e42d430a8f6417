// Snapshot mode: drives the sidebar through the pages as a user would,
// saves each page, once painted, as a PNG file, and closes the window at
// the end. For screenshots in the documentation and visual checks.
#pragma once

#include "glib_glue.hh"

#include <gtk/gtk.h>

#include <chrono>
#include <string>
#include <vector>

namespace murmel {

// Which pages are captured, and how long the window gets to fill before
// the first capture.
struct SnapshotPlan {
    std::vector<std::string> pages;
    std::chrono::milliseconds first_delay;

    bool operator==(const SnapshotPlan&) const = default;
};

// From MURMEL_GUI_SNAPSHOT_WIDTH (nullptr when unset): a width, if it is
// text at all, limits the run to the Overview.
SnapshotPlan snapshot_plan(const char* width_setting);
// The same with MURMEL_GUI_SNAPSHOT_PAGES (nullptr when unset): page names
// separated by commas ("insights") are captured in place of the four
// pages, for pictures of other pages; empty names are skipped.
SnapshotPlan snapshot_plan(const char* width_setting, const char* pages_setting);

// "{directory}/{page}.png"; the directory is a file-system path, in any
// encoding.
std::string snapshot_file_name(const std::string& directory, const std::string& page);

// Renders the window as it looks now, at its current size, with its own
// renderer, in device pixels: on a screen of scale 2 the texture is twice
// as wide and high as the window. On failure returns nothing and sets
// `error` to "empty render", "no renderer" or "no texture".
RefPtr<GdkTexture> render_window(GtkWindow* window, std::string& error);

// Saves `texture` as the PNG file `path` and returns the line that tells
// how it went: "snapshot: PATH", or "snapshot PATH: ERROR" with
// `render_error` when there is no texture (or "no texture" when that is
// empty), or the save's own failure.
std::string save_snapshot(GdkTexture* texture, const std::string& render_error, const std::string& path);

// Creates `directory` and starts the run: each page of the plan is selected
// in `sidebar` and shown in `pages`, and saved to `directory` after the
// next painted frame, with a line on standard error for each file.
void start_snapshots(GtkWindow* window, GtkListBox* sidebar, GtkStack* pages, const char* directory);

}  // namespace murmel
