// ML-KEM (FIPS 203): key generation, encapsulation and decapsulation with implicit rejection,
// for ML-KEM-512, -768 and -1024, behind the kem_alg table.
#include <cstring>

#include "crypto/hash.h"
#include "crypto/kem.h"
#include "crypto/mlkem_internal.h"
#include "crypto/random.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/strbuf.h"

namespace {

constexpr size_t SEED = 32;

// A polynomial of 256 coefficients at 12 bits takes 384 bytes; the last 32 bytes are rho. For k =
// 3 this is 1184.
size_t ek_length(const MlkemParams *p)
{
    return 384 * size_t(p->k) + 32;
}
// Two vectors of 384 k bytes (s, and t inside the encapsulation key), then rho, the hash of that
// key and z at 32 bytes each. For k = 3 this is 2400.
size_t dk_length(const MlkemParams *p)
{
    return 768 * size_t(p->k) + 96;
}
// A polynomial at d bits per coefficient takes 32 d bytes: k of them at d_u and one at d_v.
// ML-KEM-768 gives 32 * (10 * 3 + 4) = 1088.
size_t c_length(const MlkemParams *p)
{
    return 32 * (size_t(p->d_u) * p->k + p->d_v);
}

// SHA3-512 of a || b, split into two 32-byte halves.
void hash_g(const unsigned char *a, size_t alen, const unsigned char *b, size_t blen,
            unsigned char *out1, unsigned char *out2)
{
    unsigned char out[64];
    ssh_hash *h = hash_start(&ssh_sha3_512);
    put_data(h->sink, a, alen);
    put_data(h->sink, b, blen);
    hash_finish(h, out);
    std::memcpy(out1, out, 32);
    std::memcpy(out2, out + 32, 32);
    // The halves can be the noise seed sigma or the shared key, so no copy may stay on the stack.
    mem_wipe(out, sizeof(out));
}

// Callers hold only a pointer to dkvt. Decapsulation and freeing step back by its offset to reach
// the whole object, which owns dk.
struct MlkemDecapsKey {
    strbuf *dk;
    kem_dk dkvt;
};

kem_dk *mlkem_keygen(const kem_alg *alg, ByteSink *ek)
{
    const MlkemParams *params = static_cast<const MlkemParams *>(alg->params);
    // One random draw supplies both seeds: d in the first half, z in the second.
    unsigned char seeds[2 * SEED];
    random_read(seeds, sizeof(seeds));
    MlkemDecapsKey *key = mem_new_array<MlkemDecapsKey>(1);
    key->dk = strbuf_new_secret();
    key->dkvt.vt = alg;
    mlkem_keygen_seeded(ek, &key->dk->sink, params, seeds, seeds + SEED);
    mem_wipe(seeds, sizeof(seeds));
    return &key->dkvt;
}

bool mlkem_encaps(const kem_alg *alg, ByteSink *c, ByteSink *k, ptrlen ek)
{
    const MlkemParams *params = static_cast<const MlkemParams *>(alg->params);
    unsigned char m[SEED];
    random_read(m, sizeof(m));
    bool ok = mlkem_encaps_internal(c, k, params, ek, m);
    mem_wipe(m, sizeof(m));
    return ok;
}

bool mlkem_decaps(kem_dk *dkvt, ByteSink *k, ptrlen c)
{
    MlkemDecapsKey *key = reinterpret_cast<MlkemDecapsKey *>(reinterpret_cast<char *>(dkvt) -
                                                             offsetof(MlkemDecapsKey, dkvt));
    const MlkemParams *params = static_cast<const MlkemParams *>(dkvt->vt->params);
    return mlkem_decaps_internal(k, params, ptrlen_of(key->dk), c);
}

void mlkem_free_dk(kem_dk *dkvt)
{
    MlkemDecapsKey *key = reinterpret_cast<MlkemDecapsKey *>(reinterpret_cast<char *>(dkvt) -
                                                             offsetof(MlkemDecapsKey, dkvt));
    strbuf_free(key->dk);
    mem_wipe_free(key, sizeof(*key));
}

// The values run k, eta_1, eta_2, d_u, d_v.
const MlkemParams mlkem512_params = {2, 3, 2, 10, 4};
const MlkemParams mlkem768_params = {3, 2, 2, 10, 4};
const MlkemParams mlkem1024_params = {4, 2, 2, 11, 5};

}  // namespace

