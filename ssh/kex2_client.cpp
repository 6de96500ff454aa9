// The client's half of each SSH-2 key-exchange method, and the checks of the server's host key
// at the end of every exchange.
#include <cstring>

#include "crypto/cipher.h"
#include "crypto/dh.h"
#include "crypto/hash.h"
#include "crypto/kex.h"
#include "crypto/key_lookup.h"
#include "crypto/mpint.h"
#include "crypto/random.h"
#include "crypto/rsa.h"
#include "crypto/ssh_key.h"
#include "logging/logging.h"
#include "proxy/interactor.h"
#include "settings/storage.h"
#include "ssh/ssh.h"
#include "ssh/ssh_common.h"
#include "ssh/ssh_msg.h"
#include "ssh/transport2_internal.h"
#include "ssh/hostkey_verify.h"
#include "utils/fatal.h"
#include "utils/hostkey_text.h"
#include "utils/memory.h"
#include "utils/seat.h"
#include "utils/strbuf.h"

namespace {

// Runs the client's half of an SSH-2 key exchange as a state machine that is re-entered when a
// packet or a prompt answer may have arrived. ssh2_kex_client starts the negotiated method, gives
// each incoming packet to the handler for the current state, and passes a completed method to
// finish_exchange, which checks the host key's signature. The handlers keep the shared secret,
// host key and signature in the Ssh2Transport, so progress survives a return to the caller.
// KEX_GONE means the transport must not be touched again. ssh2_kex_clear drops the per-exchange
// values before the state goes back to KS_START.
enum KexState : int {
    KS_START = 0,
    KS_GEX_WAIT_GROUP,
    KS_DH_WAIT_REPLY,
    KS_ECDH_WAIT_REPLY,
    KS_RSA_WAIT_PUBKEY,
    KS_RSA_WAIT_DONE,
    KS_WAIT_HOSTKEY_ANSWER,
};

// Tells the packet log which method is running, because the same message numbers stand for
// different messages in different methods. pls may be null, and then there is nothing to record.
void set_kexctx(Ssh2Transport *t, int ctx)
{
    if (t->ppl.bpp->pls)
        t->ppl.bpp->pls->kexctx = ctx;
}

void set_busy(Ssh2Transport *t, int status)
{
    seat_set_busy_status(t->ppl.seat, status);
}

// Reads back the context that set_kexctx stored, so that the message is named as the running
// method understands it; without log settings the neutral contexts serve. fmt must take the type
// number and then the name. The connection is closed here, so callers return at once.
KexRun fail_unexpected(Ssh2Transport *t, const char *fmt, PktIn *pkt)
{
    int kexctx = t->ppl.bpp->pls ? t->ppl.bpp->pls->kexctx : SSH2_PKTCTX_NOKEX;
    int authctx = t->ppl.bpp->pls ? t->ppl.bpp->pls->authctx : SSH2_PKTCTX_NOAUTH;
    ssh_fail_protocol(t->ppl.ssh, fmt, pkt->type, ssh2_message_name(kexctx, authctx, pkt->type))
        .done();
    return KEX_GONE;
}

KexRun fail(SshGone gone)
{
    gone.done();
    return KEX_GONE;
}

// The cipher strength the exchange should match: the larger real key length in bits.
size_t cipher_strength(const Ssh2Transport *t)
{
    // A direction with no cipher counts as 0 bits. With 128 bits one way and 256 the other the
    // result is 256, so the weaker direction does not pull the requested group size down.
    size_t cs = t->choice.cs.cipher ? t->choice.cs.cipher->real_keybits : 0;
    size_t sc = t->choice.sc.cipher ? t->choice.sc.cipher->real_keybits : 0;
    return cs > sc ? cs : sc;
}

// Takes the host key blob of a reply: kept for the hash, and the key made from it.
void take_host_key(Ssh2Transport *t, ptrlen blob)
{
    if (t->hostkey_blob_now)
        strbuf_free(t->hostkey_blob_now);
    t->hostkey_blob_now = strbuf_from_ptrlen(blob);
    if (t->hkey)
        ssh_key_free(t->hkey);
    // hkey can end up null, for want of an algorithm or because no key could be made from the
    // blob. finish_exchange refuses that case for every method, so the handlers need not test it.
    t->hkey = t->hostkey_alg ? ssh_key_new_pub(t->hostkey_alg, blob) : nullptr;
}

void take_signature(Ssh2Transport *t, ptrlen sig)
{
    if (t->sigdata)
        strbuf_free(t->sigdata);
    t->sigdata = strbuf_from_ptrlen(sig);
}

// Shared by the fixed groups and group exchange. dh_ctx, kex_init_type and kex_reply_type must be
// set beforehand, the last because dh_reply compares the answer's type with it. The public value
// stays in dh_e for the exchange hash.
KexRun dh_send_init(Ssh2Transport *t)
{
    set_busy(t, BUSY_CPU);
    t->dh_e = mp_copy(dh_make_public(t->dh_ctx));
    PktOut *pkt = ssh_bpp_new_pktout(t->ppl.bpp, t->kex_init_type);
    mp_put_ssh2(pkt, t->dh_e);
    pq_push(t->ppl.out_pq, pkt);
    set_busy(t, BUSY_WAITING);
    t->kex_state = KS_DH_WAIT_REPLY;
    return KEX_WAITING;
}

KexRun start_method(Ssh2Transport *t)
{
    const kex_alg *kex = t->choice.kex;
    LogContext *log = t->ppl.logctx;
    switch (kex->main_type) {
    case KEXTYPE_DH:
        if (dh_kex_is_gex(kex)) {
            set_kexctx(t, SSH2_PKTCTX_DHGEX);
            log_event(log, "Doing Diffie-Hellman group exchange");
            // Kept in the transport because dh_reply must hash the same number that is requested
            // here.
            t->pbits = dh_gex_preferred_bits(cipher_strength(t), kex->hash->hlen);
            PktOut *pkt;
            // The old request carries just the preferred size, the newer one minimum, preferred
            // and maximum. dh_reply tests the same flag, as the hash has to cover exactly the
            // sizes that were sent.
            if (t->ppl.remote_bugs & SSH2_BUG_OLD_GEX) {
                pkt = ssh_bpp_new_pktout(t->ppl.bpp, SSH2_MSG_KEX_DH_GEX_REQUEST_OLD);
                put_uint32(pkt, static_cast<uint32_t>(t->pbits));
            } else {
                pkt = ssh_bpp_new_pktout(t->ppl.bpp, SSH2_MSG_KEX_DH_GEX_REQUEST);
                put_uint32(pkt, DH_GEX_MIN_BITS);
                put_uint32(pkt, static_cast<uint32_t>(t->pbits));
                put_uint32(pkt, DH_GEX_MAX_BITS);
            }
            pq_push(t->ppl.out_pq, pkt);
            t->kex_state = KS_GEX_WAIT_GROUP;
            return KEX_WAITING;
        }
        set_kexctx(t, SSH2_PKTCTX_DHGROUP);
        t->dh_ctx = dh_ctx_new_group(kex);
        log_event_fmt(log,
                      "Doing Diffie-Hellman key exchange using %d-bit modulus and hash %s with "
                      "standard group \"%s\"",
                      static_cast<int>(dh_modulus_bits(t->dh_ctx)), kex->hash->text_name,
                      kex->group_name);
        t->kex_init_type = SSH2_MSG_KEXDH_INIT;
        t->kex_reply_type = SSH2_MSG_KEXDH_REPLY;
        return dh_send_init(t);

    case KEXTYPE_ECDH: {
        set_kexctx(t, kex->ecdh_vt->packet_name_context);
        char *desc = kex->ecdh_vt->description(kex);
        log_event_fmt(log, "Doing %s, using hash %s", desc, kex->hash->text_name);
        mem_free(desc);
        t->ecdh = ecdh_key_new(kex, false);
        PktOut *pkt = ssh_bpp_new_pktout(t->ppl.bpp, SSH2_MSG_KEX_ECDH_INIT);
        strbuf *pub = strbuf_new();
        ecdh_key_getpublic(t->ecdh, &pub->sink);
        put_string_ptrlen(pkt, ptrlen_of(pub));
        strbuf_free(pub);
        pq_push(t->ppl.out_pq, pkt);
        t->kex_state = KS_ECDH_WAIT_REPLY;
        return KEX_WAITING;
    }

    case KEXTYPE_RSA:
        set_kexctx(t, SSH2_PKTCTX_RSAKEX);
        log_event_fmt(log, "Doing RSA key exchange with hash %s", kex->hash->text_name);
        // In this method the server speaks first, with its RSA key, so nothing is sent here.
        t->kex_state = KS_RSA_WAIT_PUBKEY;
        return KEX_WAITING;

    default:
        return fail(ssh_fail_local(t->ppl.ssh, "GSSAPI key exchange is not available"));
    }
}

// Both numbers are read before the error check, and leftover bytes count as malformed too. On
// refusal p and g are freed here; on success they stay in the transport, where dh_reply hashes
// them and ssh2_kex_clear frees them.
KexRun gex_group(Ssh2Transport *t, PktIn *pkt)
{
    if (pkt->type != SSH2_MSG_KEX_DH_GEX_GROUP)
        return fail_unexpected(
            t, "Received unexpected packet when expecting Diffie-Hellman group, type %d (%s)",
            pkt);
    mp_int *p = mp_get_ssh2(&pkt->src);
    mp_int *g = mp_get_ssh2(&pkt->src);
    bool bad = get_err(&pkt->src) || get_avail(&pkt->src);
    const char *why = bad ? nullptr : dh_check_gex_group(p, g, DH_GEX_MIN_BITS, DH_GEX_MAX_BITS);
    if (bad || why) {
        mp_free(p);
        mp_free(g);
        if (bad)
            return fail(ssh_fail_protocol(t->ppl.ssh, "Unable to parse Diffie-Hellman group packet"));
        return fail(ssh_fail_protocol(t->ppl.ssh,
                                      "Diffie-Hellman group from server failed validation: %s",
                                      why));
    }
    t->dh_ctx = dh_ctx_new_gex(p, g);
    t->dh_p = p;
    t->dh_g = g;
    log_event_fmt(t->ppl.logctx,
                  "Doing Diffie-Hellman key exchange using %d-bit modulus and hash %s with a "
                  "server-supplied group",
                  static_cast<int>(dh_modulus_bits(t->dh_ctx)), t->choice.kex->hash->text_name);
    t->kex_init_type = SSH2_MSG_KEX_DH_GEX_INIT;
    t->kex_reply_type = SSH2_MSG_KEX_DH_GEX_REPLY;
    return dh_send_init(t);
}

KexRun dh_reply(Ssh2Transport *t, PktIn *pkt)
{
    if (pkt->type != t->kex_reply_type)
        return fail_unexpected(
            t, "Received unexpected packet when expecting Diffie-Hellman reply, type %d (%s)",
            pkt);
    set_busy(t, BUSY_CPU);
    ptrlen blob = get_string(&pkt->src);
    t->dh_f = mp_get_ssh2(&pkt->src);
    ptrlen sig = get_string(&pkt->src);
    if (get_err(&pkt->src) || get_avail(&pkt->src))
        return fail(ssh_fail_protocol(t->ppl.ssh, "Unable to parse Diffie-Hellman reply packet"));
    take_host_key(t, blob);
    take_signature(t, sig);
    // The server's value has to pass before it is combined with our private exponent: a degenerate
    // value such as 1 would make the secret 1 whatever our exponent is.
    if (const char *why = dh_check_peer_value(t->dh_ctx, t->dh_f))
        return fail(
            ssh_fail_protocol(t->ppl.ssh, "Diffie-Hellman reply failed validation: %s", why));
    mp_int *k = dh_shared_secret(t->dh_ctx, t->dh_f);
    mp_put_ssh2(&t->kex_shared_secret->sink, k);
    mp_free(k);
    set_busy(t, BUSY_NOT);

    // Both sides must hash the same fields in the same order, or the signature check in
    // finish_exchange fails. The host key comes first, then for group exchange the sizes, p and g,
    // then the two public values.
    ssh2_exhash_string(t, "K_S", blob);
    if (dh_kex_is_gex(t->choice.kex)) {
        if (!(t->ppl.remote_bugs & SSH2_BUG_OLD_GEX))
            ssh2_exhash_uint32(t, "min", DH_GEX_MIN_BITS);
        ssh2_exhash_uint32(t, "n", static_cast<uint32_t>(t->pbits));
        if (!(t->ppl.remote_bugs & SSH2_BUG_OLD_GEX))
            ssh2_exhash_uint32(t, "max", DH_GEX_MAX_BITS);
        ssh2_exhash_mpint(t, "p", t->dh_p);
        ssh2_exhash_mpint(t, "g", t->dh_g);
    }
    ssh2_exhash_mpint(t, "e", t->dh_e);
    ssh2_exhash_mpint(t, "f", t->dh_f);
    return KEX_FINISHED;
}

KexRun ecdh_reply(Ssh2Transport *t, PktIn *pkt)
{
    if (pkt->type != SSH2_MSG_KEX_ECDH_REPLY)
        return fail_unexpected(
            t, "Received unexpected packet when expecting ECDH reply, type %d (%s)", pkt);
    ptrlen blob = get_string(&pkt->src);
    ptrlen remote = get_string(&pkt->src);
    ptrlen sig = get_string(&pkt->src);
    if (get_err(&pkt->src) || get_avail(&pkt->src))
        return fail(ssh_fail_protocol(t->ppl.ssh, "Unable to parse ECDH reply packet"));
    take_host_key(t, blob);
    take_signature(t, sig);
    ssh2_exhash_string(t, "K_S", blob);
    strbuf *pub = strbuf_new();
    ecdh_key_getpublic(t->ecdh, &pub->sink);
    ssh2_exhash_string(t, "Q_C", ptrlen_of(pub));
    strbuf_free(pub);
    ssh2_exhash_string(t, "Q_S", remote);
    if (!ecdh_key_getkey(t->ecdh, remote, &t->kex_shared_secret->sink))
        return fail(
            ssh_fail_protocol(t->ppl.ssh, "Received invalid elliptic curve point in ECDH reply"));
    return KEX_FINISHED;
}

// The client alone chooses the secret K and sends it encrypted under the server's RSA key. The
// host key arrives here but its signature comes later, in the packet rsa_done handles.
KexRun rsa_pubkey(Ssh2Transport *t, PktIn *pkt)
{
    if (pkt->type != SSH2_MSG_KEXRSA_PUBKEY)
        return fail_unexpected(
            t, "Received unexpected packet when expecting RSA public key, type %d (%s)", pkt);
    ptrlen blob = get_string(&pkt->src);
    ptrlen rsablob = get_string(&pkt->src);
    if (get_err(&pkt->src) || get_avail(&pkt->src) ||
        !(t->rsa_kex_key = rsa_kex_key_from_blob(rsablob)))
        return fail(ssh_fail_protocol(t->ppl.ssh, "Unable to parse RSA public key packet"));
    take_host_key(t, blob);
    const kex_alg *kex = t->choice.kex;
    size_t klen = rsa_kex_key_bits(t->rsa_kex_key);
    uint32_t minklen = static_cast<const RsaKexExtra *>(kex->extra)->minklen;
    if (klen < minklen)
        return fail(ssh_fail_protocol(
            t->ppl.ssh, "Server sent %d-bit RSA key, less than the minimum size %d for %s key exchange",
            static_cast<int>(klen), static_cast<int>(minklen), kex->name));
    size_t hlen = kex->hash->hlen;
    // Keeps the unsigned subtraction below from wrapping and leaves nbits at least 1.
    VT_ASSERT(klen > 2 * 8 * hlen + 49);
    // K in wire form has to fit one OAEP block. With a 2048-bit key and a 32-byte hash, nbits is
    // 2048 - 512 - 49 = 1487; that takes 186 bytes plus a 4-byte length, 190 in all, exactly the
    // OAEP limit of 256 - 2 * 32 - 2.
    size_t nbits = klen - 2 * 8 * hlen - 49;

    // K has exactly nbits bits.
    mp_int *k = mp_random_bits(nbits - 1, random_read);
    // The random part is below 2^(nbits - 1), so adding that power sets the top bit without a
    // carry.
    mp_int *top = mp_power_of_2(nbits - 1);
    mp_int *kk = mp_add(k, top);
    mp_free(k);
    mp_free(top);
    strbuf *kwire = strbuf_new_secret();
    mp_put_ssh2(&kwire->sink, kk);
    mp_put_ssh2(&t->kex_shared_secret->sink, kk);
    mp_free(kk);
    strbuf *secret = rsa_kex_encrypt_oaep(t->rsa_kex_key, kex->hash, ptrlen_of(kwire));
    strbuf_free(kwire);

    PktOut *out = ssh_bpp_new_pktout(t->ppl.bpp, SSH2_MSG_KEXRSA_SECRET);
    put_string_ptrlen(out, ptrlen_of(secret));
    pq_push(t->ppl.out_pq, out);

    ssh2_exhash_string(t, "K_S", blob);
    ssh2_exhash_string(t, "K_T", rsablob);
    // The hash covers the encrypted secret as it was sent, not K itself, so the buffer has to live
    // until here.
    ssh2_exhash_string(t, "secret", ptrlen_of(secret));
    strbuf_free(secret);
    t->kex_state = KS_RSA_WAIT_DONE;
    return KEX_WAITING;
}

KexRun rsa_done(Ssh2Transport *t, PktIn *pkt)
{
    if (pkt->type != SSH2_MSG_KEXRSA_DONE)
        return fail_unexpected(
            t, "Received unexpected packet when expecting RSA kex signature, type %d (%s)", pkt);
    ptrlen sig = get_string(&pkt->src);
    if (get_err(&pkt->src) || get_avail(&pkt->src))
        return fail(ssh_fail_protocol(t->ppl.ssh, "Unable to parse RSA kex signature"));
    take_signature(t, sig);
    return KEX_FINISHED;
}

void log_fingerprint(Ssh2Transport *t, const char *heading)
{
    char **fps = key_all_fingerprints(t->hkey);
    log_event(t->ppl.logctx, heading);
    log_event(t->ppl.logctx, fps[fingerprint_default_type(fps)]);
    fingerprints_free(fps);
}

// Keeps the key that repeat exchanges are compared with. The blob is made from the key, not copied
// from the packet, so both sides of the comparison in finish_exchange come from the same encoder.
void save_host_key(Ssh2Transport *t)
{
    if (t->hostkey_blob)
        strbuf_free(t->hostkey_blob);
    t->hostkey_blob = strbuf_new();
    ssh_key_public_blob(t->hkey, &t->hostkey_blob->sink);
}

// The end of every exchange, up to the host-key question.
KexRun finish_exchange(Ssh2Transport *t)
{
    // The hash must be complete first, since it is what the signature covers. The signature is
    // checked before the user is asked or a key is stored, so a key the server cannot sign with
    // gets no further.
    ssh2_transport_finish_exchange_hash(t);
    if (!t->hkey)
        return fail(ssh_fail_protocol(t->ppl.ssh, "Server's host key is invalid"));
    if (!ssh_key_verify(t->hkey, ptrlen_of(t->sigdata),
                        ptrlen_make(t->exchange_hash, t->exchange_hash_len)))
        return fail(ssh_fail_protocol(t->ppl.ssh, "Signature from server's host key is invalid"));
    t->keystr = ssh_key_cache_str(t->hkey);

    // In the first exchange the answer may be in spr at once or come later through the callback.
    // Both cases use the same state and are settled in ssh2_kex_client, so KEX_WAITING is returned
    // even when nothing is pending.
    if (!t->got_session_id) {
        HostKeyCheckParams p = {
            .logctx = t->ppl.logctx,
            .seat = interactor_announce(t->ppl.interactor),
            .conf = t->conf,
            .host = t->savedhost,
            .port = t->savedport,
            .key = t->hkey,
            .host_cas = t->host_cas,
            .uncached_rows = t->uncert_rows,
            .n_uncached = t->n_uncert,
        };
        t->spr = hostkey_check_first(&p, &t->cert_by_cache,
                                     ssh2_transport_prompt_answered, t);
        t->kex_state = KS_WAIT_HOSTKEY_ANSWER;
        return KEX_WAITING;
    }

    // An exchange run to learn a further type of host key: the key is stored without a question,
    // and it replaces the saved one, so later exchanges are compared with it.
    if (t->cross_certifying) {
        VT_ASSERT(ssh_key_alg(t->hkey) == t->cross_certifying);
        log_fingerprint(t, "Storing additional host key for this host:");
        store_host_key(t->ppl.seat, t->savedhost, t->savedport, ssh_key_cache_id(t->hkey),
                       t->keystr);
        save_host_key(t);
        t->cross_certifying = nullptr;
        // The new type is now known.
        for (int i = 0; i < t->n_uncert; i++)
            if (ssh2_hostkey_rows[t->uncert_rows[i]].alg == ssh_key_alg(t->hkey)) {
                // The last entry fills the gap, so order is not kept: with rows 3, 5, 7, 9 and 5
                // matching, the list becomes 3, 9, 7 and n_uncert 3.
                t->uncert_rows[i] = t->uncert_rows[--t->n_uncert];
                break;
            }
    } else {
        strbuf *blob = strbuf_new();
        ssh_key_public_blob(t->hkey, &blob->sink);
        bool same = t->hostkey_blob && ptrlen_equal(ptrlen_of(blob), ptrlen_of(t->hostkey_blob));
        strbuf_free(blob);
        if (!same)
            return fail(ssh_fail_local(t->ppl.ssh, "Host key was different in repeat key exchange"));
    }
    return KEX_FINISHED;
}

}  // namespace

