// The terminal window's menus and mouse arithmetic: the special-commands submenu, Restart
// Session, the two menus' items, the icon menu bar, click counting, wheel steps, pixel to cell.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "proxy/backend.h"
#include "settings/settings_conf.h"
#include "terminal/terminal.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "windows/wingui.h"
#include "windows/winsys.h"

namespace {

// Checks the menus a terminal window builds and the arithmetic behind its mouse handling, on a
// seat filled in by hand instead of a running session. A test sets the fields its function needs,
// calls it, and reads back real Windows menus or the resulting numbers. Menus are compared as
// whole lists of command ids, so an item added, lost or moved shows up. The seat's menus are
// destroyed with the Record, so a test must clear a slot whose menu belongs to something else. The
// last test swaps the message box for a recorder and has to put it back.
struct Record {
    WinGuiSeat *wgs;
    Record()
    {
        wgs = mem_new_array<WinGuiSeat>(1);
        // Menu handles, counters and pointers all start at null or zero, which lets the destructor
        // tell a menu that was never made from one it must destroy.
        std::memset(static_cast<void *>(wgs), 0, sizeof *wgs);
        wgs->conf = conf_new();
        load_open_settings(nullptr, wgs->conf);
    }
    ~Record()
    {
        // DestroyMenu takes attached submenus with it, so a specials submenu still hanging in a
        // menu needs no call of its own.
        for (HMENU m : wgs->menus)
            if (m)
                DestroyMenu(m);
        conf_destroy(wgs->conf);
        mem_free(wgs);
    }
};

// Two menus holding what the menus hold around the special commands.
void plain_menus(WinGuiSeat *wgs)
{
    // Bound by reference so that the new handles land in the seat, where Record's destructor finds
    // them.
    for (HMENU &m : wgs->menus) {
        m = CreatePopupMenu();
        AppendMenuW(m, MF_ENABLED, IDM_COPY_SELECTION, L"&Copy");
        AppendMenuW(m, MF_ENABLED, IDM_EVENT_LOG, L"&Event Log");
        AppendMenuW(m, MF_ENABLED, IDM_NEW_SESSION, L"Ne&w Session...");
        AppendMenuW(m, MF_ENABLED, IDM_DUPLICATE_SESSION, L"&Duplicate Session");
    }
}

std::string item_text(HMENU m, int pos)
{
    wchar_t buf[128] = {};
    GetMenuStringW(m, static_cast<UINT>(pos), buf, 128, MF_BYPOSITION);
    char out[256];
    // The length -1 converts the terminator too, which the string built from out relies on. An
    // item without text gives an empty string.
    WideCharToMultiByte(CP_UTF8, 0, buf, -1, out, sizeof out, nullptr, nullptr);
    return out;
}

// The command of each item, 0 for a separator, -1 for a submenu.
std::vector<long> item_ids(HMENU m)
{
    std::vector<long> ids;
    for (int i = 0; i < GetMenuItemCount(m); i++) {
        // Asked first, because an item that opens a submenu has an id field as well and would
        // otherwise be listed as a plain command.
        if (GetSubMenu(m, i)) {
            ids.push_back(-1);
            continue;
        }
        MENUITEMINFOW mii = {};
        mii.cbSize = sizeof mii;
        mii.fMask = MIIM_FTYPE | MIIM_ID;
        GetMenuItemInfoW(m, static_cast<UINT>(i), TRUE, &mii);
        // The type decides, not the id, because a separator can carry a command: the one after the
        // specials submenu is listed as 0 here although GetMenuItemID returns its value.
        ids.push_back((mii.fType & MFT_SEPARATOR) ? 0 : static_cast<long>(mii.wID));
    }
    return ids;
}

// A flat list that describes a nested menu: the first SS_EXITMENU closes "Signals", and the
// second, met at the outer level, ends the table. There is no separate count.
const SessionSpecial specials_table[] = {
    {"Break", 1, 0},         {nullptr, SS_SEP, 0}, {"Signals", SS_SUBMENU, 0},
    {"INT", 2, 0},           {"KILL", 3, 0},       {nullptr, SS_EXITMENU, 0},
    {"Are You There", 4, 5}, {nullptr, SS_EXITMENU, 0},
};

const SessionSpecial *fake_specials(Backend *) { return specials_table; }
const SessionSpecial *no_specials(Backend *) { return nullptr; }

}  // namespace

