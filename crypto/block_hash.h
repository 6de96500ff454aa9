// Shared pieces of the Merkle-Damgard hashes (MD5, SHA-1, SHA-2): byte-order helpers, the
// staging of input through the block buffer, and object allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "crypto/hash.h"
#include "utils/memory.h"

inline uint32_t load_be32(const unsigned char *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint32_t load_le32(const unsigned char *p)
{
    return (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}
inline uint64_t load_be64(const unsigned char *p)
{
    return (uint64_t(load_be32(p)) << 32) | load_be32(p + 4);
}
inline uint64_t load_le64(const unsigned char *p)
{
    return (uint64_t(load_le32(p + 4)) << 32) | load_le32(p);
}
inline void store_be32(unsigned char *p, uint32_t v)
{
    p[0] = v >> 24;
    p[1] = v >> 16;
    p[2] = v >> 8;
    p[3] = v;
}
inline void store_le32(unsigned char *p, uint32_t v)
{
    p[0] = v;
    p[1] = v >> 8;
    p[2] = v >> 16;
    p[3] = v >> 24;
}
inline void store_be64(unsigned char *p, uint64_t v)
{
    store_be32(p, v >> 32);
    store_be32(p + 4, uint32_t(v));
}
inline void store_le64(unsigned char *p, uint64_t v)
{
    store_le32(p, uint32_t(v));
    store_le32(p + 4, v >> 32);
}
inline uint32_t rol32(uint32_t x, unsigned n)
{
    return (x << n) | (x >> ((32 - n) & 31));
}
inline uint32_t ror32(uint32_t x, unsigned n)
{
    return (x >> n) | (x << ((32 - n) & 31));
}
inline uint64_t ror64(uint64_t x, unsigned n)
{
    return (x >> n) | (x << ((64 - n) & 63));
}
inline uint64_t rol64(uint64_t x, unsigned n)
{
    return (x << n) | (x >> ((64 - n) & 63));
}

// Copies input into the block buffer, compressing each time it fills. Returns nothing; the
// caller accounts for the message length.
template <size_t BLOCKLEN, class Compress>
inline void block_stage(unsigned char *block, size_t &used, const unsigned char *data, size_t len,
                        Compress compress)
{
    while (len > 0) {
        size_t n = BLOCKLEN - used;
        if (n > len)
            n = len;
        std::memcpy(block + used, data, n);
        used += n;
        data += n;
        len -= n;
        if (used == BLOCKLEN) {
            used = 0;
            compress(block);
        }
    }
}

// Plain allocation of a hash object type T that has members `sink` (ByteSink) and `hash`
// (ssh_hash); sets up the links.
template <class T>
inline T *block_hash_alloc(const hash_alg *alg, void (*write)(ByteSink *, const void *, size_t))
{
    T *s = static_cast<T *>(mem_alloc(1, sizeof(T)));
    std::memset(static_cast<void *>(s), 0, sizeof(T));
    s->sink.write = write;
    s->sink.writefmtv = nullptr;
    s->hash.vt = alg;
    s->hash.sink = &s->sink;
    return s;
}

template <class T>
inline T *hash_container(ssh_hash *h)
{
    return reinterpret_cast<T *>(reinterpret_cast<char *>(h) - offsetof(T, hash));
}

template <class T>
inline void block_hash_free(ssh_hash *h)
{
    T *s = hash_container<T>(h);
    mem_wipe(s, sizeof(T));
    mem_free(s);
}

// copyfrom for plain objects: everything but the links.
template <class T>
inline void block_hash_copyfrom(ssh_hash *dst, ssh_hash *src)
{
    T *d = hash_container<T>(dst);
    T *s = hash_container<T>(src);
    ByteSink sink = d->sink;
    ssh_hash hash = d->hash;
    std::memcpy(static_cast<void *>(d), s, sizeof(T));
    d->sink = sink;
    d->hash = hash;
    d->hash.sink = &d->sink;
}
