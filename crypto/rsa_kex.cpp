// RSA key exchange: RSAES-OAEP with the empty label and MGF1 over the exchange's hash.
#include <cstring>

#include "crypto/random.h"
#include "crypto/rsa.h"
#include "utils/fatal.h"
#include "utils/memory.h"

RsaKey *rsa_kex_key_from_blob(ptrlen blob)
{
    // Parses the blob through the ssh_rsa table, so the checks in rsa_new_pub apply here too.
    ssh_key *key = ssh_key_new_pub(&ssh_rsa, blob);
    if (!key)
        return nullptr;
    // The ssh_key is the sshk member inside an RsaKey, so stepping back by its offset gives the
    // owning object.
    return reinterpret_cast<RsaKey *>(reinterpret_cast<char *>(key) - offsetof(RsaKey, sshk));
}

size_t rsa_kex_key_bits(const RsaKey *key)
{
    return mp_bit_count(key->modulus);
}

void rsa_kex_key_free(RsaKey *key)
{
    ssh_key_free(&key->sshk);
}

// Block i of the mask is hash(seed, i as 32 bits). With a 32-byte hash, a len of 100 takes four
// blocks and uses 4 bytes of the last. Applying the same mask twice restores target.
void rsa_mgf1_xor(const hash_alg *hash, ptrlen seed, unsigned char *target, size_t len)
{
    unsigned char block[MAX_HASH_LEN];
    for (uint32_t counter = 0; len > 0; counter++) {
        ssh_hash *h = hash_start(hash);
        put_data_ptrlen(h->sink, seed);
        put_uint32(h->sink, counter);
        hash_finish(h, block);
        size_t n = len < hash->hlen ? len : hash->hlen;
        mem_xor(target, target, block, n);
        target += n;
        len -= n;
    }
    mem_wipe(block, sizeof(block));
}

strbuf *rsa_oaep_encrypt_seeded(const RsaKey *key, const hash_alg *hash, ptrlen in,
                                const unsigned char *seed)
{
    const size_t HLEN = hash->hlen;
    // Rounds bits up to bytes: a 2048-bit modulus gives k = 256, so SHA-256 leaves room for at
    // most 256 - 64 - 2 = 190 input bytes.
    size_t k = (mp_bit_count(key->modulus) + 7) / 8;
    if (!(in.len > 0 && k >= 2 * HLEN + 2 && in.len <= k - 2 * HLEN - 2))
        consistency_stop("in.len > 0 && in.len <= k - 2*HLEN - 2");

    strbuf *sb = strbuf_new_secret();
    unsigned char *buf = static_cast<unsigned char *>(strbuf_append_space(sb, k));
    memset(buf, 0, k);
    memcpy(buf + 1, seed, HLEN);
    hash_oneshot(hash, ptrlen_empty(), buf + 1 + HLEN);
    // The layout is now 0, seed, hash of the empty label, zeros, 1, message. The 1 marks where the
    // zeros end.
    buf[k - in.len - 1] = 1;
    memcpy(buf + k - in.len, in.ptr, in.len);

    unsigned char *db = buf + 1 + HLEN;
    size_t dblen = k - 1 - HLEN;
    // The order matters: the data block is masked with the clear seed, then the seed with the
    // masked data block.
    rsa_mgf1_xor(hash, ptrlen_make(buf + 1, HLEN), db, dblen);
    rsa_mgf1_xor(hash, ptrlen_make(db, dblen), buf + 1, HLEN);

    // buf[0] is still 0, which keeps the integer below the k-byte modulus.
    mp_int *m = mp_from_bytes_be(ptrlen_make(buf, k));
    mp_int *c = rsa_public_op(m, key);
    for (size_t i = 0; i < k; i++)
        buf[i] = mp_get_byte(c, k - 1 - i);
    mp_free(m);
    mp_free(c);
    return sb;
}

strbuf *rsa_kex_encrypt_oaep(const RsaKey *key, const hash_alg *hash, ptrlen in)
{
    unsigned char seed[MAX_HASH_LEN];
    random_read(seed, hash->hlen);
    strbuf *sb = rsa_oaep_encrypt_seeded(key, hash, in, seed);
    mem_wipe(seed, sizeof(seed));
    return sb;
}
