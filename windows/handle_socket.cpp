/*
 * Presents a pair of Windows handles, with an optional diagnostic one, as a Socket attached to a
 * Plug. Handle I/O callbacks pass incoming data, write progress and closure to the plug, and
 * socket writes go into the output record's queue. A socket may also be made before its handles
 * exist: a second vtable then stores output, end of file and the freeze request until
 * setup_handle_socket replays them and switches vtables. Freezing is a state machine shared by
 * read_done, hs_set_frozen and unfreeze.
 */
#include <cstring>

#include "proxy/network.h"
#include "utils/bufchain.h"
#include "utils/callback.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "windows/handle_io.h"
#include "windows/winsys.h"

namespace {

// UNFROZEN passes data on. In FREEZING the reader is still running, so one more read may arrive;
// it is stored, the reader pauses and the state becomes FROZEN. THAWING delivers stored data from
// queued callbacks before the reader restarts.
enum : int { UNFROZEN = 0, FREEZING = 1, FROZEN = 2, THAWING = 3 };

struct HandleSocket {
    // Started sockets.
    HANDLE out_handle, in_handle, err_handle;
    // err_io is null when there is no diagnostic handle.
    HandleIO *out_io, *in_io, *err_io;
    int frozen;
    bufchain inputdata;
    ProxyStderrBuf psb;
    // close_blocked is set while unfreeze is inside the plug; a close then only sets
    // close_requested, and unfreeze carries it out.
    bool close_blocked, close_requested;
    // Deferred sockets.
    DeferredSocketOpener *opener;
    bufchain held_output;
    bool output_eof_pending;
    bool frozen_at_start;
    // Both.
    const char *error;
    SockAddr *addr;
    int port;
    Plug *plug;
    // Embedded by value: callers hold its address, and the operations get back to the record with
    // VT_CONTAINER_OF.
    Socket sock;
};

extern const SocketVtable HandleSocket_sockvt;
extern const SocketVtable HandleSocket_deferred_sockvt;

void log_connected(void *ctx)
{
    HandleSocket *hs = static_cast<HandleSocket *>(ctx);
    plug_log(hs->plug, &hs->sock, PLUG_LOG_CONNECTED, hs->addr, hs->port, nullptr, 0);
}

size_t read_done(HandleIO *h, const void *data, size_t len, int err)
{
    HandleSocket *hs = static_cast<HandleSocket *>(handle_get_privdata(h));
    if (err) {
        plug_closing(hs->plug, PLUG_CLOSE_ERROR, "Read error from handle");
        return 0;
    }
    if (len == 0) {
        plug_closing(hs->plug, PLUG_CLOSE_NORMAL, nullptr);
        return 0;
    }
    // The reader is paused in these two states; data arriving now would overtake what is stored in
    // inputdata.
    VT_ASSERT(hs->frozen != FROZEN && hs->frozen != THAWING);
    if (hs->frozen == FREEZING) {
        bufchain_add(&hs->inputdata, data, len);
        hs->frozen = FROZEN;
        // Far above HANDLE_BACKLOG_LIMIT, so no further read starts until unfreeze calls
        // handle_unthrottle.
        return 0x7FFFFFFF;  // the reader pauses
    }
    // The plug may close the socket from inside this call and so free hs, which is why hs is not
    // used afterwards.
    plug_receive(hs->plug, 0, static_cast<const char *>(data), len);
    return 0;
}

void write_done(HandleIO *h, size_t new_backlog, int err, bool close)
{
    HandleSocket *hs = static_cast<HandleSocket *>(handle_get_privdata(h));
    if (close) {
        // Half-close: only the output handle is closed, so input can continue. If both directions
        // share one handle, in_handle is invalidated too, or hs_close would close it a second
        // time.
        if (hs->out_handle != INVALID_HANDLE_VALUE)
            CloseHandle(hs->out_handle);
        if (hs->in_handle == hs->out_handle)
            hs->in_handle = INVALID_HANDLE_VALUE;
        hs->out_handle = INVALID_HANDLE_VALUE;
    }
    if (err)
        plug_closing_system_error(hs->plug, static_cast<DWORD>(err));
    else
        plug_sent(hs->plug, new_backlog);
}

size_t stderr_done(HandleIO *h, const void *data, size_t len, int err)
{
    HandleSocket *hs = static_cast<HandleSocket *>(handle_get_privdata(h));
    // End of file and errors here are ignored, leaving the main handles to decide when the
    // connection ends. Returning 0 keeps the reader going.
    if (!err && len)
        log_proxy_stderr(hs->plug, &hs->sock, &hs->psb, data, len);
    return 0;
}

void start_io(HandleSocket *hs, HANDLE out_handle, HANDLE in_handle, HANDLE err_handle,
              bool overlapped)
{
    int flags = overlapped ? HIO_OVERLAPPED : 0;
    hs->out_handle = out_handle;
    hs->in_handle = in_handle;
    hs->err_handle = err_handle;
    hs->in_io = handle_input_new(in_handle, read_done, hs, flags);
    hs->out_io = handle_output_new(out_handle, write_done, hs, flags);
    hs->err_io = err_handle ? handle_input_new(err_handle, stderr_done, hs, flags) : nullptr;
}

void unfreeze(void *ctx)
{
    HandleSocket *hs = static_cast<HandleSocket *>(ctx);
    // The state may have changed between queueing this callback and running it.
    if (hs->frozen != THAWING)
        return;
    ptrlen data = bufchain_prefix(&hs->inputdata);
    VT_ASSERT(data.len > 0);
    size_t len = data.len;
    // The plug may close the socket while receiving, but data still refers to inputdata and hs is
    // used below, so the close is put off.
    hs->close_blocked = true;
    plug_receive(hs->plug, 0, static_cast<const char *>(data.ptr), len);
    bufchain_consume(&hs->inputdata, len);
    hs->close_blocked = false;
    if (hs->close_requested) {
        // close_blocked is false again, so this close goes through and frees hs; nothing may touch
        // it afterwards.
        sk_close(&hs->sock);
        return;
    }
    if (hs->frozen != THAWING)
        return;  // the plug froze the socket again from receive
    // One chunk is delivered per callback, so other loop work can run in between. The reader
    // restarts only when the store is empty, which keeps the bytes in order.
    if (bufchain_size(&hs->inputdata)) {
        queue_toplevel_callback(unfreeze, hs);
    } else {
        hs->frozen = UNFROZEN;
        handle_unthrottle(hs->in_io, 0);
    }
}

Plug *hs_plug(Socket *s, Plug *p)
{
    HandleSocket *hs = VT_CONTAINER_OF(s, HandleSocket, sock);
    Plug *old = hs->plug;
    // A null p leaves the plug in place, so the call can be used just to ask for the current one.
    if (p)
        hs->plug = p;
    return old;
}

void hs_close(Socket *s)
{
    HandleSocket *hs = VT_CONTAINER_OF(s, HandleSocket, sock);
    if (hs->close_blocked) {
        hs->close_requested = true;
        return;
    }
    // The I/O records are released first so that no callback reaches hs once it is freed; a record
    // whose thread is busy outlives this call.
    handle_free(hs->out_io);
    handle_free(hs->in_io);
    if (hs->err_io)
        handle_free(hs->err_io);
    if (hs->out_handle != INVALID_HANDLE_VALUE)
        CloseHandle(hs->out_handle);
    // One handle may serve both directions, and it must be closed only once.
    if (hs->in_handle != INVALID_HANDLE_VALUE && hs->in_handle != hs->out_handle)
        CloseHandle(hs->in_handle);
    if (hs->err_handle)
        CloseHandle(hs->err_handle);
    bufchain_clear(&hs->inputdata);
    if (hs->addr)
        sk_addr_free(hs->addr);
    // A log_connected or unfreeze call still in the queue would otherwise run on freed memory.
    delete_callbacks_for_context(hs);
    mem_free(hs);
}

size_t hs_write(Socket *s, const void *data, size_t len)
{
    return handle_write(VT_CONTAINER_OF(s, HandleSocket, sock)->out_io, data, len);
}

void hs_write_eof(Socket *s)
{
    handle_write_eof(VT_CONTAINER_OF(s, HandleSocket, sock)->out_io);
}

void hs_set_frozen(Socket *s, bool frozen)
{
    HandleSocket *hs = VT_CONTAINER_OF(s, HandleSocket, sock);
    if (frozen) {
        // The read in progress cannot be called back, so the freeze takes full effect only in
        // read_done.
        if (hs->frozen == UNFROZEN)
            hs->frozen = FREEZING;
        else if (hs->frozen == THAWING)
            hs->frozen = FROZEN;
    } else {
        // No data has come since the freeze, so the reader was never paused and there is nothing
        // to deliver.
        if (hs->frozen == FREEZING) {
            VT_ASSERT(bufchain_size(&hs->inputdata) == 0);
            hs->frozen = UNFROZEN;
        } else if (hs->frozen == FROZEN) {
            hs->frozen = THAWING;
            // Stored data is delivered from a queued callback, so the plug does not receive it
            // inside its own call to unfreeze the socket.
            queue_toplevel_callback(unfreeze, hs);
        }
    }
}

const char *hs_socket_error(Socket *s)
{
    return VT_CONTAINER_OF(s, HandleSocket, sock)->error;
}

SocketEndpointInfo *hs_endpoint_info(Socket *s, bool peer)
{
    HandleSocket *hs = VT_CONTAINER_OF(s, HandleSocket, sock);
    if (!peer)
        return nullptr;
    using ClientPidFn = BOOL(WINAPI *)(HANDLE, PULONG);
    static ClientPidFn get_pid;
    static bool looked;
    // The function is looked up once at run time; if kernel32 lacks it, get_pid stays null and no
    // endpoint information is given.
    if (!looked) {
        looked = true;
        if (HMODULE k = GetModuleHandleW(L"kernel32.dll"))
            get_pid = reinterpret_cast<ClientPidFn>(
                reinterpret_cast<void *>(GetProcAddress(k, "GetNamedPipeClientProcessId")));
    }
    ULONG pid;
    // The query works only on a named pipe with a client, so for other handles the result is null.
    if (!get_pid || !get_pid(hs->out_handle, &pid))
        return nullptr;
    SocketEndpointInfo *pi = mem_new_array<SocketEndpointInfo>(1);
    std::memset(pi, 0, sizeof *pi);
    pi->addresstype = ADDRESS_LOCAL;
    pi->port = -1;
    pi->log_text = str_printf("process id %lu", static_cast<unsigned long>(pid));
    return pi;
}

// The entries are positional, here and in the deferred table, so they must follow the member order
// of SocketVtable.
const SocketVtable HandleSocket_sockvt = {
    hs_plug, hs_close, hs_write, hs_write, hs_write_eof, hs_set_frozen, hs_socket_error,
    hs_endpoint_info,
};

// Deferred: the process does not exist yet.
void hds_close(Socket *s)
{
    HandleSocket *hs = VT_CONTAINER_OF(s, HandleSocket, sock);
    // No I/O records or handles exist yet, so only the opener, the held output and the address
    // need releasing.
    hs->opener->vt->free(hs->opener);
    bufchain_clear(&hs->held_output);
    if (hs->addr)
        sk_addr_free(hs->addr);
    delete_callbacks_for_context(hs);
    mem_free(hs);
}

size_t hds_write(Socket *s, const void *data, size_t len)
{
    HandleSocket *hs = VT_CONTAINER_OF(s, HandleSocket, sock);
    VT_ASSERT(!hs->output_eof_pending);
    bufchain_add(&hs->held_output, data, len);
    return bufchain_size(&hs->held_output);
}

void hds_write_eof(Socket *s)
{
    HandleSocket *hs = VT_CONTAINER_OF(s, HandleSocket, sock);
    VT_ASSERT(!hs->output_eof_pending);
    hs->output_eof_pending = true;
}

void hds_set_frozen(Socket *s, bool frozen)
{
    // Only the last request before the start counts: freezing and then unfreezing leaves the
    // socket unfrozen.
    VT_CONTAINER_OF(s, HandleSocket, sock)->frozen_at_start = frozen;
}

SocketEndpointInfo *hds_endpoint_info(Socket *, bool)
{
    return nullptr;
}

const SocketVtable HandleSocket_deferred_sockvt = {
    hs_plug, hds_close, hds_write, hds_write, hds_write_eof, hds_set_frozen, hs_socket_error,
    hds_endpoint_info,
};

void null_opener_free(DeferredSocketOpener *) {}
const DeferredSocketOpenerVtable null_opener_vt = {
    .free = null_opener_free,
};
// One static opener can serve many sockets, because it has no state and its free function does
// nothing.
DeferredSocketOpener null_opener = {&null_opener_vt};

// Makes the record common to both kinds of socket and takes over addr, which closing the socket
// frees. Zeroing gives UNFROZEN, null I/O records and cleared close flags; the caller must still
// set the vtable.
HandleSocket *handle_socket_record(SockAddr *addr, int port, Plug *plug)
{
    HandleSocket *hs = mem_new_array<HandleSocket>(1);
    std::memset(hs, 0, sizeof *hs);
    hs->addr = addr;
    hs->port = port;
    hs->plug = plug;
    bufchain_init_empty(&hs->inputdata);
    bufchain_init_empty(&hs->held_output);
    psb_init(&hs->psb);
    return hs;
}

}  // namespace

