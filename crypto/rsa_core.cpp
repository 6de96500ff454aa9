// RSA arithmetic shared by the SSH-2, SSH-1 and key-exchange code: the private-key check, the
// private operation and the PKCS#1 v1.5 signature encoding.
#include <cstring>
#include <initializer_list>

#include "crypto/rsa.h"
#include "utils/fatal.h"
#include "utils/memory.h"

bool rsa_public_usable(const mp_int *n, const mp_int *e)
{
    // An even modulus cannot go through the modular exponentiation at all.
    return mp_modulus_usable(n, 2) && mp_hs_integer(e, 3);
}

namespace {

// x at the word count of its bit length. Read from the wire, a prime whose top bit is set has a
// word more for the sign byte (17 words for 1024 bits), which the private operation would then
// carry through every product. The length is no secret: the key blob's encoding shows it.
mp_int *trimmed(mp_int *x)
{
    size_t bits = mp_bit_count(x);
    return mp_resize_bits(x, bits ? bits : 1);
}

}  // namespace

bool rsa_verify(RsaKey *key)
{
    if (!key->p || !key->q || !key->modulus || !key->exponent || !key->private_exponent)
        return false;
    if (!mp_hs_integer(key->p, 2) || !mp_hs_integer(key->q, 2))
        return false;
    // q^-1 mod p needs an odd p; a factor of the odd modulus is odd anyway.
    if (!(key->p->w[0] & 1) || !(key->q->w[0] & 1))
        return false;

    mp_int *n = mp_mul(key->p, key->q);
    unsigned ok = mp_cmp_eq(n, key->modulus);
    mp_free(n);

    mp_int *ed = mp_mul(key->exponent, key->private_exponent);
    for (const mp_int *f : {key->p, key->q}) {
        mp_int *f1 = mp_copy(f);
        mp_sub_integer_into(f1, f1, 1);
        mp_int *r = mp_mod(ed, f1);
        ok &= mp_eq_integer(r, 1);
        mp_free(r);
        mp_free(f1);
    }
    mp_free(ed);

    mp_int *pm = mp_max(key->p, key->q), *qm = mp_min(key->p, key->q);
    mp_free(key->p);
    mp_free(key->q);
    mp_free(key->iqmp);
    key->p = trimmed(pm);
    key->q = trimmed(qm);
    key->iqmp = mp_invert(key->q, key->p);
    return ok != 0;
}

mp_int *rsa_public_op(const mp_int *x, const RsaKey *key)
{
    // Square and multiply over the bits of e: the exponent is public, so its length and bits
    // may steer the loop.
    mont_ctx *mc = mont_ctx_new(key->modulus);
    mp_int *b = mont_import(mc, x);
    mp_int *acc = mp_copy(b);
    for (size_t i = mp_bit_count(key->exponent) - 1; i-- > 0;) {
        mont_mul_into(mc, acc, acc, acc);
        if (mp_get_bit(key->exponent, i))
            mont_mul_into(mc, acc, acc, b);
    }
    mp_int *r = mont_export(mc, acc);
    mp_free(acc);
    mp_free(b);
    mont_ctx_free(mc);
    return r;
}

mp_int *rsa_crt_private_op(const mp_int *x, const RsaKey *key)
{
    const mp_int *p = key->p, *q = key->q, *d = key->private_exponent;
    VT_ASSERT(p && q && d && key->iqmp);
    mp_int *p1 = mp_copy(p), *q1 = mp_copy(q);
    mp_sub_integer_into(p1, p1, 1);
    mp_sub_integer_into(q1, q1, 1);
    mp_int *dp = mp_mod(d, p1), *dq = mp_mod(d, q1);
    mp_int *xp = mp_mod(x, p), *xq = mp_mod(x, q);
    mp_int *m1 = mp_modpow(xp, dp, p), *m2 = mp_modpow(xq, dq, q);

    // h = m1 - m2, lifted by p when that would go negative.
    mp_int *h = mp_alloc(p->nw + 1);
    mp_copy_into(h, m1);
    mp_cond_add_into(h, h, p, mp_cmp_hs(m2, m1));
    mp_sub_into(h, h, m2);

    mp_int *iq = mp_mul(key->iqmp, q);
    mp_int *t = mp_mul(iq, h);
    mp_int *sum = mp_alloc(t->nw + 1);
    mp_add_into(sum, t, m2);
    mp_int *r = mp_mod(sum, key->modulus);
    for (mp_int *v : {p1, q1, dp, dq, xp, xq, m1, m2, h, iq, t, sum})
        mp_free(v);
    return r;
}

namespace {

const unsigned char digestinfo_sha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                         0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const unsigned char digestinfo_sha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                           0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                           0x01, 0x05, 0x00, 0x04, 0x20};
const unsigned char digestinfo_sha512[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                           0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                           0x03, 0x05, 0x00, 0x04, 0x40};

ptrlen digestinfo(const hash_alg *h)
{
    if (h == &ssh_sha1 || h == &ssh_sha1_ni || h == &ssh_sha1_sw)
        return ptrlen_make(digestinfo_sha1, sizeof(digestinfo_sha1));
    if (h == &ssh_sha256 || h == &ssh_sha256_ni || h == &ssh_sha256_sw)
        return ptrlen_make(digestinfo_sha256, sizeof(digestinfo_sha256));
    if (h == &ssh_sha512 || h == &ssh_sha512_sw)
        return ptrlen_make(digestinfo_sha512, sizeof(digestinfo_sha512));
    consistency_stop("bad hash algorithm for RSA PKCS#1");
}

}  // namespace

size_t rsa_pkcs1_fixed_part(const hash_alg *hash)
{
    return 3 + digestinfo(hash).len + hash->hlen;
}

strbuf *rsa_pkcs1_encoding(const hash_alg *hash, ptrlen data, size_t k)
{
    ptrlen prefix = digestinfo(hash);
    size_t fixed = rsa_pkcs1_fixed_part(hash);
    if (k < fixed)
        return nullptr;
    strbuf *sb = strbuf_new_secret();
    put_byte(sb, 0x00);
    put_byte(sb, 0x01);
    put_padding(sb, k - fixed, 0xff);
    put_byte(sb, 0x00);
    put_data_ptrlen(sb, prefix);
    unsigned char digest[MAX_HASH_LEN];
    hash_oneshot(hash, data, digest);
    put_data(sb, digest, hash->hlen);
    mem_wipe(digest, sizeof(digest));
    return sb;
}

void rsa_key_clear_private(RsaKey *key)
{
    for (mp_int **v : {&key->private_exponent, &key->p, &key->q, &key->iqmp}) {
        mp_free(*v);
        *v = nullptr;
    }
}

void rsa_key_clear(RsaKey *key)
{
    rsa_key_clear_private(key);
    mp_free(key->modulus);
    mp_free(key->exponent);
    key->modulus = key->exponent = nullptr;
    if (key->comment) {
        mem_wipe_free(key->comment, strlen(key->comment) + 1);
        key->comment = nullptr;
    }
}
