// Public keys of SSH-2 user authentication: the configured key and its detached certificate,
// certificate substitution, RSA with SHA-2, and the signature forms of buggy servers.
#include <cstring>

#include "crypto/key_lookup.h"
#include "crypto/ssh_key.h"
#include "keyfiles/keyfile.h"
#include "logging/logging.h"
#include "ssh/agent.h"
#include "ssh/ssh.h"
#include "ssh/ssh2_userauth.h"
#include "ssh/ssh_msg.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/callback.h"
#include "utils/strbuf.h"

namespace {

// Loads the configured key and the detached certificate, keeps the agent's key list, and writes
// the key, signature and session-identifier fields of public-key requests. The results live in the
// layer record: reading fills publickey_blob and detached_cert_blob, and the later functions
// decide by whether these are null. The configured key has to be read before the agent's list is,
// because the list is narrowed to that key when there is one. Agent traffic is asynchronous: a
// request goes out, the reply lands in agent_response, and the layer's queue callback resumes the
// caller. Problems with key files or certificates are logged and printed, and do not end the
// connection.
void pk_print(Ssh2UserauthLayer *s, char *text)
{
    ssh_ppl_print_and_free(&s->ppl, text);
}

// The formats without a private half. They are accepted for the configured key and are the only
// ones accepted for a detached certificate.
bool is_ssh2_public_type(int type)
{
    return type == KEYFILE_SSH2_PUBLIC_RFC4716 || type == KEYFILE_SSH2_PUBLIC_OPENSSH;
}

// On each failure publickey_blob stays as it was, so the rest of the layer behaves as if no key
// were configured. Embedded text takes precedence over the key file.
void pk_read_configured_key(Ssh2UserauthLayer *s)
{
    int type;
    ByteSource src;
    if (s->keytext) {
        log_event(s->ppl.logctx, "Reading private key embedded in session profile");
        src = byte_source_of(ptrlen_of(s->keytext));
        type = keyfile_type_of_source(&src);
    } else if (filename_is_null(s->keyfile)) {
        // Neither text nor file is configured, which is no error and prints nothing.
        return;
    } else {
        log_event_fmt(s->ppl.logctx, "Reading key file \"%s\"", s->key_display_name);
        type = keyfile_type(s->keyfile);
    }

    // A public-only file passes too: it cannot sign, but it still selects which agent key to
    // offer.
    if (type != KEYFILE_VKF && !is_ssh2_public_type(type)) {
        log_event_fmt(s->ppl.logctx, "Unable to use this key file (%s)", key_type_to_str(type));
        pk_print(s, str_printf("Unable to use key file \"%s\" (%s)\r\n", s->key_display_name,
                               key_type_to_str(type)));
        return;
    }

    strbuf *blob = strbuf_new();
    const char *error = nullptr;
    bool ok;
    if (s->keytext) {
        // A new source over the same text, so that reading starts at the first byte wherever the
        // type check left its position.
        src = byte_source_of(ptrlen_of(s->keytext));
        ok = keyfile_read_public(&src, &s->publickey_algorithm, &blob->sink,
                                 &s->publickey_comment, &error);
    } else {
        ok = keyfile_load_public(s->keyfile, &s->publickey_algorithm, &blob->sink,
                                 &s->publickey_comment, &error);
    }
    if (!ok) {
        strbuf_free(blob);
        log_event_fmt(s->ppl.logctx, "Unable to load key (%s)", error);
        pk_print(s, str_printf("Unable to load key file \"%s\" (%s)\r\n", s->key_display_name,
                               error));
        return;
    }
    // Ownership passes to the record only on success; the failure path above frees the blob
    // itself.
    s->publickey_blob = blob;
    // Only the two kinds admitted above get here, so anything but KEYFILE_VKF is a public key
    // alone.
    s->privatekey_available = type == KEYFILE_VKF;
    if (!s->privatekey_available) {
        log_event(s->ppl.logctx, "Key file contains public key only");
    } else if (s->keytext) {
        src = byte_source_of(ptrlen_of(s->keytext));
        s->privatekey_encrypted = vkf_encrypted(&src, nullptr);
    } else {
        s->privatekey_encrypted = vkf_encrypted_file(s->keyfile, nullptr);
    }
}

// Independent of the configured key, since the certificate may equally belong to a key held by the
// agent. The tests run as one chain: the first that fails sets reason, and a blob is stored only
// when none did.
void pk_read_certificate(Ssh2UserauthLayer *s)
{
    if (filename_is_null(s->detached_cert))
        return;
    const char *certname = s->detached_cert->cpath;
    log_event_fmt(s->ppl.logctx, "Reading certificate file \"%s\"", certname);
    int type = keyfile_type(s->detached_cert);
    char *reason = nullptr;
    strbuf *blob = strbuf_new();
    char *algname = nullptr;
    const char *error = nullptr;
    if (!is_ssh2_public_type(type)) {
        // Copied although the text is constant, so that reason is heap memory in each branch and
        // one mem_free serves them all.
        reason = str_dup(key_type_to_str(type));
    } else if (!keyfile_load_public(s->detached_cert, &algname, &blob->sink, nullptr, &error)) {
        reason = str_dup(error);
    } else if (const key_alg *alg = find_pubkey_alg_by_cstr(algname); !alg) {
        reason = str_printf("unrecognised certificate type '%s'", algname);
    } else if (!alg->is_certificate) {
        reason = str_printf("key type '%s' is not a certificate", alg->ssh_id);
    }
    // Freed only after the chain, because the message about an unrecognised type is formatted from
    // it.
    mem_free(algname);
    if (reason) {
        strbuf_free(blob);
        log_event_fmt(s->ppl.logctx, "Unable to use this certificate file (%s)", reason);
        pk_print(s, str_printf("Unable to use certificate file \"%s\" (%s)\r\n", certname, reason));
        mem_free(reason);
        return;
    }
    if (s->detached_cert_blob)
        strbuf_free(s->detached_cert_blob);
    s->detached_cert_blob = blob;
}

// The public blob of a key's base key (the key itself when it is no certificate); false when
// the blob does not make a key.
bool pk_base_blob(const key_alg *alg, ptrlen blob, strbuf *out)
{
    ssh_key *key = ssh_key_new_pub(alg, blob);
    if (!key)
        return false;
    // The base key is reached through key, so its blob has to be written out before key is freed.
    ssh_key_public_blob(ssh_key_base_key(key), &out->sink);
    ssh_key_free(key);
    return true;
}

// Null on a match with the certificate; otherwise the reason it does not fit.
const char *pk_cert_mismatch(Ssh2UserauthLayer *s, const key_alg *cert_alg, ptrlen algorithm,
                             ptrlen pubkey_blob)
{
    strbuf *cert_base = strbuf_new();
    const char *reason = nullptr;
    // The null test comes first, since a certificate of unknown type gives no algorithm to build a
    // key with.
    if (!cert_alg || !pk_base_blob(cert_alg, ptrlen_of(s->detached_cert_blob), cert_base)) {
        reason = "certificate key file is invalid";
    } else if (!ptrlen_equal(ptrlen_of(cert_base), pubkey_blob)) {
        // The blobs differ, but the offered key may itself be a certificate. Both sides are then
        // compared by their base keys, so another certificate for the same key still counts as a
        // match.
        const key_alg *alg = find_pubkey_alg_by_name(algorithm);
        strbuf *given_base = strbuf_new();
        if (!alg)
            reason = "unable to identify algorithm of base key";
        else if (!pk_base_blob(alg, pubkey_blob, given_base))
            reason = "base public key is invalid";
        else if (!ptrlen_equal(ptrlen_of(given_base), ptrlen_of(cert_base)))
            reason = "base public key does not match certificate";
        strbuf_free(given_base);
    }
    strbuf_free(cert_base);
    return reason;
}

// Servers that take SHA-2 signatures of RSA certificates only under the SHA-1 name.
ptrlen pk_cert_name_adjust(Ssh2UserauthLayer *s, ptrlen name)
{
    // Only the name written into the request changes here; the signature flags chosen earlier stay
    // as they are.
    if ((s->ppl.remote_bugs & SSH2_BUG_RSA_SHA2_CERT_USERAUTH) &&
        (ptrlen_equal_str(name, "rsa-sha2-256-cert-v01@openssh.com") ||
         ptrlen_equal_str(name, "rsa-sha2-512-cert-v01@openssh.com")))
        return ptrlen_of("ssh-rsa-cert-v01@openssh.com");
    return name;
}

// Takes over the reply. The query is cleared because a null auth_agent_query is how the waiting
// coroutine knows that the answer is in, and the layer is resumed through its callback rather than
// from inside the agent code.
void pk_agent_reply(void *ctx, strbuf *reply)
{
    Ssh2UserauthLayer *s = static_cast<Ssh2UserauthLayer *>(ctx);
    s->auth_agent_query = nullptr;
    s->agent_response = reply;
    queue_idempotent_callback(&s->ppl.ic_process_queue);
}

// The algorithm field is not freed, as it points into the blob.
void pk_agent_keys_clear(Ssh2UserauthLayer *s)
{
    for (size_t i = 0; i < s->agent_keys_len; i++) {
        strbuf_free(s->agent_keys[i].blob);
        strbuf_free(s->agent_keys[i].comment);
    }
    mem_free(s->agent_keys);
    s->agent_keys = nullptr;
    s->agent_keys_len = 0;
}

}  // namespace

