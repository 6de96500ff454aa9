// The settings panels in the live configuration box under Wine: for a new session and for
// each kind of reconfiguration, the category tree lists exactly the panels of the portable
// description and every panel shows the windows of its portable layout; values set through
// the live controls and Open reach the Conf; vantulr.exe starts its session with a typed port.
#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config_fixture.h"
#include "dialog/config.h"
#include "utils/backend_info.h"
#include "windows/printing.h"
#include "windows/windlg.h"

namespace {

// Set by build() and compared in button_handler(), which serves both buttons.
control *open_button;

// Only an action ends the box. The value given to dlg_end, 1 for Open or Apply and 0 for Cancel,
// decides what running the box returns.
void button_handler(control *c, dlgparam *dp, void *, int event)
{
    if (event == EVENT_ACTION)
        dlg_end(dp, c == open_button ? 1 : 0);
}

void build(controlbox *b, bool midsession, int protocol, int protcfginfo)
{
    controlset *s = ctrl_getset(b, "", "", "");
    // Five columns of 20 percent each. The buttons take columns 3 and 4, counted from 0, which
    // puts them at the right edge.
    ctrl_columns(s, 5, 20, 20, 20, 20, 20);
    open_button = ctrl_pushbutton(s, midsession ? "Apply" : "Open", midsession ? 'a' : 'o',
                                  nullptr, button_handler, ctrl_ctx_int(0));
    open_button->button.isdefault = true;
    open_button->column = 3;
    control *cancel = ctrl_pushbutton(s, "Cancel", 'c', nullptr, button_handler, ctrl_ctx_int(0));
    cancel->button.iscancel = true;
    cancel->column = 4;
    // The panels come after the button row, so the box has the same contents as the portable
    // description plus these two buttons.
    config_box_build(b, midsession, protocol, protcfginfo);
}

const ConfigBoxPanels panels = {build, nullptr};

HWND wait_for_box()
{
    // Looks 500 times with pauses of 20 ms, so it gives up after about 10 seconds and returns
    // null. It takes the first visible box of this class, whichever process it belongs to.
    for (int i = 0; i < 500; i++) {
        HWND h = FindWindowW(L"VantuConfigBox", nullptr);
        if (h && IsWindowVisible(h))
            return h;
        Sleep(20);
    }
    return nullptr;
}

// Runs a modal box on the calling thread while a second thread operates it through fn. run()
// doesn't return before the box ends, so the driving can't be done on the same thread.
template <class Run>
auto with_driver(Run run, std::function<void(HWND)> fn)
{
    std::thread driver([&] {
        HWND box = wait_for_box();
        if (box)
            fn(box);
        // If fn has left the box open, closing it lets run() return. The message is posted, so the
        // driver doesn't wait for the box to handle it.
        if (box && IsWindow(box))
            PostMessageW(box, WM_CLOSE, 0, 0);
    });
    // The box belongs to this thread, so the messages that the driver sends are handled here,
    // inside run().
    auto r = run();
    driver.join();
    return r;
}

// Keeps the low byte of each character, which is enough for the ASCII labels and class names
// compared here.
std::string narrow(const wchar_t *w)
{
    std::string s;
    for (; *w; w++)
        s += static_cast<char>(*w);
    return s;
}

// Every item of the category tree with its full path.
std::vector<std::pair<std::string, HTREEITEM>> category_items(HWND tree)
{
    std::vector<std::pair<std::string, HTREEITEM>> out;
    // Walks the siblings of h and goes down into the children of each, so a parent comes before
    // its children and the list has the order of the displayed tree. A node B below A gets the
    // path "A/B". It is a std::function because the lambda calls itself.
    std::function<void(HTREEITEM, const std::string &)> walk = [&](HTREEITEM h,
                                                                   const std::string &prefix) {
        for (; h; h = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_NEXT,
                                                              reinterpret_cast<LPARAM>(h)))) {
            wchar_t text[80] = {};
            TVITEMW it = {};
            it.mask = TVIF_TEXT;
            it.hItem = h;
            it.pszText = text;
            it.cchTextMax = 80;
            // The tree view writes the text through the pointer in this structure, so this works
            // only for a tree in the test's own process.
            SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&it));
            std::string path = prefix + narrow(text);
            out.push_back({path, h});
            walk(reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CHILD,
                                                          reinterpret_cast<LPARAM>(h))),
                 path + "/");
        }
    };
    walk(reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0)), "");
    return out;
}

