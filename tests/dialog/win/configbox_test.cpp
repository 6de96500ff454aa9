// The live configuration box under Wine, driven through window messages from a second thread:
// every panel's windows against the portable layout, values set and read, buttons, Escape,
// WM_QUIT (panel-switch times are printed); then vantulr.exe itself and its demo screenshot.
#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dialog/dialog.h"
#include "dialog/dialog_engine.h"
#include "fake_dialog.h"
#include "utils/callback.h"
#include "utils/conf.h"
#include "utils/timing.h"
#include "windows/eventloop_win.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "windows/win_frontend.h"
#include "windows/windlg.h"
#include "windows/winsys.h"

namespace {

// Pointers into the control box that build filled last; another call to build overwrites them. The
// button handler compares against open, so the live box has to be the most recent one built.
// search is assigned only when midsession is false.
struct Ctl {
    control *host, *port, *open, *cancel, *check, *radio, *drop, *drag, *search;
};
Ctl ctl;
// Labels in the order refresh_recorder saw them. It is filled on the thread that runs the box and
// read by the test after with_driver has returned.
std::vector<std::string> refreshed;

// Each edit goes straight into the Conf, with no separate apply step. That is why a cancelled box
// can still leave a changed host name behind, and why the reconfiguration test has something to
// restore.
void host_handler(control *c, dlgparam *dp, void *data, int event)
{
    Conf *conf = static_cast<Conf *>(data);
    if (event == EVENT_REFRESH) {
        dlg_editbox_set(c, dp, conf_get_str(conf, CONF_HostName));
    } else if (event == EVENT_VALCHANGE) {
        // The returned string belongs to the caller, so it is freed here, after conf_set_str has
        // finished with it.
        char *s = dlg_editbox_get(c, dp);
        conf_set_str(conf, CONF_HostName, s);
        mem_free(s);
    }
}

void check_handler(control *c, dlgparam *dp, void *data, int event)
{
    Conf *conf = static_cast<Conf *>(data);
    if (event == EVENT_REFRESH)
        dlg_checkbox_set(c, dp, conf_get_bool(conf, CONF_TCPNoDelay));
    else if (event == EVENT_VALCHANGE)
        conf_set_bool(conf, CONF_TCPNoDelay, dlg_checkbox_get(c, dp));
}

// Shared by controls that need no Conf value: it logs the refresh and then gives radio buttons and
// lists some content, so the live windows are not empty. Events other than a refresh are ignored.
void refresh_recorder(control *c, dlgparam *dp, void *, int event)
{
    if (event != EVENT_REFRESH)
        return;
    // A control may have no label, and a std::string must not be built from a null pointer, hence
    // the "?".
    refreshed.push_back(c->label ? c->label : "?");
    if (c->type == CTRL_RADIO)
        dlg_radiobutton_set(c, dp, 1);
    if (c->type == CTRL_LISTBOX && c->listbox.height == 0) {
        // Clearing first keeps a second refresh, such as when the panel is selected again, from
        // adding the same entries twice. The ids run opposite to the positions: Telnet comes first
        // with id 1, Raw second with id 0.
        dlg_listbox_clear(c, dp);
        dlg_listbox_addwithid(c, dp, "Telnet", 1);
        dlg_listbox_addwithid(c, dp, "Raw", 0);
        dlg_listbox_select(c, dp, 1);
    }
    if (c->type == CTRL_LISTBOX && c->listbox.draglist) {
        dlg_listbox_clear(c, dp);
        for (const char *s : {"one", "two", "three"})
            dlg_listbox_add(c, dp, s);
    }
}

// The value given to dlg_end is what the tests see as the box's result: 1 for Open or Apply, 0 for
// Cancel.
void button_handler(control *c, dlgparam *dp, void *, int event)
{
    if (event == EVENT_ACTION)
        dlg_end(dp, c == ctl.open ? 1 : 0);
}

// The order of creation matters: windows get consecutive ids, and the tests address them by
// number. On the Session panel the title, frame and host label come before the host field, which
// makes it 1108; a control inserted ahead of it would shift that id and break several tests.
void build(controlbox *b, bool midsession, int, int)
{
    controlset *s = ctrl_getset(b, "", "", "");
    // Five equal columns counted from 0, so columns 3 and 4 put the two buttons at the right end
    // of the row.
    ctrl_columns(s, 5, 20, 20, 20, 20, 20);
    ctl.open = ctrl_pushbutton(s, midsession ? "Apply" : "Open", midsession ? 'a' : 'o', nullptr,
                               button_handler, ctrl_ctx_int(0));
    ctl.open->button.isdefault = true;
    ctl.open->column = 3;
    ctl.cancel = ctrl_pushbutton(s, "Cancel", 'c', nullptr, button_handler, ctrl_ctx_int(0));
    ctl.cancel->button.iscancel = true;
    ctl.cancel->column = 4;

    // The title takes the first id of the Session panel. The other panels have no title, so there
    // the first id goes to their first frame or control.
    ctrl_add_title(b, "Session", "Basic options for your session");
    s = ctrl_getset(b, "Session", "hostport", "Specify the destination you want to connect to");
    ctrl_columns(s, 2, 75, 25);
    ctl.host = ctrl_editbox(s, "Host Name (or IP address)", 'n', 100, "config-hostname",
                            host_handler, ctrl_ctx_int(0), ctrl_ctx_int(0));
    ctl.host->column = 0;
    ctl.port = ctrl_editbox(s, "Port", 'p', 100, nullptr, refresh_recorder, ctrl_ctx_int(0),
                            ctrl_ctx_int(0));
    ctl.port->column = 1;
    // Goes back to one full-width column after the 75/25 split, so that controls added to this set
    // later do not land in a column.
    ctrl_columns(s, 1, 100);

    s = ctrl_getset(b, "Session/Logging", "main", nullptr);
    ctl.radio = ctrl_radiobuttons(s, "Session logging:", 0, 2, nullptr, refresh_recorder,
                                  ctrl_ctx_int(0),
                                  {{"None", 't', ctrl_ctx_int(0)}, {"Printable output", 'r', ctrl_ctx_int(1)},
                                   {"All session output", 's', ctrl_ctx_int(2)}});
    ctrl_filesel(s, "Log file name:", 'f', FILTER_ALL_FILES, true, "Log", nullptr,
                 refresh_recorder, ctrl_ctx_int(0));

    s = ctrl_getset(b, "Terminal", "", nullptr);
    // The first control of a panel with neither title nor frame title, so its window is 1105, the
    // id the click test uses.
    ctl.check = ctrl_checkbox(s, "Disable Nagle", 'k', nullptr, check_handler, ctrl_ctx_int(0));
    ctrl_columns(s, 2, 50, 50);
    ctl.drop = ctrl_droplist(s, "Type:", 'y', 40, nullptr, refresh_recorder, ctrl_ctx_int(0));
    ctl.drop->column = 0;
    control *lb = ctrl_listbox(s, "List", 'i', nullptr, refresh_recorder, ctrl_ctx_int(0));
    lb->column = 1;
    ctrl_columns(s, 1, 100);
    s = ctrl_getset(b, "Terminal", "framed", "A frame");
    ctl.drag = ctrl_draglist(s, "Order:", 'e', nullptr, refresh_recorder, ctrl_ctx_int(0));
    ctrl_text(s, "Short text.", nullptr);

    s = ctrl_getset(b, "Window", "", nullptr);
    ctrl_fontsel(s, "Font:", 'h', nullptr, nullptr, ctrl_ctx_int(0));
    control *nowrap = ctrl_text(s, "a read-only line", nullptr);
    nowrap->text.wrap = false;
    control *tr = ctrl_tree(s, "Tree:", 'w', nullptr, refresh_recorder, ctrl_ctx_int(0));
    tr->tree.height = 4;
    ctrl_getset(b, "Window/Colours", "", nullptr);
    ctrl_checkbox(ctrl_getset(b, "Window/Colours", "", nullptr), "Bold", 'b', nullptr, nullptr,
                  ctrl_ctx_int(0));

    // The profile column exists only before a session starts. Without it the box is narrower,
    // which the reconfiguration test measures.
    if (!midsession) {
        s = ctrl_getset(b, "@Profiles", "savedsessions", "Session profiles (.vantu)");
        ctl.search = ctrl_editbox(s, "Search:", 0, 78, nullptr, nullptr, ctrl_ctx_int(0),
                                  ctrl_ctx_int(0));
        control *pt = ctrl_tree(s, nullptr, 0, nullptr, nullptr, ctrl_ctx_int(0));
        pt->tree.height = 30;
        pt->tree.draggable = true;
    }
}

// Handed over by address in the fixture, so it lives at namespace scope and outlasts each box.
const ConfigBoxPanels panels = {build, nullptr};

// Gives each test its own Conf with known values. The host starts empty and the check box off, so
// a host name or a set flag found later must have come through the box.
struct ConfFixture : ::testing::Test {
    Conf *conf = conf_new();
    ConfFixture()
    {
        common_controls_load();
        // Has to come before a test runs a box, since this is what makes the box show the panels
        // from build.
        config_box_set_panels(&panels);
        conf_set_str(conf, CONF_HostName, "");
        conf_set_bool(conf, CONF_TCPNoDelay, false);
        conf_set_int(conf, CONF_Protocol, 3);
        FontSetting *fs = font_new("Liberation Mono", false, 10, 0);
        conf_set_font(conf, CONF_Font, fs);
        font_free(fs);
        conf_set_int(conf, CONF_FontQuality, 0);
        // The list is global and would otherwise still hold the labels from the previous test.
        refreshed.clear();
    }
    ~ConfFixture() override { conf_destroy(conf); }
};

// The visible configuration box (of process pid, when given: other test programs may show
// theirs at the same time).
HWND wait_for_box(DWORD pid = 0)
{
    // Polls for up to about 10 seconds (500 times 20 ms) and returns null after that, which
    // callers have to check.
    for (int i = 0; i < 500; i++) {
        HWND h = nullptr;
        // Passing the last window found continues the search behind it. Without that, a box of
        // another process at the front would be found again and again and hide the wanted one.
        while ((h = FindWindowExW(nullptr, h, L"VantuConfigBox", nullptr)) != nullptr) {
            DWORD owner = 0;
            GetWindowThreadProcessId(h, &owner);
            // A window can be found before it is shown, so waiting for visibility keeps a script
            // from starting on a half-built box.
            if (IsWindowVisible(h) && (!pid || owner == pid))
                return h;
        }
        Sleep(20);
    }
    return nullptr;
}

// Runs fn on a second thread while the box runs on this one.
template <class Run>
auto with_driver(Run run, std::function<void(HWND)> fn)
{
    std::atomic<bool> done{false};
    // The box's windows belong to the calling thread, so a SendMessageW from the driver blocks
    // until that thread's message loop has handled it. A script can therefore read the result of
    // one step before sending the next.
    std::thread driver([&] {
        HWND box = wait_for_box();
        if (box)
            fn(box);
        done = true;
        if (box && IsWindow(box))
            PostMessageW(box, WM_CLOSE, 0, 0);  // in case the script left it open
    });
    // Returns once a button, a key, WM_QUIT or the driver's closing message has ended the box.
    auto r = run();
    // The join must come before the return: the script writes to the test's local variables
    // through references, and the test reads them right afterwards.
    driver.join();
    return r;
}

// Each character is cut down to one byte, so this suits ASCII text only.
std::string text_of(HWND box, int id)
{
    wchar_t buf[512];
    // Leaves an empty string as the result when there is no window with that id and the message
    // goes nowhere.
    buf[0] = 0;
    SendMessageW(GetDlgItem(box, id), WM_GETTEXT, 512, reinterpret_cast<LPARAM>(buf));
    std::string s;
    for (wchar_t *p = buf; *p; p++)
        s += static_cast<char>(*p);
    return s;
}

// The pixel rectangle the engine should give a window placed at (x, y, w, h) units.
RECT mapped(HWND box, const FakeWindow &w)
{
    // The right and bottom members carry width and height here, not edges. MapDialogRect merely
    // scales each member, horizontally or vertically, so sizes convert just as positions do.
    RECT r = {w.x, w.y, w.w, w.h};
    MapDialogRect(box, &r);
    return r;
}

// Compares every window of the path's portable layout with the live window of that id.
int compare_panel(HWND box, controlbox *b, const char *path, int first, int left, int right,
                  int top, std::vector<std::string> &problems)
{
    RECT cr;
    GetClientRect(box, &cr);
    // The portable layout runs on a fake dialog that is given the live box's measurements, so both
    // sides compute from the same client width and unit size.
    FakeDialog fd(1);
    // Four horizontal dialog units equal one average character width of the dialog font, so
    // mapping 4 yields that width in pixels; with a 6-pixel character, four.left becomes 6.
    RECT four = {4, 8, 0, 0};
    MapDialogRect(box, &four);
    fd.px4 = four.left;
    fd.client_width_px = cr.right;
    fd.char_width = 1;  // every text fits on one line here
    fd.layout_path(b, 0, path, first, left, right, top);
    int n = 0;
    for (auto &[id, w] : fd.windows) {
        HWND child = GetDlgItem(box, id);
        if (!child) {
            // A missing window is reported but not counted, so the returned number covers only
            // windows that were really compared.
            problems.push_back(std::string(path) + ": no window " + std::to_string(id));
            continue;
        }
        RECT wr;
        GetWindowRect(child, &wr);
        // GetWindowRect answers in screen coordinates while the layout is relative to the box.
        // Passing the RECT as two points converts both corners in one call.
        MapWindowPoints(nullptr, box, reinterpret_cast<POINT *>(&wr), 2);
        RECT want = mapped(box, w);
        // A combo box's closed height is the system's; a list box keeps to whole lines here
        // even after it is given the exact size, so it may be up to one line shorter.
        int hgot = wr.bottom - wr.top;
        bool height_ok = hgot == want.bottom;
        if (w.wclass == "COMBOBOX")
            height_ok = true;
        if (w.wclass == "LISTBOX") {
            int line = static_cast<int>(SendMessageW(child, LB_GETITEMHEIGHT, 0, 0));
            // With a wanted height of 100 and lines of 13 pixels, heights from 88 to 100 pass; 87
            // would mean a whole line is lost.
            height_ok = hgot <= want.bottom && hgot > want.bottom - line;
        }
        if (wr.left != want.left || wr.top != want.top || wr.right - wr.left != want.right ||
            !height_ok) {
            char buf[200];
            std::snprintf(buf, sizeof(buf), "%s: id %d %s at (%ld,%ld,%ld,%ld) want (%ld,%ld,%ld,%ld)",
                          path, id, w.wclass.c_str(), wr.left, wr.top, wr.right - wr.left,
                          wr.bottom - wr.top, want.left, want.top, want.right, want.bottom);
            problems.push_back(buf);
        }
        n++;
    }
    return n;
}

// Lists the tree depth first, a parent before its children and those before the next sibling.
// Logging therefore follows Session directly, and the tests index the result on that basis.
std::vector<HTREEITEM> category_items(HWND tree)
{
    std::vector<HTREEITEM> out;
    // A std::function because the lambda calls itself and needs a name to capture. A null handle
    // ends the loop at once, so a leaf needs no special case.
    std::function<void(HTREEITEM)> walk = [&](HTREEITEM h) {
        for (; h; h = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_NEXT,
                                                              reinterpret_cast<LPARAM>(h)))) {
            out.push_back(h);
            walk(reinterpret_cast<HTREEITEM>(
                SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CHILD, reinterpret_cast<LPARAM>(h))));
        }
    };
    walk(reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0)));
    return out;
}

