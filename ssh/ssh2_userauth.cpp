// The SSH-2 user-authentication layer: the user name, the "none" request, the method order,
// banners, keyboard-interactive and password with its change dialogue. Public keys are in
// ssh2_userauth_pubkey.cpp.
#include "ssh/ssh2_userauth.h"

#include <cstring>

#include "crypto/ssh_key.h"
#include "keyfiles/keyfile.h"
#include "logging/logging.h"
#include "proxy/interactor.h"
#include "ssh/agent.h"
#include "ssh/authplugin.h"
#include "ssh/gss_state.h"
#include "ssh/gssapi.h"
#include "ssh/ssh.h"
#include "ssh/ssh_common.h"
#include "ssh/ssh_layers.h"
#include "ssh/ssh_msg.h"
#include "ssh/transport2.h"
#include "utils/callback.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/seat.h"
#include "utils/str.h"
#include "utils/strbuf.h"
#include "utils/stripctrl.h"

namespace {

// What a step of the coroutine leaves behind.
enum UaRun : int {
    UA_RUN_ON,    // go on with the next step now
    UA_RUN_WAIT,  // wait for a packet, an answer or the agent
    UA_RUN_GONE,  // the layer no longer exists
};

// Ends the connection and gives the result that stops the step loop. Callers return it straight
// away, since s must not be touched once done() has run.
UaRun gone(SshGone g)
{
    g.done();
    return UA_RUN_GONE;
}

// The service being logged in to is named by the successor's table, so requests can be built only
// while successor_layer is set. ua_reply clears it on success.
const char *ua_service(Ssh2UserauthLayer *s)
{
    return s->successor_layer->vt->name;
}

// Authentication methods share message numbers from 60 up, so a number has a meaning only within a
// context. The packet log's blanking and ssh2_message_name both depend on it, and each method has
// to set it before its first packet is sent.
void ua_set_authctx(Ssh2UserauthLayer *s, int ctx)
{
    s->ppl.bpp->pls->authctx = ctx;
}

// ---- banners ----

void ua_filter_banners(Ssh2UserauthLayer *s)
{
    PktIn *pkt;
    // Only banners at the head of the queue are taken, so the order of the other packets is kept.
    // A banner is popped even when it is not to be shown, since it would otherwise stand in front
    // of the reply.
    while ((pkt = pq_peek(s->ppl.in_pq)) && pkt->type == SSH2_MSG_USERAUTH_BANNER) {
        pq_pop(s->ppl.in_pq);
        if (!s->show_banner)
            continue;
        ptrlen text = get_string(&pkt->src);
        size_t used = bufchain_size(&s->banner);
        // The comparison comes before the subtraction because both are unsigned: a store already
        // over the limit must give no room, not a huge number. With 10 bytes left, a 50-byte
        // banner is cut to its first 10.
        size_t room = used < USERAUTH_BANNER_MAX ? USERAUTH_BANNER_MAX - used : 0;
        if (text.len > room)
            text.len = room;
        // One filter serves all banner packets, so its line limit runs over them together. The
        // separate flag is needed because the seat may supply no filter; the text is then stored
        // as it came, and the seat is not asked again.
        if (!s->banner_scc_initialised) {
            s->banner_scc = seat_stripctrl_new(s->ppl.seat, &s->banner_bs.sink, SIC_BANNER);
            if (s->banner_scc)
                stripctrl_limit_lines(s->banner_scc);
            s->banner_scc_initialised = true;
        }
        put_data_ptrlen(s->banner_scc ? s->banner_scc : &s->banner_bs.sink, text);
    }
}

// Prints and empties the stored banner. On a seat that is neither verbose nor interactive the text
// stays where it is and goes on counting towards the limit.
void ua_show_banner(Ssh2UserauthLayer *s)
{
    if (!bufchain_size(&s->banner))
        return;
    if (!seat_verbose(s->ppl.seat) && !seat_interactive(s->ppl.seat))
        return;
    Seat *seat = interactor_announce(s->ppl.interactor);
    // Without a filter there are no boundary lines and no change of trust. With one, the status
    // must go back to true after the last byte, or the client's own later output would be shown as
    // the server's.
    if (s->banner_scc) {
        seat_trust_boundary_line(seat, "Pre-authentication banner message from server:");
        seat_set_trust_status(seat, false);
    }
    bool ends_in_lf = false;
    while (bufchain_size(&s->banner)) {
        ptrlen chunk = bufchain_prefix(&s->banner);
        seat_banner(seat, chunk.ptr, chunk.len);
        // The loop condition ensures a non-empty chunk, so the last byte exists, and it is read
        // before the chunk is consumed. The final chunk decides: "Hi" gets a line end added,
        // "Hi\n" does not.
        ends_in_lf = ptrlen_chars(chunk)[chunk.len - 1] == '\n';
        bufchain_consume(&s->banner, chunk.len);
    }
    if (!ends_in_lf)
        seat_banner(seat, "\r\n", 2);
    if (s->banner_scc) {
        seat_set_trust_status(seat, true);
        seat_trust_boundary_line(seat, "End of banner message from server");
    }
}

// Every wait for a packet: banners first, then the head of the queue.
PktIn *ua_pop(Ssh2UserauthLayer *s)
{
    ua_filter_banners(s);
    PktIn *pkt = pq_pop(s->ppl.in_pq);
    // The banner is held until another packet arrives, so text sent in several banner packets
    // comes out as one block, ahead of anything the reply makes us print.
    if (pkt)
        ua_show_banner(s);
    return pkt;
}

// Lets a step hand a packet on: it returns to the head of the queue, where the next ua_pop finds
// it before anything that arrived later.
void ua_push_back(Ssh2UserauthLayer *s, PktIn *pkt)
{
    pq_push_front(s->ppl.in_pq, pkt);
}

UaRun ua_malformed(Ssh2UserauthLayer *s, int type)
{
    return gone(ssh_fail_protocol(s->ppl.ssh, "%s sent malformed %s packet", "Server",
                                  ssh2_message_name(s->ppl.bpp->pls->kexctx,
                                                    s->ppl.bpp->pls->authctx, type)));
}

// Call this after the last field has been read: it is true only if every read succeeded and no
// bytes are left over.
bool ua_parse_ok(PktIn *pkt)
{
    return !get_err(&pkt->src) && !get_avail(&pkt->src);
}

void ua_print(Ssh2UserauthLayer *s, const char *text)
{
    seat_output(s->ppl.seat, true, text, std::strlen(text));
}

// ---- prompts ----

Prompts *ua_new_prompts(Ssh2UserauthLayer *s, const char *name, bool to_server, bool utf8)
{
    Prompts *p = ssh_ppl_new_prompts(&s->ppl);
    p->for_server = to_server;
    // Texts count as the client's own unless the caller says otherwise; ua_ki_read_prompts does so
    // for prompts that come from the server.
    p->texts_from_server = false;
    p->wants_utf8 = utf8;
    p->name = str_dup(name);
    return p;
}

// Clearing the pointer is what keeps ua_free from freeing the same list a second time.
void ua_free_prompts(Ssh2UserauthLayer *s)
{
    prompts_free(s->cur_prompt);
    s->cur_prompt = nullptr;
}

// Asks the current list; SPRK_PENDING until answered.
SeatPromptResult ua_ask(Ssh2UserauthLayer *s)
{
    return seat_get_userpass_input(interactor_announce(s->ppl.interactor), s->cur_prompt);
}

// An abandoned prompt that tells the server why the connection ends.
UaRun ua_prompt_abandoned(Ssh2UserauthLayer *s, SeatPromptResult spr, const char *context)
{
    // The disconnect message is queued and the prompts are freed before gone(), because after that
    // call neither the queue nor s may be used.
    ssh_bpp_queue_disconnect(s->ppl.bpp, "Unable to authenticate",
                             SSH2_DISCONNECT_AUTH_CANCELLED_BY_USER);
    ua_free_prompts(s);
    return gone(ssh_close_by_prompt_result(s->ppl.ssh, spr, context));
}

// The password is kept after its prompt list is freed, since a change request may need it as the
// current password. It is overwritten before its memory is given back.
void ua_wipe_password(Ssh2UserauthLayer *s)
{
    if (s->password)
        str_wipe_free(s->password);
    s->password = nullptr;
}

// Begins a request with the three fields that all methods share. The caller appends the method's
// own fields and gives the packet to ua_send. With public keys the signature covers these fields
// as well, so their order matters.
PktOut *ua_request(Ssh2UserauthLayer *s, const char *method)
{
    PktOut *pkt = ssh_bpp_new_pktout(s->ppl.bpp, SSH2_MSG_USERAUTH_REQUEST);
    put_string_cstr(pkt, s->username);
    put_string_cstr(pkt, ua_service(s));
    put_string_cstr(pkt, method);
    return pkt;
}

void ua_send(Ssh2UserauthLayer *s, PktOut *pkt)
{
    pq_push(s->ppl.out_pq, pkt);
}

// ---- the steps ----

UaRun ua_start(Ssh2UserauthLayer *s)
{
    // A layer stacked without a transport (tests) signs over an empty identifier.
    s->session_id = s->transport_layer ? ssh2_transport_session_id(s->transport_layer)
                                       : ptrlen_empty();
    s->tried_gssapi = s->tried_gssapi_keyex_auth = false;
    ssh2_userauth_read_key_material(s);
    s->got_username = false;
    s->step = UA_PLUGIN_START;
    // Both ways lead to UA_PLUGIN_START. With an agent, the key list is asked for first and
    // UA_AGENT_LIST_WAIT holds the login until the answer is in, so the keys are known before a
    // method is chosen.
    if (s->tryagent && agent_exists()) {
        log_event(s->ppl.logctx, "Mavrent is running. Requesting keys.");
        strbuf *request = strbuf_new_length_prefixed();
        put_byte(request, SSH2_AGENTC_REQUEST_IDENTITIES);
        ssh2_userauth_ask_agent(s, request);
        strbuf_free(request);
        s->step = UA_AGENT_LIST_WAIT;
    }
    return UA_RUN_ON;
}

UaRun ua_agent_list_wait(Ssh2UserauthLayer *s)
{
    if (s->auth_agent_query)
        return UA_RUN_WAIT;
    ssh2_userauth_agent_keys_read(s);
    s->step = UA_PLUGIN_START;
    return UA_RUN_ON;
}

// The plug-in calls this when it has something new. Queuing the callback, and not running the
// steps here, keeps them from running inside the plug-in's own call, and repeated wakes fold into
// one.
void ua_plugin_wake(void *ctx)
{
    Ssh2UserauthLayer *s = static_cast<Ssh2UserauthLayer *>(ctx);
    queue_idempotent_callback(&s->ppl.ic_process_queue);
}

UaRun ua_plugin_start(Ssh2UserauthLayer *s)
{
    // The step is set first so that a login without a plug-in goes straight on to the user name.
    // Once a plug-in has started, it is changed to UA_PLUGIN_INIT below.
    s->step = UA_USERNAME;
    if (!s->auth_plugin)
        return UA_RUN_ON;
    if (authplugin_start(s->ppl.ssh, s->auth_plugin, s->hostname, s->port,
                         s->default_username ? s->default_username : "", ua_plugin_wake, s,
                         &s->authplugin) == AUTHPLUGIN_GONE)
        return UA_RUN_GONE;
    s->step = UA_PLUGIN_INIT;
    return UA_RUN_ON;
}

UaRun ua_plugin_init(Ssh2UserauthLayer *s)
{
    char *username = nullptr;
    bool dropped = false;
    AuthPluginResult r = authplugin_init_answer(s->authplugin, &username, &dropped);
    if (r == AUTHPLUGIN_WAIT)
        return UA_RUN_WAIT;
    if (r == AUTHPLUGIN_GONE)
        return UA_RUN_GONE;
    // A plug-in that bows out is freed, and the null pointer makes ua_ki_start do without it.
    // Otherwise a name it supplies replaces default_username, which then owns the string. This
    // must come before ua_username, which points s->username at that same string.
    if (dropped) {
        authplugin_free(s->authplugin);
        s->authplugin = nullptr;
    } else if (username) {
        mem_free(s->default_username);
        s->default_username = username;
    }
    s->step = UA_USERNAME;
    return UA_RUN_ON;
}

// Settles s->username, which owns nothing: it points at default_username or locally_allocated, and
// those two are what ua_free releases. With change_username set, a failed password leads back here
// and the name is settled afresh; without it the first name stands.
UaRun ua_username(Ssh2UserauthLayer *s)
{
    if (s->got_username && !s->change_username) {
        s->step = UA_SEND_NONE;
        return UA_RUN_ON;
    }
    if (s->default_username) {
        s->username = s->default_username;
        if (seat_verbose(s->ppl.seat) || seat_interactive(s->ppl.seat))
            ssh_ppl_print_and_free(&s->ppl,
                                   str_printf("Using username \"%s\".\r\n", s->username));
        s->got_username = true;
        s->step = UA_SEND_NONE;
        return UA_RUN_ON;
    }
    s->cur_prompt = ua_new_prompts(s, "SSH login name", true, true);
    prompts_add(s->cur_prompt, str_dup("login as: "), true);
    s->step = UA_USERNAME_PROMPT;
    return UA_RUN_ON;
}

UaRun ua_username_prompt(Ssh2UserauthLayer *s)
{
    SeatPromptResult spr = ua_ask(s);
    if (spr.kind == SPRK_PENDING)
        return UA_RUN_WAIT;
    if (spr.kind != SPRK_ANSWERED) {
        ua_free_prompts(s);
        return gone(ssh_close_by_prompt_result(s->ppl.ssh, spr, "username prompt"));
    }
    // The name from an earlier round goes first, and s->username is dangling until it is set again
    // just below. The answer is copied because ua_free_prompts releases it together with the list.
    mem_free(s->locally_allocated);
    s->locally_allocated = prompt_result_copy(s->cur_prompt->prompts[0]);
    s->username = s->locally_allocated;
    ua_free_prompts(s);
    s->got_username = true;
    s->step = UA_SEND_NONE;
    return UA_RUN_ON;
}

// The "none" request is normally refused, and the refusal is what brings the list of methods that
// ua_choose works from. A server that wants no authentication answers with success, which ua_reply
// then weighs against notrivialauth.
UaRun ua_send_none(Ssh2UserauthLayer *s)
{
    ua_set_authctx(s, SSH2_PKTCTX_NOAUTH);
    ua_send(s, ua_request(s, "none"));
    s->type = AUTH_TYPE_NONE;
    s->tried_pubkey_config = s->done_agent = s->kbd_inter_refused = false;
    s->step = UA_REPLY;
    return UA_RUN_ON;
}

// Tests each pointer before the next one is followed. ua_store_methods requires this for both
// GSSAPI methods, which is why the ua_gss_ steps use s->shgss->lib without a check.
bool ua_gss_loaded(Ssh2UserauthLayer *s)
{
    return s->shgss && s->shgss->libs && s->shgss->libs->nlibraries > 0 && s->shgss->lib;
}

// Rebuilds the flags from the latest list, so a method the server no longer names is dropped.
// "publickey,password,foo" sets can_pubkey and can_passwd and ignores foo. Keyboard-interactive
// and GSSAPI also need their own setting to be on, and gssapi-keyex an existing context, since it
// signs at once. The raw list is kept for the error text in ua_choose.
void ua_store_methods(Ssh2UserauthLayer *s, ptrlen methods)
{
    strbuf_truncate(s->last_methods_string, 0);
    put_data_ptrlen(s->last_methods_string, methods);
    s->can_pubkey = s->can_passwd = s->can_keyb_inter = false;
    s->can_gssapi = s->can_gssapi_keyex_auth = false;
    ptrlen word;
    while (commasep_next_word(&methods, &word)) {
        if (ptrlen_equal_str(word, "publickey"))
            s->can_pubkey = true;
        else if (ptrlen_equal_str(word, "password"))
            s->can_passwd = true;
        else if (ptrlen_equal_str(word, "keyboard-interactive"))
            s->can_keyb_inter = s->try_ki_auth;
        else if (ptrlen_equal_str(word, "gssapi-with-mic"))
            s->can_gssapi = s->try_gssapi_auth && ua_gss_loaded(s);
        else if (ptrlen_equal_str(word, "gssapi-keyex"))
            s->can_gssapi_keyex_auth = s->try_gssapi_kex_auth && ua_gss_loaded(s) && s->shgss->ctx;
    }
}

// What a failure reports, by the kind of the last request: an event-log line and a printed
// one, each optional.
struct FailureReport {
    UserauthType type;
    const char *log, *print;
};
// A type with no row, such as AUTH_TYPE_NONE or AUTH_TYPE_GSSAPI, fails without a line from here;
// the GSSAPI steps write their own. A refused agent key is logged but not printed, because several
// may be refused in a row.
const FailureReport failure_reports[] = {
    {AUTH_TYPE_PUBLICKEY, "Server refused public-key signature despite accepting key!",
     "Server refused public-key signature despite accepting key!\r\n"},
    {AUTH_TYPE_PUBLICKEY_OFFER_CONFIGURED, "Server refused our key", "Server refused our key\r\n"},
    {AUTH_TYPE_PUBLICKEY_OFFER_AGENT, "Server refused our key", nullptr},
    {AUTH_TYPE_KEYBOARD_INTERACTIVE, "Keyboard-interactive authentication failed",
     "Access denied\r\n"},
    {AUTH_TYPE_KEYBOARD_INTERACTIVE_REFUSED, "Server refused keyboard-interactive authentication",
     nullptr},
    {AUTH_TYPE_PASSWORD, "Password authentication failed", "Access denied\r\n"},
};

void ua_report_failure(Ssh2UserauthLayer *s)
{
    for (const FailureReport &r : failure_reports) {
        if (r.type != s->type)
            continue;
        log_event(s->ppl.logctx, r.log);
        if (r.print)
            ua_print(s, r.print);
    }
}

// The methods come together here to learn their outcome, with s->type telling which request is
// being answered. Success hands the connection to the successor and failure leads to ua_choose.
// Any other packet ends the connection, except after a GSSAPI attempt.
UaRun ua_reply(Ssh2UserauthLayer *s)
{
    // Set by a step that gave up and left the server nothing to answer; waiting for a packet would
    // hang the login. The methods from the last failure still stand. ua_pop is not reached on this
    // path, so the banner is shown here.
    if (s->suppress_wait_for_response_packet) {
        s->suppress_wait_for_response_packet = false;
        ua_show_banner(s);
        s->step = UA_CHOOSE;
        return UA_RUN_ON;
    }
    PktIn *pkt = ua_pop(s);
    if (!pkt)
        return UA_RUN_WAIT;

    if (pkt->type == SSH2_MSG_USERAUTH_SUCCESS) {
        log_event(s->ppl.logctx, "Access granted");
        // trivial_so_far is cleared when a credential is sent or the user is prompted for one. It
        // is still set after a login by "none", or by keyboard-interactive with no prompts at all,
        // and such a login is turned down here if so configured.
        if (s->notrivialauth && s->trivial_so_far)
            return gone(ssh_fail_protocol(s->ppl.ssh,
                                          "Authentication was trivial! Abandoning session as "
                                          "specified in configuration."));
        // What follows comes from the server: the seat no longer vouches for it.
        seat_set_trust_status(s->ppl.seat, false);
        if (s->transport_layer)
            ssh2_transport_auth_done(s->transport_layer);
        // The field is cleared before the replacement because ua_free frees a successor it still
        // finds there. Once ssh_ppl_replace has run, s no longer exists.
        PacketProtocolLayer *successor = s->successor_layer;
        s->successor_layer = nullptr;
        ssh_ppl_replace(&s->ppl, successor);
        return UA_RUN_GONE;
    }

    if (pkt->type == SSH2_MSG_USERAUTH_FAILURE) {
        ptrlen methods = get_string(&pkt->src);
        bool partial = get_bool(&pkt->src);
        if (!ua_parse_ok(pkt))
            return ua_malformed(s, pkt->type);
        // A partial success means the method was accepted but another is wanted. No refusal is
        // reported and the user name stays, and the new list says what can follow.
        if (partial) {
            ua_print(s, "Further authentication required\r\n");
            log_event(s->ppl.logctx, "Further authentication required");
        } else {
            ua_report_failure(s);
            // The method list need not be stored on this path: the "none" request sent for the
            // next name brings a new one.
            if (s->type == AUTH_TYPE_PASSWORD && s->change_username) {
                s->step = UA_USERNAME;
                return UA_RUN_ON;
            }
        }
        ua_store_methods(s, methods);
        s->step = UA_CHOOSE;
        return UA_RUN_ON;
    }

    // ua_gss_round puts the server's packet back when the local library fails, and it ends up
    // here. It is dropped and the next method is tried; tried_gssapi keeps ua_choose from starting
    // the same exchange again.
    if (s->type == AUTH_TYPE_GSSAPI) {
        s->step = UA_CHOOSE;
        return UA_RUN_ON;
    }
    return gone(ssh_fail_protocol(
        s->ppl.ssh, "Received unexpected packet in response to authentication request, type %d (%s)",
        pkt->type,
        ssh2_message_name(s->ppl.bpp->pls->kexctx, s->ppl.bpp->pls->authctx, pkt->type)));
}

// ---- public keys: the configured key ----

UaRun ua_key_offer(Ssh2UserauthLayer *s)
{
    // Asks whether the server would accept the key, without signing anything: the false flag marks
    // the request as a query. The user is therefore not asked for the passphrase of a key the
    // server does not want.
    ua_set_authctx(s, SSH2_PKTCTX_PUBLICKEY);
    s->tried_pubkey_config = true;
    ptrlen algorithm = ptrlen_of(s->publickey_algorithm);
    if (ssh2_userauth_rsa_sign_flags(s, &s->signflags, &algorithm)) {
        // The new name is copied before the old string is freed, because algorithm started out as
        // a view of that string.
        char *upgraded = ptrlen_to_str(algorithm);
        mem_free(s->publickey_algorithm);
        s->publickey_algorithm = upgraded;
    }
    PktOut *pkt = ua_request(s, "publickey");
    put_bool(pkt, false);
    ssh2_userauth_put_alg_and_key(s, &pkt->sink, ptrlen_of(s->publickey_algorithm),
                                  ptrlen_of(s->publickey_blob));
    ua_send(s, pkt);
    log_event(s->ppl.logctx, "Offered public key");
    s->step = UA_KEY_OFFER_REPLY;
    return UA_RUN_ON;
}

UaRun ua_key_offer_reply(Ssh2UserauthLayer *s)
{
    PktIn *pkt = ua_pop(s);
    if (!pkt)
        return UA_RUN_WAIT;
    // Anything but PK_OK goes to ua_reply. The type is set first so that a failure is reported as
    // a refused key and not as a refused signature.
    if (pkt->type != SSH2_MSG_USERAUTH_PK_OK) {
        ua_push_back(s, pkt);
        s->type = AUTH_TYPE_PUBLICKEY_OFFER_CONFIGURED;
        s->step = UA_REPLY;
        return UA_RUN_ON;
    }
    log_event(s->ppl.logctx, "Offer of public key accepted");
    if (seat_verbose(s->ppl.seat))
        ssh_ppl_print_and_free(&s->ppl, str_printf("Authenticating with public key \"%s\"\r\n",
                                                   s->publickey_comment));
    s->step = UA_KEY_PASSPHRASE;
    return UA_RUN_ON;
}

// Signs the request with the loaded key and sends it.
void ua_key_sign_and_send(Ssh2UserauthLayer *s, UserKey *key)
{
    // The public blob is taken from the private key just loaded, so the blob and the signature
    // come from one key.
    strbuf *own_blob = strbuf_new();
    ssh_key_public_blob(key->key, &own_blob->sink);
    PktOut *pkt = ua_request(s, "publickey");
    put_bool(pkt, true);
    ssh2_userauth_put_alg_and_key(s, &pkt->sink, ptrlen_of(s->publickey_algorithm),
                                  ptrlen_of(own_blob));
    // What is signed is the session identifier followed by the packet as built so far, from its
    // type byte, which is the last byte of the prefix. With a prefix of 6 and a length of 106 that
    // is 101 bytes from offset 5. It has to be gathered before the signature is appended.
    strbuf *sigdata = strbuf_new();
    ssh2_userauth_put_session_id(s, &sigdata->sink);
    put_data(sigdata, pkt->data + pkt->prefix - 1, pkt->length - pkt->prefix + 1);
    strbuf *sig = strbuf_new();
    ssh_key_sign(key->key, ptrlen_of(sigdata), s->signflags, &sig->sink);
    ssh2_userauth_put_signature(s, &pkt->sink, ptrlen_of(own_blob), ptrlen_of(sig));
    ua_send(s, pkt);
    strbuf_free(sig);
    strbuf_free(sigdata);
    strbuf_free(own_blob);
}

// One try at loading the private key; the passphrase is wiped and freed here.
UaRun ua_key_load(Ssh2UserauthLayer *s, char *passphrase)
{
    const char *error = nullptr;
    UserKey *key;
    // Key text held in memory takes precedence over the key file.
    if (s->keytext) {
        ByteSource src = byte_source_of(ptrlen_of(s->keytext));
        key = vkf_load(&src, passphrase, &error);
    } else {
        key = vkf_load_file(s->keyfile, passphrase, &error);
    }
    bool given = passphrase != nullptr;
    if (passphrase)
        str_wipe_free(passphrase);
    // A new prompt makes sense only if a passphrase was given. A key stored as unencrypted that
    // still reports a wrong passphrase must fall through to the error below; going back would
    // repeat the same load without end.
    if (key == USERKEY_WRONG_PASSPHRASE && given) {
        ua_print(s, "Wrong passphrase\r\n");
        s->step = UA_KEY_PASSPHRASE;
        return UA_RUN_ON;
    }
    s->step = UA_REPLY;
    // The server has answered the offer and gets no signature, so nothing more will come from it.
    // The suppress flag sends ua_reply straight on to the next method.
    if (!key || key == USERKEY_WRONG_PASSPHRASE) {
        ssh_ppl_print_and_free(&s->ppl, str_printf("Unable to load private key (%s)\r\n", error));
        s->suppress_wait_for_response_packet = true;
        return UA_RUN_ON;
    }
    if (char *invalid = ssh_key_invalid(key->key, 0)) {
        ssh_ppl_print_and_free(&s->ppl,
                               str_printf("Cannot use this private key (%s)\r\n", invalid));
        mem_free(invalid);
        userkey_free(key);
        s->suppress_wait_for_response_packet = true;
        return UA_RUN_ON;
    }
    ua_key_sign_and_send(s, key);
    log_event(s->ppl.logctx, "Sent public key signature");
    s->type = AUTH_TYPE_PUBLICKEY;
    userkey_free(key);
    s->trivial_so_far = false;
    return UA_RUN_ON;
}

// A key stored without encryption is loaded at once with no passphrase. After a wrong passphrase
// the login returns here, and a new prompt list is built because the used one has been freed.
UaRun ua_key_passphrase(Ssh2UserauthLayer *s)
{
    if (!s->privatekey_encrypted)
        return ua_key_load(s, nullptr);
    s->cur_prompt = ua_new_prompts(s, "SSH key passphrase", false, false);
    prompts_add(s->cur_prompt,
                str_printf("Passphrase for key \"%s\": ", s->publickey_comment), false);
    s->step = UA_KEY_PASSPHRASE_PROMPT;
    return UA_RUN_ON;
}

UaRun ua_key_passphrase_prompt(Ssh2UserauthLayer *s)
{
    SeatPromptResult spr = ua_ask(s);
    if (spr.kind == SPRK_PENDING)
        return UA_RUN_WAIT;
    if (spr.kind != SPRK_ANSWERED)
        return ua_prompt_abandoned(s, spr, "passphrase prompt");
    char *passphrase = prompt_result_copy(s->cur_prompt->prompts[0]);
    ua_free_prompts(s);
    return ua_key_load(s, passphrase);
}

// ---- public keys: the agent's ----

UaRun ua_agent_offer(Ssh2UserauthLayer *s)
{
    // ua_choose has checked the index against agent_key_limit. The algorithm starts as the key's
    // own, may be changed by the RSA helper, and is kept in s because the signed request must name
    // the same one as this offer.
    AgentKey *key = &s->agent_keys[s->agent_key_index];
    s->agent_keyalg = key->algorithm;
    ssh2_userauth_rsa_sign_flags(s, &s->signflags, &s->agent_keyalg);
    ua_set_authctx(s, SSH2_PKTCTX_PUBLICKEY);
    log_event_fmt(s->ppl.logctx, "Trying Mavrent key #%zu", s->agent_key_index);
    PktOut *pkt = ua_request(s, "publickey");
    put_bool(pkt, false);
    ssh2_userauth_put_alg_and_key(s, &pkt->sink, s->agent_keyalg, ptrlen_of(key->blob));
    ua_send(s, pkt);
    s->type = AUTH_TYPE_PUBLICKEY_OFFER_AGENT;
    s->step = UA_AGENT_OFFER_REPLY;
    return UA_RUN_ON;
}

// The key is done with, whatever came of it.
void ua_agent_next(Ssh2UserauthLayer *s)
{
    // With a limit of 3, leaving key 2 makes the index 3 and sets done_agent, so ua_choose turns
    // to the other methods. The index must not move while the agent is signing, because
    // ua_agent_sign_wait finds the key by it.
    if (++s->agent_key_index >= s->agent_key_limit)
        s->done_agent = true;
    s->step = UA_REPLY;
}

UaRun ua_agent_offer_reply(Ssh2UserauthLayer *s)
{
    PktIn *pkt = ua_pop(s);
    if (!pkt)
        return UA_RUN_WAIT;
    // A refused key goes back through ua_reply, which stores the server's latest methods before
    // ua_choose offers the next key.
    if (pkt->type != SSH2_MSG_USERAUTH_PK_OK) {
        ua_push_back(s, pkt);
        ua_agent_next(s);
        return UA_RUN_ON;
    }
    AgentKey *key = &s->agent_keys[s->agent_key_index];
    if (seat_verbose(s->ppl.seat))
        ssh_ppl_print_and_free(&s->ppl,
                               str_printf("Authenticating with public key \"%.*s\" from agent\r\n",
                                          to_int_clamped(key->comment->len), key->comment->s));
    // The signed request is built now and held in s->pktout until the agent answers, since the
    // signature goes on its end. If the layer is freed meanwhile, ua_free releases it.
    s->pktout = ua_request(s, "publickey");
    put_bool(s->pktout, true);
    ssh2_userauth_put_alg_and_key(s, &s->pktout->sink, s->agent_keyalg, ptrlen_of(key->blob));
    strbuf *request = strbuf_new_length_prefixed();
    put_byte(request, SSH2_AGENTC_SIGN_REQUEST);
    put_string_ptrlen(request, ptrlen_of(key->blob));
    // The agent signs the same bytes as ua_key_sign_and_send: the session identifier, then the
    // packet from its type byte on.
    strbuf *sigdata = strbuf_new();
    ssh2_userauth_put_session_id(s, &sigdata->sink);
    put_data(sigdata, s->pktout->data + s->pktout->prefix - 1,
             s->pktout->length - s->pktout->prefix + 1);
    put_string_ptrlen(request, ptrlen_of(sigdata));
    put_uint32(request, s->signflags);
    strbuf_free(sigdata);
    ssh2_userauth_ask_agent(s, request);
    strbuf_free(request);
    s->step = UA_AGENT_SIGN_WAIT;
    return UA_RUN_ON;
}

UaRun ua_agent_sign_wait(Ssh2UserauthLayer *s)
{
    if (s->auth_agent_query)
        return UA_RUN_WAIT;
    AgentKey *key = &s->agent_keys[s->agent_key_index];
    // The local variable takes over the packet, and each path below either frees or sends it. With
    // the field cleared, ua_free cannot free it again.
    PktOut *pkt = s->pktout;
    s->pktout = nullptr;
    if (!s->agent_response) {
        log_event(s->ppl.logctx, "Mavrent failed to respond to signing request");
        ua_print(s, "Mavrent failed to respond to signing request\r\n");
        pktout_free(pkt);
        s->suppress_wait_for_response_packet = true;
        ua_agent_next(s);
        return UA_RUN_ON;
    }
    // A valid answer is a length, the type byte and one signature string, with nothing after it.
    // Any other answer ends like silence from the agent: the packet is dropped, ua_reply is told
    // not to wait, and the next key gets its turn.
    ByteSource src = byte_source_of(ptrlen_of(s->agent_response));
    get_uint32(&src);
    unsigned type = get_byte(&src);
    ptrlen signature = get_string(&src);
    if (get_err(&src) || get_avail(&src) || type != SSH2_AGENT_SIGN_RESPONSE) {
        log_event(s->ppl.logctx, "Mavrent refused signing request");
        ua_print(s, "Mavrent failed to provide a signature\r\n");
        pktout_free(pkt);
        s->suppress_wait_for_response_packet = true;
        ua_agent_next(s);
        return UA_RUN_ON;
    }
    log_event(s->ppl.logctx, "Sending Mavrent's response");
    ssh2_userauth_put_signature(s, &pkt->sink, ptrlen_of(key->blob), signature);
    ua_send(s, pkt);
    s->type = AUTH_TYPE_PUBLICKEY;
    s->trivial_so_far = false;
    ua_agent_next(s);
    return UA_RUN_ON;
}

// ---- GSSAPI ----

GssLibrary *ua_gss_lib(Ssh2UserauthLayer *s)
{
    return s->shgss->lib;
}

// With ctx cleared, ua_store_methods no longer counts gssapi-keyex as possible, since that method
// needs a ready context.
void ua_gss_release(Ssh2UserauthLayer *s)
{
    GssLibrary *lib = ua_gss_lib(s);
    lib->vt->release_credentials(lib, &s->shgss->ctx);
    s->shgss->ctx = nullptr;
}

// The MIC over the session identifier and the request's fields, in the packet the method
// sends it in.
PktOut *ua_gss_message(Ssh2UserauthLayer *s, const char *method)
{
    GssLibrary *lib = ua_gss_lib(s);
    // The signed fields are the session identifier and then the start of a request: type, user,
    // service and method. This binds the MIC to this session and this user. It travels in a
    // message of its own for gssapi-with-mic, and inside the request for gssapi-keyex.
    strbuf *sb = strbuf_new();
    put_string_ptrlen(sb, s->session_id);
    put_byte(sb, SSH2_MSG_USERAUTH_REQUEST);
    put_string_cstr(sb, s->username);
    put_string_cstr(sb, ua_service(s));
    put_string_cstr(sb, method);
    GssBuffer message = {sb->len, sb->u};
    GssBuffer mic = {0, nullptr};
    lib->vt->make_mic(lib, s->shgss->ctx, &message, &mic);
    PktOut *pkt;
    if (std::strcmp(method, "gssapi-with-mic") == 0) {
        pkt = ssh_bpp_new_pktout(s->ppl.bpp, SSH2_MSG_USERAUTH_GSSAPI_MIC);
    } else {
        pkt = ua_request(s, method);
    }
    put_string(pkt, mic.value, mic.length);
    lib->vt->free_mic(lib, &mic);
    strbuf_free(sb);
    return pkt;
}

void ua_gss_log_description(Ssh2UserauthLayer *s)
{
    if (const char *desc = ua_gss_lib(s)->description)
        log_event(s->ppl.logctx, desc);
}

UaRun ua_gss_keyex(Ssh2UserauthLayer *s)
{
    // The context is already there, as ua_store_methods requires, so no tokens are exchanged: one
    // request carries the MIC. The method is marked as tried before the outcome is known, so
    // ua_choose starts it just once.
    s->type = AUTH_TYPE_GSSAPI;
    s->tried_gssapi_keyex_auth = true;
    ua_set_authctx(s, SSH2_PKTCTX_GSSAPI);
    ua_gss_log_description(s);
    log_event(s->ppl.logctx, "Trying gssapi-keyex...");
    ua_send(s, ua_gss_message(s, "gssapi-keyex"));
    // The MIC is a credential: this login is not trivial.
    s->trivial_so_far = false;
    // The MIC has been made, so the context is no longer needed, whatever the server answers.
    ua_gss_release(s);
    s->step = UA_REPLY;
    return UA_RUN_ON;
}

UaRun ua_gss_start(Ssh2UserauthLayer *s)
{
    GssLibrary *lib = ua_gss_lib(s);
    s->type = AUTH_TYPE_GSSAPI;
    s->tried_gssapi = true;
    ua_set_authctx(s, SSH2_PKTCTX_GSSAPI);
    ua_gss_log_description(s);
    log_event(s->ppl.logctx, "Trying gssapi-with-mic...");
    PktOut *pkt = ua_request(s, "gssapi-with-mic");
    log_event(s->ppl.logctx, "Attempting GSSAPI authentication");
    GssBuffer oid = {0, nullptr};
    lib->vt->mech_oid(lib, &oid);
    // One mechanism is offered, as a string holding its DER form: tag 6, the length, then the
    // identifier, which explains the two extra bytes. A 9-byte identifier gives a string of 11
    // bytes: 6, 9 and the nine. The length takes a single byte, a form that holds for identifiers
    // under 128 bytes.
    put_uint32(pkt, 1);
    put_uint32(pkt, static_cast<uint32_t>(oid.length + 2));
    put_byte(pkt, 6);
    put_byte(pkt, static_cast<unsigned char>(oid.length));
    put_data(pkt, oid.value, oid.length);
    ua_send(s, pkt);
    s->step = UA_GSS_RESPONSE;
    return UA_RUN_ON;
}

// The next method, without a reply to wait for.
UaRun ua_gss_skip(Ssh2UserauthLayer *s)
{
    // Callers come here before credentials have been acquired, so there is no context to release.
    s->suppress_wait_for_response_packet = true;
    s->step = UA_REPLY;
    return UA_RUN_ON;
}

// One round of the token loop, with the server's token (empty the first time); last is the
// packet read last, put back when the library fails.
UaRun ua_gss_round(Ssh2UserauthLayer *s, PktIn *last, ptrlen token)
{
    GssLibrary *lib = ua_gss_lib(s);
    GssBuffer received = {token.len, const_cast<void *>(token.ptr)};
    GssBuffer send = {0, nullptr};
    time_t expiry;
    unsigned long lifetime;
    // The status decides what follows: OK ends the loop with the MIC, CONTINUE waits for another
    // token in UA_GSS_TOKEN, and anything else gives up the method.
    int status = lib->vt->init_context(lib, s->shgss->ctx, s->shgss->srv_name, s->gssapi_fwd,
                                       &received, &send, &expiry, &lifetime);
    if (status != GSS_STATUS_OK && status != GSS_STATUS_CONTINUE) {
        log_event(s->ppl.logctx, "GSSAPI authentication initialisation failed");
        GssBuffer text = {0, nullptr};
        if (lib->vt->status_text(lib, s->shgss->ctx, &text) == GSS_STATUS_OK && text.value) {
            log_event_fmt(s->ppl.logctx, "%s", static_cast<char *>(text.value));
            mem_free(text.value);
        }
        ua_push_back(s, last);
        ua_gss_release(s);
        s->step = UA_REPLY;
        return UA_RUN_ON;
    }
    log_event(s->ppl.logctx, "GSSAPI authentication initialised");
    // The last round can produce a token too, so it is sent before the status is looked at. The
    // MIC must follow it, as the server needs the token to complete its side of the context.
    if (send.length) {
        s->trivial_so_far = false;
        PktOut *pkt = ssh_bpp_new_pktout(s->ppl.bpp, SSH2_MSG_USERAUTH_GSSAPI_TOKEN);
        put_string(pkt, send.value, send.length);
        ua_send(s, pkt);
        lib->vt->free_token(lib, &send);
    }
    if (status == GSS_STATUS_CONTINUE) {
        s->step = UA_GSS_TOKEN;
        return UA_RUN_ON;
    }
    log_event(s->ppl.logctx, "GSSAPI authentication loop finished OK");
    ua_send(s, ua_gss_message(s, "gssapi-with-mic"));
    ua_gss_release(s);
    s->step = UA_REPLY;
    return UA_RUN_ON;
}

UaRun ua_gss_response(Ssh2UserauthLayer *s)
{
    PktIn *pkt = ua_pop(s);
    if (!pkt)
        return UA_RUN_WAIT;
    if (pkt->type != SSH2_MSG_USERAUTH_GSSAPI_RESPONSE) {
        log_event(s->ppl.logctx, "GSSAPI authentication request refused");
        ua_push_back(s, pkt);
        s->step = UA_REPLY;
        return UA_RUN_ON;
    }
    GssLibrary *lib = ua_gss_lib(s);
    GssBuffer oid = {0, nullptr};
    lib->vt->mech_oid(lib, &oid);
    ptrlen mech = get_string(&pkt->src);
    const unsigned char *m = ptrlen_bytes(mech);
    // The server must repeat the offered mechanism exactly. The length is tested before any byte
    // is read, so a short string is not overrun: with a 9-byte identifier only an 11-byte answer
    // reaches the m[0] test.
    if (!ua_parse_ok(pkt) || mech.len != oid.length + 2 || m[0] != 6 || m[1] != oid.length ||
        std::memcmp(m + 2, oid.value, oid.length) != 0) {
        log_event(s->ppl.logctx, "GSSAPI authentication - wrong response from server");
        return ua_gss_skip(s);
    }
    // A host name already imported into shgss is used again; the import runs only when there is
    // none.
    if (!s->shgss->srv_name &&
        lib->vt->import_host_name(lib, s->fullhostname, &s->shgss->srv_name) != GSS_STATUS_OK) {
        log_event(s->ppl.logctx, "GSSAPI import name failed");
        return ua_gss_skip(s);
    }
    time_t expiry;
    if (lib->vt->acquire_credentials(lib, &s->shgss->ctx, &expiry) != GSS_STATUS_OK) {
        log_event(s->ppl.logctx, "GSSAPI authentication failed to get credentials");
        return ua_gss_skip(s);
    }
    return ua_gss_round(s, pkt, ptrlen_empty());
}

// The failure packet is put back because ua_reply takes the new method list from it.
UaRun ua_gss_failed(Ssh2UserauthLayer *s, PktIn *failure)
{
    log_event(s->ppl.logctx, "GSSAPI authentication failed");
    ua_push_back(s, failure);
    ua_gss_release(s);
    s->step = UA_REPLY;
    return UA_RUN_ON;
}

UaRun ua_gss_token(Ssh2UserauthLayer *s)
{
    PktIn *pkt = ua_pop(s);
    if (!pkt)
        return UA_RUN_WAIT;
    // The error token itself is not read. It only announces a failure, and ua_gss_errtok accepts
    // nothing else as the next packet.
    if (pkt->type == SSH2_MSG_USERAUTH_GSSAPI_ERRTOK) {
        s->step = UA_GSS_ERRTOK;
        return UA_RUN_ON;
    }
    if (pkt->type == SSH2_MSG_USERAUTH_FAILURE)
        return ua_gss_failed(s, pkt);
    if (pkt->type != SSH2_MSG_USERAUTH_GSSAPI_TOKEN) {
        log_event(s->ppl.logctx, "GSSAPI authentication - bad server response");
        ua_gss_release(s);
        s->step = UA_REPLY;
        return UA_RUN_ON;
    }
    // The token is a view into the packet, which is why the packet is passed along with it.
    ptrlen token = get_string(&pkt->src);
    if (!ua_parse_ok(pkt))
        return ua_malformed(s, pkt->type);
    return ua_gss_round(s, pkt, token);
}

UaRun ua_gss_errtok(Ssh2UserauthLayer *s)
{
    PktIn *pkt = ua_pop(s);
    if (!pkt)
        return UA_RUN_WAIT;
    if (pkt->type != SSH2_MSG_USERAUTH_FAILURE)
        return gone(ssh_fail_protocol(
            s->ppl.ssh,
            "Received unexpected packet after SSH_MSG_USERAUTH_GSSAPI_ERRTOK (expected "
            "SSH_MSG_USERAUTH_FAILURE): type %d (%s)",
            pkt->type,
            ssh2_message_name(s->ppl.bpp->pls->kexctx, s->ppl.bpp->pls->authctx, pkt->type)));
    return ua_gss_failed(s, pkt);
}

// ---- keyboard-interactive ----

// The text through the prompt filter, when there is one.
char *ua_ki_text(Ssh2UserauthLayer *s, ptrlen text)
{
    // The result belongs to the caller on both paths.
    if (!s->ki_scc)
        return ptrlen_to_str(text);
    strbuf *sb = strbuf_new();
    // One filter serves all the texts, so it is pointed at a new buffer for each. It has to be
    // detached before the buffer is turned into the result, or it would keep pointing at memory it
    // must not write to.
    stripctrl_set_target(s->ki_scc, &sb->sink);
    put_data_ptrlen(s->ki_scc, text);
    stripctrl_set_target(s->ki_scc, nullptr);
    return strbuf_release_text(sb);
}

// The prompts of a server's INFO_REQUEST, or of the plug-in's request in the same layout.
UaRun ua_ki_read_prompts(Ssh2UserauthLayer *s, ByteSource *src, bool from_plugin)
{
    const char *sender = from_plugin ? "Plugin" : "Server";
    const char *message = from_plugin ? "PLUGIN_KI_USER_REQUEST" : "SSH2_MSG_USERAUTH_INFO_REQUEST";
    ptrlen name = get_string(src);
    ptrlen inst = get_string(src);
    get_string(src);  // language tag
    uint32_t count = get_uint32(src);
    Prompts *p = ua_new_prompts(s, "", true, true);
    p->texts_from_server = !from_plugin;
    p->main_login = !from_plugin;
    // The count is the sender's word, so a read error also ends the loop. A count of 4000 with two
    // prompts in the packet stops on the third pass, and the check below rejects the whole list.
    for (uint32_t i = 0; i < count && !get_err(src); i++) {
        s->trivial_so_far = false;
        ptrlen prompt = get_string(src);
        bool echo = get_bool(src);
        if (get_err(src))
            break;
        char *text = prompt.len ? ua_ki_text(s, prompt)
                                : str_printf("<%s failed to send prompt>: ",
                                             from_plugin ? "plugin" : "server");
        prompts_add(p, text, echo);
    }
    // The list is not in s->cur_prompt yet, so ua_free would not find it; each error path here
    // must free it.
    if (get_err(src)) {
        prompts_free(p);
        return gone(ssh_fail_protocol(s->ppl.ssh, "%s sent truncated %s packet", sender,
                                      from_plugin ? message : "SSH_MSG_USERAUTH_INFO_REQUEST"));
    }
    if (get_avail(src)) {
        prompts_free(p);
        return gone(ssh_fail_protocol(s->ppl.ssh, "%s sent malformed %s packet", sender, message));
    }
    // The heading is printed once per exchange, and not for a request with no text in it. The flag
    // also tells the step that ends the exchange to restore the trust status.
    if (!s->ki_printed_header && s->ki_scc && (count || name.len || inst.len)) {
        seat_trust_boundary_line(s->ppl.seat,
                                 from_plugin ? "Keyboard-interactive authentication prompts from plugin:"
                                             : "Keyboard-interactive authentication prompts from server:");
        s->ki_printed_header = true;
        seat_set_trust_status(s->ppl.seat, false);
    }
    // ua_new_prompts has already given the list a name of its own, which must be freed before
    // another takes its place.
    mem_free(p->name);
    if (name.len) {
        p->name = ua_ki_text(s, name);
        p->show_name = true;
    } else {
        p->name = str_dup(from_plugin ? "Communication with authentication plugin"
                                      : "SSH server authentication");
        p->show_name = false;
    }
    if (inst.len) {
        p->instruction = ua_ki_text(s, inst);
        p->show_instruction = true;
    }
    // All the prompts have been added by now, so count equals the length of the list. ua_ki_prompt
    // relies on that: it writes this number and then one answer for each entry.
    s->num_prompts = count;
    s->cur_prompt = p;
    s->step = from_plugin ? UA_KI_PLUGIN_PROMPT : UA_KI_PROMPT;
    return UA_RUN_ON;
}

UaRun ua_ki_start(Ssh2UserauthLayer *s)
{
    s->type = AUTH_TYPE_KEYBOARD_INTERACTIVE;
    ua_set_authctx(s, SSH2_PKTCTX_KBDINTER);
    PktOut *pkt = ua_request(s, "keyboard-interactive");
    put_string_cstr(pkt, "");
    put_string_cstr(pkt, "");
    ua_send(s, pkt);
    log_event(s->ppl.logctx, "Attempting keyboard-interactive authentication");
    // The request is already on its way when the plug-in is asked whether it wants the method.
    // ua_ki_offer settles ki_plugin before the server's first reply is read.
    s->ki_plugin = false;
    if (s->authplugin)
        authplugin_offer_keyboard_interactive(s->authplugin);
    // Keyboard-interactive can be started several times in one login, and the filter is made only
    // the first time. It has no target until ua_ki_text gives it one.
    if (!s->ki_scc_initialised) {
        s->ki_scc = seat_stripctrl_new(s->ppl.seat, nullptr, SIC_KI_PROMPTS);
        if (s->ki_scc)
            stripctrl_limit_lines(s->ki_scc);
        s->ki_scc_initialised = true;
    }
    s->step = s->authplugin ? UA_KI_OFFER : UA_KI_FIRST_REPLY;
    return UA_RUN_ON;
}

UaRun ua_ki_offer(Ssh2UserauthLayer *s)
{
    AuthPluginResult r = authplugin_offer_answer(s->authplugin, &s->ki_plugin);
    if (r == AUTHPLUGIN_WAIT)
        return UA_RUN_WAIT;
    if (r == AUTHPLUGIN_GONE)
        return UA_RUN_GONE;
    s->step = UA_KI_FIRST_REPLY;
    return UA_RUN_ON;
}

UaRun ua_ki_first_reply(Ssh2UserauthLayer *s)
{
    PktIn *pkt = ua_pop(s);
    if (!pkt)
        return UA_RUN_WAIT;
    // A first packet other than a request for answers means the server will not go through with
    // the method, and kbd_inter_refused keeps ua_choose from trying it again. A failure after
    // answers were sent does not set the flag, so a mistyped answer can be retried.
    if (pkt->type != SSH2_MSG_USERAUTH_INFO_REQUEST) {
        ua_push_back(s, pkt);
        s->type = AUTH_TYPE_KEYBOARD_INTERACTIVE_REFUSED;
        s->kbd_inter_refused = true;
        s->step = UA_REPLY;
        return UA_RUN_ON;
    }
    s->ki_printed_header = false;
    // When the plug-in is in charge, the request is handed over unparsed, and any prompts for the
    // user come back through ua_ki_plugin.
    if (s->ki_plugin) {
        authplugin_send_server_request(s->authplugin, get_rest(&pkt->src));
        s->step = UA_KI_PLUGIN;
        return UA_RUN_ON;
    }
    return ua_ki_read_prompts(s, &pkt->src, false);
}

UaRun ua_ki_prompt(Ssh2UserauthLayer *s)
{
    SeatPromptResult spr = ua_ask(s);
    if (spr.kind == SPRK_PENDING)
        return UA_RUN_WAIT;
    if (spr.kind != SPRK_ANSWERED)
        return ua_prompt_abandoned(s, spr, "keyboard-interactive authentication prompt");
    PktOut *pkt = ssh_bpp_new_pktout(s->ppl.bpp, SSH2_MSG_USERAUTH_INFO_RESPONSE);
    // A request without prompts is answered as well, with a count of 0 and no strings; the server
    // waits for the response either way.
    put_uint32(pkt, s->num_prompts);
    for (size_t i = 0; i < s->cur_prompt->n_prompts; i++)
        put_string_cstr(pkt, prompt_result_text(s->cur_prompt->prompts[i]));
    // The minimum length hides how short the answers are from anyone who watches packet sizes.
    pkt->minlen = USERAUTH_SECRET_MINLEN;
    ua_send(s, pkt);
    ua_free_prompts(s);
    s->step = UA_KI_NEXT_REPLY;
    return UA_RUN_ON;
}

UaRun ua_ki_next_reply(Ssh2UserauthLayer *s)
{
    PktIn *pkt = ua_pop(s);
    if (!pkt)
        return UA_RUN_WAIT;
    // The server may ask in several rounds. The heading and the untrusted status last through all
    // of them, up to the first packet of another type.
    if (pkt->type == SSH2_MSG_USERAUTH_INFO_REQUEST)
        return ua_ki_read_prompts(s, &pkt->src, false);
    if (s->ki_printed_header) {
        // Trust is restored before the closing line is printed, so that the line counts as the
        // client's own.
        seat_set_trust_status(s->ppl.seat, true);
        seat_trust_boundary_line(s->ppl.seat, "End of keyboard-interactive prompts from server");
    }
    ua_push_back(s, pkt);
    s->step = UA_REPLY;
    return UA_RUN_ON;
}

// ---- keyboard-interactive driven by the plug-in ----

UaRun ua_ki_plugin(Ssh2UserauthLayer *s)
{
    // The plug-in may question the user any number of times before it has a response for the
    // server; after each round ua_ki_plugin_prompt leads back here. The finished response is
    // copied into the packet as it stands, with no count or length added.
    ptrlen body;
    AuthPluginResult r = authplugin_ki_next(s->authplugin, &body);
    if (r == AUTHPLUGIN_WAIT)
        return UA_RUN_WAIT;
    if (r == AUTHPLUGIN_GONE)
        return UA_RUN_GONE;
    if (r == AUTHPLUGIN_USER_REQUEST) {
        ByteSource src = byte_source_of(body);
        return ua_ki_read_prompts(s, &src, true);
    }
    PktOut *pkt = ssh_bpp_new_pktout(s->ppl.bpp, SSH2_MSG_USERAUTH_INFO_RESPONSE);
    put_data_ptrlen(pkt, body);
    pkt->minlen = USERAUTH_SECRET_MINLEN;
    ua_send(s, pkt);
    s->step = UA_KI_PLUGIN_REPLY;
    return UA_RUN_ON;
}

UaRun ua_ki_plugin_prompt(Ssh2UserauthLayer *s)
{
    SeatPromptResult spr = ua_ask(s);
    if (spr.kind == SPRK_PENDING)
        return UA_RUN_WAIT;
    if (spr.kind != SPRK_ANSWERED)
        return ua_prompt_abandoned(s, spr, "keyboard-interactive authentication prompt");
    // The answers go to the plug-in and not to the server. It reads them from the prompt list, so
    // the list is freed only after the call.
    authplugin_send_user_response(s->authplugin, s->cur_prompt);
    ua_free_prompts(s);
    s->step = UA_KI_PLUGIN;
    return UA_RUN_ON;
}

UaRun ua_ki_plugin_reply(Ssh2UserauthLayer *s)
{
    PktIn *pkt = ua_pop(s);
    if (!pkt)
        return UA_RUN_WAIT;
    if (pkt->type == SSH2_MSG_USERAUTH_INFO_REQUEST) {
        authplugin_send_server_request(s->authplugin, get_rest(&pkt->src));
        s->step = UA_KI_PLUGIN;
        return UA_RUN_ON;
    }
    if (s->ki_printed_header) {
        seat_set_trust_status(s->ppl.seat, true);
        seat_trust_boundary_line(s->ppl.seat, "End of keyboard-interactive prompts from plugin");
    }
    ua_push_back(s, pkt);
    authplugin_send_outcome(s->authplugin, pkt->type, get_rest(&pkt->src));
    s->step = UA_KI_PLUGIN_DRAIN;
    return UA_RUN_ON;
}

UaRun ua_ki_plugin_drain(Ssh2UserauthLayer *s)
{
    // ua_reply may replace this layer, and ua_free then frees the plug-in's state. Waiting for an
    // empty backlog lets the outcome message get out first.
    if (authplugin_backlog(s->authplugin) > 0)
        return UA_RUN_WAIT;
    s->step = UA_REPLY;
    return UA_RUN_ON;
}

// ---- password ----

UaRun ua_pw_start(Ssh2UserauthLayer *s)
{
    // Cleared before the question is asked, so even an empty password counts as a real
    // authentication.
    s->trivial_so_far = false;
    ua_set_authctx(s, SSH2_PKTCTX_PASSWORD);
    s->cur_prompt = ua_new_prompts(s, "SSH password", true, true);
    s->cur_prompt->main_login = true;
    prompts_add(s->cur_prompt, str_printf("%s@%s's password: ", s->username, s->hostname),
                false);
    s->step = UA_PW_PROMPT;
    return UA_RUN_ON;
}

UaRun ua_pw_prompt(Ssh2UserauthLayer *s)
{
    SeatPromptResult spr = ua_ask(s);
    if (spr.kind == SPRK_PENDING)
        return UA_RUN_WAIT;
    if (spr.kind != SPRK_ANSWERED)
        return ua_prompt_abandoned(s, spr, "password prompt");
    ua_wipe_password(s);
    s->password = prompt_result_copy(s->cur_prompt->prompts[0]);
    ua_free_prompts(s);
    PktOut *pkt = ua_request(s, "password");
    // The false flag marks an ordinary login. ua_pw_change_prompt sends true, followed by the old
    // and the new password.
    put_bool(pkt, false);
    put_string_cstr(pkt, s->password);
    pkt->minlen = USERAUTH_SECRET_MINLEN;
    ua_send(s, pkt);
    log_event(s->ppl.logctx, "Sent password");
    s->type = AUTH_TYPE_PASSWORD;
    // Starts a new attempt, so that ua_pw_reply can tell a first request for a change from the
    // refusal of a new password.
    s->changereq_first_time = true;
    s->step = UA_PW_REPLY;
    return UA_RUN_ON;
}

// ua_pw_change_prompt reads the answers by position: 0 is the current password, 1 the new one and
// 2 its confirmation. Keep the order. The instruction is copied, so the caller's text need not
// last.
void ua_pw_change_prompts(Ssh2UserauthLayer *s, ptrlen instruction)
{
    s->cur_prompt = ua_new_prompts(s, "New SSH password", true, true);
    s->cur_prompt->instruction = ptrlen_to_str(instruction);
    s->cur_prompt->show_instruction = true;
    prompts_add(s->cur_prompt,
                str_dup("Current password (blank for previously entered password): "), false);
    prompts_add(s->cur_prompt, str_dup("Enter new password: "), false);
    prompts_add(s->cur_prompt, str_dup("Confirm new password: "), false);
}

UaRun ua_pw_reply(Ssh2UserauthLayer *s)
{
    PktIn *pkt = ua_pop(s);
    if (!pkt)
        return UA_RUN_WAIT;
    // The server has decided, so the password is no longer needed and is wiped here. s->type still
    // says password, which gives a failure its "Access denied" line.
    if (pkt->type != SSH2_MSG_USERAUTH_PASSWD_CHANGEREQ) {
        ua_push_back(s, pkt);
        ua_wipe_password(s);
        s->step = UA_REPLY;
        return UA_RUN_ON;
    }
    ptrlen prompt = get_string(&pkt->src);
    get_string(&pkt->src);  // language tag
    if (!ua_parse_ok(pkt))
        return ua_malformed(s, pkt->type);
    // A second change request within one attempt can only be the answer to a new password we sent,
    // hence the other wording.
    const char *msg = s->changereq_first_time ? "Server requested password change"
                                              : "Server rejected new password";
    s->changereq_first_time = false;
    log_event(s->ppl.logctx, msg);
    ssh_ppl_print_and_free(&s->ppl, str_printf("%s\r\n", msg));
    ua_pw_change_prompts(s, prompt);
    s->step = UA_PW_CHANGE_PROMPT;
    return UA_RUN_ON;
}

UaRun ua_pw_change_prompt(Ssh2UserauthLayer *s)
{
    SeatPromptResult spr = ua_ask(s);
    if (spr.kind == SPRK_PENDING)
        return UA_RUN_WAIT;
    if (spr.kind != SPRK_ANSWERED) {
        ua_wipe_password(s);
        return ua_prompt_abandoned(s, spr, "password-change prompt");
    }
    PromptItem **items = s->cur_prompt->prompts;
    // A blank field keeps the password typed at the login prompt; anything else replaces it, and
    // the old one is wiped first.
    if (*prompt_result_text(items[0])) {
        ua_wipe_password(s);
        s->password = prompt_result_copy(items[0]);
    }
    // Nothing is sent on a mismatch. The instruction is detached from the old list so that it
    // survives the free, and is then copied into the new one. The step stays the same, so the user
    // is asked again at once. A current password typed this time is already stored and may be left
    // blank next time.
    if (std::strcmp(prompt_result_text(items[1]), prompt_result_text(items[2])) != 0) {
        ua_print(s, "Passwords do not match\r\n");
        char *instruction = s->cur_prompt->instruction;
        s->cur_prompt->instruction = nullptr;
        ua_free_prompts(s);
        ua_pw_change_prompts(s, ptrlen_of(instruction));
        mem_free(instruction);
        return UA_RUN_ON;
    }
    PktOut *pkt = ua_request(s, "password");
    put_bool(pkt, true);
    put_string_cstr(pkt, s->password);
    put_string_cstr(pkt, prompt_result_text(items[1]));
    pkt->minlen = USERAUTH_SECRET_MINLEN;
    ua_send(s, pkt);
    log_event(s->ppl.logctx, "Sent new password");
    // The new password is read straight from the prompt list, so the list must last until the
    // packet has been filled.
    ua_free_prompts(s);
    s->step = UA_PW_REPLY;
    return UA_RUN_ON;
}

// ---- the method order ----

UaRun ua_choose(Ssh2UserauthLayer *s)
{
    // The order of these tests is the order of preference, and each pairs what the server lists
    // with what has not been used up. With "publickey,password" and two agent keys, the calls
    // offer key 0, key 1, the configured key if usable, and then ask for a password.
    // Keyboard-interactive and password can come round again for as long as the server lists them.
    ua_set_authctx(s, SSH2_PKTCTX_NOAUTH);
    if (s->can_gssapi_keyex_auth && !s->tried_gssapi_keyex_auth)
        return ua_gss_keyex(s);
    if (s->can_pubkey && !s->done_agent && s->agent_key_index < s->agent_key_limit)
        return ua_agent_offer(s);
    if (s->can_pubkey && ssh2_userauth_key_usable(s))
        return ua_key_offer(s);
    if (s->can_gssapi && !s->tried_gssapi)
        return ua_gss_start(s);
    if (s->can_keyb_inter && !s->kbd_inter_refused)
        return ua_ki_start(s);
    if (s->can_passwd)
        return ua_pw_start(s);
    ssh_bpp_queue_disconnect(s->ppl.bpp, "No supported authentication methods available",
                             SSH2_DISCONNECT_NO_MORE_AUTH_METHODS_AVAILABLE);
    return gone(ssh_fail_local(s->ppl.ssh,
                               "No supported authentication methods available (server sent: %s)",
                               s->last_methods_string->s));
}

// Runs the handler for the current step once. A handler that returns UA_RUN_WAIT without changing
// the step is entered again from its top at the next wake-up, so it must do nothing before its
// wait that cannot be repeated.
UaRun ua_step(Ssh2UserauthLayer *s)
{
    switch (s->step) {
    case UA_START: return ua_start(s);
    case UA_AGENT_LIST_WAIT: return ua_agent_list_wait(s);
    case UA_PLUGIN_START: return ua_plugin_start(s);
    case UA_PLUGIN_INIT: return ua_plugin_init(s);
    case UA_USERNAME: return ua_username(s);
    case UA_USERNAME_PROMPT: return ua_username_prompt(s);
    case UA_SEND_NONE: return ua_send_none(s);
    case UA_REPLY: return ua_reply(s);
    case UA_CHOOSE: return ua_choose(s);
    case UA_AGENT_OFFER_REPLY: return ua_agent_offer_reply(s);
    case UA_AGENT_SIGN_WAIT: return ua_agent_sign_wait(s);
    case UA_KEY_OFFER_REPLY: return ua_key_offer_reply(s);
    case UA_KEY_PASSPHRASE: return ua_key_passphrase(s);
    case UA_KEY_PASSPHRASE_PROMPT: return ua_key_passphrase_prompt(s);
    case UA_GSS_RESPONSE: return ua_gss_response(s);
    case UA_GSS_TOKEN: return ua_gss_token(s);
    case UA_GSS_ERRTOK: return ua_gss_errtok(s);
    case UA_KI_OFFER: return ua_ki_offer(s);
    case UA_KI_FIRST_REPLY: return ua_ki_first_reply(s);
    case UA_KI_PROMPT: return ua_ki_prompt(s);
    case UA_KI_NEXT_REPLY: return ua_ki_next_reply(s);
    case UA_KI_PLUGIN: return ua_ki_plugin(s);
    case UA_KI_PLUGIN_PROMPT: return ua_ki_plugin_prompt(s);
    case UA_KI_PLUGIN_REPLY: return ua_ki_plugin_reply(s);
    case UA_KI_PLUGIN_DRAIN: return ua_ki_plugin_drain(s);
    case UA_PW_PROMPT: return ua_pw_prompt(s);
    case UA_PW_REPLY: return ua_pw_reply(s);
    case UA_PW_CHANGE_PROMPT: return ua_pw_change_prompt(s);
    case UA_DONE: return UA_RUN_WAIT;
    }
    return UA_RUN_WAIT;
}

// Runs steps until one has to wait or the layer has ended. After UA_RUN_GONE s is no longer valid,
// so nothing may be added after the loop that uses it.
void ua_process_queue(PacketProtocolLayer *ppl)
{
    Ssh2UserauthLayer *s = userauth_of(ppl);
    while (ua_step(s) == UA_RUN_ON) {
    }
}

// ---- the table ----

void ua_free(PacketProtocolLayer *ppl)
{
    Ssh2UserauthLayer *s = userauth_of(ppl);
    // Still set only if the login did not succeed; afterwards the successor belongs to the
    // connection.
    if (s->successor_layer)
        ssh_ppl_free(s->successor_layer);
    ssh2_userauth_free_key_material(s);
    ssh2_userauth_agent_free(s);
    if (s->authplugin)
        authplugin_free(s->authplugin);
    pktout_free(s->pktout);
    // The text holds a private key, so it is wiped and not merely freed.
    if (s->keytext)
        str_wipe_free(s->keytext);
    filename_free(s->keyfile);
    filename_free(s->detached_cert);
    mem_free(s->key_display_name);
    mem_free(s->hostname);
    mem_free(s->fullhostname);
    // These two strings are what s->username points at, which is why username itself is not freed.
    mem_free(s->default_username);
    mem_free(s->locally_allocated);
    mem_free(s->auth_plugin);
    ua_free_prompts(s);
    ua_wipe_password(s);
    strbuf_free(s->last_methods_string);
    bufchain_clear(&s->banner);
    if (s->banner_scc)
        stripctrl_free(s->banner_scc);
    if (s->ki_scc)
        stripctrl_free(s->ki_scc);
    mem_free(s);
}

bool ua_get_specials(PacketProtocolLayer *, SpecialAddFn, void *)
{
    return false;
}

// This layer goes on with the settings it was built with. The waiting successor is told, so that
// it has the new ones when it takes over.
void ua_reconfigure(PacketProtocolLayer *ppl, Conf *conf)
{
    Ssh2UserauthLayer *s = userauth_of(ppl);
    if (s->successor_layer)
        ssh_ppl_reconfigure(s->successor_layer, conf);
}

// ua_pop shows a banner only once another packet follows it. When no further packet is coming,
// this prints what is still queued or stored.
void ua_final_output(PacketProtocolLayer *ppl)
{
    Ssh2UserauthLayer *s = userauth_of(ppl);
    ua_filter_banners(s);
    ua_show_banner(s);
}

const PplVtable ssh2_userauth_vtable = {
    .free = ua_free,
    .process_queue = ua_process_queue,
    .get_specials = ua_get_specials,
    .special_cmd = nullfunc,
    .reconfigure = ua_reconfigure,
    .queued_data_size = ssh_ppl_default_queued_data_size,
    .final_output = ua_final_output,
    .name = "ssh-userauth",
};

char *str_dup_or_null(const char *s)
{
    return s ? str_dup(s) : nullptr;
}

}  // namespace

