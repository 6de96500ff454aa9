// Code page services of the system: the Win32 national-language calls.
#include <winsock2.h>
#include <windows.h>

#include <climits>

#include "utils/codepage_system.h"

int cpsys_ansi_codepage()
{
    return static_cast<int>(GetACP());
}

int cpsys_oem_codepage()
{
    return static_cast<int>(GetOEMCP());
}

bool cpsys_is_valid(int codepage)
{
    // The range is tested before the cast, so a negative number can't turn into a large UINT.
    return codepage > 0 && codepage <= 65535 && IsValidCodePage(static_cast<UINT>(codepage));
}

int cpsys_max_char_size(int codepage)
{
    CPINFO info;
    if (!GetCPInfo(static_cast<UINT>(codepage), &info))
        return 0;
    return static_cast<int>(info.MaxCharSize);
}

bool cpsys_is_lead_byte(int codepage, unsigned char byte)
{
    return IsDBCSLeadByteEx(static_cast<UINT>(codepage), byte);
}

// Reads the thread's last error, so it must run straight after the failed conversion, before
// another system call can replace the value.
static CpsysResult last_error_result()
{
    return GetLastError() == ERROR_INSUFFICIENT_BUFFER ? CpsysResult::ShortBuffer
                                                       : CpsysResult::Failed;
}

CpsysResult cpsys_mb_to_wide(int codepage, unsigned flags, const char *bytes, size_t len,
                             char16_t *out, size_t cap, size_t *written)
{
    // The Win32 calls take an int length and treat 0 as an error, so empty input comes back as
    // Failed with *written untouched.
    if (len > INT_MAX || len == 0)
        return CpsysResult::Failed;
    DWORD wflags = 0;
    if (flags & CPSYS_ERR_INVALID_CHARS)
        wflags |= MB_ERR_INVALID_CHARS;
    if (flags & CPSYS_USE_GLYPH_CHARS)
        wflags |= MB_USEGLYPHCHARS;
    // With cap 0 the system stores nothing and returns the size needed, so the result is Ok and
    // *written holds that size.
    int room = cap > INT_MAX ? INT_MAX : static_cast<int>(cap);
    int n = MultiByteToWideChar(static_cast<UINT>(codepage), wflags, bytes, static_cast<int>(len),
                                reinterpret_cast<wchar_t *>(out), room);
    if (n <= 0)
        return last_error_result();
    *written = static_cast<size_t>(n);
    return CpsysResult::Ok;
}

CpsysResult cpsys_wide_to_mb(int codepage, const char16_t *text, size_t len,
                             const char *default_char, char *out, size_t cap, size_t *written)
{
    if (len > INT_MAX || len == 0)
        return CpsysResult::Failed;
    int room = cap > INT_MAX ? INT_MAX : static_cast<int>(cap);
    // A null default_char means the system's own substitute. For UTF-8 the system refuses a
    // non-null one, which ends as Failed.
    int n = WideCharToMultiByte(static_cast<UINT>(codepage), 0,
                                reinterpret_cast<const wchar_t *>(text), static_cast<int>(len), out,
                                room, default_char, nullptr);
    if (n <= 0)
        return last_error_result();
    *written = static_cast<size_t>(n);
    return CpsysResult::Ok;
}