DeferredSocketOpener *null_deferred_opener()
{
    return &null_opener;
}

void plug_closing_system_error(Plug *plug, DWORD err)
{
    plug_closing(plug, err == ERROR_BROKEN_PIPE ? PLUG_CLOSE_BROKEN_PIPE : PLUG_CLOSE_ERROR,
                 windows_error_text(err));
}

Socket *make_handle_socket(HANDLE out_handle, HANDLE in_handle, HANDLE err_handle, SockAddr *addr,
                           int port, Plug *plug, bool overlapped)
{
    HandleSocket *hs = handle_socket_record(addr, port, plug);
    hs->sock.vt = &HandleSocket_sockvt;
    hs->frozen = UNFROZEN;
    start_io(hs, out_handle, in_handle, err_handle, overlapped);
    // Logged from the event loop, so the plug hears of the connection only after the creator has
    // been given the socket.
    queue_toplevel_callback(log_connected, hs);
    return &hs->sock;
}

Socket *make_deferred_handle_socket(DeferredSocketOpener *opener, SockAddr *addr, int port,
                                    Plug *plug)
{
    HandleSocket *hs = handle_socket_record(addr, port, plug);
    hs->sock.vt = &HandleSocket_deferred_sockvt;
    hs->opener = opener;
    return &hs->sock;
}

