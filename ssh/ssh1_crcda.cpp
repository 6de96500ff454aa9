/*
 * Finds repeated blocks in a packet and reports those whose positions cancel out in a CRC-32.
 * Short packets are compared pairwise; longer ones go through a hash table of block indices, kept
 * in the context and reused between calls. Either way a repeat is only a candidate, and the CRC
 * check over the whole packet decides.
 */
#include "ssh/ssh1_crcda.h"

#include <cstring>

#include "crypto/block_hash.h"
#include "crypto/crc32.h"
#include "utils/fatal.h"
#include "utils/memory.h"

namespace {

constexpr size_t CRCDA_HASH_MINSIZE = 4096;
constexpr size_t CRCDA_SMALL_LEN = 7 * SSH_BLOCKSIZE;  // checked pairwise, without the table
// Both markers share the table with block indices, so an index must stay below 0xFFFE.
constexpr uint16_t CRCDA_UNUSED = 0xFFFF;
constexpr uint16_t CRCDA_IV = 0xFFFE;

const unsigned char crcda_one[4] = {1, 0, 0, 0};
const unsigned char crcda_zero[4] = {0, 0, 0, 0};

bool crcda_equal(const unsigned char *a, const unsigned char *b)
{
    return std::memcmp(a, b, SSH_BLOCKSIZE) == 0;
}

uint32_t crcda_feed(uint32_t crc, const unsigned char *word)
{
    return crc32_update(crc, ptrlen_make(word, 4));
}

// True when the blocks equal to s cancel out in the packet's CRC.
bool crcda_check_crc(const unsigned char *s, const unsigned char *buf, size_t len,
                     const unsigned char *iv)
{
    uint32_t crc = 0;
    if (iv && crcda_equal(s, iv)) {
        crc = crcda_feed(crc, crcda_one);
        crc = crcda_feed(crc, crcda_zero);
    }
    // Every block feeds two words, 1 then 0 for a match and 0 then 0 otherwise, so the result
    // depends only on where the matches lie.
    for (const unsigned char *c = buf; c < buf + len; c += SSH_BLOCKSIZE) {
        crc = crcda_feed(crc, crcda_equal(s, c) ? crcda_one : crcda_zero);
        crc = crcda_feed(crc, crcda_zero);
    }
    return crc == 0;
}

}  // namespace

struct CrcdaContext {
    uint16_t *table;
    size_t size;
};

CrcdaContext *crcda_make_context()
{
    CrcdaContext *ctx = mem_new_array<CrcdaContext>(1);
    // Stays null until the first packet of more than seven blocks.
    ctx->table = nullptr;
    ctx->size = CRCDA_HASH_MINSIZE;
    return ctx;
}

void crcda_free_context(CrcdaContext *ctx)
{
    if (!ctx)
        return;
    mem_free(ctx->table);
    mem_free(ctx);
}

bool crcda_detect_attack(CrcdaContext *ctx, const unsigned char *buf, size_t len,
                         const unsigned char *iv)
{
    VT_ASSERT(len <= CRCDA_MAX_LEN && len % SSH_BLOCKSIZE == 0);

    if (len <= CRCDA_SMALL_LEN) {
        for (const unsigned char *c = buf; c < buf + len; c += SSH_BLOCKSIZE) {
            if (iv && crcda_equal(c, iv)) {
                if (crcda_check_crc(c, buf, len, iv))
                    return true;
                continue;
            }
            for (const unsigned char *d = buf; d < c; d += SSH_BLOCKSIZE) {
                if (crcda_equal(c, d)) {
                    if (crcda_check_crc(c, buf, len, iv))
                        return true;
                    // The check has already counted every block equal to c, so an earlier match
                    // would give the same result.
                    break;
                }
            }
        }
        return false;
    }

    size_t blocks = len / SSH_BLOCKSIZE;
    size_t want = CRCDA_HASH_MINSIZE;
    // Growing by fours keeps the size a power of two, as the mask needs, and leaves free slots to
    // end each probe. 3000 blocks need 4500, so 4096 becomes 16384.
    while (want < blocks * 3 / 2)
        want *= 4;
    if (!ctx->table || want > ctx->size) {
        mem_free(ctx->table);
        if (want > ctx->size)
            ctx->size = want;
        ctx->table = mem_new_array<uint16_t>(ctx->size);
    }
    size_t mask = ctx->size - 1;
    // Indices left from the last packet would point into the wrong buffer.
    for (size_t i = 0; i < ctx->size; i++)
        ctx->table[i] = CRCDA_UNUSED;
    if (iv)
        ctx->table[load_be32(iv) & mask] = CRCDA_IV;

    for (size_t j = 0; j < blocks; j++) {
        const unsigned char *c = buf + j * SSH_BLOCKSIZE;
        size_t i = load_be32(c) & mask;
        for (; ctx->table[i] != CRCDA_UNUSED; i = (i + 1) & mask) {
            const unsigned char *other =
                ctx->table[i] == CRCDA_IV ? iv : buf + size_t{ctx->table[i]} * SSH_BLOCKSIZE;
            if (crcda_equal(c, other)) {
                if (crcda_check_crc(c, buf, len, iv))
                    return true;
                break;
            }
        }
        // Takes the free slot, or replaces an equal block's entry, which serves later lookups just
        // as well.
        ctx->table[i] = static_cast<uint16_t>(j);
    }
    return false;
}
