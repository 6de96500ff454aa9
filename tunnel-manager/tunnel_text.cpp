/*
 * Converts text between UTF-16, UTF-8 and the ANSI code page, and stores it in fixed arrays or a
 * growing buffer. Conversions go through decode and encode, which return an empty text on failure;
 * text_append and the pointer form of text_copy end in the view form, which does the bounding.
 * text_file_read joins tfile_read with decode, trying strict UTF-8 before the ANSI code page
 * unless told otherwise. A WBuf has to start zeroed, takes any number of appends, and needs its
 * failed flag checked before the text is used and wbuf_free at the end.
 */
#include "tunnel-manager/tunnel_text.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <vector>

#include "tunnel-manager/tunnel_platform.h"
#include "utils/codepage_system.h"

namespace {

constexpr int CP_UTF8_NUMBER = 65001;
constexpr size_t KEY_VALUE_MAX = 2047;

// ASCII is folded without the C locale, so keywords compare the same everywhere. Surrogate halves
// stay as they are, which makes characters above U+FFFF compare case-sensitively.
char16_t fold(char16_t c)
{
    if (c < 0x80)
        return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
    if (c >= 0xD800 && c <= 0xDFFF)
        return c;
    return static_cast<char16_t>(std::towupper(static_cast<wint_t>(c)));
}

void set_message(char16_t *msg, size_t size, std::u16string_view text)
{
    if (msg)
        text_copy(msg, text, size);
}

std::u16string quoted_message(std::u16string_view before, const char16_t *path,
                              std::u16string_view after)
{
    std::u16string m(before);
    m += u'"';
    m += path;
    m += u'"';
    m += after;
    return m;
}

std::u16string decode(int codepage, unsigned flags, const char *bytes, size_t len, bool *ok)
{
    *ok = true;
    if (len == 0)
        return {};
    // One unit per input byte is enough: a three-byte UTF-8 sequence yields one unit and a
    // four-byte one yields two.
    std::vector<char16_t> out(len);
    size_t written = 0;
    if (cpsys_mb_to_wide(codepage, flags, bytes, len, out.data(), out.size(), &written) !=
        CpsysResult::Ok) {
        *ok = false;
        return {};
    }
    return std::u16string(out.data(), written);
}

std::string encode(int codepage, std::u16string_view text, size_t max_bytes)
{
    if (text.empty())
        return {};
    std::vector<char> out(text.size() * 4 + 4);
    size_t written = 0;
    if (cpsys_wide_to_mb(codepage, text.data(), text.size(), nullptr, out.data(), out.size(),
                         &written) != CpsysResult::Ok)
        return {};
    if (written > max_bytes) {
        // Cut before max_bytes without leaving half a character behind.
        size_t keep = 0;
        // The walk starts at the beginning because in a double-byte code page a byte alone does
        // not tell whether it leads or trails. With characters of 1, 2 and 3 bytes and max_bytes
        // 4, it passes offsets 1 and 3, stops because 3 + 3 exceeds 4, and keeps 3 bytes.
        for (size_t i = 0; i < max_bytes;) {
            auto b = static_cast<unsigned char>(out[i]);
            size_t n = 1;
            if (codepage == CP_UTF8_NUMBER)
                n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
            else if (cpsys_is_lead_byte(codepage, b))
                n = 2;
            if (i + n > max_bytes)
                break;
            i += n;
            keep = i;
        }
        written = keep;
    }
    return std::string(out.data(), written);
}

}  // namespace

size_t text_len(const char16_t *text)
{
    return text ? std::char_traits<char16_t>::length(text) : 0;
}

void text_copy(char16_t *dst, std::u16string_view src, size_t size)
{
    if (!dst || size == 0)
        return;
    size_t n = src.size() < size - 1 ? src.size() : size - 1;
    // memmove allows source and destination to overlap.
    std::memmove(dst, src.data(), n * sizeof(char16_t));
    dst[n] = 0;
}

void text_copy(char16_t *dst, const char16_t *src, size_t size)
{
    text_copy(dst, std::u16string_view(src ? src : u""), size);
}

void text_append(char16_t *dst, std::u16string_view src, size_t size)
{
    if (size == 0)
        return;
    size_t len = text_len(dst);
    // Nothing but the terminator would fit. Returning here also keeps size - len below from
    // wrapping around.
    if (len + 1 >= size)
        return;
    text_copy(dst + len, src, size - len);
}

bool text_is_space(char16_t c)
{
    return std::iswspace(static_cast<wint_t>(c)) != 0;
}

