// Timers of the event loop. Times are ticks of a 32-bit millisecond counter that wraps every
// 2^32 ms; ticks are only ever compared through their difference modulo 2^32.
// Not thread-safe: every call comes from the loop's thread.
#pragma once

#include <cstdint>

using TimerFn = void (*)(void *ctx, uint32_t expiry);

struct Timer {
    TimerFn fn;
    void *ctx;
    uint32_t expiry;
    uint32_t scheduled_at;
};

// Schedules fn(ctx, expiry) delay ms from now (0 counts as 1) and returns the expiry. The same
// (fn, ctx, expiry) scheduled twice is one timer. Callbacks compare the expiry they are given
// with the one they kept, to tell their current timer from an older one.
uint32_t schedule_timer(int delay, TimerFn fn, void *ctx);
// ctx is going away: none of its pending timers will run. They are removed at once.
void expire_timer_context(void *ctx);
// Runs every due timer. True with next = the earliest remaining expiry when a timer remains.
// The first argument is not used; the clock is read here.
bool run_timers(uint32_t ignored_now, uint32_t *next);
uint32_t timing_last_clock();

// The millisecond clock: by default a monotonic counter of the runtime; the Windows loop
// installs the system tick count, tests a fake clock.
using TimingClockFn = uint32_t (*)();
void timing_set_clock(TimingClockFn clock);
uint32_t timing_clock_now();

// Called by schedule_timer when the new timer is the earliest (the loop re-arms its wait).
using TimerChangeNotifyFn = void (*)(uint32_t next);
void timing_set_change_notify(TimerChangeNotifyFn notify);

// Number of timers in the tree (for tests).
int timing_pending_count();
