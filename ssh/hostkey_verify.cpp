// Host-key verification: the manual list, the store and the user's answer; certificates
// against the applicable trusted authorities; the first exchange's check that joins them.
#include "ssh/hostkey_verify.h"

#include <cstring>
#include <ctime>

#include "crypto/key_lookup.h"
#include "crypto/ssh_key.h"
#include "logging/logging.h"
#include "settings/storage.h"
#include "ssh/kex_questions.h"
#include "ssh/kexinit.h"
#include "ssh/ssh.h"
#include "utils/base64.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/host_ca_record.h"
#include "utils/hostkey_text.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"
#include "utils/tree234.h"

namespace {

// The presence of the text as a subkey is what counts; the value stored under it is ignored.
bool manual_entry(Conf *conf, const char *text)
{
    return conf_get_str_str_opt(conf, CONF_SSHManualHostKeys, text) != nullptr;
}

// A fingerprint is matched by the text after its last space: the entries hold the hash alone.
bool manual_list_accepts(Conf *conf, ssh_key *key, char **fingerprints)
{
    // Slots may be null where a fingerprint type does not exist for this key. From "ssh-ed25519
    // 255 SHA256:abc" the text looked up is "SHA256:abc".
    for (int i = 0; i < SSH_N_FPTYPES; i++) {
        const char *fp = fingerprints[i];
        if (!fp)
            continue;
        const char *sp = std::strrchr(fp, ' ');
        if (manual_entry(conf, sp ? sp + 1 : fp))
            return true;
    }
    // Without a key object the fingerprints were the sole way to match. With one, the list may
    // also hold the full public key in base64.
    if (!key)
        return false;
    strbuf *blob = strbuf_new();
    ssh_key_public_blob(key, &blob->sink);
    strbuf *b64 = base64_encode_strbuf(ptrlen_of(blob), 0);
    bool found = manual_entry(conf, b64->s);
    strbuf_free(b64);
    strbuf_free(blob);
    return found;
}

// The certificate's id string with its control characters left out.
char *cert_id_text(ssh_key *key)
{
    strbuf *raw = strbuf_new();
    key->vt->cert_id_string(key, &raw->sink);
    strbuf *out = strbuf_new();
    // The text goes into a one-line log message, which a line feed inside it would split. Bytes
    // from 0x80 up are kept, so UTF-8 survives. The caller frees the result.
    for (size_t i = 0; i < raw->len; i++) {
        unsigned char c = raw->u[i];
        if (c >= 0x20 && c != 0x7f)
            put_byte(out, c);
    }
    strbuf_free(raw);
    return strbuf_release_text(out);
}

// Walks the tree by index, comparing public key blobs, until index234 returns null past the end.
// The record found still belongs to the tree.
HostCARecord *find_authority(tree234 *host_cas, ptrlen ca_blob)
{
    for (int i = 0; HostCARecord *hca = static_cast<HostCARecord *>(index234(host_cas, i)); i++)
        if (ptrlen_equal(ptrlen_of(hca->ca_public_key), ca_blob))
            return hca;
    return nullptr;
}

// The rows are indexes into ssh2_hostkey_rows. Two of them give a line like "a/b host keys, but we
// don't know any of them", one gives the singular form, and none logs nothing.
void log_uncached_types(LogContext *logctx, const int *rows, int n)
{
    if (n <= 0)
        return;
    strbuf *names = strbuf_new();
    for (int i = 0; i < n; i++)
        put_fmt(names, "%s%s", i ? "/" : "", ssh2_hostkey_rows[rows[i]].alg->ssh_id);
    log_event_fmt(logctx, "Server also has %s host key%s, but we don't know %s", names->s,
                  n > 1 ? "s" : "", n > 1 ? "any of them" : "it");
    strbuf_free(names);
}

}  // namespace

// Tries the sources in a fixed order, and the first that can decide ends the check: the manual
// list, then the store, then the user. The result may still be pending when the seat answers later
// through callback. A null key is allowed and limits what can be matched and shown.
SeatPromptResult ssh_verify_host_key(Seat *seat, Conf *conf, const char *host, int port,
                                     ssh_key *key, const char *keytype, char *keystr,
                                     const char *keydisp, char **fingerprints, int ca_count,
                                     SeatAnswerFn callback, void *ctx)
{
    // Asking for subkey 0 tests whether the list has an entry. Once it has, it is the full
    // authority: a key missing from it is refused without looking at the store or asking the user.
    if (conf_get_str_nth_subkey(conf, CONF_SSHManualHostKeys, 0)) {
        if (manual_list_accepts(conf, key, fingerprints))
            return seat_prompt_result(SPRK_ANSWERED);
        return prompt_result_abort_static("Host key not in manually configured list");
    }

    HostKeyCheck stored = check_stored_host_key(host, port, keytype, keystr);
    if (stored == HOSTKEY_MATCH)
        return seat_prompt_result(SPRK_ANSWERED);

    // Both branches yield heap text, so a single mem_free below serves either.
    char *keytype_text = key ? key->vt->alg_desc(key->vt) : str_dup(keytype);
    // Borrows its pointers from the arguments and locals. The stored result goes in so that the
    // question can tell an unknown key from a changed one.
    HostKeyQuestion q = {
        .host = host,
        .port = port,
        .keytype_text = keytype_text,
        .keydisp = keydisp,
        .fingerprints = fingerprints,
        .certificate = key && ssh_key_alg(key)->is_certificate,
        .ca_count = ca_count,
        .stored = stored,
    };
    int helpctx = 0;
    DialogText *dt = hostkey_question_text(seat_prompt_descriptions(seat), &q, &helpctx);
    SeatPromptResult r = seat_confirm_ssh_host_key(seat, host, port, keytype, keystr, dt, helpctx,
                                                   callback, ctx);
    // Freed as soon as the seat call returns, even if the answer is still to come, so a seat that
    // shows the dialog later needs its own copy of the text.
    dialog_text_free(dt);
    mem_free(keytype_text);
    return r;
}

