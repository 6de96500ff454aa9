// The display transformation of a line: the trust sigil, Arabic shaping and bidi reordering,
// cached per display row.
#include <cstring>

#include "terminal/terminal.h"
#include "utils/memory.h"

// Turns a stored line into the cells shown on screen and keeps the result per row, along with
// column maps in both directions. term_bidi_line compares the line with the row's source copy; on
// a miss it translates characters, reorders, shapes, lays out a new line and hands it to the
// cache. The map lookups read those same entries, so they give a result only after term_bidi_line
// has built the row at the current width.
uint32_t term_display_char(Terminal *term, uint32_t c)
{
    // Surrogate code points are not characters in their own right, so 0xD800 to 0xDBFF can carry a
    // character set in the high byte and a table index in the low one.
    if (c < 0xD800 || c >= 0xDC00 || !term->ucsdata)
        return c;
    unsigned b = c & 0xFF;
    switch (c & 0xFF00) {
    case CHARSET_LINE:
        return term->ucsdata->line_table[b];
    case CHARSET_VT100:
        return term->ucsdata->vt100_table[b];
    case CHARSET_SCO:
        return term->ucsdata->sco_table[b];
    default:
        return term->ucsdata->line_table[b];  // CHARSET_UK and other sets keep their byte
    }
}

// The Unicode value the bidi algorithm classifies.
static uint32_t bidi_unicode(Terminal *term, uint32_t c)
{
    if (c >= 0xD800 && c < 0xDC00 && term->ucsdata) {
        if ((c & 0xFF00) == CHARSET_VT100 && term->rawcnp)
            c = term->ucsdata->line_table[c & 0xFF];
        else
            c = term_display_char(term, c);
    }
    // Tests the value left by the step above, so a table entry that is itself a direct OEM or font
    // code is resolved too.
    if (term->ucsdata) {
        if ((c & 0xFF00) == CHARSET_OEM_DIRECT)
            c = term->ucsdata->oem_table[c & 0xFF];
        else if ((c & 0xFF00) == CHARSET_FONT_DIRECT)
            c = term->ucsdata->font_table[c & 0xFF];
    }
    return c;
}

// Also runs on blank entries, whose pointers are null. Width -1 matches no real column count, so a
// cleared entry can never hit.
static void entry_clear(TermBidiCacheEntry *e)
{
    line_free(e->line);
    mem_free(e->forward);
    mem_free(e->backward);
    *e = TermBidiCacheEntry{-1, false, nullptr, nullptr, nullptr};
}

void term_bidi_cache_clear(Terminal *term)
{
    for (int i = 0; i < term->bidi_cache_size; i++) {
        entry_clear(&term->bidi_src_cache[i]);
        entry_clear(&term->bidi_dst_cache[i]);
    }
}

// The clear must come first, as it walks the arrays by bidi_cache_size.
void term_bidi_cache_free(Terminal *term)
{
    term_bidi_cache_clear(term);
    mem_free(term->bidi_src_cache);
    mem_free(term->bidi_dst_cache);
    term->bidi_src_cache = term->bidi_dst_cache = nullptr;
    term->bidi_cache_size = 0;
}

static TermLine *copy_cells(const TermLine *src, const TermChar *cells, int cols)
{
    TermChar blank{};
    TermLine *l = line_new(cols, &blank);
    l->line_attr = src->line_attr;
    l->trusted = src->trusted;
    // Cells go through line_set_cell because next_combining is a relative link, which a plain copy
    // would leave pointing at the wrong place.
    for (int i = 0; i < cols; i++)
        line_set_cell(l, i, &cells[i]);
    return l;
}

static void cache_grow(Terminal *term, int row)
{
    if (row < term->bidi_cache_size)
        return;
    size_t n = static_cast<size_t>(term->bidi_cache_size);
    size_t want = static_cast<size_t>(row) + 1;
    size_t cap = n, cap2 = n;
    mem_grow(term->bidi_src_cache, cap, want - 1, 1);
    mem_grow(term->bidi_dst_cache, cap2, want - 1, 1);
    // One bidi_cache_size serves both arrays, so they must grow alike.
    VT_ASSERT(cap == cap2);
    // New slots must be blank before use, since cache_store clears an entry before filling it.
    for (size_t i = n; i < cap; i++) {
        term->bidi_src_cache[i] = TermBidiCacheEntry{-1, false, nullptr, nullptr, nullptr};
        term->bidi_dst_cache[i] = TermBidiCacheEntry{-1, false, nullptr, nullptr, nullptr};
    }
    term->bidi_cache_size = static_cast<int>(cap);
}

// Takes ownership of dst, forward and backward; src is copied, so later edits to it show up as a
// miss.
static void cache_store(Terminal *term, int row, const TermLine *src, TermLine *dst, int *forward,
                        int *backward, int width, bool trusted)
{
    cache_grow(term, row);
    TermBidiCacheEntry *s = &term->bidi_src_cache[row], *d = &term->bidi_dst_cache[row];
    entry_clear(s);
    entry_clear(d);
    s->width = d->width = width;
    s->trusted = d->trusted = trusted;
    s->line = copy_cells(src, src->cells, width);
    d->line = dst;
    d->forward = forward;
    d->backward = backward;
    for (int i = 0; i < width; i++)
        if (forward[i] < 0 || forward[i] >= width || backward[i] < 0 || backward[i] >= width)
            consistency_stop("bidi column map out of range");
}

