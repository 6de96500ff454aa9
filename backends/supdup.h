// The SUPDUP back end's terminal-option word.
#pragma once

#include <cstdint>

// The options every session sends: the base of the TTYOPT word.
inline constexpr uint64_t SUPDUP_TTYOPT_BASE = 0x1444C0028ull;
