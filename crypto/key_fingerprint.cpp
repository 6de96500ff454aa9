// Key fingerprints (MD5 and SHA-256, of the key or of a certificate's certified key) and the
// one-line public-key text.
#include <cstring>

#include "crypto/hash.h"
#include "crypto/ssh_key.h"
#include "crypto/key_lookup.h"
#include "utils/base64.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"

namespace {

// Serialises the public half of the key into a new buffer, which the caller frees.
strbuf *public_blob_of(ssh_key *key)
{
    strbuf *sb = strbuf_new();
    ssh_key_public_blob(key, &sb->sink);
    return sb;
}

}  // namespace

// Maps the two certificate types to the plain type with the same hash, such as 2 to 0, and returns
// other values unchanged.
int ssh_fptype_from_cert(int type)
{
    return type == FPTYPE_MD5_CERT ? FPTYPE_MD5 : type == FPTYPE_SHA256_CERT ? FPTYPE_SHA256 : type;
}

char *pubkey_blob_fingerprint_str(ptrlen blob, int type)
{
    strbuf *out = strbuf_new();
    ptrlen name = pubkey_blob_alg_name(blob);
    const key_alg *alg = find_pubkey_alg_by_name(name);
    // The bit count needs the algorithm's table, so an unknown algorithm gets its name alone.
    if (alg)
        put_fmt(out, "%.*s %d ", PTRLEN_ARGS(name), ssh_key_public_bits(alg, blob));
    else
        put_fmt(out, "%.*s ", PTRLEN_ARGS(name));

    strbuf *hashed = nullptr;
    // A plain type asked of a certificate hashes the key inside it, so the result matches that of
    // the bare key. The certificate types skip this and hash the blob as given, and so does a
    // certificate that cannot be parsed, since hashed then stays null.
    if (alg && alg->is_certificate && (type == FPTYPE_MD5 || type == FPTYPE_SHA256)) {
        if (ssh_key *cert = ssh_key_new_pub(alg, blob)) {
            hashed = public_blob_of(ssh_key_base_key(cert));
            ssh_key_free(cert);
        }
    }
    ptrlen data = hashed ? ptrlen_of(hashed) : blob;
    // This must follow the test above, which still needs to tell plain types from certificate
    // types. From here on the type only selects the hash.
    type = ssh_fptype_from_cert(type);

    if (type == FPTYPE_MD5) {
        unsigned char digest[16];
        hash_oneshot(&ssh_md5, data, digest);
        for (int i = 0; i < 16; i++)
            put_fmt(out, i ? ":%02x" : "%02x", digest[i]);
    } else {
        unsigned char digest[32];
        hash_oneshot(&ssh_sha256, data, digest);
        put_fmt(out, "SHA256:");
        strbuf *b64 = base64_encode_strbuf(ptrlen_make(digest, sizeof digest), 0);
        // The 32-byte digest encodes to 44 base64 characters, the last being '=' padding, so 43
        // remain.
        while (b64->len && b64->s[b64->len - 1] == '=')
            strbuf_truncate(b64, b64->len - 1);
        put_data_ptrlen(out, ptrlen_of(b64));
        strbuf_free(b64);
    }
    if (hashed)
        strbuf_free(hashed);
    return strbuf_release_text(out);
}

char *key_fingerprint_str(ssh_key *key, int type)
{
    strbuf *blob = public_blob_of(key);
    char *fp = pubkey_blob_fingerprint_str(ptrlen_of(blob), type);
    strbuf_free(blob);
    return fp;
}

char *key_double_fingerprint_str(ssh_key *key, int type)
{
    // Either variant of a type gives the same result, because both fingerprints are derived from
    // the plain form.
    type = ssh_fptype_from_cert(type);
    char *plain = key_fingerprint_str(key, type);
    char *cert = key_fingerprint_str(key, type == FPTYPE_MD5 ? FPTYPE_MD5_CERT : FPTYPE_SHA256_CERT);
    // The hash is the last word of a fingerprint text, so only what follows the final space is
    // compared. For a key without a certificate the two agree, and the plain text is returned
    // alone.
    const char *ph = std::strrchr(plain, ' '), *ch = std::strrchr(cert, ' ');
    ph = ph ? ph + 1 : plain;
    ch = ch ? ch + 1 : cert;
    char *result = std::strcmp(ph, ch) ? str_printf("%s (with certificate: %s)", plain, ch)
                                       : str_dup(plain);
    mem_free(plain);
    mem_free(cert);
    return result;
}

char **pubkey_blob_all_fingerprints(ptrlen blob)
{
    char **fps = mem_new_array<char *>(SSH_N_FPTYPES);
    for (int i = 0; i < SSH_N_FPTYPES; i++)
        fps[i] = pubkey_blob_fingerprint_str(blob, i);
    return fps;
}

char **key_all_fingerprints(ssh_key *key)
{
    // Serialising once serves all four fingerprints.
    strbuf *blob = public_blob_of(key);
    char **fps = pubkey_blob_all_fingerprints(ptrlen_of(blob));
    strbuf_free(blob);
    return fps;
}

void fingerprints_free(char **fps)
{
    if (!fps)
        return;
    for (int i = 0; i < SSH_N_FPTYPES; i++)
        mem_free(fps[i]);
    mem_free(fps);
}

char *pubkey_blob_openssh_str(const char *comment, ptrlen blob)
{
    strbuf *out = strbuf_new();
    ByteSource src = byte_source_of(blob);
    ptrlen alg = get_string(&src);
    // Only the name is replaced when the blob has no readable leading string; the base64 still
    // covers the whole blob.
    if (get_err(&src))
        put_fmt(out, "INVALID-ALGORITHM");
    else
        put_data_ptrlen(out, alg);
    put_byte(out, ' ');
    base64_encode_to_sink(&out->sink, blob, 0);
    if (comment) {
        put_byte(out, ' ');
        put_data_ptrlen(out, ptrlen_of(comment));
    }
    return strbuf_release_text(out);
}
