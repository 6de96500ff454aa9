// The generator: output is the hash of (key, "G", counter); every request and every reseed from
// the entropy pools replaces the key.
#include <cstring>

#include "crypto/random.h"
#include "utils/fatal.h"
#include "utils/memory.h"

namespace {

// Passes bytes written to pi->sink on to the keymaker hash. That hash exists only between
// prng_rekey_begin and prng_rekey_end, so a write at another time stops at the assertion.
void prng_sink_write(ByteSink *bs, const void *data, size_t len)
{
    Prng *pi = SINK_OWNER(Prng, bs);
    VT_ASSERT(pi->keymaker);
    put_data(pi->keymaker->sink, data, len);
}

}  // namespace

uint64_t prng_clock_ms()
{
    return random_get_hooks()->clock_ms();
}

Prng *prng_create(const hash_alg *alg)
{
    Prng *pi = static_cast<Prng *>(mem_alloc(1, sizeof(Prng)));
    // Generator and keymaker must start null: prng_rekey_begin takes a null generator to mean the
    // first keying.
    std::memset(static_cast<void *>(pi), 0, sizeof(*pi));
    pi->hashalg = alg;
    pi->sink.write = prng_sink_write;
    pi->sink.writefmtv = nullptr;
    for (auto &pool : pi->pools)
        pool = hash_start(alg);
    pi->pool0_budget = 0;
    pi->save_size = 4 * alg->hlen;
    return pi;
}

// Carries the old generator state into the hash for the next key, so the new key depends on the
// old one and on whatever reaches the sink before prng_rekey_end.
void prng_rekey_begin(Prng *pi)
{
    VT_ASSERT(!pi->keymaker);
    if (pi->generator) {
        pi->keymaker = pi->generator;
        pi->generator = nullptr;
    } else {
        pi->keymaker = hash_start(pi->hashalg);
    }
    put_byte(pi->keymaker->sink, 'R');
}

void prng_rekey_end(Prng *pi)
{
    VT_ASSERT(pi->keymaker);
    unsigned char buf[MAX_HASH_LEN];
    hash_finish(pi->keymaker, buf);
    pi->keymaker = nullptr;
    VT_ASSERT(!pi->generator);
    pi->generator = hash_start(pi->hashalg);
    put_data(pi->generator->sink, buf, pi->hashalg->hlen);
    // The re-key that ends prng_generate also passes here, so a read restarts both the 64-byte
    // count and the 100 ms wait used by prng_stir.
    pi->pool0_budget = 64;
    pi->last_rekey_ms = prng_clock_ms();
    mem_wipe(buf, sizeof(buf));
}

void prng_generate(Prng *pi, void *vout, size_t len)
{
    VT_ASSERT(!pi->keymaker);
    unsigned char *out = static_cast<unsigned char *>(vout);
    unsigned char buf[MAX_HASH_LEN];
    while (len > 0) {
        // Works on a copy because finishing a hash uses it up, and the keyed state is needed for
        // the next block.
        ssh_hash *h = hash_copy(pi->generator);
        put_byte(h->sink, 'G');
        unsigned char ctr[16];
        for (int i = 0; i < 8; i++) {
            ctr[i] = (unsigned char)(pi->output_counter[0] >> (8 * i));
            ctr[8 + i] = (unsigned char)(pi->output_counter[1] >> (8 * i));
        }
        put_data(h->sink, ctr, 16);
        if (++pi->output_counter[0] == 0)
            pi->output_counter[1]++;
        hash_finish(h, buf);
        // With a 32-byte hash, a 40-byte request takes 32 bytes from one block and 8 from the
        // next.
        size_t n = len < pi->hashalg->hlen ? len : pi->hashalg->hlen;
        std::memcpy(out, buf, n);
        out += n;
        len -= n;
    }
    mem_wipe(buf, sizeof(buf));
    // Replaces the key after output, so the state kept from here on cannot recreate the bytes just
    // handed out.
    prng_rekey_begin(pi);
    prng_rekey_end(pi);
}

void prng_stir(Prng *pi, int source_id, ptrlen data)
{
    VT_ASSERT(source_id >= 0 && source_id < NOISE_MAX_SOURCES);
    uint32_t count = ++pi->source_counts[source_id];
    // The pool index is the number of trailing zero bits in the source's count: counts 1, 2, 3, 4
    // go to pools 0, 1, 0, 2. A count that wrapped to 0 has no set bit and goes to pool 31.
    int index = 0;
    if (count == 0) {
        index = 31;
    } else {
        while (index < 31 && !((count >> index) & 1))
            index++;
    }
    put_data_ptrlen(pi->pools[index]->sink, data);
    if (index == 0)
        pi->pool0_budget = data.len >= pi->pool0_budget ? 0 : pi->pool0_budget - data.len;

    if (pi->pool0_budget == 0 && prng_clock_ms() - pi->last_rekey_ms >= 100) {
        prng_rekey_begin(pi);
        // Pool j joins every 2^j-th reseed: reseed 1 drains pool 0, reseed 2 pools 0 and 1, reseed
        // 4 pools 0 to 2. Higher pools thus gather noise for longer.
        uint32_t r = ++pi->reseed_count;
        unsigned char buf[MAX_HASH_LEN];
        for (int j = 0; j < 32; j++) {
            hash_digest(pi->pools[j], buf);
            put_data(&pi->sink, buf, pi->hashalg->hlen);
            hash_reset(pi->pools[j]);
            if ((r >> j) & 1)
                break;
        }
        mem_wipe(buf, sizeof(buf));
        prng_rekey_end(pi);
    }
}

void prng_destroy(Prng *pi)
{
    mem_wipe(pi->output_counter, sizeof(pi->output_counter));
    for (auto pool : pi->pools)
        hash_free(pool);
    if (pi->generator)
        hash_free(pi->generator);
    if (pi->keymaker)
        hash_free(pi->keymaker);
    mem_wipe(pi, sizeof(*pi));
    mem_free(pi);
}
