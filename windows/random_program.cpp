// The random pool's hooks as the programs install them: the Windows entropy sources, the seed
// file of settings storage, and the event loop's timers.
#include "windows/random_noise.h"

#include <map>

#include "settings/storage.h"
#include "utils/timing.h"

namespace {

NoiseConsumer seed_consumer;

void seed_block(const void *data, int len)
{
    seed_consumer(data, static_cast<size_t>(len));
}

void read_seed(NoiseConsumer consume)
{
    seed_consumer = consume;
    read_random_seed(seed_block);
    seed_consumer = nullptr;
}

void write_seed(const void *data, size_t len)
{
    write_random_seed(data, static_cast<int>(len));
}

// The pool's timer functions take a 64-bit time; the event loop's take its 32-bit tick.
std::map<void *, RandomTimerFn> &timer_fns()
{
    static std::map<void *, RandomTimerFn> fns;
    return fns;
}

void timer_trampoline(void *ctx, uint32_t expiry)
{
    auto it = timer_fns().find(ctx);
    if (it != timer_fns().end())
        it->second(ctx, expiry);
}

uint64_t pool_schedule_timer(int ticks, RandomTimerFn fn, void *ctx)
{
    timer_fns()[ctx] = fn;
    return schedule_timer(ticks, timer_trampoline, ctx);
}

void pool_expire_timer_context(void *ctx)
{
    expire_timer_context(ctx);
    timer_fns().erase(ctx);
}

}  // namespace

RandomHooks random_program_hooks(void (*log_event)(const char *text))
{
    RandomHooks h = random_windows_hooks();
    h.read_random_seed = read_seed;
    h.write_random_seed = write_seed;
    h.schedule_timer = pool_schedule_timer;
    h.expire_timer_context = pool_expire_timer_context;
    h.log_event = log_event;
    return h;
}
