/*
 * Exercises timers, socket notifications and handle waits against a real Windows message queue.
 * Most tests schedule or post something, pump messages and queued callbacks until a condition
 * holds or time runs out, then examine what the callbacks recorded in global lists. Those lists
 * and the two helper windows are shared, so tests that read a list reset it first. The last test
 * runs its own blocking loop to show that an idle program uses hardly any processor time.
 */
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "utils/callback.h"
#include "utils/handlewait.h"
#include "utils/timing.h"
#include "windows/eventloop_win.h"
#include "windows/net_lib.h"

namespace {

// Creates the window on first use and keeps it for later tests, so each timer test can call this
// in whatever order they run.
void ensure_timer_window()
{
    static bool made;
    if (!made) {
        timer_window_create();
        made = true;
    }
}

// Returns when the condition holds or when the time is up, without saying which, so callers check
// the result themselves. Each wait lasts at most 20 ms so that the condition is looked at
// regularly.
void pump(DWORD max_ms, const std::function<bool()> &done)
{
    // Unsigned subtraction keeps the elapsed time right even if the tick count wraps.
    DWORD start = GetTickCount();
    while (!done() && GetTickCount() - start < max_ms) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        // Runs callbacks until none is left, since message handlers may queue work instead of
        // doing it at once.
        while (run_toplevel_callback()) {
        }
    }
}

struct Fired {
    std::vector<int> order;
    std::vector<uint32_t> late_by;  // clock at firing minus expiry
};
Fired fired;
// The timers receive pointers to these, so they are global and outlast the test that scheduled
// them.
int ids[4] = {0, 1, 2, 3};

void on_timer(void *ctx, uint32_t expiry)
{
    fired.order.push_back(*static_cast<int *>(ctx));
    fired.late_by.push_back(timing_last_clock() - expiry);
}

TEST(TimingWindowTest, TimersFireThroughTheHiddenWindowInOrder)
{
    ensure_timer_window();
    fired = Fired{};
    HWND hwnd = timer_window_hwnd();
    ASSERT_TRUE(hwnd);
    wchar_t title[64] = {};
    GetWindowTextW(hwnd, title, 64);
    EXPECT_STREQ(title, L"Vantu: hidden timing window");
    EXPECT_FALSE(IsWindowVisible(hwnd));
    // Scheduled out of order on purpose: the expected 0, 1, 2 follows the expiry times and not the
    // order of the calls.
    schedule_timer(150, on_timer, &ids[2]);
    schedule_timer(50, on_timer, &ids[0]);
    schedule_timer(100, on_timer, &ids[1]);
    pump(5000, [] { return fired.order.size() == 3; });
    EXPECT_EQ(fired.order, (std::vector<int>{0, 1, 2}));
    for (uint32_t late : fired.late_by) {
        EXPECT_GT(late, 0u);  // never in its own millisecond
        // A timer that fired early would make the unsigned difference wrap to a huge number, which
        // this bound rejects.
        EXPECT_LT(late, 0x7FFFFFFFu);
    }
}

TEST(TimingWindowTest, WatchdogRecoversALostAlarm)
{
    ensure_timer_window();
    fired = Fired{};
    uint32_t start = GetTickCount();
    schedule_timer(100, on_timer, &ids[3]);
    KillTimer(timer_window_hwnd(), TIMING_TIMER_ID);  // the alarm is lost
    pump(8000, [] { return !fired.order.empty(); });
    ASSERT_EQ(fired.order, (std::vector<int>{3}));
    // Only the watchdog can have run it, once it was a second overdue.
    EXPECT_GE(GetTickCount() - start, 1100u);
}

TEST(TimingWindowTest, ResumeFromSuspendRunsOverdueTimers)
{
    ensure_timer_window();
    fired = Fired{};
    schedule_timer(20, on_timer, &ids[1]);
    KillTimer(timer_window_hwnd(), TIMING_TIMER_ID);
    // No messages are handled during the sleep, so the 20 ms timer is overdue but has not run.
    Sleep(60);
    // SendMessage returns after the window procedure has handled the message, so the timer must
    // have fired by then and no pumping is needed.
    LRESULT r = SendMessageW(timer_window_hwnd(), WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0);
    EXPECT_EQ(r, TRUE);
    EXPECT_EQ(fired.order, (std::vector<int>{1}));
}

// Socket events.
struct SockEvent {
    SOCKET s;
    int event;
};
std::vector<SockEvent> events;
void record_select_result(WPARAM s, LPARAM ev)
{
    events.push_back({static_cast<SOCKET>(s), WSAGETSELECTEVENT(ev)});
    // Reading the data lets the system post a further read event for this socket.
    if (WSAGETSELECTEVENT(ev) == FD_READ) {
        char buf[64];
        recv(static_cast<SOCKET>(s), buf, sizeof buf, 0);
    }
}

