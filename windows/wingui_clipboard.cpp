// The terminal window's clipboard: the TermWin copy and paste slots, the clipboard messages,
// and the terminal's mouse clipboards.
#include <winsock2.h>
#include <windows.h>

#include "terminal/terminal.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "windows/win_clipboard.h"
#include "windows/wingui.h"
#include "windows/wingui_input.h"

// Moves text between the terminal and the Windows clipboard, serving only CLIP_SYSTEM. A copy
// gathers colours and font for RTF and hands them with the text to clip_write_system.
// wintw_clip_request_paste only asks for a paste; the text enters the terminal later, when
// win_clipboard_message handles WM_APP_PASTE_TEXT. That function also tells the terminal when the
// clipboard is lost, unless the ignore flag is set.
void wintw_clip_write(TermWin *tw, int clipboard, const char16_t *text, const int *attrs,
                      const CellTrueColour *tcs, int len, bool must_deselect)
{
    if (clipboard != CLIP_SYSTEM)
        return;
    WinGuiSeat *wgs = wgs_from_termwin(tw);
    TermRgb palette[TERM_PALETTE];
    for (int i = 0; i < TERM_PALETTE; i++) {
        // The logical palette wins where it has an entry; without one, or past palNumEntries, the
        // colour comes from the terminal's own palette.
        if (wgs->logpal && i < static_cast<int>(wgs->logpal->palNumEntries)) {
            const PALETTEENTRY &e = wgs->logpal->palPalEntry[i];
            palette[i] = TermRgb{e.peRed, e.peGreen, e.peBlue};
        } else {
            palette[i] = wgs->term->palette_entries[i];
        }
    }
    const FontSetting *font = conf_get_font(wgs->conf, CONF_Font);
    RtfCopySettings rtf = {font ? font->name : "", font ? font->height : 0, 0, palette,
                           wgs->bold_mode, wgs->bold_colours};
    clip_write_system(wgs->term_hwnd, text, attrs, tcs, len, must_deselect,
                      conf_get_bool(wgs->conf, CONF_PasteRTF) ? &rtf : nullptr);
}

void wintw_clip_request_paste(TermWin *tw, int clipboard)
{
    VT_ASSERT(clipboard == CLIP_SYSTEM);
    clip_request_paste_thread(wgs_from_termwin(tw)->term_hwnd);
}

LRESULT win_clipboard_message(WinGuiSeat *wgs, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_APP_CLIPBOARD_GUARD:
        wgs->ignore_clipboard_loss = wParam != 0;
        return DefWindowProcW(wgs->term_hwnd, message, wParam, lParam);
    case WM_DESTROYCLIPBOARD:
        // The flag excuses a single loss: it is cleared below in either case, so the next loss
        // reaches the terminal unless the guard is raised again.
        if (!wgs->ignore_clipboard_loss)
            term_lost_clipboard(wgs->term, CLIP_SYSTEM);
        wgs->ignore_clipboard_loss = false;
        return 0;
    case WM_APP_PASTE_TEXT: {
        size_t len = 0;
        char16_t *text = clip_take_paste(wParam, lParam, &len);
        // Text taken here is owned here and freed after term_paste; null pastes nothing.
        if (text) {
            term_paste(wgs->term, text, len);
            mem_free(text);
        }
        return 0;
    }
    default:
        return DefWindowProcW(wgs->term_hwnd, message, wParam, lParam);
    }
}

void wgs_set_mouse_clipboards(WinGuiSeat *wgs)
{
    setup_clipboards(wgs->term, wgs->conf);
}
