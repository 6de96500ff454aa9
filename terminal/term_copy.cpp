// Copying a region of cells as UTF-16 text with per-unit attributes and colours, and the
// clipboards it goes to.
#include <cstring>

#include "terminal/terminal.h"
#include "utils/charset.h"
#include "utils/codepage_system.h"
#include "utils/memory.h"

namespace {

// term_copy_region walks the rows between two positions, trims trailing blanks, maps each cell
// through copy_translate and appends the result to three parallel arrays that share one length.
// The finished arrays go to the window's clipboards, and when CLIP_LOCAL is listed the terminal
// takes ownership of them as last_selected_text and its companions. term_copy_to_clipboards later
// sends that kept copy on without reading the screen again, so it writes nothing until a local
// copy exists. term_copy_all only works out the bounds and then takes the same path.
struct CopyBuf {
    char16_t *text;
    int *attr;
    CellTrueColour *tc;
    size_t len, cap;
};

void copy_put(CopyBuf *b, char16_t u, int attr, CellTrueColour tc)
{
    // Each array grows from its own copy of the old capacity, and the smallest result becomes the
    // shared one, so an index below cap is valid in all three.
    if (b->len >= b->cap) {
        size_t c1 = b->cap, c2 = b->cap, c3 = b->cap;
        mem_grow(b->text, c1, b->len, 1);
        mem_grow(b->attr, c2, b->len, 1);
        mem_grow(b->tc, c3, b->len, 1);
        size_t c = c1 < c2 ? c1 : c2;
        b->cap = c < c3 ? c : c3;
    }
    b->text[b->len] = u;
    b->attr[b->len] = attr;
    b->tc[b->len] = tc;
    b->len++;
}

void copy_put_char(CopyBuf *b, uint32_t c, int attr, CellTrueColour tc)
{
    // Above the 16-bit range a character becomes a surrogate pair, and both halves carry the same
    // attribute and colour. For example 0x1F600 leaves 0xF600, which gives 0xD83D and 0xDE00.
    if (c >= 0x10000 && c <= 0x10FFFF) {
        c -= 0x10000;
        copy_put(b, static_cast<char16_t>(0xD800 + (c >> 10)), attr, tc);
        copy_put(b, static_cast<char16_t>(0xDC00 + (c & 0x3FF)), attr, tc);
    } else {
        copy_put(b, static_cast<char16_t>(c), attr, tc);
    }
}

// A character-set-tagged code as the clipboard's character.
uint32_t copy_translate(Terminal *term, uint32_t c)
{
    // Tagged codes lie in the surrogate range, so no real character is mistaken for one. The high
    // byte picks the table and the low byte the entry; the entry may itself be tagged for a font,
    // which term_copy_region handles.
    if (c < 0xD800 || c >= 0xDE00 || !term->ucsdata)
        return c;
    unsigned b = c & 0xFF;
    switch (c & 0xFF00) {
    case CHARSET_VT100:
        if (term->rawcnp)
            return term->ucsdata->line_table[b];  // the plain letter
        return term->ucsdata->vt100_table[b];
    case CHARSET_SCO:
        return term->ucsdata->sco_table[b];
    case CHARSET_OEM_DIRECT:
        return term->ucsdata->oem_table[b];
    case CHARSET_FONT_DIRECT:
        return term->ucsdata->font_table[b];
    case CHARSET_LINE:
    default:
        return term->ucsdata->line_table[b];
    }
}

// Attributes are not looked at, so a coloured blank at the end of a row is trimmed too.
bool cell_blank(const TermLine *line, int x)
{
    return line->cells[x].chr == BLANK_CHR || line->cells[x].chr == ' ' ||
           line->cells[x].chr == (CHARSET_LINE | ' ');
}

}  // namespace

// The end of a row's content: its width, less the sigil on a trusted row and the gap left when
// a wide character did not fit.
int term_line_content_end(Terminal *term, const TermLine *line)
{
    int end = term->cols;
    if (line->trusted && end >= 3)
        end -= 3;
    // Both deductions can apply: with 80 columns a trusted row ends at 77, and at 76 if it also
    // wrapped with a gap.
    if ((line->line_attr & LINE_WRAPPED) && (line->line_attr & LINE_WRAPPED_GAP))
        end--;
    return end;
}