// Only one reply is kept, so asking again invalidates whatever pointed into the previous one. The
// key list survives this because it holds copies.
void ssh2_userauth_ask_agent(Ssh2UserauthLayer *s, strbuf *request)
{
    if (s->agent_response)
        strbuf_free(s->agent_response);
    s->agent_response = nullptr;
    strbuf *reply = nullptr;
    AgentPendingQuery *q = agent_query(request, &reply, pk_agent_reply, s);
    // A handle means that pk_agent_reply will be called later. Without one the query is already
    // over and its result, null on failure, is in the local variable. Both ways end in the same
    // queue callback, so callers need not tell them apart.
    if (q) {
        s->auth_agent_query = q;
    } else {
        s->agent_response = reply;
        queue_idempotent_callback(&s->ppl.ic_process_queue);
    }
}

// Expects a length, a type byte, a count, and then a blob and a comment for each key. A malformed
// reply returns before the list, agent_key_index or agent_key_limit is touched.
void ssh2_userauth_agent_keys_read(Ssh2UserauthLayer *s)
{
    LogContext *log = s->ppl.logctx;
    // A missing reply is read as an empty one, so the first read fails and it takes the same path
    // as a bad reply.
    ByteSource src = byte_source_of(s->agent_response ? ptrlen_of(s->agent_response)
                                                      : ptrlen_empty());
    get_uint32(&src);  // the length, not checked
    unsigned type = get_byte(&src);
    if (get_err(&src) || type != SSH2_AGENT_IDENTITIES_ANSWER) {
        log_event(log, "Failed to get reply from Mavrent");
        return;
    }
    uint32_t count = get_uint32(&src);
    size_t keys_start = src.pos;
    // The first pass proves that the reply holds every key before any room is made for them.
    for (uint32_t i = 0; i < count && !get_err(&src); i++) {
        get_string(&src);
        get_string(&src);
    }
    // Each entry takes at least 8 bytes for its two length fields, so a count that gets past this
    // test is bounded by the size of the reply, and the allocation below with it.
    if (get_err(&src)) {
        log_event(log, "Mavrent's response was truncated");
        return;
    }
    if (get_avail(&src)) {
        log_event(log, "Failed to get reply from Mavrent");
        return;
    }
    // Back to the first key for the pass that copies.
    get_seek(&src, keys_start);
    // At least one element, so that an empty list does not ask for an array of size zero.
    s->agent_keys = mem_new_array<AgentKey>(count ? count : 1);
    for (uint32_t i = 0; i < count; i++) {
        AgentKey *k = &s->agent_keys[i];
        k->blob = strbuf_from_ptrlen(get_string(&src));
        k->comment = strbuf_from_ptrlen(get_string(&src));
        // Taken from the copy in the entry, not from the reply, which the next agent request
        // frees.
        k->algorithm = pubkey_blob_alg_name(ptrlen_of(k->blob));
        // Raised after each finished entry, so pk_agent_keys_clear only ever sees entries that are
        // filled in.
        s->agent_keys_len = i + 1;
    }
    log_event_fmt(log, "Mavrent has %zu SSH-2 keys", s->agent_keys_len);
    // With no configured key the window covers the whole list, from 0 up to but excluding
    // agent_key_limit.
    if (!s->publickey_blob) {
        s->agent_key_index = 0;
        s->agent_key_limit = s->agent_keys_len;
        return;
    }
    for (size_t i = 0; i < s->agent_keys_len; i++) {
        if (ptrlen_equal(ptrlen_of(s->agent_keys[i].blob), ptrlen_of(s->publickey_blob))) {
            log_event_fmt(log, "Mavrent key #%zu matches configured key file", i);
            // The window shrinks to this one key: a match at i = 2 gives index 2 and limit 3.
            s->agent_key_index = i;
            s->agent_key_limit = i + 1;
            return;
        }
    }
    log_event(log, "Configured key file not in Mavrent");
    // An empty window: a configured key that the agent lacks means that none of the agent's other
    // keys is offered.
    s->agent_key_index = s->agent_key_limit = 0;
}

