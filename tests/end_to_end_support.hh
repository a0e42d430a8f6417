// What the end-to-end tests share: the application activated in the test
// process (with the real service link thread), and child processes, such as
// the demo service, that a test starts, reads and waits for without
// blocking the main loop.
#pragma once

#include "app_test_support.hh"
#include "glib_glue.hh"
#include "main_window.hh"
#include "test_support.hh"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace murmel::testing_support {

// The main window, activating the application the first time.
inline std::shared_ptr<MainWindow> activated_window()
{
    GtkApplication* application = GTK_APPLICATION(ApplicationOnPrivateBus::application());
    if (gtk_application_get_windows(application) == nullptr)
        g_application_activate(G_APPLICATION(application));
    GList* windows = gtk_application_get_windows(application);
    return windows != nullptr ? main_window_of(GTK_WINDOW(windows->data)) : nullptr;
}

inline std::string visible_page(const MainWindow& main)
{
    const char* name = gtk_stack_get_visible_child_name(main.pages.get());
    return name != nullptr ? name : "";
}

inline bool shows_ready_service(const MainWindow& main, const char* model)
{
    return visible_page(main) == "overview" && std::string{gtk_label_get_text(main.overview->state_label.get())} == "Ready"
        && std::string{gtk_label_get_text(main.overview->model_label.get())} == model;
}

class ChildProcess {
public:
    enum class Output { Inherited, Captured };

    explicit ChildProcess(const std::vector<std::string>& argv, Output output = Output::Inherited)
    {
        std::vector<const char*> arguments;
        for (const std::string& argument : argv)
            arguments.push_back(argument.c_str());
        arguments.push_back(nullptr);
        GError* raw_error = nullptr;
        process_ = take_ref(g_subprocess_newv(
            arguments.data(), output == Output::Captured ? G_SUBPROCESS_FLAGS_STDOUT_PIPE : G_SUBPROCESS_FLAGS_NONE,
            &raw_error));
        ErrorPtr error{raw_error};
        if (!process_) {
            ADD_FAILURE() << "cannot start " << argv.front() << ": " << error->message;
            return;
        }
        g_subprocess_wait_async(process_.get(), nullptr, &ChildProcess::on_exit,
                                new std::shared_ptr<std::atomic<bool>>(exited_));
        if (output == Output::Captured) {
            stdout_ = take_ref(g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_.get())));
            read_next_line();
        }
    }

    ~ChildProcess()
    {
        if (process_ && !*exited_) {
            g_subprocess_force_exit(process_.get());
            wait_for_exit(std::chrono::seconds{5});
        }
        // Let the pending read end, so that it frees what it holds.
        g_cancellable_cancel(cancellable_.get());
        iterate_until([this] { return !*reading_; }, std::chrono::seconds{5});
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return process_ != nullptr; }
    int pid() const { return std::stoi(g_subprocess_get_identifier(process_.get())); }
    void send_signal(int signal_number) { g_subprocess_send_signal(process_.get(), signal_number); }
    bool wait_for_exit(std::chrono::milliseconds timeout)
    {
        return iterate_until([this] { return bool{*exited_}; }, timeout);
    }
    bool exited_cleanly() const
    {
        return *exited_ && g_subprocess_get_if_exited(process_.get()) && g_subprocess_get_exit_status(process_.get()) == 0;
    }

    // The lines printed so far (with Output::Captured), in order.
    const std::vector<std::string>& lines() const { return *lines_; }

private:
    static void on_exit(GObject* source, GAsyncResult* result, gpointer data) noexcept
    {
        std::unique_ptr<std::shared_ptr<std::atomic<bool>>> exited{static_cast<std::shared_ptr<std::atomic<bool>>*>(data)};
        g_subprocess_wait_finish(G_SUBPROCESS(source), result, nullptr);
        **exited = true;
    }

    struct LineRead {
        RefPtr<GDataInputStream> stream;
        std::shared_ptr<std::vector<std::string>> lines;
        RefPtr<GCancellable> cancellable;
        std::shared_ptr<std::atomic<bool>> reading;
    };

    void read_next_line()
    {
        *reading_ = true;
        start_read(new LineRead{make_ref(stdout_.get()), lines_, make_ref(cancellable_.get()), reading_});
    }

    static void start_read(LineRead* read)
    {
        g_data_input_stream_read_line_async(read->stream.get(), G_PRIORITY_DEFAULT, read->cancellable.get(),
                                            &ChildProcess::on_line, read);
    }

    // Keeps reading until the pipe ends or the process object is gone.
    static void on_line(GObject* source, GAsyncResult* result, gpointer data) noexcept
    {
        std::unique_ptr<LineRead> read{static_cast<LineRead*>(data)};
        CharPtr line{g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, nullptr, nullptr)};
        if (!line) {
            *read->reading = false;
            return;
        }
        read->lines->emplace_back(line.get());
        start_read(read.release());
    }

    RefPtr<GSubprocess> process_;
    std::shared_ptr<std::atomic<bool>> exited_ = std::make_shared<std::atomic<bool>>(false);
    RefPtr<GDataInputStream> stdout_;
    std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
    RefPtr<GCancellable> cancellable_ = take_ref(g_cancellable_new());
    std::shared_ptr<std::atomic<bool>> reading_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace murmel::testing_support
