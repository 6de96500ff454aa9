// Proxy sockets and their negotiators: a ProxySocket talks a proxy protocol to a proxy server
// through a negotiator, holding its client's traffic back until the tunnel is open.
#pragma once

#include "proxy/interactor.h"
#include "proxy/network.h"
#include "utils/bufchain.h"
#include "utils/prompts.h"

struct LogPolicy;
struct ProxyNegotiator;
struct ProxySocket;
struct Seat;

struct ProxyNegotiatorVtable {
    ProxyNegotiator *(*new_negotiator)(const ProxyNegotiatorVtable *vt);
    void (*process_queue)(ProxyNegotiator *pn);  // advance with the input available
    void (*free)(ProxyNegotiator *pn);
    const char *type;  // "HTTP", "SOCKS 4", "SOCKS 5", "Telnet"
};

// The common head of every negotiator.
struct ProxyNegotiator {
    const ProxyNegotiatorVtable *vt;
    ProxySocket *ps;
    bufchain *input;      // data from the proxy not yet consumed
    BufchainSink output;  // bytes to send to the proxy
    Interactor *itr;      // set when a seat was borrowed: only then may the negotiator prompt
    bool done;
    char *error;  // new text of a failure
    bool aborted;
    bool reconnect;  // open a new connection to the proxy before sending the next output
};

// Most input a ProxySocket holds while its negotiator has not consumed it.
constexpr size_t PROXY_HELD_INPUT_MAX = 65536;

struct ProxySocket {
    const char *error;
    Socket *proxy_connection;
    Plug *plug;
    SockAddr *destination_addr;
    int destination_port;
    SockAddr *proxy_server_addr;
    int proxy_server_port;
    bool privileged_port, oobinline, nodelay, keepalive;
    bufchain held_output;
    bufchain held_urgent_output;
    bufchain held_input;
    bool eof_requested;
    bool freeze;
    bool failed;  // the negotiation failure has been reported: the proxy connection is silent
    ProxyNegotiator *pn;
    bufchain negotiator_output;
    Conf *conf;
    Interactor *client_interactor;
    LogPolicy *client_logpolicy;
    Seat *client_seat;
    Socket sock;
    Plug proxy_plug;
    Interactor interactor;
};

extern const ProxyNegotiatorVtable http_proxy_negotiator_vt;
extern const ProxyNegotiatorVtable socks4_proxy_negotiator_vt;
extern const ProxyNegotiatorVtable socks5_proxy_negotiator_vt;
extern const ProxyNegotiatorVtable telnet_proxy_negotiator_vt;

// Steps 4 to 11 of opening a proxied connection with the negotiator vt (null: the method is
// unknown). Takes over addr.
Socket *new_proxy_socket(const ProxyNegotiatorVtable *vt, SockAddr *addr, const char *hostname,
                         int port, bool privileged_port, bool oobinline, bool nodelay,
                         bool keepalive, Plug *plug, Conf *conf, Interactor *itr);
void proxy_negotiate(ProxySocket *ps);
Prompts *proxy_new_prompts(ProxySocket *ps);
// Asks (or collects the later answer of) a prompt list made with proxy_new_prompts through the
// seat the negotiator's interactor announces.
SeatPromptResult proxy_get_userpass_input(ProxyNegotiator *pn, Prompts *p);
void proxy_spr_abort(ProxyNegotiator *pn, SeatPromptResult spr);
