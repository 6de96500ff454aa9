// Certificate keys: parsing and rebuilding the certificate blob, translating between it and the
// certified key's own blobs, and the table slots that forward to the certified key.
#include <cstring>
#include <initializer_list>

#include "crypto/dsa.h"
#include "crypto/ec_keys.h"
#include "crypto/key_components.h"
#include "crypto/opensshcert_internal.h"
#include "crypto/rsa.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/str.h"

namespace {

// Splits a certificate into its own fields, kept in a CertKey, and a plain public blob from which
// the certified key's table builds the base key. Writing reverses this: the base key's public
// fields are put back between the nonce and the serial number. KeyParts and the index lists in
// OpensshCertExtra reorder fields between certificate, public blob and OpenSSH private record.
// Signing, verifying and other key work is passed to the base key, while table-level questions go
// to base_alg. The tables at the end differ only in their names, extra data and base table.
const OpensshCertExtra *cert_extra(const key_alg *alg)
{
    return static_cast<const OpensshCertExtra *>(alg->extra);
}

// The parts of one key, each an SSH string's contents; empty entries have no pointer.
struct KeyParts {
    // Entries are pointers into the buffer they were read from, so that buffer must outlive every
    // parts_write that uses them. MAX exceeds the largest index in the lists below, which is 5.
    static constexpr unsigned MAX = 8;
    ptrlen part[MAX] = {};
    unsigned n = 0;
};

// Reads one string per listed index; a part read twice must not change.
bool parts_split(KeyParts *kp, const BlobTransform &bt, ByteSource *src)
{
    // Calls may share one KeyParts, adding to what earlier calls found. On failure the parts read
    // so far stay in place.
    for (size_t i = 0; i < bt.nparts; i++) {
        unsigned idx = bt.parts[i];
        VT_ASSERT(idx < KeyParts::MAX);
        // Indices can arrive out of order, as in the RSA record 1, 0, 2, and so on; the gap is
        // filled with null entries that count as not yet read.
        while (kp->n <= idx)
            kp->part[kp->n++] = ptrlen{nullptr, 0};
        ptrlen s = get_string(src);
        if (get_err(src))
            return false;
        // An Ed25519 private record repeats the public key already taken from the certificate.
        // Comparing the two stops a private key from being joined to another key's certificate.
        if (kp->part[idx].ptr) {
            if (!ptrlen_equal(kp->part[idx], s))
                return false;
        } else {
            kp->part[idx] = s;
        }
    }
    return true;
}

void parts_write(const KeyParts *kp, const BlobTransform &bt, ByteSink *bs)
{
    for (size_t i = 0; i < bt.nparts; i++) {
        unsigned idx = bt.parts[i];
        // An index past n or a null entry means the list asks for a part that no earlier split
        // supplied, which is an error in the index lists and not in the input.
        if (!(idx < kp->n))
            consistency_stop("i < bt->nparts");
        ptrlen part = kp->part[idx];
        if (!part.ptr)
            consistency_stop("part.ptr");
        put_string_ptrlen(bs, part);
    }
}

strbuf *copy_of(ptrlen pl)
{
    return strbuf_from_ptrlen(pl);
}

void free_fields(CertKey *ck)
{
    // Accepts a half-built record: null fields and a null base are skipped, so failed parses and
    // normal disposal share this path. The ssh_key handed to callers is embedded in the record and
    // becomes invalid with it.
    for (strbuf *sb : {ck->nonce, ck->key_id, ck->valid_principals, ck->critical_options,
                       ck->extensions, ck->reserved, ck->ca_key, ck->signature})
        if (sb) {
            mem_wipe(sb->u, sb->len);
            strbuf_free(sb);
        }
    if (ck->base)
        ssh_key_free(ck->base);
    mem_wipe_free(ck, sizeof(*ck));
}

// Parses a certificate blob; on success returns the record (without its certified key) and
// fills pub with the certified key's public blob.
CertKey *parse_cert(const key_alg *self, ByteSource *src, strbuf *pub)
{
    const OpensshCertExtra *ex = cert_extra(self);
    if (!ptrlen_equal_str(get_string(src), ex->blob_type))
        return nullptr;
    CertKey *ck = mem_new_array<CertKey>(1);
    *ck = CertKey{};
    ck->sshk.vt = self;
    ck->nonce = copy_of(get_string(src));
    // The certified key's fields appear in a certificate in the same order as in its plain public
    // blob, so prefixing the base type string and copying them across is enough to rebuild that
    // blob.
    put_string_cstr(pub, ex->base_type);
    for (size_t i = 0; i < ex->cert_order.nparts; i++)
        put_string_ptrlen(pub, get_string(src));
    // The reads from here on must follow the certificate's field order exactly, as nothing in the
    // blob labels a field.
    ck->serial = get_uint64(src);
    ck->type = get_uint32(src);
    ck->key_id = copy_of(get_string(src));
    ck->valid_principals = copy_of(get_string(src));
    ck->valid_after = get_uint64(src);
    ck->valid_before = get_uint64(src);
    ck->critical_options = copy_of(get_string(src));
    ck->extensions = copy_of(get_string(src));
    ck->reserved = copy_of(get_string(src));
    ck->ca_key = copy_of(get_string(src));
    ck->signature = copy_of(get_string(src));
    // Read errors are tested once for all fields, so a truncated blob still goes through every
    // copy above and the partial record is released here. The caller frees pub in either case.
    if (get_err(src)) {
        free_fields(ck);
        return nullptr;
    }
    return ck;
}

// The certified key's public fields, split from its public blob after the type string.
bool base_public_parts(ssh_key *base, const OpensshCertExtra *ex, KeyParts *kp, strbuf *store)
{
    // The parts end up pointing into store, which is why the caller supplies it and frees it only
    // after using kp.
    ssh_key_public_blob(base, &store->sink);
    ByteSource src = byte_source_of(ptrlen_of(store));
    // Skips the type string, which is not a numbered part.
    get_string(&src);
    return parts_split(kp, ex->cert_order, &src);
}

// Searched by base table or by base id to get from a plain algorithm to its certificate
// counterpart. A new certificate type has to be listed here, or both lookups fall back to the
// table they were called on.
const key_alg *const cert_tables[] = {
    &opensshcert_ssh_dsa,        &opensshcert_ssh_rsa,        &opensshcert_ssh_rsa_sha256,
    &opensshcert_ssh_rsa_sha512, &opensshcert_ssh_ed25519,    &opensshcert_ecdsa_nistp256,
    &opensshcert_ecdsa_nistp384, &opensshcert_ecdsa_nistp521,
};

}  // namespace

