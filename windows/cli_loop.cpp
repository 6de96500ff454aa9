/*
 * Runs sockets, timers, queued callbacks and a caller's handles on one thread from a single wait.
 * cli_loop_install makes explorer_do_select the network layer's hook, which ties each socket to
 * one shared event. When that event ends the wait, queue_network_events asks each socket what
 * happened and queues the results; the loop then runs one queued callback a pass and does not
 * block while more remain. Installation has to come before the sockets, and the caller's pre and
 * post functions decide when the loop stops.
 */
#include "windows/cli_loop.h"

#include <vector>

#include "crypto/random.h"
#include "proxy/network.h"
#include "utils/callback.h"
#include "utils/fatal.h"
#include "utils/handlewait.h"
#include "utils/timing.h"
#include "windows/cli_loop_rules.h"
#include "windows/eventloop_win.h"
#include "windows/net_lib.h"

static_assert(FD_READ == LOOP_FD_READ && FD_WRITE == LOOP_FD_WRITE && FD_OOB == LOOP_FD_OOB &&
              FD_ACCEPT == LOOP_FD_ACCEPT && FD_CONNECT == LOOP_FD_CONNECT &&
              FD_CLOSE == LOOP_FD_CLOSE && FD_MAX_EVENTS >= LOOP_FD_COUNT);

namespace {

HANDLE network_event = INVALID_HANDLE_VALUE;

constexpr long ALL_EVENTS = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;

uint32_t tick_clock()
{
    return GetTickCount();
}

// The loop works out its timeout afresh on each pass, so it needs no notice of a changed timer.
void timer_change_ignored(uint32_t) {}

// The sockets of this pass: delivering events may close sockets and change the tree.
std::vector<SOCKET> socket_snapshot()
{
    int state;
    size_t n = 0;
    for (SOCKET s = socket_walk_first(&state); s != INVALID_SOCKET; s = socket_walk_next(&state))
        n++;
    std::vector<SOCKET> list;
    list.reserve(n);
    for (SOCKET s = socket_walk_first(&state); s != INVALID_SOCKET && list.size() < n;
         s = socket_walk_next(&state))
        list.push_back(s);
    return list;
}

void queue_network_events()
{
    for (SOCKET s : socket_snapshot()) {
        WSANETWORKEVENTS things;
        // Reading the record also clears it, so each event is reported once. The shared event does
        // not say which socket set it, hence the walk over them all.
        if (p_WSAEnumNetworkEvents(s, nullptr, &things) != 0)
            continue;
        noise_light(NOISE_SOURCE_SOCKET, static_cast<uint32_t>(s));
        uint32_t words[LOOP_FD_COUNT];
        int n = loop_event_words(things.lNetworkEvents, things.iErrorCode, words);
        for (int i = 0; i < n; i++)
            winsel_queue_event(s, static_cast<LPARAM>(words[i]));
    }
}

}  // namespace

const char *explorer_do_select(SOCKET s, bool enable)
{
    if (!p_WSAEventSelect || !p_WSAEnumNetworkEvents)
        return winsock_error_string(WSAEOPNOTSUPP);
    if (network_event == INVALID_HANDLE_VALUE) {
        // Auto-reset, so a finished wait clears it. CreateEventW fails with null, while unset is
        // INVALID_HANDLE_VALUE; storing only a good handle lets a later call try again.
        HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!e)
            return winsock_error_string(static_cast<int>(GetLastError()));
        network_event = e;
    }
    if (p_WSAEventSelect(s, network_event, enable ? ALL_EVENTS : 0) == SOCKET_ERROR)
        return winsock_error_string(p_WSAGetLastError());
    return nullptr;
}

void socket_callbacks_delete(SOCKET s)
{
    delete_callbacks_matching(winsel_event_matches_socket,
                              reinterpret_cast<void *>(static_cast<uintptr_t>(s)));
}

void cli_loop_install()
{
    sk_set_select_hook(explorer_do_select, socket_callbacks_delete);
    timing_set_clock(tick_clock);
    timing_set_change_notify(timer_change_ignored);
}

void cli_event_loop(CliLoopPre pre, CliLoopPost post, void *ctx)
{
    uint32_t now = GetTickCount();
    for (;;) {
        const HANDLE *extra = nullptr;
        int nextra = 0;
        if (!pre(ctx, &extra, &nextra))
            return;

        bool pending = toplevel_callback_pending();
        uint32_t next = 0;
        // Timers wait while a callback is queued; now is the time the previous pass ended with.
        bool have_timer = !pending && run_timers(now, &next);
        DWORD timeout = loop_pass_timeout(pending, have_timer, next, now, GetTickCount());
        if (timeout == LOOP_WAIT_FOREVER)
            timeout = INFINITE;

        HandleWaitList *list = get_handle_wait_list();
        int extra_base = list->hwl.nhandles;
        HANDLE handles[MAXIMUM_WAIT_OBJECTS];
        int total = 0;
        for (int i = 0; i < extra_base; i++)
            handles[total++] = static_cast<HANDLE>(list->hwl.handles[i]);
        int net_index = -1;
        if (network_event != INVALID_HANDLE_VALUE) {
            net_index = total;
            handles[total++] = network_event;
        }
        int extra_start = total;
        VT_ASSERT(extra_start + nextra < MAXIMUM_WAIT_OBJECTS);
        for (int i = 0; i < nextra; i++)
            handles[total++] = extra[i];

        DWORD r = WaitForMultipleObjects(static_cast<DWORD>(total), handles, FALSE, timeout);
        // nextra means that no extra handle ended the wait; a signalled one replaces it with its
        // position in the caller's array.
        int index = nextra;
        if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + static_cast<DWORD>(total)) {
            int which = static_cast<int>(r - WAIT_OBJECT_0);
            if (which < extra_base)
                handle_wait_activate(list, which);
            else if (which == net_index)
                queue_network_events();
            else
                index = which - extra_start;
        }

        run_toplevel_callback();

        // After a timeout the tick count may still lie just short of next, so next itself becomes
        // now and the due timer runs.
        now = (r == WAIT_TIMEOUT && have_timer) ? next : GetTickCount();
        free_handle_wait_list(list);
        if (!post(ctx, index))
            return;
    }
}
