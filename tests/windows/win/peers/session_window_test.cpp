// The terminal program under Wine: sessions against socat peers, the end of a session, restart,
// the close question, command-line errors and idle processor use.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "settings/settings_conf.h"
#include "tests/common/missing.h"
#include "tests/windows/win/peers/window_driver.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "windows/wingui.h"

#include <tlhelp32.h>

using namespace windrv;

namespace {

// An unset variable and an empty one both give null, so callers need a single test. The pointer
// belongs to the environment and is not freed.
const char *peer(const char *name)
{
    const char *v = std::getenv(name);
    return v && *v ? v : nullptr;
}

// Expands to a declaration followed by an if, so it has to stand as a statement of its own in the
// test body, ahead of the first use of var. The name must be a string literal because it is pasted
// onto the message text.
#define NEED_PEER(var, name)                                        \
    const char *var = peer(name);                                   \
    if (!var)                                                       \
        VT_MISSING(name " not set: run under with-window-peers.sh")

std::string raw_args(const char *port)
{
    return std::string("-raw -P ") + port + " 127.0.0.1";
}

// A session profile for a raw session to the port, with the two settings the tests vary.
std::string profile(const std::string &name, const char *port, int close_on_exit,
                    bool warn_on_close)
{
    Conf *conf = conf_new();
    // The load fills the whole conf, so it has to come before the single fields are set; after
    // them it would overwrite them.
    load_open_settings(nullptr, conf);
    conf_set_int(conf, CONF_Protocol, 0);
    conf_set_str(conf, CONF_HostName, "127.0.0.1");
    conf_set_int(conf, CONF_PortNumber, std::atoi(port));
    // The tests below show what the values do: 1 keeps the window after a clean close and after a
    // fatal error, 2 keeps it after a fatal error, and 0 ends the program on a fatal error.
    conf_set_int(conf, CONF_CloseOnExit, close_on_exit);
    conf_set_bool(conf, CONF_WarnOnClose, warn_on_close);
    // The name becomes the file name, so two profiles with one name in the same run would
    // overwrite each other.
    std::string path = scratch_dir() + "\\" + name + ".vantu";
    char *err = save_settings(path.c_str(), conf);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string. After a failed save the path is still returned and the test
    // goes on with its failure recorded.
    EXPECT_EQ(err, nullptr) << err;
    mem_free(err);
    conf_destroy(conf);
    return path;
}

// The processes that pid started.
std::vector<DWORD> child_processes(DWORD pid)
{
    std::vector<DWORD> children;
    // The snapshot is a fixed picture of the process list. A child started later is missing from
    // it, so a caller that waits for one has to call again.
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE)
        return children;
    PROCESSENTRY32W pe = {};
    // Process32FirstW fails unless the structure's size is filled in first.
    pe.dwSize = sizeof pe;
    for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe))
        if (pe.th32ParentProcessID == pid)
            children.push_back(pe.th32ProcessID);
    CloseHandle(snap);
    return children;
}

// The result is handed to Program::start, which passes it on in the environment, and
// Program::screen reads the same file back.
std::string dump_file(const char *name)
{
    return scratch_dir() + "\\" + name + ".screen";
}

}  // namespace

TEST(SessionWindow, RawPeerTextIsShownAndTheTitleNamesTheHost)
{
    NEED_PEER(port, "VT_PEER_TEXT");
    Program p;
    ASSERT_TRUE(p.start(raw_args(port), dump_file("text")));
    ASSERT_NE(p.window(), nullptr) << p.windows_summary();
    EXPECT_TRUE(p.screen_shows("hello from peer")) << p.screen_text() << p.windows_summary();
    EXPECT_TRUE(p.title_becomes("127.0.0.1 - Vantu Larimon")) << p.title();
    // Without WarnOnClose the window closes at once; closing is a clean exit.
    PostMessageW(p.window(), WM_CLOSE, 0, 0);
    EXPECT_EQ(p.wait_exit(), 0);
}

// No dump path is given since the screen is not read here. wait_exit gives -1 when it has to kill
// the program, so a 0 means the program ended by itself.
TEST(SessionWindow, PeerClosingEndsTheProgramByDefault)
{
    NEED_PEER(port, "VT_PEER_BYE");
    Program p;
    ASSERT_TRUE(p.start(raw_args(port)));
    EXPECT_EQ(p.wait_exit(), 0) << p.windows_summary();
}

