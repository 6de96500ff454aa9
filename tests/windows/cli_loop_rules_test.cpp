// The windowless event loop's rules: the wait's timeout and the order of socket deliveries.
#include <gtest/gtest.h>

#include <vector>

#include "windows/cli_loop_rules.h"

namespace {

TEST(CliLoopRules, Timeout)
{
    struct Case {
        bool pending, timer;
        uint32_t next, now, ticks, timeout;
    } cases[] = {
        {true, true, 1500, 1000, 1000, 0},              // a callback waits: no blocking
        {true, false, 0, 1000, 1000, 0},
        {false, false, 0, 1000, 5000, LOOP_WAIT_FOREVER},
        {false, true, 1500, 1000, 1000, 500},           // 500 ms timer
        {false, true, 1500, 1000, 1200, 300},           // time has moved since now
        {false, true, 1500, 1000, 1500, 0},             // due now
        {false, true, 1500, 1000, 1700, 0},             // overdue
        {false, true, 0x10, 0xFFFFFFF0u, 0xFFFFFFFFu, 0x11},  // across the wrap
        {false, true, 0x10, 0xFFFFFFF0u, 0x20, 0},      // overdue across the wrap
        {false, true, 0xFFFFFFF0u, 0x10, 0x20, 0xFFFFFFD0u},  // far ahead, not passed
    };
    for (const Case &c : cases)
        EXPECT_EQ(loop_pass_timeout(c.pending, c.timer, c.next, c.now, c.ticks), c.timeout)
            << c.pending << c.timer << " " << c.next << " " << c.now << " " << c.ticks;
}

TEST(CliLoopRules, DeliveryOrder)
{
    const int errors[LOOP_FD_COUNT] = {0, 0, 0, 0, 10061, 10054};  // CONNECT and CLOSE errors
    struct Case {
        long events;
        std::vector<uint32_t> words;
    } cases[] = {
        {0, {}},
        {LOOP_FD_CLOSE | LOOP_FD_READ, {LOOP_FD_READ, (10054u << 16) | LOOP_FD_CLOSE}},
        {LOOP_FD_ACCEPT | LOOP_FD_WRITE | LOOP_FD_OOB | LOOP_FD_CLOSE | LOOP_FD_READ |
             LOOP_FD_CONNECT,
         {(10061u << 16) | LOOP_FD_CONNECT, LOOP_FD_READ, (10054u << 16) | LOOP_FD_CLOSE,
          LOOP_FD_OOB, LOOP_FD_WRITE, LOOP_FD_ACCEPT}},
        {LOOP_FD_WRITE | LOOP_FD_CONNECT, {(10061u << 16) | LOOP_FD_CONNECT, LOOP_FD_WRITE}},
        {0x40 | LOOP_FD_READ, {LOOP_FD_READ}},  // bits beyond the six are not events
    };
    for (const Case &c : cases) {
        uint32_t out[LOOP_FD_COUNT];
        int n = loop_event_words(c.events, errors, out);
        EXPECT_EQ(std::vector<uint32_t>(out, out + n), c.words) << c.events;
    }
}

}  // namespace
