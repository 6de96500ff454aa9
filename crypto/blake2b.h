// BLAKE2b (RFC 7693), unkeyed, 1 to 64 bytes of output.
#pragma once

#include <cstddef>

#include "crypto/hash.h"

// An object of the given output length, not yet reset.
ssh_hash *blake2b_new_len(size_t hashlen);
// The same, reset and ready for input.
ssh_hash *blake2b_new_general(size_t hashlen);