// Frees what belongs to one exchange. The pointers are nulled because take_host_key and
// take_signature free whatever they find there. hostkey_blob is left alone, as repeat exchanges
// are compared with it, and resetting kex_state is up to the caller.
void ssh2_kex_clear(Ssh2Transport *t)
{
    if (t->dh_ctx)
        dh_ctx_free(t->dh_ctx);
    mp_free(t->dh_e);
    mp_free(t->dh_f);
    mp_free(t->dh_p);
    mp_free(t->dh_g);
    if (t->ecdh)
        ecdh_key_free(t->ecdh);
    if (t->rsa_kex_key)
        rsa_kex_key_free(t->rsa_kex_key);
    if (t->hkey)
        ssh_key_free(t->hkey);
    mem_free(t->keystr);
    if (t->hostkey_blob_now)
        strbuf_free(t->hostkey_blob_now);
    if (t->sigdata)
        strbuf_free(t->sigdata);
    t->dh_ctx = nullptr;
    t->dh_e = t->dh_f = t->dh_p = t->dh_g = nullptr;
    t->ecdh = nullptr;
    t->rsa_kex_key = nullptr;
    t->hkey = nullptr;
    t->keystr = nullptr;
    t->hostkey_blob_now = t->sigdata = nullptr;
}

KexRun ssh2_kex_client(Ssh2Transport *t)
{
    for (;;) {
        KexRun r;
        if (t->kex_state == KS_START) {
            r = start_method(t);
        } else if (t->kex_state == KS_WAIT_HOSTKEY_ANSWER) {
            if (t->spr.kind == SPRK_PENDING)
                return KEX_WAITING;
            // The refusal has already closed the connection, so not even the exchange's own values
            // are cleared here.
            if (hostkey_check_answered(t->ppl.ssh, t->spr, t->cert_by_cache))
                return KEX_GONE;
            // Has to come before ssh2_kex_clear, which frees hkey.
            save_host_key(t);
            ssh2_kex_clear(t);
            t->kex_state = KS_START;
            return KEX_FINISHED;
        } else {
            bool gone;
            PktIn *pkt = ssh2_transport_pop(t, &gone);
            if (gone)
                return KEX_GONE;
            if (!pkt)
                return KEX_WAITING;
            switch (t->kex_state) {
            case KS_GEX_WAIT_GROUP:
                r = gex_group(t, pkt);
                break;
            case KS_DH_WAIT_REPLY:
                r = dh_reply(t, pkt);
                break;
            case KS_ECDH_WAIT_REPLY:
                r = ecdh_reply(t, pkt);
                break;
            case KS_RSA_WAIT_PUBKEY:
                r = rsa_pubkey(t, pkt);
                break;
            case KS_RSA_WAIT_DONE:
                r = rsa_done(t, pkt);
                break;
            default:
                consistency_stop("key exchange in no known state");
            }
        }
        if (r == KEX_GONE)
            return r;
        // The method's own messages are done, but finish_exchange may answer KEX_WAITING because
        // of the host-key question. The values must then stay, so they are cleared here just when
        // it too reports KEX_FINISHED.
        if (r == KEX_FINISHED) {
            r = finish_exchange(t);
            if (r == KEX_GONE)
                return r;
            if (r == KEX_FINISHED) {
                ssh2_kex_clear(t);
                t->kex_state = KS_START;
                return r;
            }
        }
        // Waiting: go round while a packet or answer is already there.
        if (t->kex_state == KS_WAIT_HOSTKEY_ANSWER ? t->spr.kind == SPRK_PENDING
                                                   : !pq_peek(t->ppl.in_pq))
            return KEX_WAITING;
    }
}
