#pragma once

#include "test_support.hh"

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string_view>

namespace murmel::testing_support {

// The state folder of a whole test program, where the window looks for the
// service's performance log: a temporary directory that main makes and
// names in XDG_STATE_HOME before any thread starts, as changing the
// environment later is unsafe. Each test writes its files there through a
// StateHome, which clears them before and after the test.
class StateHome {
public:
    StateHome() : path_{state_home_of_run()} { clear(); }
    ~StateHome() { clear(); }
    StateHome(const StateHome&) = delete;
    StateHome& operator=(const StateHome&) = delete;

    std::filesystem::path write(const std::filesystem::path& relative, std::string_view content) const
    {
        std::filesystem::path file = path_ / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream{file, std::ios::binary} << content;
        return file;
    }

    // In main, first thing: `directory`, alive for the whole run, is the
    // run's state folder.
    static void set_for_run(const TemporaryDirectory& directory)
    {
        g_setenv("XDG_STATE_HOME", directory.path().c_str(), TRUE);
    }

private:
    // Only a folder that a test program made is ever cleared, never a
    // state folder of the user's.
    static std::filesystem::path state_home_of_run()
    {
        const std::filesystem::path path{to_string(g_getenv("XDG_STATE_HOME"))};
        if (path.parent_path() != std::filesystem::path{g_get_tmp_dir()}
            || !path.filename().string().starts_with("murmel-test-")) {
            ADD_FAILURE() << "XDG_STATE_HOME is not the run's own folder; main sets it with StateHome::set_for_run";
            return {};
        }
        return path;
    }

    void clear() const
    {
        if (!path_.empty())
            std::filesystem::remove_all(path_ / "murmel");
    }

    std::filesystem::path path_;
};

}  // namespace murmel::testing_support
