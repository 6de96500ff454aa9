// sntrup761 key generation, encapsulation and decapsulation behind the ssh_ntru kem_alg table.
//
// Decapsulation re-encrypts the decrypted r' and compares the whole ciphertext (rounded part and
// confirmation) in constant time, as the published scheme does; on a mismatch the session key
// is made from rho with prefix 0.
#include <cstring>

#include "crypto/hash.h"
#include "crypto/kem.h"
#include "crypto/mpint.h"
#include "crypto/ntru.h"
#include "crypto/random.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/strbuf.h"

namespace {

// Multiplying by this divides a multiple of 3 by 3 modulo q, because 3 * 3061 = 9183 = 2 * 4591 +
// 1. rounded_part needs it to get a quotient without a division.
constexpr unsigned INV3_MOD_Q = 3061;  // 3^(q-2) mod q

uint16_t *poly_new(unsigned p)
{
    uint16_t *a = mem_new_array<uint16_t>(p);
    for (unsigned i = 0; i < p; i++)
        a[i] = 0;
    return a;
}

// p must be the count given to poly_new, since it sets how many bytes are wiped before the
// release.
void poly_free(uint16_t *a, unsigned p)
{
    mem_wipe_free(a, p * sizeof(uint16_t));
}

// A small polynomial (0, 1, 2 for 0, +1, -1) in its modulo-q form.
void small_to_q(uint16_t *out, const uint16_t *small, unsigned p)
{
    // The shift is 1 only for a stored 2, so 2 becomes 2 + 4588 = 4590, which is -1 modulo q,
    // while 0 and 1 pass unchanged and no branch depends on the coefficient.
    for (unsigned i = 0; i < p; i++)
        out[i] = uint16_t(small[i] + (small[i] >> 1) * (NTRU_Q - 3));
}

// The representative of a modulo-q coefficient in -2295..2295.
inline int32_t centred(uint16_t x)
{
    // All ones when x is above 2295, taken from the sign of the difference. So 2295 stays, and
    // 2296 becomes 2296 - 4591 = -2295. x must already be reduced modulo q.
    int32_t mask = -int32_t(uint32_t(NTRU_Q12 - x) >> 31);
    return int32_t(x) - (mask & int32_t(NTRU_Q));
}

// Random choices from one integer read as a base-2 fraction of fracbits bits, with 32 bits of
// headroom above it.
struct Fraction {
    mp_int *x;
    size_t fracbits;
};

// Multiplies the fraction by k and takes the integer part, 0..k-1, as the choice; what remains is
// the fraction for the next call. With 0.6 and k = 3 the product is 1.8, giving choice 1 and
// leaving 0.8. x must be below 2^fracbits on entry, and k must fit in 16 bits, so the product
// stays within the 32 bits of headroom.
unsigned fraction_choose(Fraction *fr, unsigned k)
{
    mp_mul_integer_into(fr->x, fr->x, uint16_t(k));
    size_t word = fr->fracbits / 64, shift = fr->fracbits % 64;
    uint64_t lo = word < fr->x->nw ? fr->x->w[word] : 0;
    uint64_t hi = word + 1 < fr->x->nw ? fr->x->w[word + 1] : 0;
    // The integer part may straddle two words. A shift of 0 is handled apart because shifting a
    // 64-bit value by 64 is undefined.
    uint64_t bits = shift ? (lo >> shift) | (hi << (64 - shift)) : lo;
    mp_reduce_mod_2to(fr->x, fr->fracbits);
    return unsigned(bits & 0xffffffffu);
}

void random_small(uint16_t *out, unsigned p)
{
    // Each three-way choice uses up about 1.58 bits of the fraction, so 2 bits per coefficient
    // plus 128 leave ample precision for the last one.
    Fraction fr{mp_random_bits(2 * p + 128, random_read), 2 * size_t(p) + 128};
    fr.x = mp_resize_bits(fr.x, fr.fracbits + 32);
    for (unsigned i = 0; i < p; i++)
        out[i] = uint16_t(fraction_choose(&fr, 3));
    mp_free(fr.x);
}

// SHA-512 cut to its first 32 bytes, over the prefix byte and then the parts. No lengths are
// hashed between the parts, so callers must keep them of fixed size; the prefix keeps the
// different uses apart.
void hash_prefixed(unsigned char *out, unsigned char b, ptrlen x1, ptrlen x2 = ptrlen_empty(),
                   ptrlen x3 = ptrlen_empty())
{
    unsigned char digest[64];
    ssh_hash *h = hash_start(&ssh_sha512);
    put_byte(h->sink, b);
    put_data_ptrlen(h->sink, x1);
    put_data_ptrlen(h->sink, x2);
    put_data_ptrlen(h->sink, x3);
    hash_finish(h, digest);
    std::memcpy(out, digest, 32);
    mem_wipe(digest, sizeof(digest));
}

// Hash_2(Hash_3(small encoding of r) || Hash_4(ek)).
void hash_confirm(unsigned char *out, const unsigned char *r_enc, ptrlen ek)
{
    unsigned char a[32], b[32];
    hash_prefixed(a, 3, ptrlen_make(r_enc, NTRU_SMALL_LEN));
    hash_prefixed(b, 4, ek);
    hash_prefixed(out, 2, ptrlen_make(a, 32), ptrlen_make(b, 32));
    mem_wipe(a, sizeof(a));
}

// Hash_b(Hash_3(small encoding of r) || rounded part || confirmation).
void hash_session(unsigned char *out, unsigned char b, const unsigned char *r_enc, ptrlen c)
{
    unsigned char a[32];
    hash_prefixed(a, 3, ptrlen_make(r_enc, NTRU_SMALL_LEN));
    hash_prefixed(out, b, ptrlen_make(a, 32), c);
    mem_wipe(a, sizeof(a));
}

// The rounded part of the ciphertext of r under h: Encode((Round(h r) + 2295) / 3), modulus 1531.
void rounded_part(ByteSink *bs, const uint16_t *h, const uint16_t *r)
{
    uint16_t *rq = poly_new(NTRU_P), *hr = poly_new(NTRU_P);
    small_to_q(rq, r, NTRU_P);
    ntru_mul(hr, h, rq, NTRU_P, NTRU_Q);
    for (unsigned i = 0; i < NTRU_P; i++) {
        int32_t c = centred(hr[i]);
        int32_t t = ntru_reduce_3(uint64_t(c + int32_t(NTRU_Q12)));  // c mod 3, as 0, 1, 2
        // Takes c to the nearest multiple of 3: remainders 0, 1, 2 subtract 0, 1, -1. For c = 5, t
        // is 2300 mod 3 = 2 and the result is 6. Adding 2295 above doesn't disturb the remainder,
        // as 2295 is itself a multiple of 3.
        int32_t rounded = c - (t - 3 * (t >> 1));
        // The sum is a multiple of 3 in 0..4590, so the product is its exact third, 0..1530, as
        // the encoding modulus requires. A rounded value of 6 gives 2301 / 3 = 767.
        hr[i] = ntru_reduce_q(uint64_t(rounded + int32_t(NTRU_Q12)) * INV3_MOD_Q);
    }
    ntru_encode(bs, hr, NTRU_P, (NTRU_Q + 2) / 3);
    poly_free(rq, NTRU_P);
    poly_free(hr, NTRU_P);
}

// Callers hold only a pointer to the embedded dkvt; dk_record steps back from it to the whole
// record, so dkvt must be one that ntru_keygen returned.
struct NtruDecapsKey {
    NtruKeyPair *keypair;
    kem_dk dkvt;
};

NtruDecapsKey *dk_record(kem_dk *dkvt)
{
    return reinterpret_cast<NtruDecapsKey *>(reinterpret_cast<char *>(dkvt) -
                                             offsetof(NtruDecapsKey, dkvt));
}

// Writes the encoded public key to ek and returns a handle that owns the key pair until
// ntru_free_dk.
kem_dk *ntru_keygen(const kem_alg *alg, ByteSink *ek)
{
    NtruDecapsKey *key = mem_new_array<NtruDecapsKey>(1);
    key->keypair = ntru_keypair_new(NTRU_P, NTRU_Q, NTRU_W);
    key->dkvt.vt = alg;
    ntru_encode_public(ek, key->keypair);
    return &key->dkvt;
}

bool ntru_encaps(const kem_alg *, ByteSink *c, ByteSink *k, ptrlen ek)
{
    // Turns away a key of the wrong length before any randomness is spent on r.
    if (ek.len != NTRU_EK_LEN)
        return false;
    uint16_t *r = poly_new(NTRU_P);
    ntru_random_short(r, NTRU_P, NTRU_W);
    bool ok = ntru_encaps_with(c, k, ek, r);
    poly_free(r, NTRU_P);
    return ok;
}

bool ntru_decaps(kem_dk *dkvt, ByteSink *k, ptrlen c)
{
    return ntru_decaps_keypair(dk_record(dkvt)->keypair, k, c);
}

void ntru_free_dk(kem_dk *dkvt)
{
    NtruDecapsKey *key = dk_record(dkvt);
    // The key pair goes first, because wiping the record destroys the only pointer to it.
    ntru_keypair_free(key->keypair);
    mem_wipe_free(key, sizeof(*key));
}

}  // namespace

