// A real PulseAudio server for the tests that make or take sound: private
// to the test (its own runtime directory, socket and home), with a null
// sink and source, reached through PULSE_SERVER.
#pragma once

#include "glib_glue.hh"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace murmel::testing_support {

class AudioServer {
public:
    // Starts the server and waits (at most `deadline`) for its socket.
    // `started()` tells whether it came up; the reason is in `failure()`.
    explicit AudioServer(std::chrono::milliseconds deadline = std::chrono::seconds{10})
    {
        CharPtr directory{g_dir_make_tmp("murmel-audio-XXXXXX", nullptr)};
        if (!directory) {
            failure_ = "no temporary directory";
            return;
        }
        directory_ = directory.get();
        socket_ = directory_ + "/native";

        const std::string socket_module = "module-native-protocol-unix auth-anonymous=1 socket=" + socket_;
        std::vector<std::string> arguments{
            "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
            "--realtime=no", "--high-priority=no", "--disable-shm=yes", "--log-target=stderr",
            "--load=" + socket_module,
            "--load=module-null-sink sink_name=murmel_test_sink",
            "--load=module-null-source source_name=murmel_test_source",
        };
        std::vector<std::string> environment{
            "HOME=" + directory_,
            "XDG_RUNTIME_DIR=" + directory_,
            "PULSE_RUNTIME_PATH=" + directory_,
            "XDG_CONFIG_HOME=" + directory_ + "/config",
            "PATH=" + to_string(g_getenv("PATH")),
        };
        std::vector<char*> argv = pointers_to(arguments);
        std::vector<char*> envp = pointers_to(environment);
        GError* raw_error = nullptr;
        const bool spawned = g_spawn_async(directory_.c_str(), argv.data(), envp.data(),
                                           GSpawnFlags(G_SPAWN_SEARCH_PATH_FROM_ENVP | G_SPAWN_DO_NOT_REAP_CHILD
                                                       | G_SPAWN_STDOUT_TO_DEV_NULL),
                                           nullptr, nullptr, &pid_, &raw_error);
        ErrorPtr error{raw_error};
        if (!spawned) {
            failure_ = std::string{"cannot start pulseaudio: "} + error->message;
            pid_ = 0;
            return;
        }

        const auto give_up = std::chrono::steady_clock::now() + deadline;
        while (!std::filesystem::exists(socket_)) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                failure_ = "pulseaudio exited with status " + std::to_string(status);
                return;
            }
            if (std::chrono::steady_clock::now() > give_up) {
                failure_ = "no pulseaudio socket within the deadline";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{20});
        }
        const char* previous = g_getenv("PULSE_SERVER");
        previous_server_ = previous != nullptr ? std::optional<std::string>{previous} : std::nullopt;
        g_setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), TRUE);
        started_ = true;
    }

    ~AudioServer()
    {
        if (started_) {
            if (previous_server_)
                g_setenv("PULSE_SERVER", previous_server_->c_str(), TRUE);
            else
                g_unsetenv("PULSE_SERVER");
        }
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            if (!reaped_within(std::chrono::seconds{5})) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
            g_spawn_close_pid(pid_);
        }
        if (!directory_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(directory_, ignored);
        }
    }

    AudioServer(const AudioServer&) = delete;
    AudioServer& operator=(const AudioServer&) = delete;

    bool started() const { return started_; }
    const std::string& failure() const { return failure_; }

private:
    static std::vector<char*> pointers_to(std::vector<std::string>& strings)
    {
        std::vector<char*> pointers;
        for (std::string& each : strings)
            pointers.push_back(each.data());
        pointers.push_back(nullptr);
        return pointers;
    }

    bool reaped_within(std::chrono::milliseconds limit)
    {
        const auto give_up = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < give_up) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
        }
        return false;
    }

    std::string directory_;
    std::string socket_;
    GPid pid_ = 0;
    bool started_ = false;
    std::string failure_;
    std::optional<std::string> previous_server_;
};

}  // namespace murmel::testing_support
