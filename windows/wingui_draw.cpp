// Drawing the terminal's cells: runs of text with their attributes, the cursor, the trust sigil,
// and the repaint on WM_PAINT.
#include <winsock2.h>
#include <windows.h>

#include <vector>

#include "terminal/bidi.h"
#include "terminal/terminal.h"
#include "utils/charset.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/fatal.h"
#include "windows/wingui_view_internal.h"
#include "windows/wingui.h"
#include "windows/wingui_view.h"

namespace {

// Turns the terminal's cell-based drawing calls into GDI output. wintw_begin_draw puts a device
// context in wgs->wintw_hdc and wintw_end_draw clears it; the text, cursor and sigil calls between
// them draw on it, and wgs_on_paint lends its own paint context through the same field. Text goes
// from wintw_draw_text to do_text_internal, which settles font, colours and advances, then to
// draw_piece, which picks a byte, wide or glyph call by character range. Cell positions become
// pixels through the cell size and the text_left and text_top margins.
bool is_high_surrogate(unsigned c) { return c >= 0xD800 && c < 0xDC00; }
bool is_low_surrogate(unsigned c) { return c >= 0xDC00 && c < 0xE000; }

// Writes *units only when it returns true, so callers may read it only then. A surrogate pair cut
// off by the end of the text is not matched, because avail bounds the look-ahead.
bool is_variation_selector(const wchar_t *p, int avail, int *units)
{
    if (avail >= 1) {
        unsigned c = p[0];
        if ((c >= 0x180B && c <= 0x180D) || (c >= 0xFE00 && c <= 0xFE0F)) {
            *units = 1;
            return true;
        }
    }
    if (avail >= 2 && is_high_surrogate(p[0]) && is_low_surrogate(p[1])) {
        // For example DB40 DD00 gives 0x10000 + (0x340 << 10) + 0x100 = 0xE0100, the first
        // selector of the supplementary range.
        unsigned c = 0x10000 + ((p[0] - 0xD800u) << 10) + (p[1] - 0xDC00u);
        if (c >= 0xE0100 && c <= 0xE01EF) {
            *units = 2;
            return true;
        }
    }
    return false;
}

// Units of the cluster starting at text[i]: a character (or surrogate pair) and the variation
// selectors that follow it.
int cluster_length(const wchar_t *text, int len, int i)
{
    // Starting at 1 makes a lone surrogate a cluster of its own and guarantees that callers
    // looping over clusters advance.
    int n = 1;
    if (i + 1 < len && is_high_surrogate(text[i]) && is_low_surrogate(text[i + 1]))
        n = 2;
    int vs;
    // Several selectors in a row all join the cluster: a surrogate pair followed by FE0F gives 2 +
    // 1 = 3 units.
    while (i + n < len && is_variation_selector(text + i + n, len - i - n, &vs))
        n += vs;
    return n;
}

// LineTo leaves out its end point, so the pixels drawn are x0 to x1 - 1 and passing a cell's right
// edge as x1 stays inside the cell. The pen must be deselected before DeleteObject, which fails on
// a pen still in use by a context.
void line_in_cell(HDC dc, COLORREF colour, int x0, int y, int x1)
{
    HPEN pen = CreatePen(PS_SOLID, 0, colour);
    HGDIOBJ old = SelectObject(dc, pen);
    MoveToEx(dc, x0, y, nullptr);
    LineTo(dc, x1, y);
    SelectObject(dc, old);
    DeleteObject(pen);
}

// Right-to-left pieces are laid out through the character-placement call and drawn as glyphs.
void exact_textout(HDC dc, int x, int y, const RECT *clip, const wchar_t *text, int len,
                   const int *dx, bool opaque)
{
    // Both arrays hold len entries, the same number announced in nGlyphs, which limits what the
    // placement call may write.
    std::vector<wchar_t> glyphs(len);
    std::vector<char> classes(len, 3);
    GCP_RESULTSW gcpr{};
    gcpr.lStructSize = sizeof(gcpr);
    gcpr.lpGlyphs = glyphs.data();
    gcpr.lpClass = classes.data();
    gcpr.nGlyphs = static_cast<UINT>(len);
    GetCharacterPlacementW(dc, text, len, 0, &gcpr, 0x8113B);
    // The glyphs are positioned with the caller's dx, not with advances from the placement call,
    // so the piece keeps to the cell grid.
    ExtTextOutW(dc, x, y, ETO_GLYPH_INDEX | ETO_CLIPPED | (opaque ? ETO_OPAQUE : 0), clip,
                glyphs.data(), static_cast<UINT>(len), dx);
}

// Splits the text into right-to-left and other pieces; only the first piece may be opaque.
void general_textout(HDC dc, int x, int y, const RECT *clip, const wchar_t *text, int len,
                     const int *dx, bool opaque, bool varpitch)
{
    int xp = x;
    for (int i = 0; i < len;) {
        bool rtl = bidi_is_rtl(text[i]);
        int j = i + 1;
        // Each piece takes at least one unit and runs on while the direction stays the same, so
        // together the pieces cover the text once.
        while (j < len && bidi_is_rtl(text[j]) == rtl)
            j++;
        if (rtl)
            exact_textout(dc, xp, y, clip, text + i, j - i, dx + i, opaque);
        else
            ExtTextOutW(dc, xp, y, ETO_CLIPPED | (opaque ? ETO_OPAQUE : 0), clip, text + i,
                        static_cast<UINT>(j - i), varpitch ? nullptr : dx + i);
        // The next piece starts where the cell advances say, even when varpitch let GDI use the
        // font's natural widths for this one.
        for (int k = i; k < j; k++)
            xp += dx[k];
        i = j;
        // ETO_OPAQUE fills the whole clip rectangle, so a second opaque piece would wipe out the
        // first. The background mode has to change too, as it makes GDI paint behind the
        // characters by itself.
        opaque = false;
        SetBkMode(dc, TRANSPARENT);
    }
}

// One piece of a run drawn by the path its content chooses.
void draw_piece(WinGuiSeat *wgs, HDC dc, int x, int y, const RECT *clip, const wchar_t *text,
                int len, const int *dx, bool opaque)
{
    // The bits above the low byte tell which range a character belongs to. Only the first unit is
    // tested, so a piece is expected to hold characters of one range.
    unsigned first = text[0] & ~0xFFu;
    if (wgs->ucsdata.font_is_dbcs && first == CHARSET_FONT_DIRECT) {
        std::vector<char> bytes;
        std::vector<int> bdx;
        for (int i = 0; i < len; i++) {
            bytes.push_back(static_cast<char>(text[i] & 0xFF));
            bdx.push_back(dx[i]);
        }
        std::vector<wchar_t> wide(len);
        std::vector<int> wdx;
        int nw = 0;
        for (int i = 0; i < len;) {
            int n = 1;
            // A lead byte takes the following byte with it; a lead byte at the very end of the
            // piece is converted alone.
            if (i + 1 < len && IsDBCSLeadByteEx(static_cast<UINT>(wgs->ucsdata.font_codepage),
                                                static_cast<BYTE>(bytes[i])))
                n = 2;
            wchar_t w;
            // A failed conversion still yields one character, U+FFFD, so wide and wdx stay the
            // same length and later characters keep their places.
            if (MultiByteToWideChar(static_cast<UINT>(wgs->ucsdata.font_codepage),
                                    MB_USEGLYPHCHARS, bytes.data() + i, n, &w, 1) != 1)
                w = 0xFFFD;
            wide[nw++] = w;
            // A two-byte character covers the advances of both its bytes: 8 and 8 become a single
            // 16.
            wdx.push_back(n == 2 ? bdx[i] + bdx[i + 1] : bdx[i]);
            i += n;
        }
        ExtTextOutW(dc, x, y, ETO_CLIPPED | (opaque ? ETO_OPAQUE : 0), clip, wide.data(),
                    static_cast<UINT>(nw), wgs->font_varpitch ? nullptr : wdx.data());
    } else if (first == CHARSET_OEM_DIRECT || first == CHARSET_FONT_DIRECT) {
        // The low bytes go to the ANSI text call as they are, to be read in the selected font's
        // own character set.
        std::vector<char> bytes(len);
        for (int i = 0; i < len; i++)
            bytes[i] = static_cast<char>(text[i] & 0xFF);
        ExtTextOutA(dc, x, y, ETO_CLIPPED | (opaque ? ETO_OPAQUE : 0), clip, bytes.data(),
                    static_cast<UINT>(len), wgs->font_varpitch ? nullptr : dx);
    } else {
        general_textout(dc, x, y, clip, text, len, dx, opaque, wgs->font_varpitch);
    }
}

// Draws one run with a single set of attributes at cell x, y. It needs wgs->wintw_hdc to be set
// and leaves the chosen font selected there for the caller's end of drawing to replace.
void do_text_internal(WinGuiSeat *wgs, int x, int y, const wchar_t *src, int len,
                      unsigned long attr, int lattr, CellTrueColour tc)
{
    HDC dc = wgs->wintw_hdc;
    Terminal *term = wgs->term;
    lattr &= LINE_SIZE_MASK;
    int fnt_width = wgs->cell_width * (lattr != LATTR_NORM ? 2 : 1);
    int char_width = fnt_width * ((attr & ATTR_WIDE) ? 2 : 1);
    // On a double-size line each column is two cells wide, so with 80 columns column 39 is the
    // last that fits and column 40 onwards is dropped.
    if (lattr != LATTR_NORM && x * 2 >= term->cols)
        return;
    if (len <= 0)
        return;

    // A private copy, because scan-line characters and broken surrogates are replaced in place
    // below.
    std::vector<wchar_t> text(src, src + len);
    x = x * fnt_width + wgs->text_left;
    y = y * wgs->cell_height + wgs->text_top;

    bool is_cursor = false;
    // The active block cursor is drawn as the text itself in colours 260 on 261. True colour is
    // switched off as it would otherwise win over these indexes further down.
    if ((attr & TATTR_ACTCURS) && (wgs->cursor_type == 0 || term->cursor_big)) {
        tc.fg.enabled = tc.bg.enabled = 0;
        attr &= ~(ATTR_REVERSE | ATTR_BLINK | ATTR_COLOURS | ATTR_DIM);
        attr |= (260u << ATTR_FGSHIFT) | (261u << ATTR_BGSHIFT);
        is_cursor = true;
    }

    int nfont = 0;
    int size_lattr = lattr;
    if (wgs->vt_mode == FONT_VT_POORMAN && size_lattr != LATTR_NORM)
        size_lattr = LATTR_WIDE;
    if (wgs->vt_mode != FONT_VT_POORMAN) {
        if (size_lattr == LATTR_WIDE)
            nfont |= FONT_WIDE;
        else if (size_lattr == LATTR_TOP || size_lattr == LATTR_BOT)
            nfont |= FONT_WIDE | FONT_HIGH;
    }
    if (attr & ATTR_NARROW)
        nfont |= FONT_NARROW;
    if ((text[0] & ~0xFFu) == CHARSET_OEM_DIRECT)
        nfont |= FONT_OEM;
    if (wgs->bold_mode == 2 && (attr & ATTR_BOLD))
        nfont |= FONT_BOLD;
    if (wgs->underline_mode == 1 && (attr & ATTR_UNDER))
        nfont |= FONT_UNDERLINE;
    bool force_manual_underline = false;
    // Variants are made on first use. If this one does not exist, bold and underline are given up
    // and the underline is drawn by hand instead; font 0 is the last resort.
    font_variant_create(wgs, nfont);
    if (!wgs->fonts[nfont]) {
        if (nfont & FONT_UNDERLINE)
            force_manual_underline = true;
        nfont &= ~(FONT_BOLD | FONT_UNDERLINE);
        font_variant_create(wgs, nfont);
        if (!wgs->fonts[nfont])
            nfont = 0;
    }

    int text_adjust = 0;
    // These four horizontal scan lines are drawn with the line-drawing 'q' glyph moved up or down
    // by fifths of a cell. With a cell height of 20, U+23BA moves by -2 * 20 / 5 = -8 pixels; a
    // double-height line doubles that.
    if (text[0] >= 0x23BA && text[0] <= 0x23BD) {
        static const int fifths[4] = {-2, -1, 1, 2};
        wchar_t scan = text[0];
        text_adjust = fifths[scan - 0x23BA] * wgs->cell_height / 5;
        if (lattr == LATTR_TOP || lattr == LATTR_BOT)
            text_adjust *= 2;
        wchar_t hline = wgs->ucsdata.vt100_table['q'];
        for (wchar_t &c : text)
            if (c == scan)
                c = hline;
        if (attr & ATTR_UNDER) {
            attr &= ~ATTR_UNDER;
            force_manual_underline = true;
        }
    }

    // A run that opens with an unpaired high surrogate is shown wholly as U+FFFD, one per unit.
    if (is_high_surrogate(text[0]) && (len < 2 || !is_low_surrogate(text[1])))
        for (wchar_t &c : text)
            c = 0xFFFD;

    unsigned nfg = (attr & ATTR_FGMASK) >> ATTR_FGSHIFT;
    unsigned nbg = (attr & ATTR_BGMASK) >> ATTR_BGSHIFT;
    // The true colours are swapped along with the indexes, since either may supply the final
    // colour.
    if (attr & ATTR_REVERSE) {
        unsigned t = nfg;
        nfg = nbg;
        nbg = t;
        OptionalRgb o = tc.fg;
        tc.fg = tc.bg;
        tc.bg = o;
    }
    // Indexes below 16 move to their bright half (1 becomes 9), those from 256 up to the odd one
    // of their pair (256 becomes 257), and 16 to 255 stay. The cursor is left out because 260 | 1
    // is 261, its own background, which would hide the character.
    if (wgs->bold_colours && (attr & ATTR_BOLD) && !is_cursor) {
        if (nfg < 16)
            nfg |= 8;
        else if (nfg >= 256)
            nfg |= 1;
    }
    if (wgs->bold_colours && (attr & ATTR_BLINK)) {
        if (nbg < 16)
            nbg |= 8;
        else if (nbg >= 256)
            nbg |= 1;
    }
    // Keeps the lookups in wgs->colours within the array.
    if (nfg >= WGS_NCOLOURS)
        nfg = ATTR_DEFFG;
    if (nbg >= WGS_NCOLOURS)
        nbg = ATTR_DEFBG;
    COLORREF fg, bg;
    // With a palette in use, true colour is ignored and the indexed colours are taken.
    if (!wgs->palette && tc.fg.enabled)
        fg = RGB(tc.fg.r, tc.fg.g, tc.fg.b);
    else
        fg = wgs->colours[nfg];
    if (!wgs->palette && tc.bg.enabled)
        bg = RGB(tc.bg.r, tc.bg.g, tc.bg.b);
    else
        bg = wgs->colours[nbg];
    // Dim scales the foreground to two thirds, so 192 becomes 128; the background keeps its
    // brightness.
    if (!wgs->palette && (attr & ATTR_DIM))
        fg = RGB(GetRValue(fg) * 2 / 3, GetGValue(fg) * 2 / 3, GetBValue(fg) * 2 / 3);

    bool combining = (attr & TATTR_COMBINING) != 0;
    SelectObject(dc, wgs->fonts[nfont]);
    SetTextColor(dc, fg);
    SetBkColor(dc, bg);
    // A combining character must not repaint the background, or it would erase the base character
    // already in the cell.
    SetBkMode(dc, combining ? TRANSPARENT : OPAQUE);

    // Advances: one per cluster, given to its last unit.
    std::vector<int> dx(len, 0);
    int clusters = 0;
    std::vector<int> starts;
    for (int i = 0; i < len;) {
        int n = cluster_length(text.data(), len, i);
        // Units before the last keep an advance of 0, so a pair plus a selector with char_width 8
        // gets 0, 0, 8 and still fills one character position.
        dx[i + n - 1] = char_width;
        starts.push_back(i);
        clusters++;
        i += n;
    }
    // The closing entry gives the last cluster an end, so starts[k + 1] is valid for every k
    // below.
    starts.push_back(len);

    RECT line_box;
    line_box.left = x;
    line_box.top = y;
    line_box.right = x + char_width * clusters;
    line_box.bottom = y + wgs->cell_height;
    // Wide or double-size text can reach past the last column; the clip box stops it at the edge
    // of the text area.
    int text_right = wgs->text_left + term->cols * wgs->cell_width;
    if (line_box.right > text_right)
        line_box.right = text_right;

    // The bottom half of a double-height line draws the same tall glyphs one cell higher, and the
    // clip box leaves just their lower half showing.
    int yt = y + text_adjust;
    if (lattr == LATTR_BOT)
        yt -= wgs->cell_height;

    // The second pass runs only when bold is made by overstriking: the text is drawn again one
    // pixel to the left, transparent so that the first pass remains.
    for (int pass = 0; pass < 2; pass++) {
        int xoff = pass ? -1 : 0;
        if (pass) {
            if (!(wgs->bold_mode == 1 && (attr & ATTR_BOLD)))
                break;
            SetBkMode(dc, TRANSPARENT);
        }
        bool opaque = !combining && !pass;
        if (wgs->font_varpitch) {
            // With a variable-pitch font each cluster is centred in its own cell, which keeps the
            // columns aligned whatever the glyph widths. Only the first is opaque, since it
            // already fills the whole box.
            SetTextAlign(dc, TA_TOP | TA_CENTER | TA_NOUPDATECP);
            int xc = x;
            for (int k = 0; k < clusters; k++) {
                int a = starts[k], b = starts[k + 1];
                draw_piece(wgs, dc, xc + xoff + char_width / 2, yt, &line_box, text.data() + a,
                           b - a, dx.data() + a, opaque);
                opaque = false;
                SetBkMode(dc, TRANSPARENT);
                xc += char_width;
            }
        } else {
            SetTextAlign(dc, TA_TOP | TA_LEFT | TA_NOUPDATECP);
            draw_piece(wgs, dc, x + xoff, yt, &line_box, text.data(), len, dx.data(), opaque);
        }
    }

    // The top half of a double-height line has no underline, as it falls in the bottom half. There
    // the row is scaled: with underline_row 14 and a cell height of 16 it is 14 * 2 - 16 = 12.
    if ((force_manual_underline || (wgs->underline_mode == 0 && (attr & ATTR_UNDER))) &&
        lattr != LATTR_TOP) {
        int dec = wgs->underline_row;
        if (lattr == LATTR_BOT)
            dec = dec * 2 - wgs->cell_height;
        if (dec >= 0 && dec < wgs->cell_height)
            line_in_cell(dc, fg, line_box.left, y + dec, line_box.right);
    }
    // On double-height lines the range check decides which half shows the strike. With row 9 and
    // cell height 16 the top half gets 18, outside the cell, and the bottom half gets 18 - 16 = 2.
    if (attr & ATTR_STRIKE) {
        int dec = wgs->strike_row;
        if (lattr == LATTR_TOP || lattr == LATTR_BOT)
            dec *= 2;
        if (lattr == LATTR_BOT)
            dec -= wgs->cell_height;
        if (dec >= 0 && dec < wgs->cell_height)
            line_in_cell(dc, fg, line_box.left, y + dec, line_box.right);
    }
}

}  // namespace

