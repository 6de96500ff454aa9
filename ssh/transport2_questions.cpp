// The transport's questions and host-key check, in their plainest form: one paragraph each,
// and the store consulted directly.
#include "crypto/key_lookup.h"
#include "crypto/ssh_key.h"
#include "logging/logging.h"
#include "settings/storage.h"
#include "ssh/kexinit.h"
#include "ssh/ssh.h"
#include "ssh/transport2_questions.h"
#include "utils/appname.h"
#include "utils/dialogtext.h"
#include "utils/hostkey_text.h"
#include "utils/memory.h"

// The one builder of weak-algorithm dialogs. The kind is shown as a bare number after the
// algorithm's name, as in "host key type NAME (0)". The seat's result goes straight back to the
// caller, and callback and ctx are handed to the seat unchanged.
SeatPromptResult transport_weak_crypto_question(Seat *seat, const char *algtype,
                                                const char *algname, SeatAnswerFn callback,
                                                void *ctx, int kind)
{
    DialogText *text = dialog_text_new();
    dialog_text_append(text, DT_TITLE, "%s Security Alert", appname);
    dialog_text_append(text, DT_PARAGRAPH, "%s %s (%d)", algtype, algname, kind);
    SeatPromptResult r = seat_confirm_weak_crypto_primitive(seat, text, callback, ctx);
    dialog_text_free(text);
    return r;
}

// The row indices are not used: the dialog names just the chosen algorithm, with kind 0.
SeatPromptResult transport_weak_hostkey_question(Seat *seat, const char *algname,
                                                 const int *, int, SeatAnswerFn callback,
                                                 void *ctx)
{
    return transport_weak_crypto_question(seat, "host key type", algname, callback, ctx, 0);
}

// Logs the default fingerprint on every call, then asks the user only if the stored key does not
// match. No certificate is considered here, so the cache flag is cleared.
SeatPromptResult transport_hostkey_check_first(const HostKeyCheckParams *p, bool *cert_by_cache,
                                               SeatAnswerFn callback, void *ctx)
{
    *cert_by_cache = false;
    char **fps = key_all_fingerprints(p->key);
    int fptype = fingerprint_default_type(fps);
    log_event(p->logctx, "Host key fingerprint is:");
    log_event(p->logctx, fps[fptype]);
    char *keystr = ssh_key_cache_str(p->key);
    const char *cache_id = ssh_key_cache_id(p->key);
    // Stands as the result when the stored key matches and no question is put.
    SeatPromptResult r = seat_prompt_result(SPRK_ANSWERED);
    // A host with no stored key and one with a different key both get the same question.
    if (check_stored_host_key(p->host, p->port, cache_id, keystr) != HOSTKEY_MATCH) {
        DialogText *text = dialog_text_new();
        dialog_text_append(text, DT_TITLE, "%s Security Alert", appname);
        dialog_text_append(text, DT_EMPHASIS, "%s", fps[fptype]);
        r = seat_confirm_ssh_host_key(p->seat, p->host, p->port, cache_id, keystr, text, 0,
                                      callback, ctx);
        dialog_text_free(text);
    }
    mem_free(keystr);
    fingerprints_free(fps);
    return r;
}

// Every kind but SPRK_ANSWERED closes the connection, so call this only with a final result. On
// true the caller should stop work on the exchange.
bool transport_hostkey_check_answered(Ssh *ssh, SeatPromptResult spr, bool)
{
    if (spr.kind == SPRK_ANSWERED)
        return false;
    ssh_close_by_prompt_result(ssh, spr, "host key verification").done();
    return true;
}
