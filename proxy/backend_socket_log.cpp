/*
 * Turns connection progress and proxy messages into event-log lines. Each known type builds one
 * allocated message, which the common tail logs and frees; proxy messages may be shown in the
 * terminal first.
 */
#include <cstring>

#include "logging/logging.h"
#include "proxy/backend.h"
#include "proxy/network.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/seat.h"
#include "utils/str.h"

void backend_socket_log(Seat *seat, LogContext *logctx, Socket *sock, int type, SockAddr *addr,
                        int port, const char *text, int code, Conf *conf, bool session_started)
{
    (void)code;
    char addrbuf[256];
    char *msg = nullptr;

    switch (type) {
    case PLUG_LOG_CONNECTING:
        sk_getaddr(addr, addrbuf, sizeof addrbuf);
        if (sk_addr_needs_port(addr))
            msg = str_printf("Connecting to %s port %d", addrbuf, port);
        else
            msg = str_printf("Connecting to %s", addrbuf);
        break;
    case PLUG_LOG_FAILED:
        sk_getaddr(addr, addrbuf, sizeof addrbuf);
        msg = str_printf("Failed to connect to %s: %s", addrbuf, text);
        break;
    case PLUG_LOG_CONNECTED:
        // Without an address the line reads "Connected to remote host".
        if (addr)
            sk_getaddr(addr, addrbuf, sizeof addrbuf);
        else
            std::strcpy(addrbuf, "remote host");
        msg = str_printf("Connected to %s", addrbuf);
        if (sock) {
            // The local end is added only when the socket can report it; otherwise the shorter
            // message stands.
            if (SocketEndpointInfo *local = sk_endpoint_info(sock, false)) {
                char *full = str_printf("%s (from %s)", msg, local->log_text);
                mem_free(msg);
                msg = full;
                peer_info_free(local);
            }
        }
        break;
    case PLUG_LOG_PROXY_MESSAGE: {
        msg = str_printf("%s\r\n", text);
        size_t len = std::strlen(msg);
        VT_ASSERT(len >= 2);
        int to_term = conf_get_int(conf, CONF_ProxyLogToTerm);
        // 0 shows the message at any time, 2 only until the session has started, and other values
        // keep it out of the terminal.
        if (to_term == 0 || (to_term == 2 && !session_started))
            seat_output(seat, true, msg, len);
        // The terminal needed the CR LF, but the event log takes the bare line, so both bytes are
        // cut off.
        msg[len - 2] = '\0';
        break;
    }
    // An unknown type leaves msg null and logs nothing.
    default:
        break;
    }

    if (msg) {
        log_event(logctx, msg);
        mem_free(msg);
    }
}
