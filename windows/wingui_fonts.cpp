// The terminal window's fonts: the base font and its variants, the cell size, and the width of a
// character in cells.
#include <winsock2.h>
#include <windows.h>

#include "terminal/terminal.h"
#include "utils/charset.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/memory.h"
#include "windows/wingui_view_internal.h"
#include "windows/wingui.h"
#include "windows/wingui_view.h"

namespace {

// Builds and measures the fonts a terminal window draws with. fonts_create makes the base font,
// takes the cell size from it, and keeps underlined and bold versions only if they fit that cell;
// otherwise underline_mode and bold_mode tell the drawing code to imitate them. Other variants are
// made on demand by font_variant_create, with font_made recording each attempt. wintw_char_width
// measures with these fonts, so fonts_create has to come first, and fonts_delete releases them.
HICON trust_icon;

int font_quality(int setting)
{
    switch (setting) {
    case 1: return ANTIALIASED_QUALITY;
    case 2: return NONANTIALIASED_QUALITY;
    case 3: return CLEARTYPE_QUALITY;
    default: return DEFAULT_QUALITY;
    }
}

// face points into the font setting or at a literal and is not copied, so use the struct while the
// setting is unchanged.
struct FontParams {
    int normal_weight, bold_weight;
    int charset;
    int quality;
    const char *face;
};

FontParams font_params(WinGuiSeat *wgs)
{
    const FontSetting *fs = conf_get_font(wgs->conf, CONF_Font);
    FontParams p;
    // When the configured font is already bold, bold text moves up to FW_HEAVY so that the two can
    // still differ.
    p.normal_weight = fs->bold ? FW_BOLD : FW_DONTCARE;
    p.bold_weight = fs->bold ? FW_HEAVY : FW_BOLD;
    p.charset = fs->charset;
    p.quality = font_quality(conf_get_int(wgs->conf, CONF_FontQuality));
    p.face = fs->name ? fs->name : "";
    return p;
}

HFONT make_font(const FontParams &p, int height, int width, int weight, bool underline,
                int charset)
{
    return CreateFontA(height, width, 0, 0, weight, FALSE, underline, FALSE, charset,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, p.quality,
                       FIXED_PITCH | FF_DONTCARE, p.face);
}

// Whether an underlined space puts any lit pixel down the middle column of a cell.
bool underline_is_drawn(WinGuiSeat *wgs, HDC dc, HFONT font)
{
    // A missing font or an unmeasured cell counts as no underline, which makes the caller draw it
    // by hand.
    if (!font || wgs->cell_width <= 0 || wgs->cell_height <= 0)
        return false;
    HDC und_dc = CreateCompatibleDC(dc);
    HBITMAP und_bm = CreateCompatibleBitmap(dc, wgs->cell_width, wgs->cell_height);
    HGDIOBJ und_oldbm = SelectObject(und_dc, und_bm);
    SelectObject(und_dc, font);
    SetTextAlign(und_dc, TA_TOP | TA_LEFT | TA_NOUPDATECP);
    SetTextColor(und_dc, RGB(255, 255, 255));
    SetBkColor(und_dc, RGB(0, 0, 0));
    SetBkMode(und_dc, OPAQUE);
    // A space has no ink of its own, so any lit pixel in the white-on-black bitmap must come from
    // the underline. An underline outside the cell height does not show up and counts as absent.
    ExtTextOutA(und_dc, 0, 0, ETO_OPAQUE, nullptr, " ", 1, nullptr);
    bool lit = false;
    int col = wgs->cell_width / 2;
    for (int i = 0; i < wgs->cell_height && !lit; i++) {
        COLORREF c = GetPixel(und_dc, col, i);
        if (c != CLR_INVALID && c != RGB(0, 0, 0))
            lit = true;
    }
    SelectObject(und_dc, und_oldbm);
    DeleteObject(und_bm);
    DeleteDC(und_dc);
    return lit;
}

// Height * 256 + cell width of a font, or `missing` when it does not exist or cannot be measured.
int font_key(WinGuiSeat *wgs, HDC dc, HFONT font, int missing)
{
    if (!font)
        return missing;
    TEXTMETRICA tm;
    // The font stays selected in dc on return. Equal keys mean equal cell sizes: height 16 and
    // width 8 give 16 * 256 + 8 = 4104.
    SelectObject(dc, font);
    if (!GetTextMetricsA(dc, &tm))
        return missing;
    return tm.tmHeight * 256 + font_cell_width(wgs, dc, &tm);
}

int font_codepage_of(int charset)
{
    if (charset == OEM_CHARSET)
        return static_cast<int>(GetOEMCP());
    CHARSETINFO info;
    // With TCI_SRCCHARSET the charset number itself travels in the pointer argument; it is not an
    // address.
    if (TranslateCharsetInfo(reinterpret_cast<DWORD *>(static_cast<uintptr_t>(charset)), &info,
                             TCI_SRCCHARSET))
        return static_cast<int>(info.ciACP);
    return -1;
}

}  // namespace

