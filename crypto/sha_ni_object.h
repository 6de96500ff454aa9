// Allocation, copying and freeing of the 16-byte aligned objects of the SHA-NI hashes.
#pragma once

#include "crypto/block_hash.h"

// T has the members of a block hash plus `void *raw`, and is declared alignas(16).
template <class T>
inline T *sha_ni_alloc(const hash_alg *alg, void (*write)(ByteSink *, const void *, size_t))
{
    void *raw = mem_alloc(1, sizeof(T), 15);
    uintptr_t addr = (reinterpret_cast<uintptr_t>(raw) + 15) & ~uintptr_t(15);
    T *s = reinterpret_cast<T *>(addr);
    std::memset(static_cast<void *>(s), 0, sizeof(T));
    s->raw = raw;
    s->sink.write = write;
    s->sink.writefmtv = nullptr;
    s->hash.vt = alg;
    s->hash.sink = &s->sink;
    return s;
}

template <class T>
inline void sha_ni_free(ssh_hash *h)
{
    T *s = hash_container<T>(h);
    void *raw = s->raw;
    mem_wipe(s, sizeof(T));
    mem_free(raw);
}

template <class T>
inline void sha_ni_copyfrom(ssh_hash *dst, ssh_hash *src)
{
    T *d = hash_container<T>(dst);
    T *s = hash_container<T>(src);
    void *raw = d->raw;
    ByteSink sink = d->sink;
    ssh_hash hash = d->hash;
    std::memcpy(static_cast<void *>(d), s, sizeof(T));
    d->raw = raw;
    d->sink = sink;
    d->hash = hash;
    d->hash.sink = &d->sink;
}