// The query is cancelled first, as its callback holds a pointer to this record.
void ssh2_userauth_agent_free(Ssh2UserauthLayer *s)
{
    if (s->auth_agent_query)
        agent_query_cancel(s->auth_agent_query);
    s->auth_agent_query = nullptr;
    if (s->agent_response)
        strbuf_free(s->agent_response);
    s->agent_response = nullptr;
    pk_agent_keys_clear(s);
}

void ssh2_userauth_read_key_material(Ssh2UserauthLayer *s)
{
    pk_read_configured_key(s);
    pk_read_certificate(s);
}

// The pointers are not reset, so this belongs at the end of the record's life and none of these
// fields may be used afterwards.
void ssh2_userauth_free_key_material(Ssh2UserauthLayer *s)
{
    if (s->publickey_blob)
        strbuf_free(s->publickey_blob);
    mem_free(s->publickey_algorithm);
    mem_free(s->publickey_comment);
    if (s->detached_cert_blob)
        strbuf_free(s->detached_cert_blob);
    if (s->cert_pubkey_diagnosed)
        strbuf_free(s->cert_pubkey_diagnosed);
}

// A public-only key does not qualify, and tried_pubkey_config limits the configured key to one
// attempt.
bool ssh2_userauth_key_usable(Ssh2UserauthLayer *s)
{
    return s->publickey_blob && s->privatekey_available && !s->tried_pubkey_config;
}