LRESULT CALLBACK net_window_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_APP_SOCKET_EVENT || msg == WM_APP_SOCKET_CLOSED) {
        winsel_net_message(msg, wParam, lParam);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

HWND net_window()
{
    static HWND hwnd;
    if (!hwnd) {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = net_window_proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"VantuTestNetWindow";
        RegisterClassW(&wc);
        hwnd = CreateWindowW(L"VantuTestNetWindow", L"net", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10,
                             nullptr, nullptr, wc.hInstance, nullptr);
        // The window and the receiver are registered before a socket is selected, so that its
        // events have somewhere to go.
        winsel_set_hwnd(hwnd);
        winsel_set_select_result(record_select_result);
        sk_init();  // the selection goes through the loaded socket library
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
    }
    return hwnd;
}

bool seen(SOCKET s, int ev)
{
    for (const SockEvent &e : events)
        if (e.s == s && e.event == ev)
            return true;
    return false;
}

TEST(WinselTest, LoopbackPeerEventsArriveAsCallbacks)
{
    net_window();
    events.clear();
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    // The port is left at zero, so the system picks a free one and getsockname reads it back for
    // the client.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    int len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);

    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Selected before connecting so that the connection itself is reported. The outcome then
    // arrives as FD_CONNECT, which is why the result of connect is not looked at.
    EXPECT_EQ(winsel_select(client, true), nullptr);
    connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    SOCKET server = accept(listener, nullptr, nullptr);
    ASSERT_NE(server, INVALID_SOCKET);
    pump(5000, [&] { return seen(client, FD_CONNECT); });
    EXPECT_TRUE(seen(client, FD_CONNECT));
    // Nothing is handled inside the window procedure: events wait in the callback queue.
    send(server, "hello", 5, 0);
    pump(5000, [&] { return seen(client, FD_READ); });
    EXPECT_TRUE(seen(client, FD_READ));
    closesocket(server);
    pump(5000, [&] { return seen(client, FD_CLOSE); });
    EXPECT_TRUE(seen(client, FD_CLOSE));

    EXPECT_EQ(winsel_select(client, false), nullptr);
    closesocket(client);
    closesocket(listener);
}

TEST(WinselTest, EventsOfAClosedSocketAreDroppedAndAReusedHandleGetsItsOwn)
{
    HWND hwnd = net_window();
    events.clear();
    // A made-up handle value: the events are posted by hand, so no connection is needed.
    SOCKET s = static_cast<SOCKET>(0x4321);
    // Two events still in the message queue and one already queued as a callback.
    PostMessageW(hwnd, WM_APP_SOCKET_EVENT, s, WSAMAKESELECTREPLY(FD_READ, 0));
    PostMessageW(hwnd, WM_APP_SOCKET_EVENT, s, WSAMAKESELECTREPLY(FD_WRITE, 0));
    winsel_net_message(WM_APP_SOCKET_EVENT, s, WSAMAKESELECTREPLY(FD_OOB, 0));
    winsel_socket_closed(s);
    // An absence cannot be waited for, so the condition is never true and the full 300 ms pass.
    pump(300, [] { return false; });
    EXPECT_TRUE(events.empty());
    // A new socket with the same handle value.
    PostMessageW(hwnd, WM_APP_SOCKET_EVENT, s, WSAMAKESELECTREPLY(FD_READ, 0));
    pump(2000, [&] { return !events.empty(); });
    // Exactly one event shows that the new one is not swallowed along with the old ones and that
    // none of those turns up late.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].s, s);
}

// An idle loop: one registered handle, a distant timer, nothing else to do.
void never(void *) {}

TEST(IdleLoopTest, IdleLoopBlocksWithoutTimeout)
{
    ensure_timer_window();
    // Nothing signals this event, so it takes part in the wait without ever ending it.
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HandleWait *hw = add_handle_wait(ev, never, nullptr);
    int dummy;
    // Ten minutes is far beyond the test. Only the address of dummy matters, as the context by
    // which the timer is removed below.
    schedule_timer(600000, on_timer, &dummy);
    DWORD main_thread = GetCurrentThreadId();
    HANDLE stopper = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            Sleep(3000);
            // The quit message wakes the blocked loop after three seconds. The thread id travels
            // inside the pointer argument.
            PostThreadMessageW(static_cast<DWORD>(reinterpret_cast<uintptr_t>(p)), WM_QUIT, 0, 0);
            return 0;
        },
        reinterpret_cast<LPVOID>(static_cast<uintptr_t>(main_thread)), 0, nullptr);

    FILETIME c, e, k0, u0, k1, u1;
    GetProcessTimes(GetCurrentProcess(), &c, &e, &k0, &u0);
    int passes = 0;
    for (bool quit = false; !quit;) {
        HandleWaitList *list = get_handle_wait_list();
        // Pending callbacks make the wait return at once. Otherwise it has no timeout, and a
        // handle or a message must end it.
        DWORD timeout = toplevel_callback_pending() ? 0 : INFINITE;
        DWORD r = MsgWaitForMultipleObjects(static_cast<DWORD>(list->hwl.nhandles),
                                            list->hwl.handles, FALSE, timeout, QS_ALLINPUT);
        // A result below the handle count names the signalled handle. One equal to the count means
        // that messages have arrived.
        if (r < WAIT_OBJECT_0 + static_cast<DWORD>(list->hwl.nhandles))
            handle_wait_activate(list, static_cast<int>(r - WAIT_OBJECT_0));
        free_handle_wait_list(list);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT)
                quit = true;
            DispatchMessageW(&msg);
        }
        run_toplevel_callback();
        passes++;
    }
    GetProcessTimes(GetCurrentProcess(), &c, &e, &k1, &u1);
    auto ticks = [](FILETIME f) {
        // Joins the two 32-bit halves into one number so that times can be subtracted.
        return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
    };
    uint64_t used_100ns = ticks(k1) - ticks(k0) + ticks(u1) - ticks(u0);
    // The limit is 2000000 units of 100 ns, or 0.2 seconds of kernel and user time together. A
    // loop that polled would exceed it or the pass limit below.
    EXPECT_LT(used_100ns, 2000000u) << "processor time over 3 s idle, in 100 ns units";
    EXPECT_LT(passes, 50);
    WaitForSingleObject(stopper, INFINITE);
    CloseHandle(stopper);
    // The timer is removed while dummy still exists, and the wait is deleted before its event
    // handle is closed.
    expire_timer_context(&dummy);
    delete_handle_wait(hw);
    CloseHandle(ev);
}

}  // namespace
