// The text conversions that Filename needs: ANSI code page <-> wide <-> UTF-8.
// This portable version takes ISO-8859-1 as the ANSI code page (every byte is the code point of
// the same number), so it holds no tables and loses nothing in either direction within that
// range. Every result is new (mem_free) and never null.
#pragma once

// Each byte becomes one wide character.
wchar_t *conf_cp_ansi_to_wide(const char *ansi);
// Characters the code page cannot hold become "?".
char *conf_cp_wide_to_ansi(const wchar_t *wide);
// Malformed sequences become U+FFFD, one for each byte that cannot start or continue one.
wchar_t *conf_cp_utf8_to_wide(const char *utf8);
// Unpaired surrogates become U+FFFD.
char *conf_cp_wide_to_utf8(const wchar_t *wide);
