/*
 * Runs callbacks after a delay, on a 32-bit clock that may wrap. Pending timers sit in a tree
 * sorted by expiry as seen from last_clock, which is therefore refreshed before timers are added
 * or fired. run_timers fires what is due and reports the next expiry, while change_notify
 * announces a new timer that has become the earliest.
 */
#include "utils/timing.h"

#include <chrono>
#include <vector>

#include "utils/memory.h"
#include "utils/tree234.h"

namespace {

uint32_t default_clock()
{
    using namespace std::chrono;
    return static_cast<uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

TimingClockFn clock_fn = default_clock;
TimerChangeNotifyFn change_notify = nullptr;

tree234 *timers;
tree234 *live_contexts;
uint32_t last_clock;

int pointer_compare(void *a, void *b)
{
    auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

int fn_compare(TimerFn a, TimerFn b)
{
    auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// Signed distance from last_clock keeps the order across a wrap: at 0xFFFFFFF0, expiry 0x10 is 32
// away and sorts after 0xFFFFFFF8, 8 away. Equal results mean the same expiry, fn and ctx.
int timer_compare(void *av, void *bv)
{
    Timer *a = static_cast<Timer *>(av), *b = static_cast<Timer *>(bv);
    int32_t da = static_cast<int32_t>(a->expiry - last_clock);
    int32_t db = static_cast<int32_t>(b->expiry - last_clock);
    if (da != db)
        return da < db ? -1 : 1;
    if (int c = fn_compare(a->fn, b->fn))
        return c;
    return pointer_compare(a->ctx, b->ctx);
}

void init_timers()
{
    if (!timers) {
        timers = create234(timer_compare);
        live_contexts = create234(pointer_compare);
        last_clock = clock_fn();
    }
}

}  // namespace

void timing_set_clock(TimingClockFn clock)
{
    clock_fn = clock ? clock : default_clock;
}

uint32_t timing_clock_now()
{
    return clock_fn();
}

void timing_set_change_notify(TimerChangeNotifyFn notify)
{
    change_notify = notify;
}

uint32_t schedule_timer(int delay, TimerFn fn, void *ctx)
{
    init_timers();
    if (delay <= 0)
        delay = 1;
    uint32_t now = clock_fn();
    last_clock = now;
    uint32_t expiry = now + static_cast<uint32_t>(delay);

    Timer *t = mem_new_array<Timer>(1);
    *t = Timer{fn, ctx, expiry, now};
    Timer *first = static_cast<Timer *>(add234(timers, t));
    // The same expiry, fn and ctx is already pending, so one call serves both.
    if (first != t) {
        mem_free(t);
    } else {
        add234(live_contexts, ctx);
        if (index234(timers, 0) == t && change_notify)
            change_notify(expiry);
    }
    return expiry;
}

void expire_timer_context(void *ctx)
{
    init_timers();
    del234(live_contexts, ctx);
    // Take the context's timers out now, so that a new object at the same address never
    // receives them.
    std::vector<Timer *> doomed;
    for (int i = 0; Timer *t = static_cast<Timer *>(index234(timers, i)); i++)
        if (t->ctx == ctx)
            doomed.push_back(t);
    // Removal waits for this second pass because deleting during the scan would shift the indexes.
    for (Timer *t : doomed) {
        del234(timers, t);
        mem_free(t);
    }
}

bool run_timers(uint32_t, uint32_t *next)
{
    init_timers();
    for (;;) {
        last_clock = clock_fn();
        Timer *t = static_cast<Timer *>(index234(timers, 0));
        if (!t)
            return false;
        if (!find234(live_contexts, t->ctx, nullptr)) {
            delpos234(timers, 0);
            mem_free(t);
            continue;
        }
        // Still pending while elapsed time is no more than the delay: set at 1000 for 1100, it
        // fires at 1101. The added 10 keeps a clock up to 10 behind scheduled_at from looking like
        // a huge elapsed time.
        if (last_clock - t->scheduled_at + 10 <= t->expiry - t->scheduled_at + 10) {
            *next = t->expiry;
            return true;
        }
        // Out of the tree before the call, since fn may expire its own context, which would
        // otherwise free t a first time.
        delpos234(timers, 0);
        t->fn(t->ctx, t->expiry);
        mem_free(t);
    }
}

uint32_t timing_last_clock()
{
    init_timers();
    return last_clock;
}

int timing_pending_count()
{
    return timers ? count234(timers) : 0;
}
