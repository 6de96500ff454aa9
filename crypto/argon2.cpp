/*
 * Derives a tag from a passphrase with Argon2, filling a large block matrix whose contents depend
 * on each other. Parameters pass through argon2_params_bad before argon2_derive reserves room in
 * the output and runs the computation. That hashes all inputs into a seed, expands the seed into
 * the first two blocks of each lane, fills the matrix pass by pass, and hashes the XOR of the last
 * column into the tag. argon2_choose_passes repeats whole derivations to find a pass count that
 * takes long enough. The memory and pass limits are file-wide variables read by the parameter
 * check.
 */
#include "crypto/argon2.h"

#include <chrono>
#include <cstring>

#include "crypto/blake2b.h"
#include "crypto/block_hash.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"

namespace {

constexpr size_t BLOCK_WORDS = 128;  // 1 KiB

struct Block {
    uint64_t w[BLOCK_WORDS];
};

void put_le32(ssh_hash *h, uint32_t v)
{
    unsigned char b[4];
    store_le32(b, v);
    put_data(h->sink, b, 4);
}

// The length prefix keeps neighbouring fields from running together. The assertion admits lengths
// below 2^32, which is what the 32-bit prefix can hold; 2^32 shifted by 31 gives 2 and fails.
void put_lenprefixed(ssh_hash *h, ptrlen pl)
{
    VT_ASSERT((pl.len >> 31) < 2);
    put_le32(h, uint32_t(pl.len));
    put_data_ptrlen(h->sink, pl);
}

// H' of RFC 9106: h already holds LE32(n) and the input, with output length min(n, 64).
void argon2_hash_prime(ssh_hash *h, unsigned char *out, size_t n)
{
    if (n <= 64) {
        hash_finish(h, out);
        return;
    }
    // Longer outputs come from a chain of 64-byte digests, each giving its first 32 bytes, with
    // the last one used whole. For n = 1024 that is 32 bytes, 29 rounds of 32, then 64. The last
    // digest is always 33 to 64 bytes long.
    unsigned char v[64];
    hash_finish(h, v);
    std::memcpy(out, v, 32);
    out += 32;
    n -= 32;
    while (n > 64) {
        ssh_hash *hh = blake2b_new_general(64);
        put_data(hh->sink, v, 64);
        hash_finish(hh, v);
        std::memcpy(out, v, 32);
        out += 32;
        n -= 32;
    }
    ssh_hash *hh = blake2b_new_general(n);
    put_data(hh->sink, v, 64);
    hash_finish(hh, out);
    mem_wipe(v, sizeof(v));
}

// Addition strengthened by a product of the low halves, modulo 2^64: a = 3 and b = 5 give 3 + 5 +
// 30 = 38. The casts make the multiplication 64 bits wide.
inline uint64_t fblamka(uint64_t a, uint64_t b)
{
    return a + b + 2 * uint64_t(uint32_t(a)) * uint32_t(b);
}

inline void gb(uint64_t &a, uint64_t &b, uint64_t &c, uint64_t &d)
{
    a = fblamka(a, b);
    d = ror64(d ^ a, 32);
    c = fblamka(c, d);
    b = ror64(b ^ c, 24);
    a = fblamka(a, b);
    d = ror64(d ^ a, 16);
    c = fblamka(c, d);
    b = ror64(b ^ c, 63);
}

// The permutation P on 16 words given by index.
inline void permute(uint64_t *v, const int *ix)
{
    // Treating the 16 words as a 4 by 4 square, the first four calls mix its columns and the last
    // four its diagonals.
    gb(v[ix[0]], v[ix[4]], v[ix[8]], v[ix[12]]);
    gb(v[ix[1]], v[ix[5]], v[ix[9]], v[ix[13]]);
    gb(v[ix[2]], v[ix[6]], v[ix[10]], v[ix[14]]);
    gb(v[ix[3]], v[ix[7]], v[ix[11]], v[ix[15]]);
    gb(v[ix[0]], v[ix[5]], v[ix[10]], v[ix[15]]);
    gb(v[ix[1]], v[ix[6]], v[ix[11]], v[ix[12]]);
    gb(v[ix[2]], v[ix[7]], v[ix[8]], v[ix[13]]);
    gb(v[ix[3]], v[ix[4]], v[ix[9]], v[ix[14]]);
}

// out = G(x, y), XORed into the old contents of out when xor_old is set.
void argon2_g(const Block &x, const Block &y, Block &out, bool xor_old)
{
    Block r, z;
    for (size_t i = 0; i < BLOCK_WORDS; i++)
        r.w[i] = x.w[i] ^ y.w[i];
    // r is kept unpermuted because it is XORed back in at the end. out is written only after x and
    // y have been read.
    z = r;
    for (int row = 0; row < 8; row++) {
        int ix[16];
        for (int j = 0; j < 16; j++)
            ix[j] = 16 * row + j;
        permute(z.w, ix);
    }
    for (int col = 0; col < 8; col++) {
        int ix[16];
        for (int j = 0; j < 8; j++) {
            // A column is made of word pairs, one pair from each row of 16: column 1 takes words
            // 2, 3, 18, 19, 34, 35 and so on.
            ix[2 * j] = 2 * col + 16 * j;
            ix[2 * j + 1] = 2 * col + 16 * j + 1;
        }
        permute(z.w, ix);
    }
    for (size_t i = 0; i < BLOCK_WORDS; i++)
        out.w[i] = (xor_old ? out.w[i] : 0) ^ z.w[i] ^ r.w[i];
    mem_wipe(&r, sizeof(r));
    mem_wipe(&z, sizeof(z));
}

void block_from_bytes(Block &b, const unsigned char *p)
{
    for (size_t i = 0; i < BLOCK_WORDS; i++)
        b.w[i] = load_le64(p + 8 * i);
}

void block_to_bytes(unsigned char *p, const Block &b)
{
    for (size_t i = 0; i < BLOCK_WORDS; i++)
        store_le64(p + 8 * i, b.w[i]);
}

// Expects parameters that argon2_params_bad has accepted: a parallelism of zero would divide by
// zero, and the minimum memory gives every segment at least two blocks.
void argon2_compute(Argon2Flavour y, uint32_t mem, uint32_t passes, uint32_t parallel,
                    uint32_t taglen, ptrlen P, ptrlen S, ptrlen K, ptrlen X, unsigned char *out)
{
    unsigned char h0[72];
    {
        // The order and width of these fields determine the tag. The memory size goes in as
        // requested, before the rounding below.
        ssh_hash *h = blake2b_new_general(64);
        put_le32(h, parallel);
        put_le32(h, taglen);
        put_le32(h, mem);
        put_le32(h, passes);
        put_le32(h, 0x13);
        put_le32(h, y);
        put_lenprefixed(h, P);
        put_lenprefixed(h, S);
        put_lenprefixed(h, K);
        put_lenprefixed(h, X);
        hash_finish(h, h0);
    }

    const size_t lanes = parallel;
    // Rounds memory down to a multiple of four segments per lane. With mem = 100 and 3 lanes,
    // mprime is 96, each lane has 32 blocks and each segment 8.
    const size_t mprime = 4 * lanes * (mem / (4 * lanes));
    const size_t q = mprime / lanes;
    const size_t seglen = q / 4;
    Block *B = static_cast<Block *>(mem_alloc(mprime, sizeof(Block)));
    std::memset(static_cast<void *>(B), 0, mprime * sizeof(Block));

    unsigned char bytes[1024];
    // The first two blocks of each lane come from the seed, the column number and the lane number;
    // every other block is built from earlier ones.
    for (size_t i = 0; i < lanes; i++) {
        for (uint32_t j = 0; j < 2; j++) {
            ssh_hash *h = blake2b_new_general(64);
            put_le32(h, 1024);
            put_data(h->sink, h0, 64);
            put_le32(h, j);
            put_le32(h, uint32_t(i));
            argon2_hash_prime(h, bytes, 1024);
            block_from_bytes(B[i * q + j], bytes);
        }
    }

    Block zero, input, address;
    std::memset(&zero, 0, sizeof(zero));
    for (uint32_t r = 0; r < passes; r++) {
        for (uint32_t sl = 0; sl < 4; sl++) {
            for (size_t l = 0; l < lanes; l++) {
                // Decides whether reference positions come from a counter or from memory contents.
                // Argon2id uses the counter only for the first two slices of the first pass.
                bool independent = (y == Argon2i) || (y == Argon2id && r == 0 && sl < 2);
                std::memset(&input, 0, sizeof(input));
                input.w[0] = r;
                input.w[1] = l;
                input.w[2] = sl;
                input.w[3] = mprime;
                input.w[4] = passes;
                input.w[5] = y;
                // Produces the next 128 pseudo-random words by applying G twice to the input
                // block. The counter is raised first, so a segment's first address block uses 1.
                auto next_addresses = [&]() {
                    input.w[6]++;
                    argon2_g(zero, input, address, false);
                    Block tmp = address;
                    argon2_g(zero, tmp, address, false);
                    mem_wipe(&tmp, sizeof(tmp));
                };
                size_t start = 0;
                if (r == 0 && sl == 0) {
                    // Columns 0 and 1 are already seeded. Starting at 2 also misses the refill at
                    // i = 0, so the first address block has to be made here.
                    start = 2;
                    if (independent)
                        next_addresses();
                }
                for (size_t i = start; i < seglen; i++) {
                    size_t col = sl * seglen + i;
                    size_t cur = l * q + col;
                    // Column 0 is reached only after the first pass, and its predecessor is then
                    // the lane's last block.
                    size_t prev = col == 0 ? l * q + q - 1 : cur - 1;
                    uint64_t rnd;
                    if (independent) {
                        if (i % 128 == 0)
                            next_addresses();
                        rnd = address.w[i % 128];
                    } else {
                        rnd = B[prev].w[0];
                    }
                    size_t ref_lane = (rnd >> 32) % lanes;
                    // During the first slice other lanes have nothing finished to refer to, so the
                    // reference stays in its own lane.
                    if (r == 0 && sl == 0)
                        ref_lane = l;
                    bool same = ref_lane == l;
                    // The number of blocks that may be referenced. The same lane offers its
                    // finished blocks except the previous one, which is already an input. Other
                    // lanes offer only completed slices, less one block when i is 0, so the order
                    // in which lanes are filled does not matter. With 8-block segments, pass 0,
                    // slice 1 and i = 3, the same lane offers 10 and another lane 8.
                    uint64_t area;
                    if (r == 0) {
                        if (sl == 0)
                            area = i - 1;
                        else if (same)
                            area = sl * seglen + i - 1;
                        else
                            area = sl * seglen - (i == 0 ? 1 : 0);
                    } else {
                        if (same)
                            area = q - seglen + i - 1;
                        else
                            area = q - seglen - (i == 0 ? 1 : 0);
                    }
                    // Squaring skews the choice towards recent blocks. With area = 10, j1 = 0
                    // picks position 9, the newest, and j1 = 2^31 gives x = 2^30 and position 7.
                    uint64_t j1 = uint32_t(rnd);
                    uint64_t x = (j1 * j1) >> 32;
                    uint64_t rel = area - 1 - ((area * x) >> 32);
                    uint64_t startpos = 0;
                    // In later passes the window opens at the slice after the current one, the
                    // oldest data still present, and wraps around. With q = 32, 8-block segments
                    // and slice 1 it starts at 16, so rel = 20 lands on 36 % 32 = 4.
                    if (r != 0)
                        startpos = (sl == 3) ? 0 : (uint64_t(sl) + 1) * seglen;
                    size_t ref_index = size_t((startpos + rel) % q);
                    // Later passes XOR into the old block instead of replacing it.
                    argon2_g(B[prev], B[ref_lane * q + ref_index], B[cur], r != 0);
                }
            }
        }
    }

    Block final = B[q - 1];
    for (size_t l = 1; l < lanes; l++)
        for (size_t k = 0; k < BLOCK_WORDS; k++)
            final.w[k] ^= B[l * q + q - 1].w[k];
    block_to_bytes(bytes, final);
    {
        // The digest length must be the smaller of taglen and 64, as argon2_hash_prime finishes
        // this hash directly for short tags.
        ssh_hash *h = blake2b_new_general(taglen < 64 ? taglen : 64);
        put_le32(h, taglen);
        put_data(h->sink, bytes, 1024);
        argon2_hash_prime(h, out, taglen);
    }

    mem_wipe(bytes, sizeof(bytes));
    mem_wipe(h0, sizeof(h0));
    mem_wipe(&final, sizeof(final));
    mem_wipe(&input, sizeof(input));
    mem_wipe(&address, sizeof(address));
    mem_wipe(B, mprime * sizeof(Block));
    mem_free(B);
}

uint32_t limit_mem_kib = ARGON2_MAX_MEM_KIB;
uint32_t limit_passes = ARGON2_MAX_PASSES;

}  // namespace

