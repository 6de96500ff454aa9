// The window's colours: the 262-entry table the drawing uses and, on palette-based screens, a
// logical palette behind it.
#include <winsock2.h>
#include <windows.h>

#include "terminal/terminal.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "windows/wingui_view_internal.h"
#include "windows/wingui.h"
#include "windows/wingui_view.h"

namespace {

// Keeps each colour in two places: as red, green and blue in wgs->logpal, and as a ready COLORREF
// in wgs->colours. wintw_palette_set writes both, and on its first run after palette_create it
// also decides whether a GDI palette is needed. If one is made, palette_mask marks every COLORREF
// as palette-relative, so table and mask must change together. The two palette message handlers do
// nothing without such a palette.
LOGPALETTE *logpal_new()
{
    size_t size = sizeof(LOGPALETTE) + (WGS_NCOLOURS - 1) * sizeof(PALETTEENTRY);
    LOGPALETTE *lp = static_cast<LOGPALETTE *>(mem_alloc(1, size));
    mem_wipe(lp, size);
    lp->palVersion = 0x300;
    lp->palNumEntries = WGS_NCOLOURS;
    for (int i = 0; i < WGS_NCOLOURS; i++)
        lp->palPalEntry[i].peFlags = PC_NOCOLLAPSE;
    return lp;
}

void realise_and_refresh(WinGuiSeat *wgs, HDC dc)
{
    SelectPalette(dc, wgs->palette, FALSE);
    // UpdateColors remaps the pixels already on screen, so changed entries need no full repaint.
    if (RealizePalette(dc) > 0)
        UpdateColors(dc);
    // Putting the stock palette back leaves ours selected in no DC, so it can be changed or
    // deleted later.
    SelectPalette(dc, static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE)), FALSE);
}

}  // namespace

// Releases nothing, so palette_free has to run first if the seat already holds a palette. Clearing
// palette_tried lets the next wintw_palette_set decide afresh.
void palette_create(WinGuiSeat *wgs)
{
    wgs->palette = nullptr;
    wgs->palette_mask = 0;
    wgs->palette_tried = false;
    wgs->logpal = logpal_new();
}

void palette_free(WinGuiSeat *wgs)
{
    if (wgs->logpal)
        mem_free(wgs->logpal);
    wgs->logpal = nullptr;
    if (wgs->palette)
        DeleteObject(wgs->palette);
    wgs->palette = nullptr;
    wgs->palette_mask = 0;
}

void wintw_palette_set(TermWin *tw, unsigned start, unsigned ncolours, const unsigned char *rgb)
{
    WinGuiSeat *wgs = wgs_from_termwin(tw);
    VT_ASSERT(start <= OSC4_NCOLOURS);
    // Written as a subtraction because start + ncolours could wrap round; the check before it
    // keeps the difference from going below zero.
    VT_ASSERT(ncolours <= OSC4_NCOLOURS - start);
    if (!wgs->logpal)
        wgs->logpal = logpal_new();

    for (unsigned i = 0; i < ncolours; i++) {
        PALETTEENTRY *pe = &wgs->logpal->palPalEntry[start + i];
        pe->peRed = rgb[3 * i];
        pe->peGreen = rgb[3 * i + 1];
        pe->peBlue = rgb[3 * i + 2];
        // RGB fills only the low 24 bits, so the XOR just sets the top byte: pure red 0x000000FF
        // becomes 0x020000FF under the mask 0x02000000, the form PALETTERGB gives.
        wgs->colours[start + i] = RGB(pe->peRed, pe->peGreen, pe->peBlue) ^ wgs->palette_mask;
    }

    bool made_now = false;
    // The attempt is made once, whether or not it succeeds.
    if (!wgs->palette_tried) {
        wgs->palette_tried = true;
        if (conf_get_bool(wgs->conf, CONF_TryPalette)) {
            HDC dc = GetDC(wgs->term_hwnd);
            if (dc && (GetDeviceCaps(dc, RASTERCAPS) & RC_PALETTE)) {
                wgs->palette = CreatePalette(wgs->logpal);
                if (wgs->palette) {
                    made_now = true;
                    SelectPalette(dc, wgs->palette, FALSE);
                    RealizePalette(dc);
                    SelectPalette(dc, static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE)),
                                  FALSE);
                    wgs->palette_mask = 0x02000000;
                    // The mask has just changed, so the whole table is recomputed and not only the
                    // range passed in.
                    for (int i = 0; i < WGS_NCOLOURS; i++) {
                        const PALETTEENTRY &e = wgs->logpal->palPalEntry[i];
                        wgs->colours[i] = RGB(e.peRed, e.peGreen, e.peBlue) ^ wgs->palette_mask;
                    }
                }
            }
            if (dc)
                ReleaseDC(wgs->term_hwnd, dc);
        }
    }

    // A palette made in this call already contains the new entries. An older one is updated and
    // unrealised first, so that GDI maps it again from scratch.
    if (wgs->palette && !made_now) {
        SetPaletteEntries(wgs->palette, start, ncolours, wgs->logpal->palPalEntry + start);
        HDC dc = GetDC(wgs->term_hwnd);
        if (dc) {
            UnrealizeObject(wgs->palette);
            SelectPalette(dc, wgs->palette, FALSE);
            RealizePalette(dc);
            SelectPalette(dc, static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE)), FALSE);
            ReleaseDC(wgs->term_hwnd, dc);
        }
    }

    // Only a range that includes the default background repaints the window here; an empty range
    // never does.
    if (start <= ATTR_DEFBG && ATTR_DEFBG < start + ncolours && wgs->term_hwnd)
        InvalidateRect(wgs->term_hwnd, nullptr, TRUE);
}

void wintw_palette_get_overrides(TermWin *tw, Terminal *term)
{
    WinGuiSeat *wgs = wgs_from_termwin(tw);
    if (!conf_get_bool(wgs->conf, CONF_UseSystemColours))
        return;
    struct {
        unsigned index;
        int sys;
    } const map[] = {
        {256, COLOR_WINDOWTEXT}, {257, COLOR_WINDOWTEXT}, {258, COLOR_WINDOW},
        {259, COLOR_WINDOW},     {260, COLOR_HIGHLIGHTTEXT}, {261, COLOR_HIGHLIGHT},
    };
    // These go to the terminal as overrides; wgs->colours is not touched here.
    for (const auto &m : map) {
        COLORREF c = GetSysColor(m.sys);
        TermRgb rgb = {GetRValue(c), GetGValue(c), GetBValue(c)};
        term_palette_override(term, m.index, rgb);
    }
}

LRESULT wgs_on_query_new_palette(WinGuiSeat *wgs)
{
    if (!wgs->palette)
        return 0;
    HDC dc = GetDC(wgs->term_hwnd);
    if (dc) {
        realise_and_refresh(wgs, dc);
        ReleaseDC(wgs->term_hwnd, dc);
    }
    return TRUE;
}

void wgs_on_palette_changed(WinGuiSeat *wgs, HWND changer)
{
    // Realising our own palette also causes this message, so answering it would go on without end.
    if (changer == wgs->term_hwnd || !wgs->palette)
        return;
    HDC dc = GetDC(wgs->term_hwnd);
    if (dc) {
        realise_and_refresh(wgs, dc);
        ReleaseDC(wgs->term_hwnd, dc);
    }
}