// Rebuilds the bytes the authority signed: every field in blob order except the signature. Any
// change in order or encoding here makes existing signatures fail to verify, and also alters the
// public blob, which starts with this output.
void opensshcert_signed_part(CertKey *ck, ByteSink *bs)
{
    const OpensshCertExtra *ex = cert_extra(ck->sshk.vt);
    put_string_cstr(bs, ex->blob_type);
    put_string_ptrlen(bs, ptrlen_of(ck->nonce));
    KeyParts kp;
    strbuf *store = strbuf_new();
    bool ok = base_public_parts(ck->base, ex, &kp, store);
    VT_ASSERT(ok);
    parts_write(&kp, ex->cert_order, bs);
    // Freed only now because kp pointed into it.
    strbuf_free(store);
    put_uint64(bs, ck->serial);
    put_uint32(bs, ck->type);
    put_string_ptrlen(bs, ptrlen_of(ck->key_id));
    put_string_ptrlen(bs, ptrlen_of(ck->valid_principals));
    put_uint64(bs, ck->valid_after);
    put_uint64(bs, ck->valid_before);
    put_string_ptrlen(bs, ptrlen_of(ck->critical_options));
    put_string_ptrlen(bs, ptrlen_of(ck->extensions));
    put_string_ptrlen(bs, ptrlen_of(ck->reserved));
    put_string_ptrlen(bs, ptrlen_of(ck->ca_key));
}

// Returns null when the blob does not parse or when the base table rejects the public key inside
// it. The base key is built from the rebuilt blob alone, so pub can be freed straight away.
ssh_key *opensshcert_new_pub(const key_alg *self, ptrlen blob)
{
    ByteSource src = byte_source_of(blob);
    strbuf *pub = strbuf_new();
    CertKey *ck = parse_cert(self, &src, pub);
    if (ck)
        ck->base = ssh_key_new_pub(self->base_alg, ptrlen_of(pub));
    strbuf_free(pub);
    if (ck && !ck->base) {
        free_fields(ck);
        return nullptr;
    }
    return ck ? &ck->sshk : nullptr;
}