// Replaces the limits for the whole process; a zero restores that limit's default.
void argon2_set_limits_for_testing(uint32_t max_mem_kib, uint32_t max_passes)
{
    limit_mem_kib = max_mem_kib ? max_mem_kib : ARGON2_MAX_MEM_KIB;
    limit_passes = max_passes ? max_passes : ARGON2_MAX_PASSES;
}

// Returns null when the parameters are acceptable, otherwise an allocated message that the caller
// must free with mem_free. The order matters: parallelism is bounded before it is multiplied by 8
// for the memory message, so that product fits in 32 bits.
char *argon2_params_bad(uint32_t mem, uint32_t passes, uint32_t parallel, uint32_t taglen,
                        size_t plen, size_t slen, size_t klen, size_t xlen)
{
    const uint64_t max32 = 0xFFFFFFFFu;
    if (uint64_t(plen) > max32)
        return str_printf("passphrase length %zu exceeds 2^32-1", plen);
    if (uint64_t(slen) > max32)
        return str_printf("salt length %zu exceeds 2^32-1", slen);
    if (parallel == 0)
        return str_printf("parallelism level must be at least 1");
    if (parallel > 0xFFFFFF)
        return str_printf("parallelism level %u exceeds 2^24-1", parallel);
    if (taglen < 4)
        return str_printf("tag length %u must be at least 4", taglen);
    if (uint64_t(mem) < 8 * uint64_t(parallel))
        return str_printf("memory requirement %u must be at least %u for parallelism level %u",
                          mem, 8 * parallel, parallel);
    if (passes == 0)
        return str_printf("number of passes must be at least 1");
    if (uint64_t(klen) > max32)
        return str_printf("secret length %zu exceeds 2^32-1", klen);
    if (uint64_t(xlen) > max32)
        return str_printf("associated data length %zu exceeds 2^32-1", xlen);
    if (mem > limit_mem_kib)
        return str_printf("memory requirement %u KiB exceeds the limit of %u KiB", mem,
                          limit_mem_kib);
    if (passes > limit_passes)
        return str_printf("number of passes %u exceeds the limit of %u", passes, limit_passes);
    // Both factors are 32-bit, so the 64-bit product cannot overflow.
    if (uint64_t(mem) * passes > ARGON2_MAX_WORK_KIB)
        return str_printf("%u passes over %u KiB exceed the work limit of %llu KiB", passes, mem,
                          (unsigned long long)ARGON2_MAX_WORK_KIB);
    return nullptr;
}

