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

// The back end's GSSAPI state, shared with authentication; kept, not owned.
struct SshGssState;
void ssh2_transport_set_gss_state(PacketProtocolLayer *ppl, SshGssState *gss);
// For tests: the GSSAPI state each transport made from now on starts with and keeps.
void ssh2_transport_set_new_gss_state(SshGssState *gss);

// For tests: receives each named field of the exchange hash's input in its wire form, then K as
// stored ("K") and the hash ("H").
using ExchangeHashTap = void (*)(const char *name, ptrlen wire);
void ssh2_transport_set_exchange_hash_tap(ExchangeHashTap tap);

// Key derivation: `length` bytes of key material for `letter` (rounded up to whole hash
// outputs), from K exactly as the exchange stored it, H and the session identifier. With
// omit_k, K is left out of every hash input.
struct hash_alg;
void ssh2_derive_key(strbuf *out, const hash_alg *hash, ptrlen k, ptrlen h, char letter,
                     ptrlen session_id, size_t length, bool omit_k);
