// The platform network functions the engine reaches, for the native tests. A test may take
// over connecting (sk_new) to hand the engine an in-memory socket instead.
#pragma once

#include "proxy/network.h"

using NetConnector = Socket *(*)(void *ctx, const char *host, int port, Plug *plug);
void posix_net_set_connector(NetConnector fn, void *ctx);
// Likewise listening (sk_newlistener); null listens on real sockets again.
using NetListener = Socket *(*)(void *ctx, const char *srcaddr, int port, Plug *plug,
                                bool local_host_only, int address_family);
void posix_net_set_listener(NetListener fn, void *ctx);
// Likewise starting local commands (platform_start_subprocess); null starts them again.
using SubprocessStarter = Socket *(*)(void *ctx, const char *cmd, Plug *plug);
void posix_net_set_subprocess_starter(SubprocessStarter fn, void *ctx);

#if !defined(_WIN32)
// One pass of the event loop: queued callbacks, due timers, then socket events waited for at
// most max_wait_ms. True when anything ran.
bool posix_net_run(int max_wait_ms);
// The port a listener of sk_newlistener got.
int posix_net_listener_port(Socket *s);
// A connected socket's descriptor as a Socket of the loop (which closes it).
Socket *posix_net_socket_of_fd(int fd, Plug *plug);
#endif
