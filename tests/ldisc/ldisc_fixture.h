// A real terminal (single-byte line code page) for the line discipline, the line editor and the
// prompts; the tests attach their own line discipline to it.
#pragma once

#include <string>

#include "tests/terminal/term_fixture.h"

struct LdiscTerminal {
    TermHarness h{80, 24, "ISO-8859-1"};
    LdiscTerminal()
    {
        ldisc_free(h.ldisc);
        h.ldisc = nullptr;
    }
};

// What the terminal shows up to the cursor: earlier rows without trailing blanks, one per line.
inline std::string shown(Terminal *term)
{
    std::string s;
    for (int y = 0; y < term->curs.y; y++)
        s += term_row_text(term, y) + "\n";
    TermLine *line = term_get_line(term, term->curs.y, __LINE__);
    for (int x = 0; x < term->curs.x; x++) {
        unsigned u = term_cell_unicode(term->ucsdata, line->cells[x].chr);
        term_append_utf8(s, u < 0x20 ? ' ' : u);
    }
    line_release(line);
    return s;
}