void ntru_small_encode(unsigned char *out, const uint16_t *small)
{
    // (s + 1) mod 3 maps the stored 0, 1, 2 (0, +1, -1) to 1, 2, 0.
    auto code = [](uint16_t s) {
        unsigned t = s + 1u;
        // t is 1, 2 or 3, and the masked term is 1 only for 3, which wraps to 0 without a branch.
        return t - 3 * ((t >> 1) & t & 1);
    };
    for (unsigned i = 0; i < NTRU_P / 4; i++) {
        unsigned x = 0;
        for (unsigned j = 0; j < 4; j++)
            x |= code(small[4 * i + j]) << (2 * j);
        out[i] = uint8_t(x);
    }
    // 761 = 4 * 190 + 1, so one coefficient is left over after the groups of four and gets a byte
    // of its own.
    out[NTRU_P / 4] = uint8_t(code(small[NTRU_P - 1]));
}

// Fills out with exactly w nonzero coefficients, each +1 or -1, in random places. The top p random
// bits give the signs and the rest is the fraction that picks the places. w must not exceed p.
void ntru_random_short(uint16_t *out, unsigned p, unsigned w)
{
    size_t fracbits = 16 * size_t(p) + 128;
    Fraction fr{mp_random_bits(17 * size_t(p) + 128, random_read), fracbits};
    for (unsigned i = 0; i < p; i++)
        out[i] = uint16_t(1 + mp_get_bit(fr.x, fracbits + i));
    // The signs have to be read before this, as it discards them to leave the pure fraction that
    // fraction_choose expects.
    mp_reduce_mod_2to(fr.x, fracbits);
    fr.x = mp_resize_bits(fr.x, fracbits + 32);
    unsigned left = w;
    for (unsigned pos = p; pos-- > 0;) {
        unsigned choice = fraction_choose(&fr, pos + 1);
        // Position pos is kept with chance left / (pos + 1). Once left equals pos + 1, every
        // choice is below it and all remaining places are kept; once left is 0, none are. That
        // makes the final count exactly w.
        uint32_t keep = (choice - left) >> 31;  // choice < left
        left -= keep;
        out[pos] &= uint16_t(0u - keep);
    }
    mp_free(fr.x);
}