// The key must be a certificate, since its certificate-specific operations are called without a
// check. The hash, id and authority are logged before any decision, so a rejected certificate can
// be identified from the log too.
bool hostkey_cert_trusted(LogContext *logctx, tree234 *host_cas, ssh_key *key,
                          const char *host, uint64_t now)
{
    char *fp = key_fingerprint_str(key, FPTYPE_SHA256_CERT);
    log_event(logctx, "Host key is a certificate. Hash including certificate:");
    log_event(logctx, fp);
    mem_free(fp);
    char *id = cert_id_text(key);
    log_event_fmt(logctx, "Certificate ID string is \"%s\"", id);
    mem_free(id);

    strbuf *ca_blob = strbuf_new();
    key->vt->ca_public_blob(key, &ca_blob->sink);
    char *ca_fp = pubkey_blob_fingerprint_str(ptrlen_of(ca_blob), FPTYPE_SHA256);
    log_event(logctx, "Fingerprint of certification authority:");
    log_event(logctx, ca_fp);
    mem_free(ca_fp);

    strbuf *error = strbuf_new();
    bool accepted = false;
    // The certificate is checked just when its signing key belongs to a known authority. Otherwise
    // check_cert is never called and the error text is set here.
    if (HostCARecord *hca = find_authority(host_cas, ptrlen_of(ca_blob))) {
        log_event_fmt(logctx, "Certification authority matches '%s'", hca->name);
        // The authority's own record decides which RSA signature hashes are acceptable on its
        // certificates.
        CaSignaturePermissions perms = {
            .rsa_sha1 = hca->permit_rsa_sha1,
            .rsa_sha256 = hca->permit_rsa_sha256,
            .rsa_sha512 = hca->permit_rsa_sha512,
        };
        // The true flag asks for a host certificate, which must also cover this host name and the
        // current time. The reason for a refusal is written into error.
        accepted = key->vt->check_cert(key, true, ptrlen_of(host), now, &perms,
                                       &error->sink);
    } else {
        put_fmt(error, "Certification authority is not trusted");
    }
    if (accepted)
        log_event(logctx, "Accepted certificate");
    else
        log_event_fmt(logctx, "Rejected host key certificate: %s", error->s);
    strbuf_free(error);
    strbuf_free(ca_blob);
    return accepted;
}

// A certificate from a trusted authority is accepted at once, without the manual list or the
// store. Anything else, including a rejected certificate, goes through ssh_verify_host_key like a
// plain key.
SeatPromptResult hostkey_check_first(const HostKeyCheckParams *p, bool *cert_by_cache,
                                     SeatAnswerFn callback, void *ctx)
{
    *cert_by_cache = false;
    log_uncached_types(p->logctx, p->uncached_rows, p->n_uncached);
    char **fps = key_all_fingerprints(p->key);
    log_event(p->logctx, "Host key fingerprint is:");
    log_event(p->logctx, fps[fingerprint_default_type(fps)]);

    bool certificate = ssh_key_alg(p->key)->is_certificate;
    if (certificate && hostkey_cert_trusted(p->logctx, p->host_cas, p->key, p->host,
                                            static_cast<uint64_t>(std::time(nullptr)))) {
        fingerprints_free(fps);
        return seat_prompt_result(SPRK_ANSWERED);
    }

    strbuf *blob = strbuf_new();
    ssh_key_public_blob(p->key, &blob->sink);
    char *keydisp = pubkey_blob_openssh_str(nullptr, ptrlen_of(blob));
    char *keystr = ssh_key_cache_str(p->key);
    // The count lets the question mention configured authorities that did not vouch for this
    // certificate. For a plain key it stays 0.
    int ca_count = certificate ? count234(p->host_cas) : 0;
    // The strings freed below are local to this call, so a pending answer cannot rely on them.
    // What must survive until the answer is the result and the flag.
    SeatPromptResult r = ssh_verify_host_key(p->seat, p->conf, p->host, p->port, p->key,
                                             ssh_key_cache_id(p->key), keystr, keydisp, fps,
                                             ca_count, callback, ctx);
    *cert_by_cache = certificate;
    mem_free(keystr);
    mem_free(keydisp);
    strbuf_free(blob);
    fingerprints_free(fps);
    return r;
}

// Takes the final result, whether immediate or delivered later, with the flag from
// hostkey_check_first. True means the connection has been closed and the caller must stop the
// exchange; false means it goes on.
bool hostkey_check_answered(Ssh *ssh, SeatPromptResult spr, bool cert_by_cache)
{
    if (spr.kind == SPRK_USER_ABORT || spr.kind == SPRK_SW_ABORT) {
        ssh_close_by_prompt_result(ssh, spr, "host key verification").done();
        return true;
    }
    // The flag alone does not mean acceptance, as it is set before the answer is known. The aborts
    // have been dealt with above, so here it marks a certificate accepted by some means other than
    // its authority.
    if (cert_by_cache)
        log_event(ssh_logctx_of(ssh), "Accepting certified host key anyway based on cache");
    return false;
}