TEST_F(ConfFixture, EveryPanelMatchesThePortableLayout)
{
    controlbox *ref = ctrl_new_box();
    // Built before the box runs, because build overwrites ctl. Built later, ctl.open would point
    // into this reference box and pressing the live Open button would end the box with 0.
    build(ref, false, 0, 0);
    std::vector<std::string> problems;
    std::vector<double> switch_ms;
    std::vector<std::string> texts;
    int compared = 0;
    bool ok = with_driver([&] { return run_config_box(conf); }, [&](HWND box) {
        HWND tree = GetDlgItem(box, 1008);
        // The last numbers are the first window id and the left, right and top distances in dialog
        // units. The buttons begin at 196, beside the profile column; that column's right distance
        // of 328 is 524 - 196, the width the reconfiguration test expects without it.
        compared += compare_panel(box, ref, "", 1009, 196, 3, 315, problems);
        compared += compare_panel(box, ref, "@Profiles", 1041, 0, 328, 3, problems);
        std::vector<HTREEITEM> items = category_items(tree);
        for (HTREEITEM item : items) {
            wchar_t wtext[64] = {};
            TVITEMW it = {};
            it.mask = TVIF_TEXT;
            it.hItem = item;
            it.pszText = wtext;
            it.cchTextMax = 64;
            SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&it));
            std::string t;
            for (wchar_t *p = wtext; *p; p++)
                t += static_cast<char>(*p);
            texts.push_back(t);
            LARGE_INTEGER f, a, z;
            QueryPerformanceFrequency(&f);
            QueryPerformanceCounter(&a);
            // The call returns only after the box's thread has handled the selection, so the two
            // counter readings enclose the whole panel switch. At 10,000,000 ticks a second, a
            // difference of 250,000 prints as 25.0 ms.
            SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item));
            QueryPerformanceCounter(&z);
            switch_ms.push_back(1000.0 * static_cast<double>(z.QuadPart - a.QuadPart) /
                                static_cast<double>(f.QuadPart));
        }
        // Must stand in the order category_items yields, since item i is compared with path i.
        const char *paths[] = {"Session", "Session/Logging", "Terminal", "Window", "Window/Colours"};
        for (size_t i = 0; i < items.size() && i < 5; i++) {
            // Ids start again at 1105 on each panel, so the panel has to be selected before its
            // windows are looked up; otherwise the previous panel's windows would be measured.
            SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(items[i]));
            compared += compare_panel(box, ref, paths[i], 1105, 296, 3, 13, problems);
        }
        // The Terminal panel: a check box through a click, read back from the window.
        SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(items[2]));
        SendMessageW(GetDlgItem(box, 1105), BM_CLICK, 0, 0);
        if (SendMessageW(GetDlgItem(box, 1105), BM_GETCHECK, 0, 0) != BST_CHECKED)
            problems.push_back("check box not checked");
        // Back to Session: type a host, then Open.
        SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(items[0]));
        // Setting the text makes the edit box report a change, which reaches host_handler and so
        // the Conf, just as typing would.
        SendMessageW(GetDlgItem(box, 1108), WM_SETTEXT, 0,
                     reinterpret_cast<LPARAM>(L"host.example"));
        if (text_of(box, 1108) != "host.example")
            problems.push_back("host text");
        // 1009 is the first window of the button row, Open; its handler ends the box with 1, which
        // makes ok true.
        SendMessageW(GetDlgItem(box, 1009), BM_CLICK, 0, 0);
    });
    // Freed only now because the script used it on the other thread, which with_driver has joined.
    ctrl_free_box(ref);
    EXPECT_TRUE(ok);
    EXPECT_EQ(texts, (std::vector<std::string>{"Session", "Logging", "Terminal", "Window", "Colours"}));
    EXPECT_GT(compared, 30);
    for (auto &p : problems)
        ADD_FAILURE() << p;
    // Reported, not asserted: tests are not timed.
    for (size_t i = 0; i < switch_ms.size() && i < texts.size(); i++)
        std::printf("panel switch to %s: %.1f ms\n", texts[i].c_str(), switch_ms[i]);
    EXPECT_STREQ(conf_get_str(conf, CONF_HostName), "host.example");
    EXPECT_TRUE(conf_get_bool(conf, CONF_TCPNoDelay));
    // Every control of every panel shown was refreshed.
    EXPECT_NE(std::find(refreshed.begin(), refreshed.end(), "Order:"), refreshed.end());
    EXPECT_NE(std::find(refreshed.begin(), refreshed.end(), "Tree:"), refreshed.end());
}

