// The platform's own code page conversions: the Win32 calls in the Windows build
// (windows/codepage_system.cpp), iconv on other hosts (utils/codepage_system_iconv.cpp).
#pragma once

#include <cstddef>

enum : unsigned {
    CPSYS_ERR_INVALID_CHARS = 1,  // fail on a byte sequence the code page does not define
    CPSYS_USE_GLYPH_CHARS = 2,    // glyphs instead of control characters
};

enum class CpsysResult {
    Ok,
    ShortBuffer,  // the output did not fit; nothing useful was written
    Failed,
};

int cpsys_ansi_codepage();
int cpsys_oem_codepage();
bool cpsys_is_valid(int codepage);
// The longest byte sequence of one character (1 for a single-byte code page).
int cpsys_max_char_size(int codepage);
bool cpsys_is_lead_byte(int codepage, unsigned char byte);

// Converts len bytes into at most cap units; *written gets the unit count on Ok.
CpsysResult cpsys_mb_to_wide(int codepage, unsigned flags, const char *bytes, size_t len,
                             char16_t *out, size_t cap, size_t *written);
// Converts len units into at most cap bytes; default_char (a NUL-terminated string) replaces
// characters the code page lacks, or the system's own default when null.
CpsysResult cpsys_wide_to_mb(int codepage, const char16_t *text, size_t len,
                             const char *default_char, char *out, size_t cap, size_t *written);
