/*
 * Provides the network, subprocess, named pipe and mutex functions that the code under test calls,
 * over real POSIX sockets or through hooks that a test installs. A lookup yields a counted
 * SockAddr, sk_new uses it up, and each socket with a descriptor joins one global list. Nothing
 * moves by itself: a test calls posix_net_run repeatedly, and each pass runs callbacks and timers,
 * polls the list and lets ps_handle call the owners' plugs. Failures met inside an owner's own
 * call are queued for a later pass. On Windows connections, listeners and subprocesses work
 * through the hooks only, and otherwise give error sockets.
 */
#include "tests/ssh/posix_net.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ssh/sharing.h"
#include "utils/bufchain.h"
#include "utils/callback.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/timing.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>
#endif

// The host is an owned copy, while the error points to a constant text and is not freed. The list
// in ai is null when the lookup failed or was skipped.
struct SockAddr {
    int refcount;
    char *host;
    const char *error;
#if !defined(_WIN32)
    addrinfo *ai;
#endif
};

namespace {

// Each hook is a function with the context handed back to it. Null selects the built-in behaviour.
// They are shared by the whole process, so a test that sets one has to clear it again.
NetConnector net_connector = nullptr;
void *net_connector_ctx = nullptr;
NetListener net_listener = nullptr;
void *net_listener_ctx = nullptr;
SubprocessStarter subprocess_starter = nullptr;
void *subprocess_starter_ctx = nullptr;

// Zeroing leaves the error and the address list null, which sk_new and sk_addr_free rely on.
SockAddr *addr_new(const char *host)
{
    SockAddr *a = mem_new_array<SockAddr>(1);
    std::memset(static_cast<void *>(a), 0, sizeof(*a));
    a->refcount = 1;
    a->host = str_dup(host);
    return a;
}

}  // namespace

void posix_net_set_subprocess_starter(SubprocessStarter fn, void *ctx)
{
    subprocess_starter = fn;
    subprocess_starter_ctx = ctx;
}

void posix_net_set_listener(NetListener fn, void *ctx)
{
    net_listener = fn;
    net_listener_ctx = ctx;
}

void posix_net_set_connector(NetConnector fn, void *ctx)
{
    net_connector = fn;
    net_connector_ctx = ctx;
}

// Returns an object even when the lookup fails, with the reason in its error field. The canonical
// name is simply a copy of the name asked for, which the caller owns.
SockAddr *sk_namelookup(const char *host, char **canonical, int address_family)
{
    *canonical = str_dup(host);
    SockAddr *a = addr_new(host);
#if !defined(_WIN32)
    if (net_connector)
        return a;  // the test connects by name
    // The lookup is given no service, so the port in the result is unset and sk_new fills it in.
    addrinfo hints = {};
    hints.ai_family = address_family == ADDRESS_IPV4 ? AF_INET
                      : address_family == ADDRESS_IPV6 ? AF_INET6
                                                       : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    int err = getaddrinfo(host, nullptr, &hints, &a->ai);
    if (err)
        a->error = gai_strerror(err);
#else
    (void)address_family;
#endif
    return a;
}
SockAddr *sk_nonamelookup(const char *host) { return addr_new(host); }
SockAddr *sk_namedpipe_addr(const char *pipename) { return addr_new(pipename); }
// Shares the object by counting instead of copying it. Each duplicate needs its own sk_addr_free,
// and the last one releases the memory.
SockAddr *sk_addr_dup(SockAddr *addr)
{
    addr->refcount++;
    return addr;
}
void sk_addr_free(SockAddr *addr)
{
    if (--addr->refcount > 0)
        return;
#if !defined(_WIN32)
    if (addr->ai)
        freeaddrinfo(addr->ai);
#endif
    mem_free(addr->host);
    mem_free(addr);
}
const char *sk_addr_error(SockAddr *addr) { return addr->error; }
// Gives the name as it was asked for, not a numeric address, cut to fit the buffer and always
// ended with a zero.
void sk_getaddr(SockAddr *addr, char *buf, int buflen)
{
    std::snprintf(buf, buflen, "%s", addr->host);
}
int sk_addrtype(SockAddr *) { return ADDRESS_NAME; }
void sk_addrcopy(SockAddr *, unsigned char *) {}
bool sk_address_is_local(SockAddr *) { return true; }
bool sk_addr_needs_port(SockAddr *) { return true; }