// Builds the key pair with h = g / (3f) modulo q, or returns null when g has no inverse modulo 3.
// The caller keeps f, g and rho; rho is copied.
NtruKeyPair *ntru_keypair_from(const uint16_t *f, const uint16_t *g, const uint16_t *rho)
{
    unsigned p = NTRU_P;
    uint16_t *ginv = poly_new(p);
    if (!ntru_invert(ginv, g, p, 3)) {
        poly_free(ginv, p);
        return nullptr;
    }
    uint16_t *f3 = poly_new(p), *f3inv = poly_new(p), *gq = poly_new(p), *h = poly_new(p);
    small_to_q(f3, f, p);
    for (unsigned i = 0; i < p; i++)
        f3[i] = ntru_reduce_q(3 * uint64_t(f3[i]));
    // Modulo q the ring is a field, so any nonzero f can be inverted here; modulo 3 it is not,
    // which is why only g may fail.
    bool expect_always_success = ntru_invert(f3inv, f3, p, NTRU_Q);
    VT_ASSERT(expect_always_success);
    small_to_q(gq, g, p);
    ntru_mul(h, gq, f3inv, p, NTRU_Q);
    poly_free(f3inv, p);
    poly_free(gq, p);

    NtruKeyPair *kp = mem_new_array<NtruKeyPair>(1);
    kp->p = p;
    kp->q = NTRU_Q;
    kp->w = NTRU_W;
    kp->h = h;
    kp->f3 = f3;
    kp->ginv = ginv;
    kp->rho = poly_new(p);
    std::memcpy(kp->rho, rho, p * sizeof(uint16_t));
    return kp;
}