// The start is inclusive and the end exclusive; positions are compared by row, then column.
void term_copy_region(Terminal *term, TermPos start, TermPos end, bool rect, bool must_deselect,
                      const int *clipboards, int n_clipboards)
{
    CopyBuf b{};
    // Room for 5120 units, or at once for a whole region of plain cells with its line breaks.
    size_t rows = end.y >= start.y ? static_cast<size_t>(end.y - start.y) + 1 : 1;
    // Surrogate pairs and combining characters can exceed this estimate, and copy_put then grows
    // the arrays. 100 rows of 80 columns give 100 * 82 + 1 = 8201 units.
    size_t estimate = rows * (static_cast<size_t>(term->cols) + 2) + 1;
    b.cap = estimate > 5120 ? estimate : 5120;
    b.text = mem_new_array<char16_t>(b.cap);
    b.attr = mem_new_array<int>(b.cap);
    b.tc = mem_new_array<CellTrueColour>(b.cap);

    auto lt = [](TermPos p, TermPos q) { return p.y < q.y || (p.y == q.y && p.x < q.x); };
    int old_top_x = start.x;
    while (lt(start, end)) {
        TermLine *ldata = lineptr(start.y);
        bool nl = false;
        TermPos nlpos{start.y, term_line_content_end(term, ldata)};
        // A wrapped row continues on the next, so its blanks are kept and no line break is added.
        // Otherwise the end moves back over blanks, but not past the start or a blank carrying
        // combining characters. With "abc" on a row, a selection ending at column 10 yields a line
        // break, while one ending at column 3 does not.
        if (!(ldata->line_attr & LINE_WRAPPED)) {
            while (nlpos.x > 0 && cell_blank(ldata, nlpos.x - 1) && !ldata->cells[nlpos.x - 1].next_combining &&
                   lt(start, nlpos))
                nlpos.x--;
            if (lt(nlpos, end))
                nl = true;
        }
        // A rectangle breaks after every row but its last, wrapped or not.
        if (rect) {
            if (nlpos.x > end.x)
                nlpos.x = end.x;
            nl = start.y < end.y;
        }
        int stop = start.y == end.y && end.x < nlpos.x ? end.x : nlpos.x;
        for (int x = start.x; x < stop && x < term->cols; x++) {
            const TermChar &c = ldata->cells[x];
            // The left cell has already supplied the whole character.
            if (c.chr == WIDE_RIGHT_HALF)
                continue;
            int attr = static_cast<int>(c.attr);
            uint32_t u = copy_translate(term, c.chr);
            if (((u & 0xFF00) == CHARSET_FONT_DIRECT || (u & 0xFF00) == CHARSET_OEM_DIRECT) && (u & 0xFF) < 0x80) {
                copy_put(&b, static_cast<char16_t>(u & 0xFF), attr, c.truecolour);  // ASCII in every code page
            } else if ((u & 0xFF00) == CHARSET_FONT_DIRECT || (u & 0xFF00) == CHARSET_OEM_DIRECT) {
                // A byte still for a font: converted from the font's code page.
                unsigned char bytes[2] = {static_cast<unsigned char>(u & 0xFF), 0};
                size_t n = 1;
                int cp = term->ucsdata && term->ucsdata->font_codepage > 0 ? term->ucsdata->font_codepage
                                                                            : cpsys_ansi_codepage();
                // A double-byte character occupies two cells, so the trail byte is taken from the
                // next one, and only if that lies inside the region. Advancing x keeps it from
                // being copied again.
                if (bytes[0] >= 0x20 && codepage_is_lead_byte(cp, bytes[0]) && x + 1 < stop) {
                    bytes[1] = static_cast<unsigned char>(ldata->cells[x + 1].chr & 0xFF);
                    n = 2;
                    x++;
                }
                strbuf *w = strbuf_new();
                if (bytes[0] >= 0x20 &&
                    codepage_decode_to_sink(sink_of(w), cp, reinterpret_cast<char *>(bytes), n) &&
                    w->len >= 2) {
                    for (size_t k = 0; k + 1 < w->len; k += 2) {
                        char16_t unit;
                        // The sink holds bytes, so units are copied out rather than read through a
                        // cast pointer.
                        std::memcpy(&unit, w->u + k, 2);
                        copy_put(&b, unit, attr, c.truecolour);
                    }
                } else {
                    copy_put(&b, static_cast<char16_t>(bytes[0]), attr, c.truecolour);
                }
                strbuf_free(w);
            } else {
                copy_put_char(&b, u, attr, c.truecolour);
            }
            for (int k = 0, n = line_combining_count(ldata, x); k < n; k++)
                copy_put_char(&b, copy_translate(term, line_combining_char(ldata, x, k)), attr, c.truecolour);
        }
        if (nl) {
            copy_put(&b, u'\r', 0, term->erase_cell.truecolour);
            copy_put(&b, u'\n', 0, term->erase_cell.truecolour);
        }
        line_release(ldata);
        start.y++;
        start.x = rect ? old_top_x : 0;
    }
    // The terminating zero is counted in len, so even an empty region delivers one unit.
    copy_put(&b, 0, 0, term->erase_cell.truecolour);

    bool kept = false;
    for (int i = 0; i < n_clipboards; i++) {
        int clip = clipboards[i];
        if (clip == CLIP_NULL)
            continue;
        // The arrays change owner without being copied, so clipboards later in the list can still
        // read them; kept then prevents the free below.
        if (clip == CLIP_LOCAL) {
            mem_free(term->last_selected_text);
            mem_free(term->last_selected_attr);
            mem_free(term->last_selected_tc);
            term->last_selected_text = b.text;
            term->last_selected_attr = b.attr;
            term->last_selected_tc = b.tc;
            term->last_selected_len = b.len;
            kept = true;
        } else if (term->win && term->win->vt->clip_write) {
            term->win->vt->clip_write(term->win, clip, b.text, b.attr, b.tc, static_cast<int>(b.len),
                                      must_deselect);
        }
    }
    if (!kept) {
        mem_free(b.text);
        mem_free(b.attr);
        mem_free(b.tc);
    }
}

