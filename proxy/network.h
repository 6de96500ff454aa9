// Sockets and plugs: the byte streams of every connection, and the events they deliver.
// A Socket is driven through its SocketVtable; its owner hears of it through a Plug.
#pragma once

#include <cstddef>

#include "utils/memory.h"

struct Conf;
struct Interactor;
struct LogContext;
struct Plug;
struct SockAddr;
struct Socket;

enum : int {
    PLUG_LOG_CONNECTING = 0,
    PLUG_LOG_FAILED = 1,
    PLUG_LOG_CONNECTED = 2,
    PLUG_LOG_PROXY_MESSAGE = 3,
};
enum : int {
    PLUG_CLOSE_NORMAL = 0,
    PLUG_CLOSE_ERROR = 1,
    PLUG_CLOSE_BROKEN_PIPE = 2,
    PLUG_CLOSE_USER_ABORT = 3,
};
enum : int {
    ADDRESS_IPV4 = 1,
    ADDRESS_IPV6 = 2,
    ADDRESS_LOCAL = 3,
    ADDRESS_NAME = 4,
};
enum : int {
    SOCKADDR_UNRESOLVED = 0,
    SOCKADDR_IP = 1,
    SOCKADDR_UNIX = 2,
    SOCKADDR_NAMED_PIPE = 3,
};
// Half-close states of an output direction; they only move forward.
enum : int {
    EOF_NO = 0,
    EOF_PENDING = 1,
    EOF_SENT = 2,
};

struct SocketEndpointInfo {
    int addresstype;  // ADDRESS_*, 0 for none
    char *addr_text;  // null for a local process
    unsigned char addr_bin[16];
    int port;  // host order; -1 for none
    char *log_text;
};
void peer_info_free(SocketEndpointInfo *pi);

// Makes the Socket of an accepted connection for its new plug.
using AcceptConstructor = Socket *(*)(void *ctx, Plug *plug);

struct SocketVtable {
    Plug *(*plug)(Socket *s, Plug *p);  // null p only returns the current plug
    void (*close)(Socket *s);
    size_t (*write)(Socket *s, const void *data, size_t len);
    size_t (*write_oob)(Socket *s, const void *data, size_t len);
    void (*write_eof)(Socket *s);
    void (*set_frozen)(Socket *s, bool frozen);
    const char *(*socket_error)(Socket *s);
    SocketEndpointInfo *(*endpoint_info)(Socket *s, bool peer);
};
struct Socket {
    const SocketVtable *vt;
};

struct PlugVtable {
    void (*log)(Plug *p, Socket *s, int type, SockAddr *addr, int port, const char *text,
                int code);
    void (*closing)(Plug *p, int type, const char *text);
    void (*receive)(Plug *p, int urgent, const char *data, size_t len);
    void (*sent)(Plug *p, size_t bufsize);
    int (*accepting)(Plug *p, AcceptConstructor constructor, void *ctx);
};
struct Plug {
    const PlugVtable *vt;
};

inline Plug *sk_plug(Socket *s, Plug *p) { return s->vt->plug(s, p); }
inline void sk_close(Socket *s) { s->vt->close(s); }
inline size_t sk_write(Socket *s, const void *data, size_t len) { return s->vt->write(s, data, len); }
inline size_t sk_write_oob(Socket *s, const void *data, size_t len) { return s->vt->write_oob(s, data, len); }
inline void sk_write_eof(Socket *s) { s->vt->write_eof(s); }
inline void sk_set_frozen(Socket *s, bool frozen) { s->vt->set_frozen(s, frozen); }
inline const char *sk_socket_error(Socket *s) { return s->vt->socket_error(s); }
inline SocketEndpointInfo *sk_endpoint_info(Socket *s, bool peer) { return s->vt->endpoint_info(s, peer); }

inline void plug_log(Plug *p, Socket *s, int type, SockAddr *addr, int port, const char *text, int code)
{
    p->vt->log(p, s, type, addr, port, text, code);
}
inline void plug_closing(Plug *p, int type, const char *text) { p->vt->closing(p, type, text); }
inline void plug_receive(Plug *p, int urgent, const char *data, size_t len) { p->vt->receive(p, urgent, data, len); }
inline void plug_sent(Plug *p, size_t bufsize) { p->vt->sent(p, bufsize); }
inline int plug_accepting(Plug *p, AcceptConstructor c, void *ctx) { return p->vt->accepting(p, c, ctx); }

