// A window that records what the terminal draws.
#pragma once

#include <string>
#include <vector>

#include "tests/terminal/term_fixture.h"

// One recorded draw; cursor tells a draw_cursor call from a draw_text call, as both go into the
// same list in call order.
struct DrawCall {
    int x, y;
    std::u16string text;
    unsigned long attr;
    bool cursor;
};

struct PaintWin {
    FakeWin base;  // first: the terminal's TermWin
    std::vector<DrawCall> draws;
    std::vector<std::pair<int, int>> sigils;
    std::vector<std::vector<int>> scrollbars;
    std::vector<std::pair<int, int>> cursor_pos;
    int begins = 0;
    // Set to false to make begin_draw refuse; begins still counts the refused attempt.
    bool can_draw = true;
    std::vector<std::u16string> clips;
    std::vector<int> clip_ids;
    std::vector<int> paste_requests;

    // Direct-font characters (the window's font drawing a byte) read as that byte.
    static std::u16string plain(const char16_t *t, int len)
    {
        // Keeps the low byte of units from 0xDC00 to 0xDDFF, so 0xDC61 and 0xDD61 both read as
        // 'a'. Other units stay as they are.
        std::u16string s(t, static_cast<size_t>(len));
        for (auto &c : s)
            if (c >= 0xDC00 && c < 0xDE00)
                c = static_cast<char16_t>(c & 0xFF);
        return s;
    }
    // The cast needs base to be the first member here, and the TermWin to be the first in FakeWin.
    static PaintWin *of(TermWin *w) { return reinterpret_cast<PaintWin *>(w); }
    static const TermWinVtable *vtable()
    {
        // Built once, on the first call, and shared by every PaintWin. It starts as a copy of
        // FakeWin's table, so entries not replaced below keep FakeWin's behaviour. The lambdas
        // capture nothing and find their window through of(w).
        static TermWinVtable vt = [] {
            TermWinVtable v = *FakeWin::vtable();
            v.begin_draw = [](TermWin *w) {
                of(w)->begins++;
                return of(w)->can_draw;
            };
            v.draw_text = [](TermWin *w, int x, int y, const char16_t *t, int len, unsigned long attr, int,
                             CellTrueColour) {
                of(w)->draws.push_back({x, y, plain(t, len), attr, false});
            };
            v.draw_cursor = [](TermWin *w, int x, int y, const char16_t *t, int len, unsigned long attr, int,
                               CellTrueColour) {
                of(w)->draws.push_back({x, y, plain(t, len), attr, true});
            };
            v.draw_trust_sigil = [](TermWin *w, int x, int y) { of(w)->sigils.push_back({x, y}); };
            v.set_scrollbar = [](TermWin *w, int total, int start, int page) {
                of(w)->scrollbars.push_back({total, start, page});
            };
            v.set_cursor_pos = [](TermWin *w, int x, int y) { of(w)->cursor_pos.push_back({x, y}); };
            v.clip_write = [](TermWin *w, int clip, const char16_t *t, const int *, const CellTrueColour *, int len,
                              bool) {
                // clips and clip_ids grow together, so the same index in both describes one write.
                of(w)->clips.push_back(std::u16string(t, static_cast<size_t>(len)));
                of(w)->clip_ids.push_back(clip);
            };
            v.clip_request_paste = [](TermWin *w, int clip) { of(w)->paste_requests.push_back(clip); };
            return v;
        }();
        return &vt;
    }
    // Runs after base is constructed, replacing the table with the recording one.
    PaintWin() { base.win.vt = vtable(); }
    // Text draws only (not the cursor's).
    std::vector<DrawCall> texts() const
    {
        std::vector<DrawCall> out;
        for (auto &d : draws)
            if (!d.cursor)
                out.push_back(d);
        return out;
    }
    // Leaves begins, clips, clip_ids and paste_requests alone, so a test counting those compares
    // with an earlier value.
    void clear()
    {
        draws.clear();
        sigils.clear();
        scrollbars.clear();
        cursor_pos.clear();
    }
};

// A harness whose window is a PaintWin.
struct PaintHarness {
    PaintWin pw;
    // Declared after pw so that it is destroyed first, while the window its terminal points to
    // still exists.
    TermHarness h;
    explicit PaintHarness(int cols = 20, int rows = 5, void (*tweak)(Conf *) = nullptr)
        : h(cols, rows, "UTF-8", 100, tweak)
    {
        // Swap in the recording window, then draw everything once.
        h.term->win = &pw.base.win;
        pw.base.term = h.term;
        term_invalidate(h.term);
        h.platform.advance(100);
        // Drops the first full draw, leaving only what the test itself causes.
        pw.clear();
    }
    // Runs the event loop long enough for one paced update.
    void settle()
    {
        h.platform.advance(25);
    }
};

// Widens byte by byte without decoding UTF-8, so a two-byte character gives two units. The
// unsigned char cast keeps 0xE9 as 0x00E9 where char is signed, instead of 0xFFE9.
inline std::u16string u16(const char *s)
{
    std::u16string out;
    while (*s)
        out += static_cast<char16_t>(static_cast<unsigned char>(*s++));
    return out;
}
