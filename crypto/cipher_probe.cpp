// Processor probes of the AES-NI and carry-less-multiply implementations.
#include "crypto/cipher.h"

bool cpu_has_aes_ni()
{
    uint32_t regs[4];
    cpu_cpuid(0, 0, regs);
    if (regs[0] < 1)
        return false;
    cpu_cpuid(1, 0, regs);
    // Both bits must be set, AES-NI itself and SSE4.1. Leaf 1 is read only after leaf 0 has
    // reported that it exists.
    return ((regs[2] >> 25) & 1) && ((regs[2] >> 19) & 1);
}

bool cpu_has_clmul()
{
    uint32_t regs[4];
    cpu_cpuid(0, 0, regs);
    if (regs[0] < 1)
        return false;
    cpu_cpuid(1, 0, regs);
    return (regs[2] >> 1) & 1;
}
