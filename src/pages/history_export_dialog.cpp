/*
 * Runs the History's export as the user sees it: a save dialog with one filter per export format,
 * its asynchronous answer turned into an ExportChoice, a background write, and a toast reporting
 * the outcome. A filter is recognised again only by its name, matched against FORMAT_FILTERS. The
 * application is held while the worker runs, and the toast overlay is watched only weakly. So a
 * closed window gets no toast, and the process stays up until the file is complete. A success
 * toast's "Open Folder" button uses whatever window still holds the overlay as its parent.
 */
#include "history_export_dialog.hh"
#include "translation.hh"

#include "history_export.hh"

#include <memory>
#include <utility>

namespace murmel {

namespace {

// Seconds each toast from plain_toast stays on screen.
constexpr unsigned TOAST_SECONDS = 4;

// A reference that does not keep the object alive: the toast of a long
// export must not hold a closed window.
class WeakObject {
public:
    explicit WeakObject(gpointer object) { g_weak_ref_init(&ref_, object); }
    ~WeakObject() { g_weak_ref_clear(&ref_); }
    WeakObject(const WeakObject&) = delete;
    WeakObject& operator=(const WeakObject&) = delete;

    // g_weak_ref_get returns a new strong reference, or NULL once the object is finalized;
    // take_ref adopts it, so the result is empty after the object is gone.
    RefPtr<GObject> get() { return take_ref(static_cast<GObject*>(g_weak_ref_get(&ref_))); }

private:
    GWeakRef ref_;
};

struct FormatFilter {
    ExportFormat format;
    const char* name;   // also how a filter is known again: the portal hands back a copy
    const char* pattern;
    const char* mime_type;
};

// The order matters: build_export_file_dialog makes item 0 the default filter, so Markdown stays
// the default only while it is first.
constexpr FormatFilter FORMAT_FILTERS[] = {
    {ExportFormat::markdown, "Markdown", "*.md", "text/markdown"},
    {ExportFormat::csv, "CSV", "*.csv", "text/csv"},
    {ExportFormat::json, "JSON", "*.json", "application/json"},
};

RefPtr<GtkFileFilter> file_filter(const FormatFilter& format)
{
    RefPtr<GtkFileFilter> filter = take_ref(gtk_file_filter_new());
    gtk_file_filter_set_name(filter.get(), format.name);
    gtk_file_filter_add_pattern(filter.get(), format.pattern);
    gtk_file_filter_add_mime_type(filter.get(), format.mime_type);
    return filter;
}

// The user closed the dialog, or the program did: nothing to tell.
bool is_cancel(const GError* error)
{
    // A dismissal, a cancel by the dialog and a cancelled GIO operation all count as cancels,
    // which leave ExportChoice::failure empty.
    return g_error_matches(error, GTK_DIALOG_ERROR, GTK_DIALOG_ERROR_DISMISSED)
        || g_error_matches(error, GTK_DIALOG_ERROR, GTK_DIALOG_ERROR_CANCELLED)
        || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

AdwToast* plain_toast(const std::string& text)
{
    AdwToast* toast = adw_toast_new(text.c_str());
    // Markup is off, so a failure message holding '<' or '&' is shown as written.
    adw_toast_set_use_markup(toast, FALSE);
    adw_toast_set_timeout(toast, TOAST_SECONDS);
    return toast;
}

void open_containing_folder(GFile* file, GtkWindow* parent)
{
    RefPtr<GtkFileLauncher> launcher = take_ref(gtk_file_launcher_new(file));
    gtk_file_launcher_open_containing_folder(launcher.get(), parent, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) noexcept {
            // Nothing to tell when no file manager answers: the toast is gone.
            gtk_file_launcher_open_containing_folder_finish(GTK_FILE_LAUNCHER(source), result, nullptr);
        }, nullptr);
}

void show_export_result(AdwToastOverlay* toasts, GFile* file, std::size_t dictations, const GError* failure)
{
    if (failure != nullptr) {
        show_export_failure(toasts, failure);
        return;
    }
    AdwToast* toast = plain_toast(exported_text(dictations));
    adw_toast_set_button_label(toast, _("Open Folder"));
    connect_signal<AdwToast*>(toast, "button-clicked",
        [file = make_ref(file), overlay = std::make_shared<WeakObject>(toasts)](AdwToast*) {
            RefPtr<GObject> alive = overlay->get();
            GtkRoot* root = alive ? gtk_widget_get_root(GTK_WIDGET(alive.get())) : nullptr;
            open_containing_folder(file.get(), GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr);
        });
    adw_toast_overlay_add_toast(toasts, toast);   // takes the reference
}

}  // namespace

RefPtr<GFile> documents_folder()
{
    const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    // g_get_user_special_dir returns NULL when no documents directory is configured; the home
    // directory stands in then.
    return take_ref(g_file_new_for_path(documents != nullptr ? documents : g_get_home_dir()));
}

RefPtr<GtkFileDialog> build_export_file_dialog(const ExportRequest& request)
{
    RefPtr<GtkFileDialog> dialog = take_ref(gtk_file_dialog_new());
    gtk_file_dialog_set_title(dialog.get(), request.title.c_str());
    gtk_file_dialog_set_modal(dialog.get(), TRUE);
    /* Translators: the save dialog's button */
    gtk_file_dialog_set_accept_label(dialog.get(), C_("save dialog", "Export"));

    gtk_file_dialog_set_initial_name(dialog.get(), request.initial_name.c_str());
    if (request.initial_folder)
        gtk_file_dialog_set_initial_folder(dialog.get(), request.initial_folder.get());

    // The filter chosen decides the format where the name's extension does not.
    RefPtr<GListStore> filters = take_ref(g_list_store_new(GTK_TYPE_FILE_FILTER));
    for (const FormatFilter& format : FORMAT_FILTERS)
        g_list_store_append(filters.get(), file_filter(format).get());
    gtk_file_dialog_set_filters(dialog.get(), G_LIST_MODEL(filters.get()));
    // g_list_model_get_item hands back a new reference, which take_ref adopts.
    RefPtr<GtkFileFilter> markdown = take_ref(GTK_FILE_FILTER(g_list_model_get_item(G_LIST_MODEL(filters.get()), 0)));
    gtk_file_dialog_set_default_filter(dialog.get(), markdown.get());
    return dialog;
}

std::optional<ExportFormat> export_filter_format(GtkFileFilter* filter)
{
    // A null or nameless filter gives a null name, which g_strcmp0 matches with no entry, so the
    // result is nullopt.
    const char* name = filter != nullptr ? gtk_file_filter_get_name(filter) : nullptr;
    for (const FormatFilter& format : FORMAT_FILTERS)
        if (g_strcmp0(name, format.name) == 0)
            return format.format;
    return std::nullopt;
}

void ask_for_export_file(GtkWindow* parent, const ExportRequest& request, std::function<void(ExportChoice)> answered)
{
    RefPtr<GtkFileDialog> dialog = build_export_file_dialog(request);
    using Answered = std::function<void(ExportChoice)>;
    gtk_file_dialog_save(dialog.get(), parent, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) noexcept {
            // Takes back the heap std::function given as user data, so it is deleted on every path
            // out of this callback.
            std::unique_ptr<Answered> on_answer{static_cast<Answered*>(data)};
            GtkFileDialog* answered_dialog = GTK_FILE_DIALOG(source);
            GError* raw_error = nullptr;
            ExportChoice choice{.file = take_ref(gtk_file_dialog_save_finish(answered_dialog, result, &raw_error))};
            ErrorPtr error{raw_error};
            // With no file and a cancel (or no error), both filter and failure stay empty, which
            // the caller reads as a cancel.
            if (choice.file) {
                // The dialog leaves the filter the user ended with as its default.
                choice.filter = export_filter_format(gtk_file_dialog_get_default_filter(answered_dialog));
            } else if (error && !is_cancel(error.get())) {
                choice.failure = std::move(error);
            }
            try {
                (*on_answer)(std::move(choice));
            } catch (...) {
                // The callback is noexcept and runs from the main loop, so an exception from the
                // answer is logged here rather than let out.
                g_critical("starting the export failed");
            }
        },
        new Answered(std::move(answered)));
}