bool ssh2_userauth_rsa_sign_flags(Ssh2UserauthLayer *s, unsigned *flags, ptrlen *algorithm)
{
    *flags = 0;
    const key_alg *alg = find_pubkey_alg_by_name(*algorithm);
    if (!alg)
        return false;
    unsigned supported = alg->supported_flags(alg);
    // The server must have announced the hash and the key's algorithm must support it. SHA-512 is
    // preferred: with both available the flag is SSH_AGENT_RSA_SHA2_512, and SHA-256 is used only
    // when the first test fails.
    if (s->ppl.bpp->ext_info_rsa_sha512_ok && (supported & SSH_AGENT_RSA_SHA2_512))
        *flags = SSH_AGENT_RSA_SHA2_512;
    else if (s->ppl.bpp->ext_info_rsa_sha256_ok && (supported & SSH_AGENT_RSA_SHA2_256))
        *flags = SSH_AGENT_RSA_SHA2_256;
    else
        return false;
    *algorithm = ptrlen_of(alg->alternate_ssh_id(alg, *flags));
    return true;
}

// Writes two strings, the algorithm name and the key blob. If the detached certificate fits the
// key, both are replaced by the certificate's; otherwise the plain key goes out.
void ssh2_userauth_put_alg_and_key(Ssh2UserauthLayer *s, ByteSink *bs, ptrlen algorithm,
                                   ptrlen pubkey_blob)
{
    if (s->detached_cert_blob) {
        // The same key passes through here more than once, for instance when it is offered and
        // again when it is signed with. Remembering the last blob reported keeps the log to one
        // message per key in a row.
        bool report = !s->cert_pubkey_diagnosed ||
                      !ptrlen_equal(ptrlen_of(s->cert_pubkey_diagnosed), pubkey_blob);
        if (report) {
            if (s->cert_pubkey_diagnosed)
                strbuf_free(s->cert_pubkey_diagnosed);
            s->cert_pubkey_diagnosed = strbuf_from_ptrlen(pubkey_blob);
        }
        ptrlen cert = ptrlen_of(s->detached_cert_blob);
        const key_alg *cert_alg = find_pubkey_alg_by_name(pubkey_blob_alg_name(cert));
        const char *certname = s->detached_cert->cpath;
        const char *reason = pk_cert_mismatch(s, cert_alg, algorithm, pubkey_blob);
        if (!reason) {
            if (report)
                log_event_fmt(s->ppl.logctx, "Sending public key with certificate from \"%s\"",
                              certname);
            // This can be null even after a match, since identical blobs are accepted without
            // looking the algorithm up; the certificate's own type is then sent. Otherwise the
            // given type, reduced to its base if it is a certificate, selects the related
            // certificate type.
            const key_alg *given = find_pubkey_alg_by_name(algorithm);
            const key_alg *sent = cert_alg;
            if (given)
                sent = cert_alg->related_alg(cert_alg, given->base_alg ? given->base_alg : given);
            put_string_ptrlen(bs, pk_cert_name_adjust(s, ptrlen_of(sent->ssh_id)));
            put_string_ptrlen(bs, cert);
            return;
        }
        if (report) {
            log_event_fmt(s->ppl.logctx, "Not substituting certificate \"%s\" for public key: %s",
                          certname, reason);
            // The printed message names the configured key, so it needs one to exist. For agent
            // keys the log entry has to do.
            if (s->publickey_blob)
                pk_print(s, str_printf("Unable to use certificate \"%s\" with public key \"%s\": "
                                       "%s\r\n",
                                       certname, s->key_display_name, reason));
        }
    }
    put_string_ptrlen(bs, pk_cert_name_adjust(s, algorithm));
    put_string_ptrlen(bs, pubkey_blob);
}

