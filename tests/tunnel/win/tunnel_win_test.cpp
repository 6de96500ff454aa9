// The tunnel manager's Win32 side: sharing errors of the configuration file, the tool lookup,
// and the command-line split against the system's.
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <filesystem>

#include "tests/tunnel/tunnel_fixture.h"
#include "tunnel-manager/tunnel_cmdline.h"
#include "tunnel-manager/tunnel_model.h"
#include "tunnel-manager/tunnel_platform.h"
#include "tunnel-manager/tunnel_text.h"
#include "utils/cmdline_split.h"

using namespace tunnel_test;
namespace fs = std::filesystem;

namespace {

// Both character types are 16 bits wide on Windows, so the text is reinterpreted without a copy.
// The pointer stays good as long as the string does; a temporary, as in w(path("cwd")), lasts to
// the end of the full expression, long enough for the call it is passed to.
const wchar_t *w(const std::u16string &s)
{
    return reinterpret_cast<const wchar_t *>(s.c_str());
}

TEST(TunnelWinSplit, PortableSplitMatchesTheSystem)
{
    // Each line starts with a plain x because the system reads the first word as a program name,
    // by other quoting rules; the cases under test begin with the second word.
    const wchar_t *lines[] = {
        L"x a b", L"x \"a b\" c", L"x a\\\\\"b c\"", L"x \"C:\\My Keys\\\\\"", L"x a\\b\\\\c",
        L"x \"\"", L"x \"a\"\"b\"", L"x \"a\"\"\"b\"", L"x a\\\"b", L"x \\\\\\\"q", L"x \t a\t\tb ",
        L"x \"unterminated", L"x \"a b\\\" c\"", L"x -proxycmd \"cmd \\\"x\\\"\"",
    };
    for (const wchar_t *line : lines) {
        SCOPED_TRACE(u8(reinterpret_cast<const char16_t *>(line)));
        int count = 0;
        LPWSTR *sys = CommandLineToArgvW(line, &count);
        ASSERT_NE(sys, nullptr);
        CmdlineWords *ours = cmdline_split(line, true);
        // The counts are asserted before the loop, which uses the system's count to index both
        // word arrays.
        ASSERT_EQ(ours->nwords, static_cast<size_t>(count));
        for (int i = 0; i < count; i++)
            EXPECT_STREQ(ours->words[i], sys[i]);
        cmdline_words_free(ours);
        // The system returns its array and strings as one block for LocalFree; our words have a
        // free function of their own.
        LocalFree(sys);
    }
}

class TunnelWinFile : public ScratchTest {
protected:
    Tunnel t;
    char16_t msg[1024];
    void SetUp() override
    {
        ScratchTest::SetUp();
        tunnel_init(&t);
    }
    void TearDown() override
    {
        tunnel_free(&t);
        ScratchTest::TearDown();
    }
};

TEST_F(TunnelWinFile, FileHeldWithoutSharing)
{
    // The same bytes, CRLF line ends included, are compared again at the end to show that the
    // failed save left the file alone.
    write("held.vtunnel", "[Hop]\r\nName=old\r\n");
    std::u16string p = path("held.vtunnel");
    // The hop in memory is named differently from the one in the file, so a load that changed the
    // tunnel before failing would show as "old" or as an empty name.
    text_copy(t.hops[0].name, u"kept", TEXT_SHORT);
    t.hop_count = 1;
    // Share mode 0 refuses any other open of the file until the handle is closed, with error 32
    // (sharing violation), the number the load message has to carry.
    HANDLE h = CreateFileW(w(p), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(tunnel_load(&t, p.c_str(), msg, 1024));
    EXPECT_EQ(u8(msg), "Cannot open \"" + u8(p) + "\" (error 32).");
    EXPECT_EQ(u8(t.hops[0].name), "kept");
    EXPECT_FALSE(tunnel_save(&t, p.c_str(), msg, 1024));
    // rfind with position 0 matches at the very start or not at all, so this is a prefix test; the
    // error number of a failed save is left open.
    EXPECT_EQ(u8(msg).rfind("Cannot save \"" + u8(p) + "\" (error ", 0), 0u) << u8(msg);
    // The test's own read below would be refused too while this handle is open.
    CloseHandle(h);
    EXPECT_EQ(read("held.vtunnel"), "[Hop]\r\nName=old\r\n");
    // A failed save must not leave its temporary file beside the target.
    EXPECT_FALSE(fs::exists(dir / "held.vtunnel.tmp"));
}

class TunnelWinLookup : public ScratchTest {
protected:
    Tunnel t;
    char16_t out[1024];
    std::wstring old_path, old_cwd;
    fs::path exe_dir;
    void SetUp() override
    {
        ScratchTest::SetUp();
        tunnel_init(&t);
        // 32768 characters is the longest value an environment variable can have, terminator
        // included. PATH and the current directory belong to the whole test process, so both are
        // kept for TearDown.
        wchar_t buf[32768];
        GetEnvironmentVariableW(L"PATH", buf, 32768);
        old_path = buf;
        GetCurrentDirectoryW(32768, buf);
        old_cwd = buf;
        // The lookup starts from the folder module_dir() reports, so some tests have to put files
        // there, outside the scratch folder; TearDown removes them.
        exe_dir = fs::path(std::u16string(module_dir()));
        fs::create_directories(dir / "tools" / "sub");
        fs::create_directories(dir / "cwd");
        // The same file name lies in three folders, so the path that comes back tells which place
        // was searched.
        for (const char *d : {"tools", "tools/sub", "cwd"})
            write(std::string(d) + "/tarko.exe", "MZ");
    }
    void TearDown() override
    {
        SetEnvironmentVariableW(L"PATH", old_path.c_str());
        // Windows does not delete a folder that is a process's current directory, so the test
        // steps out of it before the base class tears down.
        SetCurrentDirectoryW(old_cwd.c_str());
        std::error_code ec;
        // The error_code overloads do not throw: each test creates just one of these two, and the
        // other is missing here.
        fs::remove(exe_dir / "tarko.exe", ec);
        fs::remove_all(exe_dir / "vt-lookup", ec);
        tunnel_free(&t);
        ScratchTest::TearDown();
    }
};

TEST_F(TunnelWinLookup, ConfiguredPaths)
{
    text_copy(t.tool_path, path("tools/sub/tarko.exe"), TEXT_LONG);
    EXPECT_TRUE(tool_find(&t, out, 1024));
    EXPECT_EQ(u8(out), u8(path("tools/sub/tarko.exe")));
    // Relative to the program's folder.
    fs::create_directories(exe_dir / "vt-lookup");
    write_file(exe_dir / "vt-lookup" / "tarko.exe", "MZ");
    text_copy(t.tool_path, u"vt-lookup\\tarko.exe", TEXT_LONG);
    EXPECT_TRUE(tool_find(&t, out, 1024));
    // The expected text is joined without a separator: module_dir() ends with one.
    EXPECT_EQ(u8(out), u8(module_dir() + u"vt-lookup\\tarko.exe"));
    text_copy(t.tool_path, u"vt-lookup\\none.exe", TEXT_LONG);
    EXPECT_FALSE(tool_find(&t, out, 1024));
}

TEST_F(TunnelWinLookup, BesideTheProgramThenPathNeverTheCurrentFolder)
{
    // The current folder holds a tarko.exe while PATH names none of the scratch folders, so a hit
    // here could come from the current folder.
    SetCurrentDirectoryW(w(path("cwd")));
    SetEnvironmentVariableW(L"PATH", L"C:\\windows\\system32");
    EXPECT_FALSE(tool_find(&t, out, 1024)) << u8(out);
    // The "." entry names the current folder once more, now through PATH and ahead of "tools". The
    // expected result is the copy in "tools", so the entry has to be passed over.
    SetEnvironmentVariableW(L"PATH", (L".;" + std::wstring(w(path("tools")))).c_str());
    ASSERT_TRUE(tool_find(&t, out, 1024));
    EXPECT_EQ(u8(out), u8(path("tools") + u"\\tarko.exe"));
    // PATH still leads to the copy in "tools"; the new file beside the program has to win over it.
    write_file(exe_dir / "tarko.exe", "MZ");
    ASSERT_TRUE(tool_find(&t, out, 1024));
    EXPECT_EQ(u8(out), u8(module_dir() + u"tarko.exe"));
}

}  // namespace
