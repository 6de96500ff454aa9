/*
 * Runs blocking reads and writes on Windows handles in one thread per handle and brings the
 * results back to the event loop. A thread finishes an operation, appends its record to the locked
 * ready list and signals ready_event; handle_ready_callback drains the list and calls the owners.
 * Buffers and results pass back and forth without a lock: the loop gives a record to its thread
 * through go_event, and the thread returns it through the list. handle_free destroys a record at
 * once only if its thread has ended; otherwise that waits for the thread's last append.
 */
#include "windows/handle_io.h"

#include <cstring>

#include "proxy/network.h"
#include "crypto/random.h"
#include "proxy/pending.h"
#include "utils/bufchain.h"
#include "utils/fatal.h"
#include "utils/handlewait.h"
#include "utils/memory.h"

enum : int { HT_INPUT = 0, HT_OUTPUT = 1 };

// One handle's record, shared by its thread and the loop. While busy is set, the loop must leave
// the buffer and result fields alone.
struct HandleIO {
    int type;
    HANDLE h;
    HandleIO *next, *prev;  // ready-list links; a node not in the list links to itself
    HANDLE go_event;
    // The owner has let go: no more callbacks are made, and the record waits for its thread to
    // finish.
    bool moribund;
    // Tells the thread to exit when it next wakes, so it is set before go_event is signalled.
    bool done;
    // End of file or an error has been taken off the list, so the thread is finished with the
    // record.
    bool defunct;
    bool busy;
    bool thread_ended;  // the thread has appended itself for the last time
    void *owner_ctx;
    int flags;

    // Input.
    char buffer[4096];
    DWORD len;
    DWORD read_error;
    HandleReadFn on_read;

    // Output.
    const char *data;
    DWORD datalen;
    DWORD written;
    DWORD write_error;
    bufchain queue;
    int outgoingeof;
    HandleWrittenFn on_written;
};

