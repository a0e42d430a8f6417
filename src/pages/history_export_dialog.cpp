#include "history_export_dialog.hh"
#include "translation.hh"

#include "history_export.hh"

#include <memory>
#include <utility>

namespace murmel {

namespace {

constexpr unsigned TOAST_SECONDS = 4;

// A reference that does not keep the object alive: the toast of a long
// export must not hold a closed window.
class WeakObject {
public:
    explicit WeakObject(gpointer object) { g_weak_ref_init(&ref_, object); }
    ~WeakObject() { g_weak_ref_clear(&ref_); }
    WeakObject(const WeakObject&) = delete;
    WeakObject& operator=(const WeakObject&) = delete;

    RefPtr<GObject> get() { return take_ref(static_cast<GObject*>(g_weak_ref_get(&ref_))); }

private:
    GWeakRef ref_;
};

RefPtr<GtkFileFilter> file_filter(const char* name, const char* pattern, const char* mime_type)
{
    RefPtr<GtkFileFilter> filter = take_ref(gtk_file_filter_new());
    gtk_file_filter_set_name(filter.get(), name);
    gtk_file_filter_add_pattern(filter.get(), pattern);
    gtk_file_filter_add_mime_type(filter.get(), mime_type);
    return filter;
}

AdwToast* plain_toast(const std::string& text)
{
    AdwToast* toast = adw_toast_new(text.c_str());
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
        adw_toast_overlay_add_toast(toasts, plain_toast(export_failed_text(failure->message)));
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

    // The format follows the name's extension; the filters show which there are.
    RefPtr<GListStore> filters = take_ref(g_list_store_new(GTK_TYPE_FILE_FILTER));
    RefPtr<GtkFileFilter> markdown = file_filter("Markdown", "*.md", "text/markdown");
    g_list_store_append(filters.get(), markdown.get());
    g_list_store_append(filters.get(), file_filter("CSV", "*.csv", "text/csv").get());
    g_list_store_append(filters.get(), file_filter("JSON", "*.json", "application/json").get());
    gtk_file_dialog_set_filters(dialog.get(), G_LIST_MODEL(filters.get()));
    gtk_file_dialog_set_default_filter(dialog.get(), markdown.get());
    return dialog;
}

void ask_for_export_file(GtkWindow* parent, const ExportRequest& request, std::function<void(GFile*)> chosen)
{
    RefPtr<GtkFileDialog> dialog = build_export_file_dialog(request);
    using Chosen = std::function<void(GFile*)>;
    gtk_file_dialog_save(dialog.get(), parent, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) noexcept {
            std::unique_ptr<Chosen> on_chosen{static_cast<Chosen*>(data)};
            // Dismissed or failed: the user is back where they were.
            RefPtr<GFile> file = take_ref(gtk_file_dialog_save_finish(GTK_FILE_DIALOG(source), result, nullptr));
            if (!file)
                return;
            try {
                (*on_chosen)(file.get());
            } catch (...) {
                g_critical("starting the export failed");
            }
        },
        new Chosen(std::move(chosen)));
}

void export_to_file(std::vector<DictationEntry> dictations, GFile* file, double now, AdwToastOverlay* toasts)
{
    const std::size_t count = dictations.size();
    CharPtr name{g_file_get_basename(file)};
    const ExportFormat format = export_format_for(name ? name.get() : "");
    export_history_in_background(std::move(dictations), format, make_ref(file), now,
        [count, written = std::shared_ptr<GFile>{G_FILE(g_object_ref(file)), &g_object_unref},
         overlay = std::make_shared<WeakObject>(toasts)](const GError* failure) {
            if (RefPtr<GObject> alive = overlay->get())
                show_export_result(ADW_TOAST_OVERLAY(alive.get()), written.get(), count, failure);
        });
}

}  // namespace murmel
