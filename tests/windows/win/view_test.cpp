// The terminal window's view under Wine: the rendering of attributes, colours, combining marks,
// wide characters and double-size lines against a golden bitmap; host resize requests; frame
// drags with the size tip; full screen; titles; the bell's sound-file failure; palette
// repaints; and the redraw rate under continuous output.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "proxy/backend.h"
#include "terminal/terminal.h"
#include "utils/callback.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/memory.h"
#include "view_fixture.h"
#include "windows/wingui_view.h"
#include "windows/winsys.h"

namespace {

// A file that cannot be opened gives an empty vector, just as an empty file does, so callers check
// the size before they use the bytes.
std::vector<unsigned char> read_file(const std::string &path)
{
    std::vector<unsigned char> out;
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (!fp)
        return out;
    unsigned char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), fp)) > 0)
        out.insert(out.end(), buf, buf + n);
    std::fclose(fp);
    return out;
}

std::string temp_path(const char *name)
{
    char dir[MAX_PATH];
    GetTempPathA(sizeof(dir), dir);
    // GetTempPathA returns the directory with its trailing backslash, so the name can follow
    // directly.
    return std::string(dir) + name;
}

// Each test calls open itself, so that it can choose the options first. TearDown also runs after a
// failed ASSERT, and the null check covers a test that stopped before opening a window.
struct ViewTest : ::testing::Test {
    WinGuiSeat *wgs = nullptr;
    void open(const ViewWindowOptions &o = ViewWindowOptions()) { wgs = view_window_new(o); }
    void TearDown() override
    {
        if (wgs)
            view_window_free(wgs);
    }
    void feed(const std::string &s) { view_window_feed(wgs, s.data(), s.size()); }
    // Compares the terminal's own size and the size worked out from the client area, since the two
    // can differ, as they do in the middle of a frame drag.
    void expect_cells(int cols, int rows)
    {
        EXPECT_EQ(wgs->term->cols, cols);
        EXPECT_EQ(wgs->term->rows, rows);
        int ccols, crows;
        view_window_client_cells(wgs, &ccols, &crows);
        EXPECT_EQ(ccols, cols);
        EXPECT_EQ(crows, rows);
    }
    // Reads the caption from the window and not from the record, so it shows what was really set.
    // Longer captions are cut at 255 characters.
    std::wstring caption()
    {
        wchar_t buf[256];
        GetWindowTextW(wgs->term_hwnd, buf, 256);
        return buf;
    }
};

TEST_F(ViewTest, FontsOfTheTestFont)
{
    ViewWindowOptions o;
    // With 3 the checks below expect both ways of showing bold at once: the bold font and the bold
    // colours.
    o.bold_as_colour = 3;
    open(o);
    EXPECT_GT(wgs->cell_width, 4);
    EXPECT_GT(wgs->cell_height, wgs->cell_width);
    EXPECT_FALSE(wgs->font_varpitch);
    // The underlined and bold variants have the base font's size, so they are used.
    EXPECT_EQ(wgs->underline_mode, 1);
    EXPECT_EQ(wgs->bold_mode, 2);
    EXPECT_TRUE(wgs->bold_colours);
    // Both lines must lie inside the cell, with the strike-out above the underline.
    EXPECT_GT(wgs->underline_row, 0);
    EXPECT_LT(wgs->underline_row, wgs->cell_height);
    EXPECT_GT(wgs->strike_row, 0);
    EXPECT_LT(wgs->strike_row, wgs->underline_row);
    EXPECT_EQ(wgs_termwin_vtable.font_char_width(&wgs->termwin, 'A'), 1);
}

