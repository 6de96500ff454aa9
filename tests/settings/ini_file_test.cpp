// The INI engine's files: creation with the header, saving, the lock, and refusing to save a
// document whose file could not be read or whose lock was not obtained.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "settings/ini.h"
#include "scratch.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace {

using scratch::read_file;
using scratch::write_file;

class IniFile : public scratch::ScratchTest {};

TEST_F(IniFile, PathsLieInTheProgramFolder)
{
    std::wstring dirw = ini_program_dir();
    EXPECT_EQ(std::filesystem::path(dirw), std::filesystem::path(dir.wstring() + dirw.back()));
    EXPECT_EQ(std::filesystem::path(ini_path()), ini_file());
}

TEST_F(IniFile, OpenCreatesTheFileWithTheHeader)
{
    ASSERT_FALSE(std::filesystem::exists(ini_file()));
    IniDocument *doc = ini_open(false);
    EXPECT_EQ(read_file(ini_file()), std::string(ini_new_file_header));
    EXPECT_TRUE(ini_has_section(doc, "Default Settings"));
    EXPECT_FALSE(doc->dirty);
    ini_close(doc);
    EXPECT_TRUE(ini_ensure_file());
    EXPECT_EQ(read_file(ini_file()), std::string(ini_new_file_header));
}

TEST_F(IniFile, EnsureCreatesAndDeleteRemoves)
{
    EXPECT_TRUE(ini_delete_file());  // nothing there yet
    EXPECT_TRUE(ini_ensure_file());
    EXPECT_EQ(read_file(ini_file()), std::string(ini_new_file_header));
    EXPECT_TRUE(ini_delete_file());
    EXPECT_FALSE(std::filesystem::exists(ini_file()));
}

TEST_F(IniFile, SaveWritesAtomicallyAndKeepsForeignLines)
{
    write_file(ini_file(), "; mine\r\n\r\n[Tunnel Manager]\r\nWindow=1,2\r\n; keep me\r\n");
    IniDocument *doc = ini_open(true);
    EXPECT_NE(doc->lock, INI_NO_LOCK);
    ini_set(doc, "Default Settings", "HostName", "h");
    EXPECT_TRUE(ini_save(doc));
    EXPECT_FALSE(doc->dirty);
    ini_close(doc);
    EXPECT_EQ(read_file(ini_file()), "; mine\r\n\r\n[Tunnel Manager]\r\nWindow=1,2\r\n; keep me\r\n"
                                     "\r\n[Default Settings]\r\nHostName=h\r\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "vantulr.ini.tmp"));
}

TEST_F(IniFile, MissingFileReadsAsEmptyAndIsNoReadFailure)
{
    // A folder that cannot hold the file: creation fails, the read finds nothing.
    std::filesystem::path sub = dir / "gone";
    std::wstring w = sub.wstring() + static_cast<wchar_t>(std::filesystem::path::preferred_separator);
    ini_set_program_dir(w.c_str());
    IniDocument *doc = ini_open(false);
    EXPECT_EQ(doc->count, 0);
    EXPECT_EQ(doc->save_refused, 0u);
    ini_close(doc);
}

// A settings file that exists but cannot be read must not be replaced by an almost empty one.
TEST_F(IniFile, UnreadableFileIsNeverOverwritten)
{
    // A folder in the file's place: it exists, opening works on some systems, reading fails.
    std::filesystem::create_directory(ini_file());
    IniDocument *doc = ini_open(true);
    EXPECT_EQ(doc->count, 0);
    EXPECT_NE(doc->save_refused, 0u);
    ini_set(doc, "SSH Host Keys", "k", "v");
    EXPECT_FALSE(ini_save(doc));
    EXPECT_NE(ini_last_error(), 0u);
    EXPECT_TRUE(doc->dirty);
    ini_close(doc);
    EXPECT_TRUE(std::filesystem::is_directory(ini_file()));
    EXPECT_FALSE(std::filesystem::exists(dir / "vantulr.ini.tmp"));
}

#ifndef _WIN32
// A writer that cannot get the lock must not write unlocked.
TEST_F(IniFile, WriterWithoutTheLockFailsAndLeavesTheFile)
{
    write_file(ini_file(), "[Default Settings]\r\nA=1\r\n");
    int fd = open((dir / "vantulr.ini.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    IniDocument *doc = ini_open(true);
    EXPECT_EQ(doc->lock, INI_NO_LOCK);
    EXPECT_STREQ(ini_get(doc, "Default Settings", "A"), "1");  // reading still works
    ini_set(doc, "Default Settings", "A", "2");
    EXPECT_FALSE(ini_save(doc));
    EXPECT_EQ(ini_last_error(), INI_ERROR_SHARING_VIOLATION);
    ini_close(doc);
    close(fd);
    EXPECT_EQ(read_file(ini_file()), "[Default Settings]\r\nA=1\r\n");

    doc = ini_open(true);  // the lock is free again
    EXPECT_NE(doc->lock, INI_NO_LOCK);
    ini_set(doc, "Default Settings", "A", "2");
    EXPECT_TRUE(ini_save(doc));
    ini_close(doc);
}
#endif

TEST_F(IniFile, CloseWithoutSaveChangesNothing)
{
    write_file(ini_file(), "[A]\r\nx=1\r\n");
    IniDocument *doc = ini_open(true);
    ini_set(doc, "A", "x", "2");
    ini_close(doc);
    EXPECT_EQ(read_file(ini_file()), "[A]\r\nx=1\r\n");
    ini_close(nullptr);
}

}  // namespace