// While this is set, window_dc_get hands it out instead of the window's own context, and
// window_dc_release leaves it alone, so it stays the property of whoever set it.
HDC wgs_capture_dc;

// Returns null when GetDC fails. Each context obtained here goes back through window_dc_release.
HDC window_dc_get(WinGuiSeat *wgs)
{
    if (wgs_capture_dc)
        return wgs_capture_dc;
    HDC dc = GetDC(wgs->term_hwnd);
    if (dc && wgs->palette)
        SelectPalette(dc, wgs->palette, FALSE);
    return dc;
}

void window_dc_release(WinGuiSeat *wgs, HDC dc)
{
    if (dc == wgs_capture_dc)
        return;
    // The stock palette replaces ours before the context is given up, so ours is no longer
    // selected when it comes to be deleted.
    if (wgs->palette)
        SelectPalette(dc, static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE)), FALSE);
    ReleaseDC(wgs->term_hwnd, dc);
}

// Draws do not nest: the assertion fires if a context is already held. After a false result
// wintw_end_draw must not be called, because it asserts that there is one.
bool wintw_begin_draw(TermWin *tw)
{
    WinGuiSeat *wgs = wgs_from_termwin(tw);
    VT_ASSERT(!wgs->wintw_hdc);
    wgs->wintw_hdc = window_dc_get(wgs);
    return wgs->wintw_hdc != nullptr;
}