// Appends taglen bytes to out. Bad parameters are a caller's error that stops the program, so
// input from outside should go through argon2_params_bad first.
void argon2_derive(Argon2Flavour flavour, uint32_t mem, uint32_t passes, uint32_t parallel,
                   uint32_t taglen, ptrlen P, ptrlen S, ptrlen K, ptrlen X, strbuf *out)
{
    char *bad = argon2_params_bad(mem, passes, parallel, taglen, P.len, S.len, K.len, X.len);
    if (bad) {
        mem_free(bad);
        consistency_stop("!argon2_params_bad(mem, passes, parallel, taglen, P.len, S.len, K.len, "
                         "X.len)");
    }
    VT_ASSERT(flavour <= Argon2id);
    unsigned char *tag = static_cast<unsigned char *>(strbuf_append_space(out, taglen));
    argon2_compute(flavour, mem, passes, parallel, taglen, P, S, K, X, tag);
}

// Tries pass counts 1, 2, 3, 5, 8 and onwards along the Fibonacci sequence until one run lasts at
// least the given time. The other parameters must already be valid for one pass, as the first run
// is not checked here.
void argon2_choose_passes(Argon2Flavour flavour, uint32_t mem, uint32_t milliseconds,
                          uint32_t *passes, uint32_t parallel, uint32_t taglen, ptrlen P,
                          ptrlen S, ptrlen K, ptrlen X, strbuf *out)
{
    using clock = std::chrono::steady_clock;
    uint64_t a = 1, b = 2;
    while (true) {
        // Drops the tag of the previous attempt, so on return out holds the tag that belongs to
        // the reported pass count.
        strbuf_truncate(out, 0);
        auto t0 = clock::now();
        argon2_derive(flavour, mem, uint32_t(a), parallel, taglen, P, S, K, X, out);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t0).count();
        if (ms >= int64_t(milliseconds))
            break;
        if (b > 0xFFFFFFFFu)
            break;
        // Tests the next count before running it, since argon2_derive would stop the program. If
        // it is refused, the last count that ran is kept even though it was faster than asked.
        char *bad = argon2_params_bad(mem, uint32_t(b), parallel, taglen, P.len, S.len, K.len,
                                      X.len);
        if (bad) {
            mem_free(bad);
            break;
        }
        uint64_t c = a + b;
        a = b;
        b = c;
    }
    *passes = uint32_t(a);
}
