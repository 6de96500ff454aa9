// vantulr-tunnel.exe driven for real: a copy of the program with the stand-in beside it and a
// settings file of its own in a scratch folder; its files, hop list, hop editor, ownership of
// files between windows and the question before a file's own commands run.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "tests/common/missing.h"
#include "tests/tunnel/tunnel_fixture.h"
#include "tests/windows/win/peers/window_driver.h"
#include "tunnel-manager/tunnel_files.h"
#include "tunnel-manager/tunnel_model.h"
#include "tunnel-manager/tunnel_text.h"
#include "tunnel-manager/win_resource.h"
#include "windows/windlg.h"

using namespace tunnel_test;
namespace fs = std::filesystem;

namespace {

// Window titles are the file's name, a "*" while it has unsaved changes, and this suffix: "demo*"
// plus the suffix for a changed demo.vtunnel.
constexpr const char *TITLE_SUFFIX = " - Vantu Larimon Tunnel Manager";
// The message boxes and the tool's prompt dialog share this caption, so tests tell them apart by
// their text and by closing one before looking for the next.
constexpr const char *CAPTION = "Vantu Larimon Tunnel Manager";

class TunnelWindowRun : public ScratchTest {
protected:
    fs::path exe;
    // Held by pointer so that the references start() hands out stay valid when a later start()
    // makes the vector grow; several tests drive two or more programs at once.
    std::vector<std::unique_ptr<windrv::Program>> programs;

    void SetUp() override
    {
        ScratchTest::SetUp();
        fs::path source = windrv::program_path("vantulr-tunnel.exe");
        ASSERT_TRUE(fs::exists(source)) << source;
        // The program runs from a copy so that the tarko.exe and vantulr.ini beside it are this
        // test's own.
        exe = dir / "vantulr-tunnel.exe";
        fs::copy_file(source, exe);
        fs::copy_file(VT_TARKO_EXE, dir / "tarko.exe");
        write("vantulr.ini", "");
        SetEnvironmentVariableW(L"VT_TARKO_SCENARIO", (dir / "scenario.txt").wstring().c_str());
        SetEnvironmentVariableW(L"VT_TARKO_LOG", (dir / "transcript.txt").wstring().c_str());
        write("scenario.txt", "");
    }
    void TearDown() override
    {
        // Windows refuses to delete the file of a running program, so the programs go before the
        // scratch folder.
        programs.clear();
        ScratchTest::TearDown();
    }

    // The reference belongs to the fixture and is good until TearDown. A failed start is reported
    // with EXPECT because ASSERT needs a void function; callers then assert on the window or its
    // title.
    windrv::Program &start(const std::string &args, const std::string &cwd = "")
    {
        programs.push_back(std::make_unique<windrv::Program>());
        windrv::Program &p = *programs.back();
        p.set_window_class("VantuLRTunnelWnd");
        EXPECT_TRUE(p.start(args, "", exe.string(), cwd));
        return p;
    }

    // A configuration of two hops: "gw" direct to the fake SSH target, "db" through it on the
    // jump port.
    void write_demo(const std::string &name, int forward_port = 0, int jump_port = 2222)
    {
        Tunnel t;
        tunnel_init(&t);
        t.hop_count = 2;
        text_copy(t.hops[0].name, u"gw", TEXT_SHORT);
        text_copy(t.hops[0].host, u"gw.example", TEXT_SHORT);
        text_copy(t.hops[0].user, u"admin", TEXT_SHORT);
        if (forward_port) {
            Forward f;
            // For 2222 the text is "L|2222|db:22|": listen locally on 2222 and deliver to db:22
            // from hop 1's side.
            forward_parse((u"L|" + text_number(forward_port) + u"|db:22|").c_str(), &f);
            hop_add_forward(&t.hops[0], &f);
        }
        text_copy(t.hops[1].name, u"db", TEXT_SHORT);
        text_copy(t.hops[1].host, u"db.internal", TEXT_SHORT);
        t.hops[1].via_previous = true;
        t.hops[1].jump_port = jump_port;
        char16_t msg[512];
        // ASSERT leaves just this helper, not the test that called it; the test then goes on and
        // fails at its own checks.
        ASSERT_TRUE(tunnel_save(&t, path(name).c_str(), msg, 512)) << u8(msg);
        tunnel_free(&t);
    }

    std::string quoted(const std::string &name) const
    {
        return "\"" + (dir / name).string() + "\"";
    }

    // Presses a box's button and waits until the box is gone.
    static void answer(const windrv::Box &box, int button)
    {
        // The wait matters where two boxes with the same caption follow each other: without it the
        // next search could find the box just answered. A box that stays open is not reported
        // here, since the result of the wait is dropped.
        windrv::press(box, button);
        eventually([&] { return !IsWindow(box.hwnd); });
    }

