// Filling stretches of cells four at a time from a block of four prepared cells, which the
// compiler copies with wide moves.
#pragma once

#include <cstring>

#include "terminal/terminal.h"

struct CellQuad {
    TermChar c[4];
};

// n cells become copies of proto, with no combining characters.
inline void cells_fill(TermChar *cells, int n, TermChar proto)
{
    proto.next_combining = 0;
    const CellQuad q{{proto, proto, proto, proto}};
    int k = 0;
    for (; k + 4 <= n; k += 4)
        std::memcpy(cells + k, &q, sizeof(q));
    for (; k < n; k++)
        cells[k] = proto;
}

// As cells_fill with the character of cell k taken from chr(k).
template <class Chr>
inline void cells_fill_chars(TermChar *cells, int n, TermChar proto, Chr chr)
{
    proto.next_combining = 0;
    int k = 0;
    if (n >= 4) {
        const CellQuad q{{proto, proto, proto, proto}};
        for (; k + 4 <= n; k += 4) {
            std::memcpy(cells + k, &q, sizeof(q));
            cells[k].chr = chr(k);
            cells[k + 1].chr = chr(k + 1);
            cells[k + 2].chr = chr(k + 2);
            cells[k + 3].chr = chr(k + 3);
        }
    }
    for (; k < n; k++) {
        cells[k] = proto;
        cells[k].chr = chr(k);
    }
}
