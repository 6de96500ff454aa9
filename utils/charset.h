// Code pages, UTF-8, character widths and the keyboard tables of the terminal window.
// Text in memory is UTF-16 (char16_t); a code page number is one of the CODEPAGE_ values below
// or a system code page from 1 to 65535.
#pragma once

#include <cstddef>
#include <cstdint>

#include "utils/marshal.h"

enum : int {
    CODEPAGE_UTF8 = 65001,
    CODEPAGE_BUILTIN = 65536,  // + row index: the row's built-in table
    CODEPAGE_FONT = -1,        // "Use font encoding"
    CODEPAGE_UNKNOWN = -2,     // unknown name, or a code page the system lacks
    CODEPAGE_MULTIBYTE = -3,   // a multibyte code page other than UTF-8
};

// Prefixes of the terminal's not-yet-translated bytes (high byte of a UTF-16-sized value).
enum : unsigned {
    CHARSET_LINE = 0xD800,
    CHARSET_VT100 = 0xD900,
    CHARSET_SCO = 0xDA00,
    CHARSET_OEM_DIRECT = 0xDC00,
    CHARSET_FONT_DIRECT = 0xDD00,
};

// A table value that names a byte to draw directly with the OEM font or the terminal font.
inline bool charset_is_direct(unsigned v)
{
    return (v & ~0x1FFu) == 0xDC00;
}

// Translation tables of one terminal window.
struct UnicodeData {
    bool font_is_dbcs;   // set by the window before charset_state_init
    int font_codepage;   // set by the window; 0 or less: the ANSI code page
    int line_codepage;
    char16_t sco_table[256];
    char16_t line_table[256];
    char16_t font_table[256];
    char16_t vt100_table[256];
    char16_t oem_table[256];
    unsigned char ctrl_table[256];
};

// The settings charset_state_init reads: LineCodePage and FontVTMode.
struct CharsetSettings {
    const char *line_codepage;  // a code page name; null or empty means UTF-8
    int font_vt_mode;           // 0 to 4, see FONT_VT_ below
};

enum : int {
    FONT_VT_XWINDOWS = 0,  // font has X Windows encoding
    FONT_VT_OEMANSI = 1,   // font in both ANSI and OEM modes
    FONT_VT_OEMONLY = 2,   // font in OEM mode only
    FONT_VT_POORMAN = 3,   // poor man's line drawing
    FONT_VT_UNICODE = 4,
};

// The code page table: display name of row 0 to 35, null for the closing row and beyond.
const char *codepage_table_name(int row);
int codepage_from_name(const char *name);
// May return a static buffer that the next call overwrites.
const char *codepage_name(int codepage);

// Appends UTF-16 units (2 bytes each, machine order) to the sink. False when the code page is
// unsupported or the system conversion fails.
bool codepage_decode_to_sink(ByteSink *sink, int codepage, const char *bytes, size_t len);
// Appends the text in the code page; characters it lacks become default_str (nothing when null).
bool codepage_encode_to_sink(ByteSink *sink, int codepage, const char16_t *text, size_t len,
                             const char *default_str);
// Mode 2 fills bytes 0 to 127, modes 0 and 1 all 256; modes 1 and 2 ask for glyphs of controls.
void codepage_fill_table(int codepage, char16_t *table, int mode);
bool codepage_is_lead_byte(int codepage, unsigned char byte);
// Builds the reverse map of a 256-entry table and registers it; one per code page.
void codepage_reverse_map_new(int codepage, const char16_t *table);

void charset_state_init(const CharsetSettings *settings, UnicodeData *ucs);

// UTF-8. Decoding error codes:
enum : int {
    UTF8_OK = 0,
    UTF8_STRAY_CONTINUATION = 1,
    UTF8_INVALID_LEAD = 2,
    UTF8_TRUNCATED = 3,
    UTF8_BAD_CONTINUATION = 4,  // the offending byte is left unread
    UTF8_OVERLONG = 5,
    UTF8_SURROGATE = 6,
    UTF8_TOO_LARGE = 7,
};
void put_utf8_char(ByteSink *sink, unsigned ch);
VT_SINK_FORWARD(put_utf8_char)
unsigned get_utf8_char(ByteSource *src, int *err = nullptr);
// Writes one unit, or a surrogate pair from 0x10000 up; returns the number of units.
size_t get_utf8_char_utf16(ByteSource *src, char16_t out[2], int *err = nullptr);
// New NUL-terminated strings (free with mem_free).
char16_t *utf8_to_wide(const char *s);
char *wide_to_utf8(const char16_t *s);

// Conversions through codepage_decode_to_sink / codepage_encode_to_sink; new NUL-terminated
// strings (free with mem_free), empty when the conversion is not possible.
char16_t *str_to_wide_cp(int codepage, const char *s);
char16_t *str_to_wide_cp_len(int codepage, const char *s, size_t len, size_t *out_len);
char *wide_to_str_cp(int codepage, const char16_t *s, const char *default_str);
char *wide_to_str_cp_len(int codepage, const char16_t *s, size_t len, const char *default_str,
                         size_t *out_len);
// Units before the terminating 0.
size_t wide_length(const char16_t *s);

// Display width by Unicode 16.0.0: 0, 1, 2, or -1 for a control character.
int char_width(unsigned c);
// As char_width, with East Asian ambiguous characters 2 wide.
int char_width_cjk(unsigned c);

// The compose key's pairs: the composed character, or -1.
int compose_lookup(unsigned a, unsigned b);
// The Cyrillic layout used while Caps Lock acts as a Cyrillic switch.
unsigned cyrillic_caps_translate(unsigned c);
