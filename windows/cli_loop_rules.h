// The rules of one pass of the worker's event loop that need no system calls: how long the
// wait may last, and in which order a socket's events are delivered.
#pragma once

#include <cstdint>

constexpr uint32_t LOOP_WAIT_FOREVER = 0xFFFFFFFF;

// The socket library's event bits, by number.
enum : long {
    LOOP_FD_READ = 0x01,
    LOOP_FD_WRITE = 0x02,
    LOOP_FD_OOB = 0x04,
    LOOP_FD_ACCEPT = 0x08,
    LOOP_FD_CONNECT = 0x10,
    LOOP_FD_CLOSE = 0x20,
};
constexpr int LOOP_FD_COUNT = 6;

// 0 with a callback pending; with a timer, the milliseconds from ticks to next, or 0 when next
// has passed (both measured as unsigned differences from the loop's now); otherwise forever.
uint32_t loop_pass_timeout(bool callback_pending, bool have_timer, uint32_t next, uint32_t now,
                           uint32_t ticks);

// The event words of one socket's reported events in delivery order (CONNECT, READ, CLOSE,
// OOB, WRITE, ACCEPT): the event bit in the low 16 bits, its error code (errors[] by bit
// number) in the high 16. Returns how many were written.
int loop_event_words(long events, const int errors[LOOP_FD_COUNT], uint32_t out[LOOP_FD_COUNT]);