#if !defined(_WIN32)

// ---- TCP sockets over POSIX, run by posix_net_run ----

namespace {

// Allocated and released as plain memory by ps_new and ps_close, so no constructor or destructor
// runs; members must not need one.
struct PosixSocket {
    Socket sock;
    Plug *plug;
    int fd;
    // connecting lasts until poll reports the outcome. closed_by_peer is set after end of data or
    // a read error and stops further reading, since poll would otherwise report the same condition
    // on every pass.
    bool connecting, frozen, listener, closed_by_peer;
    // Moves from EOF_NO to EOF_PENDING when the owner asks, and to EOF_SENT once the queue is
    // empty and the write side is shut down.
    int eof_state;
    // Bytes accepted from the owner that the kernel has not taken yet.
    bufchain out;
    // Owned by the socket. Once it is set, ps_try_send sends nothing more.
    char *error;
    char *unix_path;  // a listener's socket file, removed with it
    int close_type;   // how an error is reported: a write to a closed peer is a broken pipe
};

// A static inside the function is built at first use, so the order in which files are initialised
// does not matter.
std::vector<PosixSocket *> &sockets()
{
    static std::vector<PosixSocket *> list;
    return list;
}

// Finding nothing is fine: a socket made without a descriptor was never listed.
void ps_forget(PosixSocket *ps)
{
    auto &l = sockets();
    for (size_t i = 0; i < l.size(); i++) {
        if (l[i] == ps) {
            l.erase(l.begin() + static_cast<long>(i));
            return;
        }
    }
}

Plug *ps_plug(Socket *s, Plug *p)
{
    PosixSocket *ps = VT_CONTAINER_OF(s, PosixSocket, sock);
    Plug *old = ps->plug;
    if (p)
        ps->plug = p;
    return old;
}

// The socket leaves the list and loses its queued callbacks before its memory goes; otherwise the
// loop or ps_fail_later would use a freed pointer. Bytes not yet sent are dropped.
void ps_close(Socket *s)
{
    PosixSocket *ps = VT_CONTAINER_OF(s, PosixSocket, sock);
    ps_forget(ps);
    delete_callbacks_for_context(ps);
    if (ps->fd >= 0)
        close(ps->fd);
    if (ps->unix_path) {
        unlink(ps->unix_path);
        mem_free(ps->unix_path);
    }
    bufchain_clear(&ps->out);
    mem_free(ps->error);
    mem_free(ps);
}

void ps_try_send(PosixSocket *ps);

// Queues everything and then sends what the kernel takes at once. The result is what is still
// queued, from which the owner can judge whether to slow down. Urgent data takes the same path.
size_t ps_write(Socket *s, const void *data, size_t len)
{
    PosixSocket *ps = VT_CONTAINER_OF(s, PosixSocket, sock);
    bufchain_add(&ps->out, data, len);
    ps_try_send(ps);
    return bufchain_size(&ps->out);
}

// The end is sent only after all queued bytes. Asking twice has no further effect, because the
// state has already left EOF_NO.
void ps_write_eof(Socket *s)
{
    PosixSocket *ps = VT_CONTAINER_OF(s, PosixSocket, sock);
    if (ps->eof_state == EOF_NO)
        ps->eof_state = EOF_PENDING;
    ps_try_send(ps);
}

// Only the flag changes. While it is set the loop does not ask for input, so the data waits in the
// kernel and the peer is eventually held back.
void ps_set_frozen(Socket *s, bool frozen)
{
    VT_CONTAINER_OF(s, PosixSocket, sock)->frozen = frozen;
}

const char *ps_socket_error(Socket *s)
{
    return VT_CONTAINER_OF(s, PosixSocket, sock)->error;
}

SocketEndpointInfo *ps_endpoint_info(Socket *, bool)
{
    return nullptr;
}

const SocketVtable ps_vtable = {
    .plug = ps_plug,
    .close = ps_close,
    .write = ps_write,
    .write_oob = ps_write,
    .write_eof = ps_write_eof,
    .set_frozen = ps_set_frozen,
    .socket_error = ps_socket_error,
    .endpoint_info = ps_endpoint_info,
};

// Takes over the descriptor, which ps_close will close. The socket starts unfrozen;
// ps_accept_constructor freezes its own afterwards.
PosixSocket *ps_new(int fd, Plug *plug)
{
    PosixSocket *ps = mem_new_array<PosixSocket>(1);
    std::memset(static_cast<void *>(ps), 0, sizeof(*ps));
    ps->sock.vt = &ps_vtable;
    ps->plug = plug;
    ps->fd = fd;
    bufchain_init_empty(&ps->out);
    if (fd >= 0) {
        // ps_try_send writes until the kernel would block, so a blocking descriptor would stall
        // the whole loop there.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        sockets().push_back(ps);
    }
    return ps;
}

// The socket is still alive when this runs, because ps_close deletes its queued callbacks.
void ps_fail_later(void *ctx)
{
    PosixSocket *ps = static_cast<PosixSocket *>(ctx);
    plug_closing(ps->plug, ps->close_type, ps->error);
}

// Replaces any earlier text, which is freed first. The type is kept as well, for the report that
// ps_fail_later makes.
void ps_set_error(PosixSocket *ps, int err)
{
    ps->close_type = err == EPIPE ? PLUG_CLOSE_BROKEN_PIPE : PLUG_CLOSE_ERROR;
    mem_free(ps->error);
    ps->error = str_printf("Network error: %s", std::strerror(err));
}

void ps_try_send(PosixSocket *ps)
{
    // While the connection is being made the bytes just collect; ps_handle calls again once it is
    // up.
    if (ps->connecting || ps->fd < 0 || ps->error)
        return;
    size_t before = bufchain_size(&ps->out);
    while (bufchain_size(&ps->out) > 0) {
        ptrlen chunk = bufchain_prefix(&ps->out);
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE. Without it SIGPIPE would end the
        // test process.
        ssize_t n = send(ps->fd, chunk.ptr, chunk.len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            ps_set_error(ps, errno);
            // This may be running inside the owner's own write. Reporting at once could make the
            // owner close the socket, and free it, while these functions still use it.
            queue_toplevel_callback(ps_fail_later, ps);
            return;
        }
        bufchain_consume(&ps->out, static_cast<size_t>(n));
    }
    // Only the write side is shut down, so the peer's remaining data can still be read.
    if (bufchain_size(&ps->out) == 0 && ps->eof_state == EOF_PENDING) {
        shutdown(ps->fd, SHUT_WR);
        ps->eof_state = EOF_SENT;
    }
    // Reports what remains, and only if something went out: with 100 bytes queued and 60 taken,
    // the owner is told 40.
    if (bufchain_size(&ps->out) < before)
        plug_sent(ps->plug, bufchain_size(&ps->out));
}

Socket *ps_accept_constructor(void *ctx, Plug *plug)
{
    // The context pointer is the descriptor number itself, packed in by ps_handle, and not an
    // address.
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(ctx));
    // As the platform's: an accepted socket reads nothing until its owner unfreezes it.
    PosixSocket *ps = ps_new(fd, plug);
    ps->frozen = true;
    return &ps->sock;
}