std::string upper(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Window class names don't depend on case in Windows, so both sides of a comparison are put in
// upper case: "Edit" and "EDIT" are the same class.
std::string class_of(HWND w)
{
    wchar_t name[64] = {};
    GetClassNameW(w, name, 64);
    return upper(narrow(name));
}

// One kind of box to walk. The name only labels the failures, and the other fields go to both the
// portable description and the live box, so that the two describe the same case.
struct Mode {
    const char *name;
    bool mid;
    int protocol, cfg;
};

// Walks every panel of the box: the tree against the portable paths, each panel's windows
// against its portable layout.
void walk_every_panel(const Mode &m)
{
    // The common controls have to be registered before a box with a tree view is created, and the
    // box needs the build function installed before it runs.
    common_controls_load();
    config_box_set_panels(&panels);
    ConfigBox ref;  // the portable description of the same box
    ref.build(m.mid, m.protocol, m.cfg);
    std::vector<std::string> want = panel_paths(ref.box);
    Conf *conf = ref.c();
    // A new session is shown with SSH chosen, whatever the mode's protocol field says. A
    // reconfiguration uses the protocol of its mode.
    conf_set_int(conf, CONF_Protocol, m.mid ? m.protocol : PROT_SSH);
    conf_set_str(conf, CONF_HostName, "host.example");
    // The driver thread fills these, and the test thread reads them only after with_driver() has
    // joined it, so no lock is needed. Problems are gathered as text and reported from the test
    // thread.
    std::vector<std::string> got, problems;
    int windows = 0;
    with_driver([&] { return m.mid ? run_reconfig_box(conf, m.cfg) : run_config_box(conf); },
                [&](HWND box) {
                    HWND tree = GetDlgItem(box, 1008);
                    for (auto &[path, item] : category_items(tree)) {
                        got.push_back(path);
                        // Selecting the node makes the box show that panel. SendMessage returns
                        // only after the box has handled it, so the windows can be looked up right
                        // away.
                        SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET,
                                     reinterpret_cast<LPARAM>(item));
                        FakeDialog fd(1);
                        fd.char_width = 1;
                        // The portable layout starts at the same window id as the live panel,
                        // 1105, so each window described here can be looked up in the box by its
                        // id.
                        fd.layout_path(ref.box, 0, path.c_str(), 1105, 296, 3, 13);
                        for (auto &[id, w] : fd.windows) {
                            HWND child = GetDlgItem(box, id);
                            if (!child)
                                problems.push_back(path + ": no window " + std::to_string(id));
                            else if (class_of(child) != upper(w.wclass))
                                problems.push_back(path + ": window " + std::to_string(id) +
                                                   " is " + class_of(child) + ", want " + w.wclass);
                            windows++;
                        }
                        // The last entry has the highest id. A live window at the id after it
                        // would be one that the description doesn't have.
                        if (!fd.windows.empty() && GetDlgItem(box, fd.windows.rbegin()->first + 1))
                            problems.push_back(path + ": more windows than described");
                    }
                    // Cancel ends the box, so the driver doesn't have to fall back on closing it.
                    SendMessageW(GetDlgItem(box, IDCANCEL), BM_CLICK, 0, 0);
                });
    EXPECT_EQ(got, want) << m.name;
    // Guards against a walk that passes because it found hardly anything to compare.
    EXPECT_GT(windows, 100) << m.name;
    for (auto &p : problems)
        ADD_FAILURE() << m.name << ": " << p;
}