void mlkem_keygen_internal(ByteSink *ek, ByteSink *dk, const MlkemParams *params,
                           const unsigned char *rho, const unsigned char *sigma,
                           const unsigned char *z)
{
    uint32_t k = params->k;
    MlkemMatrix a{k, k, nullptr}, s{k, 1, nullptr}, e{k, 1, nullptr}, t{k, 1, nullptr};
    MlkemMatrix *mats[] = {&a, &s, &e, &t};
    MlkemMatrixBlock block = mlkem_matrix_alloc(mats, 4);

    mlkem_sample_ntt(&a, rho);
    // The two noise vectors share sigma, so their counters must not overlap: s uses 0 to k - 1 and
    // e uses k to 2k - 1.
    mlkem_sample_cbd(&s, params->eta_1, sigma, 0);
    mlkem_sample_cbd(&e, params->eta_1, sigma, k);
    // The matrix A is sampled directly in the NTT domain, so s and e are moved there before
    // computing t = A s + e.
    mlkem_matrix_ntt(&s);
    mlkem_matrix_ntt(&e);
    mlkem_matrix_mul(&t, &a, &s, false);
    mlkem_matrix_add(&t, &t, &e);

    // The encoded key is needed three times: as output, as hash input and inside dk.
    strbuf *ekbuf = strbuf_new_secret();
    mlkem_encode_12(&ekbuf->sink, &t);
    put_data(ekbuf, rho, SEED);
    put_data_ptrlen(ek, ptrlen_of(ekbuf));

    unsigned char h[32];
    hash_oneshot(&ssh_sha3_256, ptrlen_of(ekbuf), h);
    strbuf *sbuf = strbuf_new_secret();
    // s is stored in its NTT form, so decapsulation uses it without another transform.
    mlkem_encode_12(&sbuf->sink, &s);
    // mlkem_decaps_internal finds these parts by offset, so their order is fixed: s, encapsulation
    // key, its hash, z.
    put_data_ptrlen(dk, ptrlen_of(sbuf));
    put_data_ptrlen(dk, ptrlen_of(ekbuf));
    put_data(dk, h, sizeof(h));
    put_data(dk, z, SEED);

    strbuf_free(sbuf);
    strbuf_free(ekbuf);
    mlkem_matrix_block_free(&block);
}

void mlkem_keygen_seeded(ByteSink *ek, ByteSink *dk, const MlkemParams *params,
                         const unsigned char *d, const unsigned char *z)
{
    unsigned char rho[SEED], sigma[SEED];
    // Hashing k along with d makes the same seed give unrelated keys for different parameter sets.
    unsigned char kbyte = uint8_t(params->k);
    hash_g(d, SEED, &kbyte, 1, rho, sigma);
    mlkem_keygen_internal(ek, dk, params, rho, sigma, z);
    mem_wipe(rho, sizeof(rho));
    mem_wipe(sigma, sizeof(sigma));
}

bool mlkem_encaps_internal(ByteSink *c, ByteSink *ksink, const MlkemParams *params, ptrlen ek,
                           const unsigned char *m)
{
    uint32_t k = params->k;
    // Must come first, since mlkem_decode_12 asserts on its input length and rho is read from a
    // fixed offset.
    if (ek.len != ek_length(params))
        return false;
    MlkemMatrix a{k, k, nullptr}, t{k, 1, nullptr}, y{k, 1, nullptr}, e1{k, 1, nullptr},
        e2{1, 1, nullptr}, mu{1, 1, nullptr}, u{k, 1, nullptr}, v{1, 1, nullptr};
    MlkemMatrix *mats[] = {&a, &t, &y, &e1, &e2, &mu, &u, &v};
    MlkemMatrixBlock block = mlkem_matrix_alloc(mats, 8);
    if (!mlkem_decode_12(&t, ptrlen_make(ek.ptr, 384 * size_t(k)))) {
        mlkem_matrix_block_free(&block);
        return false;
    }
    const unsigned char *rho = ptrlen_bytes(ek) + 384 * size_t(k);
    mlkem_sample_ntt(&a, rho);

    unsigned char h[32], key[32], r[32];
    hash_oneshot(&ssh_sha3_256, ek, h);
    // The shared key depends on both m and the recipient's key. All noise below comes from r, so
    // the same m and ek give the same ciphertext; decapsulation relies on this to check by
    // re-encrypting.
    hash_g(m, SEED, h, sizeof(h), key, r);

    mlkem_sample_cbd(&y, params->eta_1, r, 0);
    mlkem_sample_cbd(&e1, params->eta_2, r, k);
    mlkem_sample_cbd(&e2, params->eta_2, r, 2 * k);
    // Message bits become coefficients: 0 stays 0, and 1 becomes (2 + 6658) >> 2 = 1665, about
    // half of q.
    mlkem_decode_decompress(&mu, ptrlen_make(m, SEED), 1);

    mlkem_matrix_ntt(&y);
    // Computes u = transpose(A) y + e1, then v = transpose(t) y + e2 + mu. The noise and message
    // are ordinary coefficients, so they are added only after the inverse NTT.
    mlkem_matrix_mul(&u, &a, &y, true);
    mlkem_matrix_inverse_ntt(&u);
    mlkem_matrix_add(&u, &u, &e1);
    mlkem_matrix_mul(&v, &t, &y, true);
    mlkem_matrix_inverse_ntt(&v);
    mlkem_matrix_add(&v, &v, &e2);
    mlkem_matrix_add(&v, &v, &mu);

    mlkem_compress_encode(c, &u, params->d_u);
    mlkem_compress_encode(c, &v, params->d_v);
    put_data(ksink, key, sizeof(key));

    mem_wipe(key, sizeof(key));
    mem_wipe(r, sizeof(r));
    mlkem_matrix_block_free(&block);
    return true;
}

