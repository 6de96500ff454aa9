// SSH-2 RSA keys: "ssh-rsa" blobs, PKCS#1 v1.5 signatures with SHA-1, SHA-256 or SHA-512.
#include <initializer_list>

#include "crypto/key_components.h"
#include "crypto/rsa.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/str.h"

namespace {

// Undoes the &rk->sshk that the constructors return; valid only for keys made through rsa_alloc or
// otherwise embedded in an RsaKey.
RsaKey *rsa_of(ssh_key *key)
{
    return reinterpret_cast<RsaKey *>(reinterpret_cast<char *>(key) - offsetof(RsaKey, sshk));
}

// Reads the flag word that a table's extra field points to: 0 for ssh-rsa, one SHA-2 flag for the
// others.
unsigned table_flags(const key_alg *alg)
{
    return *static_cast<const unsigned *>(alg->extra);
}

struct SigKind {
    const hash_alg *hash;
    const char *name;
};

// SHA-256 is tested first, so it wins when both flags are set; with neither, the result is SHA-1.
SigKind sig_kind(unsigned flags)
{
    if (flags & SSH_AGENT_RSA_SHA2_256)
        return {&ssh_sha256, "rsa-sha2-256"};
    if (flags & SSH_AGENT_RSA_SHA2_512)
        return {&ssh_sha512, "rsa-sha2-512"};
    return {&ssh_sha1, "ssh-rsa"};
}

// Value-initialising leaves private_exponent null, which is how rsa_has_private and rsa_components
// recognise a public-only key.
RsaKey *rsa_alloc(const key_alg *alg)
{
    RsaKey *rk = mem_new_array<RsaKey>(1);
    *rk = RsaKey{};
    rk->sshk.vt = alg;
    return rk;
}

void rsa_free(RsaKey *rk)
{
    rsa_key_clear(rk);
    mem_wipe_free(rk, sizeof(*rk));
}

size_t modulus_bytes(const RsaKey *rk)
{
    return (mp_bit_count(rk->modulus) + 7) / 8;
}

}  // namespace

// Expects the name, then the exponent, then the modulus. The name inside the blob is "ssh-rsa" for
// all three tables, since the SHA-2 variants change the signature and not the key format. Returns
// null on a bad blob; otherwise the caller owns the key.
ssh_key *rsa_new_pub(const key_alg *self, ptrlen pub)
{
    ByteSource src = byte_source_of(pub);
    if (!ptrlen_equal_str(get_string(&src), "ssh-rsa"))
        return nullptr;
    RsaKey *rk = rsa_alloc(self);
    rk->exponent = mp_get_ssh2(&src);
    rk->modulus = mp_get_ssh2(&src);
    // One error check after both reads is enough, but it must come before the numbers are judged
    // usable.
    if (get_err(&src) || !rsa_public_usable(rk->modulus, rk->exponent)) {
        rsa_free(rk);
        return nullptr;
    }
    return &rk->sshk;
}

// Builds the public half first, then adds the private exponent, p, q and iqmp in that order. A
// failure in the private part frees the whole key, public half included.
ssh_key *rsa_new_priv(const key_alg *self, ptrlen pub, ptrlen priv)
{
    ssh_key *key = rsa_new_pub(self, pub);
    if (!key)
        return nullptr;
    RsaKey *rk = rsa_of(key);
    ByteSource src = byte_source_of(priv);
    rk->private_exponent = mp_get_ssh2(&src);
    rk->p = mp_get_ssh2(&src);
    rk->q = mp_get_ssh2(&src);
    rk->iqmp = mp_get_ssh2(&src);
    if (get_err(&src) || !rsa_verify(rk)) {
        rsa_free(rk);
        return nullptr;
    }
    return key;
}

// Here the modulus comes before the exponent and iqmp before the primes, unlike the blobs read
// above. It reads from the caller's source, which is left positioned after the key. There is no
// rsa_new_pub call on this path, so the public numbers are checked here as well.
ssh_key *rsa_new_priv_openssh(const key_alg *self, ByteSource *src)
{
    RsaKey *rk = rsa_alloc(self);
    rk->modulus = mp_get_ssh2(src);
    rk->exponent = mp_get_ssh2(src);
    rk->private_exponent = mp_get_ssh2(src);
    rk->iqmp = mp_get_ssh2(src);
    rk->p = mp_get_ssh2(src);
    rk->q = mp_get_ssh2(src);
    if (get_err(src) || !rsa_public_usable(rk->modulus, rk->exponent) || !rsa_verify(rk)) {
        rsa_free(rk);
        return nullptr;
    }
    return &rk->sshk;
}

