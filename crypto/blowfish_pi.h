// The initial Blowfish state: subkeys P[0..17] then S-boxes 0-3, 256 words each.
#pragma once

#include <cstdint>

extern const uint32_t blowfish_pi_words[1042];
