// Conversion between code pages and UTF-16: built-in tables and reverse maps here, system code
// pages through the platform's conversions.
#include <cstring>

#include "utils/charset.h"
#include "utils/charset_internal.h"
#include "utils/codepage_system.h"
#include "utils/memory.h"
#include "utils/strbuf.h"

namespace {

const size_t DECODE_STACK_UNITS = 1024;
const size_t ENCODE_STACK_BYTES = 2048;

// Tries the stack buffer first and turns to the heap only when the output does not fit. The sink
// gets data only after a whole conversion succeeds, so a failure adds nothing to it.
bool system_decode(ByteSink *sink, int codepage, const char *bytes, size_t len)
{
    char16_t stack[DECODE_STACK_UNITS];
    size_t n = 0;
    CpsysResult r = cpsys_mb_to_wide(codepage, 0, bytes, len, stack, DECODE_STACK_UNITS, &n);
    if (r == CpsysResult::Ok) {
        put_data(sink, stack, n * sizeof(char16_t));
        return true;
    }
    char16_t *heap = nullptr;
    size_t cap = 0;
    while (r == CpsysResult::ShortBuffer) {
        // Each retry converts from the start, so no old content is counted as used. The request
        // starts at 2048 units and doubles with the capacity.
        mem_grow(heap, cap, 0, cap ? cap * 2 : DECODE_STACK_UNITS * 2, true);
        r = cpsys_mb_to_wide(codepage, 0, bytes, len, heap, cap, &n);
    }
    if (r == CpsysResult::Ok)
        put_data(sink, heap, n * sizeof(char16_t));
    // Also reached with a null heap and a capacity of 0, when the first call failed outright.
    mem_wipe_free(heap, cap * sizeof(char16_t));
    return r == CpsysResult::Ok;
}

bool system_encode(ByteSink *sink, int codepage, const char16_t *text, size_t len,
                   const char *default_str)
{
    // UTF-8 takes no default character in the Win32 call. A null or empty default leaves the
    // choice to the system here, whereas map_encode drops the character.
    const char *defchar = nullptr;
    if (codepage != CODEPAGE_UTF8 && default_str && *default_str)
        defchar = default_str;
    char stack[ENCODE_STACK_BYTES];
    size_t n = 0;
    CpsysResult r = cpsys_wide_to_mb(codepage, text, len, defchar, stack, sizeof(stack), &n);
    if (r == CpsysResult::Ok) {
        put_data(sink, stack, n);
        return true;
    }
    char *heap = nullptr;
    size_t cap = 0;
    while (r == CpsysResult::ShortBuffer) {
        mem_grow(heap, cap, 0, cap ? cap * 2 : ENCODE_STACK_BYTES * 2, true);
        r = cpsys_wide_to_mb(codepage, text, len, defchar, heap, cap, &n);
    }
    if (r == CpsysResult::Ok)
        put_data(sink, heap, n);
    mem_wipe_free(heap, cap);
    return r == CpsysResult::Ok;
}

// Works one UTF-16 unit at a time. Reverse maps hold no surrogates, so a character outside the BMP
// yields the default string twice, once for each half.
void map_encode(ByteSink *sink, const ReverseMap *map, const char16_t *text, size_t len,
                const char *default_str)
{
    size_t deflen = default_str ? std::strlen(default_str) : 0;
    for (size_t i = 0; i < len; i++) {
        // 0 means "not in the map", so U+0000 itself takes the ASCII branch below and is still
        // written as a zero byte.
        unsigned char b = reverse_map_lookup(map, text[i]);
        if (b)
            put_byte(sink, b);
        else if (text[i] < 128)
            put_byte(sink, static_cast<unsigned char>(text[i]));
        else if (deflen)
            put_data(sink, default_str, deflen);
    }
}

}  // namespace

bool codepage_decode_to_sink(ByteSink *sink, int codepage, const char *bytes, size_t len)
{
    if (codepage >= 0 && codepage < CODEPAGE_BUILTIN) {
        // The platform call may report empty input as a failure, so it is answered here.
        if (len == 0)
            return true;
        return system_decode(sink, codepage, bytes, len);
    }
    const CodepageRow *row = codepage_builtin_row(codepage);
    if (!row)
        return false;
    // Bytes below this stand for themselves. With 96 entries it is 160, so 0x41 stays U+0041 and
    // 0xA0 reads entry 0.
    unsigned first = 256 - static_cast<unsigned>(row->table_size);
    char16_t chunk[512];
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        unsigned b = static_cast<unsigned char>(bytes[i]);
        chunk[n++] = b < first ? static_cast<char16_t>(b) : row->table[b - first];
        // Flushing as soon as the chunk is full keeps the next store in bounds; the remainder goes
        // out after the loop.
        if (n == sizeof(chunk) / sizeof(chunk[0])) {
            put_data(sink, chunk, sizeof(chunk));
            n = 0;
        }
    }
    if (n)
        put_data(sink, chunk, n * sizeof(char16_t));
    return true;
}