    // Tests the condition at least once, then about every 50 ms until the time is up. The unsigned
    // difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 it gives 32 ms.
    static bool eventually(const std::function<bool()> &pred, DWORD ms = 10000)
    {
        DWORD start = GetTickCount();
        do {
            if (pred())
                return true;
            Sleep(50);
        } while (GetTickCount() - start < ms);
        return false;
    }
};

TEST_F(TunnelWindowRun, OpensAFileAndShowsItsHops)
{
    write_demo("demo.vtunnel");
    // With -edit the program loads the file without connecting; given the bare file name, as in
    // other tests, it connects at once.
    windrv::Program &p = start("-edit " + quoted("demo.vtunnel"));
    ASSERT_TRUE(p.title_becomes(std::string("demo") + TITLE_SUFFIX)) << p.windows_summary();
    ASSERT_EQ(p.list_rows(IDC_HOP_LIST), 2);
    // Columns from 0: hop number, name, target, route and forwardings. Column 5, the hop's state,
    // is read by the connecting test. Port 22 is shown although write_demo sets no port.
    const char *expected[2][5] = {
        {"1", "gw", "admin@gw.example:22", "direct", ""},
        {"2", "db", "db.internal:22", "hop 1, port 2222", ""},
    };
    for (int row = 0; row < 2; row++)
        for (int c = 0; c < 5; c++)
            EXPECT_EQ(p.list_cell(IDC_HOP_LIST, row, c), expected[row][c]) << row << "/" << c;
    EXPECT_EQ(p.status_part(IDC_STATUS, 0), "  Not connected");
    EXPECT_EQ(p.status_part(IDC_STATUS, 1), "tarko: " + (dir / "tarko.exe").string());
    EXPECT_NE(p.control_text(IDC_LOG).find("* Loaded " + (dir / "demo.vtunnel").string()),
              std::string::npos)
        << p.control_text(IDC_LOG);
    EXPECT_TRUE(p.enabled(IDC_CONNECT));
    EXPECT_FALSE(p.enabled(IDC_DISCONNECT));
    fs::create_directories(VT_SCREENSHOT_DIR);
    p.command(IDM_ABOUT);
    windrv::Box about = p.box("About Vantu Larimon Tunnel Manager");
    ASSERT_NE(about.hwnd, nullptr);
    // Only the start of the text is fixed here; what follows it may change freely.
    EXPECT_EQ(about.text.rfind("Vantu Larimon Tunnel Manager\n\nBuilds SSH tunnels with "
                               "tarko.exe: every hop is one tarko connection.",
                               0),
              0u)
        << about.text;
    windrv::press(about, IDOK);
    // Nothing is connected or changed, so the program exits without a question that would keep
    // wait_exit waiting.
    p.command(IDM_EXIT);
    EXPECT_EQ(p.wait_exit(), 0);
}

// A port nothing listens on right now.
int free_port()
{
    // Winsock refuses every socket call before WSAStartup, and no code ahead of this in the test
    // process can be relied on to have made it.
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    int len = sizeof(a);
    // The address was bound with port 0, which lets the system pick a free port; getsockname tells
    // which one it picked.
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    closesocket(s);
    return ntohs(a.sin_port);
}

// The process ids of the stand-in runs in a transcript.
std::set<DWORD> tool_pids(const std::string &transcript)
{
    // A line that mentions " cmdline " marks the start of a run and begins with the process id;
    // strtoul stops at the first character that is no digit, so "4321 cmdline ..." gives 4321. The
    // set keeps each id once.
    std::set<DWORD> pids;
    std::istringstream in(transcript);
    std::string line;
    while (std::getline(in, line))
        if (line.find(" cmdline ") != std::string::npos)
            pids.insert(static_cast<DWORD>(std::strtoul(line.c_str(), nullptr, 10)));
    return pids;
}

bool process_alive(DWORD pid)
{
    // The right to wait is all that is needed. The open fails for an id that no longer exists.
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h)
        return false;
    // An ended process can still be opened while someone holds a handle to it, so opening alone
    // proves nothing. Its handle is signalled once it has ended; a wait of 0 ms that times out
    // means it still runs.
    bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return alive;
}

TEST_F(TunnelWindowRun, ConnectsTwoHopsThroughTheStandIn)
{
    const char *ssh = std::getenv("VT_PEER_SSH");
    if (!ssh)
        VT_MISSING("socat peers not started (run through tests/tunnel/socat-peers.sh)");
    // Both host names are mapped to the port of the one fake SSH target, so neither name has to
    // exist and one peer serves both hops.
    write("scenario.txt", std::string("[*]\nmap gw.example ") + ssh + "\nmap db.internal " + ssh +
                              "\n");
    int jump = free_port();
    write_demo("demo.vtunnel", 0, jump);
    windrv::Program &p = start(quoted("demo.vtunnel"));
    ASSERT_NE(p.window(), nullptr) << p.windows_summary();
    // Thirty seconds leave room for both hops, one after the other: hop 2 can connect only when
    // hop 1 listens on the jump port.
    EXPECT_TRUE(eventually([&] {
        return p.control_text(IDC_LOG).find("Tunnel is up (2/2 hops).") != std::string::npos;
    }, 30000)) << p.control_text(IDC_LOG) << read("transcript.txt");
    // The list is polled because it need not be refreshed at the moment the log line appears; once
    // hop 2 shows its state, the checks after it are made once.
    EXPECT_TRUE(eventually([&] { return p.list_cell(IDC_HOP_LIST, 1, 5) == "Connected"; }));
    EXPECT_EQ(p.list_cell(IDC_HOP_LIST, 0, 5), "Connected");
    EXPECT_EQ(p.status_part(IDC_STATUS, 0), "  Connected - 2 of 2 hops up");
    EXPECT_EQ(p.status_part(IDC_STATUS, 1), "tarko: " + (dir / "tarko.exe").string());
    EXPECT_EQ(p.title(), std::string("demo") + TITLE_SUFFIX);
    EXPECT_EQ(p.control_text(IDC_CONNECT), "Re&connect");
    fs::create_directories(VT_SCREENSHOT_DIR);
    SetForegroundWindow(p.window());
    // Gives the window time to come to the front and paint before the picture is taken.
    Sleep(300);
    char *err = screenshot_save_bmp(p.window(), VT_SCREENSHOT_DIR "/tunnel-connected.bmp");
    EXPECT_EQ(err, nullptr) << err;

    // Detail lines are kept and shown on request; Copy log copies the pane.
    EXPECT_EQ(p.control_text(IDC_LOG).find("We claim version: SSH-2.0-FakeTarko"), std::string::npos);
    p.click(IDC_DETAILS);
    std::string pane = p.control_text(IDC_LOG);
    // Each detail line carries its hop's number and name, which keeps the output of the two tools
    // apart.
    EXPECT_NE(pane.find("   [1 gw] We claim version: SSH-2.0-FakeTarko\r\n"), std::string::npos)
        << pane;
    EXPECT_NE(pane.find("   [2 db] Looking up host \"127.0.0.1\" for SSH connection\r\n"),
              std::string::npos)
        << pane;
    p.click(IDC_COPY_LOG);
    ASSERT_TRUE(OpenClipboard(nullptr));
    HANDLE clip = GetClipboardData(CF_UNICODETEXT);
    // The memory belongs to the clipboard, so the text is copied while the clipboard is open and
    // the handle is unlocked but not freed.
    std::string copied =
        clip ? windrv::narrow(static_cast<const wchar_t *>(GlobalLock(clip))) : std::string();
    if (clip)
        GlobalUnlock(clip);
    CloseClipboard();
    EXPECT_EQ(copied, pane);
    // The choice is already in the settings file while the program still runs; it is not held back
    // until exit.
    EXPECT_NE(read("vantulr.ini").find("ShowDetails=1"), std::string::npos);

    // Left alone, the connected tunnel costs the program little processor time: at most 0.5 %
    // (the benchmark measures a whole minute).
    unsigned long long cpu = p.cpu_time();
    Sleep(10000);
    // The difference leaves out the cost of starting and connecting. Times are in units of 100 ns,
    // so 10000 make a millisecond, and the limit of 50 ms in 10 s is the 0.5 %.
    unsigned long long idle = p.cpu_time() - cpu;
    std::printf("processor time over 10 s connected: %llu ms\n", idle / 10000);
    EXPECT_LT(idle, 500000u);  // 50 ms in 100 ns units

    // Closing a connected, changed configuration asks about disconnecting, then saving.
    p.click(IDC_RECONNECT);
    ASSERT_TRUE(p.title_becomes(std::string("demo*") + TITLE_SUFFIX));
    p.command(IDM_EXIT);
    windrv::Box disconnect = p.box(CAPTION);
    EXPECT_EQ(disconnect.text, "The tunnel is connected. Disconnect it and exit?");
    answer(disconnect, IDYES);
    windrv::Box save = p.box(CAPTION);
    EXPECT_EQ(save.text, "Save the changes to the tunnel configuration?");
    // Cancel at the second question calls off the whole exit. The tunnel has to be still up
    // although the first answer was Yes, so disconnecting must wait until both questions are
    // answered.
    answer(save, IDCANCEL);
    // That nothing happens cannot be polled for; the pause gives a wrong exit or disconnect time
    // to show.
    Sleep(300);
    EXPECT_TRUE(p.running());
    EXPECT_EQ(p.status_part(IDC_STATUS, 0), "  Connected - 2 of 2 hops up");

    // Ended from outside, the program leaves no stand-in running.
    std::set<DWORD> pids = tool_pids(read("transcript.txt"));
    // One run for each hop; a third id would mean that a hop was started again.
    EXPECT_EQ(pids.size(), 2u) << read("transcript.txt");
    TerminateProcess(p.process(), 9);
    WaitForSingleObject(p.process(), 5000);
    EXPECT_TRUE(eventually([&] {
        for (DWORD pid : pids)
            if (process_alive(pid))
                return false;
        return true;
    }));
}

