// Wide-text helpers of the tunnel manager: bounded copies, trimming, a growable buffer, and the
// whole-file reader with its byte-order mark and code-page fallback. Text is UTF-16.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

inline constexpr size_t TEXT_FILE_MAX = 16777216;

size_t text_len(const char16_t *text);
// Copies at most size-1 units and terminates; a null source counts as empty; size 0 does nothing.
void text_copy(char16_t *dst, const char16_t *src, size_t size);
void text_copy(char16_t *dst, std::u16string_view src, size_t size);
// Appends what fits; a full buffer stays as it is.
void text_append(char16_t *dst, std::u16string_view src, size_t size);
void text_trim(char16_t *text);
std::u16string_view text_trimmed(std::u16string_view text);
bool text_is_space(char16_t c);
// Case-insensitive comparison of whole texts, and of a prefix.
bool text_equal_nocase(std::u16string_view a, std::u16string_view b);
bool text_starts_nocase(std::u16string_view text, std::u16string_view prefix);
// Leading blanks, an optional sign and digits, as the runtime's _wtoi; anything else gives 0.
int text_to_int(std::u16string_view text);
std::u16string text_number(long long value);

std::u16string ansi_to_wide(const char *bytes, size_t len);
std::u16string utf8_to_wide(const char *bytes, size_t len);  // invalid sequences replaced
std::string wide_to_utf8(std::u16string_view text);
// Into the ANSI code page, at most max_bytes bytes.
std::string wide_to_ansi(std::u16string_view text, size_t max_bytes);

// The whole file as text: a UTF-8 byte-order mark is skipped; with ansi off the bytes are strict
// UTF-8, else (and when that fails) the ANSI code page. Empty with the message on failure.
std::optional<std::u16string> text_file_read(const char16_t *path, bool ansi, char16_t *msg,
                                             size_t msg_size);

// A growable text; a growth that fails drops the text and sets failed.
struct WBuf {
    char16_t *data;
    size_t length;
    size_t capacity;
    bool failed;
};
void wbuf_append(WBuf *buf, std::u16string_view text);
// key, "=", the value with CR and LF as blanks cut to 2047 units, CRLF.
void wbuf_append_key_value(WBuf *buf, std::u16string_view key, std::u16string_view value);
void wbuf_free(WBuf *buf);
