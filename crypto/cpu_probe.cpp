// Processor-feature probes and the caches that remember their answers.
#include "crypto/hash.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define VT_HAVE_CPUID 1
#endif

namespace {

void native_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4])
{
#ifdef VT_HAVE_CPUID
    unsigned a, b, c, d;
    __cpuid_count(leaf, subleaf, a, b, c, d);
    regs[0] = a;
    regs[1] = b;
    regs[2] = c;
    regs[3] = d;
#else
    (void)leaf;
    (void)subleaf;
    // Without CPUID the highest leaf reads as 0, so a probe that checks leaf 0 first answers
    // false.
    regs[0] = regs[1] = regs[2] = regs[3] = 0;
#endif
}

std::atomic<CpuidFn> cpuid_fn{native_cpuid};

}  // namespace

void cpu_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4])
{
    cpuid_fn.load(std::memory_order_relaxed)(leaf, subleaf, regs);
}

void cpu_set_cpuid_for_testing(CpuidFn fn)
{
    // Null puts native_cpuid back. Answers already held in a ProbeCache stay as they are until
    // that cache is forgotten.
    cpuid_fn.store(fn ? fn : native_cpuid, std::memory_order_relaxed);
}

bool always_available()
{
    return true;
}

bool cpu_has_sha_ni()
{
    uint32_t regs[4];
    cpu_cpuid(0, 0, regs);
    // Leaf 7 is read only when leaf 0 reports that it exists; bit 29 of its EBX is the SHA
    // extensions flag.
    if (regs[0] < 7)
        return false;
    cpu_cpuid(7, 0, regs);
    return (regs[1] >> 29) & 1;
}

bool probe_cache_check(const ImplProbe *probe)
{
    ProbeCache *c = probe->cache;
    if (!c->probed.load(std::memory_order_acquire)) {
        c->available.store(probe->is_available() ? 1 : 0, std::memory_order_relaxed);
        // The answer is stored before the flag, and this release pairs with the acquire load
        // above, so a thread that sees probed set also sees the answer. Threads racing on the
        // first call may each run the probe.
        c->probed.store(1, std::memory_order_release);
    }
    return c->available.load(std::memory_order_relaxed) != 0;
}

void probe_cache_force(ProbeCache *cache, bool available)
{
    cache->available.store(available ? 1 : 0, std::memory_order_relaxed);
    cache->probed.store(1, std::memory_order_release);
}

void probe_cache_forget(ProbeCache *cache)
{
    cache->probed.store(0, std::memory_order_release);
    cache->available.store(0, std::memory_order_relaxed);
}
