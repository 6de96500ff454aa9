// The platform network functions the engine reaches, for the native tests. A test may take
// over connecting (sk_new) to hand the engine an in-memory socket instead.
#pragma once

#include "proxy/network.h"

using NetConnector = Socket *(*)(void *ctx, const char *host, int port, Plug *plug);
void posix_net_set_connector(NetConnector fn, void *ctx);