std::u16string_view text_trimmed(std::u16string_view text)
{
    while (!text.empty() && text_is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && text_is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

// Works in place and needs no size, since the result is never longer than the input.
void text_trim(char16_t *text)
{
    std::u16string_view t = text_trimmed(text);
    size_t n = t.size();
    std::memmove(text, t.data(), n * sizeof(char16_t));
    text[n] = 0;
}

bool text_equal_nocase(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (fold(a[i]) != fold(b[i]))
            return false;
    return true;
}

bool text_starts_nocase(std::u16string_view text, std::u16string_view prefix)
{
    return text.size() >= prefix.size() && text_equal_nocase(text.substr(0, prefix.size()), prefix);
}

int text_to_int(std::u16string_view text)
{
    size_t i = 0;
    while (i < text.size() && text_is_space(text[i]))
        i++;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
        negative = text[i++] == u'-';
    long long value = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; i++) {
        value = value * 10 + (text[i] - u'0');
        // Held one above INT_MAX so that long digit runs cannot overflow while INT_MIN stays
        // reachable: 99999999999 ends as 2147483647, and with a minus sign as -2147483648.
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        return static_cast<int>(-value < INT_MIN ? INT_MIN : -value);
    return static_cast<int>(value > INT_MAX ? INT_MAX : value);
}

std::u16string text_number(long long value)
{
    char digits[32];
    std::snprintf(digits, sizeof(digits), "%lld", value);
    return std::u16string(digits, digits + std::strlen(digits));
}

std::u16string ansi_to_wide(const char *bytes, size_t len)
{
    bool ok;
    return decode(cpsys_ansi_codepage(), 0, bytes, len, &ok);
}

std::u16string utf8_to_wide(const char *bytes, size_t len)
{
    bool ok;
    return decode(CP_UTF8_NUMBER, 0, bytes, len, &ok);
}

std::string wide_to_utf8(std::u16string_view text)
{
    return encode(CP_UTF8_NUMBER, text, SIZE_MAX);
}

std::string wide_to_ansi(std::u16string_view text, size_t max_bytes)
{
    return encode(cpsys_ansi_codepage(), text, max_bytes);
}

std::optional<std::u16string> text_file_read(const char16_t *path, bool ansi, char16_t *msg,
                                             size_t msg_size)
{
    std::string bytes;
    unsigned long error = 0;
    switch (tfile_read(path, TEXT_FILE_MAX, &bytes, &error)) {
    case TfileStatus::Ok:
        break;
    case TfileStatus::TooLarge:
        set_message(msg, msg_size, quoted_message(u"", path, u" is too large."));
        return std::nullopt;
    case TfileStatus::ReadFailed:
        set_message(msg, msg_size, quoted_message(u"Cannot read ", path, u"."));
        return std::nullopt;
    default:
        set_message(msg, msg_size,
                    quoted_message(u"Cannot open ", path, u" (error " + text_number(error) + u")."));
        return std::nullopt;
    }
    // The mark is skipped in ANSI mode too.
    size_t start = bytes.size() >= 3 && std::memcmp(bytes.data(), "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
    const char *data = bytes.data() + start;
    size_t len = bytes.size() - start;
    bool ok = false;
    std::u16string text;
    if (!ansi)
        text = decode(CP_UTF8_NUMBER, CPSYS_ERR_INVALID_CHARS, data, len, &ok);
    // ok starts false, so with ansi set this is the first and only decoding; otherwise it runs
    // after strict UTF-8 has failed. An empty file decodes successfully and returns an empty text,
    // not nullopt.
    if (!ok)
        text = decode(cpsys_ansi_codepage(), 0, data, len, &ok);
    // The raw bytes are zeroed once decoded, because releasing a string does not clear its memory.
    // The returned text is left to the caller.
    std::memset(bytes.data(), 0, bytes.size());
    set_message(msg, msg_size, u"");
    return text;
}

void wbuf_append(WBuf *buf, std::u16string_view text)
{
    // The extra one is the terminator. Appending 5 units to 10 needs room for 16; if that is
    // lacking, the capacity becomes 32.
    if (buf->length + text.size() + 1 > buf->capacity) {
        size_t capacity = (buf->length + text.size()) * 2 + 2;
        auto *grown = static_cast<char16_t *>(std::realloc(buf->data, capacity * sizeof(char16_t)));
        if (!grown) {
            // The old block stays valid and owned by the buffer. A later, shorter append may still
            // succeed, so failed is what tells that a piece is absent.
            buf->failed = true;
            return;
        }
        buf->data = grown;
        buf->capacity = capacity;
    }
    std::memcpy(buf->data + buf->length, text.data(), text.size() * sizeof(char16_t));
    buf->length += text.size();
    buf->data[buf->length] = 0;
}

void wbuf_append_key_value(WBuf *buf, std::u16string_view key, std::u16string_view value)
{
    // A line break inside the value would end the line early and turn the rest into a line of its
    // own. The key is written as given.
    std::u16string v(value.substr(0, KEY_VALUE_MAX));
    for (char16_t &c : v)
        if (c == u'\r' || c == u'\n')
            c = u' ';
    wbuf_append(buf, key);
    wbuf_append(buf, u"=");
    wbuf_append(buf, v);
    wbuf_append(buf, u"\r\n");
}

void wbuf_free(WBuf *buf)
{
    // Zeroing the struct makes it ready for new appends and a second call harmless.
    std::free(buf->data);
    *buf = {};
}