void wintw_end_draw(TermWin *tw)
{
    WinGuiSeat *wgs = wgs_from_termwin(tw);
    VT_ASSERT(wgs->wintw_hdc);
    // Swapping in a stock font takes our font out of the context, so that fonts_delete can later
    // delete it.
    SelectObject(wgs->wintw_hdc, GetStockObject(SYSTEM_FONT));
    window_dc_release(wgs, wgs->wintw_hdc);
    wgs->wintw_hdc = nullptr;
}

void wintw_draw_text(TermWin *tw, int x, int y, const char16_t *text, int len,
                     unsigned long attr, int lattr, CellTrueColour tc)
{
    WinGuiSeat *wgs = wgs_from_termwin(tw);
    const wchar_t *t = reinterpret_cast<const wchar_t *>(text);
    if (!(attr & TATTR_COMBINING)) {
        do_text_internal(wgs, x, y, t, len, attr, lattr, tc);
        return;
    }
    // The base character (with a variation selector after it) opaque, then every combining
    // character over it, transparent, in the same cell.
    int base = 1;
    if (len >= 2 && is_high_surrogate(t[0]) && is_low_surrogate(t[1]))
        base = 2;
    int vs;
    if (base < len && is_variation_selector(t + base, len - base, &vs))
        base += vs;
    // Without the combining flag the base paints its background, which clears the cell for the
    // marks that follow.
    do_text_internal(wgs, x, y, t, base, attr & ~TATTR_COMBINING, lattr, tc);
    for (int i = base; i < len;) {
        // Each mark gets its own call so that all land at the same x; a surrogate pair is kept
        // together.
        int n = (i + 1 < len && is_high_surrogate(t[i]) && is_low_surrogate(t[i + 1])) ? 2 : 1;
        do_text_internal(wgs, x, y, t + i, n, attr | TATTR_COMBINING, lattr, tc);
        i += n;
    }
}

