// Back ends: the protocols a front end drives, and the list the user chooses from.
#pragma once

#include <cstddef>

// backend_send, backend_special, backend_sendok, backend_ldisc_option_state and
// backend_provide_ldisc are out of line: the line discipline links to them.
#include "proxy/backend_links.h"
#include "utils/appname.h"
#include "utils/backend_info.h"

struct Backend;
struct Conf;
struct Ldisc;
struct LogContext;
struct Seat;
struct SockAddr;
struct Socket;

// The eight data words of a BackendVtable initialiser, from a row of utils/backend_info.h.
#define BACKEND_INFO_DATA(info)                                                             \
    .id = (info).id, .displayname_tc = (info).displayname_tc,                               \
    .displayname_lc = (info).displayname_lc, .protocol = (info).protocol,                   \
    .default_port = (info).default_port, .flags = (info).flags,                             \
    .serial_parity_mask = (info).serial_parity_mask, .serial_flow_mask = (info).serial_flow_mask

// Special-command codes; 30 to 32 structure the menu table.
enum : int {
    SS_BRK = 0,
    SS_EOF = 1,
    SS_NOP = 2,
    SS_AYT = 4,
    SS_SYNCH = 5,
    SS_EC = 6,
    SS_EL = 7,
    SS_GA = 8,
    SS_ABORT = 9,
    SS_AO = 10,
    SS_IP = 11,
    SS_SUSP = 12,
    SS_EOR = 13,
    SS_EOL = 14,
    SS_REKEY = 15,
    SS_XCERT = 16,
    SS_SIGINT = 17,
    SS_SIGTERM = 18,
    SS_SIGKILL = 19,
    SS_SIGQUIT = 20,
    SS_SIGHUP = 21,
    SS_SIGABRT = 22,
    SS_SIGALRM = 23,
    SS_SIGFPE = 24,
    SS_SIGILL = 25,
    SS_SIGPIPE = 26,
    SS_SIGSEGV = 27,
    SS_SIGUSR1 = 28,
    SS_SIGUSR2 = 29,
    SS_SEP = 30,
    SS_SUBMENU = 31,
    SS_EXITMENU = 32,
};

struct SessionSpecial {
    const char *name;  // menu text; null for a separator
    int code;
    int arg;
};

struct BackendVtable {
    char *(*init)(const BackendVtable *vt, Seat *seat, Backend **out, LogContext *logctx,
                  Conf *conf, const char *host, int port, char **canonical_host, bool nodelay,
                  bool keepalive);
    void (*free)(Backend *be);
    void (*reconfig)(Backend *be, Conf *conf);
    void (*send)(Backend *be, const char *data, size_t len);
    size_t (*sendbuffer)(Backend *be);
    void (*size)(Backend *be, int width, int height);
    void (*special)(Backend *be, int code, int arg);
    const SessionSpecial *(*get_specials)(Backend *be);
    bool (*connected)(Backend *be);
    int (*exitcode)(Backend *be);
    bool (*sendok)(Backend *be);
    bool (*ldisc_option_state)(Backend *be, int option);
    void (*provide_ldisc)(Backend *be, Ldisc *ldisc);
    void (*unthrottle)(Backend *be, size_t bufsize);
    int (*cfg_info)(Backend *be);
    bool (*test_for_upstream)(const char *host, int port, Conf *conf);  // may be null
    char *(*close_warn_text)(Backend *be);                             // may be null

    const char *id;
    const char *displayname_tc;
    const char *displayname_lc;
    int protocol;
    int default_port;
    int flags;
    int serial_parity_mask;
    int serial_flow_mask;
};

struct Backend {
    const BackendVtable *vt;
};

inline char *backend_init(const BackendVtable *vt, Seat *seat, Backend **out, LogContext *logctx,
                          Conf *conf, const char *host, int port, char **canonical_host,
                          bool nodelay, bool keepalive)
{
    return vt->init(vt, seat, out, logctx, conf, host, port, canonical_host, nodelay, keepalive);
}
inline void backend_free(Backend *be) { be->vt->free(be); }
inline void backend_reconfig(Backend *be, Conf *conf) { be->vt->reconfig(be, conf); }
inline size_t backend_sendbuffer(Backend *be) { return be->vt->sendbuffer(be); }
inline void backend_size(Backend *be, int w, int h) { be->vt->size(be, w, h); }
inline const SessionSpecial *backend_get_specials(Backend *be) { return be->vt->get_specials(be); }
inline bool backend_connected(Backend *be) { return be->vt->connected(be); }
inline int backend_exitcode(Backend *be) { return be->vt->exitcode(be); }
inline void backend_unthrottle(Backend *be, size_t bufsize) { be->vt->unthrottle(be, bufsize); }
inline int backend_cfg_info(Backend *be) { return be->vt->cfg_info(be); }

// The back ends' tables.
extern const BackendVtable ssh_backend;
extern const BackendVtable sshconn_backend;
extern const BackendVtable serial_backend;
extern const BackendVtable telnet_backend;
extern const BackendVtable rlogin_backend;
extern const BackendVtable supdup_backend;
extern const BackendVtable raw_backend;
extern const BackendVtable null_backend;

// The back ends the user can choose, null-terminated; null_backend is not among them.
extern const BackendVtable *const backends[];

// The body of every back end's plug log operation: event-log lines, and proxy messages in the
// terminal as ProxyLogToTerm says.
void backend_socket_log(Seat *seat, LogContext *logctx, Socket *sock, int type, SockAddr *addr,
                        int port, const char *text, int code, Conf *conf, bool session_started);
// "%s connection to %s" (or "... port %d" off the default port): a new text.
char *connection_description(const BackendVtable *vt, const char *host, int port);