// The demonstration input rendered into a bitmap must match the committed one pixel for pixel.
TEST_F(ViewTest, GoldenImage)
{
    ViewWindowOptions o;
    // The committed bitmap was made for this size; with other values the size check below fails
    // before a pixel is compared.
    o.cols = 64;
    o.rows = 14;
    open(o);
    std::vector<unsigned char> input =
        read_file(std::string(VT_TEST_DATA_DIR) + "/window/demo_terminal.txt");
    ASSERT_FALSE(input.empty());
    view_window_feed(wgs, input.data(), input.size());
    std::string out = temp_path("vt_demo_terminal.bmp");
    // Returns null on success and otherwise a message, which the assertion prints.
    char *err = wgs_demo_capture(wgs, out.c_str());
    ASSERT_EQ(err, nullptr) << err;

    std::vector<unsigned char> got = read_file(out);
    std::vector<unsigned char> want =
        read_file(std::string(VT_TEST_DATA_DIR) + "/window/demo_terminal.bmp");
    // A BMP file starts with a 14-byte file header and a 40-byte info header, so pixels begin at
    // byte 54.
    ASSERT_GT(got.size(), 54u);
    // Must be an ASSERT: the loop indexes both vectors by the size of the first.
    ASSERT_EQ(got.size(), want.size()) << "rendered bitmap kept at " << out;
    size_t differing = 0;
    // Four bytes a pixel, of which the fourth carries no colour and is left out of the comparison.
    // The headers are not compared either.
    for (size_t i = 54; i + 3 < got.size(); i += 4)
        if (got[i] != want[i] || got[i + 1] != want[i + 1] || got[i + 2] != want[i + 2])
            differing++;
    EXPECT_EQ(differing, 0u) << "rendered bitmap kept at " << out;
    // On a mismatch the file stays, so that it can be looked at beside the committed one.
    if (!differing)
        DeleteFileA(out.c_str());
}

TEST_F(ViewTest, HostResizeRequests)
{
    open();
    // The cases share one window, so each starts from the size the one before left. That is why 15
    // by 5 is the current size in the third row, and why the refused requests after it still
    // expect 15 by 5.
    struct Case {
        int cols, rows;
        int want_cols, want_rows;
    } const cases[] = {
        {100, 30, 100, 30},  // the host's CSI 8;30;100t
        {10, 5, 15, 5},      // at least 15 columns
        {15, 5, 15, 5},      // the current size: answered at once
        {1000, 30, 15, 5},   // wider than a quarter of the monitor per column: refused
        {80, 500, 15, 5},    // taller than a sixth of the monitor per row: refused
        {80, 24, 80, 24},
    };
    for (const Case &c : cases) {
        char seq[32];
        // The sequence takes rows before columns, the reverse of the table: {100, 30} becomes
        // 8;30;100.
        std::snprintf(seq, sizeof(seq), "\x1b[8;%d;%dt", c.rows, c.cols);
        feed(seq);
        SCOPED_TRACE(seq);
        expect_cells(c.want_cols, c.want_rows);
        // The request must be settled in each case, whether it was carried out, refused or already
        // met.
        EXPECT_EQ(wgs->term->win_resize_pending, WIN_RESIZE_NO);
    }
}

TEST_F(ViewTest, HostResizeRefusedByFixedSizeBackEnd)
{
    open();
    // Only the flags word of the running back end is consulted.
    static BackendVtable fixed_vt{};
    fixed_vt.flags = BACKEND_FIXED_TERMINAL_SIZE;
    fixed_vt.unthrottle = [](Backend *, size_t) {};
    // Copied after unthrottle is set, so the second table has that function too and differs in its
    // flags alone.
    static BackendVtable free_vt = fixed_vt;
    free_vt.flags = 0;
    Backend be{&fixed_vt};
    wgs->backend = &be;
    feed("\x1b[8;30;100t");
    expect_cells(80, 24);
    EXPECT_EQ(wgs->term->win_resize_pending, WIN_RESIZE_NO);

    be.vt = &free_vt;
    // The same request now works, which shows that the flag caused the refusal above and not the
    // size asked for.
    feed("\x1b[8;30;100t");
    expect_cells(100, 30);
    // The back end lives on this function's stack, so the record must let go of it before TearDown
    // uses the record again.
    wgs->backend = nullptr;
}

TEST_F(ViewTest, HostResizeWithLockedSizeIsRefused)
{
    ViewWindowOptions o;
    o.lock_size = 1;
    open(o);
    feed("\x1b[8;30;100t");
    expect_cells(80, 24);
    EXPECT_EQ(wgs->term->win_resize_pending, WIN_RESIZE_NO);
}