// Error sockets: stand for a connection that could not be made; socket_error gives the text.
Socket *new_error_socket_consume_string(Plug *plug, char *errmsg);
Socket *new_error_socket_fmt(Plug *plug, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(gnu_printf, 2, 3)))
#endif
    ;

// Addresses (the platform's network layer). A SockAddr is reference counted.
SockAddr *sk_namelookup(const char *host, char **canonical, int address_family);
SockAddr *sk_nonamelookup(const char *host);
SockAddr *sk_namedpipe_addr(const char *pipename);
SockAddr *sk_addr_dup(SockAddr *addr);
void sk_addr_free(SockAddr *addr);
const char *sk_addr_error(SockAddr *addr);
void sk_getaddr(SockAddr *addr, char *buf, int buflen);
int sk_addrtype(SockAddr *addr);
void sk_addrcopy(SockAddr *addr, unsigned char *buf);
bool sk_address_is_local(SockAddr *addr);
bool sk_addr_needs_port(SockAddr *addr);

// Portable address helpers.
bool sk_hostname_is_local(const char *name);
char *hostname_strip_brackets(const char *host);

// Connections.
Socket *sk_new(SockAddr *addr, int port, bool privileged_port, bool oobinline, bool nodelay,
               bool keepalive, Plug *plug);
Socket *sk_newlistener(const char *srcaddr, int port, Plug *plug, bool local_host_only,
                       Conf *conf, int address_family);
const char *winsock_error_string(int code);
char *get_hostname();
int net_service_lookup(const char *name);
SockAddr *platform_get_x11_unix_address(const char *path, int display_number);

// Named pipes (the platform's).
Socket *new_named_pipe_client(const char *pipename, Plug *plug);
Socket *new_named_pipe_listener(const char *pipename, Plug *plug);

// Local processes as sockets.
struct ProcessWatcher;
using ProcessWatcherFn = void (*)(void *ctx, int kind, unsigned status);
Socket *platform_start_subprocess(const char *cmd, Plug *plug, const char *stderr_prefix,
                                  ProcessWatcher **watcher);
void process_watcher_set_callback(ProcessWatcher *pw, ProcessWatcherFn fn, void *ctx);
void process_watcher_free(ProcessWatcher *pw);
Socket *platform_new_connection(SockAddr *addr, const char *hostname, int port,
                                bool privileged_port, bool oobinline, bool nodelay,
                                bool keepalive, Plug *plug, Conf *conf, Interactor *itr);

// Connection set-up (proxy dispatch and the main connection).
SockAddr *name_lookup(const char *host, int port, char **canonical, Conf *conf,
                      int address_family, LogContext *logctx, const char *reason);
Socket *new_connection(SockAddr *addr, const char *hostname, int port, bool privileged_port,
                       bool oobinline, bool nodelay, bool keepalive, Plug *plug, Conf *conf,
                       Interactor *itr);
Socket *new_main_connection(SockAddr *addr, const char *hostname, int port,
                            bool privileged_port, bool oobinline, bool nodelay, bool keepalive,
                            Plug *plug, Conf *conf, Interactor *itr, LogContext *logctx);
bool proxy_for_destination(SockAddr *addr, const char *hostname, int port, Conf *conf);
// The exclusion-list test behind proxy_for_destination: true when hostip (may be null) or
// hostname matches an entry of list.
bool proxy_exclusion_matches(const char *list, const char *hostip, const char *hostname);

// Command templates of local commands.
enum : unsigned {
    TEMPLATE_EMPTY_USER = 1,  // %user expanded from an empty ProxyUsername
    TEMPLATE_EMPTY_PASS = 2,  // %pass expanded from an empty ProxyPassword
};
char *format_command_template(const char *tmpl, SockAddr *addr, int port, Conf *conf,
                              unsigned *flags);
// The same with the destination given as its address text.
char *format_command_template_text(const char *tmpl, const char *host_text, int port,
                                   Conf *conf, unsigned *flags);
char *format_telnet_command(SockAddr *addr, int port, Conf *conf, unsigned *flags);

// Line buffer of a local command's diagnostic output.
struct ProxyStderrBuf {
    char buf[8192];
    size_t size;
    const char *prefix;  // static, not owned
};
void psb_init(ProxyStderrBuf *psb);
void psb_set_prefix(ProxyStderrBuf *psb, const char *prefix);
void log_proxy_stderr(Plug *plug, Socket *socket, ProxyStderrBuf *psb, const void *data,
                      size_t len);