ssh_key *opensshcert_new_priv(const key_alg *self, ptrlen blob, ptrlen priv)
{
    ByteSource src = byte_source_of(blob);
    strbuf *pub = strbuf_new();
    CertKey *ck = parse_cert(self, &src, pub);
    // The private blob belongs to the plain key and carries no certificate data, so it is handed
    // on unchanged; pairing it with the public half is left to the base table.
    if (ck)
        ck->base = ssh_key_new_priv(self->base_alg, ptrlen_of(pub), priv);
    strbuf_free(pub);
    if (ck && !ck->base) {
        free_fields(ck);
        return nullptr;
    }
    return ck ? &ck->sshk : nullptr;
}

// The record holds the whole certificate as one string, followed by only those key fields the
// certificate lacks. The plain key's full record is reassembled from both and given to the base
// table. For RSA, parts 0 and 1 come from the certificate, 2 to 5 from src, and the result is
// written as 1, 0, 2, 3, 4, 5.
ssh_key *opensshcert_new_priv_openssh(const key_alg *self, ByteSource *src)
{
    const OpensshCertExtra *ex = cert_extra(self);
    ptrlen blob = get_string(src);
    if (get_err(src))
        return nullptr;
    ByteSource bsrc = byte_source_of(blob);
    strbuf *pub = strbuf_new();
    CertKey *ck = parse_cert(self, &bsrc, pub);
    if (!ck) {
        strbuf_free(pub);
        return nullptr;
    }
    KeyParts kp;
    ByteSource psrc = byte_source_of(ptrlen_of(pub));
    get_string(&psrc);
    // Public parts go first, so that a public part repeated in src is checked against the
    // certificate.
    bool ok = parts_split(&kp, ex->cert_order, &psrc) && parts_split(&kp, ex->private_only, src);
    if (ok) {
        // This buffer holds the complete private key, hence the secret variant.
        strbuf *record = strbuf_new_secret();
        parts_write(&kp, ex->openssh_order, &record->sink);
        ByteSource rsrc = byte_source_of(ptrlen_of(record));
        ck->base = ssh_key_new_priv_openssh(self->base_alg, &rsrc);
        strbuf_free(record);
    }
    strbuf_free(pub);
    // Covers both a failed split, where base was never set, and a record the base table refused.
    if (!ck->base) {
        free_fields(ck);
        return nullptr;
    }
    return &ck->sshk;
}

void opensshcert_freekey(ssh_key *key)
{
    free_fields(cert_of(key));
}

// Reports on the base key only; dates, principals and the authority's signature are the business
// of opensshcert_check_cert.
char *opensshcert_invalid(ssh_key *key, unsigned flags)
{
    return ssh_key_invalid(cert_of(key)->base, flags);
}

void opensshcert_sign(ssh_key *key, ptrlen data, unsigned flags, ByteSink *bs)
{
    ssh_key_sign(cert_of(key)->base, data, flags, bs);
}

// Checks a signature made by the certified key, not the authority's signature on the certificate.
bool opensshcert_verify(ssh_key *key, ptrlen sig, ptrlen data)
{
    return ssh_key_verify(cert_of(key)->base, sig, data);
}

void opensshcert_public_blob(ssh_key *key, ByteSink *bs)
{
    CertKey *ck = cert_of(key);
    opensshcert_signed_part(ck, bs);
    put_string_ptrlen(bs, ptrlen_of(ck->signature));
}

// Holds nothing of the certificate, so loading it again through opensshcert_new_priv needs the
// certificate's public blob alongside.
void opensshcert_private_blob(ssh_key *key, ByteSink *bs)
{
    ssh_key_private_blob(cert_of(key)->base, bs);
}

// The inverse of opensshcert_new_priv_openssh: the certificate as one string, then the
// private-only parts.
void opensshcert_openssh_blob(ssh_key *key, ByteSink *bs)
{
    CertKey *ck = cert_of(key);
    const OpensshCertExtra *ex = cert_extra(key->vt);
    strbuf *cert = strbuf_new();
    opensshcert_public_blob(key, &cert->sink);
    put_string_strbuf_free(bs, cert);

    strbuf *record = strbuf_new_secret();
    // The base key can only write its full record, so that is split by openssh_order and just the
    // wanted parts are copied out.
    ssh_key_openssh_blob(ck->base, &record->sink);
    ByteSource src = byte_source_of(ptrlen_of(record));
    KeyParts kp;
    bool ok = parts_split(&kp, ex->openssh_order, &src);
    VT_ASSERT(ok);
    parts_write(&kp, ex->private_only, bs);
    strbuf_free(record);
}