TEST(SessionWindow, NeverClosingKeepsTheWindowInactiveAndRestartReconnects)
{
    NEED_PEER(port, "VT_PEER_BYE");
    Program p;
    ASSERT_TRUE(p.start("-load \"" + profile("never", port, 1, false) + "\"", dump_file("never")));
    Box closed = p.box("Vantu Larimon");
    ASSERT_NE(closed.hwnd, nullptr) << p.windows_summary();
    EXPECT_EQ(closed.text, "Connection closed by remote host");
    press(closed, IDOK);
    // The inactive title shows that the session is over while the window lives on; the dump after
    // it shows that the text received earlier survived the end.
    EXPECT_TRUE(p.title_becomes("Vantu Larimon (inactive)")) << p.title();
    EXPECT_TRUE(p.screen_shows("bye from peer"));

    // Restart Session connects again.
    PostMessageW(p.window(), WM_SYSCOMMAND, IDM_RESTART_SESSION, 0);
    Box again = p.box("Vantu Larimon");
    ASSERT_NE(again.hwnd, nullptr) << p.windows_summary();
    EXPECT_EQ(again.text, "Connection closed by remote host");
    press(again, IDOK);
    // The screen was kept: the first connection's line and the second's.
    int lines = 0;
    for (const std::string &row : p.screen())
        lines += row.find("bye from peer") != std::string::npos;
    EXPECT_EQ(lines, 2);
    EXPECT_TRUE(p.title_becomes("Vantu Larimon (inactive)")) << p.title();
    PostMessageW(p.window(), WM_CLOSE, 0, 0);
    EXPECT_EQ(p.wait_exit(), 0);
}

TEST(SessionWindow, RestartWhileConnectedDoesNothing)
{
    NEED_PEER(port, "VT_PEER_TEXT");
    Program p;
    ASSERT_TRUE(p.start(raw_args(port), dump_file("restart")));
    ASSERT_TRUE(p.screen_shows("hello from peer")) << p.screen_text() << p.windows_summary();
    PostMessageW(p.window(), WM_SYSCOMMAND, IDM_RESTART_SESSION, 0);
    // There is no event to wait for when nothing should happen, so a second is left for a wrong
    // reconnect to show. A second connection would bring the peer's line again and make the count
    // 2.
    Sleep(1000);
    int lines = 0;
    for (const std::string &row : p.screen())
        lines += row.find("hello from peer") != std::string::npos;
    EXPECT_EQ(lines, 1);
    EXPECT_EQ(p.title(), "127.0.0.1 - Vantu Larimon");
    PostMessageW(p.window(), WM_CLOSE, 0, 0);
    EXPECT_EQ(p.wait_exit(), 0);
}

TEST(SessionWindow, CloseAsksWhileConnectedWhenWarnOnCloseIsOn)
{
    NEED_PEER(port, "VT_PEER_TEXT");
    Program p;
    // WarnOnClose comes from the profile here, as raw_args has no way to set it.
    ASSERT_TRUE(p.start("-load \"" + profile("warn", port, 2, true) + "\"", dump_file("warn")));
    ASSERT_TRUE(p.screen_shows("hello from peer")) << p.screen_text() << p.windows_summary();

    PostMessageW(p.window(), WM_CLOSE, 0, 0);
    Box ask = p.box("Vantu Larimon Exit Confirmation");
    ASSERT_NE(ask.hwnd, nullptr) << p.windows_summary();
    EXPECT_EQ(ask.text, "Are you sure you want to close this session?");
    press(ask, IDCANCEL);
    // Time for a wrong exit to take effect before running() is asked; the message that cancels the
    // box is only posted.
    Sleep(500);
    EXPECT_TRUE(p.running());
    EXPECT_TRUE(p.screen_shows("hello from peer"));

    // The second request shows that a cancelled question is asked again, and that OK then lets the
    // program end with 0.
    PostMessageW(p.window(), WM_CLOSE, 0, 0);
    ask = p.box("Vantu Larimon Exit Confirmation");
    ASSERT_NE(ask.hwnd, nullptr) << p.windows_summary();
    press(ask, IDOK);
    EXPECT_EQ(p.wait_exit(), 0);
}

