// Unicode tables behind the bidi algorithm and Arabic shaping (terminal/bidi_tables.cpp, generated).
#pragma once

#include <cstddef>
#include <cstdint>

// Bidi classes, in this numbering.
enum BidiClass : unsigned char {
    BIDI_L, BIDI_LRE, BIDI_LRO, BIDI_LRI, BIDI_R, BIDI_AL, BIDI_RLE, BIDI_RLO, BIDI_RLI, BIDI_PDF,
    BIDI_PDI, BIDI_FSI, BIDI_EN, BIDI_ES, BIDI_ET, BIDI_AN, BIDI_CS, BIDI_NSM, BIDI_BN, BIDI_B,
    BIDI_S, BIDI_WS, BIDI_ON,
};

struct BidiClassRange {
    uint32_t first, last;
    BidiClass cls;
};
struct BidiMirrorPair {
    uint32_t from, to;
};
enum BidiBracketType : unsigned char { BIDI_BRACKET_OPEN = 1, BIDI_BRACKET_CLOSE = 2 };
struct BidiBracketPair {
    uint32_t ch, pair, equiv;  // equiv: canonically equivalent form of pair, or 0
    BidiBracketType type;
};

// Joining types of the Arabic letters.
enum : unsigned char {
    ARABIC_RIGHT_JOINING = 1,  // isolated and final forms
    ARABIC_DUAL_JOINING = 2,   // isolated, final, initial and medial forms
    ARABIC_NON_JOINING = 3,
    ARABIC_JOIN_CAUSING = 4,
};
struct ArabicForm {
    unsigned char type;
    uint16_t isolated;  // final, initial, medial: + 1, + 2, + 3
};
constexpr uint32_t ARABIC_FORMS_FIRST = 0x621, ARABIC_FORMS_LAST = 0x6D2;

extern const BidiClassRange bidi_class_ranges[];  // a character in no range is ON
extern const size_t bidi_class_range_count;
extern const BidiMirrorPair bidi_mirror_pairs[];  // sorted by from
extern const size_t bidi_mirror_pair_count;
extern const BidiBracketPair bidi_bracket_pairs[];  // sorted by ch
extern const size_t bidi_bracket_pair_count;
extern const ArabicForm arabic_forms[ARABIC_FORMS_LAST - ARABIC_FORMS_FIRST + 1];
