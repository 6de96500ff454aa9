// GHASH in software: a multiply by H is the XOR of the precomputed H * x^i selected by the bits of
// the other factor through masks, so no branch or address depends on the data.
#include <cstring>

#include "crypto/aesgcm.h"
#include "utils/memory.h"

ProbeCache aesgcm_sw_probe_cache;

namespace {

struct Gf128 {
    uint64_t hi, lo;  // bytes 0-7 and 8-15 of the block, big-endian
};

struct AesGcmSw {
    // Must stay the first member: sw() casts between the two types, and the free function treats
    // its address as the start of the allocation.
    AesGcmMac common;
    Gf128 acc, mask;
    Gf128 powers[128];  // H * x^i
};

AesGcmSw *sw(AesGcmMac *g)
{
    return reinterpret_cast<AesGcmSw *>(g);
}

uint64_t load_be64(const unsigned char *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = (v << 8) | p[i];
    return v;
}

void store_be64(unsigned char *p, uint64_t v)
{
    for (int i = 7; i >= 0; i--) {
        p[i] = (unsigned char)v;
        v >>= 8;
    }
}

// Fills the table by repeated multiplication by x. In GCM's bit order that is a right shift, and a
// bit leaving at the bottom is x^128, folded back into the top byte as 0xE1. For example, hi = 0
// and lo = 1 become hi = 0xE100000000000000 and lo = 0. The carry is taken before lo shifts, and
// lo before hi, since each step needs the old value.
void sw_set_hash_key(AesGcmMac *g, const unsigned char *h)
{
    AesGcmSw *s = sw(g);
    Gf128 v = {load_be64(h), load_be64(h + 8)};
    for (int i = 0; i < 128; i++) {
        s->powers[i] = v;
        uint64_t carry = 0 - (v.lo & 1);
        v.lo = (v.lo >> 1) | (v.hi << 63);
        v.hi = (v.hi >> 1) ^ (carry & 0xE100000000000000ULL);
    }
    mem_wipe(&v, sizeof(v));
}

// For each block computes acc = (acc ^ block) * H, always walking all 128 table entries.
void sw_fold(AesGcmMac *g, const unsigned char *blocks, size_t nblocks)
{
    AesGcmSw *s = sw(g);
    for (size_t b = 0; b < nblocks; b++, blocks += 16) {
        uint64_t xh = s->acc.hi ^ load_be64(blocks), xl = s->acc.lo ^ load_be64(blocks + 8);
        Gf128 r = {0, 0};
        for (int i = 0; i < 64; i++) {
            // The top bit is the coefficient of x^0, so bit 63 - i selects powers[i]. Subtracting
            // from zero turns a 1 into all ones and leaves a 0 as zero.
            uint64_t m = 0 - ((xh >> (63 - i)) & 1);
            r.hi ^= s->powers[i].hi & m;
            r.lo ^= s->powers[i].lo & m;
        }
        for (int i = 0; i < 64; i++) {
            uint64_t m = 0 - ((xl >> (63 - i)) & 1);
            r.hi ^= s->powers[64 + i].hi & m;
            r.lo ^= s->powers[64 + i].lo & m;
        }
        s->acc = r;
    }
}

// Starts a new message: the accumulator has to be zero before the first fold.
void sw_set_mask(AesGcmMac *g, const unsigned char *mask)
{
    AesGcmSw *s = sw(g);
    s->mask = {load_be64(mask), load_be64(mask + 8)};
    s->acc = {0, 0};
}

// Both the accumulator and the mask are gone afterwards, so a further tag needs sw_set_mask first.
void sw_output(AesGcmMac *g, unsigned char *tag)
{
    AesGcmSw *s = sw(g);
    store_be64(tag, s->acc.hi ^ s->mask.hi);
    store_be64(tag + 8, s->acc.lo ^ s->mask.lo);
    mem_wipe(&s->acc, sizeof(s->acc));
    mem_wipe(&s->mask, sizeof(s->mask));
}

const GcmImplOps sw_ops = {
    .set_hash_key = sw_set_hash_key,
    .fold = sw_fold,
    .set_mask = sw_set_mask,
    .output = sw_output,
};

ssh_mac *aesgcm_sw_new(const mac_alg *alg, ssh_cipher *cipher)
{
    auto *s = static_cast<AesGcmSw *>(mem_alloc(1, sizeof(AesGcmSw)));
    // aesgcm_common_init expects zeroed memory, as it leaves the counters and the partial block
    // untouched.
    std::memset(static_cast<void *>(s), 0, sizeof(*s));
    aesgcm_common_init(&s->common, alg, cipher, &sw_ops);
    return &s->common.mac;
}

void aesgcm_sw_free(ssh_mac *m)
{
    // The size is that of the whole object, so the key-derived table is wiped too.
    mem_wipe_free(gcm_mac(m), sizeof(AesGcmSw));
}

const char *aesgcm_sw_text_name(ssh_mac *)
{
    return "AES-GCM (unaccelerated)";
}

const GcmImplExtra sw_extra = {always_available, &aesgcm_sw_probe_cache, aesgcm_set_header_lengths};

}  // namespace

const mac_alg ssh2_aesgcm_mac_sw = {aesgcm_sw_new,    aesgcm_sw_free,      aesgcm_setkey,
                                    aesgcm_start,     aesgcm_genresult,    aesgcm_next_message,
                                    aesgcm_sw_text_name, "", "", 16, 0, &sw_extra};
