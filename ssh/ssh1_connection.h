// The SSH-1 connection layer's hand-over from login.
#pragma once

#include <cstdint>

#include "ssh/ssh_packet.h"

// The protocol flags agreed at login; the layer must be one made by ssh1_connection_new.
void ssh1_connection_set_flags(PacketProtocolLayer *ppl, uint32_t local_protoflags,
                               uint32_t remote_protoflags);