// An active block cursor is a redraw of the character in cursor colours; the other shapes are
// lines drawn over text that is already there.
void wintw_draw_cursor(TermWin *tw, int x, int y, const char16_t *text, int len,
                       unsigned long attr, int lattr, CellTrueColour tc)
{
    WinGuiSeat *wgs = wgs_from_termwin(tw);
    HDC dc = wgs->wintw_hdc;
    int ctype = wgs->cursor_type;
    bool big = wgs->term->cursor_big;
    lattr &= LINE_SIZE_MASK;

    if ((attr & TATTR_ACTCURS) && (ctype == 0 || big)) {
        if (len < 1 || text[0] != WIDE_RIGHT_HALF) {
            wintw_draw_text(tw, x, y, text, len, attr, lattr, tc);
            return;
        }
        // The right half of a wide character has no text of its own to redraw, so the block
        // becomes a vertical bar at the right edge of the cell.
        ctype = 2;
        attr |= TATTR_RIGHTCURS;
    }

    int fnt_width = wgs->cell_width * (lattr != LATTR_NORM ? 2 : 1);
    int char_width = fnt_width * ((attr & ATTR_WIDE) ? 2 : 1);
    x = x * fnt_width + wgs->text_left;
    y = y * wgs->cell_height + wgs->text_top;
    COLORREF colour = wgs->colours[261];

    // An unfocused block is an outline. The fifth point repeats the first to close it, and the - 1
    // keeps the far sides inside the cell.
    if ((attr & TATTR_PASCURS) && (ctype == 0 || big)) {
        POINT pts[5];
        pts[0].x = pts[1].x = pts[4].x = x;
        pts[2].x = pts[3].x = x + char_width - 1;
        pts[0].y = pts[3].y = pts[4].y = y;
        pts[1].y = pts[2].y = y + wgs->cell_height - 1;
        HPEN pen = CreatePen(PS_SOLID, 0, colour);
        HGDIOBJ old = SelectObject(dc, pen);
        Polyline(dc, pts, 5);
        SelectObject(dc, old);
        DeleteObject(pen);
    } else if ((attr & (TATTR_ACTCURS | TATTR_PASCURS)) && ctype != 0) {
        // Type 1 is a horizontal line at the underline row and other non-zero types a vertical
        // bar; dx and dy give the direction, so the code below serves both.
        int startx, starty, dx, dy, length;
        if (ctype == 1) {
            startx = x;
            starty = y + wgs->underline_row;
            dx = 1;
            dy = 0;
            length = char_width;
        } else {
            startx = x + ((attr & TATTR_RIGHTCURS) ? char_width - 1 : 0);
            starty = y;
            dx = 0;
            dy = 1;
            length = wgs->cell_height;
        }
        if (attr & TATTR_ACTCURS) {
            HPEN pen = CreatePen(PS_SOLID, 0, colour);
            HGDIOBJ old = SelectObject(dc, pen);
            MoveToEx(dc, startx, starty, nullptr);
            LineTo(dc, startx + dx * length, starty + dy * length);
            SelectObject(dc, old);
            DeleteObject(pen);
        } else {
            // The passive line is dotted: every second pixel is set, starting with the first.
            for (int i = 0; i < length; i++) {
                if (i % 2 == 0)
                    SetPixel(dc, startx, starty, colour);
                startx += dx;
                starty += dy;
            }
        }
    }
}

