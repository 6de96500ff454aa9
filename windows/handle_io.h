// Handle I/O: a reader or writer thread per Windows handle (pipes, the serial port), whose
// finished reads and writes are handed to the event loop's thread through one ready list.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstddef>

struct HandleIO;
struct Plug;
struct SockAddr;
struct Socket;

enum : int {
    HIO_OVERLAPPED = 1,   // the handle was opened for overlapped I/O
    HIO_IGNORE_EOF = 2,   // a zero-byte read is not end of file
    HIO_UNIT_READS = 4,   // read one byte at a time
};

// The reader pauses after a read while the owner's backlog is at least this.
constexpr size_t HANDLE_BACKLOG_LIMIT = 32768;

// On the loop thread: data of one read (len 0 at end of file or on error err); returns the
// owner's backlog.
using HandleReadFn = size_t (*)(HandleIO *h, const void *data, size_t len, int err);
// On the loop thread: a write finished (new_backlog left queued) or failed (err), or the
// half-close is due (close: the owner closes the handle now).
using HandleWrittenFn = void (*)(HandleIO *h, size_t new_backlog, int err, bool close);

HandleIO *handle_input_new(HANDLE handle, HandleReadFn on_read, void *owner_ctx, int flags);
HandleIO *handle_output_new(HANDLE handle, HandleWrittenFn on_written, void *owner_ctx, int flags);
size_t handle_write(HandleIO *h, const void *data, size_t len);
void handle_write_eof(HandleIO *h);
void handle_unthrottle(HandleIO *h, size_t backlog);
void handle_free(HandleIO *h);
void *handle_get_privdata(HandleIO *h);
size_t handle_backlog(HandleIO *h);
// Records not yet destroyed (for tests).
int handle_io_live_count();

// Handle sockets: a Socket over a handle pair (and an optional diagnostic handle).
struct DeferredSocketOpener;
struct DeferredSocketOpenerVtable {
    void (*free)(DeferredSocketOpener *opener);
};
struct DeferredSocketOpener {
    const DeferredSocketOpenerVtable *vt;
};
DeferredSocketOpener *null_deferred_opener();

Socket *make_handle_socket(HANDLE out_handle, HANDLE in_handle, HANDLE err_handle, SockAddr *addr,
                           int port, Plug *plug, bool overlapped);
Socket *make_deferred_handle_socket(DeferredSocketOpener *opener, SockAddr *addr, int port,
                                    Plug *plug);
void setup_handle_socket(Socket *s, HANDLE out_handle, HANDLE in_handle, HANDLE err_handle,
                         bool overlapped);
void handle_socket_set_psb_prefix(Socket *s, const char *prefix);
void plug_closing_system_error(Plug *plug, DWORD err);

// Named pipes: the client refuses a pipe that another user owns.
HANDLE connect_to_named_pipe(const char *pipename, char **err);

// Local processes: starts cmd on three pipes and starts the deferred socket on them.
struct ProcessWatcher;
char *start_piped_process(Socket *deferred, const char *cmd, ProcessWatcher **watcher);
ProcessWatcher *process_watcher_new(HANDLE process);
