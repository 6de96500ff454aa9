// Runs only as a Windows program: proves the Windows tests really execute on the Win32 API.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cwchar>

#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"

namespace {

TEST(WinSmoke, SystemDirectoryAndWideStrings)
{
    wchar_t dir[MAX_PATH];
    UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    ASSERT_GT(n, 0u);
    ASSERT_LT(n, static_cast<UINT>(MAX_PATH));
    EXPECT_EQ(sizeof(wchar_t), 2u);
    wchar_t *path = wstr_concat(dir, L"\\", L"kernel32.dll", nullptr);
    EXPECT_NE(GetFileAttributesW(path), INVALID_FILE_ATTRIBUTES);
    mem_free(path);
}

TEST(WinSmoke, FormattingUsesStandardRules)
{
    // The C99 formats the core relies on must work with the Windows runtime too.
    char *s = str_printf("%zu %llu %s", static_cast<size_t>(1) << 40, 1ull << 63, "x");
    EXPECT_STREQ(s, "1099511627776 9223372036854775808 x");
    mem_free(s);
    StrbufPtr b(strbuf_new());
    put_fmt(b.get(), "%lld", -1ll);
    EXPECT_STREQ(b->s, "-1");
}

}  // namespace
