/*
 * Checks sizes before asking the C heap for memory, and ends in out_of_memory rather than handing
 * a caller null. mem_grow_array builds on these calls to enlarge arrays whose capacity the caller
 * holds, and uses mem_wipe when the contents are secret. The comparison and XOR helpers work byte
 * by byte and keep no state.
 */
#include "utils/memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "utils/fatal.h"

namespace {

void wipe_barrier(void *, size_t) {}

// Called after every wipe through a pointer the compiler cannot see through, so the zeroing
// stays observable.
void (*volatile wipe_observer)(void *, size_t) = wipe_barrier;

}  // namespace

void *mem_alloc(size_t count, size_t size, size_t extra)
{
    if (size != 0 && count > SIZE_MAX / size)
        out_of_memory();
    size_t total = count * size;
    if (extra > SIZE_MAX - total)
        out_of_memory();
    total += extra;
    // malloc(0) may return null, which the test below would take for exhaustion.
    if (total == 0)
        total = 1;
    void *p = std::malloc(total);
    if (!p)
        out_of_memory();
    return p;
}

void *mem_realloc(void *block, size_t count, size_t size)
{
    if (size != 0 && count > 0x7fffffffu / size)
        out_of_memory();
    size_t total = count * size;
    if (total == 0)
        total = 1;
    void *p = block ? std::realloc(block, total) : std::malloc(total);
    if (!p)
        out_of_memory();
    return p;
}

void mem_free(void *block)
{
    std::free(block);
}

void *mem_grow_array(void *block, size_t *capacity, size_t eltsize, size_t oldlen, size_t extralen,
                     bool secret)
{
    VT_ASSERT(eltsize > 0);
    size_t maxsize = SIZE_MAX / eltsize;
    size_t oldsize = *capacity;
    VT_ASSERT(oldsize <= maxsize);
    VT_ASSERT(oldlen <= maxsize);
    // oldlen is checked first so that this subtraction cannot wrap; together the checks keep
    // oldlen + extralen from overflowing.
    VT_ASSERT(extralen <= maxsize - oldlen);

    if (oldsize > oldlen + extralen)
        return block;

    // The step is raised to 256 bytes' worth or a sixteenth of the old capacity: with 8-byte
    // elements, capacity 1024 and 1025 needed, it goes 1, 32, 64 and the new capacity is 1088.
    size_t increment = oldlen + extralen - oldsize;
    if (increment < 256 / eltsize)
        increment = 256 / eltsize;
    if (increment < oldsize / 16)
        increment = oldsize / 16;
    if (increment > maxsize - oldsize)
        increment = maxsize - oldsize;
    size_t newsize = oldsize + increment;

    void *newblock;
    // realloc could move the data and leave the old bytes behind, so a secret block is copied and
    // wiped by hand, over its whole old capacity and not just oldlen.
    if (secret) {
        newblock = mem_alloc(newsize, eltsize);
        if (oldsize) {
            std::memcpy(newblock, block, oldsize * eltsize);
            mem_wipe(block, oldsize * eltsize);
        }
        mem_free(block);
    } else {
        if (newsize > 0x7fffffffu / eltsize)
            out_of_memory();
        newblock = mem_realloc(block, newsize, eltsize);
    }
    *capacity = newsize;
    return newblock;
}

void mem_wipe(void *block, size_t len)
{
    if (!block || !len)
        return;
    std::memset(block, 0, len);
    wipe_observer(block, len);
}

int mem_equal_ct(const void *av, const void *bv, size_t len)
{
    const volatile unsigned char *a = static_cast<const unsigned char *>(av);
    const volatile unsigned char *b = static_cast<const unsigned char *>(bv);
    unsigned acc = 0;
    for (size_t i = 0; i < len; i++)
        acc |= a[i] ^ b[i];
    // Equal inputs leave acc at 0, and 256 >> 8 is 1; an acc from 1 to 255 leaves less than 256,
    // which shifts to 0 without a branch.
    return (256 - acc) >> 8;
}

void mem_xor(void *dstv, const void *av, const void *bv, size_t len)
{
    unsigned char *d = static_cast<unsigned char *>(dstv);
    const unsigned char *a = static_cast<const unsigned char *>(av);
    const unsigned char *b = static_cast<const unsigned char *>(bv);
    for (size_t i = 0; i < len; i++)
        d[i] = a[i] ^ b[i];
}