void export_to_file(std::vector<DictationEntry> dictations, GFile* file, ExportFormat format,
                    AdwToastOverlay* toasts, GApplication* application, std::function<void()> finished)
{
    // Counted before the entries are moved into the worker.
    const std::size_t count = dictations.size();
    // Released once the file is complete or has failed: the worker is not
    // joined, so the process must not end before.
    auto held = std::make_shared<RefPtr<GApplication>>(make_ref(application));
    // A null application is neither held nor released.
    if (*held)
        g_application_hold(held->get());
    export_history_in_background(std::move(dictations), format, make_ref(file),
        [count, written = std::shared_ptr<GFile>{G_FILE(g_object_ref(file)), &g_object_unref},
         overlay = std::make_shared<WeakObject>(toasts), held, finished = std::move(finished)](const GError* failure) {
            // The toast is shown only while the overlay lives; finished and the release always
            // run, the release last, so the process may end only after both.
            if (RefPtr<GObject> alive = overlay->get())
                show_export_result(ADW_TOAST_OVERLAY(alive.get()), written.get(), count, failure);
            if (finished)
                finished();
            if (*held)
                g_application_release(held->get());
        });
}

void show_export_failure(AdwToastOverlay* toasts, const GError* failure)
{
    // With no overlay or no failure nothing is shown, so a plain cancel passes silently.
    if (toasts != nullptr && failure != nullptr)
        adw_toast_overlay_add_toast(toasts, plain_toast(export_failed_text(failure->message)));
}

}  // namespace murmel