// The icon remains owned here. It is null until fonts_create loads it, and a later fonts_create or
// fonts_delete destroys it, so callers should fetch it for each use.
HICON wgs_trust_sigil_icon()
{
    return trust_icon;
}

void cursor_settings_refresh(WinGuiSeat *wgs)
{
    wgs->cursor_type = conf_get_int(wgs->conf, CONF_CurType);
    wgs->vt_mode = conf_get_int(wgs->conf, CONF_FontVTMode);
}

// Besides returning the width, this sets font_varpitch and font_dualwidth when the font is
// variable-pitch; it never clears them.
int font_cell_width(WinGuiSeat *wgs, HDC dc, const TEXTMETRICA *tm)
{
    if (!(tm->tmPitchAndFamily & TMPF_FIXED_PITCH))
        return tm->tmAveCharWidth;
    // The pitch bit set means a variable-pitch font.
    wgs->font_dualwidth = true;
    wgs->font_varpitch = true;
    ABCFLOAT widths[10];
    // For a variable-pitch font the cell is as wide as the widest digit, each rounded to the
    // nearest pixel. Wider letters can overflow it, but using the maximum width would spread the
    // text out, so that is just the fallback.
    if (GetCharABCWidthsFloatA(dc, '0', '9', widths)) {
        int best = 0;
        for (const ABCFLOAT &w : widths) {
            int width = static_cast<int>(w.abcfA + 0.5f + w.abcfB + w.abcfC);
            if (width > best)
                best = width;
        }
        return best;
    }
    return tm->tmMaxCharWidth;
}