// Plays the messages of a real frame drag by hand. SendMessageW calls the window procedure
// directly on this thread, so each step is complete when the call returns.
TEST_F(ViewTest, FrameDragSnapsAndResizesOnceAtTheEnd)
{
    open();
    HWND hwnd = wgs->term_hwnd;
    SendMessageW(hwnd, WM_ENTERSIZEMOVE, 0, 0);
    RECT r;
    GetWindowRect(hwnd, &r);
    RECT want = r;
    // Ten and a third cells wider, two and two-thirds rows shorter, from the right-bottom corner.
    want.right += 10 * wgs->cell_width + wgs->cell_width / 3;
    // Sizes round down to whole cells. With cells of 8 by 17 the width grows by 82, which snaps to
    // 80, ten columns. The height shrinks by 34 + 11 = 45, leaving 363 of 408 pixels, 21 full
    // rows, so three rows go.
    want.bottom -= 2 * wgs->cell_height + 2 * wgs->cell_height / 3;
    RECT proposed = want;
    // The handler changes the rectangle in place and returns nonzero to say so.
    LRESULT snapped = SendMessageW(hwnd, WM_SIZING, WMSZ_BOTTOMRIGHT,
                                   reinterpret_cast<LPARAM>(&proposed));
    EXPECT_TRUE(snapped);
    EXPECT_EQ(proposed.right - proposed.left, r.right - r.left + 10 * wgs->cell_width);
    EXPECT_EQ(proposed.bottom - proposed.top, r.bottom - r.top - 3 * wgs->cell_height);
    EXPECT_EQ(proposed.left, r.left);
    EXPECT_EQ(proposed.top, r.top);

    HWND tip = FindWindowW(L"SizeTipClass", nullptr);
    ASSERT_NE(tip, nullptr);
    wchar_t text[32];
    GetWindowTextW(tip, text, 32);
    EXPECT_STREQ(text, L"90x21");
    RECT tr;
    GetWindowRect(tip, &tr);
    // The window stands close to the screen's corner, at 20, 40, yet the tip must keep 16 pixels
    // from the left and top edges.
    EXPECT_GE(tr.left, 16);
    EXPECT_GE(tr.top, 16);

    // A left-edge drag moves the left side instead.
    RECT left = r;
    // One cell and two pixels wider snaps back to one cell. The right side has to stay where it
    // was, or the window would creep while its left edge is dragged.
    left.left -= wgs->cell_width + 2;
    SendMessageW(hwnd, WM_SIZING, WMSZ_LEFT, reinterpret_cast<LPARAM>(&left));
    EXPECT_EQ(left.left, r.left - wgs->cell_width);
    EXPECT_EQ(left.right, r.right);

    // Applies the snapped rectangle, as the system does after WM_SIZING, which brings the WM_SIZE
    // that updates the configuration.
    SetWindowPos(hwnd, nullptr, 0, 0, proposed.right - proposed.left,
                 proposed.bottom - proposed.top, SWP_NOMOVE | SWP_NOZORDER);
    view_window_pump(wgs);
    // Only the configuration follows during the drag.
    EXPECT_EQ(wgs->term->cols, 80);
    EXPECT_EQ(wgs->term->rows, 24);
    EXPECT_EQ(conf_get_int(wgs->conf, CONF_TermWidth), 90);
    EXPECT_EQ(conf_get_int(wgs->conf, CONF_TermHeight), 21);

    // The end of the drag is what resizes the terminal to the configured 90 by 21 and removes the
    // tip.
    SendMessageW(hwnd, WM_EXITSIZEMOVE, 0, 0);
    view_window_pump(wgs);
    EXPECT_EQ(FindWindowW(L"SizeTipClass", nullptr), nullptr);
    expect_cells(90, 21);
}

// With lock_size 2 the window keeps its 80 by 24 cells and the cells change size instead.
TEST_F(ViewTest, FontFollowsTheDragWithLockSize2)
{
    ViewWindowOptions o;
    o.lock_size = 2;
    open(o);
    HWND hwnd = wgs->term_hwnd;
    int cw = wgs->cell_width, ch = wgs->cell_height;
    SendMessageW(hwnd, WM_ENTERSIZEMOVE, 0, 0);
    RECT r;
    GetWindowRect(hwnd, &r);
    RECT p = r;
    // The extra 190 pixels give 2 to each of the 80 columns; the 30 left over are too few for a
    // third and are dropped. Likewise 77 pixels over 24 rows give 3 each and leave 5.
    p.right += 80 * 2 + 30;  // two pixels more per column, and 30 left over
    p.bottom += 24 * 3 + 5;
    SendMessageW(hwnd, WM_SIZING, WMSZ_BOTTOMRIGHT, reinterpret_cast<LPARAM>(&p));
    EXPECT_EQ(p.right - p.left, r.right - r.left + 80 * 2);
    EXPECT_EQ(p.bottom - p.top, r.bottom - r.top + 24 * 3);
    // No tip is expected here, as the number of cells does not change.
    EXPECT_EQ(FindWindowW(L"SizeTipClass", nullptr), nullptr);
    SetWindowPos(hwnd, nullptr, 0, 0, p.right - p.left, p.bottom - p.top,
                 SWP_NOMOVE | SWP_NOZORDER);
    SendMessageW(hwnd, WM_EXITSIZEMOVE, 0, 0);
    view_window_pump(wgs);
    EXPECT_EQ(wgs->term->cols, 80);
    EXPECT_EQ(wgs->term->rows, 24);
    // The new font has to fill the enlarged cells exactly, or the 80 by 24 cells would not match
    // the window.
    EXPECT_EQ(wgs->cell_width, cw + 2);
    EXPECT_EQ(wgs->cell_height, ch + 3);
}

