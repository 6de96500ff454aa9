// Montgomery exponentiation in 52-bit limbs with the vector integer multiply-add instructions
// (AVX-512 IFMA), for the modulus sizes it has code for, on processors that have them.
#pragma once

#include "crypto/hash.h"
#include "crypto/mpint.h"

namespace mpi {

// The limb count used for a modulus of rw words, or 0 when there is no vector code for that
// size or the processor lacks the instructions. Depends on rw and the processor only.
size_t ifma_limbs(size_t rw);

// The limbs are 52 bits, R' = 2^(52 L) with L = ifma_limbs(rw). Given m (rw words, odd), k the
// low word of -1/m mod 2^64, c = R'^2 / R mod m and one = R mod m (R = 2^(64 rw), rw words
// each), writes base^exponent in Montgomery form (times R, below 2m) into out (rw + 1 words)
// for base in Montgomery form below m. Runs the same fixed 5-bit windows as mont_pow.
void ifma_mont_pow(BignumInt *out, const BignumInt *m, size_t rw, BignumInt k, const BignumInt *c,
                   const BignumInt *one, const BignumInt *base, const mp_int *exponent);

// The processor probe's answer; tests force it off (probe_cache_force) to run the word-by-word
// code, and forget it to probe again.
extern ProbeCache ifma_probe_cache;

}  // namespace mpi
