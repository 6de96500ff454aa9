/*
 * Computes how long a pass may wait and packs a socket's events into words, keeping no state.
 */
#include "windows/cli_loop_rules.h"

namespace {

// Delivery order, as bit numbers.
constexpr int delivery_order[LOOP_FD_COUNT] = {4, 0, 5, 2, 1, 3};

}  // namespace

uint32_t loop_pass_timeout(bool callback_pending, bool have_timer, uint32_t next, uint32_t now,
                           uint32_t ticks)
{
    if (callback_pending)
        return 0;
    if (!have_timer)
        return LOOP_WAIT_FOREVER;
    // Differences from now survive the counter's wrap: now 0xFFFFFFF0, next 0x10 and ticks 0
    // compare 32 with 16 and wait 16 ms.
    if (next - now > ticks - now)
        return next - ticks;
    return 0;
}

int loop_event_words(long events, const int errors[LOOP_FD_COUNT], uint32_t out[LOOP_FD_COUNT])
{
    int n = 0;
    for (int bit : delivery_order) {
        if (events & (1L << bit))
            out[n++] = (static_cast<uint32_t>(errors[bit]) << 16) | (1u << bit);
    }
    return n;
}