TEST(ConfigPanelsLive, NewSession) { walk_every_panel({"new session", false, 0, 0}); }
// The last number goes to the box as protcfginfo: 2 and 1 for the two SSH versions, -1 for the
// bare connection and 0 for the protocols that aren't SSH.
TEST(ConfigPanelsLive, MidSessionSsh2) { walk_every_panel({"SSH-2", true, PROT_SSH, 2}); }
TEST(ConfigPanelsLive, MidSessionSsh1) { walk_every_panel({"SSH-1", true, PROT_SSH, 1}); }
TEST(ConfigPanelsLive, MidSessionBare) { walk_every_panel({"bare", true, PROT_SSHCONN, -1}); }
TEST(ConfigPanelsLive, MidSessionTelnet) { walk_every_panel({"Telnet", true, PROT_TELNET, 0}); }
TEST(ConfigPanelsLive, MidSessionSupdup) { walk_every_panel({"SUPDUP", true, PROT_SUPDUP, 0}); }
TEST(ConfigPanelsLive, MidSessionSerial) { walk_every_panel({"serial", true, PROT_SERIAL, 0}); }

// Values typed and clicked in the live controls are in the Conf after Open.
TEST(ConfigPanelsLive, OpenKeepsLiveValues)
{
    common_controls_load();
    config_box_set_panels(&panels);
    ConfigBox ref;
    ref.build();
    Conf *conf = ref.c();
    conf_set_int(conf, CONF_Protocol, PROT_SSH);
    // Starts as true, so that a single click on the checkbox has to turn it off.
    conf_set_bool(conf, CONF_AutoWrapMode, true);
    // The ids of the Session panel's and the Terminal panel's controls.
    ref.show("Session");
    // The radio group's label is at base_id and its buttons follow: SSH at + 1 and Serial at + 2.
    // A panel must be shown in the portable box before its records can be asked for ids.
    int serial_button = ref.fd->record(ref.find("Session", nullptr, CTRL_RADIO))->base_id + 2;
    int speed = ref.fd->record(ref.find("Session", "Port"))->base_id + 1;
    ref.show("Terminal");
    int autowrap = ref.fd->record(ref.find("Terminal", "Auto wrap mode initially on"))->base_id;
    int answerback = ref.fd->record(ref.find("Terminal", "Answerback to ^E:"))->base_id + 1;
    ref.fd.reset();
    std::string label;
    bool ok = with_driver([&] { return run_config_box(conf); }, [&](HWND box) {
        HWND tree = GetDlgItem(box, 1008);
        auto items = category_items(tree);
        // Selects the panel whose full path matches. A path that isn't in the tree selects
        // nothing.
        auto select = [&](const char *path) {
            for (auto &[p, item] : items)
                if (p == path)
                    SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item));
        };
        select("Session");
        SendMessageW(GetDlgItem(box, serial_button), BM_CLICK, 0, 0);
        wchar_t buf[64] = {};
        // The window before the edit field is its label. It is read after the click on Serial,
        // which must have turned "Port" into "S&peed", and before the panel is left.
        GetWindowTextW(GetDlgItem(box, speed - 1), buf, 64);
        label = narrow(buf);
        // An edit control tells its parent about a WM_SETTEXT as it does about typing, so the
        // box's handler stores the value in the Conf.
        SendMessageW(GetDlgItem(box, speed), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"19200"));
        // Changing the panel here also checks that the speed entered on the first one isn't lost.
        select("Terminal");
        SendMessageW(GetDlgItem(box, autowrap), BM_CLICK, 0, 0);
        SendMessageW(GetDlgItem(box, answerback), WM_SETTEXT, 0,
                     reinterpret_cast<LPARAM>(L"hello"));
        // 1009 is the first window id of the button row, which is Open.
        SendMessageW(GetDlgItem(box, 1009), BM_CLICK, 0, 0);
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(label, "S&peed");
    EXPECT_EQ(conf_get_int(conf, CONF_Protocol), PROT_SERIAL);
    EXPECT_EQ(conf_get_int(conf, CONF_SerialSpeed), 19200);
    EXPECT_FALSE(conf_get_bool(conf, CONF_AutoWrapMode));
    EXPECT_STREQ(conf_get_str(conf, CONF_Answerback), "hello");
}