void rsa_freekey(ssh_key *key)
{
    rsa_free(rsa_of(key));
}

// Returns null when the key can sign with the chosen hash, or a newly allocated message when the
// modulus is too short for the fixed part of the encoding.
char *rsa_invalid(ssh_key *key, unsigned flags)
{
    RsaKey *rk = rsa_of(key);
    SigKind kind = sig_kind(flags);
    size_t bits = mp_bit_count(rk->modulus);
    if ((bits + 7) / 8 < rsa_pkcs1_fixed_part(kind.hash))
        return str_printf("%zu-bit RSA key is too short to generate %s signatures", bits,
                          kind.name);
    return nullptr;
}

void rsa_sign(ssh_key *key, ptrlen data, unsigned flags, ByteSink *bs)
{
    RsaKey *rk = rsa_of(key);
    // The table's own flag is added to the caller's, so a key under the rsa-sha2-256 table signs
    // with SHA-256 even when flags is 0.
    flags |= table_flags(key->vt);
    SigKind kind = sig_kind(flags);
    size_t nbytes = modulus_bytes(rk), fixed_parts = rsa_pkcs1_fixed_part(kind.hash);
    // A key too short for the encoding stops here; rsa_invalid is the way to find that out
    // beforehand.
    VT_ASSERT(nbytes >= fixed_parts);
    strbuf *enc = rsa_pkcs1_encoding(kind.hash, data, nbytes);
    mp_int *m = mp_from_bytes_be(ptrlen_of(enc));
    strbuf_free(enc);
    mp_int *s = rsa_crt_private_op(m, rk);
    mp_free(m);

    put_string_cstr(bs, kind.name);
    // With any flag set the signature is padded to the modulus length; plain ssh-rsa drops leading
    // zero bytes. For a 2048-bit modulus and a 2040-bit s, that is 256 bytes against 255.
    size_t len = flags ? nbytes : (mp_bit_count(s) + 7) / 8;
    put_uint32(bs, static_cast<uint32_t>(len));
    // Counts from len - 1 down to 0, so the most significant byte goes out first; the test before
    // the decrement keeps the unsigned index from wrapping inside the body.
    for (size_t i = len; i-- > 0;)
        put_byte(bs, mp_get_byte(s, i));
    mp_free(s);
}

bool rsa_sig_verify(ssh_key *key, ptrlen sig, ptrlen data)
{
    RsaKey *rk = rsa_of(key);
    // The hash follows from the key's table alone, and the name in the signature must equal that
    // table's ssh_id. A signature therefore cannot choose its own hash.
    SigKind kind = sig_kind(table_flags(key->vt));
    size_t k = modulus_bytes(rk);
    // The encoding below needs at least this many bytes, so a short key fails verification instead
    // of reaching it.
    if (k < rsa_pkcs1_fixed_part(kind.hash))
        return false;
    ByteSource src = byte_source_of(sig);
    ptrlen name = get_string(&src);
    ptrlen sbytes = get_string(&src);
    if (get_err(&src) || !ptrlen_equal_str(name, key->vt->ssh_id))
        return false;
    mp_int *s = mp_from_bytes_be(sbytes);
    // A signature is a residue: s and s + n must not both pass.
    if (mp_cmp_hs(s, rk->modulus)) {
        mp_free(s);
        return false;
    }
    mp_int *m = rsa_public_op(s, rk);
    strbuf *enc = rsa_pkcs1_encoding(kind.hash, data, k);
    // e points into enc, so enc must outlive the comparison loop.
    const unsigned char *e = ptrlen_bytes(ptrlen_of(enc));
    // Differences are gathered over all k bytes rather than stopping at the first, so the loop
    // length does not reveal where a mismatch lies. The encoding is indexed from its most
    // significant byte, mp_get_byte from the least, hence k - 1 - i.
    unsigned diff = 0;
    for (size_t i = 0; i < k; i++)
        diff |= e[i] ^ mp_get_byte(m, k - 1 - i);
    strbuf_free(enc);
    mp_free(s);
    mp_free(m);
    return diff == 0;
}

// Writes the exponent before the modulus, the order rsa_new_pub reads.
void rsa_public_blob(ssh_key *key, ByteSink *bs)
{
    RsaKey *rk = rsa_of(key);
    put_string_cstr(bs, "ssh-rsa");
    mp_put_ssh2(bs, rk->exponent);
    mp_put_ssh2(bs, rk->modulus);
}