bool mlkem_decaps_internal(ByteSink *ksink, const MlkemParams *params, ptrlen dk, ptrlen c)
{
    uint32_t k = params->k;
    size_t clen = c_length(params);
    // The offsets below are only valid for these exact lengths.
    if (dk.len != dk_length(params) || c.len != clen)
        return false;
    const unsigned char *dkp = ptrlen_bytes(dk);
    ptrlen dk_pke = ptrlen_make(dkp, 384 * size_t(k));
    ptrlen ek = ptrlen_make(dkp + 384 * size_t(k), ek_length(params));
    const unsigned char *stored_h = dkp + 768 * size_t(k) + 32;
    const unsigned char *z = stored_h + 32;

    unsigned char h[32];
    hash_oneshot(&ssh_sha3_256, ek, h);
    // Catches a key whose stored parts no longer belong together.
    if (!mem_equal_ct(h, stored_h, sizeof(h)))
        return false;

    // K-PKE.Decrypt.
    MlkemMatrix u{k, 1, nullptr}, v{1, 1, nullptr}, s{k, 1, nullptr}, w{1, 1, nullptr};
    MlkemMatrix *mats[] = {&u, &v, &s, &w};
    MlkemMatrixBlock block = mlkem_matrix_alloc(mats, 4);
    size_t c1len = 32 * size_t(params->d_u) * k;
    mlkem_decode_decompress(&u, ptrlen_make(c.ptr, c1len), params->d_u);
    mlkem_decode_decompress(&v, ptrlen_make(ptrlen_bytes(c) + c1len, clen - c1len), params->d_v);
    mlkem_decode_12(&s, dk_pke);
    mlkem_matrix_ntt(&u);
    mlkem_matrix_mul(&w, &s, &u, true);
    mlkem_matrix_inverse_ntt(&w);
    // Leaves the message plus small noise. Compressing to one bit then rounds coefficients near
    // 1665 to 1 and those near 0 to 0.
    mlkem_matrix_sub(&w, &v, &w);
    unsigned char mprime[SEED];
    FixedBufferSink msink;
    fixed_buffer_sink_init(&msink, mprime, sizeof(mprime));
    mlkem_compress_encode(&msink.sink, &w, 1);
    mlkem_matrix_block_free(&block);

    // Re-encrypt and compare.
    unsigned char *c_regen = mem_new_array<unsigned char>(clen);
    unsigned char kprime[32], kbar[32];
    FixedBufferSink c_sink_buf, k_sink_buf;
    FixedBufferSink *c_sink = &c_sink_buf;
    fixed_buffer_sink_init(c_sink, c_regen, clen);
    fixed_buffer_sink_init(&k_sink_buf, kprime, sizeof(kprime));
    // Encapsulation fails only on a wrong length or a coefficient out of range, and ek has the
    // right length and matched its stored hash.
    if (!mlkem_encaps_internal(&c_sink->sink, &k_sink_buf.sink, params, ek, mprime))
        consistency_stop("We generated this dk ourselves, how can it be bad?");
    // A regenerated ciphertext that did not fill the buffer would leave the comparison reading
    // unset bytes.
    VT_ASSERT((void *)c_sink->out == (void *)(c_regen + c.len));

    // The rejection key is computed whether or not it is needed, so the work done does not depend
    // on the comparison.
    ssh_hash *j = hash_start(&ssh_shake256_32bytes);
    put_data(j->sink, z, SEED);
    put_data_ptrlen(j->sink, c);
    hash_finish(j, kbar);

    // Equal ciphertexts give 0 - 1, so the mask is 0xff and kprime is chosen; otherwise it is 0
    // and kbar is chosen. The function still returns true on a mismatch, so the caller sees only a
    // key that the other side does not share.
    unsigned char mask = uint8_t(0u - unsigned(mem_equal_ct(c.ptr, c_regen, clen)));
    unsigned char out[32];
    for (size_t i = 0; i < 32; i++)
        out[i] = uint8_t((kprime[i] & mask) | (kbar[i] & ~mask));
    put_data(ksink, out, sizeof(out));

    mem_wipe(out, sizeof(out));
    mem_wipe(mprime, sizeof(mprime));
    mem_wipe(kprime, sizeof(kprime));
    mem_wipe(kbar, sizeof(kbar));
    mem_wipe_free(c_regen, clen);
    return true;
}

// The closing numbers are the encapsulation key and ciphertext lengths, and must agree with
// ek_length and c_length: 384 * 2 + 32 = 800 and 32 * (10 * 2 + 4) = 768.
const kem_alg ssh_mlkem512 = {
    mlkem_keygen, mlkem_encaps, mlkem_decaps, mlkem_free_dk, &mlkem512_params, "ML-KEM-512",
    800, 768,
};
const kem_alg ssh_mlkem768 = {
    mlkem_keygen, mlkem_encaps, mlkem_decaps, mlkem_free_dk, &mlkem768_params, "ML-KEM-768",
    1184, 1088,
};
const kem_alg ssh_mlkem1024 = {
    mlkem_keygen, mlkem_encaps, mlkem_decaps, mlkem_free_dk, &mlkem1024_params, "ML-KEM-1024",
    1568, 1568,
};