bool codepage_encode_to_sink(ByteSink *sink, int codepage, const char16_t *text, size_t len,
                             const char *default_str)
{
    // Comes before the code page is looked at, so empty text succeeds even for an unknown one.
    if (len == 0)
        return true;
    // A registered map wins over the system conversion, also for a system code page such as one
    // that charset_state_init registered.
    const ReverseMap *map = reverse_map_find(codepage);
    if (!map && codepage_builtin_row(codepage)) {
        char16_t table[256];
        // Mode 0 fills all 256 entries, as the map builder reads them all. The map keeps no
        // pointer to this local table.
        codepage_fill_table(codepage, table, 0);
        map = reverse_map_find_or_build(codepage, table);
    }
    if (map) {
        map_encode(sink, map, text, len, default_str);
        return true;
    }
    if (codepage < 0 || codepage >= CODEPAGE_BUILTIN)
        return false;
    return system_encode(sink, codepage, text, len, default_str);
}

void codepage_fill_table(int codepage, char16_t *table, int mode)
{
    // Mode 2 leaves entries 128 to 255 untouched, so the caller must set them.
    int count = mode == 2 ? 128 : 256;
    // Resolved before the tests below, so a system whose ANSI or OEM code page is UTF-8 takes the
    // UTF-8 branch.
    if (codepage == 0)
        codepage = cpsys_ansi_codepage();
    else if (codepage == 1)
        codepage = cpsys_oem_codepage();

    if (codepage == CODEPAGE_UTF8) {
        for (int b = 0; b < count; b++)
            table[b] = static_cast<char16_t>(b);
    } else if (codepage > 0 && codepage < CODEPAGE_BUILTIN) {
        // Without this flag an undefined byte could come back as some substitute and look like a
        // real mapping.
        unsigned flags = CPSYS_ERR_INVALID_CHARS;
        if (mode == 1 || mode == 2)
            flags |= CPSYS_USE_GLYPH_CHARS;
        for (int b = 0; b < count; b++) {
            char byte = static_cast<char>(b);
            char16_t out[2];
            size_t n = 0;
            // Each byte is decoded by itself; one that fails alone or gives more than one unit
            // becomes U+FFFD.
            if (cpsys_mb_to_wide(codepage, flags, &byte, 1, out, 2, &n) == CpsysResult::Ok && n == 1)
                table[b] = out[0];
            else
                table[b] = 0xFFFD;
        }
    } else if (const CodepageRow *row = codepage_builtin_row(codepage)) {
        int first = 256 - row->table_size;
        for (int b = 0; b < count; b++)
            table[b] = b < first ? static_cast<char16_t>(b) : row->table[b - first];
    } else {
        for (int b = 0; b < count; b++)
            table[b] = 0xFFFD;
    }
}

bool codepage_is_lead_byte(int codepage, unsigned char byte)
{
    if (codepage < 0 || codepage >= CODEPAGE_BUILTIN)
        return false;
    return cpsys_is_lead_byte(codepage, byte);
}

size_t wide_length(const char16_t *s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

char16_t *str_to_wide_cp_len(int codepage, const char *s, size_t len, size_t *out_len)
{
    StrbufPtr buf(strbuf_new());
    // A failed conversion gives an empty string, not null, so the caller cannot tell it from empty
    // input.
    if (!codepage_decode_to_sink(&buf->sink, codepage, s, len))
        strbuf_truncate(buf.get(), 0);
    size_t units = buf->len / sizeof(char16_t);
    // The extra unit holds the terminator. Zero units inside the text are kept, and only out_len
    // shows the full length then.
    char16_t *w = mem_new_array<char16_t>(units + 1);
    std::memcpy(w, buf->u, units * sizeof(char16_t));
    w[units] = 0;
    if (out_len)
        *out_len = units;
    return w;
}

char16_t *str_to_wide_cp(int codepage, const char *s)
{
    return str_to_wide_cp_len(codepage, s, std::strlen(s), nullptr);
}

char *wide_to_str_cp_len(int codepage, const char16_t *s, size_t len, const char *default_str,
                         size_t *out_len)
{
    StrbufPtr buf(strbuf_new());
    if (!codepage_encode_to_sink(&buf->sink, codepage, s, len, default_str))
        strbuf_truncate(buf.get(), 0);
    if (out_len)
        *out_len = buf->len;
    // The buffer's ownership goes from the smart pointer to the call that turns it into the
    // returned text.
    return strbuf_release_text(buf.release());
}

char *wide_to_str_cp(int codepage, const char16_t *s, const char *default_str)
{
    return wide_to_str_cp_len(codepage, s, wide_length(s), default_str, nullptr);
}
