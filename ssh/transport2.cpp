// The client side of the SSH-2 transport: every key exchange, the keys it gives the packet
// layer, the higher layer's packets between exchanges, re-keying and strict key exchange.
#include <cstring>

#include "crypto/cipher.h"
#include "crypto/hash.h"
#include "crypto/kex.h"
#include "crypto/mac.h"
#include "crypto/mpint.h"
#include "crypto/random.h"
#include "crypto/ssh_key.h"
#include "logging/logging.h"
#include "proxy/backend.h"
#include "proxy/interactor.h"
#include "ssh/compression.h"
#include "ssh/kexinit.h"
#include "ssh/ssh.h"
#include "ssh/ssh_common.h"
#include "ssh/ssh_layers.h"
#include "ssh/ssh_msg.h"
#include "ssh/transport2.h"
#include "ssh/transport2_internal.h"
#include "ssh/hostkey_verify.h"
#include "ssh/kex_questions.h"
#include "settings/storage.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/seat.h"
#include "utils/str.h"
#include "utils/strbuf.h"
#include "utils/timing.h"
#include "utils/tree234.h"

namespace {

// Minutes beyond which a timer delay in milliseconds would overflow an int.
constexpr int REKEY_MINUTES_LIMIT = 35792;
// Stands in for a negative or too large setting. Zero is not replaced, because it turns timed
// re-keying off.
constexpr int REKEY_TIME_DEFAULT = 60;

Ssh2Transport *tr_of(PacketProtocolLayer *ppl)
{
    return VT_CONTAINER_OF(ppl, Ssh2Transport, ppl);
}

// A result of zero means no data limit; see reset_direction.
uint32_t rekey_bytes_of(Conf *conf)
{
    return parse_size_suffix(conf_get_str(conf, CONF_RekeyBytes));
}

// The largest value let through is 35791, which gives 2147460000 ms and still fits an int; 35792
// would give 2147520000 and does not. Zero passes unchanged, so callers test for it themselves.
int rekey_minutes(Conf *conf)
{
    int m = conf_get_int(conf, CONF_RekeyTime);
    return m < 0 || m >= REKEY_MINUTES_LIMIT ? REKEY_TIME_DEFAULT : m;
}

// Orders by address: an algorithm is known by its table object, and the Terrapin marker by its own
// address, so both kinds of key can share one tree.
int weak_cmp(void *a, void *b)
{
    return a < b ? -1 : a > b ? 1 : 0;
}

// The marker of the Terrapin question in the asked-about tree.
const char terrapin_marker = 0;

// Starts a fresh count for one direction. A limit of zero leaves running false, which lower_limit
// takes as nothing to count.
void reset_direction(TransferDirection *d, uint32_t max_data_size)
{
    d->running = max_data_size != 0;
    d->remaining = max_data_size;
    d->expired = false;
}

void transport_rekey_timer(void *ctx, uint32_t expiry);

// After a GSSAPI key exchange: the shorter GssapiRekey interval, brought forward when the
// security context would run out first.
int gss_rekey_delay(Ssh2Transport *t, int rekey_mins, int ms)
{
    int gss_mins = ssh2_gss_rekey_minutes(t->conf);
    if (gss_mins == 0)
        return ms;
    if (gss_mins < rekey_mins)
        ms = gss_mins * 60 * 1000;
    if ((t->gss_status & GSS_KEX_CAPABLE) && !(t->gss_status & GSS_CTXT_EXPIRES)) {
        // With a GSSAPI interval of 2 minutes and a normal one of 60, shorter is 120 seconds. A
        // lifetime of 125 seconds leaves only 5 to spare, so the delay drops from 120000 to 110000
        // ms. The signed type keeps a lifetime below shorter as a negative difference.
        long shorter = (gss_mins < rekey_mins ? gss_mins : rekey_mins) * 60L;
        if (static_cast<long>(t->gss_ctxt_lifetime) - shorter < 10)
            ms -= 10 * 1000;
    }
    return ms;
}

// Arms the timer for the next re-key; a setting of zero arms none.
void schedule_rekey(Ssh2Transport *t)
{
    int minutes = conf_get_int(t->conf, CONF_RekeyTime);
    if (minutes == 0)
        return;
    int ms = rekey_minutes(t->conf) * 60 * 1000;
    if (t->gss_kex_used)
        ms = gss_rekey_delay(t, rekey_minutes(t->conf), ms);
    // Remembering the expiry is what lets transport_rekey_timer tell this timer from earlier ones
    // that are still pending.
    t->next_rekey = schedule_timer(ms, transport_rekey_timer, t);
}

// Decides whether a timer that has fired calls for a re-key. It only sets the class and reason and
// queues the callback; the exchange itself starts when process_queue next reaches TS_IDLE.
void transport_rekey_timer(void *ctx, uint32_t expiry)
{
    Ssh2Transport *t = static_cast<Ssh2Transport *>(ctx);
    // A timer overtaken by a later schedule carries another expiry and is dropped. One that fires
    // during an exchange is dropped too, as the end of the exchange schedules afresh.
    if (t->kex_in_progress || expiry != t->next_rekey)
        return;
    if (conf_get_int(t->conf, CONF_RekeyTime) == 0)
        return;
    // Unsigned subtraction keeps the elapsed time right when the clock value wraps round.
    uint32_t elapsed = timing_clock_now() - t->last_rekey;
    uint32_t limit = static_cast<uint32_t>(rekey_minutes(t->conf)) * 60000u;
    // Half a minute of slack lets a timer that fires a little early still count. For 60 minutes
    // the limit is 3600000 ms, so a re-key is due from 3570001 ms. The shorter GSSAPI timer
    // normally falls through to the credential check below.
    if (elapsed + 30000u > limit) {
        t->rekey_class = RK_NORMAL;
        t->rekey_reason = "timeout";
        queue_idempotent_callback(&t->ppl.ic_process_queue);
        return;
    }
    if (conf_get_int(t->conf, CONF_GssapiRekey)) {
        ssh2_transport_gss_status_check(t, false);
        // Re-keys early only when a GSSAPI exchange is possible, is not marked as likely to fail,
        // and there is a cause: new credentials or a context about to expire.
        if ((t->gss_status & GSS_KEX_CAPABLE) && !(t->gss_status & GSS_CTXT_MAYFAIL) &&
            (t->gss_status & (GSS_CRED_UPDATED | GSS_CTXT_EXPIRES))) {
            t->rekey_class = RK_GSS_UPDATE;
            t->rekey_reason = "GSS credentials updated";
            queue_idempotent_callback(&t->ppl.ic_process_queue);
            return;
        }
    }
    // Nothing was due, so the timer has to be armed again or timed re-keying would stop here.
    schedule_rekey(t);
}

// Moves what the higher layer queued to the packet layer; true when there was any.
bool move_higher_output(Ssh2Transport *t)
{
    bool any = false;
    while (PktOut *pkt = pq_pop(&t->pq_out_higher)) {
        pq_push(t->ppl.out_pq, pkt);
        any = true;
    }
    return any;
}

// Used wherever the higher layer's packets may go out. The backlog is reported only when something
// moved, since only then has the amount held back changed.
void release_higher_output(Ssh2Transport *t)
{
    if (move_higher_output(t))
        ssh_report_backlog(t->ppl.ssh);
}

// The pointers are nulled so that this can run again, from the next build_kexinit or from
// teardown, without a double free.
void free_kexinits(Ssh2Transport *t)
{
    if (t->outgoing_kexinit)
        strbuf_free(t->outgoing_kexinit);
    if (t->incoming_kexinit)
        strbuf_free(t->incoming_kexinit);
    t->outgoing_kexinit = t->incoming_kexinit = nullptr;
}

// Frees what the transport owns, including the higher layer. The transfer statistics and the
// GSSAPI state are only borrowed and are left alone.
void ssh2_transport_free(PacketProtocolLayer *ppl)
{
    Ssh2Transport *t = tr_of(ppl);
    // Held packets still go out; the back end is being torn down, so no backlog report.
    if (t->ppl.out_pq)
        move_higher_output(t);
    thc_free(t->thc);
    // The higher layer goes before the two queues it was given in ssh2_transport_new, so they
    // outlive it.
    if (t->higher)
        ssh_ppl_free(t->higher);
    pq_in_clear(&t->pq_in_higher);
    pq_out_clear(&t->pq_out_higher);
    // Cancels timers that carry t as their context; one firing later would use freed memory.
    expire_timer_context(t);
    ssh2_kex_clear(t);
    free_kexinits(t);
    if (t->exhash)
        hash_free(t->exhash);
    if (t->kex_shared_secret)
        strbuf_free(t->kex_shared_secret);
    if (t->hostkey_blob)
        strbuf_free(t->hostkey_blob);
    mem_wipe(t->exchange_hash, sizeof(t->exchange_hash));
    mem_wipe(t->session_id, sizeof(t->session_id));
    kexinit_lists_clear(&t->lists);
    kexinit_host_ca_tree_free(t->host_cas);
    destroy234(t->weak_asked);
    conf_destroy(t->conf);
    mem_free(t->savedhost);
    mem_free(t->fullhostname);
    mem_free(t->client_greeting);
    mem_free(t->server_greeting);
    mem_free(t);
}

// What this exchange's KEXINIT is made from.
KexinitParams kexinit_params(Ssh2Transport *t, tree234 *host_cas)
{
    // The result only borrows pointers from t, so it must be used before those fields change. Once
    // there is a session ID, the host key algorithm already in use is passed along for the re-key.
    // The caller supplies host_cas because the Terrapin trial keeps its own tree.
    KexinitParams params = {
        .conf = t->conf,
        .remote_bugs = t->ppl.remote_bugs,
        .host = t->savedhost,
        .port = t->savedport,
        .previous_hostkey = t->got_session_id ? t->hostkey_alg : nullptr,
        .thc = t->thc,
        .host_cas = host_cas,
        .first_time = !t->got_session_id,
        .can_gssapi_keyex = t->can_gss_kex,
        .transient_hostkey_mode = t->gss_kex_used && !t->need_transient_hostkey,
    };
    // A cross-certifying exchange offers only the target algorithm.
    if (t->cross_certifying)
        params.previous_hostkey = t->cross_certifying;
    return params;
}

// Builds our KEXINIT (type byte first).
void build_kexinit(Ssh2Transport *t)
{
    // This also drops the server's KEXINIT of an earlier exchange, so TS_WAIT_KEXINIT can allocate
    // a new one without leaking.
    free_kexinits(t);
    t->outgoing_kexinit = strbuf_new();
    unsigned char cookie[KEXINIT_COOKIE_LEN];
    random_read(cookie, sizeof(cookie));
    put_byte(t->outgoing_kexinit, SSH2_MSG_KEXINIT);
    put_data(t->outgoing_kexinit, cookie, sizeof(cookie));
    KexinitParams params = kexinit_params(t, t->host_cas);
    // The lists written here stay in t->lists, where kexinit_scan matches them against the
    // server's and uncert_above_divider looks up host key types.
    kexinit_write_lists(&t->outgoing_kexinit->sink, &t->lists, &params);
    // The message ends with the flag saying that no guessed packet follows, then the reserved
    // word, which is zero.
    put_bool(t->outgoing_kexinit, false);
    put_uint32(t->outgoing_kexinit, 0);
}

// Whether this exchange may offer the GSSAPI methods.
void begin_gss_kex(Ssh2Transport *t)
{
    // Cleared at each exchange, so that an earlier answer does not carry over when a test below
    // returns early.
    t->can_gss_kex = false;
    // An exchange run to fill the transient host key cache needs a host key from the server, so
    // the GSSAPI methods are left out of it.
    if (t->need_transient_hostkey || !conf_get_bool(t->conf, CONF_AuthGSSAPIKEX))
        return;
    // For RK_GSS_UPDATE the timer has just filled gss_status, and that result is used as it
    // stands.
    if (t->rekey_class != RK_GSS_UPDATE)
        ssh2_transport_gss_status_check(t, true);
    // A context that may fail is tolerated on a re-key but not in the first exchange.
    if ((t->gss_status & GSS_KEX_CAPABLE) &&
        (t->got_session_id || !(t->gss_status & GSS_CTXT_MAYFAIL)))
        t->can_gss_kex = true;
    t->gss_delegate = conf_get_bool(t->conf, CONF_GssapiFwd);
}

void send_kexinit(Ssh2Transport *t)
{
    PktOut *pkt = ssh_bpp_new_pktout(t->ppl.bpp, SSH2_MSG_KEXINIT);
    // The stored copy starts with the type byte because the exchange hash covers it. The packet
    // already got its type from ssh_bpp_new_pktout, so that byte is skipped here.
    put_data(pkt, t->outgoing_kexinit->u + 1, t->outgoing_kexinit->len - 1);
    pq_push(t->ppl.out_pq, pkt);
}

// Ends the connection over a packet that does not fit the current state. The format must take the
// type number and then its name, in that order.
SshGone unexpected(Ssh2Transport *t, const char *fmt, PktIn *pkt)
{
    // The contexts only help to name the message, as some numbers mean different things in
    // different methods. Without them the neutral contexts are used.
    int kexctx = t->ppl.bpp->pls ? t->ppl.bpp->pls->kexctx : SSH2_PKTCTX_NOKEX;
    int authctx = t->ppl.bpp->pls ? t->ppl.bpp->pls->authctx : SSH2_PKTCTX_NOAUTH;
    return ssh_fail_protocol(t->ppl.ssh, fmt, pkt->type,
                             ssh2_message_name(kexctx, authctx, pkt->type));
}

// The host-key types the server has, other than the chosen one, that we could cache and have
// no key of for this host.
void find_uncert_rows(Ssh2Transport *t, const int *server_rows, int n_server_rows)
{
    // The list is rebuilt at each exchange. It feeds both the special commands menu and the host
    // key question.
    t->n_uncert = 0;
    for (int i = 0; i < n_server_rows; i++) {
        const key_alg *alg = ssh2_hostkey_rows[server_rows[i]].alg;
        // An algorithm without a cache_id has no name to be stored under, so there would be
        // nothing to cache.
        if (alg == t->choice.hostkey || !alg->cache_id)
            continue;
        if (have_ssh_host_key(t->savedhost, t->savedport, alg->cache_id))
            continue;
        // Several rows can share one algorithm; only the first is kept, so the menu and the
        // question name it once.
        bool dup = false;
        for (int j = 0; j < t->n_uncert; j++)
            dup |= ssh2_hostkey_rows[t->uncert_rows[j]].alg == alg;
        if (!dup)
            t->uncert_rows[t->n_uncert++] = server_rows[i];
    }
}

// The stored-host-key-type question names the better types the server has and we lack.
bool uncert_above_divider(Ssh2Transport *t, const char **better, size_t *n)
{
    *n = 0;
    for (int i = 0; i < t->n_uncert; i++) {
        KexinitAlgorithm *a = nullptr;
        const KexinitList *l = &t->lists.list[KEXLIST_HOSTKEY];
        // Looks the algorithm up in the lists we offered. One we did not offer leaves a null and
        // is not suggested; one with hk_warn set would bring the same warning, so it is no
        // improvement.
        for (size_t j = 0; j < l->nalgs; j++)
            if (l->algs[j].u.hostkey == ssh2_hostkey_rows[t->uncert_rows[i]].alg)
                a = &l->algs[j];
        if (a && !a->hk_warn)
            better[(*n)++] = ssh2_hostkey_rows[t->uncert_rows[i]].alg->ssh_id;
    }
    return *n > 0;
}

// Asks about an algorithm once per connection. A cipher used in both directions is therefore asked
// about for the first direction only, and a re-key that picks it again stays silent.
SeatPromptResult confirm_weak(Ssh2Transport *t, const void *alg, const char *descr,
                              const char *name, int kind)
{
    void *key = const_cast<void *>(alg);
    if (find234(t->weak_asked, key, nullptr))
        return seat_prompt_result(SPRK_ANSWERED);
    // Recorded before the answer is known. That is enough, because any answer other than consent
    // closes the connection in TS_QUESTIONS.
    add234(t->weak_asked, key);
    Seat *seat = interactor_announce(t->ppl.interactor);
    return weak_crypto_question(seat, descr, name, ssh2_transport_prompt_answered, t, kind);
}

// Asks question q when its condition holds; kind 3 when nothing needs asking.
SeatPromptResult ask_question(Ssh2Transport *t, int q)
{
    // The value for a question that need not be put: TS_QUESTIONS treats it like consent and moves
    // on. A question left open returns SPRK_PENDING instead, and ssh2_transport_prompt_answered
    // delivers the answer later.
    SeatPromptResult none = seat_prompt_result(SPRK_ANSWERED);
    switch (q) {
    case TQ_KEX:
        if (!t->choice.warn_kex)
            return none;
        return confirm_weak(t, t->choice.kex, "key-exchange algorithm", t->choice.kex->name, 0);
    case TQ_HOSTKEY: {
        if (!t->choice.warn_hk)
            return none;
        // One slot per row is enough, since uncert_rows holds each algorithm at most once.
        const char *better[SSH2_HOSTKEY_ROWS];
        size_t n;
        // When the server has better types that we have not cached, the user is told their names,
        // so the question differs from the plain one below.
        if (uncert_above_divider(t, better, &n)) {
            Seat *seat = interactor_announce(t->ppl.interactor);
            return weak_hostkey_question(seat, t->choice.hostkey->ssh_id, better, n,
                                         ssh2_transport_prompt_answered, t);
        }
        return confirm_weak(t, t->choice.hostkey, "host key type", t->choice.hostkey->ssh_id, 0);
    }
    case TQ_CSCIPHER:
        if (!t->choice.warn_cscipher)
            return none;
        return confirm_weak(t, t->choice.cs.cipher, "client-to-server cipher",
                            t->choice.cs.cipher->ssh2_id, 0);
    case TQ_SCCIPHER:
        if (!t->choice.warn_sccipher)
            return none;
        return confirm_weak(t, t->choice.sc.cipher, "server-to-client cipher",
                            t->choice.sc.cipher->ssh2_id, 0);
    case TQ_TERRAPIN_CS:
    case TQ_TERRAPIN_SC: {
        const char *name = q == TQ_TERRAPIN_CS ? t->terrapin_cs : t->terrapin_sc;
        void *marker = const_cast<char *>(&terrapin_marker);
        // Both directions share one marker, so a connection affected both ways brings one
        // question. If only the server-to-client side is affected, the second step asks it.
        if (!name || find234(t->weak_asked, marker, nullptr))
            return none;
        add234(t->weak_asked, marker);
        Seat *seat = interactor_announce(t->ppl.interactor);
        SeatPromptResult r = weak_crypto_question(
            seat, q == TQ_TERRAPIN_CS ? "client-to-server cipher" : "server-to-client cipher",
            name, ssh2_transport_prompt_answered, t, t->terrapin_kind);
        // Tells TS_QUESTIONS to log the user's decision once the question has been answered, which
        // may be in a later call.
        t->terrapin_asked = true;
        return r;
    }
    default:
        consistency_stop("no such question");
    }
}

// Words for the closing message when the user turns a question down; they follow the step that was
// being asked.
const char *question_context(int q)
{
    switch (q) {
    case TQ_KEX:
        return "kex warning";
    case TQ_HOSTKEY:
        return "host key warning";
    case TQ_CSCIPHER:
    case TQ_SCCIPHER:
        return "cipher warning";
    default:
        return "vulnerability warning";
    }
}

// Derives and installs one direction's keys.
void install_keys(Ssh2Transport *t, bool outbound)
{
    const KexDirection *d = outbound ? &t->choice.cs : &t->choice.sc;
    const hash_alg *hash = t->choice.kex->hash;
    ptrlen k = ptrlen_of(t->kex_shared_secret);
    ptrlen h = ptrlen_make(t->exchange_hash, t->exchange_hash_len);
    ptrlen sid = ptrlen_make(t->session_id, t->session_id_len);
    // Some servers leave the shared secret out of key derivation; both ends must do the same or
    // the keys differ.
    bool omit_k = t->ppl.remote_bugs & SSH2_BUG_DERIVE_KEY;
    strbuf *iv = strbuf_new_secret(), *key = strbuf_new_secret(), *mackey = strbuf_new_secret();
    // Without a cipher or a MAC the matching length is zero, and ssh2_derive_key leaves that
    // buffer empty.
    size_t ivlen = d->cipher ? d->cipher->blksize : 0;
    size_t keylen = d->cipher ? d->cipher->padded_keybytes : 0;
    // The letters are fixed by the SSH-2 standard: A and B for the IVs, C and D for the cipher
    // keys, E and F for the MAC keys, with client to server first in each pair.
    ssh2_derive_key(iv, hash, k, h, outbound ? 'A' : 'B', sid, ivlen, omit_k);
    ssh2_derive_key(key, hash, k, h, outbound ? 'C' : 'D', sid, keylen, omit_k);
    ssh2_derive_key(mackey, hash, k, h, outbound ? 'E' : 'F', sid, d->mac ? d->mac->keylen : 0,
                    omit_k);
    auto install = outbound ? ssh2_bpp_new_outgoing_crypto : ssh2_bpp_new_incoming_crypto;
    install(t->ppl.bpp, d->cipher, key->u, iv->u, d->mac, d->etm_mode, mackey->u, d->comp,
            d->comp_delayed, t->strict_kex);
    strbuf_free(iv);
    strbuf_free(key);
    strbuf_free(mackey);
}

// Opens the hash with the items common to all methods, in the order the protocol fixes. Our
// KEXINIT must already be in its final, filtered form, because the hashed bytes have to be the
// ones sent. The method adds its own items through the ssh2_exhash functions, and
// ssh2_transport_finish_exchange_hash closes it.
void start_exchange_hash(Ssh2Transport *t)
{
    t->exhash = hash_start(t->choice.kex->hash);
    ssh2_exhash_string(t, "V_C", ptrlen_of(t->client_greeting));
    ssh2_exhash_string(t, "V_S", ptrlen_of(t->server_greeting));
    ssh2_exhash_string(t, "I_C", ptrlen_of(t->outgoing_kexinit));
    ssh2_exhash_string(t, "I_S", ptrlen_of(t->incoming_kexinit));
    t->kex_shared_secret = strbuf_new_secret();
    t->kex_state = 0;
}

// Whether some trigger asks for a re-key now; sets the reason.
void check_rekey_triggers(Ssh2Transport *t)
{
    // RK_POST_USERAUTH is only a prompt to look for waiting work. It becomes a real re-key or
    // RK_NONE here, with a deferred settings change taken before the host key cache.
    if (t->rekey_class == RK_POST_USERAUTH) {
        if (t->deferred_rekey_reason) {
            t->rekey_reason = t->deferred_rekey_reason;
            t->deferred_rekey_reason = nullptr;
            t->rekey_class = RK_NORMAL;
        } else if (t->need_transient_hostkey) {
            t->rekey_reason = "populating transient host key cache";
            t->rekey_class = RK_NORMAL;
        } else {
            t->rekey_class = RK_NONE;
        }
    }
    // The data limits are looked at only when nothing else has asked, so they do not replace an
    // earlier reason.
    if (t->rekey_class == RK_NONE) {
        if (t->stats->in.expired) {
            t->rekey_reason = "too much data received";
            t->rekey_class = RK_NORMAL;
        } else if (t->stats->out.expired) {
            t->rekey_reason = "too much data sent";
            t->rekey_class = RK_NORMAL;
        }
    }
    if (t->rekey_class == RK_NORMAL || t->rekey_class == RK_GSS_UPDATE) {
        // The request is dropped for such a server. Counters and timer start again, because an
        // expired flag left set would raise the same request on each pass.
        if (t->ppl.remote_bugs & SSH2_BUG_REKEY) {
            log_event_fmt(t->ppl.logctx, "Remote bug prevents key re-exchange (%s)",
                          t->rekey_reason);
            reset_direction(&t->stats->in, t->max_data_size);
            reset_direction(&t->stats->out, t->max_data_size);
            schedule_rekey(t);
            t->rekey_class = RK_NONE;
        } else {
            log_event_fmt(t->ppl.logctx, "Initiating key re-exchange (%s)", t->rekey_reason);
        }
    }
}

// Runs the state machine until a state has to wait for a packet or an answer, then returns with
// t->state saying where to resume. It is entered again through ic_process_queue, so a waiting
// state must cope with being run with nothing new. After a failure, or once gone is set, it
// returns without using t again.
void ssh2_transport_process_queue(PacketProtocolLayer *ppl)
{
    Ssh2Transport *t = tr_of(ppl);
    bool gone = false;
    // Between exchanges the higher layer's packets pass straight through. Before the first
    // exchange and during one they stay in pq_out_higher, apart from the release in TS_KEX.
    if (!t->kex_in_progress && t->state != TS_START)
        release_higher_output(t);

    for (;;) {
        switch (t->state) {
        case TS_START:
            t->rekey_class = RK_INITIAL;
            t->state = TS_BEGIN_KEX;
            break;

        case TS_BEGIN_KEX: {
            begin_gss_kex(t);
            // Clears the method of the previous exchange from the log context, as the new one is
            // not chosen yet.
            if (ppl->bpp->pls)
                ppl->bpp->pls->kexctx = SSH2_PKTCTX_NOKEX;
            build_kexinit(t);
            t->our_kexinit_delayed = false;
            bool filter = ppl->remote_bugs & SSH2_BUG_FILTER_KEXINIT;
            PktIn *head = pq_peek(ppl->in_pq);
            // For such a server our KEXINIT is cut down to match the one it sent. If that is
            // already queued it is only peeked at, since TS_WAIT_KEXINIT still has to pop it;
            // otherwise ours waits until it arrives.
            if (filter) {
                if (head && head->type == SSH2_MSG_KEXINIT)
                    kexinit_filter_to_server(
                        t->outgoing_kexinit,
                        ptrlen_make(pktin_data(head), head->buflen));
                else
                    t->our_kexinit_delayed = true;
            }
            if (!t->our_kexinit_delayed)
                send_kexinit(t);
            // Set even when our KEXINIT is delayed: from here the higher layer's packets are held
            // and user re-key requests are ignored.
            t->kex_in_progress = true;
            t->state = TS_WAIT_KEXINIT;
            break;
        }

        case TS_WAIT_KEXINIT: {
            PktIn *pkt = ssh2_transport_pop(t, &gone);
            if (gone || !pkt)
                return;
            if (pkt->type != SSH2_MSG_KEXINIT)
                return unexpected(t, "Received unexpected packet when expecting KEXINIT, type %d (%s)",
                                  pkt).done();
            t->incoming_kexinit = strbuf_new();
            // Puts the type byte back in front, as the exchange hash covers the whole message.
            put_byte(t->incoming_kexinit, SSH2_MSG_KEXINIT);
            put_data_ptrlen(t->incoming_kexinit, get_rest(&pkt->src));
            // The KEXINIT held back in TS_BEGIN_KEX can now be matched to the server's and sent.
            if (t->our_kexinit_delayed) {
                kexinit_filter_to_server(t->outgoing_kexinit, ptrlen_of(t->incoming_kexinit));
                send_kexinit(t);
            }
            int rows[64], nrows = 0;
            KexinitScanResult r = kexinit_scan(ptrlen_of(t->outgoing_kexinit),
                                               ptrlen_of(t->incoming_kexinit), false,
                                               !t->got_session_id, &t->lists, &t->choice, rows,
                                               &nrows);
            if (!r.success)
                return kexinit_report_failure(ppl->ssh, r).done();
            // Strict mode is settled by the first exchange and then holds for the connection;
            // later KEXINITs do not change it.
            if (!t->got_session_id && t->choice.strict_kex) {
                t->strict_kex = true;
                log_event(ppl->logctx, "Enabling strict key exchange semantics");
                // transport_filter_queue noted this earlier, when it was not yet known whether it
                // would matter. Only now that strict mode is agreed does it become an error.
                if (t->seen_packet_before_kexinit)
                    return ssh_fail_protocol(ppl->ssh,
                                             "Received a packet before KEXINIT in strict-kex mode")
                        .done();
            }
            // An exchange without a host key keeps the algorithm of an earlier one, so that the
            // next re-key can still offer it.
            if (t->choice.hostkey)
                t->hostkey_alg = t->choice.hostkey;
            find_uncert_rows(t, rows, nrows);
            // Uses the connection's own flag, as a later exchange's choice does not decide strict
            // mode.
            t->terrapin_cs = terrapin_vulnerable_cipher(t->strict_kex, &t->choice.cs);
            t->terrapin_sc = terrapin_vulnerable_cipher(t->strict_kex, &t->choice.sc);
            t->terrapin_kind = 0;
            if (t->terrapin_cs || t->terrapin_sc) {
                log_event(ppl->logctx,
                          "SSH connection is vulnerable to 'Terrapin' attack (CVE-2023-48795)");
                // No CA tree is passed, because terrapin_avoidable makes one for its trial and
                // frees it.
                KexinitParams params = kexinit_params(t, nullptr);
                // Passed on to the question: 2 when another cipher order would avoid the problem,
                // 1 when it would not.
                t->terrapin_kind =
                    terrapin_avoidable(&params, ptrlen_of(t->incoming_kexinit), &t->choice) ? 2
                                                                                            : 1;
            }
            t->qstep = TQ_KEX;
            t->q_asked = false;
            t->state = TS_QUESTIONS;
            break;
        }

        case TS_QUESTIONS:
            // Goes through the questions in order. q_asked stays set while an answer is pending,
            // so a new entry looks at t->spr again instead of putting the question twice.
            while (t->qstep < TQ_DONE) {
                if (!t->q_asked) {
                    t->q_asked = true;
                    t->spr = ask_question(t, t->qstep);
                }
                if (t->spr.kind == SPRK_PENDING)
                    return;
                if (t->spr.kind != SPRK_ANSWERED)
                    return ssh_close_by_prompt_result(ppl->ssh, t->spr,
                                                      question_context(t->qstep))
                        .done();
                if (t->terrapin_asked) {
                    log_event(ppl->logctx,
                              "Continuing despite 'Terrapin' vulnerability, at user request");
                    t->terrapin_asked = false;
                }
                t->q_asked = false;
                t->qstep++;
            }
            // The server sent a guessed key exchange packet for a method that was not chosen. It
            // has to be thrown away before the real exchange begins.
            if (t->choice.ignore_guess) {
                t->state = TS_DROP_GUESS;
            } else {
                start_exchange_hash(t);
                t->state = TS_KEX;
            }
            break;

        case TS_DROP_GUESS: {
            PktIn *pkt = ssh2_transport_pop(t, &gone);
            if (gone || !pkt)
                return;
            // The guessed packet is dropped unread and takes no part in the exchange hash.
            start_exchange_hash(t);
            t->state = TS_KEX;
            break;
        }

        case TS_KEX: {
            KexRun r = ssh2_kex_client(t);
            if (r == KEX_GONE)
                return;
            if (r == KEX_WAITING)
                return;
            // The first exchange hash becomes the session ID for the whole connection. This must
            // come before install_keys, which derives from it; later exchanges leave it alone.
            if (!t->got_session_id) {
                std::memcpy(t->session_id, t->exchange_hash, t->exchange_hash_len);
                t->session_id_len = t->exchange_hash_len;
                t->got_session_id = true;
            }
            // NEWKEYS goes out under the old keys, before the new ones go in.
            pq_push(ppl->out_pq, ssh_bpp_new_pktout(ppl->bpp, SSH2_MSG_NEWKEYS));
            reset_direction(&t->stats->out, t->max_data_size);
            // Called directly instead of waiting for a callback, so that everything queued,
            // NEWKEYS included, is formatted before install_keys changes the outgoing side.
            ssh_bpp_handle_output(ppl->bpp);
            install_keys(t, true);
            t->enabled_outgoing_crypto = true;
            // Our direction already has its new keys, so held packets can go out without waiting
            // for the server's NEWKEYS.
            release_higher_output(t);
            t->state = TS_WAIT_NEWKEYS;
            break;
        }

        case TS_WAIT_NEWKEYS: {
            PktIn *pkt = ssh2_transport_pop(t, &gone);
            if (gone || !pkt)
                return;
            if (pkt->type != SSH2_MSG_NEWKEYS)
                return unexpected(t, "Received unexpected packet when expecting SSH_MSG_NEWKEYS, type %d (%s)",
                                  pkt).done();
            reset_direction(&t->stats->in, t->max_data_size);
            // The server's packets after its NEWKEYS use the new keys, so this must happen before
            // any of them is taken.
            install_keys(t, false);
            t->enabled_incoming_crypto = true;
            // Both directions derive from the secret, so it can go only after the second
            // install_keys.
            strbuf_free(t->kex_shared_secret);
            t->kex_shared_secret = nullptr;
            free_kexinits(t);
            seat_update_specials_menu(ppl->seat);
            // The settings changed during this exchange, so another follows at once.
            // kex_in_progress stays set, which keeps later higher-layer packets held, and the
            // reason is logged here because check_rekey_triggers is bypassed.
            if (t->deferred_rekey_reason) {
                log_event(ppl->logctx, t->deferred_rekey_reason);
                t->deferred_rekey_reason = nullptr;
                t->state = TS_BEGIN_KEX;
                break;
            }
            t->kex_in_progress = false;
            t->last_rekey = timing_clock_now();
            schedule_rekey(t);
            // Only the first exchange gets here with the service not yet accepted. The name asked
            // for is the one in the higher layer's vtable.
            if (!t->higher_layer_ok) {
                PktOut *req = ssh_bpp_new_pktout(ppl->bpp, SSH2_MSG_SERVICE_REQUEST);
                put_string_cstr(req, t->higher->vt->name);
                pq_push(ppl->out_pq, req);
                t->state = TS_WAIT_SERVICE_ACCEPT;
            } else {
                t->rekey_class = RK_NONE;
                t->state = TS_IDLE;
                release_higher_output(t);
            }
            break;
        }

        case TS_WAIT_SERVICE_ACCEPT: {
            PktIn *pkt = ssh2_transport_pop(t, &gone);
            if (gone || !pkt)
                return;
            // Whatever else arrives in reply counts as a refusal.
            if (pkt->type != SSH2_MSG_SERVICE_ACCEPT)
                return ssh_fail_local(ppl->ssh, "Server refused request to start '%s' protocol",
                                      t->higher->vt->name)
                    .done();
            // Opens the way for packets of type 50 and above, which transport_filter_queue rejects
            // until now.
            t->higher_layer_ok = true;
            queue_idempotent_callback(&t->higher->ic_process_queue);
            // A request made while the service was being asked for still stands.
            if (t->rekey_class == RK_INITIAL)
                t->rekey_class = RK_NONE;
            t->state = TS_IDLE;
            break;
        }

        case TS_IDLE: {
            release_higher_output(t);
            // When a re-key of our own is already wanted, packets stay queued for the states that
            // follow, so a KEXINIT crossing ours is read in TS_WAIT_KEXINIT.
            if (t->rekey_class == RK_NONE) {
                PktIn *pkt = ssh2_transport_pop(t, &gone);
                if (gone)
                    return;
                if (pkt) {
                    if (pkt->type != SSH2_MSG_KEXINIT)
                        return unexpected(t, "Received unexpected transport-layer packet outside a key exchange, type %d (%s)",
                                          pkt).done();
                    // Goes back to the front because TS_BEGIN_KEX may peek at it and
                    // TS_WAIT_KEXINIT pops it as the server's half of the exchange.
                    pq_push_front(ppl->in_pq, pkt);
                    log_event(ppl->logctx, "Remote side initiated key re-exchange");
                    t->rekey_class = RK_SERVER;
                }
            }
            // A re-key begun by the server has to be answered, even where the remote bug stops us
            // from starting one.
            if (t->rekey_class != RK_SERVER)
                check_rekey_triggers(t);
            if (t->rekey_class == RK_NONE)
                return;
            t->state = TS_BEGIN_KEX;
            break;
        }
        }
    }
}

bool ssh2_transport_get_specials(PacketProtocolLayer *ppl, SpecialAddFn add, void *ctx)
{
    Ssh2Transport *t = tr_of(ppl);
    bool higher_added = false;
    if (t->higher)
        higher_added = ssh_ppl_get_specials(t->higher, add, ctx);
    // A server that cannot re-key gets neither entry, as both work by starting an exchange.
    if (ppl->remote_bugs & SSH2_BUG_REKEY)
        return true;
    if (higher_added)
        add(ctx, nullptr, SS_SEP, 0);
    add(ctx, "Repeat key exchange", SS_REKEY, 0);
    if (t->n_uncert) {
        add(ctx, nullptr, SS_SEP, 0);
        add(ctx, "Cache new host key type", SS_SUBMENU, 0);
        // The argument of each entry is its row in ssh2_hostkey_rows, which
        // ssh2_transport_special_cmd receives back.
        for (int i = 0; i < t->n_uncert; i++)
            add(ctx, ssh2_hostkey_rows[t->uncert_rows[i]].alg->ssh_id, SS_XCERT,
                t->uncert_rows[i]);
        add(ctx, nullptr, SS_EXITMENU, 0);
    }
    return true;
}

void ssh2_transport_special_cmd(PacketProtocolLayer *ppl, int code, int arg)
{
    Ssh2Transport *t = tr_of(ppl);
    if (code == SS_REKEY) {
        // An exchange already under way will bring new keys anyway, so the request is dropped.
        if (!t->kex_in_progress) {
            t->rekey_reason = "at user request";
            t->rekey_class = RK_NORMAL;
            queue_idempotent_callback(&ppl->ic_process_queue);
        }
    } else if (code == SS_XCERT) {
        // The row is checked before it is used as an index.
        if (!t->kex_in_progress && arg >= 0 && arg < SSH2_HOSTKEY_ROWS) {
            // Makes kexinit_params offer only this host key algorithm, so that the server has to
            // prove it holds that key.
            t->cross_certifying = ssh2_hostkey_rows[arg].alg;
            t->rekey_reason = "cross-certifying new host key";
            t->rekey_class = RK_NORMAL;
            queue_idempotent_callback(&ppl->ic_process_queue);
        }
    } else if (t->higher) {
        ssh_ppl_special_cmd(t->higher, code, arg);
    }
}

// Applies a lowered limit to a count in progress. Going from 1000 to 600 gives a diff of 400: with
// 500 remaining, 100 are left; with 300 remaining, 700 are already used and the direction expires.
void lower_limit(TransferDirection *d, uint32_t diff)
{
    if (!d->running)
        return;
    if (d->remaining <= diff) {
        d->running = false;
        d->expired = true;
    } else {
        d->remaining -= diff;
    }
}

// Compares the new settings with the old, adjusts the timer and counters, and asks for a re-key
// where a change needs one. The comparisons must come before t->conf is replaced.
void ssh2_transport_reconfigure(PacketProtocolLayer *ppl, Conf *conf)
{
    Ssh2Transport *t = tr_of(ppl);
    const char *reason = nullptr;

    int old_minutes = conf_get_int(t->conf, CONF_RekeyTime);
    int new_minutes = conf_get_int(conf, CONF_RekeyTime);
    if (new_minutes != old_minutes && new_minutes != 0) {
        uint32_t elapsed = timing_clock_now() - t->last_rekey;
        int m = new_minutes < 0 || new_minutes >= REKEY_MINUTES_LIMIT ? REKEY_TIME_DEFAULT
                                                                      : new_minutes;
        uint32_t limit = static_cast<uint32_t>(m) * 60000u;
        if (!t->kex_in_progress && elapsed >= limit) {
            reason = "timeout shortened";
        } else if (!t->kex_in_progress) {
            // Time already spent counts towards the new interval: going to 30 minutes after 20
            // leaves 600000 ms. The earlier timer needs no cancelling, as its expiry no longer
            // matches next_rekey.
            int ms = static_cast<int>(limit - elapsed);
            if (t->gss_kex_used)
                ms = gss_rekey_delay(t, m, ms);
            t->next_rekey = schedule_timer(ms, transport_rekey_timer, t);
        }
    }

    uint32_t old_max = t->max_data_size;
    t->max_data_size = rekey_bytes_of(conf);
    if (t->max_data_size != old_max && t->max_data_size != 0) {
        if (t->max_data_size < old_max) {
            uint32_t diff = old_max - t->max_data_size;
            lower_limit(&t->stats->in, diff);
            lower_limit(&t->stats->out, diff);
            if (t->stats->in.expired || t->stats->out.expired)
                reason = "data limit lowered";
        } else {
            uint32_t diff = t->max_data_size - old_max;
            if (t->stats->in.running)
                t->stats->in.remaining += diff;
            if (t->stats->out.running)
                t->stats->out.remaining += diff;
        }
    }

    bool cipher_or_comp = false;
    if (conf_get_bool(t->conf, CONF_Compression) != conf_get_bool(conf, CONF_Compression)) {
        reason = "compression setting changed";
        cipher_or_comp = true;
    }
    for (int i = 0; i < CIPHER_MAX; i++)
        if (conf_get_int_int(t->conf, CONF_Cipher, i) != conf_get_int_int(conf, CONF_Cipher, i)) {
            reason = "cipher settings changed";
            cipher_or_comp = true;
        }
    if (conf_get_bool(t->conf, CONF_SSH2DES) != conf_get_bool(conf, CONF_SSH2DES)) {
        reason = "cipher settings changed";
        cipher_or_comp = true;
    }

    conf_destroy(t->conf);
    t->conf = conf_copy(conf);

    if (reason) {
        // A re-key cannot start now. Only cipher and compression changes are kept for later, and
        // are picked up when the exchange ends or after user authentication.
        if (t->kex_in_progress || ssh2_bpp_output_held(ppl->bpp)) {
            if (cipher_or_comp)
                t->deferred_rekey_reason = reason;
        } else {
            t->rekey_reason = reason;
            t->rekey_class = RK_NORMAL;
            queue_idempotent_callback(&ppl->ic_process_queue);
        }
    }
    if (t->higher)
        ssh_ppl_reconfigure(t->higher, conf);
}

// Counts the packets held during an exchange as well, so that the backlog includes data not yet
// passed to the packet layer.
size_t ssh2_transport_queued_data_size(PacketProtocolLayer *ppl)
{
    Ssh2Transport *t = tr_of(ppl);
    size_t n = ssh_ppl_default_queued_data_size(ppl) + t->pq_out_higher.pqb.total_size;
    if (t->higher)
        n += ssh_ppl_queued_data_size(t->higher);
    return n;
}

void ssh2_transport_final_output(PacketProtocolLayer *ppl)
{
    Ssh2Transport *t = tr_of(ppl);
    if (t->higher)
        ssh_ppl_final_output(t->higher);
}

const PplVtable ssh2_transport_vtable = {
    .free = ssh2_transport_free,
    .process_queue = ssh2_transport_process_queue,
    .get_specials = ssh2_transport_get_specials,
    .special_cmd = ssh2_transport_special_cmd,
    .reconfigure = ssh2_transport_reconfigure,
    .queued_data_size = ssh2_transport_queued_data_size,
    .final_output = ssh2_transport_final_output,
    .name = nullptr,
};

// Runs the filter over the incoming queue; true when the connection is ending.
bool transport_filter_queue(Ssh2Transport *t)
{
    PacketProtocolLayer *ppl = &t->ppl;
    // Looks at the head before ssh2_filter_common can remove it. In strict mode nothing is
    // filtered until the incoming keys are in place, so even a packet normally ignored reaches the
    // state machine and fails there as unexpected.
    if (!t->enabled_incoming_crypto) {
        PktIn *head = pq_peek(ppl->in_pq);
        if (head && head->type != SSH2_MSG_KEXINIT)
            t->seen_packet_before_kexinit = true;
        if (t->strict_kex)
            return false;
    }
    for (;;) {
        // Run again after each packet moved, since that brings a new one to the head.
        if (ssh2_filter_common(ppl))
            return true;
        PktIn *pkt = pq_peek(ppl->in_pq);
        // Types from 50 up belong to the layers above; lower ones stay queued for the transport's
        // own states.
        if (!pkt || pkt->type < 50)
            return false;
        if (!t->higher_layer_ok) {
            unexpected(t, "Received premature higher-layer packet, type %d (%s)", pkt).done();
            return true;
        }
        pq_pop(ppl->in_pq);
        pq_push(&t->pq_in_higher, pkt);
    }
}

}  // namespace

