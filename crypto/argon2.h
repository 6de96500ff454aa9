// Argon2d, Argon2i and Argon2id (RFC 9106, version 0x13), single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "utils/ptrlen.h"

struct strbuf;

enum Argon2Flavour : uint32_t {
    Argon2d = 0,
    Argon2i = 1,
    Argon2id = 2,
};

// Upper bounds on the cost a caller may ask for. Costs come from key files, so a crafted file
// must get an error, not an allocation failure or an endless computation.
constexpr uint32_t ARGON2_MAX_MEM_KIB = 1u << 20;           // 1 GiB
constexpr uint32_t ARGON2_MAX_PASSES = 1000;
constexpr uint64_t ARGON2_MAX_WORK_KIB = uint64_t(1) << 25;  // passes x memory

// Tests (the fuzz targets): lower the memory and pass limits; zeros restore the ones above.
void argon2_set_limits_for_testing(uint32_t max_mem_kib, uint32_t max_passes);

// Null when the parameters are usable, else a new error text (free with mem_free).
char *argon2_params_bad(uint32_t mem, uint32_t passes, uint32_t parallel, uint32_t taglen,
                        size_t plen, size_t slen, size_t klen, size_t xlen);

// Appends taglen bytes of tag to out. The parameters must have passed argon2_params_bad.
void argon2_derive(Argon2Flavour flavour, uint32_t mem, uint32_t passes, uint32_t parallel,
                   uint32_t taglen, ptrlen P, ptrlen S, ptrlen K, ptrlen X, strbuf *out);

// Runs argon2_derive with 1, 2, 3, 5, 8, ... passes until a run takes at least milliseconds or
// the next count would be refused; stores the count used and leaves that run's tag in out.
void argon2_choose_passes(Argon2Flavour flavour, uint32_t mem, uint32_t milliseconds,
                          uint32_t *passes, uint32_t parallel, uint32_t taglen, ptrlen P,
                          ptrlen S, ptrlen K, ptrlen X, strbuf *out);