namespace {

// Sentinel of a circular list, which is empty when the sentinel links to itself.
HandleIO ready_head;
CRITICAL_SECTION ready_lock;
HANDLE ready_event = INVALID_HANDLE_VALUE;
int live_records;

void handle_ready_callback(void *);

void ready_list_init()
{
    if (ready_event != INVALID_HANDLE_VALUE)
        return;
    ready_head.next = ready_head.prev = &ready_head;
    InitializeCriticalSection(&ready_lock);
    // An auto-reset event can merge several appends into one signal, which is why
    // handle_ready_callback empties the whole list each time.
    ready_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    add_handle_wait(ready_event, handle_ready_callback, nullptr);
}

void unlink_node(HandleIO *h)
{
    h->prev->next = h->next;
    h->next->prev = h->prev;
    // Linking the node to itself makes another unlink harmless; handle_destroy relies on this, as
    // records reach it already unlinked.
    h->next = h->prev = h;
}

// Called by the threads; after it returns with last set, the thread must not touch h again.
void ready_append(HandleIO *h, bool last)
{
    EnterCriticalSection(&ready_lock);
    if (last)
        h->thread_ended = true;
    h->next = &ready_head;
    h->prev = ready_head.prev;
    h->prev->next = h;
    ready_head.prev = h;
    SetEvent(ready_event);
    LeaveCriticalSection(&ready_lock);
}

DWORD WINAPI reader_thread(void *param)
{
    HandleIO *h = static_cast<HandleIO *>(param);
    // Everything the thread needs after handing the record over is copied first.
    HANDLE handle = h->h, go = h->go_event;
    int flags = h->flags;
    OVERLAPPED ov = {};
    HANDLE ov_event = nullptr;
    if (flags & HIO_OVERLAPPED)
        ov_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    while (true) {
        DWORD want = (flags & HIO_UNIT_READS) ? 1 : sizeof h->buffer;
        DWORD got = 0, err = 0;
        BOOL ok;
        if (flags & HIO_OVERLAPPED) {
            std::memset(&ov, 0, sizeof ov);
            ov.hEvent = ov_event;
            ok = ReadFile(handle, h->buffer, want, &got, &ov);
            // ERROR_IO_PENDING only says that the read has started. Waiting here blocks just this
            // thread.
            if (!ok && GetLastError() == ERROR_IO_PENDING)
                ok = GetOverlappedResult(handle, &ov, &got, TRUE);
        } else {
            ok = ReadFile(handle, h->buffer, want, &got, nullptr);
        }
        if (!ok) {
            err = GetLastError();
            got = 0;
            // The other end of the pipe has closed, which is reported as end of file: length 0
            // with error 0.
            if (err == ERROR_BROKEN_PIPE)
                err = 0;
        }
        if (ok && got == 0 && (flags & HIO_IGNORE_EOF))
            continue;
        h->len = got;
        h->read_error = err;

        // Length 0 stands for both end of file and failure, and either ends the thread. After a
        // read of 100 bytes the thread instead parks on go until the loop has finished with the
        // buffer.
        bool last = got == 0;
        ready_append(h, last);
        if (last)
            break;
        WaitForSingleObject(go, INFINITE);
        // Woken only to exit: this append carries no data and just lets the loop destroy the
        // record.
        if (h->done) {
            ready_append(h, true);
            break;
        }
    }
    if (ov_event)
        CloseHandle(ov_event);
    return 0;
}

DWORD WINAPI writer_thread(void *param)
{
    HandleIO *h = static_cast<HandleIO *>(param);
    HANDLE handle = h->h, go = h->go_event;
    int flags = h->flags;
    OVERLAPPED ov = {};
    HANDLE ov_event = nullptr;
    if (flags & HIO_OVERLAPPED)
        ov_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    while (true) {
        WaitForSingleObject(go, INFINITE);
        if (h->done) {
            ready_append(h, true);
            break;
        }
        DWORD written = 0, err = 0;
        BOOL ok;
        if (flags & HIO_OVERLAPPED) {
            std::memset(&ov, 0, sizeof ov);
            ov.hEvent = ov_event;
            ok = WriteFile(handle, h->data, h->datalen, &written, &ov);
            if (!ok && GetLastError() == ERROR_IO_PENDING)
                ok = GetOverlappedResult(handle, &ov, &written, TRUE);
        } else {
            ok = WriteFile(handle, h->data, h->datalen, &written, nullptr);
        }
        if (!ok)
            err = GetLastError();
        h->written = written;
        h->write_error = err;
        // Only a failed write ends the thread. If 60 of 100 bytes were written, the loop consumes
        // 60 and try_output sends the other 40.
        ready_append(h, !ok);
        if (!ok)
            break;
    }
    if (ov_event)
        CloseHandle(ov_event);
    return 0;
}

HandleIO *handle_new(int type, HANDLE handle, void *owner_ctx, int flags)
{
    ready_list_init();
    HandleIO *h = new HandleIO();
    live_records++;
    h->type = type;
    h->h = handle;
    h->next = h->prev = h;
    h->go_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    h->owner_ctx = owner_ctx;
    h->flags = flags;
    bufchain_init_empty(&h->queue);
    h->outgoingeof = EOF_NO;
    return h;
}

// May be called only when the thread will not touch h again. handle_ready_callback already holds
// the lock here, which works because a critical section can be re-entered by its own thread.
void handle_destroy(HandleIO *h)
{
    bufchain_clear(&h->queue);
    CloseHandle(h->go_event);
    EnterCriticalSection(&ready_lock);
    unlink_node(h);
    LeaveCriticalSection(&ready_lock);
    delete h;
    live_records--;
}

// Starts the next write if none is running. The bytes stay in the queue until the write is
// reported, because the writer reads them through data.
void try_output(HandleIO *h)
{
    if (!h->busy && bufchain_size(&h->queue)) {
        ptrlen pl = bufchain_prefix(&h->queue);
        h->data = static_cast<const char *>(pl.ptr);
        h->datalen = pl.len > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(pl.len);
        SetEvent(h->go_event);
        h->busy = true;
    } else if (!h->busy && !bufchain_size(&h->queue) && h->outgoingeof == EOF_PENDING) {
        // The half-close is held back until the queue is empty and the writer idle, so queued data
        // goes out first.
        h->on_written(h, 0, 0, true);
        h->h = INVALID_HANDLE_VALUE;
        h->outgoingeof = EOF_SENT;
    }
}

void handle_ready_callback(void *)
{
    EnterCriticalSection(&ready_lock);
    // The lock stays held during the owners' callbacks, so a thread that finishes meanwhile waits
    // in ready_append.
    while (ready_head.next != &ready_head) {
        HandleIO *h = ready_head.next;
        unlink_node(h);

        if (h->moribund) {
            // A thread that has ended will not append itself again.
            if (h->done || h->thread_ended) {
                handle_destroy(h);
            } else {
                // Freed while an operation was running. That operation is over and the thread is
                // waiting on go_event, so wake it to exit; its final append leads to
                // handle_destroy.
                h->done = true;
                h->busy = true;
                SetEvent(h->go_event);
            }
            continue;
        }

        if (h->type == HT_INPUT) {
            h->busy = false;
            if (h->len == 0) {
                h->defunct = true;
                h->on_read(h, nullptr, 0, static_cast<int>(h->read_error));
                continue;  // the owner may have freed h
            }
            size_t backlog = h->on_read(h, h->buffer, h->len, 0);
            // on_read may have called handle_free or handle_unthrottle, both of which set busy, so
            // another wake-up is not wanted. A backlog of 32767 lets reading go on; 32768 pauses
            // it until handle_unthrottle.
            if (!h->defunct && !h->busy && backlog < HANDLE_BACKLOG_LIMIT) {
                SetEvent(h->go_event);
                h->busy = true;
            }
        } else {
            h->busy = false;
            if (h->write_error) {
                h->defunct = true;
                h->on_written(h, 0, static_cast<int>(h->write_error), false);
                continue;
            }
            bufchain_consume(&h->queue, h->written);
            DWORD written = h->written;
            noise_light(NOISE_SOURCE_IO_COUNT, written);
            h->on_written(h, bufchain_size(&h->queue), 0, false);
            if (!h->moribund)
                try_output(h);
        }
    }
    LeaveCriticalSection(&ready_lock);
}

}  // namespace

