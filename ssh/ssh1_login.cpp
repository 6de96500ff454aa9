// The SSH-1 login layer: the server's keys and the session key, the cipher, the user name and
// the authentication methods (agent keys, key file, TIS, CryptoCard, password), then
// compression; it hands over to the SSH-1 connection layer.
#include <cstring>

#include "backends/pinger.h"
#include "crypto/cipher.h"
#include "crypto/hash.h"
#include "crypto/key_lookup.h"
#include "crypto/mpint.h"
#include "crypto/random.h"
#include "crypto/rsa.h"
#include "keyfiles/keyfile.h"
#include "logging/logging.h"
#include "proxy/backend.h"
#include "proxy/interactor.h"
#include "settings/settings_conf.h"
#include "ssh/agent.h"
#include "ssh/hostkey_verify.h"
#include "ssh/kex_questions.h"
#include "ssh/kexinit.h"
#include "ssh/ssh.h"
#include "ssh/ssh1_connection.h"
#include "ssh/ssh_common.h"
#include "ssh/ssh_layers.h"
#include "ssh/ssh_msg.h"
#include "ssh/ssh_packet.h"
#include "utils/callback.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/memory.h"
#include "utils/seat.h"
#include "utils/str.h"
#include "utils/strbuf.h"
#include "utils/stripctrl.h"

namespace {

// The local protocol flags: the screen number goes with X11 requests.
constexpr uint32_t SSH1_LOCAL_PROTOFLAGS = 1;
// The compression level asked of the server.
constexpr uint32_t SSH1_COMPRESSION_LEVEL = 6;
// The length-padded password is a multiple of this.
constexpr size_t SSH1_PASSWORD_PAD = 64;
// The least an agent's key entry takes: bit count, two one-byte integers, empty comment.
constexpr size_t SSH1_AGENT_KEY_MIN = 14;

// Runs the client side of an SSH-1 login as a state machine, from the server's public keys to the
// hand-over to the connection layer. lg_process_queue calls lg_step until a handler has to wait
// for a packet, a prompt or the agent, or until the layer is gone. The handlers pass control by
// setting step and pass the server's last reply to lg_choose through pktin. A refused method goes
// back to lg_choose for the next one, and an accepted one goes on to lg_authed. Callbacks just
// store an answer and queue processing, so the work resumes in the same loop.
enum LoginStep : int {
    L_KEYS,
    L_HOSTKEY,
    L_CIPHER_WARN,
    L_ENC_REPLY,
    L_USERNAME,
    L_USERNAME_PROMPT,
    L_USER_REPLY,
    L_CHOOSE,
    L_AGENT_LIST,
    L_AGENT_KEY,
    L_AGENT_OFFER_REPLY,
    L_AGENT_CHALLENGE,
    L_AGENT_RESPONSE_REPLY,
    L_KEY_PASSPHRASE,
    L_KEY_OFFER_REPLY,
    L_KEY_RESPONSE_REPLY,
    L_TIS_REPLY,
    L_TIS_PROMPT,
    L_PW_PROMPT,
    L_PW_REPLY,
    L_AUTHED,
    L_COMPRESSION_REPLY,
    L_DONE,
};

// What a handler tells the loop: LG_ON runs the next step at once, LG_WAIT leaves the loop until
// the queue is processed again, and LG_GONE ends it. After LG_GONE neither the handler nor the
// loop may use the layer.
enum LgRun : int {
    LG_ON,
    LG_WAIT,
    LG_GONE,
};

// Turns the result of an ssh_fail or ssh_close call into a run code, so that a handler ends the
// connection and stops the loop in one return statement.
LgRun gone(SshGone g)
{
    g.done();
    return LG_GONE;
}

// The spans are not copies: they point into agent_list, so that buffer has to live as long as the
// key array. lg_agent_keys_free drops both together.
struct AgentKey1 {
    RsaKey key;
    ptrlen comment, blob;  // spans of the agent's reply
};

// The challenge-response method in progress: TIS or CryptoCard.
struct ChallengeMethod {
    // request opens the method, challenge is the one reply that continues it, and response becomes
    // pwpkt_type, the type under which the user's answer is sent.
    int request, challenge, response;
    const char *requested, *declined, *refused, *received, *badly_formed, *name, *head, *tail,
        *prompt;
    bool only_interactive;  // the refusal is printed only to an interactive user
};

// lg_challenge_reply compares pointers with this object to pick the tried flag and the error text,
// so a method must be passed as one of these two objects and not as a copy.
const ChallengeMethod tis_method = {
    .request = SSH1_CMSG_AUTH_TIS,
    .challenge = SSH1_SMSG_AUTH_TIS_CHALLENGE,
    .response = SSH1_CMSG_AUTH_TIS_RESPONSE,
    .requested = "Requested TIS authentication",
    .declined = "TIS authentication declined",
    .refused = "TIS authentication refused.\r\n",
    .received = "Received TIS challenge",
    .badly_formed = "TIS challenge packet was badly formed",
    .name = "SSH TIS authentication",
    .head = "-- TIS authentication challenge from server: ---------------------------------\r\n",
    .tail = "-- End of TIS authentication challenge from server: --------------------------\r\n",
    .prompt = "TIS authentication response: ",
    .only_interactive = true,
};
const ChallengeMethod ccard_method = {
    .request = SSH1_CMSG_AUTH_CCARD,
    .challenge = SSH1_SMSG_AUTH_CCARD_CHALLENGE,
    .response = SSH1_CMSG_AUTH_CCARD_RESPONSE,
    .requested = "Requested CryptoCard authentication",
    .declined = "CryptoCard authentication declined",
    .refused = "CryptoCard authentication refused.\r\n",
    .received = "Received CryptoCard challenge",
    .badly_formed = "CryptoCard challenge packet was badly formed",
    .name = "SSH CryptoCard authentication",
    .head = "-- CryptoCard authentication challenge from server: --------------------------\r\n",
    .tail = "-- End of CryptoCard authentication challenge from server: -------------------\r\n",
    .prompt = "CryptoCard authentication response: ",
    .only_interactive = false,
};

// The SSH-1 ciphers by preference value.
struct Ssh1CipherChoice {
    // pref is compared with the entries of CONF_Cipher. number serves twice: as the bit position
    // in the server's cipher mask and as the byte sent in the session key packet.
    int pref, number;
    const char *name;
    const cipher_alg *alg;
};
// The order of the rows does not matter, because lg_hostkey walks the configured preference list
// and looks up each entry here.
const Ssh1CipherChoice ssh1_ciphers[] = {
    {.pref = CIPHER_3DES, .number = SSH1_CIPHER_3DES, .name = "3DES", .alg = &ssh_3des_ssh1},
    {.pref = CIPHER_BLOWFISH, .number = SSH1_CIPHER_BLOWFISH, .name = "Blowfish",
     .alg = &ssh_blowfish_ssh1},
    {.pref = CIPHER_DES, .number = SSH1_CIPHER_DES, .name = "single-DES", .alg = &ssh_des},
};

// Starts zeroed, so a null pointer or zero count means that the item does not exist yet. lg_free
// depends on this to release a login that ended at any step.
struct Ssh1LoginLayer {
    PacketProtocolLayer ppl;
    PacketProtocolLayer *successor_layer;  // owned until the hand-over
    // A private copy made by ssh1_login_new and destroyed by lg_free.
    Conf *conf;
    char *savedhost;
    int savedport;
    LoginStep step;

    unsigned char cookie[8];
    RsaKey servkey, hostkey;
    uint32_t remote_protoflags, supported_ciphers_mask, supported_auths_mask;
    uint32_t local_protoflags;
    // Derived once in lg_keys. It masks the session key and later goes into both the agent's and
    // the key file's RSA responses, so it outlives the two public keys it came from.
    unsigned char session_id[16];
    unsigned char session_key[32];
    // Holds the masked session key, then its encrypted form, in the same bytes. Null again once
    // the session key packet is built.
    unsigned char *rsabuf;
    size_t rsabuf_len, rsabuf_used;
    const Ssh1CipherChoice *cipher;
    SeatPromptResult answer;  // a host-key or cipher question answered later
    // Set while a question waits for lg_answered; L_HOSTKEY and L_CIPHER_WARN do nothing until it
    // is clear.
    bool answer_pending;