// The states take their packets through here, so filtering comes first. Null with gone false means
// wait for more; with gone true the caller must return at once.
PktIn *ssh2_transport_pop(Ssh2Transport *t, bool *gone)
{
    *gone = transport_filter_queue(t);
    if (*gone)
        return nullptr;
    return pq_pop(t->ppl.in_pq);
}

namespace {

// Shared by all transports in the process; null means no tap.
ExchangeHashTap exhash_tap;

// Takes ownership of wire and frees it. The tap sees the same bytes that were hashed.
void exhash_wire(Ssh2Transport *t, const char *name, strbuf *wire)
{
    put_data_ptrlen(t->exhash->sink, ptrlen_of(wire));
    if (exhash_tap)
        exhash_tap(name, ptrlen_of(wire));
    strbuf_free(wire);
}

}  // namespace

void ssh2_transport_set_exchange_hash_tap(ExchangeHashTap tap)
{
    exhash_tap = tap;
}

// The value goes in with its length in front: abc is hashed as 00 00 00 03 61 62 63.
void ssh2_exhash_string(Ssh2Transport *t, const char *name, ptrlen value)
{
    strbuf *wire = strbuf_new();
    put_string_ptrlen(wire, value);
    exhash_wire(t, name, wire);
}

void ssh2_exhash_mpint(Ssh2Transport *t, const char *name, const mp_int *value)
{
    strbuf *wire = strbuf_new();
    mp_put_ssh2(&wire->sink, value);
    exhash_wire(t, name, wire);
}

