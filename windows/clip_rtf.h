// The rich-text form of a copied selection, built without Win32 calls.
#pragma once

#include "utils/strbuf.h"

struct CellTrueColour;
struct TermRgb;

struct RtfCopySettings {
    const char *font_name;
    int font_height;          // points
    int ansi_codepage;        // the code page of the ANSI form
    const TermRgb *palette;   // the window's 262 logical-palette entries
    int bold_mode;            // 0: bold is not shown by the font
    bool bold_colours;        // bold brightens the foreground
};

// The ANSI form of len units (the terminating NUL included when it is counted); characters the
// code page lacks become its default replacement. Free with strbuf_free.
strbuf *rtf_ansi_form(int codepage, const char16_t *text, int len);

// The rich text of a copy: text of len units whose last is a NUL, attrs and tcs optional (one
// per unit). The result ends with "}" and two NUL bytes, all counted in its length.
strbuf *rtf_build(const RtfCopySettings *s, const char16_t *text, const int *attrs,
                  const CellTrueColour *tcs, int len);
