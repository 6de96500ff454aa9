// Display reordering of one terminal line (the Unicode bidirectional algorithm with isolates and
// bracket pairs) and Arabic contextual shaping.
#pragma once

#include <cstddef>
#include <cstdint>

#include "terminal/bidi_tables.h"

// One character cell of a line as the painter hands it over. Only wc is classified, mirrored
// and shaped; reordering moves whole entries.
struct BidiChar {
    uint32_t origwc;  // character as stored in the line
    uint32_t wc;      // character to display
    uint16_t index;   // source column
    uint16_t nchars;  // number of columns
};
static_assert(sizeof(BidiChar) == 12);

enum BidiOverride : unsigned char { BIDI_OVERRIDE_NONE, BIDI_OVERRIDE_L, BIDI_OVERRIDE_R };

struct BidiStackEntry {
    unsigned char level;
    BidiOverride override;
    bool isolate;
};

struct BidiRunSequence {
    size_t start, end;  // positions in runindices
    BidiClass sos, eos;
    BidiClass embdir;
};

struct BidiBracket {
    uint32_t ch;  // the opening bracket as displayed
    size_t pos;   // its position in the run sequence
};

constexpr size_t BIDI_MAX_DEPTH = 125;

// Working state kept by one terminal between lines; the arrays only grow.
struct BidiContext {
    size_t capacity, textlen;
    BidiClass *types, *origtypes;
    unsigned char *levels;
    bool *visited;
    size_t *runindices;     // the characters of each run sequence, in order
    size_t *bracketpartner; // matching PDI of an isolate initiator, partner of a bracket
    BidiChar *text;

    BidiClass hint;  // paragraph direction: L, R, or ON to take it from the text

    BidiStackEntry dsstack[BIDI_MAX_DEPTH + 2];
    size_t ds_sp;
    size_t overflow_isolate_count, overflow_embedding_count, valid_isolate_count;
    unsigned char paragraphlevel;

    BidiRunSequence *runseqs;  // as many as there are characters at most
    size_t nrunseqs;

    BidiBracket bstack[63];
};

BidiContext *bidi_new();
void bidi_free(BidiContext *ctx);

BidiClass bidi_get_class(uint32_t ch);
// Whether a character's class makes a line need reordering.
bool bidi_is_rtl(uint32_t ch);
bool bidi_class_is_rtl(BidiClass cls);
// The mirrored glyph of ch, or 0 when it has none.
uint32_t bidi_mirror(uint32_t ch);

// Reorders the entries in place for display, taking the paragraph direction from the text.
void do_bidi(BidiContext *ctx, BidiChar *text, size_t count);
// The same with the paragraph direction of ctx->hint.
void do_bidi_new(BidiContext *ctx, BidiChar *text, size_t count);

// Copies count entries of a reordered line from `from` to `to`, replacing Arabic letters by their
// contextual presentation forms.
void do_shape(const BidiChar *from, BidiChar *to, size_t count);