TEST_F(TunnelWindowRun, AsksTheToolsQuestionsInDialogs)
{
    const char *ssh = std::getenv("VT_PEER_SSH");
    if (!ssh)
        VT_MISSING("socat peers not started (run through tests/tunnel/socat-peers.sh)");
    // Just gw.example gets a section with questions, so the dialogs to expect are hop 1's, in this
    // order: the host key, then the password.
    write("scenario.txt", std::string("[*]\nmap gw.example ") + ssh +
                              "\nmap db.internal " + ssh + "\n[gw.example]\nhostkey new\n"
                              "password s3cret\n");
    write_demo("demo.vtunnel", 0, free_port());
    windrv::Program &p = start(quoted("demo.vtunnel"));
    ASSERT_NE(p.window(), nullptr);

    // A new host key: its text and the note; Accept (the default) sends "y".
    windrv::Box key = p.dialog("#32770", "Vantu Larimon Tunnel Manager - Host key", 30000);
    ASSERT_NE(key.hwnd, nullptr) << p.windows_summary() << read("transcript.txt");
    EXPECT_EQ(p.control_text(IDC_HOSTKEY_HOP, key.hwnd), "Hop 1 gw:");
    EXPECT_EQ(p.control_text(IDC_HOSTKEY_TEXT, key.hwnd).rfind(
                  "The host key is not cached for this server:\r\n  gw.example (port 22)\r\n", 0),
              0u)
        << p.control_text(IDC_HOSTKEY_TEXT, key.hwnd);
    EXPECT_EQ(p.control_text(IDC_HOSTKEY_NOTE, key.hwnd),
              "\"Accept and store\" saves the key in Vantu's host key cache (as Vantu does), "
              "\"Connect once\" connects without storing it.");
    // The dialog belongs to another process, so the message is sent with a time limit; if that
    // runs out, def stays 0 and the check fails instead of hanging. The low word of the answer is
    // the default button's id.
    DWORD_PTR def = 0;
    SendMessageTimeoutW(key.hwnd, DM_GETDEFID, 0, 0, SMTO_ABORTIFHUNG, 5000, &def);
    EXPECT_EQ(LOWORD(def), IDC_HOSTKEY_ACCEPT);
    // The icon is polled because it may be set after the dialog is found; once it is there, the
    // other icon can be ruled out with a single look.
    EXPECT_TRUE(
        eventually([&] { return p.shows_icon(IDC_HOSTKEY_ICON, IDI_QUESTION, key.hwnd); }));
    EXPECT_FALSE(p.shows_icon(IDC_HOSTKEY_ICON, IDI_WARNING, key.hwnd));
    answer(key, IDC_HOSTKEY_ACCEPT);

    // The password prompt: the typed answer reaches the tool.
    windrv::Box prompt = p.dialog("#32770", CAPTION, 30000);
    ASSERT_NE(prompt.hwnd, nullptr) << p.windows_summary();
    EXPECT_EQ(p.control_text(IDC_PROMPT_HOP, prompt.hwnd), "Hop 1 gw asks:");
    EXPECT_EQ(p.control_text(IDC_PROMPT_TEXT, prompt.hwnd), "admin@gw.example's password:");
    p.set_control_text(IDC_PROMPT_ANSWER, "s3cret", prompt.hwnd);
    answer(prompt, IDOK);
    EXPECT_TRUE(eventually([&] {
        return p.control_text(IDC_LOG).find("Tunnel is up (2/2 hops).") != std::string::npos;
    }, 30000)) << p.control_text(IDC_LOG);
    // The transcript is written on the tool's side, so it shows what arrived and not just what was
    // typed. It is read after the tunnel is up, when both answers must have been taken.
    std::string transcript = read("transcript.txt");
    EXPECT_NE(transcript.find(" answer y"), std::string::npos) << transcript;
    EXPECT_NE(transcript.find(" answer s3cret"), std::string::npos) << transcript;
}