// The sigil takes two columns of one row. The area is filled first because an icon can have
// transparent parts, and without an icon it stays blank.
void wintw_draw_trust_sigil(TermWin *tw, int x, int y)
{
    WinGuiSeat *wgs = wgs_from_termwin(tw);
    HICON icon = wgs_trust_sigil_icon();
    int px = x * wgs->cell_width + wgs->text_left;
    int py = y * wgs->cell_height + wgs->text_top;
    RECT r = {px, py, px + 2 * wgs->cell_width, py + wgs->cell_height};
    HBRUSH brush = CreateSolidBrush(wgs->colours[ATTR_DEFBG]);
    FillRect(wgs->wintw_hdc, &r, brush);
    DeleteObject(brush);
    if (icon)
        DrawIconEx(wgs->wintw_hdc, px, py, icon, 2 * wgs->cell_width, wgs->cell_height, 0,
                   nullptr, DI_NORMAL);
}

// The caret belongs to the window with the focus, so nothing moves without it. The last pixel
// position is kept to skip repeated moves, and the input method's position is updated with the
// caret.
void wintw_set_cursor_pos(TermWin *tw, int x, int y)
{
    WinGuiSeat *wgs = wgs_from_termwin(tw);
    if (!wgs->term->has_focus)
        return;
    int cx = x * wgs->cell_width + wgs->text_left;
    int cy = y * wgs->cell_height + wgs->text_top;
    if (cx != wgs->caret_pixel_x || cy != wgs->caret_pixel_y) {
        wgs->caret_pixel_x = cx;
        wgs->caret_pixel_y = cy;
        SetCaretPos(cx, cy);
        ime_position_update(wgs);
    }
}

