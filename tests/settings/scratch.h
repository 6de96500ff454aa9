// A scratch folder that stands in for the program's folder: vantulr.ini, its lock and
// temporary files and the seed file live there for the test's duration. Non-fatal error boxes
// are collected instead of shown.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "settings/ini.h"
#include "settings/settings_hooks.h"

namespace scratch {

inline std::vector<std::string> &messages()
{
    static std::vector<std::string> m;
    return m;
}

inline void collect(const char *message)
{
    messages().push_back(message);
}

inline std::string read_file(const std::filesystem::path &p)
{
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void write_file(const std::filesystem::path &p, const std::string &text)
{
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
}

class ScratchTest : public ::testing::Test {
protected:
    std::filesystem::path dir;

    void SetUp() override
    {
        static std::atomic<int> counter{0};
        auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        dir = std::filesystem::temp_directory_path() /
              ("vt-settings-" + std::to_string(stamp) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(dir);
        std::wstring w = dir.wstring();
        w += static_cast<wchar_t>(std::filesystem::path::preferred_separator);
        ini_set_program_dir(w.c_str());
        messages().clear();
        storage_hooks.nonfatal = collect;
    }

    void TearDown() override
    {
        ini_set_program_dir(nullptr);
        std::error_code ec;
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(dir, ec);
    }

    std::filesystem::path ini_file() const { return dir / "vantulr.ini"; }
    // A path inside the scratch folder, as the ANSI text the storage layer takes.
    std::string path(const std::string &name) const { return (dir / name).string(); }
};

}  // namespace scratch
