/*
 * Opens the main connection, first running a configured local command and connecting only after it
 * has exited. Without a command the work goes straight to new_connection; with one, the client
 * gets a placeholder Socket at once. Until the real socket exists the placeholder records writes,
 * EOF and the frozen state, which start_main_connection replays; afterwards the same methods pass
 * straight through. Events of the command arrive at cmd_plug and those of the real connection at
 * fwd_plug, and both lead back to the one shared record.
 */
#include <cstring>

#include "logging/logging.h"
#include "proxy/network.h"
#include "utils/bufchain.h"
#include "utils/callback.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/str.h"

namespace {

// Stands in for the main connection while the pre-connect command runs.
struct PreConnectPlaceholder {
    Plug *plug;
    Socket *cmd_socket;
    ProcessWatcher *watcher;
    // Null until the command has exited; the socket methods test it to choose between queueing and
    // forwarding.
    Socket *mainsocket;
    ProxyStderrBuf psb;
    bufchain output;
    bufchain oob_output;
    // Client requests kept until mainsocket exists, then applied once by start_main_connection.
    bool frozen;
    bool eof_pending;
    // Owned here until new_connection takes it over, then null.
    SockAddr *addr;
    char *hostname;
    int port;
    bool privileged_port, oobinline, nodelay, keepalive;
    // A private copy, so the settings stay as they were however long the command runs; destroyed
    // and set to null once the connection is made.
    Conf *conf;
    Interactor *itr;
    LogContext *logctx;
    Socket sock;
    Plug cmd_plug;
    Plug fwd_plug;
};

void logf_event(LogContext *logctx, const char *fmt, ...) VT_PRINTF_LIKE(2, 3);
void logf_event(LogContext *logctx, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *msg = str_vprintf(fmt, ap);
    va_end(ap);
    log_event(logctx, msg);
    mem_free(msg);
}

void start_main_connection(void *ctx)
{
    PreConnectPlaceholder *wr = static_cast<PreConnectPlaceholder *>(ctx);
    VT_ASSERT(!wr->mainsocket);
    wr->mainsocket = new_connection(wr->addr, wr->hostname, wr->port, wr->privileged_port,
                                    wr->oobinline, wr->nodelay, wr->keepalive, &wr->fwd_plug,
                                    wr->conf, wr->itr);
    // The address now belongs to new_connection, so pc_close must not free it again.
    wr->addr = nullptr;
    sk_set_frozen(wr->mainsocket, wr->frozen);
    // Urgent data goes first because pc_write_oob empties both queues: ordinary data still waiting
    // was written after it.
    while (bufchain_size(&wr->oob_output)) {
        ptrlen data = bufchain_prefix(&wr->oob_output);
        sk_write_oob(wr->mainsocket, data.ptr, data.len);
        bufchain_consume(&wr->oob_output, data.len);
    }
    while (bufchain_size(&wr->output)) {
        ptrlen data = bufchain_prefix(&wr->output);
        sk_write(wr->mainsocket, data.ptr, data.len);
        bufchain_consume(&wr->output, data.len);
    }
    // EOF ends the outgoing stream, so it has to follow the queued data.
    if (wr->eof_pending)
        sk_write_eof(wr->mainsocket);
    mem_free(wr->hostname);
    wr->hostname = nullptr;
    conf_destroy(wr->conf);
    wr->conf = nullptr;
}

// The status is only logged, and any value leads on to the connection. That is made from a
// top-level callback, outside the watcher's own call, and pc_close can still cancel it.
void cmd_exited(void *ctx, int, unsigned status)
{
    PreConnectPlaceholder *wr = static_cast<PreConnectPlaceholder *>(ctx);
    logf_event(wr->logctx, "Pre-connect command exited with status %u", status);
    queue_toplevel_callback(start_main_connection, wr);
}

// The client's view.
Plug *pc_plug(Socket *s, Plug *p)
{
    PreConnectPlaceholder *wr = VT_CONTAINER_OF(s, PreConnectPlaceholder, sock);
    // Swapping this one pointer is enough even after connecting, because the forwarding plug looks
    // it up again at each event.
    Plug *old = wr->plug;
    if (p)
        wr->plug = p;
    return old;
}

// What there is to free depends on the stage: while the command runs addr and conf are still held,
// and after connecting they are null and mainsocket is set.
void pc_close(Socket *s)
{
    PreConnectPlaceholder *wr = VT_CONTAINER_OF(s, PreConnectPlaceholder, sock);
    if (wr->cmd_socket)
        sk_close(wr->cmd_socket);
    if (wr->watcher)
        process_watcher_free(wr->watcher);
    if (wr->mainsocket)
        sk_close(wr->mainsocket);
    if (wr->addr)
        sk_addr_free(wr->addr);
    mem_free(wr->hostname);
    if (wr->conf)
        conf_destroy(wr->conf);
    bufchain_clear(&wr->output);
    bufchain_clear(&wr->oob_output);
    // Without this a queued start_main_connection would run on the freed record.
    delete_callbacks_for_context(wr);
    mem_free(wr);
}

size_t pc_write(Socket *s, const void *data, size_t len)
{
    PreConnectPlaceholder *wr = VT_CONTAINER_OF(s, PreConnectPlaceholder, sock);
    if (wr->mainsocket)
        return sk_write(wr->mainsocket, data, len);
    // The result is the whole backlog: queueing 10 bytes and then 5 returns 10 and then 15.
    bufchain_add(&wr->output, data, len);
    return bufchain_size(&wr->output);
}

size_t pc_write_oob(Socket *s, const void *data, size_t len)
{
    PreConnectPlaceholder *wr = VT_CONTAINER_OF(s, PreConnectPlaceholder, sock);
    if (wr->mainsocket)
        return sk_write_oob(wr->mainsocket, data, len);
    // Urgent data replaces everything queued so far, earlier urgent data included, so at most one
    // urgent block is waiting.
    bufchain_clear(&wr->output);
    bufchain_clear(&wr->oob_output);
    bufchain_add(&wr->oob_output, data, len);
    return bufchain_size(&wr->oob_output);
}

void pc_write_eof(Socket *s)
{
    PreConnectPlaceholder *wr = VT_CONTAINER_OF(s, PreConnectPlaceholder, sock);
    if (wr->mainsocket)
        sk_write_eof(wr->mainsocket);
    else
        wr->eof_pending = true;
}

void pc_set_frozen(Socket *s, bool frozen)
{
    PreConnectPlaceholder *wr = VT_CONTAINER_OF(s, PreConnectPlaceholder, sock);
    if (wr->mainsocket)
        sk_set_frozen(wr->mainsocket, frozen);
    else
        wr->frozen = frozen;
}

const char *pc_socket_error(Socket *s)
{
    PreConnectPlaceholder *wr = VT_CONTAINER_OF(s, PreConnectPlaceholder, sock);
    // While the command runs there is no error to report, since the connection has not been tried
    // yet.
    return wr->mainsocket ? sk_socket_error(wr->mainsocket) : nullptr;
}

SocketEndpointInfo *pc_endpoint_info(Socket *s, bool peer)
{
    PreConnectPlaceholder *wr = VT_CONTAINER_OF(s, PreConnectPlaceholder, sock);
    return wr->mainsocket ? sk_endpoint_info(wr->mainsocket, peer) : nullptr;
}

const SocketVtable PreConnectPlaceholder_sockvt = {
    pc_plug, pc_close, pc_write, pc_write_oob, pc_write_eof, pc_set_frozen, pc_socket_error,
    pc_endpoint_info,
};

int no_accepting(Plug *, AcceptConstructor, void *)
{
    VT_ASSERT(false && "new_main_connection never creates a listening Socket");
    return 1;
}

// The pre-connect command's pipes.
void cmd_log(Plug *p, Socket *, int type, SockAddr *addr, int port, const char *text, int code)
{
    PreConnectPlaceholder *wr = VT_CONTAINER_OF(p, PreConnectPlaceholder, cmd_plug);
    // Only the command's diagnostic lines reach the client; other events of its pipes could be
    // taken for progress of the main connection.
    if (type == PLUG_LOG_PROXY_MESSAGE)
        plug_log(wr->plug, &wr->sock, type, addr, port, text, code);
}

void cmd_closing(Plug *p, int type, const char *text)
{
    PreConnectPlaceholder *wr = VT_CONTAINER_OF(p, PreConnectPlaceholder, cmd_plug);
    // A failed pipe is only logged, because the exit of the process, not the end of its output,
    // starts the connection. A user abort does go to the client.
    if (type == PLUG_CLOSE_ERROR || type == PLUG_CLOSE_BROKEN_PIPE)
        logf_event(wr->logctx, "Error reading output from pre-connect command: %s", text);
    else if (type == PLUG_CLOSE_USER_ABORT)
        plug_closing(wr->plug, type, text);
}

void cmd_receive(Plug *p, int, const char *data, size_t len)
{
    PreConnectPlaceholder *wr = VT_CONTAINER_OF(p, PreConnectPlaceholder, cmd_plug);
    log_proxy_stderr(wr->plug, &wr->sock, &wr->psb, data, len);
}

// The command is sent nothing but EOF, so there is no backlog to watch.
void cmd_sent(Plug *, size_t) {}

const PlugVtable PreConnectPlaceholder_cmdplugvt = {cmd_log, cmd_closing, cmd_receive, cmd_sent,
                                                    no_accepting};

// The real main connection.
void fwd_log(Plug *p, Socket *, int type, SockAddr *addr, int port, const char *text, int code)
{
    PreConnectPlaceholder *wr = VT_CONTAINER_OF(p, PreConnectPlaceholder, fwd_plug);
    // The client knows only the placeholder, so that is passed on in place of the real socket.
    plug_log(wr->plug, &wr->sock, type, addr, port, text, code);
}
void fwd_closing(Plug *p, int type, const char *text)
{
    plug_closing(VT_CONTAINER_OF(p, PreConnectPlaceholder, fwd_plug)->plug, type, text);
}
void fwd_receive(Plug *p, int urgent, const char *data, size_t len)
{
    plug_receive(VT_CONTAINER_OF(p, PreConnectPlaceholder, fwd_plug)->plug, urgent, data, len);
}
void fwd_sent(Plug *p, size_t bufsize)
{
    plug_sent(VT_CONTAINER_OF(p, PreConnectPlaceholder, fwd_plug)->plug, bufsize);
}

const PlugVtable PreConnectPlaceholder_fwdplugvt = {fwd_log, fwd_closing, fwd_receive, fwd_sent,
                                                    no_accepting};

}  // namespace

