// Deterministic signature nonces (RFC 6979 section 3.2), for DSA and ECDSA.
#include <initializer_list>
#include <cstring>

#include "crypto/ec_keys.h"
#include "crypto/mac.h"
#include "utils/fatal.h"
#include "utils/memory.h"

namespace {

struct Rfc6979 {
    const mp_int *q;
    // qlen is in bits, rlen and hlen in bytes; rlen is qlen rounded up, so a 521-bit q gives 66.
    size_t qlen, rlen, hlen;
    ssh_mac *mac;
    unsigned char K[MAX_HASH_LEN], V[MAX_HASH_LEN];

    // bits2int: the first rlen bytes big-endian, shifted down to qlen bits.
    mp_int *bits2int(const unsigned char *b, size_t len) const
    {
        size_t use = len < rlen ? len : rlen;
        mp_int *x = mp_from_bytes_be(ptrlen_make(b, use));
        // For a 521-bit q and 128 bytes of input, 66 bytes (528 bits) are read and shifted right
        // by 7. Input shorter than q is not shifted.
        if (8 * use > qlen) {
            mp_int *t = mp_rshift_fixed(x, 8 * use - qlen);
            mp_free(x);
            x = t;
        }
        // Gives the result q's word count. The value can still be q or more; callers reduce or
        // reject it.
        mp_int *r = mp_alloc(q->nw);
        mp_copy_into(r, x);
        mp_free(x);
        return r;
    }
    // int2octets(v mod q), rlen bytes big-endian.
    void put_int2octets(ByteSink *bs, const mp_int *v) const
    {
        mp_int *r = mp_mod(v, q);
        for (size_t i = rlen; i-- > 0;)
            put_byte(bs, mp_get_byte(r, i));
        mp_free(r);
    }
    // K or V = HMAC_K(V || extra...).
    void hmac_start()
    {
        // K changes between calls, so the key is set anew each time. The caller may append more
        // data before taking the result.
        ssh2_mac_setkey(mac, ptrlen_make(K, hlen));
        ssh2_mac_start(mac);
        put_data(mac->sink, V, hlen);
    }
    void next_v()
    {
        hmac_start();
        ssh2_mac_genresult(mac, V);
    }
};

}  // namespace

// The nonce depends only on the hash, q, the private value x and the message, so signing the same
// message again gives the same nonce. The caller frees the result.
mp_int *rfc6979_nonce(const hash_alg *hash, const mp_int *q, const mp_int *x, ptrlen message)
{
    Rfc6979 st;
    st.q = q;
    st.qlen = mp_bit_count(q);
    st.rlen = (st.qlen + 7) / 8;
    st.hlen = hash->hlen;
    st.mac = hmac_new_for_hash(hash);
    // K and V are filled and read as hlen bytes, so the MAC must give the full hash length.
    VT_ASSERT(st.mac->vt->len == st.hlen);

    unsigned char h1[MAX_HASH_LEN];
    hash_oneshot(hash, message, h1);
    mp_int *h1int = st.bits2int(h1, st.hlen);

    std::memset(st.V, 1, st.hlen);
    std::memset(st.K, 0, st.hlen);
    for (unsigned char sep : {0, 1}) {
        st.hmac_start();
        put_byte(st.mac->sink, sep);
        st.put_int2octets(st.mac->sink, x);
        st.put_int2octets(st.mac->sink, h1int);
        ssh2_mac_genresult(st.mac, st.K);
        st.next_v();
    }

    // Rounds up to whole hash blocks: 521 bits with a 64-byte hash need 2 blocks.
    size_t blocks = (st.qlen + 8 * st.hlen - 1) / (8 * st.hlen);
    size_t tlen = blocks * st.hlen;
    unsigned char *T = mem_new_array<unsigned char>(tlen);
    mp_int *k = nullptr;
    while (true) {
        for (size_t i = 0; i < blocks; i++) {
            st.next_v();
            std::memcpy(T + i * st.hlen, st.V, st.hlen);
        }
        mp_int *cand = st.bits2int(T, tlen);
        // Whether to accept depends on the candidate; a rejection happens with negligible
        // probability and tells nothing about the accepted value.
        bool accept = !mp_eq_integer(cand, 0) && !mp_cmp_hs(cand, q);
        // A rejected candidate needs a new K and V for the next try. The step also runs after an
        // accepted one, where its result is just wiped.
        st.hmac_start();
        put_byte(st.mac->sink, 0);
        ssh2_mac_genresult(st.mac, st.K);
        st.next_v();
        if (accept) {
            k = cand;
            break;
        }
        mp_free(cand);
    }

    // T and V hold the bits of the nonce, and whoever knows the nonce of a signature can compute
    // the private key from it.
    mem_wipe_free(T, tlen);
    mem_wipe(h1, sizeof(h1));
    mem_wipe(st.K, sizeof(st.K));
    mem_wipe(st.V, sizeof(st.V));
    mp_free(h1int);
    ssh2_mac_free(st.mac);
    return k;
}