TEST_F(ConfFixture, EscapeCancels)
{
    bool ok = with_driver([&] { return run_config_box(conf); }, [&](HWND box) {
        HWND host = GetDlgItem(box, 1108);
        SendMessageW(host, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"typed"));
        // Posted and not sent: the key has to pass through the message loop, where dialog keys are
        // translated. A sent message would go directly to the edit box.
        PostMessageW(host, WM_KEYDOWN, VK_ESCAPE, 0);
        // Allows the Escape up to 2 seconds to take effect before with_driver sends its own
        // closing message to a box that is still there.
        for (int i = 0; i < 200 && IsWindow(box); i++)
            Sleep(10);
    });
    EXPECT_FALSE(ok);
    EXPECT_STREQ(conf_get_str(conf, CONF_HostName), "typed");  // edited in place
}

// With help, the title bar has the "?" button and a help request for a control opens its
// topic; without help neither.
std::vector<std::string> launched_topics;

// A null topic stands for the help contents and is recorded under a name of its own, so it can be
// told from a real topic.
void record_topic(HWND, const char *topic)
{
    launched_topics.push_back(topic ? topic : "(contents)");
}

bool help_there() { return true; }
int no_embedded() { return 0; }
const FrontendHelp fake_help = {help_there, no_embedded, record_topic};

