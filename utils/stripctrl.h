// StripCtrl: a ByteSink filter for text from an untrusted source. Printable characters pass,
// LF passes, CR passes when permitted; other controls become the substitute character, or
// vanish when it is 0. Optionally folds long lines with visible markers.
#pragma once

#include <cstddef>

#include "utils/marshal.h"

struct Terminal;

// Decoder state storage for the terminal flavour: all zero is a fresh decoder.
constexpr size_t STRIPCTRL_TERM_DECODER_SIZE = 32;

// What the terminal flavour needs of its terminal.
struct StripCtrlTerminal {
    // The terminal's byte translation (term_translate_byte) over the filter's decoder state.
    unsigned long (*translate)(Terminal *term, void *decoder, unsigned char byte);
    bool (*utf8)(Terminal *term);            // the terminal is in UTF-8 mode now
    bool (*ambiguous_wide)(Terminal *term);  // it counts ambiguous characters wide
};

// Locale flavour: decodes and re-encodes in the user's default locale.
ByteSink *stripctrl_new(ByteSink *next, bool permit_cr, wchar_t substitute);
// Terminal flavour: decodes through the terminal's character set.
ByteSink *stripctrl_new_term(ByteSink *next, bool permit_cr, wchar_t substitute, Terminal *term,
                             const StripCtrlTerminal *ops);
void stripctrl_limit_lines(ByteSink *sink);
// A new target (may be null) and a fresh start: decoders cleared, at a line start.
void stripctrl_set_target(ByteSink *sink, ByteSink *next);
void stripctrl_free(ByteSink *sink);