// One socket's events; false when it went away.
void ps_handle(PosixSocket *ps, short revents)
{
    if (ps->listener) {
        // Takes one connection for each event. If more are waiting, the next poll reports the
        // listener again.
        int fd = accept(ps->fd, nullptr, nullptr);
        // A nonzero answer is a refusal, in which case no socket has taken over the descriptor and
        // it has to be closed here.
        if (fd >= 0 && plug_accepting(ps->plug, ps_accept_constructor,
                                      reinterpret_cast<void *>(static_cast<intptr_t>(fd))))
            close(fd);
        return;
    }
    if (ps->connecting && (revents & (POLLOUT | POLLERR | POLLHUP))) {
        int err = 0;
        socklen_t len = sizeof(err);
        // Poll tells only that the attempt is over. SO_ERROR says how: zero means connected,
        // anything else is the reason for the failure.
        getsockopt(ps->fd, SOL_SOCKET, SO_ERROR, &err, &len);
        ps->connecting = false;
        if (err) {
            ps_set_error(ps, err);
            // Called directly, since this runs from the loop and not inside the owner's call. The
            // owner may close the socket in response, so nothing may touch it afterwards.
            plug_closing(ps->plug, PLUG_CLOSE_ERROR, ps->error);
            return;
        }
        plug_log(ps->plug, &ps->sock, PLUG_LOG_CONNECTED, nullptr, 0, "Connected", 0);
        ps_try_send(ps);
        return;
    }
    if (revents & POLLOUT)
        ps_try_send(ps);
    if ((revents & (POLLIN | POLLHUP | POLLERR)) && !ps->frozen && !ps->closed_by_peer) {
        // Whatever has arrived at once, so that a fast stream costs few passes of the loop.
        static char buf[131072];
        // One read for each pass. In every branch the call to the plug comes last, as the owner
        // may free the socket in it; that is why closed_by_peer is set before the report.
        ssize_t n = recv(ps->fd, buf, sizeof(buf), 0);
        if (n > 0) {
            plug_receive(ps->plug, 0, buf, static_cast<size_t>(n));
        } else if (n == 0) {
            ps->closed_by_peer = true;
            // End of data is not a closed socket: the owner can still write, and has to close it
            // in its own time.
            plug_closing(ps->plug, PLUG_CLOSE_NORMAL, nullptr);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            ps->closed_by_peer = true;
            ps_set_error(ps, errno);
            plug_closing(ps->plug, PLUG_CLOSE_ERROR, ps->error);
        }
    }
}

}  // namespace

