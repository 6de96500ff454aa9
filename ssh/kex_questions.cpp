// The texts of the key exchange's security questions, and their putting to the seat.
#include "ssh/kex_questions.h"

#include "crypto/key_lookup.h"
#include "utils/appname.h"
#include "utils/fatal.h"
#include "utils/hostkey_text.h"

namespace {

// Builds the dialogs that ask the user about weak algorithms, weak stored host keys and unknown or
// changed host keys. Each text builder returns a new DialogText that its caller must free, with
// the wording of the possible actions taken from the seat's PromptDescriptions, so one text suits
// different user interfaces. The two question functions at the end build a weak-algorithm text,
// put it to the seat and free it; the host-key text is handed back to the caller together with a
// help context.
const char ABANDONED[] = "Connection abandoned.";
const char WARNING_HEADING[] = "WARNING - POTENTIAL SECURITY BREACH!";
const char ADMIN_CHANGED_KEY[] =
    "This means that either the server administrator has changed the host key, or you have "
    "actually connected to another computer pretending to be the server.";

// The common ending of both weak-algorithm texts, so it must be appended last. ABANDONED is passed
// as the format string itself, which means that the constant has to stay free of percent signs.
// The two actions are phrases that complete a sentence after a comma.
void weak_question_tail(DialogText *dt, const PromptDescriptions *pds)
{
    dialog_text_append(dt, DT_ABANDONED, ABANDONED);
    dialog_text_append(dt, DT_PARAGRAPH, "To accept the risk and continue, %s. To abandon the connection, %s.",
                       pds->weak_accept_action, pds->weak_cancel_action);
    dialog_text_append(dt, DT_QUESTION, "Continue with connection?");
}

// The certificate form is kept for what an authority or a stored key says against the key;
// a certificate that is merely new gets the plain not-cached question with a note.
bool certificate_form(const HostKeyQuestion *q)
{
    // A certificate with ca_count 0 and nothing stored gives false and is treated as an ordinary
    // unknown key. The same certificate with ca_count 1, or with a different key stored, gives
    // true.
    return q->certificate && (q->ca_count > 0 || q->stored == HOSTKEY_DIFFERENT);
}

}  // namespace

// The kind selects the middle paragraphs; the title and the ending are the same for each. algtype
// is put into running text, after "The first" or "The", so it has to read as a noun phrase there.
// An unknown kind stops the program instead of showing a question without its reason.
DialogText *weak_crypto_text(const PromptDescriptions *pds, const char *algtype,
                             const char *algname, int kind)
{
    DialogText *dt = dialog_text_new();
    dialog_text_append(dt, DT_TITLE, "%s Security Alert", appname);
    switch (kind) {
    case WEAK_CRYPTO_BELOW_DIVIDER:
        dialog_text_append(dt, DT_PARAGRAPH,
                           "The first %s supported by the server is %s, which is below the "
                           "configured warning threshold.",
                           algtype, algname);
        break;
    case WEAK_CRYPTO_TERRAPIN:
    case WEAK_CRYPTO_TERRAPIN_AVOIDABLE:
        dialog_text_append(dt, DT_PARAGRAPH,
                           "The %s selected for this session is %s, which, with this server, is "
                           "vulnerable to the 'Terrapin' attack CVE-2023-48795, potentially "
                           "allowing an attacker to modify the encrypted session.",
                           algtype, algname);
        dialog_text_append(dt, DT_PARAGRAPH,
                           "Upgrading, patching, or reconfiguring this SSH server is the best "
                           "way to avoid this vulnerability, if possible.");
        // This advice is added to the Terrapin text just for the avoidable kind, since it depends
        // on another cipher being there to be selected once the configuration is changed.
        if (kind == WEAK_CRYPTO_TERRAPIN_AVOIDABLE)
            dialog_text_append(dt, DT_PARAGRAPH,
                               "You can also avoid this vulnerability by abandoning this "
                               "connection, moving ChaCha20 to below the 'warn below here' line "
                               "in Vantu's SSH cipher configuration (so that an algorithm without "
                               "the vulnerability will be selected), and starting a new "
                               "connection.");
        break;
    default:
        consistency_stop("weak crypto question of an unknown kind");
    }
    weak_question_tail(dt, pds);
    return dt;
}