void ssh2_exhash_uint32(Ssh2Transport *t, const char *name, uint32_t value)
{
    strbuf *wire = strbuf_new();
    put_uint32(wire, value);
    exhash_wire(t, name, wire);
}

// Adds the shared secret as the last item and stores the result. kex_shared_secret must already be
// in wire form, as no length is added here.
void ssh2_transport_finish_exchange_hash(Ssh2Transport *t)
{
    put_data_ptrlen(t->exhash->sink, ptrlen_of(t->kex_shared_secret));
    // Read before hash_finish, which uses up the hash object.
    t->exchange_hash_len = t->exhash->vt->hlen;
    VT_ASSERT(t->exchange_hash_len <= sizeof(t->exchange_hash));
    hash_finish(t->exhash, t->exchange_hash);
    // Keeps ssh2_transport_free from freeing the finished hash again.
    t->exhash = nullptr;
    if (exhash_tap) {
        exhash_tap("K", ptrlen_of(t->kex_shared_secret));
        exhash_tap("H", ptrlen_make(t->exchange_hash, t->exchange_hash_len));
    }
}

// Only stores the answer and queues the callback, so the state machine resumes from there and not
// inside the prompt's own call.
void ssh2_transport_prompt_answered(void *ctx, SeatPromptResult spr)
{
    Ssh2Transport *t = static_cast<Ssh2Transport *>(ctx);
    t->spr = spr;
    queue_idempotent_callback(&t->ppl.ic_process_queue);
}