TEST_F(ConfFixture, TitleBarHelpButtonOnlyWithHelp)
{
    for (bool with_help : {true, false}) {
        SCOPED_TRACE(with_help ? "with help" : "without help");
        // The title bar button and the help request for a control depend on two separate hooks;
        // both are set before the box is created.
        win_frontend_set_help(with_help ? &fake_help : nullptr);
        winctrl_set_help(with_help ? record_topic : nullptr);
        launched_topics.clear();
        LONG_PTR exstyle = 0;
        DWORD help_button_state = 0;
        with_driver([&] { return run_config_box(conf); }, [&](HWND box) {
            exstyle = GetWindowLongPtrW(box, GWL_EXSTYLE);
            TITLEBARINFO tbi = {};
            tbi.cbSize = sizeof tbi;
            GetTitleBarInfo(box, &tbi);
            // Element 4 of the state array describes the help button. Its invisible bit is set
            // when the title bar has no such button.
            help_button_state = tbi.rgstate[4];
            // Builds the request that Windows sends for F1 or a click with the "?" pointer. The
            // expected topic is the help context given to the host field in build.
            HELPINFO hi = {};
            hi.cbSize = sizeof hi;
            hi.iContextType = HELPINFO_WINDOW;
            hi.iCtrlId = 1108;  // the host name's edit box
            hi.hItemHandle = GetDlgItem(box, 1108);
            SendMessageW(box, WM_HELP, 0, reinterpret_cast<LPARAM>(&hi));
            SendMessageW(GetDlgItem(box, IDCANCEL), BM_CLICK, 0, 0);
        });
        EXPECT_EQ((exstyle & WS_EX_CONTEXTHELP) != 0, with_help);
        EXPECT_EQ((help_button_state & STATE_SYSTEM_INVISIBLE) == 0, with_help);
        EXPECT_EQ(launched_topics,
                  with_help ? std::vector<std::string>{"config-hostname"} : std::vector<std::string>{});
    }
    // Both hooks are global, so they are cleared for the tests that follow.
    win_frontend_set_help(nullptr);
    winctrl_set_help(nullptr);
}