void term_copy_to_clipboards(Terminal *term, const int *clipboards, int n_clipboards)
{
    for (int i = 0; i < n_clipboards; i++) {
        // The local copy is the source here and so cannot be a destination.
        if (clipboards[i] == CLIP_LOCAL)
            consistency_stop("clipboards[i] != CLIP_LOCAL");
        if (clipboards[i] != CLIP_NULL && term->last_selected_text && term->win && term->win->vt->clip_write)
            term->win->vt->clip_write(term->win, clipboards[i], term->last_selected_text,
                                      term->last_selected_attr, term->last_selected_tc,
                                      static_cast<int>(term->last_selected_len), false);
    }
}

void term_copy_all(Terminal *term, const int *clipboards, int n_clipboards)
{
    // Scrollback rows have negative numbers, so the region begins at minus their count.
    int sb = term->scrollback ? count234(term->scrollback) : 0;
    if (term->erase_to_scrollback && term->alt_active)
        sb += term->alt_sblines;
    TermPos top{-sb, 0};
    // Blank rows at the bottom of the screen are left out.
    int last = term->rows - 1;
    while (last >= 0) {
        TermLine *l = lineptr(last);
        bool blank = term_line_is_blank(term, l);
        line_release(l);
        if (!blank)
            break;
        last--;
    }
    // If the whole screen is blank, the region stops at the start of row 0 and holds just the
    // scrollback.
    TermPos bottom = last >= 0 ? TermPos{last, term->cols} : TermPos{0, 0};
    if (last < 0 && sb == 0)
        bottom = top;
    term_copy_region(term, top, bottom, false, true, clipboards, n_clipboards);
}

void term_lost_clipboard(Terminal *term, int clipboard)
{
    // Only the second entry of the list matters, and the count is tested first so that the entry
    // exists.
    if (term->n_mouse_select_clipboards <= 1 || clipboard != term->mouse_select_clipboards[1])
        return;
    term_deselect(term);
    term_update(term);
    term_resume_output(term);
}