void wintw_set_raw_mouse_mode(TermWin *tw, bool enable)
{
    wgs_from_termwin(tw)->raw_mouse_mode = enable;
}

void wintw_set_raw_mouse_pointer(TermWin *tw, bool enable)
{
    WinGuiSeat *wgs = wgs_from_termwin(tw);
    wgs->pointer_is_arrow = enable;
    update_mouse_pointer(wgs);
}

// nMax is inclusive: 100 lines with a page of 24 give a range of 0 to 99 and a highest position of
// 76. SIF_DISABLENOSCROLL greys the bar when everything fits instead of removing it, which would
// change the client width.
void wintw_set_scrollbar(TermWin *tw, int total, int start, int page)
{
    WinGuiSeat *wgs = wgs_from_termwin(tw);
    int key = is_full_screen(wgs) ? CONF_ScrollBarFullScreen : CONF_ScrollBar;
    if (!conf_get_bool(wgs->conf, key))
        return;
    SCROLLINFO si;
    si.cbSize = sizeof(si);
    si.fMask = SIF_ALL | SIF_DISABLENOSCROLL;
    si.nMin = 0;
    si.nMax = total - 1;
    si.nPage = static_cast<UINT>(page);
    si.nPos = start;
    si.nTrackPos = 0;
    if (wgs->term_hwnd)
        SetScrollInfo(wgs->term_hwnd, SB_VERT, &si, TRUE);
}