std::wstring program_path()
{
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring p = self;
    // Takes the folder of the running test with its last backslash and appends the program name:
    // "C:\t\test.exe" gives "C:\t\vantulr.exe".
    return p.substr(0, p.find_last_of(L'\\') + 1) + L"vantulr.exe";
}

// vantulr.exe: a port typed into its box is the port its session starts with.
TEST(ConfigPanelsLive, VantulrStartsWithTheTypedPort)
{
    ConfigBox ref;
    ref.build();
    ref.show("Session");
    int host = ref.fd->record(ref.find("Session", "Host Name (or IP address)"))->base_id + 1;
    int port = ref.fd->record(ref.find("Session", "Port"))->base_id + 1;
    // The radio buttons SSH, Serial and Other (whose list starts at Telnet).
    int other_button = ref.fd->record(ref.find("Session", nullptr, CTRL_RADIO))->base_id + 3;
    ref.fd.reset();

    // A listener of this test on the typed port: Open starts the session, which connects there.
    WSADATA wd;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wd), 0);
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The port is left at 0, so bind picks a free one and getsockname reports which. The test then
    // types that number, converted from network byte order.
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    // Listening starts before the program does, so its connection is completed by the system and
    // waits in the queue without an accept.
    ASSERT_EQ(listen(listener, 1), 0);
    int addrlen = sizeof(addr);
    getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &addrlen);
    std::wstring typed_port = std::to_wstring(ntohs(addr.sin_port));

    std::wstring cmd = L"\"" + program_path() + L"\"";
    // CreateProcessW may write to the command line, so it gets a writable copy with its own
    // terminating zero. The quotes keep a path with blanks together as one argument.
    std::vector<wchar_t> buf(cmd.begin(), cmd.end());
    buf.push_back(0);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(CreateProcessW(nullptr, buf.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &si, &pi));
    HWND box = wait_for_box();
    ASSERT_NE(box, nullptr);
    // The connection type is chosen before host and port are typed, because these buttons change
    // what the fields below them stand for, as Serial does with Port.
    SendMessageW(GetDlgItem(box, other_button), BM_CLICK, 0, 0);
    SendMessageW(GetDlgItem(box, host), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"127.0.0.1"));
    SendMessageW(GetDlgItem(box, port), WM_SETTEXT, 0,
                 reinterpret_cast<LPARAM>(typed_port.c_str()));
    SendMessageW(GetDlgItem(box, 1009), BM_CLICK, 0, 0);
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(listener, &fds);
    timeval tv = {20, 0};
    // A listening socket becomes readable when a connection is pending, so 1 means that the
    // program has connected. After 20 seconds without one the result is 0. Winsock ignores the
    // first argument.
    EXPECT_EQ(select(0, &fds, nullptr, nullptr, &tv), 1);
    // The session would go on running, so the process is ended and waited for, up to 10 seconds,
    // before its handles are closed.
    TerminateProcess(pi.hProcess, 0);
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    closesocket(listener);
    WSACleanup();
}

// Gives at most 255 characters, since the last place in the buffer is for the terminating zero.
std::string window_text(HWND w)
{
    wchar_t buf[256] = {};
    GetWindowTextW(w, buf, 256);
    return narrow(buf);
}

