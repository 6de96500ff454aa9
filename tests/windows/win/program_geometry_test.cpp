// vantulr.exe itself against a raw peer of the test: the host's resize request sizes the window
// to the asked cells, and the Full Screen command toggles full screen.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "view_fixture.h"

namespace {

// Runs the real program against a loopback socket held by the test and judges its window from
// outside. ProgramPeer::start listens, launches the program with the port it got, accepts the
// connection and finds the window through find_window; the test then sends text over that
// connection and posts system commands to that window. The program reacts in its own time, so size
// and style changes are awaited with wait_for, which tries its condition before looking at the
// clock. ProgramPeer::stop comes last, as it closes the connection and collects the exit status.
bool wait_for(DWORD ms, const std::function<bool()> &done)
{
    DWORD start = GetTickCount();
    while (!done()) {
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is
        // 0x20, 32 ms.
        if (GetTickCount() - start >= ms)
            return false;
        Sleep(20);
    }
    return true;
}

struct FindArgs {
    DWORD pid;
    HWND found;
};

BOOL CALLBACK find_window(HWND hwnd, LPARAM lp)
{
    FindArgs *a = reinterpret_cast<FindArgs *>(lp);
    wchar_t cls[64];
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    // The process id keeps out another running copy, whose window has the same class. Returning
    // FALSE ends the enumeration at the first match.
    if (pid == a->pid && GetClassNameW(hwnd, cls, 64) && std::wstring(cls) == L"Vantu Larimon") {
        a->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

struct ProgramPeer {
    SOCKET listener = INVALID_SOCKET, conn = INVALID_SOCKET;
    PROCESS_INFORMATION pi{};
    HWND hwnd = nullptr;

    bool start()
    {
        WSADATA wd;
        WSAStartup(MAKEWORD(2, 2), &wd);
        listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof(a)) || listen(listener, 1))
            return false;
        int len = sizeof(a);
        // The address was bound with port 0, so the system picked a free port; it is read back
        // here for the command line.
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);

        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring exe = self;
        exe = exe.substr(0, exe.find_last_of(L"\\/") + 1) + L"vantulr.exe";
        std::wstring cmd = L"\"" + exe + L"\" -raw -P " + std::to_wstring(ntohs(a.sin_port)) +
                           L" 127.0.0.1";
        // CreateProcessW may write into its command line, so it gets a mutable, terminated copy.
        std::vector<wchar_t> line(cmd.begin(), cmd.end());
        line.push_back(0);
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            &si, &pi))
            return false;

        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(listener, &fds);
        timeval tv = {20, 0};
        // Winsock ignores the first argument. The 20 second limit keeps accept from blocking for
        // good when the program never connects.
        if (select(0, &fds, nullptr, nullptr, &tv) != 1)
            return false;
        conn = accept(listener, nullptr, nullptr);
        FindArgs fa = {pi.dwProcessId, nullptr};
        wait_for(10000, [&] {
            EnumWindows(find_window, reinterpret_cast<LPARAM>(&fa));
            return fa.found != nullptr;
        });
        hwnd = fa.found;
        return conn != INVALID_SOCKET && hwnd;
    }

    void send_text(const std::string &s) { send(conn, s.data(), static_cast<int>(s.size()), 0); }

    DWORD stop()
    {
        // Closing the connection first is what lets the program end by itself within the wait
        // below; one that has to be killed reports 99.
        if (conn != INVALID_SOCKET)
            closesocket(conn);
        if (listener != INVALID_SOCKET)
            closesocket(listener);
        DWORD code = 0xFFFFFFFF;
        if (pi.hProcess) {
            if (WaitForSingleObject(pi.hProcess, 10000) != WAIT_OBJECT_0)
                TerminateProcess(pi.hProcess, 99);
            // TerminateProcess returns before the process is gone, and until then the exit code
            // would read as STILL_ACTIVE.
            WaitForSingleObject(pi.hProcess, 5000);
            GetExitCodeProcess(pi.hProcess, &code);
            CloseHandle(pi.hProcess);
            CloseHandle(pi.hThread);
        }
        WSACleanup();
        return code;
    }
};

TEST(ProgramGeometry, HostResizeAndFullScreen)
{
    // The program's default font gives the same cell as in the renderer's window.
    ViewWindowOptions o;
    o.font = "Courier New";
    o.font_quality = 0;
    WinGuiSeat *ref = view_window_new(o);
    int cw = ref->cell_width, ch = ref->cell_height;
    int border = conf_get_int(ref->conf, CONF_WindowBorder);
    view_window_free(ref);

    ProgramPeer peer;
    ASSERT_TRUE(peer.start());
    HWND hwnd = peer.hwnd;
    auto client_is = [&](int w, int h) {
        // A client rectangle starts at 0,0, so right and bottom are its width and height.
        RECT cr;
        GetClientRect(hwnd, &cr);
        return cr.right == w && cr.bottom == h;
    };
    // With an 8x16 cell and a border of 1, 80x24 cells need 80*8+2 = 642 by 24*16+2 = 386 pixels.
    EXPECT_TRUE(wait_for(5000, [&] { return client_is(80 * cw + 2 * border, 24 * ch + 2 * border); }));

    // The sequence gives rows before columns: 30 rows, 100 columns.
    peer.send_text("hello\r\n\x1b[8;30;100t");
    EXPECT_TRUE(wait_for(5000, [&] { return client_is(100 * cw + 2 * border, 30 * ch + 2 * border); }));

    RECT normal;
    GetWindowRect(hwnd, &normal);
    PostMessageW(hwnd, WM_SYSCOMMAND, 0x180, 0);  // IDM_FULL_SCREEN
    RECT wr;
    // Fills the outer wr on each poll, so the failure message prints the last rectangle seen.
    auto full = [&] {
        GetWindowRect(hwnd, &wr);
        return IsZoomed(hwnd) && !(GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_CAPTION) &&
               wr.right - wr.left == GetSystemMetrics(SM_CXSCREEN) &&
               wr.bottom - wr.top == GetSystemMetrics(SM_CYSCREEN);
    };
    EXPECT_TRUE(wait_for(5000, full)) << wr.left << "," << wr.top << "-" << wr.right << ","
                                      << wr.bottom;

    PostMessageW(hwnd, WM_SYSCOMMAND, 0x180, 0);
    EXPECT_TRUE(wait_for(5000, [&] {
        // WS_CAPTION is made of two style bits, so the whole mask is compared; a nonzero result
        // could be the border alone.
        return !IsZoomed(hwnd) && (GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_CAPTION) == WS_CAPTION;
    }));
    EXPECT_TRUE(wait_for(5000, [&] { return client_is(100 * cw + 2 * border, 30 * ch + 2 * border); }));
    GetWindowRect(hwnd, &wr);
    EXPECT_EQ(wr.right - wr.left, normal.right - normal.left);
    EXPECT_EQ(wr.bottom - wr.top, normal.bottom - normal.top);

    // The peer closes; the default close-on-exit rule ends the program with status 0.
    EXPECT_EQ(peer.stop(), 0u);
}

}  // namespace