// HideCaret calls add up, so the ShowCaret at the end must match this one or the caret stays
// hidden.
LRESULT wgs_on_paint(WinGuiSeat *wgs)
{
    HWND hwnd = wgs->term_hwnd;
    HideCaret(hwnd);
    PAINTSTRUCT p;
    HDC hdc = BeginPaint(hwnd, &p);
    if (wgs->palette) {
        SelectPalette(hdc, wgs->palette, TRUE);
        RealizePalette(hdc);
    }

    VT_ASSERT(!wgs->wintw_hdc);
    wgs->wintw_hdc = hdc;
    // Does nothing while the cell size is unknown, which also avoids dividing by zero. The paint
    // rectangle's right and bottom edges are exclusive, hence the - 1: 16 pixels of 8-pixel cells
    // end at 15 / 8 = column 1, not 2.
    if (wgs->cell_width > 0 && wgs->cell_height > 0)
        term_invalidate_rect(wgs->term, (p.rcPaint.left - wgs->text_left) / wgs->cell_width,
                             (p.rcPaint.top - wgs->text_top) / wgs->cell_height,
                             (p.rcPaint.right - wgs->text_left - 1) / wgs->cell_width,
                             (p.rcPaint.bottom - wgs->text_top - 1) / wgs->cell_height, false);
    wgs->wintw_hdc = nullptr;

    int text_right = wgs->text_left + wgs->cell_width * wgs->term->cols;
    int text_bottom = wgs->text_top + wgs->cell_height * wgs->term->rows;
    // Covers the margins around the text, which no cell draws.
    if (p.fErase || p.rcPaint.left < wgs->text_left || p.rcPaint.top < wgs->text_top ||
        p.rcPaint.right >= text_right || p.rcPaint.bottom >= text_bottom) {
        HBRUSH brush = CreateSolidBrush(wgs->colours[ATTR_DEFBG]);
        HPEN pen = CreatePen(PS_SOLID, 0, wgs->colours[ATTR_DEFBG]);
        HGDIOBJ oldbrush = SelectObject(hdc, brush);
        HGDIOBJ oldpen = SelectObject(hdc, pen);
        // The invalid rectangle less the text area.
        HRGN outside = CreateRectRgnIndirect(&p.rcPaint);
        HRGN text = CreateRectRgn(wgs->text_left, wgs->text_top, text_right, text_bottom);
        CombineRgn(outside, outside, text, RGN_DIFF);
        FillRgn(hdc, outside, brush);
        DeleteObject(text);
        DeleteObject(outside);
        // The old brush and pen go back first, because GDI objects cannot be deleted while
        // selected.
        SelectObject(hdc, oldbrush);
        SelectObject(hdc, oldpen);
        DeleteObject(brush);
        DeleteObject(pen);
    }
    SelectObject(hdc, GetStockObject(SYSTEM_FONT));
    SelectObject(hdc, GetStockObject(WHITE_PEN));
    EndPaint(hwnd, &p);
    ShowCaret(hwnd);
    return 0;
}