bool opensshcert_has_private(ssh_key *key)
{
    return ssh_key_has_private(cert_of(key)->base);
}

// Gives the same text as the plain key would, with no trace of the certificate.
char *opensshcert_cache_str(ssh_key *key)
{
    return ssh_key_cache_str(cert_of(key)->base);
}

// The certificate keeps ownership; the returned key lives only as long as the certificate does.
ssh_key *opensshcert_base_key(ssh_key *key)
{
    return cert_of(key)->base;
}

void opensshcert_ca_public_blob(ssh_key *key, ByteSink *bs)
{
    // Written raw, without a length prefix, so the output is itself a complete public key blob.
    put_data_ptrlen(bs, ptrlen_of(cert_of(key)->ca_key));
}

void opensshcert_cert_id_string(ssh_key *key, ByteSink *bs)
{
    put_data_ptrlen(bs, ptrlen_of(cert_of(key)->key_id));
}

int opensshcert_pubkey_bits(const key_alg *self, ptrlen blob)
{
    const OpensshCertExtra *ex = cert_extra(self);
    ByteSource src = byte_source_of(blob);
    // Passes over the type string and then the nonce to reach the key fields. Nothing after those
    // fields is read, and a blob too short to contain them gives -1.
    get_string(&src);
    get_string(&src);
    strbuf *pub = strbuf_new();
    put_string_cstr(pub, ex->base_type);
    for (size_t i = 0; i < ex->cert_order.nparts; i++)
        put_string_ptrlen(pub, get_string(&src));
    int bits = get_err(&src) ? -1 : ssh_key_public_bits(self->base_alg, ptrlen_of(pub));
    strbuf_free(pub);
    return bits;
}

unsigned opensshcert_supported_flags(const key_alg *self)
{
    // The base table is passed to its own function, since these slots expect the table they belong
    // to.
    return self->base_alg->supported_flags(self->base_alg);
}

const char *opensshcert_alternate_ssh_id(const key_alg *self, unsigned flags)
{
    const char *base_id = self->base_alg->alternate_ssh_id(self->base_alg, flags);
    for (const key_alg *alg : cert_tables)
        if (!strcmp(alg->base_alg->ssh_id, base_id))
            return alg->ssh_id;
    return self->ssh_id;
}

char *opensshcert_alg_desc(const key_alg *self)
{
    char *base = self->base_alg->alg_desc(self->base_alg);
    // The base description is a temporary freed here; the caller owns the new string.
    char *r = str_printf("%s cert", base);
    mem_free(base);
    return r;
}

bool opensshcert_variable_size(const key_alg *self)
{
    return self->base_alg->variable_size(self->base_alg);
}

const key_alg *opensshcert_related_alg(const key_alg *self, const key_alg *base)
{
    // Matches by table address, so ssh_rsa_sha512 selects opensshcert_ssh_rsa_sha512 and not
    // another RSA table.
    for (const key_alg *alg : cert_tables)
        if (alg->base_alg == base)
            return alg;
    return self;
}

// These three are defined in opensshcert_check.cpp and declared here so that the tables can point
// to them.
bool opensshcert_check_cert(ssh_key *key, bool host, ptrlen principal, uint64_t time,
                            const CaSignaturePermissions *perms, ByteSink *error);
DialogText *opensshcert_cert_info(ssh_key *key);
KeyComponents *opensshcert_components(ssh_key *key);

