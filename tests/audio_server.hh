// A private PulseAudio server for tests that capture or play sound: its own
// runtime and home directories under a temporary directory, only the
// modules a test asks for, killed (and its directory removed) when the
// object goes.
//
//     AudioServer server;
//     server.export_client_environment();   // before any thread starts
//     ASSERT_TRUE(server.start({"module-sine-source source_name=tone"}));
//
// Clients of this process find it through PULSE_SERVER, which names the
// socket path from construction on, so a test can also look at clients
// when no server runs there yet (or any more).
#pragma once

#include "glib_glue.hh"
#include "test_support.hh"

#include <gio/gio.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace murmel::testing_support {

class AudioServer {
public:
    AudioServer()
    {
        GError* raw_error = nullptr;
        CharPtr directory{g_dir_make_tmp("murmel-audio-XXXXXX", &raw_error)};
        ErrorPtr error{raw_error};
        if (!directory)
            throw std::runtime_error(std::string{"no temporary directory: "} + error->message);
        directory_ = directory.get();
        runtime_directory_ = directory_ + "/pulse";
        socket_path_ = runtime_directory_ + "/native";
    }

    ~AudioServer()
    {
        stop();
        remove_tree(directory_);
    }

    AudioServer(const AudioServer&) = delete;
    AudioServer& operator=(const AudioServer&) = delete;

    const std::string& socket_path() const { return socket_path_; }
    std::string server_address() const { return "unix:" + socket_path_; }
    bool running() const { return process_ != nullptr && !*exited_; }

    // What a client needs to reach this server and nothing else: no
    // autospawned daemon, no user configuration, no cookie.
    std::vector<std::pair<std::string, std::string>> client_environment() const
    {
        return {{"PULSE_SERVER", server_address()}, {"PULSE_CLIENTCONFIG", "/dev/null"}};
    }

    // Sets client_environment() in this process. The environment is not
    // safe to change once threads run: call this first thing.
    void export_client_environment() const
    {
        EXPECT_EQ(running_threads(), 1) << "the audio clients' environment set while other threads run";
        for (const auto& [name, value] : client_environment())
            g_setenv(name.c_str(), value.c_str(), TRUE);
    }

    // Starts the server with `modules` (each "name arguments…", loaded in
    // order) and waits until its socket accepts clients. False when it did
    // not come up within `timeout`.
    bool start(const std::vector<std::string>& modules, std::chrono::milliseconds timeout = scaled_limit(std::chrono::seconds{10}))
    {
        stop();
        std::vector<std::string> argv{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                      "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr",
                                      "--log-level=error"};
        for (const std::string& module : modules)
            argv.push_back("--load=" + module);
        // The socket appears last, once every other module is loaded.
        argv.push_back("--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_path_);

        std::vector<const char*> arguments;
        for (const std::string& argument : argv)
            arguments.push_back(argument.c_str());
        arguments.push_back(nullptr);

        RefPtr<GSubprocessLauncher> launcher = take_ref(g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE));
        const char* path = g_getenv("PATH");
        const std::string home = directory_ + "/home";
        g_mkdir_with_parents(home.c_str(), 0700);
        const char* environment[] = {nullptr};
        g_subprocess_launcher_set_environ(launcher.get(), const_cast<char**>(environment));
        g_subprocess_launcher_setenv(launcher.get(), "PATH", path != nullptr ? path : "/usr/bin:/bin", TRUE);
        g_subprocess_launcher_setenv(launcher.get(), "HOME", home.c_str(), TRUE);
        g_subprocess_launcher_setenv(launcher.get(), "XDG_RUNTIME_DIR", directory_.c_str(), TRUE);
        g_subprocess_launcher_setenv(launcher.get(), "PULSE_RUNTIME_PATH", runtime_directory_.c_str(), TRUE);
        g_subprocess_launcher_setenv(launcher.get(), "XDG_CONFIG_HOME", (home + "/.config").c_str(), TRUE);

        GError* raw_error = nullptr;
        process_ = take_ref(g_subprocess_launcher_spawnv(launcher.get(), arguments.data(), &raw_error));
        ErrorPtr error{raw_error};
        if (!process_)
            return false;
        exited_ = std::make_shared<std::atomic<bool>>(false);
        g_subprocess_wait_async(process_.get(), nullptr, &AudioServer::on_exit,
                                new std::shared_ptr<std::atomic<bool>>(exited_));
        return iterate_until([this] { return *exited_ || accepts_clients(); }, timeout) && running();
    }

    // Ends the server, if it runs, and waits for it to be gone.
    void stop()
    {
        if (!process_)
            return;
        if (!*exited_) {
            g_subprocess_send_signal(process_.get(), SIGTERM);
            if (!iterate_until([this] { return bool{*exited_}; }, scaled_limit(std::chrono::seconds{5}))) {
                g_subprocess_force_exit(process_.get());
                iterate_until([this] { return bool{*exited_}; }, scaled_limit(std::chrono::seconds{5}));
            }
        }
        process_.reset();
        g_unlink(socket_path_.c_str());
    }

private:
    bool accepts_clients() const
    {
        if (!g_file_test(socket_path_.c_str(), G_FILE_TEST_EXISTS))
            return false;
        RefPtr<GSocketClient> client = take_ref(g_socket_client_new());
        RefPtr<GSocketAddress> address = take_ref(g_unix_socket_address_new(socket_path_.c_str()));
        RefPtr<GSocketConnection> connection = take_ref(
            g_socket_client_connect(client.get(), G_SOCKET_CONNECTABLE(address.get()), nullptr, nullptr));
        return connection != nullptr;
    }

    static void on_exit(GObject* source, GAsyncResult* result, gpointer data) noexcept
    {
        std::unique_ptr<std::shared_ptr<std::atomic<bool>>> exited{static_cast<std::shared_ptr<std::atomic<bool>>*>(data)};
        g_subprocess_wait_finish(G_SUBPROCESS(source), result, nullptr);
        **exited = true;
    }

    static void remove_tree(const std::string& path)
    {
        if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR) && !g_file_test(path.c_str(), G_FILE_TEST_IS_SYMLINK)) {
            if (GDir* directory = g_dir_open(path.c_str(), 0, nullptr)) {
                while (const char* name = g_dir_read_name(directory))
                    remove_tree(path + "/" + name);
                g_dir_close(directory);
            }
            g_rmdir(path.c_str());
        } else {
            g_unlink(path.c_str());
        }
    }

    std::string directory_;
    std::string runtime_directory_;
    std::string socket_path_;
    RefPtr<GSubprocess> process_;
    std::shared_ptr<std::atomic<bool>> exited_ = std::make_shared<std::atomic<bool>>(false);
};

// The audio server of a whole test program, its clients' environment set
// by SetUp: register it as the first global environment, before the bus
// and GTK start threads. The tests start and stop the server itself.
class AudioServerForRun : public ::testing::Environment {
public:
    void SetUp() override
    {
        server_ = std::make_unique<AudioServer>();
        server_->export_client_environment();
    }
    void TearDown() override { server_.reset(); }
    static AudioServer& server() { return *server_; }

private:
    static inline std::unique_ptr<AudioServer> server_;
};

}  // namespace murmel::testing_support