Socket *new_main_connection(SockAddr *addr, const char *hostname, int port,
                            bool privileged_port, bool oobinline, bool nodelay, bool keepalive,
                            Plug *plug, Conf *conf, Interactor *itr, LogContext *logctx)
{
    const char *cmd_template = conf_get_str(conf, CONF_PreConnectCommand);
    if (!*cmd_template)
        return new_connection(addr, hostname, port, privileged_port, oobinline, nodelay,
                              keepalive, plug, conf, itr);

    // The template is expanded from a copy with blank credentials, which keeps the configured user
    // name and password out of the command line. A template with %user then raises
    // TEMPLATE_EMPTY_USER, and the test below drops the command and connects without it.
    Conf *copy = conf_copy(conf);
    conf_set_str(copy, CONF_ProxyUsername, "");
    conf_set_str(copy, CONF_ProxyPassword, "");
    unsigned flags = 0;
    char *command = format_command_template(cmd_template, addr, port, copy, &flags);
    conf_destroy(copy);
    if (flags & (TEMPLATE_EMPTY_USER | TEMPLATE_EMPTY_PASS)) {
        logf_event(logctx, "Pre-connect command: references to %%user or %%pass not supported");
        str_wipe_free(command);
        return new_connection(addr, hostname, port, privileged_port, oobinline, nodelay,
                              keepalive, plug, conf, itr);
    }

    PreConnectPlaceholder *wr = mem_new_array<PreConnectPlaceholder>(1);
    // The zero fill supplies the null pointers and false flags that the socket methods and
    // pc_close test.
    std::memset(wr, 0, sizeof *wr);
    wr->sock.vt = &PreConnectPlaceholder_sockvt;
    wr->cmd_plug.vt = &PreConnectPlaceholder_cmdplugvt;
    wr->fwd_plug.vt = &PreConnectPlaceholder_fwdplugvt;
    wr->plug = plug;
    wr->addr = addr;
    wr->hostname = str_dup(hostname);
    wr->port = port;
    wr->privileged_port = privileged_port;
    wr->oobinline = oobinline;
    wr->nodelay = nodelay;
    wr->keepalive = keepalive;
    wr->conf = conf_copy(conf);
    wr->itr = itr;
    wr->logctx = logctx;
    psb_init(&wr->psb);
    psb_set_prefix(&wr->psb, "pre-connect command stdout");
    bufchain_init_empty(&wr->output);
    bufchain_init_empty(&wr->oob_output);

    logf_event(logctx, "Running pre-connect command: %s", command);
    wr->cmd_socket = platform_start_subprocess(command, &wr->cmd_plug, "pre-connect command stderr",
                                               &wr->watcher);
    str_wipe_free(command);

    // A command that could not be started has no process to wait for: the connection fails
    // with the reason, instead of waiting for an exit that never comes.
    if (const char *err = sk_socket_error(wr->cmd_socket)) {
        // The text in err comes from cmd_socket, so it is formatted into the new socket before
        // pc_close closes that one. pc_close also frees addr, so the caller has given the address
        // up on this path too.
        Socket *es = new_error_socket_fmt(plug, "%s", err);
        pc_close(&wr->sock);
        return es;
    }
    process_watcher_set_callback(wr->watcher, cmd_exited, wr);
    // The command gets no input: a read from its stdin meets the end at once.
    sk_write_eof(wr->cmd_socket);
    return &wr->sock;
}