    char *username;
    Prompts *cur_prompt;
    PktIn *pktin;  // the last reply, kept while a method is chosen

    // The first two are set when the method starts, so each runs at most once. The other two are
    // set only when the server declines the method, so a wrong response can be followed by a fresh
    // challenge.
    bool tried_agent, tried_publickey, tis_tried, ccard_tried;
    const ChallengeMethod *challenge_method;
    // When non-null, it also narrows the agent keys to the one with the same public blob.
    strbuf *publickey_blob;
    char *publickey_comment;
    bool privatekey_available, privatekey_encrypted;
    RsaKey key;  // the key file's, once loaded
    // The packet type lg_send_password uses: the plain password type, or the response type of the
    // current challenge method.
    int pwpkt_type;
    // True until an RSA response, a password or a challenge answer has been sent. lg_authed can
    // refuse a login that succeeded while it was still true.
    bool trivial;

    // Non-null only while the agent's reply is outstanding, which is what the two agent steps test
    // before they go on.
    AgentPendingQuery *agent_query;
    strbuf *agent_response;
    strbuf *agent_list;  // the key list reply the agent keys point into
    AgentKey1 *agent_keys;
    // The keys still to try run from agent_key_index up to, but not including, agent_key_limit.
    // The limit can be below agent_keys_len when a key file is configured or the list was cut
    // short.
    size_t agent_keys_len, agent_key_index, agent_key_limit;
    mp_int *challenge;
};

// Works because ppl is embedded in the layer; the argument must be the ppl of an Ssh1LoginLayer,
// as it is when called through ssh1_login_vtable.
Ssh1LoginLayer *login_of(PacketProtocolLayer *ppl)
{
    return VT_CONTAINER_OF(ppl, Ssh1LoginLayer, ppl);
}

void lg_print(Ssh1LoginLayer *s, const char *text)
{
    seat_output(s->ppl.seat, true, text, std::strlen(text));
}

bool lg_verbose(Ssh1LoginLayer *s)
{
    return seat_verbose(s->ppl.seat);
}

// Call this after the last field has been read: it wants no read error and also no bytes left
// over, so a packet with trailing data counts as malformed.
bool lg_parse_ok(PktIn *pkt)
{
    return !get_err(&pkt->src) && !get_avail(&pkt->src);
}

// The next packet after DISCONNECT, IGNORE and DEBUG; null to wait. *g is set when the
// connection ended.
PktIn *lg_pop(Ssh1LoginLayer *s, bool *g)
{
    *g = ssh1_filter_common(&s->ppl);
    return *g ? nullptr : pq_pop(s->ppl.in_pq);
}

void lg_send(Ssh1LoginLayer *s, PktOut *pkt)
{
    pq_push(s->ppl.out_pq, pkt);
}

PktOut *lg_new(Ssh1LoginLayer *s, int type)
{
    return ssh_bpp_new_pktout(s->ppl.bpp, type);
}

LgRun lg_unexpected(Ssh1LoginLayer *s, const char *what, PktIn *pkt)
{
    return gone(ssh_fail_protocol(s->ppl.ssh, "Received unexpected packet in response to %s, type %d (%s)",
                                  what, pkt->type, ssh1_message_name(pkt->type)));
}

// to_server tells whether the answer is meant for the server: true for the user name, password and
// challenge response, false for the key passphrase, which is used locally. The name is duplicated,
// so callers may pass literals.
Prompts *lg_new_prompts(Ssh1LoginLayer *s, const char *name, bool to_server)
{
    Prompts *p = ssh_ppl_new_prompts(&s->ppl);
    p->for_server = to_server;
    p->name = str_dup(name);
    return p;
}

// Resets the pointer as well, because lg_free calls this again when the layer is destroyed.
void lg_free_prompts(Ssh1LoginLayer *s)
{
    prompts_free(s->cur_prompt);
    s->cur_prompt = nullptr;
}

// Asks the current list; SPRK_PENDING until answered, and an abort ends the connection.
SeatPromptResult lg_ask(Ssh1LoginLayer *s)
{
    return seat_get_userpass_input(interactor_announce(s->ppl.interactor), s->cur_prompt);
}

// Frees the prompt list before closing, since the layer is not to be touched once the close has
// been carried out.
LgRun lg_abandoned(Ssh1LoginLayer *s, SeatPromptResult spr, const char *context)
{
    lg_free_prompts(s);
    return gone(ssh_close_by_prompt_result(s->ppl.ssh, spr, context));
}

// Delivers the answer to a host-key or cipher question that was still pending when the asking call
// returned. It does no login work itself: the queued callback reruns the loop, and the waiting
// step then reads the answer.
void lg_answered(void *ctx, SeatPromptResult spr)
{
    Ssh1LoginLayer *s = static_cast<Ssh1LoginLayer *>(ctx);
    s->answer = spr;
    s->answer_pending = false;
    queue_idempotent_callback(&s->ppl.ic_process_queue);
}

// ---- keys and encryption ----

LgRun lg_keys(Ssh1LoginLayer *s)
{
    bool g;
    PktIn *pkt = lg_pop(s, &g);
    if (g)
        return LG_GONE;
    if (!pkt)
        return LG_WAIT;
    if (pkt->type != SSH1_SMSG_PUBLIC_KEY)
        return gone(ssh_fail_protocol(s->ppl.ssh, "Public key packet not received"));
    log_event(s->ppl.logctx, "Received public keys");
    ptrlen cookie = get_data(&pkt->src, 8);
    // On a short packet the cookie is not copied. The read error stays in the source, so the
    // checks below still refuse the packet.
    if (!get_err(&pkt->src))
        std::memcpy(s->cookie, cookie.ptr, 8);
    rsa_ssh1_read_public(&pkt->src, &s->servkey, RSA_SSH1_EXPONENT_FIRST);
    rsa_ssh1_read_public(&pkt->src, &s->hostkey, RSA_SSH1_EXPONENT_FIRST);
    // A modulus the arithmetic cannot take (even, or below 3) is refused before any use.
    if (get_err(&pkt->src) == SOURCE_INVALID)
        return gone(ssh_fail_protocol(s->ppl.ssh, "SSH-1 public keys were badly formatted"));
    s->remote_protoflags = get_uint32(&pkt->src);
    s->supported_ciphers_mask = get_uint32(&pkt->src);
    s->supported_auths_mask = get_uint32(&pkt->src);
    if (!lg_parse_ok(pkt))
        return gone(ssh_fail_protocol(s->ppl.ssh, "Bad SSH-1 public key packet"));
    // The fingerprint goes to the event log before any question is asked, so it is recorded even
    // if the user then rejects the key.
    char *fp = rsa_ssh1_fingerprint(&s->hostkey);
    log_event(s->ppl.logctx, "Host key fingerprint is:");
    log_event_fmt(s->ppl.logctx, "      %s", fp);
    mem_free(fp);
    // Clearing the RSA bit here later makes lg_user_reply mark both the agent and the key file as
    // tried.
    if (s->ppl.remote_bugs & SSH1_BUG_CHOKES_ON_RSA)
        s->supported_auths_mask &= ~(1u << SSH1_AUTH_RSA);

    // Computed from the cookie and both public keys, so it has to happen while they are still
    // held; lg_cipher_warn clears them.
    ssh1_session_id(s->session_id, s->cookie, &s->hostkey, &s->servkey);
    random_read(s->session_key, sizeof(s->session_key));

    // A modulus with fewer bits than its key declares is refused here, before the buffer is sized
    // from the keys and anything is encrypted with them.
    for (const RsaKey *k : {&s->hostkey, &s->servkey})
        if (mp_bit_count(k->modulus) < k->bits)
            return gone(ssh_fail_protocol(s->ppl.ssh, "SSH-1 public keys were badly formatted"));
    // The buffer must hold the result of either encryption, and also the 32 key bytes it starts
    // with. With a 96-byte server key and a 128-byte host key it is 128 bytes.
    s->rsabuf_len = s->hostkey.bytes > s->servkey.bytes ? s->hostkey.bytes : s->servkey.bytes;
    if (s->rsabuf_len < sizeof(s->session_key))
        s->rsabuf_len = sizeof(s->session_key);
    s->rsabuf = mem_new_array<unsigned char>(s->rsabuf_len);

    char *keystr = rsa_ssh1_key_string(&s->hostkey);
    char *keydisp = rsa1_pubkey_text(&s->hostkey);
    char **fps = rsa_ssh1_fingerprints(&s->hostkey);
    // Set before the call, so that if lg_answered were to run before the call returns, its
    // clearing of the flag would not be overwritten.
    s->answer_pending = true;
    SeatPromptResult spr =
        ssh_verify_host_key(interactor_announce(s->ppl.interactor), s->conf, s->savedhost,
                            s->savedport, nullptr, "rsa", keystr, keydisp, fps, 0, lg_answered, s);
    mem_free(keystr);
    mem_free(keydisp);
    for (int i = 0; i < 4; i++)
        mem_free(fps[i]);
    mem_free(fps);
    // An answer given at once comes back as the return value, so it is stored here the way
    // lg_answered would store it. Either way lg_hostkey finds it in the same two fields.
    if (spr.kind != SPRK_PENDING) {
        s->answer = spr;
        s->answer_pending = false;
    }
    s->step = L_HOSTKEY;
    return LG_ON;
}

// The session key XOR the session identifier, under both keys, the smaller modulus first.
bool lg_encrypt_session_key(Ssh1LoginLayer *s)
{
    std::memcpy(s->rsabuf, s->session_key, sizeof(s->session_key));
    // The identifier has 16 bytes and the key 32, so only the first half of the key is masked.
    for (size_t i = 0; i < sizeof(s->session_id); i++)
        s->rsabuf[i] ^= s->session_id[i];
    // The output of the first encryption is the input of the second, so the larger modulus has to
    // come last to have room for it.
    bool host_larger = mp_cmp_hs(s->hostkey.modulus, s->servkey.modulus);
    const RsaKey *first = host_larger ? &s->servkey : &s->hostkey;
    const RsaKey *second = host_larger ? &s->hostkey : &s->servkey;
    // The second call takes first->bytes bytes, the size of the first result. With a 96-byte
    // server key and a 128-byte host key, 32 bytes become 96 and then 128, and rsabuf_used ends as
    // 128.
    if (!rsa_ssh1_encrypt(s->rsabuf, sizeof(s->session_key), first) ||
        !rsa_ssh1_encrypt(s->rsabuf, first->bytes, second))
        return false;
    s->rsabuf_used = second->bytes;
    return true;
}

LgRun lg_hostkey(Ssh1LoginLayer *s)
{
    // The loop also gets here while the user is still deciding, for instance when a packet
    // arrives, so an unanswered question just waits.
    if (s->answer_pending)
        return LG_WAIT;
    if (s->answer.kind == SPRK_USER_ABORT || s->answer.kind == SPRK_SW_ABORT)
        return gone(ssh_close_by_prompt_result(s->ppl.ssh, s->answer, "host key verification"));

    if (!lg_encrypt_session_key(s))
        return gone(ssh_fail_protocol(s->ppl.ssh,
                                      "SSH-1 public key encryptions failed due to bad formatting"));
    log_event(s->ppl.logctx, "Encrypted session key");

    // Becomes true once the search passes the CIPHER_WARN divider, so any cipher found after it
    // needs the user's consent.
    bool warn = false;
    s->cipher = nullptr;
    // Takes the first configured cipher that the server also offers. With the preferences AES,
    // Blowfish, warn, 3DES, a server offering Blowfish and 3DES gets Blowfish without a question,
    // while one offering only 3DES gets 3DES with the warning.
    for (int i = 0; i < CIPHER_MAX && !s->cipher; i++) {
        int pref = conf_get_int_int(s->conf, CONF_Cipher, i);
        if (pref == CIPHER_WARN) {
            warn = true;
            continue;
        }
        if (pref == CIPHER_AES) {
            log_event(s->ppl.logctx, "AES not supported in SSH-1, skipping");
            continue;
        }
        for (const Ssh1CipherChoice &c : ssh1_ciphers)
            if (c.pref == pref && (s->supported_ciphers_mask & (1u << c.number)))
                s->cipher = &c;
    }
    // The message depends on who is at fault. A server that offers 3DES has met the protocol's
    // requirement, so the local preferences rule everything out; one that does not is reported as
    // breaking the protocol.
    if (!s->cipher) {
        if (s->supported_ciphers_mask & (1u << SSH1_CIPHER_3DES))
            return gone(ssh_fail_local(s->ppl.ssh, "No supported ciphers found"));
        return gone(ssh_fail_protocol(
            s->ppl.ssh, "Server violates SSH-1 protocol by not supporting 3DES encryption"));
    }
    s->step = L_CIPHER_WARN;
    if (warn) {
        s->answer_pending = true;
        SeatPromptResult spr =
            weak_crypto_question(interactor_announce(s->ppl.interactor), "cipher",
                                 s->cipher->name, lg_answered, s, WEAK_CRYPTO_BELOW_DIVIDER);
        if (spr.kind != SPRK_PENDING) {
            s->answer_pending = false;
            s->answer = spr;
        }
    } else {
        // Nobody needs to be asked, so the answer is filled in and lg_cipher_warn goes straight
        // through.
        s->answer = seat_prompt_result(SPRK_ANSWERED);
    }
    return LG_ON;
}

LgRun lg_cipher_warn(Ssh1LoginLayer *s)
{
    if (s->answer_pending)
        return LG_WAIT;
    if (s->answer.kind == SPRK_USER_ABORT || s->answer.kind == SPRK_SW_ABORT)
        return gone(ssh_close_by_prompt_result(s->ppl.ssh, s->answer, "cipher warning"));

    log_event_fmt(s->ppl.logctx, "Using %s encryption", s->cipher->name);
    s->local_protoflags = SSH1_LOCAL_PROTOFLAGS;
    PktOut *pkt = lg_new(s, SSH1_CMSG_SESSION_KEY);
    put_byte(pkt, static_cast<unsigned char>(s->cipher->number));
    // The cookie is sent back unchanged, exactly as received in the public key packet.
    put_data(pkt, s->cookie, sizeof(s->cookie));
    // This length field counts bits, not bytes: 128 encrypted bytes are announced as 1024.
    put_uint16(pkt, static_cast<unsigned>(s->rsabuf_used * 8));
    put_data(pkt, s->rsabuf, s->rsabuf_used);
    put_uint32(pkt, s->local_protoflags);
    lg_send(s, pkt);
    log_event(s->ppl.logctx, "Trying to enable encryption...");
    // SESSION_KEY goes out in clear before the cipher starts.
    ssh_bpp_handle_output(s->ppl.bpp);
    // The cipher is keyed with the plain session key, not with the masked copy in rsabuf. The key
    // is wiped straight afterwards because no later step reads it.
    ssh1_bpp_start_cipher(s->ppl.bpp, s->cipher->alg, s->session_key);
    mem_wipe(s->session_key, sizeof(s->session_key));
    mem_wipe_free(s->rsabuf, s->rsabuf_len);
    // Keeps lg_free from releasing the buffer a second time.
    s->rsabuf = nullptr;
    rsa_key_clear(&s->servkey);
    rsa_key_clear(&s->hostkey);
    s->step = L_ENC_REPLY;
    return LG_ON;
}

LgRun lg_enc_reply(Ssh1LoginLayer *s)
{
    bool g;
    PktIn *pkt = lg_pop(s, &g);
    if (g)
        return LG_GONE;
    if (!pkt)
        return LG_WAIT;
    if (pkt->type != SSH1_SMSG_SUCCESS)
        return gone(ssh_fail_protocol(s->ppl.ssh, "Encryption not successfully enabled"));
    log_event(s->ppl.logctx, "Successfully started encryption");
    s->step = L_USERNAME;
    return LG_ON;
}

// ---- user name ----

LgRun lg_send_username(Ssh1LoginLayer *s)
{
    PktOut *pkt = lg_new(s, SSH1_CMSG_USER);
    put_string_cstr(pkt, s->username);
    lg_send(s, pkt);
    log_event_fmt(s->ppl.logctx, "Sent username \"%s\"", s->username);
    // The event log gets the name in any case; the terminal shows it only in a verbose or
    // interactive session.
    if (lg_verbose(s) || seat_interactive(s->ppl.seat))
        ssh_ppl_print_and_free(&s->ppl, str_printf("Sent username \"%s\"\r\n", s->username));
    s->step = L_USER_REPLY;
    return LG_ON;
}

LgRun lg_username(Ssh1LoginLayer *s)
{
    // Null means that the configuration supplies no user name, and the user is asked for one.
    s->username = get_remote_username(s->conf);
    if (s->username)
        return lg_send_username(s);
    s->cur_prompt = lg_new_prompts(s, "SSH login name", true);
    prompts_add(s->cur_prompt, str_dup("login as: "), true);
    s->step = L_USERNAME_PROMPT;
    return LG_ON;
}

LgRun lg_username_prompt(Ssh1LoginLayer *s)
{
    SeatPromptResult spr = lg_ask(s);
    if (spr.kind == SPRK_PENDING)
        return LG_WAIT;
    if (spr.kind != SPRK_ANSWERED)
        return lg_abandoned(s, spr, "username prompt");
    // The name has to be copied before the prompt list that holds it is freed.
    s->username = prompt_result_copy(s->cur_prompt->prompts[0]);
    lg_free_prompts(s);
    return lg_send_username(s);
}

// The configured key file: its public blob, and whether its private key is there to use.
void lg_read_keyfile(Ssh1LoginLayer *s)
{
    const Filename *kf = conf_get_filename(s->conf, CONF_PublicKeyFile);
    if (filename_is_null(kf))
        return;
    log_event_fmt(s->ppl.logctx, "Reading key file \"%s\"", kf->cpath);
    int type = keyfile_type(kf);
    // An unusable key file does not end the login. With publickey_blob left null, the file itself
    // is not offered and the agent's keys are not narrowed to it.
    if (type != KEYFILE_SSH1_PRIVATE && type != KEYFILE_SSH1_PUBLIC) {
        log_event_fmt(s->ppl.logctx, "Unable to use this key file (%s)", key_type_to_str(type));
        ssh_ppl_print_and_free(&s->ppl, str_printf("Unable to use key file \"%s\" (%s)\r\n",
                                                   kf->cpath, key_type_to_str(type)));
        return;
    }
    const char *error = nullptr;
    s->publickey_blob = strbuf_new();
    if (!rsa1_load_public_file(kf, &s->publickey_blob->sink, &s->publickey_comment, &error)) {
        log_event_fmt(s->ppl.logctx, "Unable to load key (%s)", error);
        ssh_ppl_print_and_free(&s->ppl, str_printf("Unable to load key file \"%s\" (%s)\r\n",
                                                   kf->cpath, error));
        strbuf_free(s->publickey_blob);
        // The blob must not stay half-filled: lg_agent_keys_read takes a non-null blob as the key
        // to look for and would skip the agent's other keys.
        s->publickey_blob = nullptr;
        return;
    }
    // A public-only file is still useful, since its blob selects the matching agent key, but
    // lg_choose will not try the file itself.
    s->privatekey_available = type == KEYFILE_SSH1_PRIVATE;
    if (!s->privatekey_available)
        log_event(s->ppl.logctx, "Key file contains public key only");
    s->privatekey_encrypted = rsa1_encrypted_file(kf, nullptr);
}

LgRun lg_user_reply(Ssh1LoginLayer *s)
{
    bool g;
    PktIn *pkt = lg_pop(s, &g);
    if (g)
        return LG_GONE;
    if (!pkt)
        return LG_WAIT;
    // Without RSA authentication on the server, agent keys and the key file are both pointless, so
    // they count as tried from the start.
    if (!(s->supported_auths_mask & (1u << SSH1_AUTH_RSA)))
        s->tried_agent = s->tried_publickey = true;
    s->tis_tried = s->ccard_tried = false;
    lg_read_keyfile(s);
    // The type is not checked here. lg_choose reads the reply: SUCCESS means that the user name
    // alone was enough, FAILURE that a method is needed.
    s->pktin = pkt;
    s->step = L_CHOOSE;
    return LG_ON;
}

// ---- agent keys ----

void lg_agent_reply(void *ctx, strbuf *reply)
{
    Ssh1LoginLayer *s = static_cast<Ssh1LoginLayer *>(ctx);
    // Clearing the query is what lets the waiting step continue. The layer owns the reply from
    // here on and must free it; a null reply is treated as no answer.
    s->agent_query = nullptr;
    s->agent_response = reply;
    queue_idempotent_callback(&s->ppl.ic_process_queue);
}

void lg_ask_agent(Ssh1LoginLayer *s, strbuf *request)
{
    // A reply left over from an earlier request is released first, so the next step cannot mistake
    // it for the new one.
    if (s->agent_response)
        strbuf_free(s->agent_response);
    s->agent_response = nullptr;
    strbuf *reply = nullptr;
    s->agent_query = agent_query(request, &reply, lg_agent_reply, s);
    // A null query means that the exchange is already finished, with the result in reply.
    // Otherwise lg_agent_reply will deliver it later.
    if (!s->agent_query)
        s->agent_response = reply;
}

void lg_agent_keys_free(Ssh1LoginLayer *s)
{
    for (size_t i = 0; i < s->agent_keys_len; i++)
        rsa_key_clear(&s->agent_keys[i].key);
    mem_free(s->agent_keys);
    s->agent_keys = nullptr;
    s->agent_keys_len = 0;
    if (s->agent_list)
        strbuf_free(s->agent_list);
    s->agent_list = nullptr;
}

LgRun lg_agent_start(Ssh1LoginLayer *s)
{
    // Set before the request is made, so an agent that fails or has no suitable key is not asked
    // again.
    s->tried_agent = true;
    log_event(s->ppl.logctx, "Mavrent is running. Requesting keys.");
    strbuf *request = strbuf_new_length_prefixed();
    put_byte(request, SSH1_AGENTC_REQUEST_RSA_IDENTITIES);
    lg_ask_agent(s, request);
    strbuf_free(request);
    s->step = L_AGENT_LIST;
    return LG_ON;
}

// Reads the key list and sets the range of keys to try.
void lg_agent_keys_read(Ssh1LoginLayer *s)
{
    LogContext *log = s->ppl.logctx;
    // An empty range is the default, so each early return below leaves no key to try and the login
    // goes on with the next method.
    s->agent_key_index = s->agent_key_limit = 0;
    // The reply is moved, not copied, because the keys' blobs and comments will point into it.
    // Clearing agent_response stops the next request from freeing it.
    s->agent_list = s->agent_response;
    s->agent_response = nullptr;
    ByteSource src = byte_source_of(s->agent_list ? ptrlen_of(s->agent_list) : ptrlen_empty());
    // Skips the length prefix; the type byte follows it.
    get_uint32(&src);
    unsigned type = get_byte(&src);
    if (get_err(&src) || type != SSH1_AGENT_RSA_IDENTITIES_ANSWER) {
        log_event(log, "Failed to get reply from Mavrent");
        return;
    }
    uint32_t count = get_uint32(&src);
    // The key count is bounded by what the reply holds before any room is made for it.
    if (get_err(&src) || count > get_avail(&src) / SSH1_AGENT_KEY_MIN) {
        log_event(log, "Mavrent's response was truncated");
        return;
    }
    // At least one entry is allocated even when the agent reports no keys. The entries are zeroed,
    // so clearing a partly read one is well defined.
    s->agent_keys = mem_new_array<AgentKey1>(count ? count : 1);
    std::memset(static_cast<void *>(s->agent_keys), 0, sizeof(AgentKey1) * (count ? count : 1));
    for (uint32_t i = 0; i < count; i++) {
        // The length grows before the entry is read, so that lg_agent_keys_free also clears an
        // entry whose read fails halfway.
        AgentKey1 *k = &s->agent_keys[s->agent_keys_len++];
        const unsigned char *start = static_cast<const unsigned char *>(src.data) + src.pos;
        rsa_ssh1_read_public(&src, &k->key, RSA_SSH1_EXPONENT_FIRST);
        // The span covers exactly the bytes the key read consumed, which makes it directly
        // comparable with the public blob loaded from the key file.
        k->blob = ptrlen_make(start, static_cast<const unsigned char *>(src.data) + src.pos - start);
        k->comment = get_string(&src);
        if (get_err(&src)) {
            log_event(log, "Mavrent's response was truncated");
            return;
        }
    }
    log_event_fmt(log, "Mavrent has %zu SSH-1 keys", s->agent_keys_len);
    // With no key file configured or readable, every key the agent listed is tried.
    s->agent_key_limit = s->agent_keys_len;
    if (!s->publickey_blob)
        return;
    // Only the configured key may be tried now. If it is the third of five keys, the index becomes
    // 2 and the limit 3, so one key is offered; with no match the range stays empty.
    s->agent_key_limit = 0;
    for (size_t i = 0; i < s->agent_keys_len; i++)
        if (ptrlen_equal(s->agent_keys[i].blob, ptrlen_of(s->publickey_blob))) {
            log_event_fmt(log, "Mavrent key #%zu matches configured key file", i);
            s->agent_key_index = i;
            s->agent_key_limit = i + 1;
            return;
        }
    log_event(log, "Configured key file not in Mavrent");
}

LgRun lg_agent_list(Ssh1LoginLayer *s)
{
    if (s->agent_query)
        return LG_WAIT;
    lg_agent_keys_read(s);
    s->step = L_AGENT_KEY;
    return LG_ON;
}

LgRun lg_agent_key(Ssh1LoginLayer *s)
{
    // Also reached at once when the list was unreadable or held no match. Back in lg_choose,
    // tried_agent keeps the agent from being started again.
    if (s->agent_key_index >= s->agent_key_limit) {
        lg_agent_keys_free(s);
        s->step = L_CHOOSE;
        return LG_ON;
    }
    log_event_fmt(s->ppl.logctx, "Trying Mavrent key #%zu", s->agent_key_index);
    PktOut *pkt = lg_new(s, SSH1_CMSG_AUTH_RSA);
    // Only the modulus is offered; the server answers with a challenge if it accepts that key.
    mp_put_ssh1(pkt, s->agent_keys[s->agent_key_index].key.modulus);
    lg_send(s, pkt);
    s->step = L_AGENT_OFFER_REPLY;
    return LG_ON;
}

// The challenge of an AUTH_RSA_CHALLENGE into s->challenge; false when badly formatted.
bool lg_read_challenge(Ssh1LoginLayer *s, PktIn *pkt)
{
    // Frees the challenge of the previous key, since several agent keys may be challenged in one
    // login.
    mp_free(s->challenge);
    s->challenge = mp_get_ssh1(&pkt->src);
    return lg_parse_ok(pkt);
}

LgRun lg_agent_offer_reply(Ssh1LoginLayer *s)
{
    bool g;
    PktIn *pkt = lg_pop(s, &g);
    if (g)
        return LG_GONE;
    if (!pkt)
        return LG_WAIT;
    s->pktin = pkt;
    // Any reply other than a challenge counts as a refusal of this key. The packet stays in pktin,
    // so lg_choose can examine it if this was the last key.
    if (pkt->type != SSH1_SMSG_AUTH_RSA_CHALLENGE) {
        log_event(s->ppl.logctx, "Key refused");
        s->agent_key_index++;
        s->step = L_AGENT_KEY;
        return LG_ON;
    }
    log_event(s->ppl.logctx, "Received RSA challenge");
    if (!lg_read_challenge(s, pkt))
        return gone(ssh_fail_protocol(s->ppl.ssh, "Server's RSA challenge was badly formatted"));
    const AgentKey1 *k = &s->agent_keys[s->agent_key_index];
    strbuf *request = strbuf_new_length_prefixed();
    put_byte(request, SSH1_AGENTC_RSA_CHALLENGE);
    // The agent holds the private key, so it gets all that the response is computed from: the
    // public key to identify it, the server's challenge and the session identifier.
    rsa_ssh1_write_public(request, &k->key, RSA_SSH1_EXPONENT_FIRST);
    mp_put_ssh1(request, s->challenge);
    put_data(request, s->session_id, sizeof(s->session_id));
    put_uint32(request, 1);
    lg_ask_agent(s, request);
    strbuf_free(request);
    s->step = L_AGENT_CHALLENGE;
    return LG_ON;
}

LgRun lg_agent_challenge(Ssh1LoginLayer *s)
{
    // Waits for the agent, not the server, so no packet is taken from the queue here.
    if (s->agent_query)
        return LG_WAIT;
    strbuf *r = s->agent_response;
    // Prefix, type byte and the 16-byte response.
    if (r && r->len > 20 && r->u[4] == SSH1_AGENT_RSA_RESPONSE) {
        log_event(s->ppl.logctx, "Sending Mavrent's response");
        PktOut *pkt = lg_new(s, SSH1_CMSG_AUTH_RSA_RESPONSE);
        // Four prefix bytes and the type at index 4 put the response at indexes 5 to 20. That
        // takes 21 bytes, hence the test for more than 20.
        put_data(pkt, r->u + 5, 16);
        lg_send(s, pkt);
        s->trivial = false;
        s->step = L_AGENT_RESPONSE_REPLY;
        return LG_ON;
    }
    log_event(s->ppl.logctx,
              r ? "Mavrent failed to answer challenge" : "No reply received from Mavrent");
    s->agent_key_index++;
    s->step = L_AGENT_KEY;
    return LG_ON;
}

LgRun lg_agent_response_reply(Ssh1LoginLayer *s)
{
    bool g;
    PktIn *pkt = lg_pop(s, &g);
    if (g)
        return LG_GONE;
    if (!pkt)
        return LG_WAIT;
    s->pktin = pkt;
    if (pkt->type == SSH1_SMSG_SUCCESS) {
        log_event(s->ppl.logctx, "Mavrent's response accepted");
        if (lg_verbose(s)) {
            ptrlen c = s->agent_keys[s->agent_key_index].comment;
            ssh_ppl_print_and_free(&s->ppl,
                                   str_printf("Authenticated using RSA key \"%.*s\" from agent\r\n",
                                              PTRLEN_ARGS(c)));
        }
        // Must come after the message above, whose key comment points into the list freed here.
        lg_agent_keys_free(s);
        s->step = L_AUTHED;
        return LG_ON;
    }
    log_event(s->ppl.logctx, "Mavrent's response not accepted");
    s->agent_key_index++;
    s->step = L_AGENT_KEY;
    return LG_ON;
}

// ---- the key file ----

LgRun lg_key_send(Ssh1LoginLayer *s)
{
    PktOut *pkt = lg_new(s, SSH1_CMSG_AUTH_RSA);
    mp_put_ssh1(pkt, s->key.modulus);
    lg_send(s, pkt);
    s->step = L_KEY_OFFER_REPLY;
    return LG_ON;
}

LgRun lg_key_start(Ssh1LoginLayer *s)
{
    // Set before anything can fail, so a key file that cannot be loaded is not tried in a loop.
    s->tried_publickey = true;
    const Filename *kf = conf_get_filename(s->conf, CONF_PublicKeyFile);
    if (lg_verbose(s))
        lg_print(s, "Trying public key authentication.\r\n");
    log_event_fmt(s->ppl.logctx, "Trying public key \"%s\"", kf->cpath);
    // The encrypted case stops for a passphrase and sends the offer from lg_key_passphrase; an
    // unencrypted key is loaded and offered right here.
    if (s->privatekey_encrypted) {
        s->cur_prompt = lg_new_prompts(s, "SSH key passphrase", false);
        prompts_add(s->cur_prompt,
                    str_printf("Passphrase for key \"%s\": ", s->publickey_comment), false);
        s->step = L_KEY_PASSPHRASE;
        return LG_ON;
    }
    if (lg_verbose(s))
        lg_print(s, "No passphrase required.\r\n");
    const char *error = nullptr;
    // rsa1_load_f reports success as 1 and a wrong passphrase as -1. No passphrase is given here,
    // so anything but 1 just drops the method.
    if (rsa1_load_f(kf, &s->key, nullptr, &error) != 1) {
        ssh_ppl_print_and_free(&s->ppl, str_printf("Couldn't load private key from %s (%s).\r\n",
                                                   kf->cpath, error));
        s->step = L_CHOOSE;
        return LG_ON;
    }
    return lg_key_send(s);
}

LgRun lg_key_passphrase(Ssh1LoginLayer *s)
{
    SeatPromptResult spr = lg_ask(s);
    if (spr.kind == SPRK_PENDING)
        return LG_WAIT;
    if (spr.kind != SPRK_ANSWERED)
        return lg_abandoned(s, spr, "passphrase prompt");
    const Filename *kf = conf_get_filename(s->conf, CONF_PublicKeyFile);
    char *passphrase = prompt_result_copy(s->cur_prompt->prompts[0]);
    const char *error = nullptr;
    int r = rsa1_load_f(kf, &s->key, passphrase, &error);
    // The copy of the passphrase is wiped as soon as the load attempt is over, whatever its
    // result.
    str_wipe_free(passphrase);
    if (r == -1) {
        lg_print(s, "Wrong passphrase.\r\n");
        // The prompt list is kept and its old answer emptied. As step is unchanged, the next pass
        // of the loop asks the same question again, with no limit on attempts here.
        prompt_set_result_text(s->cur_prompt->prompts[0], "");
        return LG_ON;  // asked again
    }
    lg_free_prompts(s);
    if (r != 1) {
        ssh_ppl_print_and_free(&s->ppl, str_printf("Couldn't load private key from %s (%s).\r\n",
                                                   kf->cpath, error));
        // The file failed for a reason other than the passphrase, so asking again would not help.
        // lg_choose moves on because tried_publickey is already set.
        s->step = L_CHOOSE;
        return LG_ON;
    }
    return lg_key_send(s);
}

LgRun lg_key_offer_reply(Ssh1LoginLayer *s)
{
    bool g;
    PktIn *pkt = lg_pop(s, &g);
    if (g)
        return LG_GONE;
    if (!pkt)
        return LG_WAIT;
    s->pktin = pkt;
    if (pkt->type == SSH1_SMSG_FAILURE) {
        lg_print(s, "Server refused our public key.\r\n");
        // The private key is of no further use once the server has refused it.
        rsa_key_clear(&s->key);
        s->step = L_CHOOSE;
        return LG_ON;
    }
    // Stricter than the agent's path: here a reply that is neither a refusal nor a challenge ends
    // the connection.
    if (pkt->type != SSH1_SMSG_AUTH_RSA_CHALLENGE)
        return lg_unexpected(s, "offer of public key", pkt);
    if (!lg_read_challenge(s, pkt))
        return gone(ssh_fail_protocol(s->ppl.ssh, "Server's RSA challenge was badly formatted"));
    // The private key recovers the challenge, and its lowest 32 bytes are written with the most
    // significant first: buf[0] gets byte 31 and buf[31] gets byte 0, with leading zeros kept. The
    // MD5 of these 32 bytes and the 16-byte session identifier is the response, which ties it to
    // this session.
    mp_int *plain = rsa_ssh1_private_op(s->challenge, &s->key);
    unsigned char buf[32 + 16];
    for (size_t i = 0; i < 32; i++)
        buf[i] = mp_get_byte(plain, 31 - i);
    mp_free(plain);
    std::memcpy(buf + 32, s->session_id, sizeof(s->session_id));
    unsigned char response[16];
    hash_oneshot(&ssh_md5, ptrlen_make(buf, sizeof(buf)), response);
    // The buffer contains the decrypted challenge, so it is wiped; the key goes too, as one
    // response is all it is loaded for.
    mem_wipe(buf, sizeof(buf));
    rsa_key_clear(&s->key);
    PktOut *out = lg_new(s, SSH1_CMSG_AUTH_RSA_RESPONSE);
    put_data(out, response, sizeof(response));
    lg_send(s, out);
    s->trivial = false;
    s->step = L_KEY_RESPONSE_REPLY;
    return LG_ON;
}

LgRun lg_key_response_reply(Ssh1LoginLayer *s)
{
    bool g;
    PktIn *pkt = lg_pop(s, &g);
    if (g)
        return LG_GONE;
    if (!pkt)
        return LG_WAIT;
    s->pktin = pkt;
    if (pkt->type == SSH1_SMSG_SUCCESS) {
        s->step = L_AUTHED;
        return LG_ON;
    }
    if (pkt->type != SSH1_SMSG_FAILURE)
        return lg_unexpected(s, "RSA authentication", pkt);
    if (lg_verbose(s))
        lg_print(s, "Failed to authenticate with our public key.\r\n");
    // tried_publickey remains set, so the next method is chosen rather than the same key again.
    s->step = L_CHOOSE;
    return LG_ON;
}

// ---- TIS and CryptoCard ----

LgRun lg_challenge_start(Ssh1LoginLayer *s, const ChallengeMethod *m)
{
    s->challenge_method = m;
    // From here a prompt answer is sent as this method's response. lg_choose sets the type back to
    // the password before it picks another method.
    s->pwpkt_type = m->response;
    log_event(s->ppl.logctx, m->requested);
    lg_send(s, lg_new(s, m->request));
    s->step = L_TIS_REPLY;
    return LG_ON;
}

LgRun lg_challenge_reply(Ssh1LoginLayer *s)
{
    const ChallengeMethod *m = s->challenge_method;
    bool g;
    PktIn *pkt = lg_pop(s, &g);
    if (g)
        return LG_GONE;
    if (!pkt)
        return LG_WAIT;
    s->pktin = pkt;
    if (pkt->type == SSH1_SMSG_FAILURE) {
        log_event(s->ppl.logctx, m->declined);
        // A refused TIS request is printed only to an interactive user, a refused CryptoCard
        // request to everyone; the event log has both.
        if (!m->only_interactive || seat_interactive(s->ppl.seat))
            lg_print(s, m->refused);
        (m == &tis_method ? s->tis_tried : s->ccard_tried) = true;
        s->step = L_CHOOSE;
        return LG_ON;
    }
    if (pkt->type != m->challenge)
        return lg_unexpected(s, m == &tis_method ? "TIS authentication"
                                                 : "CryptoCard authentication", pkt);
    ptrlen challenge = get_string(&pkt->src);
    if (!lg_parse_ok(pkt))
        return gone(ssh_fail_protocol(s->ppl.ssh, "%s", m->badly_formed));
    log_event(s->ppl.logctx, m->received);

    strbuf *inst = strbuf_new();
    put_data_ptrlen(inst, ptrlen_of(m->head));
    // The challenge is text chosen by the server, so it goes through the seat's control-character
    // filter when there is one. The head and tail lines are our own and bypass it.
    ByteSink *scc = seat_stripctrl_new(s->ppl.seat, &inst->sink, SIC_KI_PROMPTS);
    put_data_ptrlen(scc ? scc : &inst->sink, challenge);
    if (scc)
        stripctrl_free(scc);
    // Keeps the closing line on a line of its own. An empty challenge gets the line break too, and
    // testing the length first avoids reading before its start.
    if (!challenge.len || static_cast<const char *>(challenge.ptr)[challenge.len - 1] != '\n')
        put_data_ptrlen(inst, ptrlen_of("\r\n"));
    put_data_ptrlen(inst, ptrlen_of(m->tail));
    s->cur_prompt = lg_new_prompts(s, m->name, true);
    // Marks the instruction text as coming from the server, so that the seat can tell it from the
    // program's own prompts.
    s->cur_prompt->texts_from_server = true;
    s->cur_prompt->instruction = strbuf_release_text(inst);
    s->cur_prompt->show_instruction = true;
    prompts_add(s->cur_prompt, str_dup(m->prompt), false);
    s->step = L_TIS_PROMPT;
    return LG_ON;
}

// ---- password ----

LgRun lg_pw_start(Ssh1LoginLayer *s)
{
    // The password is the last method in the order, so when the server does not take it either,
    // nothing is left to try.
    if (!(s->supported_auths_mask & (1u << SSH1_AUTH_PASSWORD)))
        return gone(ssh_fail_local(s->ppl.ssh, "No supported authentication methods available"));
    s->cur_prompt = lg_new_prompts(s, "SSH password", true);
    s->cur_prompt->main_login = true;
    prompts_add(s->cur_prompt, str_printf("%s@%s's password: ", s->username, s->savedhost), false);
    s->step = L_PW_PROMPT;
    return LG_ON;
}

// The password packet, with camouflage IGNOREs or length padding as the server takes them.
void lg_send_password(Ssh1LoginLayer *s, const char *pw)
{
    size_t len = std::strlen(pw);
    int bugs = s->ppl.remote_bugs;
    // Challenge responses are sent in their plain form whatever the server's quirks; the other two
    // forms are for real passwords.
    if (s->pwpkt_type != SSH1_CMSG_AUTH_PASSWORD || (bugs & SSH1_BUG_NEEDS_PLAIN_PASSWORD)) {
        if (s->pwpkt_type == SSH1_CMSG_AUTH_PASSWORD)
            log_event(s->ppl.logctx, "Sending unpadded password");
        PktOut *pkt = lg_new(s, s->pwpkt_type);
        put_string(pkt, pw, len);
        lg_send(s, pkt);
    } else if (bugs & SSH1_BUG_CHOKES_ON_IGNORE) {
        log_event(s->ppl.logctx, "Sending length-padded password");
        // Rounds the password and its terminating zero up to a multiple of 64. A length of 10 or
        // 63 gives 64, while 64 gives 128 because the zero no longer fits.
        size_t padded = (len + 1 + SSH1_PASSWORD_PAD - 1) / SSH1_PASSWORD_PAD * SSH1_PASSWORD_PAD;
        strbuf *sb = strbuf_new_secret();
        put_data(sb, pw, len);
        // The zero ends the password inside the padded string; the random bytes after it only hide
        // the length.
        put_byte(sb, 0);
        unsigned char pad[SSH1_PASSWORD_PAD];
        // At most 63 bytes are needed, so pad is large enough: 53 for a length of 10, none for 63.
        random_read(pad, padded - len - 1);
        put_data(sb, pad, padded - len - 1);
        PktOut *pkt = lg_new(s, SSH1_CMSG_AUTH_PASSWORD);
        put_string(pkt, sb->s, sb->len);
        strbuf_free(sb);
        lg_send(s, pkt);
    } else {
        size_t bottom = len < 16 ? 0 : len / 8 * 8, top = len < 16 ? 15 : bottom + 7;
        for (size_t i = bottom; i <= top; i++) {
            if (i == len) {
                PktOut *pkt = lg_new(s, SSH1_CMSG_AUTH_PASSWORD);
                put_string(pkt, pw, len);
                lg_send(s, pkt);
                continue;
            }
            unsigned char junk[23];
            random_read(junk, i);
            PktOut *pkt = lg_new(s, SSH1_MSG_IGNORE);
            put_string(pkt, junk, i);
            lg_send(s, pkt);
        }
        log_event(s->ppl.logctx, "Sending password with camouflage packets");
    }
    // Challenge answers pass through here as well, so TIS and CryptoCard logins also stop being
    // trivial.
    s->trivial = false;
    log_event(s->ppl.logctx, "Sent password");
}

LgRun lg_pw_prompt(Ssh1LoginLayer *s)
{
    SeatPromptResult spr = lg_ask(s);
    if (spr.kind == SPRK_PENDING)
        return LG_WAIT;
    if (spr.kind != SPRK_ANSWERED)
        return lg_abandoned(s, spr, "password prompt");
    // The text still belongs to the prompt list, so it has to be sent before the list is freed.
    lg_send_password(s, prompt_result_text(s->cur_prompt->prompts[0]));
    lg_free_prompts(s);
    s->step = L_PW_REPLY;
    return LG_ON;
}

LgRun lg_pw_reply(Ssh1LoginLayer *s)
{
    bool g;
    PktIn *pkt = lg_pop(s, &g);
    if (g)
        return LG_GONE;
    if (!pkt)
        return LG_WAIT;
    s->pktin = pkt;
    if (pkt->type == SSH1_SMSG_FAILURE) {
        if (lg_verbose(s))
            lg_print(s, "Access denied\r\n");
        log_event(s->ppl.logctx, "Authentication refused");
        // Nothing marks the password as tried, so lg_choose asks for it again after a refusal.
        // Refused TIS and CryptoCard answers end up here too and lead to a new challenge.
        s->step = L_CHOOSE;
        return LG_ON;
    }
    if (pkt->type != SSH1_SMSG_SUCCESS)
        return lg_unexpected(s, "password authentication", pkt);
    s->step = L_AUTHED;
    return LG_ON;
}

// ---- the method loop ----

LgRun lg_choose(Ssh1LoginLayer *s)
{
    PktIn *pkt = s->pktin;
    // The reply is used up here. If a method then fails without hearing from the server, as with
    // an unloadable key file, the next call finds null and simply picks another method.
    s->pktin = nullptr;
    if (pkt && pkt->type == SSH1_SMSG_SUCCESS) {
        s->step = L_AUTHED;
        return LG_ON;
    }
    // Null and FAILURE both mean that authentication is still needed; anything else is a protocol
    // error.
    if (pkt && pkt->type != SSH1_SMSG_FAILURE)
        return gone(ssh_fail_protocol(s->ppl.ssh, "Unexpected packet received, type %d (%s)",
                                      pkt->type, ssh1_message_name(pkt->type)));
    // A challenge method may have left its own response type behind, and the password packet must
    // not go out under it.
    s->pwpkt_type = SSH1_CMSG_AUTH_PASSWORD;
    bool tis = conf_get_bool(s->conf, CONF_AuthTIS);
    // The order is fixed: agent, key file, TIS, CryptoCard, password. Each test skips a method
    // that is switched off, unsupported or already used up, and the password needs no test because
    // it comes last.
    if (!s->tried_agent && conf_get_bool(s->conf, CONF_TryAgent) && agent_exists())
        return lg_agent_start(s);
    if (s->privatekey_available && !s->tried_publickey)
        return lg_key_start(s);
    if (tis && (s->supported_auths_mask & (1u << SSH1_AUTH_TIS)) && !s->tis_tried)
        return lg_challenge_start(s, &tis_method);
    if (tis && (s->supported_auths_mask & (1u << SSH1_AUTH_CCARD)) && !s->ccard_tried)
        return lg_challenge_start(s, &ccard_method);
    return lg_pw_start(s);
}

LgRun lg_authed(Ssh1LoginLayer *s)
{
    // Catches a server that let the user in without asking for anything. If it answers the user
    // name with SUCCESS, lg_choose comes straight here with trivial still true, and the connection
    // is closed when the setting is on.
    if (conf_get_bool(s->conf, CONF_SshNoTrivialAuth) && s->trivial)
        return gone(ssh_fail_protocol(
            s->ppl.ssh,
            "Authentication was trivial! Abandoning session as specified in configuration."));
    log_event(s->ppl.logctx, "Authentication successful");
    if (!conf_get_bool(s->conf, CONF_Compression)) {
        s->step = L_DONE;
        return LG_ON;
    }
    log_event(s->ppl.logctx, "Requesting compression");
    PktOut *pkt = lg_new(s, SSH1_CMSG_REQUEST_COMPRESSION);
    put_uint32(pkt, SSH1_COMPRESSION_LEVEL);
    lg_send(s, pkt);
    s->step = L_COMPRESSION_REPLY;
    return LG_ON;
}

LgRun lg_compression_reply(Ssh1LoginLayer *s)
{
    bool g;
    PktIn *pkt = lg_pop(s, &g);
    if (g)
        return LG_GONE;
    if (!pkt)
        return LG_WAIT;
    // A refusal is not an error: the user is told and the login finishes. Both valid answers lead
    // to L_DONE.
    if (pkt->type == SSH1_SMSG_FAILURE) {
        log_event(s->ppl.logctx, "Server refused to enable compression");
        lg_print(s, "Server refused to compress\r\n");
    } else if (pkt->type != SSH1_SMSG_SUCCESS) {
        return lg_unexpected(s, "compression request", pkt);
    }
    s->step = L_DONE;
    return LG_ON;
}

LgRun lg_done(Ssh1LoginLayer *s)
{
    PacketProtocolLayer *next = s->successor_layer;
    // Ownership passes to the connection layer's new place. Without this reset lg_free would free
    // the successor along with the login layer.
    s->successor_layer = nullptr;
    // The flags have to be handed over before the replacement, because this layer must not be used
    // after it.
    ssh1_connection_set_flags(next, s->local_protoflags, s->remote_protoflags);
    ssh_ppl_replace(&s->ppl, next);
    return LG_GONE;
}

LgRun lg_step(Ssh1LoginLayer *s)
{
    switch (s->step) {
    case L_KEYS: return lg_keys(s);
    case L_HOSTKEY: return lg_hostkey(s);
    case L_CIPHER_WARN: return lg_cipher_warn(s);
    case L_ENC_REPLY: return lg_enc_reply(s);
    case L_USERNAME: return lg_username(s);
    case L_USERNAME_PROMPT: return lg_username_prompt(s);
    case L_USER_REPLY: return lg_user_reply(s);
    case L_CHOOSE: return lg_choose(s);
    case L_AGENT_LIST: return lg_agent_list(s);
    case L_AGENT_KEY: return lg_agent_key(s);
    case L_AGENT_OFFER_REPLY: return lg_agent_offer_reply(s);
    case L_AGENT_CHALLENGE: return lg_agent_challenge(s);
    case L_AGENT_RESPONSE_REPLY: return lg_agent_response_reply(s);
    case L_KEY_PASSPHRASE: return lg_key_passphrase(s);
    case L_KEY_OFFER_REPLY: return lg_key_offer_reply(s);
    case L_KEY_RESPONSE_REPLY: return lg_key_response_reply(s);
    case L_TIS_REPLY: return lg_challenge_reply(s);
    // The same course as the password prompt. lg_challenge_start has set pwpkt_type, so
    // lg_send_password sends the challenge response type, and lg_pw_reply handles the server's
    // verdict.
    case L_TIS_PROMPT: {
        SeatPromptResult spr = lg_ask(s);
        if (spr.kind == SPRK_PENDING)
            return LG_WAIT;
        if (spr.kind != SPRK_ANSWERED)
            return lg_abandoned(s, spr, "password prompt");
        lg_send_password(s, prompt_result_text(s->cur_prompt->prompts[0]));
        lg_free_prompts(s);
        s->step = L_PW_REPLY;
        return LG_ON;
    }
    case L_PW_PROMPT: return lg_pw_prompt(s);
    case L_PW_REPLY: return lg_pw_reply(s);
    case L_AUTHED: return lg_authed(s);
    case L_COMPRESSION_REPLY: return lg_compression_reply(s);
    case L_DONE: return lg_done(s);
    }
    // Not reached with a valid step; waiting is the harmless result for any other value.
    return LG_WAIT;
}

void lg_process_queue(PacketProtocolLayer *ppl)
{
    Ssh1LoginLayer *s = login_of(ppl);
    // Several steps can run in one call, for instance when a reply is already queued. The
    // condition looks only at the returned code, since the layer may be gone by then.
    while (lg_step(s) == LG_ON) {
    }
}

// ---- the table ----

void lg_free(PacketProtocolLayer *ppl)
{
    Ssh1LoginLayer *s = login_of(ppl);
    // Still set only if the login ended before the hand-over; the successor has then never been
    // put to use and goes with this layer.
    if (s->successor_layer)
        ssh_ppl_free(s->successor_layer);
    conf_destroy(s->conf);
    mem_free(s->savedhost);
    rsa_key_clear(&s->servkey);
    rsa_key_clear(&s->hostkey);
    rsa_key_clear(&s->key);
    if (s->rsabuf)
        mem_wipe_free(s->rsabuf, s->rsabuf_len);
    mem_wipe(s->session_key, sizeof(s->session_key));
    mem_free(s->username);
    lg_free_prompts(s);
    if (s->publickey_blob)
        strbuf_free(s->publickey_blob);
    mem_free(s->publickey_comment);
    // The pending query holds a pointer to this layer as its callback context, so it must be
    // cancelled before the layer is freed.
    if (s->agent_query)
        agent_query_cancel(s->agent_query);
    if (s->agent_response)
        strbuf_free(s->agent_response);
    lg_agent_keys_free(s);
    mp_free(s->challenge);
    mem_free(s);
}

void lg_special_cmd(PacketProtocolLayer *ppl, int code, int)
{
    Ssh1LoginLayer *s = login_of(ppl);
    // Keepalives are sent as empty IGNORE packets, and left out for servers known to choke on
    // those. Other codes are dropped during login.
    if ((code == SS_NOP || code == SS_PING) && !(ppl->remote_bugs & SSH1_BUG_CHOKES_ON_IGNORE)) {
        PktOut *pkt = lg_new(s, SSH1_MSG_IGNORE);
        put_string_cstr(pkt, "");
        lg_send(s, pkt);
    }
}

void lg_reconfigure(PacketProtocolLayer *ppl, Conf *conf)
{
    Ssh1LoginLayer *s = login_of(ppl);
    // Only the successor learns of the new settings. The login itself carries on with the copy it
    // was created with.
    if (s->successor_layer)
        ssh_ppl_reconfigure(s->successor_layer, conf);
}

const PplVtable ssh1_login_vtable = {
    .free = lg_free,
    .process_queue = lg_process_queue,
    .get_specials = ssh1_add_ignore_special,
    .special_cmd = lg_special_cmd,
    .reconfigure = lg_reconfigure,
    .queued_data_size = ssh_ppl_default_queued_data_size,
    .final_output = nullfunc,
    .name = nullptr,
};

}  // namespace

PacketProtocolLayer *ssh1_login_new(Conf *conf, const char *host, int port,
                                    PacketProtocolLayer *successor_layer)
{
    Ssh1LoginLayer *s = mem_new_array<Ssh1LoginLayer>(1);
    // lg_free and several steps test fields for null or zero before anything has set them, so the
    // whole structure must start cleared.
    std::memset(static_cast<void *>(s), 0, sizeof(*s));
    ssh_ppl_init(&s->ppl, &ssh1_login_vtable);
    s->conf = conf_copy(conf);
    s->savedhost = str_dup(host);
    s->savedport = port;
    s->successor_layer = successor_layer;
    // The one flag that starts true: a login counts as trivial until a step sends proof of
    // identity.
    s->trivial = true;
    s->step = L_KEYS;
    return &s->ppl;
}