// A zero width or height means that the cell size is to be taken from the font; with both given,
// the font is made to fit them.
void fonts_create(WinGuiSeat *wgs, int width, int height)
{
    for (int i = 0; i < WGS_FONT_VARIANTS; i++) {
        wgs->fonts[i] = nullptr;
        wgs->font_made[i] = false;
    }
    int bold_as = conf_get_int(wgs->conf, CONF_BoldAsColour);
    // Bit 0 asks for a bold font and bit 1 for brighter colours, so 3 asks for both. Mode 2 is a
    // real bold font, 1 overstriking and 0 neither.
    wgs->bold_mode = (bold_as & 1) ? 2 : 0;
    wgs->underline_mode = 1;
    wgs->bold_colours = (bold_as & 2) != 0;
    wgs->font_varpitch = false;
    wgs->font_dualwidth = false;

    FontParams p = font_params(wgs);
    const FontSetting *fs = conf_get_font(wgs->conf, CONF_Font);
    HDC dc = GetDC(wgs->term_hwnd);

    if (height) {
        wgs->cell_height = height;
    } else {
        wgs->cell_height = fs->height;
        // A positive setting is in points. 10 points at 96 dpi becomes -13, where the minus sign
        // makes CreateFont read it as character height without internal leading.
        if (wgs->cell_height > 0)
            wgs->cell_height = -MulDiv(wgs->cell_height, GetDeviceCaps(dc, LOGPIXELSY), 72);
    }
    wgs->cell_width = width;

    wgs->fonts[0] = make_font(p, wgs->cell_height, wgs->cell_width, p.normal_weight, false,
                              p.charset);
    SelectObject(dc, wgs->fonts[0]);
    TEXTMETRICA tm;
    // Failed metrics become zeros, so the values derived from them are at least defined; code that
    // divides by the cell size checks for zero.
    if (!GetTextMetricsA(dc, &tm))
        mem_wipe(&tm, sizeof(tm));
    OUTLINETEXTMETRICA otm;
    otm.otmSize = sizeof(otm);
    // An outline font states its strikeout height above the baseline. Other fonts get a row 3/8 of
    // the ascent above it: ascent 13 gives 13 - 39 / 8 = 9.
    if (GetOutlineTextMetricsA(dc, sizeof(otm), &otm))
        wgs->strike_row = tm.tmAscent - otm.otmsStrikeoutPosition;
    else
        wgs->strike_row = tm.tmAscent - tm.tmAscent * 3 / 8;
    GetObjectW(wgs->fonts[0], sizeof(LOGFONTW), &wgs->ime_logfont);

    wgs->font_varpitch = (tm.tmPitchAndFamily & TMPF_FIXED_PITCH) != 0;
    wgs->font_dualwidth = wgs->font_varpitch || tm.tmAveCharWidth != tm.tmMaxCharWidth;

    if (!width || !height) {
        // From here on the cell height is positive, which CreateFont takes as full cell height, so
        // the variants are matched to the measured cell.
        wgs->cell_height = tm.tmHeight;
        wgs->cell_width = font_cell_width(wgs, dc, &tm);
    }

    int cp = font_codepage_of(tm.tmCharSet);
    wgs->ucsdata.font_codepage = cp;
    CPINFO cpinfo;
    wgs->ucsdata.font_is_dbcs = cp > 0 && GetCPInfo(static_cast<UINT>(cp), &cpinfo) &&
                                cpinfo.MaxCharSize > 1;

    wgs->fonts[FONT_UNDERLINE] = make_font(p, wgs->cell_height, wgs->cell_width,
                                           p.normal_weight, true, p.charset);
    // Some underlined fonts put the line below the cell or draw none; mode 0 makes
    // do_text_internal draw it at underline_row instead.
    if (!underline_is_drawn(wgs, dc, wgs->fonts[FONT_UNDERLINE])) {
        wgs->underline_mode = 0;
        if (wgs->fonts[FONT_UNDERLINE])
            DeleteObject(wgs->fonts[FONT_UNDERLINE]);
        wgs->fonts[FONT_UNDERLINE] = nullptr;
    }

    if (wgs->bold_mode == 2)
        wgs->fonts[FONT_BOLD] = make_font(p, wgs->cell_height, wgs->cell_width, p.bold_weight,
                                          false, p.charset);

    // One row below the baseline, held to the last row of the cell when the descent is too small.
    wgs->underline_row = tm.tmAscent + 1;
    if (wgs->underline_row >= wgs->cell_height)
        wgs->underline_row = wgs->cell_height - 1;

    int base_key = font_key(wgs, dc, wgs->fonts[0], 0);
    int bold_key = font_key(wgs, dc, wgs->fonts[FONT_BOLD], -1);
    int und_key = font_key(wgs, dc, wgs->fonts[FONT_UNDERLINE], -2);
    if (wgs->fonts[FONT_UNDERLINE] && und_key != base_key) {
        wgs->underline_mode = 0;
        DeleteObject(wgs->fonts[FONT_UNDERLINE]);
        wgs->fonts[FONT_UNDERLINE] = nullptr;
    }
    // A bold font of another size would break the column grid, so bold falls back to overstriking
    // the normal font.
    if (wgs->fonts[FONT_BOLD] && bold_key != base_key) {
        wgs->bold_mode = 1;
        DeleteObject(wgs->fonts[FONT_BOLD]);
        wgs->fonts[FONT_BOLD] = nullptr;
    }
    SelectObject(dc, GetStockObject(SYSTEM_FONT));
    ReleaseDC(wgs->term_hwnd, dc);

    if (trust_icon)
        DestroyIcon(trust_icon);
    trust_icon = static_cast<HICON>(LoadImageW(wingui_instance, MAKEINTRESOURCEW(200), IMAGE_ICON,
                                               2 * wgs->cell_width, wgs->cell_height, 0));

    // Marked as made even where the pointer is null, or font_variant_create would bring back a
    // font that was just rejected.
    wgs->font_made[0] = wgs->font_made[FONT_BOLD] = wgs->font_made[FONT_UNDERLINE] = true;

    // Comes last because the font's code page and double-byte flag have to be in ucsdata already.
    CharsetSettings cs;
    cs.line_codepage = conf_get_str(wgs->conf, CONF_LineCodePage);
    cs.font_vt_mode = conf_get_int(wgs->conf, CONF_FontVTMode);
    charset_state_init(&cs, &wgs->ucsdata);
}