NtruKeyPair *ntru_keypair_new(unsigned p, unsigned q, unsigned w)
{
    VT_ASSERT(p == NTRU_P && q == NTRU_Q && w == NTRU_W);
    uint16_t *f = poly_new(p), *g = poly_new(p), *rho = poly_new(p);
    NtruKeyPair *kp = nullptr;
    // A g without an inverse modulo 3 gives null, and all three polynomials are then drawn afresh.
    while (!kp) {
        random_small(g, p);
        ntru_random_short(f, p, w);
        ntru_random_short(rho, p, w);
        kp = ntru_keypair_from(f, g, rho);
    }
    poly_free(f, p);
    poly_free(g, p);
    poly_free(rho, p);
    return kp;
}

void ntru_keypair_free(NtruKeyPair *kp)
{
    poly_free(kp->h, kp->p);
    poly_free(kp->f3, kp->p);
    poly_free(kp->ginv, kp->p);
    poly_free(kp->rho, kp->p);
    mem_wipe_free(kp, sizeof(*kp));
}

void ntru_encode_public(ByteSink *bs, const NtruKeyPair *kp)
{
    uint16_t *shifted = poly_new(kp->p);
    // Stores the centred value plus 2295, so a coefficient of 0 is encoded as 2295.
    // ntru_encaps_with takes the shift off again after decoding.
    for (unsigned i = 0; i < kp->p; i++)
        shifted[i] = ntru_reduce_q(uint64_t(kp->h[i]) + NTRU_Q12);
    ntru_encode(bs, shifted, kp->p, NTRU_Q);
    poly_free(shifted, kp->p);
}

// Encapsulates with a given r in 0, 1, 2 form, so the result is fixed by ek and r. On false,
// nothing has been written to c or k.
bool ntru_encaps_with(ByteSink *c, ByteSink *k, ptrlen ek, const uint16_t *r)
{
    if (ek.len != NTRU_EK_LEN)
        return false;
    uint16_t *h = poly_new(NTRU_P);
    if (!ntru_decode(h, NTRU_P, NTRU_Q, ek)) {
        poly_free(h, NTRU_P);
        return false;
    }
    for (unsigned i = 0; i < NTRU_P; i++)
        h[i] = ntru_reduce_q(uint64_t(h[i]) + NTRU_Q - NTRU_Q12);

    strbuf *ct = strbuf_new_secret();
    rounded_part(&ct->sink, h, r);
    unsigned char r_enc[NTRU_SMALL_LEN], confirm[32], session[32];
    ntru_small_encode(r_enc, r);
    hash_confirm(confirm, r_enc, ek);
    put_data(ct, confirm, sizeof(confirm));
    VT_ASSERT(ct->len == NTRU_C_LEN);
    // The session key covers the confirmation too, so this must follow the put_data that appends
    // it to ct.
    hash_session(session, 1, r_enc, ptrlen_of(ct));
    put_data_ptrlen(c, ptrlen_of(ct));
    put_data(k, session, sizeof(session));

    mem_wipe(r_enc, sizeof(r_enc));
    mem_wipe(session, sizeof(session));
    strbuf_free(ct);
    poly_free(h, NTRU_P);
    return true;
}