TEST_F(ViewTest, FullScreenToggles)
{
    open();
    HWND hwnd = wgs->term_hwnd;
    RECT before;
    // Kept to check that leaving full screen brings back the same outer size.
    GetWindowRect(hwnd, &before);

    flip_full_screen(wgs);
    // Maximising and the style change may arrive in several messages, so the test pumps for a
    // while before it looks.
    view_window_settle(wgs, 500);
    EXPECT_TRUE(IsZoomed(hwnd));
    EXPECT_TRUE(is_full_screen(wgs));
    LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
    EXPECT_FALSE(style & WS_CAPTION);
    EXPECT_FALSE(style & WS_THICKFRAME);
    RECT mon, wr;
    // An ASSERT, because the comparisons below read the rectangle.
    ASSERT_TRUE(monitor_rect(wgs, &mon));
    GetWindowRect(hwnd, &wr);
    EXPECT_EQ(wr.left, mon.left);
    EXPECT_EQ(wr.top, mon.top);
    EXPECT_EQ(wr.right, mon.right);
    EXPECT_EQ(wr.bottom, mon.bottom);
    // The terminal fills the screen.
    EXPECT_EQ(wgs->term->cols, (mon.right - mon.left - 2) / wgs->cell_width);
    EXPECT_EQ(wgs->term->rows, (mon.bottom - mon.top - 2) / wgs->cell_height);

    flip_full_screen(wgs);
    view_window_settle(wgs, 500);
    EXPECT_FALSE(IsZoomed(hwnd));
    EXPECT_FALSE(is_full_screen(wgs));
    style = GetWindowLongPtrW(hwnd, GWL_STYLE);
    // WS_CAPTION is two bits, WS_BORDER and WS_DLGFRAME. Comparing with the whole mask makes sure
    // both are back, where a plain nonzero test would accept one of them.
    EXPECT_EQ(style & WS_CAPTION, WS_CAPTION);
    EXPECT_TRUE(style & WS_THICKFRAME);
    EXPECT_TRUE(style & WS_VSCROLL);
    GetWindowRect(hwnd, &wr);
    EXPECT_EQ(wr.right - wr.left, before.right - before.left);
    EXPECT_EQ(wr.bottom - wr.top, before.bottom - before.top);
    expect_cells(80, 24);
}

// Wine sends no WM_DPICHANGED itself; the message as the system would send it.
TEST_F(ViewTest, DpiChangeKeepsCellsAndCentresOnTheSuggestion)
{
    open();
    HWND hwnd = wgs->term_hwnd;
    // A suggestion of 900 by 700 at 100, 120, given as left, top, right and bottom.
    RECT suggested = {100, 120, 100 + 900, 120 + 700};
    RECT before;
    GetWindowRect(hwnd, &before);
    // The low word of wParam is the horizontal DPI and the high word the vertical one. The
    // suggested rectangle travels in lParam.
    SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(96, 96), reinterpret_cast<LPARAM>(&suggested));
    view_window_settle(wgs, 200);
    EXPECT_EQ(wgs->dpi_x, 96);
    EXPECT_EQ(wgs->dpi_y, 96);
    RECT wr;
    GetWindowRect(hwnd, &wr);
    // Same size at the same DPI, centred on the suggested rectangle.
    EXPECT_EQ(wr.right - wr.left, before.right - before.left);
    EXPECT_EQ(wr.bottom - wr.top, before.bottom - before.top);
    // Half of the spare width goes on the left: a window 700 wide would start at 100 + (900 - 700)
    // / 2 = 200. The top follows the same rule.
    EXPECT_EQ(wr.left, 100 + (900 - (wr.right - wr.left)) / 2);
    EXPECT_EQ(wr.top, 120 + (700 - (wr.bottom - wr.top)) / 2);
    expect_cells(80, 24);
}

