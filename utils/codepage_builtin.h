// The built-in code page tables (utils/codepage_builtin.cpp, generated). Each covers the top
// entries of its code page: 96 entries for bytes 0xA0 to 0xFF, 128 for 0x80 to 0xFF, 256 for all.
#pragma once

extern const char16_t codepage_iso8859_1[96];
extern const char16_t codepage_iso8859_2[96];
extern const char16_t codepage_iso8859_3[96];
extern const char16_t codepage_iso8859_4[96];
extern const char16_t codepage_iso8859_5[96];
extern const char16_t codepage_iso8859_6[96];
extern const char16_t codepage_iso8859_7[96];
extern const char16_t codepage_iso8859_8[96];
extern const char16_t codepage_iso8859_9[96];
extern const char16_t codepage_iso8859_10[96];
extern const char16_t codepage_iso8859_11[96];
extern const char16_t codepage_iso8859_13[96];
extern const char16_t codepage_iso8859_14[96];
extern const char16_t codepage_iso8859_15[96];
extern const char16_t codepage_iso8859_16[96];
extern const char16_t codepage_koi8_u[128];
extern const char16_t codepage_roman8[96];
extern const char16_t codepage_vscii[256];
extern const char16_t codepage_dec_mcs[96];
extern const char16_t codepage_mazovia[128];