TEST(WindowMenus, SpecialCommandsSubmenuStandsBeforeTheEventLogInBothMenus)
{
    Record r;
    plain_menus(r.wgs);
    BackendVtable vt = {};
    vt.get_specials = fake_specials;
    // The backend keeps a pointer to vt, so changing vt.get_specials further down changes what
    // this same backend offers.
    Backend be = {&vt};
    r.wgs->backend = &be;

    win_seat_update_specials_menu(&r.wgs->seat);
    // Of the eight rows, the last SS_EXITMENU just ends the table and is not counted; the inner
    // one is.
    EXPECT_EQ(r.wgs->n_specials, 7);
    ASSERT_NE(r.wgs->specials_menu, nullptr);
    for (HMENU m : r.wgs->menus) {
        EXPECT_EQ(item_ids(m), (std::vector<long>{IDM_COPY_SELECTION, -1, 0, IDM_EVENT_LOG,
                                                  IDM_NEW_SESSION, IDM_DUPLICATE_SESSION}));
        EXPECT_EQ(item_text(m, 1), "S&pecial Command");
        // The separator carries its own command, by which it is removed again.
        EXPECT_EQ(GetMenuItemID(m, 2), IDM_SPECIAL_SEPARATOR);
    }
    // Every entry takes one command value, separators and submenu markers included.
    HMENU sub = r.wgs->specials_menu;
    // Values go up by 0x10 a row from 0x400: "Break" is row 0, and "Are You There" is row 6, hence
    // 0x460. The separator and the "Signals" marker use up 0x410 and 0x420, and the inner
    // SS_EXITMENU uses 0x450.
    EXPECT_EQ(item_ids(sub), (std::vector<long>{0x400, 0, -1, 0x460}));
    EXPECT_EQ(item_text(sub, 2), "Signals");
    EXPECT_EQ(item_ids(GetSubMenu(sub, 2)), (std::vector<long>{0x430, 0x440}));

    // Without specials the submenu and its separator go.
    vt.get_specials = no_specials;
    win_seat_update_specials_menu(&r.wgs->seat);
    EXPECT_EQ(r.wgs->n_specials, 0);
    EXPECT_EQ(r.wgs->specials_menu, nullptr);
    for (HMENU m : r.wgs->menus)
        EXPECT_EQ(item_ids(m), (std::vector<long>{IDM_COPY_SELECTION, IDM_EVENT_LOG,
                                                  IDM_NEW_SESSION, IDM_DUPLICATE_SESSION}));
    // be is declared after r and so dies first; the seat must not keep its address.
    r.wgs->backend = nullptr;
}

TEST(WindowMenus, RestartSessionIsOfferedOnceBeforeDuplicate)
{
    Record r;
    plain_menus(r.wgs);
    wgs_menus_restart_offered(r.wgs, true);
    // The repeat must not add a second item, and a single call with false has to be enough to take
    // it out again.
    wgs_menus_restart_offered(r.wgs, true);
    for (HMENU m : r.wgs->menus) {
        EXPECT_EQ(item_ids(m), (std::vector<long>{IDM_COPY_SELECTION, IDM_EVENT_LOG,
                                                  IDM_NEW_SESSION, IDM_RESTART_SESSION,
                                                  IDM_DUPLICATE_SESSION}));
        EXPECT_EQ(item_text(m, 3), "&Restart Session");
    }
    wgs_menus_restart_offered(r.wgs, false);
    for (HMENU m : r.wgs->menus)
        EXPECT_EQ(item_ids(m), (std::vector<long>{IDM_COPY_SELECTION, IDM_EVENT_LOG,
                                                  IDM_NEW_SESSION, IDM_DUPLICATE_SESSION}));
}

