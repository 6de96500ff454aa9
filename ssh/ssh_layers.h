// Constructors of the packet layers and protocol layers that the back end stacks up.
#pragma once

#include <cstddef>

#include "ssh/ssh.h"
#include "ssh/ssh_packet.h"

struct Backend;
struct ConnectionLayer;
struct Plug;
struct Socket;
struct bufchain;
struct cipher_alg;
struct mac_alg;
struct compression_alg;

// Version exchange.
BinaryPacketProtocol *ssh_verstring_new(Conf *conf, LogContext *logctx, bool bare_connection,
                                        const char *protoversion, ssh_version_receiver *rcv,
                                        bool server_mode, const char *impl_name);
int ssh_verstring_get_bugs(BinaryPacketProtocol *bpp);
const char *ssh_verstring_get_local(BinaryPacketProtocol *bpp);
const char *ssh_verstring_get_remote(BinaryPacketProtocol *bpp);
// "SSH-" or the bare-connection prefix.
extern const char ssh_bare_prefix[];

// SSH-2 packet layer and bare link.
BinaryPacketProtocol *ssh2_bpp_new(LogContext *logctx, TransferStats *stats, bool is_server);
BinaryPacketProtocol *ssh2_bare_bpp_new(LogContext *logctx);
void ssh2_bpp_new_outgoing_crypto(BinaryPacketProtocol *bpp, const cipher_alg *cipher,
                                  const void *ckey, const void *iv, const mac_alg *mac,
                                  bool etm_mode, const void *mac_key,
                                  const compression_alg *compression, bool delayed_compression,
                                  bool reset_sequence_number);
void ssh2_bpp_new_incoming_crypto(BinaryPacketProtocol *bpp, const cipher_alg *cipher,
                                  const void *ckey, const void *iv, const mac_alg *mac,
                                  bool etm_mode, const void *mac_key,
                                  const compression_alg *compression, bool delayed_compression,
                                  bool reset_sequence_number);
bool ssh2_bpp_output_held(BinaryPacketProtocol *bpp);
bool ssh2_bpp_is_ours(BinaryPacketProtocol *bpp);

// SSH-1 packet layer: the cipher keyed by the 32-byte session key, and compression.
void ssh1_bpp_start_cipher(BinaryPacketProtocol *bpp, const cipher_alg *cipher,
                           const unsigned char *session_key);
void ssh1_bpp_enable_compression(BinaryPacketProtocol *bpp);

// The blanks of a packet log record: what of the payload is hidden.
struct LogBlank;
int ssh2_packet_log_blanks(LogBlank *blanks, const PacketLogSettings *pls, int type,
                           bool outgoing, ptrlen payload);
int ssh1_packet_log_blanks(LogBlank *blanks, const PacketLogSettings *pls, int type,
                           bool outgoing, ptrlen payload);

// User authentication: the successor is the connection layer, owned until the hand-over.
struct Filename;
struct SshGssState;
PacketProtocolLayer *ssh2_userauth_new(PacketProtocolLayer *successor_layer, const char *hostname,
                                       int port, const char *fullhostname, const Filename *keyfile,
                                       const char *keytext, const Filename *detached_cert,
                                       bool show_banner, bool tryagent, bool notrivialauth,
                                       const char *default_username, bool change_username,
                                       bool try_ki_auth, bool try_gssapi_auth,
                                       bool try_gssapi_kex_auth, bool gssapi_fwd,
                                       SshGssState *shgss, const char *auth_plugin);
void ssh2_userauth_set_transport_layer(PacketProtocolLayer *userauth,
                                       PacketProtocolLayer *transport);

// The transport, connection and SSH-1 layers (SSH-1 still the stand-ins of ssh/stand_ins.cpp).
BinaryPacketProtocol *ssh1_bpp_new(LogContext *logctx);
PacketProtocolLayer *ssh2_transport_new(Conf *conf, const char *host, int port,
                                        const char *fullhostname, const char *client_greeting,
                                        const char *server_greeting, TransferStats *stats,
                                        PacketProtocolLayer *higher_layer);
PacketProtocolLayer *ssh2_connection_new(Ssh *ssh, bool is_simple, Conf *conf,
                                         const char *peer_verstring, bufchain *user_input,
                                         ConnectionLayer **cl_out);
PacketProtocolLayer *ssh1_login_new(Conf *conf, const char *host, int port,
                                    PacketProtocolLayer *successor_layer);
PacketProtocolLayer *ssh1_connection_new(Ssh *ssh, Conf *conf, bufchain *user_input,
                                         ConnectionLayer **cl_out);

// The upstream's sharing state, while this connection is offered (else null).
struct SharingState;
SharingState *ssh_connshare_state(Ssh *ssh);

// For tests: the field holding the lowest protocol layer, and the current packet layer.
PacketProtocolLayer **ssh_base_layer_slot(Ssh *ssh);
// Puts a layer in the place of the whole stack above the packet layer, with the connection
// layer the back end then talks to (none when null).
void ssh_install_base_layer(Ssh *ssh, PacketProtocolLayer *layer, ConnectionLayer *cl = nullptr);
BinaryPacketProtocol *ssh_current_bpp(Ssh *ssh);
Ssh *ssh_from_backend(Backend *be);
struct Backend;
