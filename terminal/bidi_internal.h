// Shared between the bidi algorithm's files.
#pragma once

#include "terminal/bidi.h"

// The paired-bracket row of ch, or null.
const BidiBracketPair *bidi_find_bracket(uint32_t ch);