// Turns a deferred socket into a running one in place, so pointers to it remain valid. It can be
// done only once, because the assertion requires the deferred vtable.
void setup_handle_socket(Socket *s, HANDLE out_handle, HANDLE in_handle, HANDLE err_handle,
                         bool overlapped)
{
    HandleSocket *hs = VT_CONTAINER_OF(s, HandleSocket, sock);
    VT_ASSERT(hs->sock.vt == &HandleSocket_deferred_sockvt);
    start_io(hs, out_handle, in_handle, err_handle, overlapped);
    while (bufchain_size(&hs->held_output)) {
        ptrlen data = bufchain_prefix(&hs->held_output);
        // The chunk comes from held_output, so it is passed on before being consumed there.
        handle_write(hs->out_io, data.ptr, data.len);
        bufchain_consume(&hs->held_output, data.len);
    }
    // This must follow the held output, as handle_write asserts that no end of file has been
    // requested.
    if (hs->output_eof_pending)
        handle_write_eof(hs->out_io);
    DeferredSocketOpener *opener = hs->opener;
    hs->opener = nullptr;
    opener->vt->free(opener);
    bufchain_clear(&hs->held_output);
    hs->sock.vt = &HandleSocket_sockvt;
    // The reader is already running, so an early freeze request starts as FREEZING rather than
    // FROZEN, and the first read is stored.
    hs->frozen = hs->frozen_at_start ? FREEZING : UNFROZEN;
    bufchain_init_empty(&hs->inputdata);
    psb_init(&hs->psb);
    hs->close_blocked = hs->close_requested = false;
    queue_toplevel_callback(log_connected, hs);
}

void handle_socket_set_psb_prefix(Socket *s, const char *prefix)
{
    HandleSocket *hs = VT_CONTAINER_OF(s, HandleSocket, sock);
    // A deferred socket is refused, since setup_handle_socket initialises psb again and would drop
    // the prefix.
    VT_ASSERT(hs->sock.vt == &HandleSocket_sockvt);
    psb_set_prefix(&hs->psb, prefix);
}
