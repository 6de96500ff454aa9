/*
 * Exercises the file name helpers on the real file system: wide paths become filename objects,
 * which are then opened and probed for content. The first test works inside a directory that the
 * fixture creates under the user's temporary folder and removes at scope end. The second only
 * compares strings and touches no file.
 */
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "utils/conf.h"
#include "windows/winsys.h"

namespace {

struct TempDir {
    std::wstring path;
    TempDir()
    {
        wchar_t base[MAX_PATH];
        GetTempPathW(MAX_PATH, base);
        // The process id keeps two runs at the same time out of each other's directory.
        path = std::wstring(base) + L"vt-file-helpers-" + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(path.c_str(), nullptr);
    }
    ~TempDir()
    {
        // RemoveDirectoryW removes only an empty directory, so every file a test creates here must
        // first be deleted by name; a new test file needs its own line.
        DeleteFileW((path + L"\\empty.txt").c_str());
        DeleteFileW((path + L"\\d\u00e9j\u00e0.txt").c_str());
        RemoveDirectoryW(path.c_str());
    }
};

TEST(FileHelpers, ExistsNonemptyAndOpenByWidePath)
{
    TempDir dir;
    FilenamePtr folder(filename_from_wstr(dir.path.c_str()));
    EXPECT_FALSE(file_exists_nonempty(folder.get()));

    FilenamePtr empty(filename_from_wstr((dir.path + L"\\empty.txt").c_str()));
    FILE *fp = filename_fopen(empty.get(), "wb");
    ASSERT_NE(fp, nullptr);
    std::fclose(fp);
    EXPECT_FALSE(file_exists_nonempty(empty.get()));

    // A name the ANSI forms could not carry must still open through the wide path.
    FilenamePtr named(filename_from_wstr((dir.path + L"\\d\u00e9j\u00e0.txt").c_str()));
    fp = filename_fopen(named.get(), "wb");
    ASSERT_NE(fp, nullptr);
    std::fputs("x", fp);
    std::fclose(fp);
    EXPECT_TRUE(file_exists_nonempty(named.get()));

    FilenamePtr missing(filename_from_wstr((dir.path + L"\\nothing").c_str()));
    EXPECT_FALSE(file_exists_nonempty(missing.get()));
    EXPECT_EQ(filename_fopen(missing.get(), "rb"), nullptr);
}

TEST(FileHelpers, CmdargFilename)
{
    EXPECT_EQ(cmdarg_filename(nullptr), nullptr);
    CmdlineArg arg{L"C:\\k\\id.ppk", "C:\\k\\id.ppk", "C:\\k\\id.ppk", 0};
    FilenamePtr fn(cmdarg_filename(&arg));
    EXPECT_EQ(std::wstring(filename_to_wstr(fn.get())), L"C:\\k\\id.ppk");
}

}  // namespace
