// The hash interface: constant tables (hash_alg) and objects made from them (ssh_hash).
// Input goes in through the object's sink with the put_* writers: put_data(h->sink, ...).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "utils/marshal.h"
#include "utils/ptrlen.h"

// Largest hlen of any table (SHAKE256 with 114 bytes of output).
constexpr size_t MAX_HASH_LEN = 114;

struct ssh_hash;

struct hash_alg {
    ssh_hash *(*new_)(const hash_alg *alg);  // state undefined until reset
    void (*reset)(ssh_hash *h);
    void (*copyfrom)(ssh_hash *dst, ssh_hash *src);
    void (*digest)(ssh_hash *h, unsigned char *out);
    void (*free)(ssh_hash *h);
    size_t hlen;
    size_t blocklen;  // 0: not usable for HMAC
    const char *text_basename;
    const char *annotation;
    const char *text_name;
    const void *extra;
};

struct ssh_hash {
    const hash_alg *vt;  // always the implementation, never a selector
    ByteSink *sink;
};

inline const hash_alg *ssh_hash_alg(const ssh_hash *h)
{
    return h->vt;
}

// new, then reset when new gave an object.
ssh_hash *hash_start(const hash_alg *alg);
ssh_hash *hash_copy(ssh_hash *h);
inline void hash_reset(ssh_hash *h)
{
    h->vt->reset(h);
}
inline void hash_digest(ssh_hash *h, unsigned char *out)
{
    h->vt->digest(h, out);
}
inline void hash_free(ssh_hash *h)
{
    h->vt->free(h);
}
void hash_finish(ssh_hash *h, unsigned char *out);
void hash_oneshot(const hash_alg *alg, ptrlen data, unsigned char *out);

// Processor-feature probes, asked once per implementation family and remembered.
struct ProbeCache {
    std::atomic<unsigned char> probed{0};
    std::atomic<unsigned char> available{0};
};
struct ImplProbe {
    bool (*is_available)();
    ProbeCache *cache;
};
bool probe_cache_check(const ImplProbe *probe);
// Tests: fix a cache's answer (e.g. to run the software paths on a processor with SHA-NI), or
// forget it so that the next use probes again.
void probe_cache_force(ProbeCache *cache, bool available);
void probe_cache_forget(ProbeCache *cache);

bool always_available();
bool cpu_has_sha_ni();
// Tests: replace the CPUID instruction (leaf, subleaf, out eax/ebx/ecx/edx); null restores it.
using CpuidFn = void (*)(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);
void cpu_set_cpuid_for_testing(CpuidFn fn);
void cpu_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);

// Selector tables list their candidates, best first, ending in an always-available one.
struct HashSelectorExtra {
    const hash_alg *const *candidates;
};
ssh_hash *sha1_select(const hash_alg *alg);
ssh_hash *sha256_select(const hash_alg *alg);
ssh_hash *sha512_select(const hash_alg *alg);

struct Sha512Extra {
    const uint64_t *initial_state;
    bool (*is_available)();
    ProbeCache *cache;
};

extern const hash_alg ssh_md5;
extern const hash_alg ssh_sha1, ssh_sha1_ni, ssh_sha1_sw;
extern const hash_alg ssh_sha256, ssh_sha256_ni, ssh_sha256_sw;
extern const hash_alg ssh_sha384, ssh_sha384_sw;
extern const hash_alg ssh_sha512, ssh_sha512_sw;
extern ProbeCache sha1_ni_probe_cache, sha256_ni_probe_cache;

extern const hash_alg ssh_sha3_224, ssh_sha3_256, ssh_sha3_384, ssh_sha3_512;
extern const hash_alg ssh_shake256_32bytes, ssh_shake256_114bytes;
extern const hash_alg ssh_blake2b;