TEST_F(ConfFixture, ReconfigurationCancelRestoresTheConf)
{
    conf_set_str(conf, CONF_HostName, "before");
    bool ok = with_driver([&] { return run_reconfig_box(conf, 0); }, [&](HWND box) {
        RECT wr;
        GetClientRect(box, &wr);
        // 524 - 196 gives 328 units. Only the left member is filled, because a width needs just
        // the horizontal scaling.
        RECT units = {524 - 196, 0, 0, 0};
        MapDialogRect(box, &units);
        if (wr.right != units.left)
            ADD_FAILURE() << "reconfiguration box width " << wr.right << " want " << units.left;
        // host_handler stores "after" in the Conf at once, so finding "before" at the end shows
        // that Cancel put the old contents back.
        SendMessageW(GetDlgItem(box, 1108), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"after"));
        SendMessageW(GetDlgItem(box, IDCANCEL), BM_CLICK, 0, 0);
    });
    EXPECT_FALSE(ok);
    EXPECT_STREQ(conf_get_str(conf, CONF_HostName), "before");
}

TEST_F(ConfFixture, QuitEndsTheBoxAndIsPostedAgain)
{
    // Taken here because the lambda runs on the driver thread, where the same call would name the
    // wrong thread.
    DWORD main_thread = GetCurrentThreadId();
    bool ok = with_driver([&] { return run_config_box(conf); }, [&](HWND) {
        PostThreadMessageW(main_thread, WM_QUIT, 7, 0);
    });
    EXPECT_FALSE(ok);
    MSG msg;
    // Besides checking that the quit message was posted again, this removes it; left in the queue,
    // it would end the box of the next test on this thread.
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 7u);
}