// The visible configuration box of another process.
HWND wait_for_box_of(DWORD pid)
{
    for (int i = 0; i < 1000; i++) {
        HWND h = nullptr;
        // Each call continues after the window found before, so every top-level box of this class
        // is looked at and a box of some other process can't be taken by mistake. With 1000 rounds
        // of 20 ms the wait lasts about 20 seconds.
        while ((h = FindWindowExW(nullptr, h, L"VantuConfigBox", nullptr)) != nullptr) {
            DWORD owner = 0;
            GetWindowThreadProcessId(h, &owner);
            if (owner == pid && IsWindowVisible(h))
                return h;
        }
        Sleep(20);
    }
    return nullptr;
}

// vantulr.exe's printer list is the spooler's: the Terminal panel's combo box holds the
// "printing disabled" row and every printer this process enumerates, and the print queue
// named by VT_PRINT_QUEUE (a private CUPS queue under Wine) when that is set.
TEST(ConfigPanelsLive, VantulrListsTheSpoolersPrinters)
{
    // The combo box is compared with this list as a whole, so the order counts too: the row for no
    // printing first, then the printers as they are enumerated.
    std::vector<std::string> want = {"None (printing disabled)"};
    int count = 0;
    PrinterEnum *pe = printer_start_enum(&count);
    for (int i = 0; i < count; i++)
        want.push_back(printer_enum_get_name(pe, i));
    printer_finish_enum(pe);
    const char *queue = std::getenv("VT_PRINT_QUEUE");
    // An unset or empty variable skips the check. Otherwise the queue must already be in this
    // process's own list, which separates a spooler problem from one in the program.
    if (queue && *queue)
        EXPECT_NE(std::find(want.begin(), want.end(), queue), want.end())
            << "the spooler does not list " << queue;

    ConfigBox ref;
    ref.build();
    // Counts the top-level panels ahead of Terminal. Paths with a slash lie below another node and
    // are skipped, so Session, Session/Logging, Terminal would give 1.
    int terminal_index = 0;
    for (const std::string &path : panel_paths(ref.box)) {
        if (path == "Terminal")
            break;
        if (path.find('/') == std::string::npos)
            terminal_index++;
    }
    ref.show("Terminal");
    int printer = ref.fd->record(ref.find("Terminal", "Printer to send ANSI printer output to:"))
                      ->base_id + 1;
    ref.fd.reset();

    std::wstring cmd = L"\"" + program_path() + L"\"";
    std::vector<wchar_t> buf(cmd.begin(), cmd.end());
    buf.push_back(0);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(CreateProcessW(nullptr, buf.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &si, &pi));
    HWND box = wait_for_box_of(pi.dwProcessId);
    std::vector<std::string> got;
    std::string label;
    if (box) {
        // The tree's items are the other process's: select the Terminal node by position.
        HWND tree = GetDlgItem(box, 1008);
        // These messages pass item handles as plain numbers, which works across processes. Reading
        // an item's text would need a pointer valid in the other process, so category_items()
        // can't be used.
        LPARAM item = SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0);
        for (int i = 0; i < terminal_index && item; i++)
            item = SendMessageW(tree, TVM_GETNEXTITEM, TVGN_NEXT, item);
        SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, item);
        label = window_text(GetDlgItem(box, printer - 1));
        HWND combo = GetDlgItem(box, printer);
        int n = static_cast<int>(SendMessageW(combo, CB_GETCOUNT, 0, 0));
        for (int i = 0; i < n; i++) {
            wchar_t text[256] = {};
            // The length is asked for first, since CB_GETLBTEXT knows nothing of the buffer's
            // size. A longer name stays empty and shows up as a difference below. Windows itself
            // carries the text of this message between processes.
            if (SendMessageW(combo, CB_GETLBTEXTLEN, i, 0) < 256)
                SendMessageW(combo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text));
            got.push_back(narrow(text));
        }
    }
    // The program is ended before the assertions, because a fatal one returns from the test at
    // once and would leave the process running.
    TerminateProcess(pi.hProcess, 0);
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(label, "&Printer to send ANSI printer output to:");
    EXPECT_EQ(got, want);
}

}  // namespace