HandleIO *handle_input_new(HANDLE handle, HandleReadFn on_read, void *owner_ctx, int flags)
{
    HandleIO *h = handle_new(HT_INPUT, handle, owner_ctx, flags);
    h->on_read = on_read;
    // The reader begins its first read straight away, whereas an output record starts idle.
    h->busy = true;
    HANDLE t = CreateThread(nullptr, 0, reader_thread, h, 0, nullptr);
    VT_ASSERT(t != nullptr);
    // Closing the handle does not stop the thread; its end is learned from the ready list.
    CloseHandle(t);
    return h;
}

HandleIO *handle_output_new(HANDLE handle, HandleWrittenFn on_written, void *owner_ctx, int flags)
{
    HandleIO *h = handle_new(HT_OUTPUT, handle, owner_ctx, flags);
    h->on_written = on_written;
    HANDLE t = CreateThread(nullptr, 0, writer_thread, h, 0, nullptr);
    VT_ASSERT(t != nullptr);
    CloseHandle(t);
    return h;
}

size_t handle_write(HandleIO *h, const void *data, size_t len)
{
    VT_ASSERT(h->type == HT_OUTPUT);
    VT_ASSERT(h->outgoingeof == EOF_NO);
    bufchain_add(&h->queue, data, len);
    try_output(h);
    // Includes bytes the writer is working on, since they are consumed only on completion.
    return bufchain_size(&h->queue);
}

void handle_write_eof(HandleIO *h)
{
    VT_ASSERT(h->type == HT_OUTPUT);
    if (h->outgoingeof == EOF_NO) {
        h->outgoingeof = EOF_PENDING;
        try_output(h);
    }
}

void handle_unthrottle(HandleIO *h, size_t backlog)
{
    VT_ASSERT(h->type == HT_INPUT);
    if (!h->defunct && !h->busy && backlog < HANDLE_BACKLOG_LIMIT) {
        SetEvent(h->go_event);
        h->busy = true;
    }
}

size_t handle_backlog(HandleIO *h)
{
    return h->type == HT_OUTPUT ? bufchain_size(&h->queue) : 0;
}

// The owner must not use h afterwards. A busy record is only marked, an ended one is destroyed
// here, and an idle thread is woken to exit.
void handle_free(HandleIO *h)
{
    VT_ASSERT(h && !h->moribund);
    if (h->busy) {
        h->moribund = true;
    } else if (h->defunct) {
        handle_destroy(h);
    } else {
        h->moribund = true;
        h->done = true;
        h->busy = true;
        SetEvent(h->go_event);
    }
}

int handle_io_live_count()
{
    return live_records;
}

void *handle_get_privdata(HandleIO *h)
{
    return h->owner_ctx;
}