namespace {

const unsigned parts_0123[] = {0, 1, 2, 3}, parts_01234[] = {0, 1, 2, 3, 4}, parts_4[] = {4};
// The first two RSA indices are swapped because the certificate stores the exponent before the
// modulus and the OpenSSH private record stores them the other way round.
const unsigned parts_01[] = {0, 1}, parts_102345[] = {1, 0, 2, 3, 4, 5},
               parts_2345[] = {2, 3, 4, 5};
const unsigned parts_0[] = {0}, parts_012[] = {0, 1, 2}, parts_2[] = {2};

// The argument must be a real array; with a pointer, sizeof would give a wrong count.
#define BT(a) BlobTransform{a, sizeof(a) / sizeof(a[0])}

const OpensshCertExtra extra_dsa = {BT(parts_0123), BT(parts_01234), BT(parts_4),
                                    "ssh-dss-cert-v01@openssh.com", "ssh-dss"};
const OpensshCertExtra extra_rsa = {BT(parts_01), BT(parts_102345), BT(parts_2345),
                                    "ssh-rsa-cert-v01@openssh.com", "ssh-rsa"};
// The private-only list includes part 0, so the public key is written again after the certificate
// and compared on reading.
const OpensshCertExtra extra_ed25519 = {BT(parts_0), BT(parts_01), BT(parts_01),
                                        "ssh-ed25519-cert-v01@openssh.com", "ssh-ed25519"};
const OpensshCertExtra extra_p256 = {BT(parts_01), BT(parts_012), BT(parts_2),
                                     "ecdsa-sha2-nistp256-cert-v01@openssh.com",
                                     "ecdsa-sha2-nistp256"};
const OpensshCertExtra extra_p384 = {BT(parts_01), BT(parts_012), BT(parts_2),
                                     "ecdsa-sha2-nistp384-cert-v01@openssh.com",
                                     "ecdsa-sha2-nistp384"};
const OpensshCertExtra extra_p521 = {BT(parts_01), BT(parts_012), BT(parts_2),
                                     "ecdsa-sha2-nistp521-cert-v01@openssh.com",
                                     "ecdsa-sha2-nistp521"};

}  // namespace

// The initialisers are positional and must follow the member order of key_alg. The extern
// declarations in opensshcert.h give these const objects external linkage.
#define CERT_TABLE(var, id, cache, ex, base)                                                  \
    const key_alg var = {                                                                     \
        opensshcert_new_pub, opensshcert_new_priv, opensshcert_new_priv_openssh,              \
        opensshcert_freekey, opensshcert_invalid, opensshcert_sign, opensshcert_verify,       \
        opensshcert_public_blob, opensshcert_private_blob, opensshcert_openssh_blob,          \
        opensshcert_has_private, opensshcert_cache_str, opensshcert_components,               \
        opensshcert_base_key, opensshcert_ca_public_blob, opensshcert_check_cert,             \
        opensshcert_cert_id_string, opensshcert_cert_info, opensshcert_pubkey_bits,           \
        opensshcert_supported_flags, opensshcert_alternate_ssh_id, opensshcert_alg_desc,      \
        opensshcert_variable_size, opensshcert_related_alg, id, cache, &ex, true, &base,      \
    };

// The three RSA entries share extra data and cache id, since the key is the same; the id and base
// table set the signature hash apart.
CERT_TABLE(opensshcert_ssh_dsa, "ssh-dss-cert-v01@openssh.com", "opensshcert-ssh-dss",
           extra_dsa, ssh_dsa)
CERT_TABLE(opensshcert_ssh_rsa, "ssh-rsa-cert-v01@openssh.com", "opensshcert-ssh-rsa",
           extra_rsa, ssh_rsa)
CERT_TABLE(opensshcert_ssh_rsa_sha256, "rsa-sha2-256-cert-v01@openssh.com",
           "opensshcert-ssh-rsa", extra_rsa, ssh_rsa_sha256)
CERT_TABLE(opensshcert_ssh_rsa_sha512, "rsa-sha2-512-cert-v01@openssh.com",
           "opensshcert-ssh-rsa", extra_rsa, ssh_rsa_sha512)
CERT_TABLE(opensshcert_ssh_ed25519, "ssh-ed25519-cert-v01@openssh.com",
           "opensshcert-ssh-ed25519", extra_ed25519, ssh_ed25519)
CERT_TABLE(opensshcert_ecdsa_nistp256, "ecdsa-sha2-nistp256-cert-v01@openssh.com",
           "opensshcert-ecdsa-sha2-nistp256", extra_p256, ssh_ecdsa_nistp256)
CERT_TABLE(opensshcert_ecdsa_nistp384, "ecdsa-sha2-nistp384-cert-v01@openssh.com",
           "opensshcert-ecdsa-sha2-nistp384", extra_p384, ssh_ecdsa_nistp384)
CERT_TABLE(opensshcert_ecdsa_nistp521, "ecdsa-sha2-nistp521-cert-v01@openssh.com",
           "opensshcert-ecdsa-sha2-nistp521", extra_p521, ssh_ecdsa_nistp521)