// Returns false only for a ciphertext of the wrong length or one that doesn't decode. A failed
// comparison still returns true, with a session key made from rho.
bool ntru_decaps_keypair(const NtruKeyPair *kp, ByteSink *k, ptrlen c)
{
    unsigned p = kp->p;
    if (c.len != NTRU_C_LEN)
        return false;
    uint16_t *cq = poly_new(p);
    if (!ntru_decode(cq, p, (NTRU_Q + 2) / 3, ptrlen_make(c.ptr, NTRU_ROUNDED_LEN))) {
        poly_free(cq, p);
        return false;
    }
    // Undoes the encoding in rounded_part: 767 becomes 3 * 767 - 2295 = 6. Adding q first keeps
    // the sum from going below zero.
    for (unsigned i = 0; i < p; i++)
        cq[i] = ntru_reduce_q(3 * uint64_t(cq[i]) + NTRU_Q - NTRU_Q12);

    // Decrypt: e = 3f c lifted to -1, 0, +1; v = e g^-1 modulo 3.
    uint16_t *e = poly_new(p), *v = poly_new(p);
    // The ciphertext is h r plus a small rounding error m, and 3f h = g, so this gives g r + 3 f
    // m. Once centred and reduced modulo 3, the error term drops out and multiplying by ginv
    // leaves r.
    ntru_mul(e, kp->f3, cq, p, NTRU_Q);
    for (unsigned i = 0; i < p; i++)
        e[i] = ntru_reduce_3(uint64_t(centred(e[i]) + int32_t(NTRU_Q12)));
    ntru_mul(v, e, kp->ginv, p, 3);
    uint32_t weight = 0;
    // Adds 1 for a stored 1 or 2 and 0 for 0, so weight counts the nonzero coefficients.
    for (unsigned i = 0; i < p; i++)
        weight += (0u - uint32_t(v[i])) >> 31;
    uint16_t ok = uint16_t(0u - (((weight ^ kp->w) - 1u) >> 31));  // all ones when weight == w
    for (unsigned i = 0; i < p; i++) {
        // A wrong weight swaps in a fixed vector of w ones instead of returning early, so the same
        // steps run either way.
        uint16_t fixed = i < kp->w ? 1 : 0;
        v[i] = uint16_t((v[i] & ok) | (fixed & ~ok));
    }

    // Re-encrypt r' and compare with the received ciphertext.
    strbuf *ek = strbuf_new();
    ntru_encode_public(&ek->sink, kp);
    strbuf *regen = strbuf_new_secret();
    rounded_part(&regen->sink, kp->h, v);
    unsigned char r_enc[NTRU_SMALL_LEN], rho_enc[NTRU_SMALL_LEN], confirm[32], session[32];
    ntru_small_encode(r_enc, v);
    ntru_small_encode(rho_enc, kp->rho);
    hash_confirm(confirm, r_enc, ptrlen_of(ek));
    put_data(regen, confirm, sizeof(confirm));
    VT_ASSERT(regen->len == NTRU_C_LEN);
    // Used twice: widened to a mask that selects r_enc or rho_enc, and as the hash prefix, 1 for a
    // match and 0 otherwise.
    unsigned equal = unsigned(mem_equal_ct(regen->u, c.ptr, NTRU_C_LEN));
    unsigned char mask = uint8_t(0u - equal);
    for (size_t i = 0; i < NTRU_SMALL_LEN; i++)
        r_enc[i] = uint8_t((r_enc[i] & mask) | (rho_enc[i] & ~mask));
    // Hashes the received ciphertext. On a match it has the same bytes as regen, so the key equals
    // the one ntru_encaps_with produced.
    hash_session(session, uint8_t(equal), r_enc, c);
    put_data(k, session, sizeof(session));

    mem_wipe(r_enc, sizeof(r_enc));
    mem_wipe(rho_enc, sizeof(rho_enc));
    mem_wipe(confirm, sizeof(confirm));
    mem_wipe(session, sizeof(session));
    strbuf_free(regen);
    strbuf_free(ek);
    poly_free(cq, p);
    poly_free(e, p);
    poly_free(v, p);
    return true;
}

const kem_alg ssh_ntru = {
    ntru_keygen, ntru_encaps, ntru_decaps, ntru_free_dk, nullptr, "NTRU Prime",
    NTRU_EK_LEN, NTRU_C_LEN,
};