// Uses up the caller's reference to the address on every path. The built-in paths report a failure
// through the socket and not by returning null.
Socket *sk_new(SockAddr *addr, int port, bool, bool, bool nodelay, bool, Plug *plug)
{
    if (net_connector) {
        Socket *s = net_connector(net_connector_ctx, addr->host, port, plug);
        sk_addr_free(addr);
        return s;
    }
    if (addr->error || !addr->ai) {
        Socket *s = new_error_socket_fmt(plug, "Network error: %s",
                                         addr->error ? addr->error : "no address");
        sk_addr_free(addr);
        return s;
    }
    // Only the first address of the lookup is tried.
    addrinfo *ai = addr->ai;
    int fd = socket(ai->ai_family, SOCK_STREAM, 0);
    if (fd < 0) {
        sk_addr_free(addr);
        return new_error_socket_fmt(plug, "Network error: %s", std::strerror(errno));
    }
    if (nodelay) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    PosixSocket *ps = ps_new(fd, plug);
    sockaddr_storage sa;
    // The port is written into a copy, because the lookup's result may be shared through
    // sk_addr_dup.
    std::memcpy(&sa, ai->ai_addr, ai->ai_addrlen);
    if (sa.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in *>(&sa)->sin_port = htons(static_cast<uint16_t>(port));
    else
        reinterpret_cast<sockaddr_in6 *>(&sa)->sin6_port = htons(static_cast<uint16_t>(port));
    // The descriptor does not block, so EINPROGRESS is the usual answer and the outcome arrives
    // through poll. Other errors are queued, because the caller does not hold the socket yet and
    // could not make sense of a report now.
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), ai->ai_addrlen) < 0) {
        if (errno == EINPROGRESS) {
            ps->connecting = true;
        } else {
            ps_set_error(ps, errno);
            queue_toplevel_callback(ps_fail_later, ps);
        }
    }
    sk_addr_free(addr);
    return &ps->sock;
}

Socket *sk_newlistener(const char *srcaddr, int port, Plug *plug, bool local_host_only, Conf *,
                       int address_family)
{
    if (net_listener)
        return net_listener(net_listener_ctx, srcaddr, port, plug, local_host_only, address_family);
    // IPv4 only, on loopback or every address.
    (void)srcaddr;
    (void)address_family;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Lets a test bind a port again soon after an earlier connection on it has ended.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(local_host_only ? INADDR_LOOPBACK : INADDR_ANY);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) < 0 || listen(fd, 16) < 0) {
        // Saved first, because close may change errno.
        int err = errno;
        if (fd >= 0)
            close(fd);
        return new_error_socket_fmt(plug, "Network error: %s", std::strerror(err));
    }
    PosixSocket *ps = ps_new(fd, plug);
    ps->listener = true;
    return &ps->sock;
}