TEST_F(TunnelWindowRun, WarnsOfAChangedHostKey)
{
    const char *ssh = std::getenv("VT_PEER_SSH");
    if (!ssh)
        VT_MISSING("socat peers not started (run through tests/tunnel/socat-peers.sh)");
    // Same setup as for a new key, but the section reports a changed one, which calls for other
    // text, another icon and another default.
    write("scenario.txt", std::string("[*]\nmap gw.example ") + ssh +
                              "\nmap db.internal " + ssh + "\n[gw.example]\nhostkey changed\n");
    write_demo("demo.vtunnel", 0, free_port());
    windrv::Program &p = start(quoted("demo.vtunnel"));
    ASSERT_NE(p.window(), nullptr);

    // The warning's text, the warning icon and Cancel as the default; Accept still sends "y".
    windrv::Box key = p.dialog("#32770", "Vantu Larimon Tunnel Manager - Host key", 30000);
    ASSERT_NE(key.hwnd, nullptr) << p.windows_summary() << read("transcript.txt");
    std::string text = p.control_text(IDC_HOSTKEY_TEXT, key.hwnd);
    EXPECT_EQ(text.rfind("WARNING - POTENTIAL SECURITY BREACH!\r\nThe host key does not match the "
                         "one Vantu has cached for this server:\r\n  gw.example (port 22)\r\n",
                         0),
              0u)
        << text;
    EXPECT_TRUE(
        eventually([&] { return p.shows_icon(IDC_HOSTKEY_ICON, IDI_WARNING, key.hwnd); }));
    EXPECT_FALSE(p.shows_icon(IDC_HOSTKEY_ICON, IDI_QUESTION, key.hwnd));
    // With Cancel as the default, pressing Enter without reading does not accept the changed key.
    EXPECT_EQ(p.default_button(key.hwnd), IDCANCEL);
    answer(key, IDC_HOSTKEY_ACCEPT);
    EXPECT_TRUE(eventually([&] {
        return p.control_text(IDC_LOG).find("Tunnel is up (2/2 hops).") != std::string::npos;
    }, 30000)) << p.control_text(IDC_LOG);
    std::string transcript = read("transcript.txt");
    EXPECT_NE(transcript.find(" answer y"), std::string::npos) << transcript;
    p.command(IDM_EXIT);
    windrv::Box disconnect = p.box(CAPTION);
    // The configuration was not changed, so this is the one question before the exit.
    answer(disconnect, IDYES);
    EXPECT_EQ(p.wait_exit(), 0);
}

TEST_F(TunnelWindowRun, StartsInTheNotificationArea)
{
    // Without a taskbar the icon cannot be added: the window then starts minimised instead of
    // hidden, and a tray message still shows it.
    bool tray = FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr;
    std::printf("notification area: %s\n", tray ? "present" : "absent");
    write_demo("demo.vtunnel");
    windrv::Program &p = start("-min -edit " + quoted("demo.vtunnel"));
    HWND w = p.any_window();
    ASSERT_NE(w, nullptr);
    // A hidden window's title and log can still be read, so they tell when loading is done without
    // the window being shown.
    ASSERT_TRUE(eventually([&] {
        return GetWindowTextLengthW(w) > 0 && std::string(p.control_text(IDC_LOG)).find("Loaded") !=
                                                  std::string::npos;
    }));
    // Leaves time for the window to be shown by mistake before its state is checked.
    Sleep(500);
    if (tray) {
        EXPECT_FALSE(IsWindowVisible(w));
    } else {
        EXPECT_TRUE(IsWindowVisible(w));
        // Windows counts a minimised window as visible, so this second check is what tells it from
        // an open one.
        EXPECT_TRUE(IsIconic(w));
    }
    // The message the icon would send for a left click, posted directly to the window so that the
    // step works with and without a taskbar.
    PostMessageW(w, WM_APP + 3, 1, WM_LBUTTONUP);
    EXPECT_TRUE(eventually([&] { return IsWindowVisible(w) && !IsIconic(w); }))
        << "tray " << tray;
    p.command(IDM_EXIT);
    EXPECT_EQ(p.wait_exit(), 0);
}