// While the box runs, timers fire through the timing window, but queued top-level callbacks
// wait for the main loop.
TEST_F(ConfFixture, TimersRunButCallbacksWaitDuringTheBox)
{
    timer_window_create();
    // Static so that the lambdas need no captures and can be passed as plain functions, atomic
    // because the driver polls them while the other thread counts. Being static, they are reset
    // explicitly.
    static std::atomic<int> timer_runs, callback_runs;
    timer_runs = 0;
    callback_runs = 0;
    queue_toplevel_callback([](void *) { callback_runs++; }, &callback_runs);
    schedule_timer(50, [](void *, uint32_t) { timer_runs++; }, &timer_runs);
    int timers_seen = -1, callbacks_seen = -1;
    with_driver([&] { return run_config_box(conf); }, [&](HWND box) {
        for (int i = 0; i < 100 && timer_runs == 0; i++)
            Sleep(20);
        // Copied while the box is still open, because the check concerns what had run by then and
        // not what runs after it closes.
        timers_seen = timer_runs;
        callbacks_seen = callback_runs;
        SendMessageW(GetDlgItem(box, IDCANCEL), BM_CLICK, 0, 0);
    });
    EXPECT_EQ(timers_seen, 1);
    EXPECT_EQ(callbacks_seen, 0);
    EXPECT_TRUE(toplevel_callback_pending());
    // The callback was held back and not dropped: run by hand after the box, it brings the count
    // to 1.
    EXPECT_TRUE(run_toplevel_callback());
    EXPECT_EQ(callback_runs, 1);
}

// vantulr.exe beside this program.
std::wstring program_path()
{
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring p = self;
    // If the path held no backslash, npos + 1 would wrap to 0 and leave the bare program name.
    return p.substr(0, p.find_last_of(L'\\') + 1) + L"vantulr.exe";
}

