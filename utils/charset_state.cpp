// The translation tables of a terminal window, rebuilt from its line code page, its line-drawing
// mode and its font's code page.
#include <cstring>

#include "utils/charset.h"
#include "utils/charset_internal.h"
#include "utils/codepage_system.h"

namespace {

// DEC special graphics for bytes 0x60 to 0x7F.
const char16_t dec_graphics[32] = {
    0x2666, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1,
    0x2424, 0x240B, 0x2518, 0x2510, 0x250C, 0x2514, 0x253C, 0x23BA,
    0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C, 0x2524, 0x2534, 0x252C,
    0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7, 0x0020,
};

// Plain ASCII stand-ins for U+00A0 to U+00FF, for DEC graphics 0x60 to 0x7E and for the SCO
// set's bytes 0x80 to 0xFF.
const char latin1_poorman[] =
    " !cL.Y|S\"Ca<--R~o+23'u|.,1o>///?AAAAAAACEEEEIIIIDNOOOOOxOUUUUYPBaaaaaaaceeeeiiiionooooo/ouuuuypy";
const char vt100_poorman[] = "*#****o~**+++++-----++++|****L.";
const char sco_poorman[] =
    "CueaaaaceeeiiiAAE**ooouuyOUc$YPsaiounNao?++**!<>###||||++||++++++--|-+||++--|-+----++++++++##"
    "||#aBTPEsyt******EN=+><++-=... n2* ";
static_assert(sizeof(latin1_poorman) == 96 + 1);
static_assert(sizeof(vt100_poorman) == 31 + 1);
static_assert(sizeof(sco_poorman) == 128 + 1);

// The first position of v in t, searching 32 to 255 and then 0 to 31; -1 when absent.
int search_table(const char16_t *t, char16_t v)
{
    for (int i = 32; i < 256 + 32; i++)
        if (t[i & 0xFF] == v)
            return i & 0xFF;
    return -1;
}

// Entries of dst that are not yet direct and are found in src become prefix + position.
void map_direct(char16_t *dst, const char16_t *src, unsigned prefix)
{
    for (int b = 0; b < 256; b++) {
        if (charset_is_direct(dst[b]))
            continue;
        int pos = search_table(src, dst[b]);
        if (pos >= 0)
            dst[b] = static_cast<char16_t>(prefix + static_cast<unsigned>(pos));
    }
}

void poorman(char16_t *table, int from, int to, const char *text)
{
    for (int b = from; b <= to; b++)
        if (!charset_is_direct(table[b]))
            table[b] = static_cast<char16_t>(CHARSET_FONT_DIRECT +
                                             static_cast<unsigned char>(text[b - from]));
}

}  // namespace

void charset_state_init(const CharsetSettings *settings, UnicodeData *ucs)
{
    ucs->line_codepage = codepage_from_name(settings->line_codepage);
    if (ucs->font_codepage <= 0) {
        ucs->font_codepage = 0;
        ucs->font_is_dbcs = false;
    }
    int mode = settings->font_vt_mode;

    if (mode == FONT_VT_OEMONLY) {
        ucs->font_codepage = 437;
        ucs->font_is_dbcs = false;
        if (ucs->line_codepage <= 0)
            ucs->line_codepage = cpsys_ansi_codepage();
    } else if (ucs->line_codepage <= 0) {
        ucs->line_codepage = ucs->font_codepage;
    }

    // The font's own characters.
    if (ucs->font_is_dbcs || ucs->font_codepage == 0) {
        codepage_fill_table(ucs->font_codepage, ucs->font_table, 2);
        for (int b = 128; b < 256; b++)
            ucs->font_table[b] = static_cast<char16_t>(CHARSET_FONT_DIRECT + b);
    } else {
        codepage_fill_table(ucs->font_codepage, ucs->font_table, 1);
        if (ucs->font_codepage == 437)
            ucs->font_table[0] = ucs->font_table[255] = 0xFFFF;
    }

    // An X Windows encoded font holds the line-drawing glyphs from position 1.
    if (mode == FONT_VT_XWINDOWS)
        std::memcpy(ucs->font_table + 1, dec_graphics, sizeof(dec_graphics));

    codepage_fill_table(1, ucs->oem_table, 1);
    if (mode == FONT_VT_XWINDOWS || mode == FONT_VT_OEMANSI)
        std::memcpy(ucs->sco_table, ucs->oem_table, sizeof(ucs->sco_table));
    else
        codepage_fill_table(437, ucs->sco_table, 1);

    bool line_filled = false;
    if (ucs->line_codepage == ucs->font_codepage &&
        (ucs->font_is_dbcs || mode == FONT_VT_POORMAN || ucs->font_codepage == 0)) {
        for (int b = 0; b < 256; b++)
            ucs->line_table[b] = static_cast<char16_t>(
                (b < 32 || b == 127) ? b : CHARSET_FONT_DIRECT + b);
    } else {
        codepage_fill_table(ucs->line_codepage, ucs->line_table, 0);
        line_filled = true;
    }

    std::memcpy(ucs->vt100_table, ucs->line_table, sizeof(ucs->vt100_table));
    ucs->vt100_table[0x5F] = 0x0020;
    std::memcpy(ucs->vt100_table + 0x60, dec_graphics, sizeof(dec_graphics));

    if (line_filled && ucs->line_codepage != CODEPAGE_UTF8)
        reverse_map_find_or_build(ucs->line_codepage, ucs->line_table);

    for (int b = 0; b < 256; b++) {
        char16_t v = ucs->line_table[b];
        ucs->ctrl_table[b] = (v < 0x20 || (v >= 0x7F && v <= 0x9F)) ? static_cast<unsigned char>(b)
                                                                     : 0xFF;
    }

    bool oem_font = mode == FONT_VT_XWINDOWS || mode == FONT_VT_OEMANSI;
    if (oem_font)
        map_direct(ucs->sco_table, ucs->oem_table, CHARSET_OEM_DIRECT);
    map_direct(ucs->line_table, ucs->font_table, CHARSET_FONT_DIRECT);
    map_direct(ucs->sco_table, ucs->font_table, CHARSET_FONT_DIRECT);
    map_direct(ucs->vt100_table, ucs->font_table, CHARSET_FONT_DIRECT);
    if (oem_font) {
        map_direct(ucs->line_table, ucs->oem_table, CHARSET_OEM_DIRECT);
        map_direct(ucs->vt100_table, ucs->oem_table, CHARSET_OEM_DIRECT);
    }

    if (ucs->font_is_dbcs && ucs->line_codepage != ucs->font_codepage)
        ucs->line_table[0x5C] = CHARSET_OEM_DIRECT + 0x5C;

    if (mode == FONT_VT_UNICODE)
        return;

    // Characters the fonts cannot show become plain ASCII drawn through the font.
    for (int b = 0xA0; b < 256; b++) {
        char16_t v = ucs->line_table[b];
        if (!charset_is_direct(v) && v >= 0xA0 && v <= 0xFF)
            ucs->line_table[b] = static_cast<char16_t>(
                CHARSET_FONT_DIRECT + static_cast<unsigned char>(latin1_poorman[v - 0xA0]));
    }
    poorman(ucs->vt100_table, 0x60, 0x7E, vt100_poorman);
    poorman(ucs->sco_table, 0x80, 0xFF, sco_poorman);
}