// Sets the layer up without sending anything; the login starts when the queue is first processed.
// Strings and file names are copied. The successor becomes this layer's to free until the login
// succeeds, while shgss is only pointed at and must outlive the layer.
PacketProtocolLayer *ssh2_userauth_new(PacketProtocolLayer *successor_layer, const char *hostname,
                                       int port, const char *fullhostname, const Filename *keyfile,
                                       const char *keytext, const Filename *detached_cert,
                                       bool show_banner, bool tryagent, bool notrivialauth,
                                       const char *default_username, bool change_username,
                                       bool try_ki_auth, bool try_gssapi_auth,
                                       bool try_gssapi_kex_auth, bool gssapi_fwd,
                                       SshGssState *shgss, const char *auth_plugin)
{
    Ssh2UserauthLayer *s = mem_new_array<Ssh2UserauthLayer>(1);
    // The steps and ua_free test pointers and flags that are not set below, so they have to start
    // as null and false.
    std::memset(static_cast<void *>(s), 0, sizeof(*s));
    ssh_ppl_init(&s->ppl, &ssh2_userauth_vtable);
    s->successor_layer = successor_layer;
    s->hostname = str_dup(hostname);
    s->port = port;
    s->fullhostname = str_dup_or_null(fullhostname);
    s->keyfile = filename_copy(keyfile);
    // Empty key text counts as none. Without key text, keyfile is dereferenced and so must not be
    // null.
    if (keytext && *keytext) {
        s->keytext = str_dup(keytext);
        s->key_display_name = str_dup("private key embedded in profile");
    } else {
        s->key_display_name = str_dup(keyfile->cpath);
    }
    s->detached_cert = filename_copy(detached_cert);
    s->show_banner = show_banner;
    s->tryagent = tryagent;
    s->notrivialauth = notrivialauth;
    s->default_username = str_dup_or_null(default_username);
    s->change_username = change_username;
    s->try_ki_auth = try_ki_auth;
    s->try_gssapi_auth = try_gssapi_auth;
    s->try_gssapi_kex_auth = try_gssapi_kex_auth;
    s->gssapi_fwd = gssapi_fwd;
    s->shgss = shgss;
    s->auth_plugin = str_dup_or_null(auth_plugin && *auth_plugin ? auth_plugin : nullptr);
    s->trivial_so_far = true;
    s->last_methods_string = strbuf_new();
    bufchain_init_empty(&s->banner);
    bufchain_sink_init(&s->banner_bs, &s->banner);
    s->step = UA_START;
    return &s->ppl;
}

// Call this before the queue is first processed, because ua_start fetches the session identifier
// from the transport just once. The transport is also what ua_reply informs when the login
// succeeds.
void ssh2_userauth_set_transport_layer(PacketProtocolLayer *userauth,
                                       PacketProtocolLayer *transport)
{
    userauth_of(userauth)->transport_layer = transport;
}