// Does nothing for a variant outside the range or already tried. A failed creation is recorded as
// well and leaves a null font, which the caller must check for.
void font_variant_create(WinGuiSeat *wgs, int variant)
{
    if (variant >= FONT_MAXNO || variant < 0 || wgs->font_made[variant])
        return;
    int basic = variant & ~(FONT_BOLD | FONT_UNDERLINE);
    // The plain version is made first, ready as a fallback. It has neither style bit, so the
    // recursion is one level deep.
    if (basic != variant)
        font_variant_create(wgs, basic);

    FontParams p = font_params(wgs);
    int w = wgs->cell_width;
    if (variant & FONT_WIDE)
        w *= 2;
    if (variant & FONT_NARROW)
        w = (w + 1) / 2;
    int h = wgs->cell_height;
    if (variant & FONT_HIGH)
        h *= 2;
    wgs->fonts[variant] = make_font(p, h, w, (variant & FONT_BOLD) ? p.bold_weight : p.normal_weight,
                                    (variant & FONT_UNDERLINE) != 0,
                                    (variant & FONT_OEM) ? OEM_CHARSET : p.charset);
    wgs->font_made[variant] = true;
}

void fonts_delete(WinGuiSeat *wgs)
{
    for (int i = 0; i < WGS_FONT_VARIANTS; i++) {
        if (wgs->fonts[i])
            DeleteObject(wgs->fonts[i]);
        // Clearing both arrays makes a second call harmless and lets variants be made again.
        wgs->fonts[i] = nullptr;
        wgs->font_made[i] = false;
    }
    if (trust_icon)
        DestroyIcon(trust_icon);
    trust_icon = nullptr;
}

// Returns the number of cells a character takes, 0 included. If neither the pitch nor the metrics
// suggest mixed widths, everything is one cell and nothing is measured.
int wintw_char_width(TermWin *tw, int uc)
{
    WinGuiSeat *wgs = wgs_from_termwin(tw);
    if (!wgs->font_dualwidth)
        return 1;

    unsigned c = static_cast<unsigned>(uc);
    // Characters of these three sets are first mapped through their tables, and the result decides
    // how they are measured.
    switch (c & 0xFFFFFF00u) {
    case CHARSET_LINE: c = wgs->ucsdata.line_table[c & 0xFF]; break;
    case CHARSET_VT100: c = wgs->ucsdata.vt100_table[c & 0xFF]; break;
    case CHARSET_SCO: c = wgs->ucsdata.sco_table[c & 0xFF]; break;
    default: break;
    }

    HDC dc = GetDC(wgs->term_hwnd);
    int ibuf = 0;
    if (!charset_is_direct(c)) {
        // Printable ASCII is always one cell, even if a variable-pitch font draws it wider.
        if (c >= 0x20 && c <= 0x7E) {
            ReleaseDC(wgs->term_hwnd, dc);
            return 1;
        }
        SelectObject(dc, wgs->fonts[0]);
        if (!GetCharWidth32W(dc, c, c, &ibuf) && !GetCharWidthW(dc, c, c, &ibuf))
            ibuf = 0;
    } else {
        unsigned low = c & 0xFF;
        if (wgs->ucsdata.font_is_dbcs || (low >= 0x20 && low <= 0x7E)) {
            ReleaseDC(wgs->term_hwnd, dc);
            return 1;
        }
        HFONT font = wgs->fonts[0];
        if ((c & ~0xFFu) == CHARSET_OEM_DIRECT) {
            // The OEM variant may not exist yet, as it is made on demand.
            font_variant_create(wgs, FONT_OEM);
            font = wgs->fonts[FONT_OEM];
        }
        if (font) {
            SelectObject(dc, font);
            if (!GetCharWidth32A(dc, low, low, &ibuf) && !GetCharWidthA(dc, low, low, &ibuf))
                ibuf = 0;
        }
    }
    SelectObject(dc, GetStockObject(SYSTEM_FONT));
    ReleaseDC(wgs->term_hwnd, dc);
    if (wgs->cell_width <= 0)
        return 1;
    // Rounds to whole cells, with the halfway case going down. For an 8-pixel cell, width 12 gives
    // (4 + 12 - 1) / 8 = 1, width 13 gives 2, and width 4 or less gives 0.
    return (wgs->cell_width / 2 + ibuf - 1) / wgs->cell_width;
}