// The descriptor passes to the new socket and must not be closed by the caller.
Socket *posix_net_socket_of_fd(int fd, Plug *plug)
{
    return &ps_new(fd, plug)->sock;
}

// Asks the kernel, so it also gives the number that was chosen when the listener was opened on
// port 0.
int posix_net_listener_port(Socket *s)
{
    PosixSocket *ps = VT_CONTAINER_OF(s, PosixSocket, sock);
    sockaddr_in sa = {};
    socklen_t len = sizeof(sa);
    getsockname(ps->fd, reinterpret_cast<sockaddr *>(&sa), &len);
    return ntohs(sa.sin_port);
}

// One pass of the loop. It returns true if a callback ran or a socket event was handled; timers
// alone do not count, so a caller should not take false to mean that nothing happened.
bool posix_net_run(int max_wait_ms)
{
    bool did = false;
    // Runs until the queue is empty, including callbacks queued by other callbacks.
    while (run_toplevel_callback())
        did = true;
    uint32_t next = 0;
    int wait = max_wait_ms;
    if (run_timers(timing_clock_now(), &next)) {
        // The signed difference stays right when the 32-bit clock wraps: with next at 5 and the
        // clock at 0xFFFFFFFE it is 7. A time already past becomes 0.
        int32_t until = static_cast<int32_t>(next - timing_clock_now());
        if (until < 0)
            until = 0;
        if (until < wait)
            wait = until;
    }
    // A timer may just have queued a callback, which must not wait for the poll to time out.
    if (toplevel_callback_pending())
        wait = 0;
    // Handling an event can open or close sockets and so change the list. The copy keeps each
    // socket in step with its entry in fds.
    std::vector<PosixSocket *> snapshot = sockets();
    std::vector<pollfd> fds;
    for (PosixSocket *ps : snapshot) {
        short ev = 0;
        // A frozen socket is not polled for input, since its unread data would make each poll
        // return at once.
        if (ps->listener || (!ps->frozen && !ps->closed_by_peer))
            ev |= POLLIN;
        // An idle socket is nearly always writable, so output is asked for only when there is
        // something to learn or to send.
        if (ps->connecting || bufchain_size(&ps->out) > 0)
            ev |= POLLOUT;
        fds.push_back({ps->fd, ev, 0});
    }
    // With no sockets, waiting is a plain sleep in microseconds: 20 ms becomes 20000.
    if (fds.empty() && wait > 0 && !did) {
        usleep(static_cast<useconds_t>(wait) * 1000);
        return false;
    }
    int n = poll(fds.data(), fds.size(), wait);
    // Nothing is handled when poll timed out or failed, as n is then zero or negative.
    for (size_t i = 0; n > 0 && i < snapshot.size(); i++) {
        if (!fds[i].revents)
            continue;
        // A callback of an earlier socket may have closed this one.
        bool alive = false;
        for (PosixSocket *ps : sockets())
            alive = alive || ps == snapshot[i];
        if (alive) {
            ps_handle(snapshot[i], fds[i].revents);
            did = true;
        }
    }
    return did;
}

#else

// Releases the address whether or not a hook made the socket, as the POSIX version does.
Socket *sk_new(SockAddr *addr, int port, bool, bool, bool, bool, Plug *plug)
{
    Socket *s = net_connector ? net_connector(net_connector_ctx, addr->host, port, plug)
                              : new_error_socket_fmt(plug, "Network error: no network in this test");
    sk_addr_free(addr);
    return s;
}

Socket *sk_newlistener(const char *srcaddr, int port, Plug *plug, bool local_host_only, Conf *,
                       int address_family)
{
    if (net_listener)
        return net_listener(net_listener_ctx, srcaddr, port, plug, local_host_only, address_family);
    return new_error_socket_fmt(plug, "Network error: no listening in this test");
}

#endif

Socket *platform_new_connection(SockAddr *, const char *, int, bool, bool, bool, bool, Plug *,
                                Conf *, Interactor *)
{
    return nullptr;
}

