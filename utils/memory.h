// Allocation wrappers (never return null), wiping and constant-time helpers.
#pragma once

#include <cstddef>
#include <cstdint>

// Recovers the record that embeds an interface object.
#define VT_CONTAINER_OF(ptr, type, member) \
    reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member))

// count * size + extra bytes, uninitialised; a total of 0 allocates 1 byte.
void *mem_alloc(size_t count, size_t size, size_t extra = 0);
// Resizes to count * size bytes (at most 0x7fffffff); a null block is allocated afresh.
void *mem_realloc(void *block, size_t count, size_t size);
void mem_free(void *block);

// Returns the block with room for at least oldlen + extralen elements, strictly more than
// its old capacity when it grows. In secret mode the block moves by copy-and-wipe.
void *mem_grow_array(void *block, size_t *capacity, size_t eltsize, size_t oldlen, size_t extralen,
                     bool secret);

// Zeroes memory in a way the optimiser may not remove.
void mem_wipe(void *block, size_t len);
// 1 when equal, else 0, in time depending only on len.
int mem_equal_ct(const void *a, const void *b, size_t len);
// dst[i] = a[i] ^ b[i], front to back; dst may alias a or b.
void mem_xor(void *dst, const void *a, const void *b, size_t len);

template <class T>
inline T *mem_new_array(size_t count, size_t extra = 0)
{
    return static_cast<T *>(mem_alloc(count, sizeof(T), extra));
}

template <class T>
inline void mem_grow(T *&array, size_t &capacity, size_t oldlen, size_t extralen, bool secret = false)
{
    array = static_cast<T *>(mem_grow_array(array, &capacity, sizeof(T), oldlen, extralen, secret));
}

// Wipes then frees a block of len bytes.
inline void mem_wipe_free(void *block, size_t len)
{
    if (block) {
        mem_wipe(block, len);
        mem_free(block);
    }
}