// For servers with SSH2_BUG_RSA_PADDING, pads the RSA signature integer with leading zeros to the
// length of the modulus. With a 256-byte modulus and a 255-byte integer, the output has length
// 256, one zero byte, then the 255 bytes.
void ssh2_userauth_put_signature(Ssh2UserauthLayer *s, ByteSink *bs, ptrlen pubkey_blob,
                                 ptrlen signature)
{
    if (s->ppl.remote_bugs & SSH2_BUG_RSA_PADDING) {
        ByteSource pk = byte_source_of(pubkey_blob), sig = byte_source_of(signature);
        ptrlen pk_name = get_string(&pk), sig_name = get_string(&sig);
        if (!get_err(&pk) && !get_err(&sig) && ptrlen_equal_str(pk_name, "ssh-rsa") &&
            ptrlen_equal_str(sig_name, "ssh-rsa")) {
            get_string(&pk);  // exponent
            ptrlen modulus = get_string(&pk);
            // The length of the name field, copied unchanged: 4 length bytes plus the 7 of
            // "ssh-rsa" make 11. It must be computed before the integer is read, as it depends on
            // the read position.
            size_t sig_prefix = signature.len - get_avail(&sig);
            ptrlen sig_int = get_string(&sig);
            if (!get_err(&pk) && !get_err(&sig)) {
                // An SSH integer has a leading zero byte when its top bit is set. That byte is no
                // part of the modulus length, so a stored 257 bytes count as 256.
                while (modulus.len && ptrlen_bytes(modulus)[0] == 0) {
                    modulus.ptr = ptrlen_bytes(modulus) + 1;
                    modulus.len--;
                }
                if (modulus.len > sig_int.len) {
                    strbuf *padded = strbuf_new();
                    put_data(padded, signature.ptr, sig_prefix);
                    put_uint32(padded, static_cast<uint32_t>(modulus.len));
                    put_padding(padded, modulus.len - sig_int.len, 0);
                    put_data_ptrlen(padded, sig_int);
                    put_string_ptrlen(bs, ptrlen_of(padded));
                    strbuf_free(padded);
                    return;
                }
            }
        }
    }
    // Anything that needs no padding, is not plain ssh-rsa, or does not parse goes out as it came.
    put_string_ptrlen(bs, signature);
}

void ssh2_userauth_put_session_id(Ssh2UserauthLayer *s, ByteSink *bs)
{
    // The two forms differ by the 4-byte length in front. The signed data must have the form the
    // server rebuilds, or verification fails.
    if (s->ppl.remote_bugs & SSH2_BUG_PK_SESSION_ID)
        put_data_ptrlen(bs, s->session_id);
    else
        put_string_ptrlen(bs, s->session_id);
}