TEST(SessionWindow, CommandLineErrorsShowTheBoxAndExitWithOne)
{
    struct Case {
        const char *args, *text;
    };
    // The cases are an unknown option, an option without its argument, an option with too few file
    // names and an input file that cannot be opened. Texts are compared whole, so a change of
    // wording in the program has to be repeated here.
    const Case cases[] = {
        {"-frobnicate", "unknown option \"-frobnicate\""},
        {"-raw -P", "option \"-P\" requires an argument"},
        {"-demo-terminal in.bin", "-demo-terminal expects input and output filenames"},
        {"-demo-terminal Z:\\no\\such\\file out.bmp", "can't open input file 'Z:\\no\\such\\file'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        // A fresh Program for every case: its destructor kills a process that is still running
        // when an ASSERT leaves the test early.
        Program p;
        ASSERT_TRUE(p.start(c.args));
        Box box = p.box("Vantu Larimon Command Line Error");
        ASSERT_NE(box.hwnd, nullptr) << p.windows_summary();
        EXPECT_EQ(box.text, c.text);
        press(box, IDOK);
        EXPECT_EQ(p.wait_exit(), 1);
    }
}

TEST(SessionWindow, ABackEndThatCannotStartExitsWithOneAfterTheCleanUp)
{
    std::string exe = program_path();
    // The seed file is looked for beside the program: "C:\t\vantulr.exe" gives "C:\t\vantulr.rnd",
    // with the separator kept by the + 1.
    std::string seed = exe.substr(0, exe.find_last_of("\\/") + 1) + "vantulr.rnd";
    DeleteFileA(seed.c_str());
    // A file left by an earlier run would satisfy the last check of this test without any
    // clean-up, so its absence is made sure of first.
    ASSERT_EQ(GetFileAttributesA(seed.c_str()), INVALID_FILE_ATTRIBUTES);

    // A serial line that does not exist fails in the back end's start.
    Program p;
    ASSERT_TRUE(p.start("-serial COM42"));
    Box box = p.box("Vantu Larimon Error");
    ASSERT_NE(box.hwnd, nullptr) << p.windows_summary();
    // rfind with position 0 is a test for the beginning of the text. What follows the first two
    // lines is left open and printed on failure.
    EXPECT_EQ(box.text.rfind("Unable to open connection to\nCOM42\n", 0), 0u) << box.text;
    press(box, IDOK);
    EXPECT_EQ(p.wait_exit(), 1);
    // The clean-up ran: the random seed was saved.
    EXPECT_NE(GetFileAttributesA(seed.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(SessionWindow, AFatalConnectionErrorEndsTheSessionOrTheProgramByCloseOnExit)
{
    NEED_PEER(port, "VT_PEER_REFUSED");
    struct Case {
        int close_on_exit;
        int status;  // -1: the program goes on, the window inactive
    };
    // Both non-zero settings keep the window after a fatal error; with 0 the program ends with
    // status 1.
    for (Case c : {Case{2, -1}, Case{1, -1}, Case{0, 1}}) {
        SCOPED_TRACE(c.close_on_exit);
        Program p;
        std::string name = "refused" + std::to_string(c.close_on_exit);
        // WarnOnClose is on in all three profiles. If an ended session still asked on closing, the
        // program would sit at the question until wait_exit gave up and returned -1.
        ASSERT_TRUE(p.start("-load \"" + profile(name, port, c.close_on_exit, true) + "\""));
        Box box = p.box("Vantu Larimon Fatal Error");
        ASSERT_NE(box.hwnd, nullptr) << p.windows_summary();
        EXPECT_EQ(box.text, "Network error: Connection refused");
        press(box, IDOK);
        if (c.status >= 0) {
            EXPECT_EQ(p.wait_exit(), c.status);
            continue;
        }
        EXPECT_TRUE(p.title_becomes("Vantu Larimon (inactive)")) << p.title();
        // An ended session closes without the question.
        PostMessageW(p.window(), WM_CLOSE, 0, 0);
        EXPECT_EQ(p.wait_exit(), 0) << p.windows_summary();
    }
}

TEST(SessionWindow, AnIdleSessionUsesNoProcessorTime)
{
    NEED_PEER(port, "VT_PEER_TEXT");
    Program p;
    ASSERT_TRUE(p.start(raw_args(port), dump_file("idle")));
    ASSERT_TRUE(p.screen_shows("hello from peer")) << p.screen_text() << p.windows_summary();
    Sleep(1000);  // let start-up work (first paint, title) settle
    // The counter runs from the start of the process, so the start-up cost is taken off by
    // subtracting this first reading.
    unsigned long long before = p.cpu_time();
    Sleep(10000);
    unsigned long long used = p.cpu_time() - before;
    // 100 ns units: less than 50 ms in 10 s.
    EXPECT_LT(used, 500000ull) << used / 10000 << " ms";
    PostMessageW(p.window(), WM_CLOSE, 0, 0);
    EXPECT_EQ(p.wait_exit(), 0);
}

TEST(SessionWindow, DuplicateSessionStartsTheSameSessionInANewProcess)
{
    NEED_PEER(port, "VT_PEER_TEXT");
    Program p;
    ASSERT_TRUE(p.start(raw_args(port), dump_file("dup")));
    ASSERT_TRUE(p.screen_shows("hello from peer")) << p.screen_text() << p.windows_summary();
    PostMessageW(p.window(), WM_SYSCOMMAND, IDM_DUPLICATE_SESSION, 0);

    // The copy: a child process of the program, with a window of the same class and title.
    HWND copy = nullptr;
    // Up to 200 rounds of 100 ms, about 20 seconds. The child list is taken anew in each round
    // because the copy may not have been started yet.
    for (int i = 0; i < 200 && !copy; i++) {
        Sleep(100);
        for (DWORD child : child_processes(p.pid())) {
            HWND h = nullptr;
            // Passing the last hit back in continues the search behind it. The loop must see all
            // windows of the class, since the first program's own window has the same class and
            // title; the process id tells them apart.
            while ((h = FindWindowExW(nullptr, h, L"Vantu Larimon", nullptr)) != nullptr) {
                DWORD pid = 0;
                GetWindowThreadProcessId(h, &pid);
                wchar_t title[256];
                GetWindowTextW(h, title, 256);
                if (pid == child && IsWindowVisible(h) &&
                    narrow(title) == "127.0.0.1 - Vantu Larimon")
                    copy = h;
            }
        }
    }
    ASSERT_NE(copy, nullptr);
    DWORD copy_pid = 0;
    GetWindowThreadProcessId(copy, &copy_pid);
    // The handle is opened before the close is posted. It keeps the process object alive after the
    // exit, so the exit code can still be read; opening by id afterwards could fail.
    HANDLE copy_process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, copy_pid);
    PostMessageW(copy, WM_CLOSE, 0, 0);
    ASSERT_NE(copy_process, nullptr);
    EXPECT_EQ(WaitForSingleObject(copy_process, 20000), WAIT_OBJECT_0);
    // A start value other than 0, so that a failed query cannot pass for a clean exit.
    DWORD code = 99;
    GetExitCodeProcess(copy_process, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(copy_process);
    // Closing the copy must leave the first program alone.
    EXPECT_TRUE(p.running());
    PostMessageW(p.window(), WM_CLOSE, 0, 0);
    EXPECT_EQ(p.wait_exit(), 0);
}

TEST(SessionWindow, HostResizeRequestsFollowTheRunningBackEnd)
{
    NEED_PEER(port, "VT_PEER_RESIZE");
    // The peer asks for 100x30 cells. A raw session follows; a SUPDUP session (the peer never
    // ends the greeting, so its bytes reach the terminal as they are) keeps its fixed size,
    // although the default protocol's flags do not fix it.
    struct Case {
        const char *protocol, *size;
    };
    for (Case c : {Case{"-raw", "100x30"}, Case{"-supdup", "80x24"}}) {
        SCOPED_TRACE(c.protocol);
        Program p;
        std::string name = std::string("resize") + c.protocol;
        ASSERT_TRUE(p.start(std::string(c.protocol) + " -P " + port + " 127.0.0.1",
                            dump_file(name.c_str())));
        ASSERT_TRUE(p.screen_shows("resize")) << p.screen_text() << p.windows_summary();
        if (std::string(c.size) == "80x24")
            Sleep(1500);  // time for a resize that must not come
        // size_becomes returns at the first match, so for a size that should stay the same it
        // proves something only after the pause above.
        EXPECT_TRUE(p.size_becomes(c.size)) << p.size();
        PostMessageW(p.window(), WM_CLOSE, 0, 0);
        EXPECT_EQ(p.wait_exit(), 0);
    }
}

TEST(SessionWindow, WithoutAHostTheConfigurationBoxRunsAndCancelEndsTheProgram)
{
    Program p;
    ASSERT_TRUE(p.start(""));
    // The configuration box has a window class of its own, so it is looked up with dialog() and
    // not with box(), which searches for the system's dialog class.
    Box config = p.dialog("VantuConfigBox", "Vantu Larimon Configuration");
    ASSERT_NE(config.hwnd, nullptr) << p.windows_summary();
    PostMessageW(config.hwnd, WM_CLOSE, 0, 0);
    EXPECT_EQ(p.wait_exit(), 0);
}

TEST(SessionWindow, ChangeSettingsOpensOneReconfigurationBoxAndCancelKeepsTheSession)
{
    NEED_PEER(port, "VT_PEER_TEXT");
    Program p;
    ASSERT_TRUE(p.start(raw_args(port), dump_file("reconfig")));
    ASSERT_TRUE(p.screen_shows("hello from peer")) << p.screen_text() << p.windows_summary();
    PostMessageW(p.window(), WM_SYSCOMMAND, IDM_CHANGE_SETTINGS, 0);
    Box box = p.dialog("VantuConfigBox", "Vantu Larimon Reconfiguration");
    ASSERT_NE(box.hwnd, nullptr) << p.windows_summary();
    // Asking again while the box is open does nothing.
    PostMessageW(p.window(), WM_SYSCOMMAND, IDM_CHANGE_SETTINGS, 0);
    Sleep(1000);
    EXPECT_EQ(p.count("VantuConfigBox"), 1) << p.windows_summary();
    PostMessageW(box.hwnd, WM_CLOSE, 0, 0);
    // The close is posted and takes effect later, so the count is polled for up to 50 times 100
    // ms, 5 seconds, before it is checked.
    for (int i = 0; i < 50 && p.count("VantuConfigBox"); i++)
        Sleep(100);
    EXPECT_EQ(p.count("VantuConfigBox"), 0);
    EXPECT_TRUE(p.screen_shows("hello from peer"));
    EXPECT_EQ(p.title(), "127.0.0.1 - Vantu Larimon");
    PostMessageW(p.window(), WM_CLOSE, 0, 0);
    EXPECT_EQ(p.wait_exit(), 0);
}

TEST(SessionWindow, AtSignLoadsASavedSessionAlsoAfterTheRestrictedFlag)
{
    NEED_PEER(port, "VT_PEER_TEXT");
    Conf *conf = conf_new();
    load_open_settings(nullptr, conf);
    conf_set_int(conf, CONF_Protocol, 0);
    conf_set_str(conf, CONF_HostName, "127.0.0.1");
    conf_set_int(conf, CONF_PortNumber, std::atoi(port));
    // A title of its own tells a loaded profile from a session that merely reached the same host,
    // which would be titled after 127.0.0.1.
    conf_set_str(conf, CONF_WinTitle, "saved session window");
    std::string path = scratch_dir() + "\\saved.vantu";
    char *err = save_settings(path.c_str(), conf);
    ASSERT_EQ(err, nullptr) << err;
    conf_destroy(conf);

    // Trailing blanks after the name are not part of it.
    for (std::string args : {"@" + path + "   ", "&R@" + path}) {
        SCOPED_TRACE(args);
        Program p;
        // The argument is passed without quotes, just as written in the list above, so the path
        // and the trailing blanks reach the program as the rest of its command line.
        ASSERT_TRUE(p.start(args, dump_file("saved")));
        EXPECT_TRUE(p.screen_shows("hello from peer")) << p.screen_text() << p.windows_summary();
        EXPECT_TRUE(p.title_becomes("saved session window")) << p.title();
        PostMessageW(p.window(), WM_CLOSE, 0, 0);
        EXPECT_EQ(p.wait_exit(), 0);
    }
}

TEST(SessionWindow, OptionsThatShowOneWindowAndEndTheProgram)
{
    struct Case {
        const char *args, *cls, *caption;
        int button;  // 0: close the window
    };
    const Case cases[] = {
        {"-host-ca", "VantuConfigBox", "Vantu trusted host certification authorities", 0},
        {"-pgpfp", "#32770", "PGP fingerprints", IDOK},
        // No keeps the settings file.
        {"-cleanup", "#32770", "Vantu Larimon Warning", IDNO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        Program p;
        ASSERT_TRUE(p.start(c.args));
        Box box = p.dialog(c.cls, c.caption);
        ASSERT_NE(box.hwnd, nullptr) << p.windows_summary();
        // The box of the first case is ended by closing its window; the other two are ended by a
        // button, whose id is also the one the program receives.
        if (c.button)
            press(box, c.button);
        else
            PostMessageW(box.hwnd, WM_CLOSE, 0, 0);
        EXPECT_EQ(p.wait_exit(), 0);
    }
}