TEST_F(TunnelWindowRun, SettingsWritesFailQuietlyOnAHeldFile)
{
    // The setting starts as 1, so the click below has a different value to store and a write that
    // got through would change the file.
    write("vantulr.ini", "[Tunnel Manager]\r\nShowDetails=1\r\n");
    std::string before = read("vantulr.ini");
    write_demo("demo.vtunnel");
    // Held before the program starts and until after it has exited, so the writes during the run
    // and those at exit all meet the locked file.
    HANDLE h = CreateFileW((dir / "vantulr.ini").wstring().c_str(), GENERIC_READ, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    windrv::Program &p = start("-edit " + quoted("demo.vtunnel"));
    ASSERT_TRUE(p.title_becomes(std::string("demo") + TITLE_SUFFIX)) << p.windows_summary();
    p.click(IDC_DETAILS);
    p.click(IDC_TO_TRAY);
    Sleep(300);
    // Message boxes have the class #32770; none may be open after two actions whose settings could
    // not be stored.
    EXPECT_EQ(p.count("#32770"), 0) << p.windows_summary();
    p.command(IDM_EXIT);
    EXPECT_EQ(p.wait_exit(), 0);
    // Closed first because share mode 0 would keep the test from reading the file as well.
    CloseHandle(h);
    EXPECT_EQ(read("vantulr.ini"), before);
}

TEST_F(TunnelWindowRun, SaveAsProposesTheLastHopsName)
{
    windrv::Program &p = start("");
    ASSERT_TRUE(p.title_becomes(std::string("Untitled") + TITLE_SUFFIX)) << p.windows_summary();
    // The click opens a modal dialog, so it is posted: a call that waited for the button's handler
    // would not return until the dialog closed.
    p.post_click(IDC_ADD);
    windrv::Box hop = p.dialog("#32770", "Hop 1");
    ASSERT_NE(hop.hwnd, nullptr);
    // A colon is not allowed in a Windows file name, so the proposal has to replace it: "db:prod"
    // becomes "db_prod".
    p.set_control_text(IDC_HOP_NAME, "db:prod", hop.hwnd);
    p.set_control_text(IDC_HOP_HOST, "db.example", hop.hwnd);
    answer(hop, IDOK);
    ASSERT_TRUE(p.title_becomes(std::string("Untitled*") + TITLE_SUFFIX));
    // A configuration without a file has nowhere to save to, so the plain Save command leads to
    // the Save As dialog.
    p.command(IDM_SAVE);
    windrv::Box save = p.dialog("#32770", "Save As");
    ASSERT_NE(save.hwnd, nullptr) << p.windows_summary();
    std::string proposed = p.control_text(1148, save.hwnd);  // the file name box
    // Depending on the kind of file dialog, the name sits in a combo box (1148) or in a plain edit
    // field (1152); an empty text from the first leads to the second.
    if (proposed.empty())
        proposed = p.control_text(1152, save.hwnd);
    EXPECT_EQ(proposed, "db_prod.vtunnel");
    // Both ids are filled because just one may exist. The full path makes the folder the dialog
    // shows irrelevant.
    p.set_control_text(1148, (dir / "db_prod.vtunnel").string(), save.hwnd);
    p.set_control_text(1152, (dir / "db_prod.vtunnel").string(), save.hwnd);
    answer(save, IDOK);
    EXPECT_TRUE(p.title_becomes(std::string("db_prod") + TITLE_SUFFIX)) << p.windows_summary();
    EXPECT_TRUE(fs::exists(dir / "db_prod.vtunnel"));
    p.command(IDM_EXIT);
    EXPECT_EQ(p.wait_exit(), 0);
}

TEST_F(TunnelWindowRun, SavingOntoAnotherWindowsFileWarns)
{
    write_demo("demo.vtunnel");
    windrv::Program &owner = start("-edit " + quoted("demo.vtunnel"));
    ASSERT_TRUE(owner.title_becomes(std::string("demo") + TITLE_SUFFIX));
    // A second process with an empty configuration; the first one keeps demo.vtunnel open
    // throughout.
    windrv::Program &p = start("");
    ASSERT_TRUE(p.title_becomes(std::string("Untitled") + TITLE_SUFFIX));
    p.post_click(IDC_ADD);
    windrv::Box hop = p.dialog("#32770", "Hop 1");
    ASSERT_NE(hop.hwnd, nullptr);
    p.set_control_text(IDC_HOP_HOST, "other.example", hop.hwnd);
    answer(hop, IDOK);
    ASSERT_TRUE(p.title_becomes(std::string("Untitled*") + TITLE_SUFFIX));
    p.command(IDM_SAVE_AS);
    windrv::Box save = p.dialog("#32770", "Save As");
    ASSERT_NE(save.hwnd, nullptr) << p.windows_summary();
    p.set_control_text(1148, (dir / "demo.vtunnel").string(), save.hwnd);
    p.set_control_text(1152, (dir / "demo.vtunnel").string(), save.hwnd);
    // Pressed without waiting for the dialog to go: it stays open behind the replace question, and
    // answer() would spend its whole ten seconds on it.
    windrv::press(save, IDOK);
    // Wine's dialog asks before replacing under the caption "Error".
    windrv::Box replace = p.box("Error");
    ASSERT_NE(replace.hwnd, nullptr) << p.windows_summary();
    answer(replace, IDYES);
    windrv::Box warn = p.box(CAPTION);
    EXPECT_EQ(warn.text,
              "The file was saved, but it is also open in another Tunnel Manager window.");
    answer(warn, IDOK);
    // The warning does not undo anything: the window takes over the new name, and the file on disk
    // holds the new host.
    EXPECT_TRUE(p.title_becomes(std::string("demo") + TITLE_SUFFIX)) << p.windows_summary();
    EXPECT_NE(read("demo.vtunnel").find("Host=other.example"), std::string::npos);
    p.command(IDM_EXIT);
    EXPECT_EQ(p.wait_exit(), 0);
    // The first window's configuration is unchanged in memory, so it exits without asking to save
    // over the new content.
    owner.command(IDM_EXIT);
    EXPECT_EQ(owner.wait_exit(), 0);
}

TEST_F(TunnelWindowRun, AddsEditsMovesRemovesAndSaves)
{
    // Hop 1 forwards local port 2222 and hop 2 has 2222 as its jump port, a conflict built in for
    // the edit of hop 2 further down. Saving and loading accept it; the hop editor refuses it.
    write_demo("chain.vtunnel", 2222);
    windrv::Program &p = start("-edit " + quoted("chain.vtunnel"));
    ASSERT_TRUE(p.title_becomes(std::string("chain") + TITLE_SUFFIX)) << p.windows_summary();

    // A new hop 3 goes through hop 2 on the first port no hop uses.
    p.post_click(IDC_ADD);
    windrv::Box hop = p.dialog("#32770", "Hop 3");
    ASSERT_NE(hop.hwnd, nullptr) << p.windows_summary();
    EXPECT_TRUE(p.checked(IDC_HOP_VIA, hop.hwnd));
    // 2222 is taken by hop 2's jump port and hop 1's forwarding, so 2223 is next.
    EXPECT_EQ(p.control_text(IDC_HOP_JUMP, hop.hwnd), "2223");
    EXPECT_EQ(p.control_text(IDC_HOP_NAME, hop.hwnd), "Hop 3");
    p.set_control_text(IDC_HOP_HOST, "app.internal", hop.hwnd);
    p.set_control_text(IDC_HOP_USER, "deploy", hop.hwnd);
    std::string tool = (dir / "tarko.exe").string();
    EXPECT_EQ(p.control_text(IDC_HOP_PREVIEW, hop.hwnd),
              tool + " -ssh -v -N -P 2223 -l deploy 127.0.0.1\r\nHop 2 additionally gets: -L "
                     "127.0.0.1:2223:app.internal:22 (this hop starts when that port is "
                     "listening)");

    // A forwarding typed but not added is asked about; a destination without a port refused.
    p.set_control_text(IDC_FWD_LISTEN, "3320", hop.hwnd);
    p.set_control_text(IDC_FWD_DEST, "db", hop.hwnd);
    p.post_click(IDOK, hop.hwnd);
    windrv::Box ask = p.box(CAPTION);
    ASSERT_NE(ask.hwnd, nullptr);
    EXPECT_EQ(ask.text,
              "The forwarding in the fields below the list has not been added.\n\nAdd it now?");
    // Yes tries to add the typed forwarding, which fails for want of a port; the refusal comes
    // under the same caption, so the first box has to be gone before the second is looked for.
    answer(ask, IDYES);
    windrv::Box refused = p.box(CAPTION);
    EXPECT_EQ(refused.text, "Enter the destination as host:port, e.g. \"127.0.0.1:3306\".");
    answer(refused, IDOK);
    // The refusal left the hop editor open with its fields, so the destination can be corrected in
    // place.
    p.set_control_text(IDC_FWD_DEST, "db:3306", hop.hwnd);
    p.click(IDC_FWD_ADD, hop.hwnd);
    EXPECT_EQ(p.list_rows(IDC_FWD_LIST, hop.hwnd), 1);
    // Adding empties the fields, and so the OK that follows does not ask about them again.
    EXPECT_EQ(p.control_text(IDC_FWD_LISTEN, hop.hwnd), "");
    p.post_click(IDOK, hop.hwnd);
    ASSERT_TRUE(eventually([&] { return p.list_rows(IDC_HOP_LIST) == 3; }));
    EXPECT_EQ(p.list_cell(IDC_HOP_LIST, 2, 3), "hop 2, port 2223");
    // The bytes are the UTF-8 form of the arrow U+2192; the space after them also ends the
    // hexadecimal escape.
    EXPECT_EQ(p.list_cell(IDC_HOP_LIST, 2, 4), "L 3320 \xe2\x86\x92 db:3306");
    EXPECT_TRUE(p.title_becomes(std::string("chain*") + TITLE_SUFFIX));
    Sleep(500);  // the window selects the new row after its refresh

    // A jump port that hop 1 forwards locally is refused with hop 1 named.
    p.list_select(IDC_HOP_LIST, 1);
    p.post_click(IDC_EDIT);
    hop = p.dialog("#32770", "Hop 2");
    ASSERT_NE(hop.hwnd, nullptr) << p.windows_summary();
    // OK without a change is enough: the check runs on the values as they stand, not just on
    // edited ones.
    p.post_click(IDOK, hop.hwnd);
    windrv::Box conflict = p.box(CAPTION);
    EXPECT_EQ(conflict.text.rfind("Hop 1 already has a forwarding on port 2222 (db:22).", 0), 0u)
        << conflict.text;
    answer(conflict, IDOK);
    p.set_control_text(IDC_HOP_JUMP, "2230", hop.hwnd);
    p.post_click(IDOK, hop.hwnd);
    // The editor closes and the list is refreshed after the posted click has returned, so the new
    // port is polled for.
    ASSERT_TRUE(eventually([&] { return p.list_cell(IDC_HOP_LIST, 1, 3) == "hop 1, port 2230"; }));

    // Moving hop 2 to the top makes it direct; removing asks first.
    p.list_select(IDC_HOP_LIST, 1);
    // Up swaps rows 1 and 0: "db" becomes hop 1 and "gw" hop 2. The first hop has nothing before
    // it to go through, so its route is dropped and the log says so.
    p.click(IDC_UP);
    EXPECT_EQ(p.list_cell(IDC_HOP_LIST, 0, 1), "db");
    EXPECT_EQ(p.list_cell(IDC_HOP_LIST, 0, 3), "direct");
    EXPECT_NE(p.control_text(IDC_LOG).find("Hop 1 now connects directly (the first hop cannot "
                                           "go through a previous one)."),
              std::string::npos);
    // After the swap row 1 is "gw"; removing it leaves "db" and "Hop 3".
    p.list_select(IDC_HOP_LIST, 1);
    p.post_click(IDC_REMOVE);
    windrv::Box remove = p.box(CAPTION);
    EXPECT_EQ(remove.text, "Remove hop 2 \"gw\"?");
    answer(remove, IDYES);
    ASSERT_TRUE(eventually([&] { return p.list_rows(IDC_HOP_LIST) == 2; }));

    p.command(IDM_SAVE);
    ASSERT_TRUE(p.title_becomes(std::string("chain") + TITLE_SUFFIX));
    p.command(IDM_EXIT);
    EXPECT_EQ(p.wait_exit(), 0);

    // The file is loaded here independently of the window, to check what was really written.
    Tunnel t;
    tunnel_init(&t);
    char16_t msg[512];
    ASSERT_TRUE(tunnel_load(&t, path("chain.vtunnel").c_str(), msg, 512));
    ASSERT_EQ(t.hop_count, 2);
    EXPECT_EQ(u8(t.hops[0].name), "db");
    EXPECT_FALSE(t.hops[0].via_previous);
    EXPECT_EQ(u8(t.hops[1].name), "Hop 3");
    // The third hop is now the second but keeps its jump port: ports are not numbered anew when
    // hops move.
    EXPECT_EQ(t.hops[1].jump_port, 2223);
    EXPECT_EQ(t.hops[1].forward_count, 1);
    tunnel_free(&t);
    IniDocument *ini = ini_open(false);
    // A missing entry gives null, which is replaced by an empty string so that the comparison
    // fails instead of reading through it.
    const char *recent = ini_get(ini, "Tunnel Manager", "Recent1");
    EXPECT_EQ(recent ? recent : "", (dir / "chain.vtunnel").string());
    ini_close(ini);
}

TEST_F(TunnelWindowRun, ImportsACommandToTheLocalEndOfAForwarding)
{
    write_demo("chain.vtunnel");
    windrv::Program &p = start("-edit " + quoted("chain.vtunnel"));
    ASSERT_NE(p.window(), nullptr);
    p.list_select(IDC_HOP_LIST, 1);
    p.post_click(IDC_EDIT);
    windrv::Box hop = p.dialog("#32770", "Hop 2");
    ASSERT_NE(hop.hwnd, nullptr);
    p.post_click(IDC_HOP_IMPORT, hop.hwnd);
    windrv::Box import = p.dialog("#32770", "Import tarko command");
    ASSERT_NE(import.hwnd, nullptr);
    // Port 2222 on the local machine is where hop 1 forwards to hop 2, so the command names the
    // near end of that forwarding and not the real server.
    p.set_control_text(IDC_IMPORT_TEXT, "tarko -P 2222 -l admin localhost", import.hwnd);
    p.post_click(IDOK, import.hwnd);
    windrv::Box info = p.box(CAPTION);
    EXPECT_EQ(info.text.rfind("This command connects to 127.0.0.1:2222, probably through a "
                              "forwarding of hop 1.",
                              0),
              0u)
        << info.text;
    answer(info, IDOK);
    // The fields are filled after the box is closed, so the user name is polled for; once it is
    // there, the others can be read.
    ASSERT_TRUE(eventually([&] { return p.control_text(IDC_HOP_USER, hop.hwnd) == "admin"; }));
    EXPECT_TRUE(p.checked(IDC_HOP_VIA, hop.hwnd));
    EXPECT_EQ(p.control_text(IDC_HOP_JUMP, hop.hwnd), "2222");
    // The old host db.internal is cleared: the command does not tell the server's real address.
    // The route, jump port and name stay as they were.
    EXPECT_EQ(p.control_text(IDC_HOP_HOST, hop.hwnd), "");
    EXPECT_EQ(p.control_text(IDC_HOP_NAME, hop.hwnd), "db");
    // Cancel drops the imported values, so the configuration stays unchanged.
    windrv::press(hop, IDCANCEL);
}

TEST_F(TunnelWindowRun, OneWindowPerFile)
{
    write_demo("demo.vtunnel");
    windrv::Program &first = start("-edit " + quoted("demo.vtunnel"));
    ASSERT_TRUE(first.title_becomes(std::string("demo") + TITLE_SUFFIX));
    // The same file in other letters, and through a relative path: the first window is raised.
    std::string upper = (dir / "DEMO.VTUNNEL").string();
    windrv::Program &second = start("-edit \"" + upper + "\"");
    EXPECT_EQ(second.wait_exit(), 0);
    // The name is relative to the scratch folder given as the current directory, so it has to be
    // made a full path before it is compared.
    windrv::Program &third = start("-edit demo.vtunnel", dir.string());
    EXPECT_EQ(third.wait_exit(), 0);
    EXPECT_TRUE(first.running());
    // Neither later start may leave a second main window behind.
    EXPECT_EQ(first.count("VantuLRTunnelWnd"), 1);

    // Opening it from another window (its second recent file) raises the first window and
    // keeps the other's configuration.
    write_demo("other.vtunnel");
    windrv::Program &other = start("-edit " + quoted("other.vtunnel"));
    ASSERT_TRUE(other.title_becomes(std::string("other") + TITLE_SUFFIX));
    // Recent files count from 0 here: other.vtunnel was opened last and is entry 0, demo.vtunnel
    // is entry 1.
    other.command(IDM_RECENT_FIRST + 1);
    // The title is expected to stay the same, and it would match at once; the pause lets a wrong
    // change happen first.
    Sleep(1000);
    EXPECT_TRUE(other.title_becomes(std::string("other") + TITLE_SUFFIX));
    EXPECT_EQ(first.title(), std::string("demo") + TITLE_SUFFIX);
    EXPECT_EQ(other.list_rows(IDC_HOP_LIST), 2);
    first.command(IDM_EXIT);
    EXPECT_EQ(first.wait_exit(), 0);
    // Its owner gone, the file opens.
    other.command(IDM_RECENT_FIRST + 1);
    // The same menu entry still means demo.vtunnel, as the refused attempt did not reorder the
    // list.
    EXPECT_TRUE(other.title_becomes(std::string("demo") + TITLE_SUFFIX));
    other.command(IDM_EXIT);
    EXPECT_EQ(other.wait_exit(), 0);
}

TEST_F(TunnelWindowRun, LeftOverOwnershipDoesNotBlock)
{
    write_demo("demo.vtunnel");
    // Rebuilds the name of the mutex that marks a file as owned: the full path in lower case,
    // hashed, printed as eight hexadecimal digits. It has to follow the program's own scheme
    // exactly, or the test would hold an unrelated mutex and pass without testing anything.
    std::u16string full = path("demo.vtunnel");
    CharLowerBuffW(reinterpret_cast<wchar_t *>(full.data()), static_cast<DWORD>(full.size()));
    wchar_t name[64];
    swprintf(name, 64, L"Local\\VantuLRTunnel-%08lx",
             static_cast<unsigned long>(tunnel_path_hash_units(full)));
    // FALSE creates the mutex without owning it; the open handle alone keeps the name in
    // existence. No window has the file open, so the program must not take the name as proof of an
    // owner.
    HANDLE held = CreateMutexW(nullptr, FALSE, name);
    ASSERT_NE(held, nullptr);
    windrv::Program &p = start("-edit " + quoted("demo.vtunnel"));
    EXPECT_TRUE(p.title_becomes(std::string("demo") + TITLE_SUFFIX)) << p.windows_summary();
    p.command(IDM_EXIT);
    EXPECT_EQ(p.wait_exit(), 0);
    CloseHandle(held);
}

TEST_F(TunnelWindowRun, BadFilesLoseNothing)
{
    // Control bytes before the first section, an unknown key with a byte that is not valid UTF-8,
    // and a section header cut off at the end of the file; the good Host line between them must
    // survive.
    write("garbage.vtunnel", "\x01\x02garbage\r\n[Hop]\r\nHost=kept\r\nnonsense=\xff\r\n[Ho");
    windrv::Program &p = start("-edit " + quoted("garbage.vtunnel"));
    ASSERT_TRUE(p.title_becomes(std::string("garbage") + TITLE_SUFFIX)) << p.windows_summary();
    ASSERT_GE(p.list_rows(IDC_HOP_LIST), 1);
    EXPECT_EQ(p.list_cell(IDC_HOP_LIST, 0, 2), "kept:22");

    // A save onto a file held without sharing fails and keeps the change marked.
    std::string before = read("garbage.vtunnel");
    HANDLE h = CreateFileW((dir / "garbage.vtunnel").wstring().c_str(), GENERIC_READ, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Changes a setting so that there is something to save; the "*" is the mark the failed save
    // has to leave in place.
    p.command(IDC_RECONNECT);
    ASSERT_TRUE(p.title_becomes(std::string("garbage*") + TITLE_SUFFIX));
    p.command(IDM_SAVE);
    windrv::Box box = p.box(CAPTION);
    EXPECT_EQ(box.text.rfind("Cannot save \"" + (dir / "garbage.vtunnel").string() + "\"", 0), 0u)
        << box.text;
    answer(box, IDOK);
    EXPECT_TRUE(p.title_becomes(std::string("garbage*") + TITLE_SUFFIX));
    CloseHandle(h);
    EXPECT_EQ(read("garbage.vtunnel"), before);
    // With the handle closed the same save goes through, so the failure before it cost nothing but
    // the attempt.
    p.command(IDM_SAVE);
    EXPECT_TRUE(p.title_becomes(std::string("garbage") + TITLE_SUFFIX));

    // A file held without sharing cannot be opened (here from the recent files): the box, and
    // the window keeps its configuration, path and ownership.
    p.command(IDM_EXIT);
    EXPECT_EQ(p.wait_exit(), 0);
    write_demo("held.vtunnel");
    // The settings are edited while no program runs, so none can write its own copy over them.
    // Garbage.vtunnel is the latest file, entry 0; held.vtunnel becomes entry 1 of the menu.
    IniDocument *ini = ini_open(true);
    ini_set(ini, "Tunnel Manager", "Recent2", (dir / "held.vtunnel").string().c_str());
    ASSERT_TRUE(ini_save(ini));
    ini_close(ini);
    windrv::Program &q = start("-edit " + quoted("garbage.vtunnel"));
    ASSERT_TRUE(q.title_becomes(std::string("garbage") + TITLE_SUFFIX)) << q.windows_summary();
    // Locked after the window is up, so the failure hits opening from the menu and not the start.
    h = CreateFileW((dir / "held.vtunnel").wstring().c_str(), GENERIC_READ, 0, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    q.command(IDM_RECENT_FIRST + 1);
    windrv::Box cannot = q.box(CAPTION);
    EXPECT_EQ(cannot.text, "Cannot open \"" + (dir / "held.vtunnel").string() + "\" (error 32).");
    answer(cannot, IDOK);
    CloseHandle(h);
    EXPECT_TRUE(q.title_becomes(std::string("garbage") + TITLE_SUFFIX));
    EXPECT_EQ(q.list_cell(IDC_HOP_LIST, 0, 2), "kept:22");
    // A further start with the same file exits at once, which shows that the failed open did not
    // give up the window's claim to it.
    windrv::Program &again = start("-edit " + quoted("garbage.vtunnel"));
    EXPECT_EQ(again.wait_exit(), 0);  // still owned by the window
    windrv::Program &held = start("-edit " + quoted("held.vtunnel"));
    EXPECT_TRUE(held.title_becomes(std::string("held") + TITLE_SUFFIX));  // and this one is not
    held.command(IDM_EXIT);
    EXPECT_EQ(held.wait_exit(), 0);
    q.command(IDM_EXIT);
    EXPECT_EQ(q.wait_exit(), 0);
}

TEST_F(TunnelWindowRun, AFileWithItsOwnCommandsAsksBeforeConnecting)
{
    write_demo("own.vtunnel");
    std::string text = read("own.vtunnel");
    size_t at = text.find("[Hop]");
    // Placed before the first [Hop], the line belongs to the file as a whole and names the tool to
    // run, which makes the commands the file's own.
    text.insert(at, "Tarko=" + (dir / "tarko.exe").string() + "\r\n");
    write("own.vtunnel", text);
    windrv::Program &p = start(quoted("own.vtunnel"));
    windrv::Box ask = p.box(CAPTION);
    ASSERT_NE(ask.hwnd, nullptr) << p.windows_summary();
    std::string tool = (dir / "tarko.exe").string();
    // Hop 1 gets the -L that leads to hop 2, and -l from its user; port 22 is the default and left
    // out. Hop 2 has no user, so no -l, and connects to the jump port.
    EXPECT_EQ(ask.text, "Connect with these commands?\n\n" + tool +
                            " -ssh -v -N -l admin -L 127.0.0.1:2222:db.internal:22 gw.example\n" +
                            tool + " -ssh -v -N -P 2222 127.0.0.1");
    answer(ask, IDNO);
    ASSERT_TRUE(p.title_becomes(std::string("own") + TITLE_SUFFIX));
    // Time for a connection started in spite of the No to show in the status and the transcript.
    Sleep(500);
    EXPECT_EQ(p.status_part(IDC_STATUS, 0), "  Not connected");
    EXPECT_FALSE(fs::exists(dir / "transcript.txt"));
    p.command(IDM_EXIT);
    EXPECT_EQ(p.wait_exit(), 0);
}

}  // namespace
