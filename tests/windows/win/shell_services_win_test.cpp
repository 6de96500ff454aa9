// Help beside the program, the jump list's failure path under a shell without jump lists, and
// the spooler binding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "windows/win_help.h"
#include "windows/win_jumplist.h"
#include "windows/win_printing.h"

namespace {

// Exercises three separate services through their public functions: help lookup, jump list and
// shell links, and printing. What the machine offers varies, so the tests pin down the refusals
// and make the rest depend on what is found, such as the help control, Wine or the installed
// printers. Files they need are created empty and deleted afterwards; the help folder carries the
// process id, so that runs side by side do not share it.
std::string temp_dir()
{
    char base[MAX_PATH];
    GetTempPathA(MAX_PATH, base);
    std::string dir = std::string(base) + "vt-help-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(dir.c_str(), nullptr);
    return dir;
}

TEST(HelpFile, AvailableOnlyWithTheFile)
{
    std::string dir = temp_dir();
    std::string program = dir + "\\vantulr.exe";
    std::string chm = dir + "\\vantu.chm";
    // Clears a file left by an earlier run with the same process id, which would spoil the first
    // check.
    DeleteFileA(chm.c_str());
    help_init_at(program.c_str());
    EXPECT_FALSE(help_available());
    help_launch(nullptr, "using-cleanup");  // does nothing
    help_quit();

    // A directory of that name is not a help file.
    CreateDirectoryA(chm.c_str(), nullptr);
    // Each stage changes what stands at the help path and then initialises again before asking.
    help_init_at(program.c_str());
    EXPECT_FALSE(help_available());
    RemoveDirectoryA(chm.c_str());

    HANDLE f = CreateFileA(chm.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    CloseHandle(f);
    help_init_at(program.c_str());
    // The help control may be missing from the system; with it the file makes help available.
    bool control = GetFileAttributesA((std::string(getenv("WINDIR") ? getenv("WINDIR") : "C:\\windows") +
                                       "\\system32\\hhctrl.ocx").c_str()) != INVALID_FILE_ATTRIBUTES;
    EXPECT_EQ(help_available(), control);
    help_shutdown();
    EXPECT_FALSE(help_available());
    DeleteFileA(chm.c_str());
    // Removes only an empty folder, so the help file has to go first.
    RemoveDirectoryA(dir.c_str());
    EXPECT_FALSE(help_has_embedded());
}

TEST(WinJumpList, QuietWhereTheShellLacksIt)
{
    // The shell objects below need COM on this thread; the matching CoUninitialize comes after the
    // link is released.
    CoInitialize(nullptr);
    EXPECT_TRUE(set_explicit_app_user_model_id());
    // Wine's destination list only has stub methods: the rebuild fails quietly and the clearing
    // does nothing.
    bool under_wine = GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
    bool rebuilt = update_jumplist();
    // Elsewhere the result depends on the shell, so it is not checked.
    if (under_wine) {
        EXPECT_FALSE(rebuilt);
    }
    jumplist_clear();

    EXPECT_EQ(make_shell_link(nullptr, nullptr), nullptr);
    EXPECT_EQ(make_shell_link("NoSuchCompanion.exe", nullptr), nullptr);

    char program[MAX_PATH];
    GetModuleFileNameA(nullptr, program, MAX_PATH);
    // The range ends one past the last backslash, so dir keeps its separator.
    std::string dir(program, std::strrchr(program, '\\') + 1);
    std::string companion = dir + "Mavrent.exe";
    HANDLE f = CreateFileA(companion.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    // An empty file is enough to stand for the companion program, as it is never run.
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    CloseHandle(f);
    IShellLinkA *link = make_shell_link("Mavrent.exe", nullptr);
    if (link) {
        // args starts as "x", so reading it back empty proves that GetArguments wrote to it.
        char desc[256] = "", args[256] = "x", path[MAX_PATH] = "";
        link->GetDescription(desc, sizeof(desc));
        link->GetArguments(args, sizeof(args));
        link->GetPath(path, MAX_PATH, nullptr, 0);
        EXPECT_STREQ(desc, "Run Mavrent");
        EXPECT_STREQ(args, "");
        EXPECT_STREQ(path, companion.c_str());
        link->Release();
    }
    DeleteFileA(companion.c_str());
    CoUninitialize();
}

TEST(WinPrinting, SpoolerBoundAndUnknownPrinterRefused)
{
    EXPECT_NE(printing_init(), nullptr);
    EXPECT_EQ(printer_start_job("no such printer here"), nullptr);
    // Starts at -1 so that the check below shows the enumeration set it, even to 0.
    int count = -1;
    PrinterEnum *pe = printer_start_enum(&count);
    EXPECT_GE(count, 0);
    for (int i = 0; i < count; i++)
        EXPECT_NE(printer_enum_get_name(pe, i), nullptr);
    // The index one past the last is refused; with no printers that is index 0.
    EXPECT_EQ(printer_enum_get_name(pe, count), nullptr);
    printer_finish_enum(pe);
    TermPlatform *p = win_term_platform();
    // The same refusal, reached through the terminal platform's function table.
    EXPECT_EQ(p->vt->printer_open(p, "no such printer here"), nullptr);
}

}  // namespace