// Appends at least length bytes of key material to out. The first block hashes K, H, the letter
// and the session ID; each further block hashes K, H and all the blocks so far. With a 32-byte
// hash, a 48-byte request takes two blocks and leaves 64 bytes, so callers must go by the length
// they asked for.
void ssh2_derive_key(strbuf *out, const hash_alg *hash, ptrlen k, ptrlen h, char letter,
                     ptrlen session_id, size_t length, bool omit_k)
{
    if (length == 0)
        return;
    // Holds the common start, K and H, and is copied for each block so that those are hashed once.
    // With omit_k it holds H alone.
    ssh_hash *base = hash_start(hash);
    if (!omit_k)
        put_data_ptrlen(base->sink, k);
    put_data_ptrlen(base->sink, h);
    ssh_hash *first = hash_copy(base);
    put_byte(first->sink, static_cast<unsigned char>(letter));
    put_data_ptrlen(first->sink, session_id);
    // Marks where this key begins, so anything already in out is neither hashed nor counted.
    size_t start = out->len;
    hash_finish(first, static_cast<unsigned char *>(strbuf_append_space(out, hash->hlen)));
    while (out->len - start < length) {
        ssh_hash *more = hash_copy(base);
        // The earlier blocks are hashed before the buffer grows, as growing may move it.
        put_data(more->sink, out->u + start, out->len - start);
        hash_finish(more, static_cast<unsigned char *>(strbuf_append_space(out, hash->hlen)));
    }
    hash_free(base);
}