// The bidi and shaping switches are not compared, so changing them calls for
// term_bidi_cache_clear.
static bool cache_hit(Terminal *term, const TermLine *line, int row)
{
    if (row >= term->bidi_cache_size)
        return false;
    const TermBidiCacheEntry *s = &term->bidi_src_cache[row];
    if (s->width != term->cols || s->trusted != line->trusted || !s->line)
        return false;
    for (int i = 0; i < term->cols; i++)
        if (!cells_equal(s->line, &s->line->cells[i], line->cells[i].chr, line->cells[i].attr, line,
                         &line->cells[i]))
            return false;
    return true;
}

// Maps a source column to its display column; null when the row has no entry at this width.
const int *term_bidi_forward(Terminal *term, int row)
{
    if (row < 0 || row >= term->bidi_cache_size || term->bidi_dst_cache[row].width != term->cols)
        return nullptr;
    return term->bidi_dst_cache[row].forward;
}

const int *term_bidi_backward(Terminal *term, int row)
{
    if (row < 0 || row >= term->bidi_cache_size || term->bidi_dst_cache[row].width != term->cols)
        return nullptr;
    return term->bidi_dst_cache[row].backward;
}

// The cache owns the returned line, which lasts until the row is rebuilt or cleared. Null means no
// transformation applies.
TermLine *term_bidi_line(Terminal *term, TermLine *line, int row)
{
    int cols = term->cols;
    bool sigil = line->trusted && cols >= 4;
    if (term->no_bidi && term->no_arabic_shaping && !sigil) {
        // Drops old entries so the map lookups return null instead of a stale order.
        if (row < term->bidi_cache_size) {
            entry_clear(&term->bidi_src_cache[row]);
            entry_clear(&term->bidi_dst_cache[row]);
        }
        return nullptr;
    }
    if (cache_hit(term, line, row))
        return term->bidi_dst_cache[row].line;

    if (term->bidi_buf_size < static_cast<size_t>(cols)) {
        mem_free(term->bidi_from);
        mem_free(term->bidi_to);
        term->bidi_from = mem_new_array<BidiChar>(static_cast<size_t>(cols));
        term->bidi_to = mem_new_array<BidiChar>(static_cast<size_t>(cols));
        term->bidi_buf_size = static_cast<size_t>(cols);
    }
    // With 80 columns and a sigil, nsrc is 77: source columns 0 to 76 fill display columns 3 to
    // 79, and 77 to 79 all map forward to 79.
    int shift = sigil ? 3 : 0;
    int nsrc = cols - shift;  // the last three source columns give way to the sigil
    size_t nbc = 0;
    for (int it = 0; it < nsrc; it++) {
        uint32_t uc = bidi_unicode(term, line->cells[it].chr);
        BidiChar &b = term->bidi_from[nbc++];
        b.origwc = b.wc = uc;
        b.index = static_cast<uint16_t>(it);
        b.nchars = 1;
        // Both halves of a wide character travel as one item, so reordering cannot split them.
        if (it + 1 < nsrc && line->cells[it + 1].chr == WIDE_RIGHT_HALF) {
            b.nchars = 2;
            it++;
        }
    }
    if (!term->no_bidi)
        do_bidi(term->bidi_ctx, term->bidi_from, nbc);
    if (!term->no_arabic_shaping)
        do_shape(term->bidi_from, term->bidi_to, nbc);
    else
        std::memcpy(term->bidi_to, term->bidi_from, nbc * sizeof(BidiChar));

    TermChar blank = term->blank_cell;
    blank.next_combining = 0;
    TermLine *out = line_new(cols, &blank);
    out->line_attr = line->line_attr;
    out->trusted = line->trusted;
    int *forward = mem_new_array<int>(static_cast<size_t>(cols));
    int *backward = mem_new_array<int>(static_cast<size_t>(cols));
    for (int i = 0; i < cols; i++)
        forward[i] = backward[i] = 0;
    int opos = 0;
    if (sigil) {
        out->cells[0].chr = TRUST_SIGIL_CHAR;
        out->cells[1].chr = WIDE_RIGHT_HALF;
        opos = 3;
        for (int i = nsrc; i < cols; i++)
            forward[i] = cols - 1;  // lost columns
    }
    for (size_t k = 0; k < nbc; k++) {
        const BidiChar &b = term->bidi_to[k];
        line_set_cell(out, opos, &line->cells[b.index]);
        // Only a changed character is overwritten; otherwise the cell keeps its original charset
        // code, not the Unicode value used for classification.
        if (b.wc != b.origwc)
            out->cells[opos].chr = b.wc;
        for (int c = 0; c < b.nchars; c++) {
            if (c > 0) {
                TermChar half = line->cells[b.index];
                // The combining characters stay on the left half alone.
                half.next_combining = 0;
                half.chr = WIDE_RIGHT_HALF;
                line_set_cell(out, opos + c, &half);
            }
            forward[b.index + c] = opos + c;
            backward[opos + c] = b.index + c;
        }
        opos += b.nchars;
    }
    // The item widths plus the sigil's three columns must fill the row exactly.
    if (opos != cols)
        consistency_stop("opos == term->cols");
    cache_store(term, row, line, out, forward, backward, cols, line->trusted);
    return out;
}
