// Opening a Filename's file by the platform's own path form.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "utils/conf.h"
#include "utils/filename_file.h"

namespace {

// A name with a character the ANSI code page lacks opens (on the host its ANSI form has "?"
// in its place).
TEST(FilenameFile, OpensANameOutsideTheAnsiCodePage)
{
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "vt_filename_file";
    std::filesystem::create_directories(dir);
    std::filesystem::path file = dir / std::u8string(u8"key-\u03a9.txt");
    {
        // The inner block destroys the stream at its end, so "abc" is flushed and the file closed
        // before it is opened again below.
        std::ofstream out(file, std::ios::binary);
        out << "abc";
    }
    std::u8string name = file.u8string();
    // In C++20 u8string holds char8_t, so its pointer needs the cast to be passed as plain UTF-8
    // chars.
    FilenamePtr fn(filename_from_utf8(reinterpret_cast<const char *>(name.c_str())));
#ifndef _WIN32
    EXPECT_NE(std::strchr(fn->cpath, '?'), nullptr);
#endif
    std::FILE *fp = filename_fopen(fn.get(), "rb");
    ASSERT_NE(fp, nullptr);
    char buf[8] = {};
    // The request is for 8 bytes, so a count of 3 also shows that the file ends there. The zero
    // fill of buf then supplies the terminator that the string comparison needs.
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, fp), 3u);
    // Windows does not normally delete a file that is still open, so the close comes before
    // remove_all.
    std::fclose(fp);
    EXPECT_STREQ(buf, "abc");
    EXPECT_TRUE(file_exists_nonempty(fn.get()));
    std::filesystem::remove_all(dir);
}

TEST(FilenameFile, MissingAndEmptyFiles)
{
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "vt_filename_file_empty";
    std::filesystem::create_directories(dir);
    std::filesystem::path file = dir / "empty.txt";
    // The temporary stream creates the file and closes it with nothing written, leaving it at zero
    // bytes.
    std::ofstream(file, std::ios::binary).close();
    FilenamePtr empty(filename_from_wstr(file.wstring().c_str()));
    EXPECT_FALSE(file_exists_nonempty(empty.get()));
    FilenamePtr missing(filename_from_wstr((dir / "none.txt").wstring().c_str()));
    EXPECT_EQ(filename_fopen(missing.get(), "rb"), nullptr);
    EXPECT_FALSE(file_exists_nonempty(missing.get()));
    // A directory does exist at this path, but it must not count as a non-empty file.
    FilenamePtr folder(filename_from_wstr(dir.wstring().c_str()));
    EXPECT_FALSE(file_exists_nonempty(folder.get()));
    std::filesystem::remove_all(dir);
}

}  // namespace