// May be called only once the first exchange has produced the ID. The result points into the
// transport and is valid as long as that is.
ptrlen ssh2_transport_session_id(PacketProtocolLayer *ppl)
{
    Ssh2Transport *t = tr_of(ppl);
    VT_ASSERT(t->got_session_id);
    return ptrlen_make(t->session_id, t->session_id_len);
}

namespace {
SshGssState *gss_state_for_new;
}

void ssh2_transport_set_gss_state(PacketProtocolLayer *ppl, SshGssState *gss)
{
    // A test's state stays in place of the back end's.
    if (!gss_state_for_new)
        tr_of(ppl)->gss = gss;
}

// Affects transports created afterwards, which take the pointer in ssh2_transport_new. While it is
// set, ssh2_transport_set_gss_state changes nothing.
void ssh2_transport_set_new_gss_state(SshGssState *gss)
{
    gss_state_for_new = gss;
}

// Does not ask for a re-key itself: check_rekey_triggers finds out whether a deferred change or
// the host key cache needs one.
void ssh2_transport_auth_done(PacketProtocolLayer *ppl)
{
    Ssh2Transport *t = tr_of(ppl);
    t->rekey_reason = nullptr;
    t->rekey_class = RK_POST_USERAUTH;
    queue_idempotent_callback(&ppl->ic_process_queue);
}

