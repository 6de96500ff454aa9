/*
 * Drives the program's timer queue from the messages of a hidden window. Creating the window also
 * installs the tick clock and the change callback; after that, each new deadline re-arms a single
 * system timer, whose message runs the due timers and arms the next deadline. A watchdog timer and
 * the power-resume messages catch a deadline that has passed without being served.
 */
#include "utils/timing.h"
#include "windows/eventloop_win.h"

namespace {

HWND timing_hwnd;
uint32_t armed_next;
bool timers_pending;
bool watchdog_armed;

uint32_t tick_clock()
{
    return static_cast<uint32_t>(GetTickCount());
}

void arm(uint32_t next)
{
    uint32_t now = timing_clock_now();
    KillTimer(timing_hwnd, TIMING_TIMER_ID);
    // Unsigned subtraction keeps this right when the clock wraps. With now 1000 and next 1500 the
    // difference is 0xFFFFFE0C, so the delay is 500; with next 900 it is 100, so the timer is
    // overdue and the delay is 0.
    UINT delay = (now - next) < 0x7FFFFFFFu ? 0 : static_cast<UINT>(next - now);
    SetTimer(timing_hwnd, TIMING_TIMER_ID, delay, nullptr);
    armed_next = next;
    timers_pending = true;
    if (!watchdog_armed && SetTimer(timing_hwnd, TIMING_WATCHDOG_ID, 2000, nullptr))
        watchdog_armed = true;
}

void timer_window_fire()
{
    // A SetTimer timer repeats until killed; killing it here makes each arming fire once.
    KillTimer(timing_hwnd, TIMING_TIMER_ID);
    uint32_t next;
    if (run_timers(0, &next)) {
        arm(next);
    } else {
        timers_pending = false;
        if (watchdog_armed) {
            KillTimer(timing_hwnd, TIMING_WATCHDOG_ID);
            watchdog_armed = false;
        }
    }
}

LRESULT CALLBACK timer_window_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
      case WM_TIMER:
        if (wParam == TIMING_TIMER_ID) {
            timer_window_fire();
        } else if (wParam == TIMING_WATCHDOG_ID) {
            uint32_t overdue = timing_clock_now() - armed_next;
            if (timers_pending && overdue >= 1000 && overdue <= 0x7FFFFFFEu)
                timer_window_fire();
        }
        return 0;
      case WM_POWERBROADCAST:
        if (wParam == PBT_APMRESUMEAUTOMATIC || wParam == PBT_APMRESUMESUSPEND) {
            if (timers_pending && timing_clock_now() - armed_next < 0x7FFFFFFFu)
                timer_window_fire();
        }
        return TRUE;
      default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

}  // namespace

void timer_change_notify(uint32_t next)
{
    if (timing_hwnd)
        arm(next);
}

void timer_window_create()
{
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSW wc = {};
    wc.lpfnWndProc = timer_window_proc;
    wc.hInstance = inst;
    wc.lpszClassName = L"VantuTimerWindow";
    RegisterClassW(&wc);
    timing_hwnd = CreateWindowW(L"VantuTimerWindow", L"Vantu: hidden timing window",
                                WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 100, 100,
                                nullptr, nullptr, inst, nullptr);
    ShowWindow(timing_hwnd, SW_HIDE);
    timing_set_clock(tick_clock);
    timing_set_change_notify(timer_change_notify);
}

HWND timer_window_hwnd()
{
    return timing_hwnd;
}