TEST(WindowMenus, SystemAndContextMenusHoldTheSameCommands)
{
    // The first two fields are settings, the last two what they should lead to. Protocol 3 adds
    // the SFTP item, while lock size 1 greys Full Screen but leaves it in place, so it does not
    // change the expected list.
    struct Case {
        int protocol, lock_size;
        bool sftp, full_screen_greyed;
    };
    for (Case c : {Case{0, 0, false, false}, Case{3, 1, true, true}}) {
        SCOPED_TRACE(c.protocol);
        Record r;
        conf_set_int(r.wgs->conf, CONF_Protocol, c.protocol);
        conf_set_int(r.wgs->conf, CONF_LockSize, c.lock_size);
        // A real window is needed because one of the two menus is its system menu;
        // WS_OVERLAPPEDWINDOW includes the style that provides one.
        r.wgs->term_hwnd = CreateWindowW(L"STATIC", L"menus", WS_OVERLAPPEDWINDOW, 0, 0, 100,
                                         100, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(r.wgs->term_hwnd, nullptr);
        wgs_init_menus(r.wgs);
        std::vector<long> want = {IDM_COPY_SELECTION, IDM_PASTE_CLIPBOARD, 0, IDM_EVENT_LOG, 0,
                                  IDM_NEW_SESSION, IDM_DUPLICATE_SESSION, IDM_CHANGE_SETTINGS};
        // The SFTP item belongs between Change Settings and the next separator, so the expected
        // list is built in three parts.
        if (c.sftp)
            want.push_back(IDM_SFTP_EXPLORER);
        for (long id : {0L, static_cast<long>(IDM_COPY_ALL), static_cast<long>(IDM_CLEAR_SCROLLBACK),
                        static_cast<long>(IDM_RESET_TERMINAL), 0L,
                        static_cast<long>(IDM_FULL_SCREEN), 0L, static_cast<long>(IDM_ABOUT_BOX)})
            want.push_back(id);
        EXPECT_EQ(item_ids(r.wgs->menus[WGS_CTXMENU]), want);
        // The system menu keeps its own items first, then a separator and the same list.
        std::vector<long> sys = item_ids(r.wgs->menus[WGS_SYSMENU]);
        // Must be strictly greater: the lines below step back over the whole list and then one
        // item more, and with equal sizes that unsigned index would wrap.
        ASSERT_GT(sys.size(), want.size());
        EXPECT_EQ(std::vector<long>(sys.end() - static_cast<long>(want.size()), sys.end()), want);
        EXPECT_EQ(sys[sys.size() - want.size() - 1], 0);
        int last = GetMenuItemCount(r.wgs->menus[WGS_CTXMENU]) - 1;
        EXPECT_EQ(item_text(r.wgs->menus[WGS_CTXMENU], last), "&About Vantu Larimon");
        UINT state = GetMenuState(r.wgs->menus[WGS_CTXMENU], IDM_FULL_SCREEN, MF_BYCOMMAND);
        EXPECT_EQ((state & MF_GRAYED) != 0, c.full_screen_greyed);
        // Record would destroy whatever is still in this slot, but the system menu goes with its
        // window.
        r.wgs->menus[WGS_SYSMENU] = nullptr;  // the window's own
        DestroyWindow(r.wgs->term_hwnd);
    }
}

TEST(WindowMenus, IconMenuBarHasTheSftpItemOnlyForSsh)
{
    for (int protocol : {0, 3}) {
        Record r;
        conf_set_int(r.wgs->conf, CONF_Protocol, protocol);
        HMENU bar = build_menu_bar(r.wgs);
        ASSERT_NE(bar, nullptr);
        std::vector<long> want = {IDM_EVENT_LOG, IDM_DUPLICATE_SESSION, IDM_COPY_ALL,
                                  IDM_RESET_TERMINAL, IDM_NEW_SESSION};
        if (protocol == 3)
            want.insert(want.begin(), IDM_SFTP_EXPLORER);
        EXPECT_EQ(item_ids(bar), want);
        // The SFTP item stands first and pushes New Session from position 4 to 5.
        EXPECT_EQ(item_text(bar, protocol == 3 ? 5 : 4), "New Session");
        // The bar was never stored in the seat's menus, so Record does not free it.
        DestroyMenu(bar);
    }
}

TEST(WindowMouse, ClicksCountUpToThreeWithinTheDoubleClickTime)
{
    struct Press {
        int button;
        LONG time;
        int action;
    };
    // The last case pins the limit of 500 ms: from 1000 to 1500 is exactly 500 and starts a new
    // single click, while from 1500 to 1999 is 499 and makes a double click.
    const std::vector<std::vector<Press>> cases = {
        // A fourth click after a triple click is a single click again.
        {{MBT_LEFT, 1000, MA_CLICK}, {MBT_LEFT, 1100, MA_2CLK}, {MBT_LEFT, 1200, MA_3CLK},
         {MBT_LEFT, 1300, MA_CLICK}, {MBT_LEFT, 1400, MA_2CLK}},
        // Another button in between restarts the count.
        {{MBT_LEFT, 1000, MA_CLICK}, {MBT_RIGHT, 1100, MA_CLICK}, {MBT_LEFT, 1200, MA_CLICK},
         {MBT_LEFT, 1300, MA_2CLK}},
        // Too slow: each press is a single click.
        {{MBT_LEFT, 1000, MA_CLICK}, {MBT_LEFT, 1500, MA_CLICK}, {MBT_LEFT, 1999, MA_2CLK}},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(i);
        // A fresh seat for each case, so the last button, time and count of one case cannot carry
        // over into the next.
        Record r;
        r.wgs->double_click_time = 500;
        for (const Press &p : cases[i])
            EXPECT_EQ(wgs_count_click(r.wgs, p.button, p.time), p.action) << p.time;
    }
}

TEST(WindowMouse, WheelDeltasBecomeStepsOf120)
{
    struct Case {
        std::vector<int> deltas;
        int steps, left;
    };
    const Case cases[] = {
        {{60}, 0, 60}, {{60, 60}, 1, 0}, {{240}, 2, 0}, {{-130}, -1, -10}, {{100, -200}, 0, -100},
    };
    for (const Case &c : cases) {
        Record r;
        int steps = 0;
        for (int d : c.deltas) {
            r.wgs->wheel_accumulator += d;
            // Drained after each delta until no whole step is left; the remainder keeps its sign
            // for the next delta. So -130 gives one step back and leaves -10, while 100 then -200
            // never reaches 120 either way and leaves -100.
            while (int s = wgs_wheel_step(r.wgs))
                steps += s;
        }
        EXPECT_EQ(steps, c.steps) << c.deltas[0];
        EXPECT_EQ(r.wgs->wheel_accumulator, c.left) << c.deltas[0];
    }
}

TEST(WindowMouse, PixelsToCellsRoundTowardsMinusInfinity)
{
    Record r;
    r.wgs->cell_width = 8;
    r.wgs->cell_height = 16;
    r.wgs->text_left = r.wgs->text_top = 1;
    struct Case {
        int x, y, col, row;
    };
    // With the text starting at pixel 1 and cells 8 wide, 9 gives (9 - 1) / 8 = 1, and -8 gives -9
    // / 8, rounded down to -2. Pixel 0 lies in the border before the text and still counts as cell
    // 0.
    const Case cases[] = {
        {1, 1, 0, 0}, {8, 16, 0, 0}, {9, 17, 1, 1}, {0, 0, 0, 0}, {-1, -1, -1, -1},
        {-8, -16, -2, -2}, {-9, -17, -2, -2}, {-24, -48, -4, -4},
    };
    for (const Case &c : cases) {
        int col, row;
        wgs_pixel_to_cell(r.wgs, c.x, c.y, &col, &row);
        EXPECT_EQ(col, c.col) << c.x;
        EXPECT_EQ(row, c.row) << c.y;
    }
}

namespace {

std::wstring last_box_text, last_box_caption;
int boxes_shown;

// Answers as if OK had been pressed, so no dialog blocks the run, and keeps what would have been
// shown for the test to compare.
int record_box(const wchar_t *text, const wchar_t *caption, unsigned)
{
    boxes_shown++;
    last_box_text = text;
    last_box_caption = caption;
    return IDOK;
}

}  // namespace

TEST(WindowLaunch, TheSftpExplorerLaunchFailsCleanlyWhileTheProgramIsAbsent)
{
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring sftp = std::wstring(path, n);
    // Keeps the folder with its backslash and swaps the file name. Without a backslash, npos + 1
    // is 0 and the bare name remains.
    sftp = sftp.substr(0, sftp.find_last_of(L'\\') + 1) + L"vantulr-sftp.exe";
    // Checked before the recorder goes in, so a skipped run leaves nothing to undo. With the
    // program present, the call below could really start it.
    if (GetFileAttributesW(sftp.c_str()) != INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "the explorer is built beside the tests";
    message_box_set_answerer(record_box);
    for (int protocol : {0, 3}) {
        SCOPED_TRACE(protocol);
        Record r;
        conf_set_int(r.wgs->conf, CONF_Protocol, protocol);
        // Reset for each protocol, so the count belongs to this launch alone.
        boxes_shown = 0;
        launch_sftp_explorer(r.wgs);
        if (protocol != 3) {
            EXPECT_EQ(boxes_shown, 0);  // only SSH sessions have an explorer
            continue;
        }
        EXPECT_EQ(boxes_shown, 1);
        EXPECT_EQ(last_box_caption, L"Vantu Larimon Error");
        EXPECT_EQ(last_box_text, L"The SFTP Explorer (vantulr-sftp.exe) was not found.\n\n"
                                 L"It has to be in the same folder as Vantu Larimon.");
    }
    // The answerer outlives this test, so it is removed before other tests in the process can show
    // a box.
    message_box_set_answerer(nullptr);
}
