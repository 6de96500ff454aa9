// The SSH-2 user-authentication layer's record, shared by its method files: the coroutine
// (ssh2_userauth.cpp) and public keys with agent keys and certificates
// (ssh2_userauth_pubkey.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssh/ssh_packet.h"
#include "utils/bufchain.h"
#include "utils/memory.h"
#include "utils/prompts.h"
#include "utils/ptrlen.h"

struct Filename;
struct strbuf;

// The kind of the last request sent: what a USERAUTH_FAILURE reports.
enum UserauthType : int {
    AUTH_TYPE_NONE = 0,
    AUTH_TYPE_PUBLICKEY = 1,
    AUTH_TYPE_PUBLICKEY_OFFER_CONFIGURED = 2,
    AUTH_TYPE_PUBLICKEY_OFFER_AGENT = 3,
    AUTH_TYPE_PASSWORD = 4,
    AUTH_TYPE_GSSAPI = 5,
    AUTH_TYPE_KEYBOARD_INTERACTIVE = 6,
    AUTH_TYPE_KEYBOARD_INTERACTIVE_REFUSED = 7,
};

// Where the coroutine resumes.
enum UserauthStep : int {
    UA_START,
    UA_AGENT_LIST_WAIT,
    UA_PLUGIN_START,
    UA_PLUGIN_INIT,
    UA_USERNAME,
    UA_USERNAME_PROMPT,
    UA_SEND_NONE,
    UA_REPLY,
    UA_CHOOSE,
    UA_AGENT_OFFER_REPLY,
    UA_AGENT_SIGN_WAIT,
    UA_KEY_OFFER_REPLY,
    UA_KEY_PASSPHRASE,
    UA_KEY_PASSPHRASE_PROMPT,
    UA_GSS_RESPONSE,
    UA_GSS_TOKEN,
    UA_GSS_ERRTOK,
    UA_KI_OFFER,
    UA_KI_FIRST_REPLY,
    UA_KI_PROMPT,
    UA_KI_NEXT_REPLY,
    UA_KI_PLUGIN,
    UA_KI_PLUGIN_PROMPT,
    UA_KI_PLUGIN_REPLY,
    UA_KI_PLUGIN_DRAIN,
    UA_PW_PROMPT,
    UA_PW_REPLY,
    UA_PW_CHANGE_PROMPT,
    UA_DONE,
};

// The largest banner kept, over all banner packets.
inline constexpr size_t USERAUTH_BANNER_MAX = 131072;
// Password requests and keyboard-interactive answers are padded to at least this length.
inline constexpr size_t USERAUTH_SECRET_MINLEN = 256;

struct AgentKey {
    strbuf *blob, *comment;
    ptrlen algorithm;  // the blob's leading name
};

struct AgentPendingQuery;
struct AuthPlugin;
struct SshGssState;

struct Ssh2UserauthLayer {
    PacketProtocolLayer ppl;
    PacketProtocolLayer *transport_layer;
    PacketProtocolLayer *successor_layer;  // owned until the hand-over

    // Configuration copies.
    char *hostname, *fullhostname;
    int port;
    Filename *keyfile, *detached_cert;
    char *keytext;  // embedded key, wiped when freed; null when absent
    char *key_display_name;
    bool show_banner, tryagent, notrivialauth, change_username;
    bool try_ki_auth, try_gssapi_auth, try_gssapi_kex_auth, gssapi_fwd;
    char *default_username;
    char *auth_plugin;
    SshGssState *shgss;  // the connection's, not owned
    AuthPlugin *authplugin;  // null without a plug-in, or once it was dropped
    bool ki_plugin;          // the plug-in drives this keyboard-interactive attempt

    UserauthStep step;
    char *username;  // points at default_username or locally_allocated
    char *locally_allocated;
    bool got_username;
    UserauthType type;
    bool trivial_so_far;
    bool tried_pubkey_config, done_agent, kbd_inter_refused;
    bool tried_gssapi, tried_gssapi_keyex_auth;
    bool can_pubkey, can_passwd, can_keyb_inter, can_gssapi, can_gssapi_keyex_auth;
    strbuf *last_methods_string;
    bool suppress_wait_for_response_packet;
    ptrlen session_id;

    // Banner.
    bufchain banner;
    BufchainSink banner_bs;
    ByteSink *banner_scc;  // the seat's filter in front of the buffer, or null
    bool banner_scc_initialised;

    // Keyboard-interactive.
    ByteSink *ki_scc;
    bool ki_scc_initialised, ki_printed_header;
    uint32_t num_prompts;

    // The prompt list being asked (login name, password, change, answers, passphrase).
    Prompts *cur_prompt;
    SeatPromptResult spr;
    char *password;  // wiped when freed
    bool changereq_first_time;

    PktOut *pktout;

    // Public key: the configured key.
    strbuf *publickey_blob;
    char *publickey_algorithm, *publickey_comment;
    bool privatekey_available, privatekey_encrypted;
    strbuf *cert_pubkey_diagnosed;
    strbuf *detached_cert_blob;
    unsigned signflags;

    // Public key: the agent's keys.
    AgentKey *agent_keys;
    size_t agent_keys_len, agent_key_index, agent_key_limit;
    ptrlen agent_keyalg;
    AgentPendingQuery *auth_agent_query;
    strbuf *agent_response;  // the whole reply; null when the agent did not answer
};

inline Ssh2UserauthLayer *userauth_of(PacketProtocolLayer *ppl)
{
    return VT_CONTAINER_OF(ppl, Ssh2UserauthLayer, ppl);
}

// ---- public keys (ssh2_userauth_pubkey.cpp) ----

// Reads the configured key (file or embedded text) and the detached certificate.
void ssh2_userauth_read_key_material(Ssh2UserauthLayer *s);
void ssh2_userauth_free_key_material(Ssh2UserauthLayer *s);
// Flags and algorithm name for an RSA signature the server accepts with SHA-2; false (flags 0,
// name unchanged) otherwise.
bool ssh2_userauth_rsa_sign_flags(Ssh2UserauthLayer *s, unsigned *flags, ptrlen *algorithm);
void ssh2_userauth_put_alg_and_key(Ssh2UserauthLayer *s, ByteSink *bs, ptrlen algorithm,
                                   ptrlen pubkey_blob);
void ssh2_userauth_put_signature(Ssh2UserauthLayer *s, ByteSink *bs, ptrlen pubkey_blob,
                                 ptrlen signature);
// The session identifier as signed data begins with it.
void ssh2_userauth_put_session_id(Ssh2UserauthLayer *s, ByteSink *bs);
// Sends an agent request; the reply is in agent_response once auth_agent_query is null.
void ssh2_userauth_ask_agent(Ssh2UserauthLayer *s, strbuf *request);
// Reads the agent's key list from its reply and sets the window of keys to try.
void ssh2_userauth_agent_keys_read(Ssh2UserauthLayer *s);
void ssh2_userauth_agent_free(Ssh2UserauthLayer *s);
// Whether the configured key is the method to try next.
bool ssh2_userauth_key_usable(Ssh2UserauthLayer *s);