DialogText *weak_hostkey_text(const PromptDescriptions *pds, const char *algname,
                              const char *const *better, size_t nbetter)
{
    DialogText *dt = dialog_text_new();
    dialog_text_append(dt, DT_TITLE, "%s Security Alert", appname);
    dialog_text_append(dt, DT_PARAGRAPH,
                       "The first host key type we have stored for this server is %s, which is "
                       "below the configured warning threshold.",
                       algname);
    dialog_text_append(dt, DT_PARAGRAPH,
                       "The server also provides the following types of host key above the "
                       "threshold, which we do not have stored:");
    // Each name gets its own emphasised item, in the caller's order. With nbetter 0 the sentence
    // above would introduce an empty list, so callers should have at least one name to pass.
    for (size_t i = 0; i < nbetter; i++)
        dialog_text_append(dt, DT_EMPHASIS, "%s", better[i]);
    weak_question_tail(dt, pds);
    return dt;
}

// The text is put together from two separate choices: certificate_form and the stored state pick
// the warning at the top, while the stored state alone picks the actions at the bottom. A
// certificate from an unexpected authority with nothing stored therefore gets the breach warning,
// followed by the offer to add the key. Each of the three branches sets *helpctx, so helpctx must
// not be null.
DialogText *hostkey_question_text(const PromptDescriptions *pds, const HostKeyQuestion *q,
                                  int *helpctx)
{
    DialogText *dt = dialog_text_new();
    dialog_text_append(dt, DT_TITLE, "%s Security Alert", appname);
    const char *explanation;
    bool new_key = true;  // the fingerprint heading speaks of a new key
    if (certificate_form(q)) {
        bool different = q->stored == HOSTKEY_DIFFERENT;
        dialog_text_append(dt, DT_WARNING_HEADING, WARNING_HEADING);
        dialog_text_append(dt, DT_PARAGRAPH, "This server presented a certified host key:");
        dialog_text_append(dt, DT_EMPHASIS, "%s (port %d)", q->host, q->port);
        if (q->ca_count > 0) {
            dialog_text_append(dt, DT_PARAGRAPH,
                               "which was signed by a different certification authority from "
                               "the %s %s is configured to trust for this server.",
                               q->ca_count > 1 ? "ones" : "one", appname);
            if (different)
                dialog_text_append(dt, DT_PARAGRAPH,
                                   "ALSO, that key does not match the key %s had previously "
                                   "cached for this server.",
                                   appname);
            // When both the authority and the stored key disagree, the harmless explanation needs
            // two changes at once, which is why this wording joins them with AND.
            explanation = different
                              ? "This means that either another certification authority is "
                                "operating in this realm AND the server administrator has "
                                "changed the host key, or you have actually connected to another "
                                "computer pretending to be the server."
                              : "This means that either another certification authority is "
                                "operating in this realm, or you have actually connected to "
                                "another computer pretending to be the server.";
        } else {
            // With no applicable authority, certificate_form is true just for a different stored
            // key, so this sentence can speak of a mismatch without testing for it again.
            dialog_text_append(dt, DT_PARAGRAPH,
                               "which does not match the certified key %s had previously cached "
                               "for this server.",
                               appname);
            explanation = ADMIN_CHANGED_KEY;
        }
        *helpctx = HOSTKEY_HELP_CERT_MISMATCH;
    } else if (q->stored == HOSTKEY_ABSENT) {
        dialog_text_append(dt, DT_PARAGRAPH, "The host key is not cached for this server:");
        dialog_text_append(dt, DT_EMPHASIS, "%s (port %d)", q->host, q->port);
        *helpctx = HOSTKEY_HELP_ABSENT;
        // Nothing was stored to compare with, so the heading below says "The server's" key and not
        // "The new" key. The certificate form leaves the flag true even when nothing is stored.
        new_key = false;
        explanation = "You have no guarantee that the server is the computer you think it is.";
    } else {
        // Any stored state other than HOSTKEY_ABSENT ends up here, so this function must not be
        // called for a key that matches the stored one.
        dialog_text_append(dt, DT_WARNING_HEADING, WARNING_HEADING);
        dialog_text_append(dt, DT_PARAGRAPH,
                           "The host key does not match the one %s has cached for this server:",
                           appname);
        dialog_text_append(dt, DT_EMPHASIS, "%s (port %d)", q->host, q->port);
        *helpctx = HOSTKEY_HELP_WRONG;
        explanation = ADMIN_CHANGED_KEY;
    }

    // The explanation goes through "%s" because it is data by now and must not be read as a
    // format.
    dialog_text_append(dt, DT_PARAGRAPH, "%s", explanation);
    dialog_text_append(dt, DT_PARAGRAPH,
                       new_key ? "The new %s key fingerprint is:" : "The server's %s key fingerprint is:",
                       q->keytype_text);
    // Individual fingerprints may be null, as the tests further down show, but the entry at the
    // default index is printed untested and so has to be present.
    dialog_text_append(dt, DT_EMPHASIS, "%s",
                       q->fingerprints[fingerprint_default_type(q->fingerprints)]);
    dialog_text_append(dt, DT_ABANDONED, ABANDONED);

    const char *cert_note = "(Storing this certified key in the cache will NOT cause its "
                            "certification authority to be trusted for any other key or host.)";
    // The note for certificates appears in both branches, next to the offer to store, because
    // storing accepts this one key and says nothing about its authority.
    if (q->stored == HOSTKEY_ABSENT) {
        dialog_text_append(dt, DT_PARAGRAPH,
                           "If you trust this host, %s to add the key to %s's cache and carry "
                           "on connecting.",
                           pds->accept_action, appname);
        if (q->certificate)
            dialog_text_append(dt, DT_PARAGRAPH, "%s", cert_note);
        dialog_text_append(dt, DT_PARAGRAPH,
                           "If you want to carry on connecting just once, without adding the "
                           "key to the cache, %s.",
                           pds->connect_once_action);
        dialog_text_append(dt, DT_PARAGRAPH,
                           "If you do not trust this host, %s to abandon the connection.",
                           pds->cancel_action);
        dialog_text_append(dt, DT_QUESTION, "Store key in cache?");
    } else {
        dialog_text_append(dt, DT_PARAGRAPH,
                           "If you were expecting this change and trust the new key, %s to "
                           "update %s's cache and carry on connecting.",
                           pds->accept_action, appname);
        if (q->certificate)
            dialog_text_append(dt, DT_PARAGRAPH, "%s", cert_note);
        dialog_text_append(dt, DT_PARAGRAPH,
                           "If you want to carry on connecting but without updating the cache, "
                           "%s.",
                           pds->connect_once_action);
        // The same cancel action is needed in two forms: as a phrase inside the first sentence,
        // and as the opening of the second, for which cancel_action_sentence exists.
        dialog_text_append(dt, DT_PARAGRAPH,
                           "If you want to abandon the connection completely, %s to cancel. %s "
                           "is the ONLY guaranteed safe choice.",
                           pds->cancel_action, pds->cancel_action_sentence);
        dialog_text_append(dt, DT_QUESTION, "Update cached key?");
    }

    dialog_text_append(dt, DT_INFO_LABEL, "Full text of host's public key");
    dialog_text_append(dt, DT_INFO_VALUE_BLOCK, "%s", q->keydisp);
    // A fingerprint type that could not be computed for this key is left out together with its
    // label.
    if (q->fingerprints[FPTYPE_SHA256]) {
        dialog_text_append(dt, DT_INFO_LABEL, "SHA256 fingerprint");
        dialog_text_append(dt, DT_INFO_VALUE_LINE, "%s", q->fingerprints[FPTYPE_SHA256]);
    }
    if (q->fingerprints[FPTYPE_MD5]) {
        dialog_text_append(dt, DT_INFO_LABEL, "MD5 fingerprint");
        dialog_text_append(dt, DT_INFO_VALUE_LINE, "%s", q->fingerprints[FPTYPE_MD5]);
    }
    return dt;
}

// The text is freed as soon as the seat returns, even when the answer is still pending, so the
// seat must have taken what it needs from it by then. callback and ctx, by contrast, have to
// remain valid until a pending answer is delivered.
SeatPromptResult weak_crypto_question(Seat *seat, const char *algtype, const char *algname,
                                      SeatAnswerFn callback, void *ctx, int kind)
{
    DialogText *dt = weak_crypto_text(seat_prompt_descriptions(seat), algtype, algname, kind);
    SeatPromptResult r = seat_confirm_weak_crypto_primitive(seat, dt, callback, ctx);
    dialog_text_free(dt);
    return r;
}

// Works like weak_crypto_question, with the same lifetime for the text, but goes through the
// seat's own call for stored host keys. The better names are used while the text is built and are
// not passed to the seat.
SeatPromptResult weak_hostkey_question(Seat *seat, const char *algname,
                                       const char *const *better, size_t nbetter,
                                       SeatAnswerFn callback, void *ctx)
{
    DialogText *dt = weak_hostkey_text(seat_prompt_descriptions(seat), algname, better, nbetter);
    SeatPromptResult r = seat_confirm_weak_cached_hostkey(seat, dt, callback, ctx);
    dialog_text_free(dt);
    return r;
}
