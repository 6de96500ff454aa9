// The worker's Windows side: its thread, the window messages and the event-loop passes.
#include <winsock2.h>
#include <windows.h>

#include "sftp-explorer/local_fs.h"
#include "sftp-explorer/transfer.h"
#include "sftp-explorer/win_worker.h"
#include "sftp-explorer/worker_core.h"
#include "windows/cli_loop.h"

namespace {

// Runs the worker on a Windows thread of its own and turns its host calls into window messages,
// one event and single passes of cli_event_loop. worker_start fills the one static record before
// it creates the thread, so the host functions can read it without a lock. Jobs wake the worker
// through job_event, and results travel back as posted or sent messages with the payload pointer
// in LPARAM.
struct WinHost {
    WorkerHost vt;
    HWND window;
    HANDLE job_event;
    Conf *conf;
};
WinHost win_host;

bool host_post(WorkerHost *, unsigned msg, uintptr_t wparam, void *payload)
{
    return PostMessageW(win_host.window, msg, wparam, reinterpret_cast<LPARAM>(payload)) != 0;
}

intptr_t host_send(WorkerHost *, unsigned msg, void *payload)
{
    return SendMessageW(win_host.window, msg, 0, reinterpret_cast<LPARAM>(payload));
}

uint64_t host_tick(WorkerHost *)
{
    return GetTickCount64();
}

// One pass of the loop with at most one extra handle.
struct OnePass {
    HANDLE extra;
    bool signalled;
};

bool worker_loop_pass_pre(void *ctx, const HANDLE **extra, int *count)
{
    OnePass *p = static_cast<OnePass *>(ctx);
    // Without an extra handle, *extra and *count stay as the loop passed them in.
    if (p->extra != INVALID_HANDLE_VALUE) {
        *extra = &p->extra;
        *count = 1;
    }
    return true;
}

bool worker_loop_pass_post(void *ctx, int index)
{
    OnePass *p = static_cast<OnePass *>(ctx);
    // The extra handle is the sole array element, so index 0 means that it ended the wait.
    p->signalled = p->extra != INVALID_HANDLE_VALUE && index == 0;
    return false;
}

bool worker_loop_pass(HANDLE extra)
{
    OnePass p = {extra, false};
    cli_event_loop(worker_loop_pass_pre, worker_loop_pass_post, &p);
    return p.signalled;
}

void host_wait_network(WorkerHost *)
{
    worker_loop_pass(INVALID_HANDLE_VALUE);
}

void host_wait_job(WorkerHost *)
{
    worker_loop_pass(win_host.job_event);
}

void host_wake(WorkerHost *)
{
    SetEvent(win_host.job_event);
}

void host_signal(WorkerHost *, void *event)
{
    SetEvent(static_cast<HANDLE>(event));
}

DWORD WINAPI worker_thread(void *)
{
    cli_loop_install();
    worker_main(win_host.conf);
    return 0;
}

}  // namespace

bool worker_start(Conf *conf, void *window)
{
    // cancelled stays null because the core answers it from its own flag.
    win_host.vt = WorkerHost{.post = host_post, .send = host_send, .tick = host_tick,
                             .cancelled = nullptr, .wait_network = host_wait_network,
                             .wait_job = host_wait_job, .wake = host_wake, .signal = host_signal};
    win_host.window = static_cast<HWND>(window);
    win_host.conf = conf;
    // Auto-reset and initially unset: a SetEvent made while the worker is not waiting stays
    // pending, so a job queued just before the wait still ends it.
    win_host.job_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!win_host.job_event)
        return false;
    // Must come before CreateThread, since it resets the flags and installs the host that the
    // thread uses at once.
    worker_core_prepare(&win_host.vt);
    transfer_set_local_fs(local_fs_win32());
    HANDLE thread = CreateThread(nullptr, 0, worker_thread, nullptr, 0, nullptr);
    if (!thread)
        return false;
    // Closing the handle does not stop the thread; it merely gives up this reference to it.
    CloseHandle(thread);
    return true;
}