TEST_F(ViewTest, AltEnterTogglesFullScreenWhenAllowed)
{
    open();
    HWND hwnd = wgs->term_hwnd;
    // The lParam of a first Alt+Enter press: a repeat count of 1 in the low word, the scan code
    // 0x1C of Enter from bit 16, and bit 29 for the Alt key held down. Bit 30, added further down,
    // says the key was down already, which marks a repeat.
    const LPARAM alt_return = 1 | (0x1C << 16) | (1 << 29);
    // Off by default.
    SendMessageW(hwnd, WM_SYSKEYDOWN, VK_RETURN, alt_return);
    view_window_settle(wgs, 200);
    EXPECT_FALSE(is_full_screen(wgs));

    conf_set_bool(wgs->conf, CONF_FullScreenOnAltEnter, true);
    SendMessageW(hwnd, WM_SYSKEYDOWN, VK_RETURN, alt_return);
    view_window_settle(wgs, 300);
    EXPECT_TRUE(is_full_screen(wgs));
    // An auto-repeat does nothing.
    SendMessageW(hwnd, WM_SYSKEYDOWN, VK_RETURN, alt_return | (1 << 30));
    view_window_settle(wgs, 200);
    // A repeat that toggled would have left full screen, so a held key would make the window
    // flicker between the two states.
    EXPECT_TRUE(is_full_screen(wgs));
    SendMessageW(hwnd, WM_SYSKEYDOWN, VK_RETURN, alt_return);
    view_window_settle(wgs, 300);
    EXPECT_FALSE(is_full_screen(wgs));
    EXPECT_FALSE(IsZoomed(hwnd));
    expect_cells(80, 24);
}

TEST_F(ViewTest, Titles)
{
    open();
    HWND hwnd = wgs->term_hwnd;
    // The titles go straight to the view through its table, without passing through the terminal's
    // escape sequences.
    const TermWinVtable *vt = &wgs_termwin_vtable;
    vt->set_title(&wgs->termwin, "first title", CP_UTF8);
    EXPECT_EQ(caption(), L"first title");
    // The same title again does not touch the caption.
    SetWindowTextW(hwnd, L"changed behind our back");
    vt->set_title(&wgs->termwin, "first title", CP_UTF8);
    EXPECT_EQ(caption(), L"changed behind our back");
    // The window is not minimised, so the icon title is kept for later and the caption stays as it
    // is.
    vt->set_icon_title(&wgs->termwin, "icon", CP_UTF8);
    EXPECT_EQ(caption(), L"changed behind our back");

    // Minimised with WinNameAlways off the caption shows the icon title, and a new window title
    // waits for the restore.
    conf_set_bool(wgs->conf, CONF_WinNameAlways, false);
    ShowWindow(hwnd, SW_MINIMIZE);
    view_window_pump(wgs);
    EXPECT_EQ(caption(), L"icon");
    // The two UTF-8 bytes C3 A9 must come out as the single character U+00E9 once the window is
    // restored, which shows that the code page was respected.
    vt->set_title(&wgs->termwin, "caf\xc3\xa9", CP_UTF8);
    EXPECT_EQ(caption(), L"icon");
    ShowWindow(hwnd, SW_RESTORE);
    view_window_pump(wgs);
    EXPECT_EQ(caption(), L"caf\u00e9");
}

TEST_F(ViewTest, WindowMoveAndMinimiseSlots)
{
    open();
    HWND hwnd = wgs->term_hwnd;
    const TermWinVtable *vt = &wgs_termwin_vtable;
    // The fixture puts the window at 20, 40, so these coordinates are a real move.
    vt->move(&wgs->termwin, 50, 60);
    RECT r;
    GetWindowRect(hwnd, &r);
    EXPECT_EQ(r.left, 50);
    EXPECT_EQ(r.top, 60);
    // With this setting a move request has to be ignored, so the left side stays at 50 and does
    // not become 70.
    conf_set_int(wgs->conf, CONF_LockSize, 2);
    vt->move(&wgs->termwin, 70, 80);
    GetWindowRect(hwnd, &r);
    EXPECT_EQ(r.left, 50);
    conf_set_int(wgs->conf, CONF_LockSize, 0);

    vt->set_minimised(&wgs->termwin, true);
    view_window_pump(wgs);
    EXPECT_TRUE(IsIconic(hwnd));
    // The terminal keeps its own flag, which must follow the window.
    EXPECT_TRUE(wgs->term->minimised);
    vt->set_minimised(&wgs->termwin, false);
    view_window_pump(wgs);
    EXPECT_FALSE(IsIconic(hwnd));
    expect_cells(80, 24);
}