// The handles start gives out; finish closes them, so each Child goes through finish once.
struct Child {
    PROCESS_INFORMATION pi = {};
    HANDLE out_read = nullptr;
};

Child start(const std::wstring &args)
{
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    Child c;
    HANDLE out_write;
    CreatePipe(&c.out_read, &out_write, &sa, 0);
    // The pipe is created with both ends inheritable, but the child needs only the write end, so
    // the read end is kept out of it.
    SetHandleInformation(c.out_read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out_write;
    si.hStdError = out_write;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::wstring cmd = L"\"" + program_path() + L"\" " + args;
    // CreateProcessW may write into its command line, so it gets a modifiable copy with its own
    // terminating zero.
    std::vector<wchar_t> buf(cmd.begin(), cmd.end());
    buf.push_back(0);
    EXPECT_TRUE(CreateProcessW(nullptr, buf.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                               &si, &c.pi));
    // The child now holds the remaining write end. If this one stayed open, the pipe would never
    // report its end and the read loop in finish would not stop.
    CloseHandle(out_write);
    return c;
}

std::string finish(Child &c, DWORD *code)
{
    std::string out;
    char buf[256];
    DWORD n;
    // Reads until the child closes its end, before waiting for the process. In the other order, a
    // child with more output than the pipe holds would block while this side waited for it to
    // exit.
    while (ReadFile(c.out_read, buf, sizeof(buf), &n, nullptr) && n)
        out.append(buf, n);
    // A child still running after 30 seconds yields the code STILL_ACTIVE, 259, so a test
    // expecting 0 fails.
    WaitForSingleObject(c.pi.hProcess, 30000);
    GetExitCodeProcess(c.pi.hProcess, code);
    CloseHandle(c.out_read);
    CloseHandle(c.pi.hProcess);
    CloseHandle(c.pi.hThread);
    return out;
}

// A visible top-level window of the process with that class (and caption, when given).
HWND wait_for_window(DWORD pid, const wchar_t *cls, const wchar_t *caption)
{
    // Up to about 20 seconds (400 times 50 ms); a window that never appears gives null.
    for (int i = 0; i < 400; i++) {
        HWND h = nullptr;
        while ((h = FindWindowExW(nullptr, h, cls, caption)) != nullptr) {
            DWORD owner = 0;
            GetWindowThreadProcessId(h, &owner);
            if (owner == pid && IsWindowVisible(h))
                return h;
        }
        Sleep(50);
    }
    return nullptr;
}

TEST(VantulrProgram, OpensTheBoxAndOpenStartsTheSession)
{
    // A raw session to a port where nothing listens: Open starts it in the terminal window,
    // the refused connection is reported, and the window stays, inactive.
    Child c = start(L"-raw -P 1");
    HWND box = wait_for_box(c.pi.dwProcessId);
    ASSERT_NE(box, nullptr);
    DWORD pid = 0;
    GetWindowThreadProcessId(box, &pid);
    EXPECT_EQ(pid, c.pi.dwProcessId);
    // The host edit box of the Session panel: heading 1105, frame 1106, label 1107, field 1108.
    SendMessageW(GetDlgItem(box, 1108), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"127.0.0.1"));
    SendMessageW(GetDlgItem(box, 1009), BM_CLICK, 0, 0);
    // #32770 is the system's class for dialogs, which message boxes use too, so the caption is
    // needed to pick out the right one.
    HWND refused = wait_for_window(pid, L"#32770", L"Vantu Larimon Fatal Error");
    ASSERT_NE(refused, nullptr);
    PostMessageW(refused, WM_COMMAND, IDOK, 0);
    HWND term = wait_for_window(pid, L"Vantu Larimon", L"Vantu Larimon (inactive)");
    ASSERT_NE(term, nullptr);
    PostMessageW(term, WM_CLOSE, 0, 0);
    // Starts at a value the program is not expected to return, so a failed query cannot pass for a
    // clean exit with 0.
    DWORD code = 99;
    finish(c, &code);
    EXPECT_EQ(code, 0u);
}

TEST(VantulrProgram, EscapeEndsIt)
{
    Child c = start(L"");
    HWND box = wait_for_box(c.pi.dwProcessId);
    ASSERT_NE(box, nullptr);
    PostMessageW(GetDlgItem(box, 1108), WM_KEYDOWN, VK_ESCAPE, 0);
    DWORD code = 99;
    std::string out = finish(c, &code);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(out.find("would connect"), std::string::npos);
}

