// A scratch folder for the tunnel tests, which also stands in for the program's folder of the
// INI engine, and small helpers for UTF-16 text.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "settings/ini.h"

namespace tunnel_test {

// Gives the tunnel tests byte-exact file access, conversion between UTF-8 and UTF-16, and a base
// class with a scratch folder per test. The base class creates the folder and registers it as the
// program folder in SetUp, then undoes both in TearDown; derived fixtures that override these must
// call them.
inline std::string read_file(const std::filesystem::path &p)
{
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void write_file(const std::filesystem::path &p, const std::string &bytes)
{
    // Binary mode keeps line ends as given, so tests can compare CR LF exactly.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << bytes;
}

// A file of tests/data/tunnel.
inline std::string fixture(const std::string &name)
{
    return read_file(std::filesystem::path(VT_TEST_DATA_DIR) / "tunnel" / name);
}

// UTF-8 test literals as UTF-16.
inline std::u16string u16(std::string_view s)
{
    // A path built from char8_t text is read as UTF-8 whatever the locale.
    return std::filesystem::path(std::u8string(s.begin(), s.end())).u16string();
}

inline std::string u8(std::u16string_view s)
{
    std::u8string b = std::filesystem::path(s).u8string();
    return std::string(b.begin(), b.end());
}

class ScratchTest : public ::testing::Test {
protected:
    std::filesystem::path dir;

    void SetUp() override
    {
        // The counter keeps folder names apart even if two tests read the same clock value.
        static std::atomic<int> counter{0};
        auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        dir = std::filesystem::temp_directory_path() /
              ("vt-tunnel-" + std::to_string(stamp) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(dir);
        std::wstring w = dir.wstring();
        w += static_cast<wchar_t>(std::filesystem::path::preferred_separator);
        ini_set_program_dir(w.c_str());
    }

    void TearDown() override
    {
        ini_set_program_dir(nullptr);
        // With an error code, a folder that cannot be removed does not throw out of the teardown.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::u16string path(const std::string &name) const { return (dir / name).u16string(); }
    void write(const std::string &name, const std::string &bytes) const
    {
        write_file(dir / name, bytes);
    }
    std::string read(const std::string &name) const { return read_file(dir / name); }
};

}  // namespace tunnel_test
