// The SSH-2 transport record, shared by the main loop (transport2.cpp) and the key-exchange
// methods (kex2_client.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/hash.h"
#include "ssh/hostkey_verify.h"
#include "ssh/kexinit.h"
#include "ssh/ssh_packet.h"
#include "utils/prompts.h"

struct DhContext;
struct RsaKey;
struct ecdh_key;
struct mp_int;
struct ssh_key;
struct strbuf;
struct tree234;

// Main loop states.
enum TransportState : int {
    TS_START = 0,
    TS_BEGIN_KEX,
    TS_WAIT_KEXINIT,
    TS_QUESTIONS,
    TS_DROP_GUESS,
    TS_KEX,
    TS_WAIT_NEWKEYS,
    TS_WAIT_SERVICE_ACCEPT,
    TS_IDLE,
};

// Why a re-key is wanted (the rekey class).
enum RekeyClass : int {
    RK_NONE = 0,
    RK_INITIAL = 1,
    RK_SERVER = 2,
    RK_NORMAL = 3,
    RK_POST_USERAUTH = 4,
    RK_GSS_UPDATE = 5,
};

// The questions asked before an exchange, in order.
enum TransportQuestion : int {
    TQ_KEX = 0,
    TQ_HOSTKEY,
    TQ_CSCIPHER,
    TQ_SCCIPHER,
    TQ_TERRAPIN_CS,
    TQ_TERRAPIN_SC,
    TQ_DONE,
};

// What one run of the key-exchange method did.
enum KexRun : int {
    KEX_WAITING = 0,  // needs a packet or an answer
    KEX_FINISHED = 1,
    KEX_GONE = 2,  // the connection has ended: touch nothing
};

struct Ssh2Transport {
    PacketProtocolLayer ppl;
    int state;
    int kex_state;

    PacketProtocolLayer *higher;  // owned
    PktInQueue pq_in_higher;
    PktOutQueue pq_out_higher;
    bool higher_layer_ok;

    Conf *conf;
    char *savedhost;
    int savedport;
    char *fullhostname;
    char *client_greeting, *server_greeting;

    uint32_t max_data_size;
    TransferStats *stats;
    uint32_t last_rekey, next_rekey;
    bool kex_in_progress;
    int rekey_class;
    const char *rekey_reason, *deferred_rekey_reason;

    KexinitLists lists;
    KexChoice choice;
    const key_alg *hostkey_alg;  // kept across exchanges: a "null" choice leaves it
    bool our_kexinit_delayed;
    strbuf *outgoing_kexinit, *incoming_kexinit;
    ssh_hash *exhash;
    strbuf *kex_shared_secret;  // K as the method stores it
    unsigned char exchange_hash[MAX_HASH_LEN];
    size_t exchange_hash_len;
    unsigned char session_id[MAX_HASH_LEN];
    size_t session_id_len;
    bool got_session_id;

    bool strict_kex, seen_packet_before_kexinit;
    bool enabled_outgoing_crypto, enabled_incoming_crypto;

    tree234 *host_cas;
    ssh_transient_hostkey_cache *thc;
    int uncert_rows[SSH2_HOSTKEY_ROWS];
    int n_uncert;
    const key_alg *cross_certifying;

    tree234 *weak_asked;
    int qstep;
    bool q_asked;
    SeatPromptResult spr;
    const char *terrapin_cs, *terrapin_sc;
    int terrapin_kind;
    bool terrapin_asked;  // the question of this exchange was put

    // The key-exchange method's state.
    size_t nbits, pbits;
    DhContext *dh_ctx;
    mp_int *dh_e, *dh_f, *dh_p, *dh_g;
    ecdh_key *ecdh;
    RsaKey *rsa_kex_key;
    strbuf *rsa_kex_blob;
    ssh_key *hkey;
    char *keystr;
    strbuf *hostkey_blob_now;  // this exchange's host key blob
    strbuf *sigdata;
    int kex_init_type, kex_reply_type;
    strbuf *hostkey_blob;  // the key accepted for this connection
    bool need_transient_hostkey, gss_kex_used;
    bool cert_by_cache;
};

// The transport services the key-exchange methods use.
PktIn *ssh2_transport_pop(Ssh2Transport *t, bool *gone);
void ssh2_transport_finish_exchange_hash(Ssh2Transport *t);
// The exchange hash's input, field by field.
void ssh2_exhash_string(Ssh2Transport *t, const char *name, ptrlen value);
void ssh2_exhash_mpint(Ssh2Transport *t, const char *name, const mp_int *value);
void ssh2_exhash_uint32(Ssh2Transport *t, const char *name, uint32_t value);
void ssh2_transport_prompt_answered(void *ctx, SeatPromptResult spr);

// One run of the method's sub-coroutine.
KexRun ssh2_kex_client(Ssh2Transport *t);
// Frees what a method left (on teardown or failure).
void ssh2_kex_clear(Ssh2Transport *t);