// Reads four bytes, lowest first, so at + 3 must lie inside d. Bytes 54, 0, 0, 0 give 54. The top
// byte is made unsigned before the shift, since 0x80 or more shifted by 24 does not fit a signed
// int.
uint32_t le32(const std::vector<unsigned char> &d, size_t at)
{
    return d[at] | (d[at + 1] << 8) | (d[at + 2] << 16) | (static_cast<uint32_t>(d[at + 3]) << 24);
}

// The demo screenshot: a valid 32-bit BMP of the screen or of the box, in which the box's
// window is where it was shown and its control regions are drawn (not one flat colour).
TEST(VantulrProgram, DemoScreenshotShowsTheControls)
{
    char tmp[MAX_PATH];
    GetTempPathA(MAX_PATH, tmp);
    std::string file = std::string(tmp) + "vt_demo_box.bmp";
    // Removes the picture of an earlier run, which could otherwise pass the checks although
    // nothing was written this time.
    DeleteFileA(file.c_str());
    std::wstring wfile(file.begin(), file.end());
    Child c = start(L"-demo-config-box \"" + wfile + L"\"");
    HWND box = wait_for_box(c.pi.dwProcessId);
    ASSERT_NE(box, nullptr);
    RECT wr, open, tree;
    // The positions must be read while the box is up, because the program closes by itself and
    // finish waits for that.
    GetWindowRect(box, &wr);
    POINT inside = {2, 2};
    ClientToScreen(box, &inside);
    GetWindowRect(GetDlgItem(box, 1009), &open);
    GetWindowRect(GetDlgItem(box, 1008), &tree);
    DWORD code = 99;
    finish(c, &code);
    EXPECT_EQ(code, 0u);

    FILE *fp = std::fopen(file.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    std::vector<unsigned char> d;
    unsigned char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), fp)) > 0)
        d.insert(d.end(), buf, buf + n);
    std::fclose(fp);
    // 54 bytes are the 14-byte file header plus the 40-byte info header; the fixed offsets below
    // are valid only from this size on.
    ASSERT_GE(d.size(), 54u);
    EXPECT_EQ(d[0], 'B');
    EXPECT_EQ(d[1], 'M');
    EXPECT_EQ(le32(d, 2), d.size());
    EXPECT_EQ(le32(d, 10), 54u);
    EXPECT_EQ(le32(d, 14), 40u);
    int w = static_cast<int>(le32(d, 18)), h = static_cast<int>(le32(d, 22));
    EXPECT_EQ(d[28], 32);
    // Rows of 32-bit pixels need no padding, so 800 by 600 gives 54 + 1,920,000 = 1,920,054 bytes.
    // The check also keeps reads of pixels inside the image within d.
    ASSERT_EQ(d.size(), 54u + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    // Either the whole screen or the window's own frame was captured.
    bool screen = w == GetSystemMetrics(SM_CXSCREEN) && h == GetSystemMetrics(SM_CYSCREEN);
    bool window = w == wr.right - wr.left && h == wr.bottom - wr.top;
    ASSERT_TRUE(screen || window) << w << "x" << h;
    // Turns screen coordinates into image coordinates: a picture of the window alone starts at the
    // window's corner, not at the screen's.
    int ox = screen ? 0 : wr.left, oy = screen ? 0 : wr.top;
    auto pixel = [&](int x, int y) {
        // The rows are stored bottom up, so the top line of the picture is row h - 1 and the
        // bottom line row 0. The mask then drops the fourth byte, which is not part of the colour.
        size_t row = static_cast<size_t>(h - 1 - (y - oy));
        return le32(d, 54 + (row * static_cast<size_t>(w) + static_cast<size_t>(x - ox)) * 4) &
               0xFFFFFF;
    };
    auto colours = [&](const RECT &r) {
        // Counts distinct colours; a region that was never painted comes out as 1. The right and
        // bottom edges of a RECT lie outside it, hence the strict comparisons.
        std::vector<uint32_t> seen;
        for (int y = r.top; y < r.bottom; y++)
            for (int x = r.left; x < r.right; x++) {
                uint32_t p = pixel(x, y);
                if (std::find(seen.begin(), seen.end(), p) == seen.end())
                    seen.push_back(p);
            }
        return seen.size();
    };
    EXPECT_GE(colours(open), 2u);  // the button's frame and its text
    EXPECT_GE(colours(tree), 2u);  // the tree's edge, its lines and "Session"
    // Only a picture of the whole screen has desktop around the box to compare with; in a picture
    // of the window, the screen's corner is usually outside the image.
    if (screen) {
        // Around the box the desktop shows; the box itself differs from it.
        EXPECT_NE(pixel(inside.x, inside.y), pixel(0, 0));
    }
}

}  // namespace