#if !defined(_WIN32)
// The command's words (split at spaces) run with a socket as standard input and output; its
// standard error is the test's.
Socket *platform_start_subprocess(const char *cmd, Plug *plug, const char *, ProcessWatcher **)
{
    if (subprocess_starter)
        return subprocess_starter(subprocess_starter_ctx, cmd, plug);
    std::vector<std::string> words;
    std::string word;
    // The closing zero is treated like a space so that the last word is stored too. Runs of spaces
    // give no empty words, and quotes have no special meaning.
    for (const char *p = cmd;; p++) {
        if (*p == ' ' || !*p) {
            if (!word.empty())
                words.push_back(word);
            word.clear();
            if (!*p)
                break;
        } else {
            word += *p;
        }
    }
    int sv[2], report[2];
    if (words.empty() || socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0)
        return new_error_socket_fmt(plug, "Unable to start local command: %s", std::strerror(EINVAL));
    // The pipe tells the parent whether the command started. A successful exec closes it, so the
    // parent reads nothing; after a failed one the child writes its errno.
    if (pipe2(report, O_CLOEXEC) < 0) {
        close(sv[0]);
        close(sv[1]);
        return new_error_socket_fmt(plug, "Unable to start local command: %s", std::strerror(errno));
    }
    pid_t pid = fork();
    if (pid == 0) {
        // The copies made as descriptors 0 and 1 stay open across the exec, so the originals can
        // be closed.
        dup2(sv[1], 0);
        dup2(sv[1], 1);
        close(sv[0]);
        close(sv[1]);
        std::vector<char *> argv;
        for (auto &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        int err = errno;
        (void)!write(report[1], &err, sizeof err);
        // Leaves at once, without running the exit handlers or writing out the buffered output
        // that the child inherited from the test process.
        _exit(127);
    }
    // The parent must drop its copies. With sv[1] open it would not see the end of data when the
    // command exits, and with report[1] open the read below would never return after a successful
    // start.
    close(sv[1]);
    close(report[1]);
    int err = 0;
    // Blocks until the exec has succeeded or failed. Only a complete errno value counts as a
    // failure.
    bool failed = pid < 0 || read(report[0], &err, sizeof err) == sizeof err;
    close(report[0]);
    if (failed) {
        close(sv[0]);
        // Collects the child that could not run the command, so that it does not remain as a
        // zombie.
        if (pid > 0)
            waitpid(pid, nullptr, 0);
        return new_error_socket_fmt(plug, "Unable to start local command: %s",
                                    std::strerror(pid < 0 ? errno : err));
    }
    return &ps_new(sv[0], plug)->sock;
}
#else
Socket *platform_start_subprocess(const char *cmd, Plug *plug, const char *, ProcessWatcher **)
{
    if (subprocess_starter)
        return subprocess_starter(subprocess_starter_ctx, cmd, plug);
    return new_error_socket_fmt(plug, "no local processes in this test");
}
#endif
// platform_start_subprocess leaves its watcher argument alone, so there is nothing to call back or
// free.
void process_watcher_set_callback(ProcessWatcher *, ProcessWatcherFn, void *) {}
void process_watcher_free(ProcessWatcher *) {}
char *get_hostname()
{
#if !defined(_WIN32)
    char name[256];
    if (gethostname(name, sizeof name) == 0) {
        // When the name is too long for the buffer, the closing zero is not guaranteed.
        name[sizeof name - 1] = '\0';
        return str_dup(name);
    }
#endif
    return str_dup("localhost");
}
// X11 displays are reached over TCP only.
SockAddr *platform_get_x11_unix_address(const char *, int)
{
    // The error travels inside the address, and sk_new turns it into an error socket with this
    // text when no connector is set.
    SockAddr *a = addr_new("unix");
    a->error = "unix sockets for X11 not supported here";
    return a;
}
const char *winsock_error_string(int) { return "Network error: unknown"; }
// Knows no services, so a port given as a word counts as not found, which the forwarding tests
// rely on.
int net_service_lookup(const char *) { return 0; }
#if !defined(_WIN32)
// Named pipes and the sharing mutex natively: Unix-domain sockets and lock files in
// $VT_PIPE_DIR (else /tmp), named by the pipe's or mutex's name after its last backslash.
namespace {

// With VT_PIPE_DIR unset or empty, the name \\.\pipe\abc and the suffix .lock give /tmp/abc.lock.
std::string local_object_path(const char *name, const char *suffix)
{
    const char *dir = std::getenv("VT_PIPE_DIR");
    const char *base = std::strrchr(name, '\\');
    return std::string(dir && *dir ? dir : "/tmp") + "/" + (base ? base + 1 : name) + suffix;
}

bool unix_address(const std::string &path, sockaddr_un *sa)
{
    std::memset(sa, 0, sizeof(*sa));
    sa->sun_family = AF_UNIX;
    // The path must fit together with its closing zero. One that is too long is refused, because a
    // shortened path would name a different file.
    if (path.size() >= sizeof(sa->sun_path))
        return false;
    std::memcpy(sa->sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

Socket *new_named_pipe_client(const char *pipename, Plug *plug)
{
    std::string path = local_object_path(pipename, "");
    sockaddr_un sa;
    if (!unix_address(path, &sa))
        return new_error_socket_fmt(plug, "Network error: pipe name too long");
    // The pipe must be the current user's.
    struct stat st;
    // Uses lstat so that the owner checked is that of the path itself, not of whatever a symbolic
    // link points to. A missing file ends the attempt here, with the system's reason.
    if (lstat(path.c_str(), &st) < 0)
        return new_error_socket_fmt(plug, "Network error: %s", std::strerror(errno));
    if (st.st_uid != getuid())
        return new_error_socket_fmt(plug, "Owner of named pipe '%s' is not us", pipename);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) < 0) {
        int err = errno;
        if (fd >= 0)
            close(fd);
        return new_error_socket_fmt(plug, "Network error: %s", std::strerror(err));
    }
    return &ps_new(fd, plug)->sock;
}

Socket *new_named_pipe_listener(const char *pipename, Plug *plug)
{
    std::string path = local_object_path(pipename, "");
    sockaddr_un sa;
    if (!unix_address(path, &sa))
        return new_error_socket_fmt(plug, "Network error: pipe name too long");
    // Called under the mutex after connecting failed: a socket file left here is stale.
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    // The socket file gets its permissions from the umask during bind, so this leaves access to
    // the owner alone. The umask belongs to the whole process and is put back straight after.
    mode_t old = umask(077);
    bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0 &&
              listen(fd, 16) == 0;
    // Kept before close, and before anything else, can change it.
    int err = errno;
    umask(old);
    if (!ok) {
        if (fd >= 0)
            close(fd);
        return new_error_socket_fmt(plug, "Network error: %s", std::strerror(err));
    }
    PosixSocket *ps = ps_new(fd, plug);
    ps->listener = true;
    // Remembered so that ps_close removes the file together with the listener.
    ps->unix_path = str_dup(path.c_str());
    return &ps->sock;
}

// The caller owns the returned copy. The result is null when the user has no password entry.
char *share_local_user()
{
    if (const passwd *pw = getpwuid(getuid()))
        return str_dup(pw->pw_name);
    return nullptr;
}

char *share_protected_hash(const char *text)
{
    return share_hash_text(text, nullptr);
}

// Returns a handle for share_mutex_unlock, or null with an allocated message in *error.
void *share_mutex_lock(const char *name, unsigned timeout_ms, char **error)
{
    std::string path = local_object_path(name, ".lock");
    // The file is created if needed and stays after unlocking; the lock on it is what counts.
    // O_CLOEXEC keeps a started command from inheriting the descriptor and with it the lock.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = str_printf("open(\"%s\") failed: %s", path.c_str(), std::strerror(errno));
        return nullptr;
    }
    // The real clock: a test's fake one may stand still.
    auto now_ms = [] {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    };
    long long start = now_ms();
    // Tries without blocking every 10 ms, since a blocking flock could not keep to the time limit.
    // At least one attempt is made even when the limit is 0.
    while (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        if (now_ms() - start >= timeout_ms) {
            close(fd);
            *error = str_printf("Waiting for mutex \"%s\" timed out", name);
            return nullptr;
        }
        usleep(10000);
    }
    // The descriptor is stored in allocated memory because 0 is a valid one and, cast to a
    // pointer, would look like a failure.
    int *handle = mem_new_array<int>(1);
    *handle = fd;
    return handle;
}

// Also frees the handle, so each successful lock must be unlocked exactly once.
void share_mutex_unlock(void *mutex)
{
    int *handle = static_cast<int *>(mutex);
    flock(*handle, LOCK_UN);
    close(*handle);
    mem_free(handle);
}
#endif