// The answerer is a plain function pointer and cannot capture, so the texts it receives are
// collected in this variable. The test clears it before use.
std::vector<std::wstring> boxes;
int answer_box(const wchar_t *text, const wchar_t *caption, unsigned)
{
    boxes.push_back(std::wstring(caption) + L"|" + text);
    return IDOK;
}

TEST_F(ViewTest, SoundFileBellFailsOnceAndFallsBack)
{
    open();
    conf_set_int(wgs->conf, CONF_Beep, 3);
    // The terminal has its own copy of the bell mode, so the test sets it beside the
    // configuration.
    wgs->term->beep = 3;
    Filename *fn = filename_from_str("Z:\\no\\such\\bell.wav");
    conf_set_filename(wgs->conf, CONF_BellWaveFile, fn);
    filename_free(fn);
    boxes.clear();
    message_box_set_answerer(answer_box);
    // Two bells but one message box: the first failure changes the configured mode to 1, and the
    // second bell no longer tries the file.
    feed("\x07");
    feed("\x07");
    // Taken out before the ASSERT, which could leave the test early and let the answerer stay in
    // place for later ones.
    message_box_set_answerer(nullptr);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], L"Vantu Larimon Sound Error|Unable to play sound file\n"
                        L"Z:\\no\\such\\bell.wav\nUsing default sound instead");
    EXPECT_EQ(conf_get_int(wgs->conf, CONF_Beep), 1);
}

TEST_F(ViewTest, BellInTheBackgroundFlashes)
{
    open();
    conf_set_int(wgs->conf, CONF_BeepInd, 1);
    conf_set_int(wgs->conf, CONF_Beep, 0);
    wgs->term->beep = 0;
    // Focus is set by hand in the terminal, so the outcome does not depend on which window is
    // really in front.
    wgs->term->has_focus = false;
    wgs_termwin_vtable.bell(&wgs->termwin, 0);
    EXPECT_TRUE(wgs->flashing);
    // A mode of 0 stops the flashing, which clears the way for the focused case below.
    taskbar_flash(wgs, 0);
    EXPECT_FALSE(wgs->flashing);
    wgs->term->has_focus = true;
    wgs_termwin_vtable.bell(&wgs->termwin, 0);
    EXPECT_FALSE(wgs->flashing);
}

TEST_F(ViewTest, DefaultBackgroundChangeRepaintsWholeWindow)
{
    open();
    HWND hwnd = wgs->term_hwnd;
    const unsigned char red[3] = {255, 0, 0};
    // Empties the update region, so that what GetUpdateRect finds later comes from the palette
    // change alone.
    ValidateRect(hwnd, nullptr);
    wgs_termwin_vtable.palette_set(&wgs->termwin, 1, 1, red);
    RECT u;
    // Changing an ordinary entry stores the colour but must not invalidate the window through the
    // system.
    EXPECT_FALSE(GetUpdateRect(hwnd, &u, FALSE));
    EXPECT_EQ(wgs->colours[1], RGB(255, 0, 0));
    // Entry 258 is the default background. Changing it must invalidate the whole client area, not
    // just the cells with text.
    wgs_termwin_vtable.palette_set(&wgs->termwin, 258, 1, red);
    ASSERT_TRUE(GetUpdateRect(hwnd, &u, FALSE));
    RECT cr;
    GetClientRect(hwnd, &cr);
    EXPECT_TRUE(EqualRect(&u, &cr));
}

// Under continuous output the window is drawn at most every 20 ms.
int draws;
TermWinVtable counting_vt;
// Counts the call and passes it on, so drawing works as usual. It counts attempts, including those
// that begin_draw turns down.
bool counting_begin_draw(TermWin *tw)
{
    draws++;
    return wgs_termwin_vtable.begin_draw(tw);
}