// Takes ownership of higher_layer. The settings and strings are copied, while stats stays the
// caller's and must outlive the transport.
PacketProtocolLayer *ssh2_transport_new(Conf *conf, const char *host, int port,
                                        const char *fullhostname, const char *client_greeting,
                                        const char *server_greeting, TransferStats *stats,
                                        PacketProtocolLayer *higher_layer)
{
    Ssh2Transport *t = mem_new_array<Ssh2Transport>(1);
    // Must come before ssh_ppl_init; fields not set below rely on being zero or null.
    std::memset(static_cast<void *>(t), 0, sizeof(*t));
    ssh_ppl_init(&t->ppl, &ssh2_transport_vtable);
    t->conf = conf_copy(conf);
    t->savedhost = str_dup(host);
    t->savedport = port;
    t->fullhostname = str_dup(fullhostname ? fullhostname : host);
    t->client_greeting = str_dup(client_greeting);
    t->server_greeting = str_dup(server_greeting);
    t->stats = stats;
    t->max_data_size = rekey_bytes_of(conf);
    t->host_cas = kexinit_host_ca_tree_new();
    t->weak_asked = create234(weak_cmp);
    t->thc = thc_new();
    t->gss_cred_expiry = GSS_NO_EXPIRY;
    t->gss = gss_state_for_new;
    pq_in_init(&t->pq_in_higher);
    pq_out_init(&t->pq_out_higher);
    // Output from the higher layer wakes the transport's own process_queue, which either passes it
    // on or holds it.
    t->pq_out_higher.pqb.ic = &t->ppl.ic_process_queue;
    t->higher = higher_layer;
    ssh_ppl_setup_queues(t->higher, &t->pq_in_higher, &t->pq_out_higher);
    // Holds the address of the field inside t, so the transport must stay where it was allocated.
    t->higher->selfptr = &t->higher;
    return &t->ppl;
}
