// What the forwarding manager takes from the local ends: listeners and outgoing connections.
#pragma once

struct Channel;
struct Conf;
struct ConnectionLayer;
struct ForwardingListener;
struct SockAddr;
struct SshChannel;

// Listens on srcaddr:port (srcaddr may be null); desthost null makes a SOCKS listener. An error
// text (heap) or null with *out set.
char *portfwd_listen(ForwardingListener **out, const char *desthost, int destport,
                     const char *srcaddr, int port, ConnectionLayer *cl, Conf *conf,
                     int addressfamily);
void portfwd_listener_free(ForwardingListener *pl);
// Connects to addr (taken) for the server-opened channel sc; an error text (heap) or null with
// *chan set.
char *portfwd_connect_new(Channel **chan, ConnectionLayer *cl, SockAddr *addr, const char *host,
                          int port, SshChannel *sc, Conf *conf);