TEST_F(ViewTest, RedrawsAtMostFiftyTimesASecond)
{
    open();
    // A copy of the view's table with one slot replaced; the other functions stay the real ones.
    counting_vt = wgs_termwin_vtable;
    counting_vt.begin_draw = counting_begin_draw;
    wgs->termwin.vt = &counting_vt;
    draws = 0;
    std::string chunk;
    // Forty lines are more than the 24 rows, so each chunk scrolls the whole screen and leaves
    // something to redraw.
    for (int i = 0; i < 40; i++)
        chunk += "continuous output line " + std::to_string(i) + "\r\n";
    DWORD start = GetTickCount();
    size_t fed = 0;
    // This loop replaces view_window_feed on purpose: the fixture's pump calls term_update
    // whenever an update is pending, which would go round the terminal's own timing and spoil the
    // count.
    while (GetTickCount() - start < 1500) {
        term_data(wgs->term, chunk.data(), chunk.size());
        fed += chunk.size();
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
        run_toplevel_callback();
    }
    DWORD elapsed = GetTickCount() - start;
    wgs->termwin.vt = &wgs_termwin_vtable;
    // The lower bound makes sure that steady output does not starve the drawing altogether.
    EXPECT_GT(draws, 5) << fed << " bytes";
    // One draw per 20 ms, with 2 to spare for the edges of the interval: 1500 ms allow 75 + 2 =
    // 77.
    EXPECT_LE(draws, static_cast<int>(elapsed / 20) + 2) << fed << " bytes in " << elapsed << " ms";
}

}  // namespace

namespace {

// Names a program in the directory of the running test. Without a separator find_last_of gives
// npos, which wraps to 0 when 1 is added, and the bare name remains.
std::wstring program_path(const wchar_t *name)
{
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring p = self;
    return p.substr(0, p.find_last_of(L"\\/") + 1) + name;
}

// Runs a program and returns its exit code, or 0xFFFFFFFF if it could not be started. One that
// takes more than 30 seconds is ended, so that the test does not hang.
DWORD run_program(const std::wstring &cmdline)
{
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi;
    // CreateProcessW may write into the command line it is given, so it gets a copy of its own
    // with a terminating zero.
    std::vector<wchar_t> line(cmdline.begin(), cmdline.end());
    line.push_back(0);
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi))
        return 0xFFFFFFFF;
    if (WaitForSingleObject(pi.hProcess, 30000) != WAIT_OBJECT_0)
        TerminateProcess(pi.hProcess, 99);
    DWORD code = 0xFFFFFFFF;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

// The program's -demo-terminal mode draws what the renderer draws for its built-in defaults.
TEST_F(ViewTest, ProgramDemoMatchesTheRenderer)
{
    std::string input = std::string(VT_TEST_DATA_DIR) + "/window/demo_terminal.txt";
    std::string out = temp_path("vt_demo_program.bmp");
    // A bitmap left by an earlier run could otherwise pass for this run's output.
    DeleteFileA(out.c_str());
    std::wstring cmd = L"\"" + program_path(L"vantulr.exe") + L"\" -demo-terminal \"" +
                       std::wstring(input.begin(), input.end()) + L"\" \"" +
                       std::wstring(out.begin(), out.end()) + L"\"";
    ASSERT_EQ(run_program(cmd), 0u);
    std::vector<unsigned char> got = read_file(out);
    ASSERT_GT(got.size(), 54u);

    // These options have to agree with the program's built-in defaults. The size stays at the
    // fixture's 80 by 24, and a difference there would show up in the file sizes.
    ViewWindowOptions o;
    o.font = "Courier New";  // the built-in default font, 10 points
    o.font_quality = 0;
    open(o);
    std::vector<unsigned char> data = read_file(input);
    view_window_feed(wgs, data.data(), data.size());
    std::string mine = temp_path("vt_demo_fixture.bmp");
    char *err = wgs_demo_capture(wgs, mine.c_str());
    ASSERT_EQ(err, nullptr) << err;
    std::vector<unsigned char> want = read_file(mine);
    // Must hold before the loop, which reads both vectors up to the size of the first.
    ASSERT_EQ(got.size(), want.size());
    size_t differing = 0;
    // Both files come from the same renderer, so here each byte after the headers is compared, the
    // fourth of a pixel included, and the count is of bytes rather than pixels.
    for (size_t i = 54; i < got.size(); i++)
        if (got[i] != want[i])
            differing++;
    EXPECT_EQ(differing, 0u) << out << " against " << mine;
}

}  // namespace
