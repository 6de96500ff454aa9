// The SSH-2 transport layer's services to the layers above it.
#pragma once

#include <cstddef>

#include "utils/ptrlen.h"

struct PacketProtocolLayer;
struct strbuf;

// The session identifier; only after the first exchange has ended.
ptrlen ssh2_transport_session_id(PacketProtocolLayer *ppl);
// Authentication has succeeded: the transport may re-key for the transient host key or a
// deferred setting.
void ssh2_transport_auth_done(PacketProtocolLayer *ppl);