// Must keep the field order of rsa_new_priv. Calling it on a public-only key trips the assertion.
void rsa_private_blob(ssh_key *key, ByteSink *bs)
{
    RsaKey *rk = rsa_of(key);
    VT_ASSERT(rk->private_exponent);
    mp_put_ssh2(bs, rk->private_exponent);
    mp_put_ssh2(bs, rk->p);
    mp_put_ssh2(bs, rk->q);
    mp_put_ssh2(bs, rk->iqmp);
}

// Must keep the field order of rsa_new_priv_openssh, which reads the same six numbers back.
void rsa_openssh_blob(ssh_key *key, ByteSink *bs)
{
    RsaKey *rk = rsa_of(key);
    VT_ASSERT(rk->private_exponent);
    for (const mp_int *v : {rk->modulus, rk->exponent, rk->private_exponent, rk->iqmp, rk->p, rk->q})
        mp_put_ssh2(bs, v);
}

bool rsa_has_private(ssh_key *key)
{
    return rsa_of(key)->private_exponent != nullptr;
}

char *rsa_cache_str(ssh_key *key)
{
    return rsa_ssh1_key_string(rsa_of(key));
}

// The private numbers are added only when the key has them, so a public-only key yields just its
// type, modulus and exponent.
KeyComponents *rsa_components(ssh_key *key)
{
    RsaKey *rk = rsa_of(key);
    KeyComponents *kc = key_components_new();
    key_components_add_text(kc, "key_type", "RSA");
    key_components_add_mp(kc, "public_modulus", rk->modulus);
    key_components_add_mp(kc, "public_exponent", rk->exponent);
    if (rk->private_exponent) {
        key_components_add_mp(kc, "private_exponent", rk->private_exponent);
        key_components_add_mp(kc, "private_p", rk->p);
        key_components_add_mp(kc, "private_q", rk->q);
        key_components_add_mp(kc, "private_inverse_q_mod_p", rk->iqmp);
    }
    return kc;
}

// Builds a temporary key to measure the modulus, and returns -1 for a blob that rsa_new_pub
// rejects.
int rsa_pubkey_bits(const key_alg *self, ptrlen blob)
{
    ssh_key *key = rsa_new_pub(self, blob);
    if (!key)
        return -1;
    int bits = static_cast<int>(mp_bit_count(rsa_of(key)->modulus));
    rsa_freekey(key);
    return bits;
}

// A table that already fixes a SHA-2 hash offers no further choice; only the ssh-rsa table accepts
// the two flags.
unsigned rsa_supported_flags(const key_alg *self)
{
    return table_flags(self) ? 0 : SSH_AGENT_RSA_SHA2_256 | SSH_AGENT_RSA_SHA2_512;
}

// The SHA-2 tables ignore flags and answer with their own name.
const char *rsa_alternate_ssh_id(const key_alg *self, unsigned flags)
{
    if (table_flags(self))
        return self->ssh_id;
    // The opposite precedence to signing: SHA-512 wins here.
    if (flags & SSH_AGENT_RSA_SHA2_512)
        return "rsa-sha2-512";
    if (flags & SSH_AGENT_RSA_SHA2_256)
        return "rsa-sha2-256";
    return "ssh-rsa";
}

char *rsa_alg_desc(const key_alg *)
{
    return str_dup("RSA");
}

namespace {
// These are named objects because each table stores the address of one in its extra field, where
// table_flags reads it.
const unsigned rsa_flags_sha1 = 0, rsa_flags_sha256 = SSH_AGENT_RSA_SHA2_256,
               rsa_flags_sha512 = SSH_AGENT_RSA_SHA2_512;
}  // namespace

// One set of functions serves three tables that differ only in id and flag word. The initialisers
// are positional, so their order must follow the members of key_alg.
#define RSA_TABLE(var, id, flags)                                                             \
    const key_alg var = {                                                                     \
        rsa_new_pub, rsa_new_priv, rsa_new_priv_openssh, rsa_freekey, rsa_invalid, rsa_sign, \
        rsa_sig_verify, rsa_public_blob, rsa_private_blob, rsa_openssh_blob,                  \
        rsa_has_private, rsa_cache_str, rsa_components, nullkey_base_key, nullptr, nullptr,   \
        nullptr, nullptr, rsa_pubkey_bits, rsa_supported_flags, rsa_alternate_ssh_id,         \
        rsa_alg_desc, nullkey_variable_size_yes, nullptr, id, "rsa2", &flags, false, nullptr, \
    };

RSA_TABLE(ssh_rsa, "ssh-rsa", rsa_flags_sha1)
RSA_TABLE(ssh_rsa_sha256, "rsa-sha2-256", rsa_flags_sha256)
RSA_TABLE(ssh_rsa_sha512, "rsa-sha2-512", rsa_flags_sha512)
