// Port forwarding: the manager that keeps the configured forwardings in force, and the local
// end that joins one TCP connection to one channel.
#pragma once

#include "ssh/connection.h"

struct Conf;
struct Plug;
struct Socket;
struct PortForwardingManager;

PortForwardingManager *portfwd_manager_new(ConnectionLayer *cl);
void portfwd_manager_free(PortForwardingManager *mgr);
// Brings the listeners and remote forwardings in line with the Conf's PortForwardings.
void portfwd_manager_apply(PortForwardingManager *mgr, Conf *conf);
// Connects to host:port for a server-opened channel; an error text (heap) or null with *chan
// set to the new local end.
char *portfwd_manager_connect(PortForwardingManager *mgr, Channel **chan, const char *host,
                              int port, SshChannel *sc, int addressfamily);
// Drops a record the server refused, when the manager still has it.
void portfwd_manager_close(PortForwardingManager *mgr, PortFwdRecord *pfr);

// A local end with no socket yet: *plug receives its plug so that a socket can be made for it.
Channel *portfwd_raw_channel_new(ConnectionLayer *cl, Plug **plug, bool start_ready);
void portfwd_raw_channel_bind(Channel *chan, Socket *s, SshChannel *sc);
// Frees the local end without touching its socket.
void portfwd_raw_channel_free(Channel *chan);

// Opens the channel for a local end of a connection accepted on s.
SshChannel *portfwd_open_channel(ConnectionLayer *cl, const char *host, int port, Socket *s,
                                 Channel *chan);
