// Painting: each display row is compared with the display copy and only the runs of cells that
// changed are handed to the window.
#include <cstring>
#include <vector>

#include "terminal/terminal.h"
#include "utils/memory.h"

namespace {

// Scan line characters are picked out so that the painter can give each a run of its own.
bool is_scanline(uint32_t c)
{
    return c >= 0x23BA && c <= 0x23BD;
}

// Two regional indicators side by side could be joined into one flag by text drawing, so the
// painter keeps neighbouring cells apart when either holds one.
bool is_regional(uint32_t c)
{
    return c >= 0x1F1E6 && c <= 0x1F1FF;
}

// Runs break where this changes: tagged characters of each set form a class of their own.
unsigned char_class(uint32_t c)
{
    // The high byte is the class, so 0xD841 gives 0xD8 and 0xDC41 gives 0xDC, and the two cannot
    // share a run. Everything outside this range is class 0 and mixes freely.
    if (c >= 0xD800 && c < 0xDE00)
        return c >> 8;
    return 0;
}

// The comparison is bytewise over the whole struct, so a colour switched off must always be stored
// in the same form to compare equal.
bool tc_equal(const CellTrueColour &a, const CellTrueColour &b)
{
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// The coordinates are those of the terminal's lines, not the display's, so the caller adds
// view_top and undoes bidi reordering first.
bool selected(Terminal *term, int y, int x)
{
    if (term->selstate != SEL_DRAGGING && term->selstate != SEL_SELECTED)
        return false;
    // A rectangle includes its last row but not its end column: columns 3 to 7 cover cells 3, 4, 5
    // and 6 on each row.
    if (term->seltype == SELTYPE_RECT)
        return y >= term->selstart.y && y <= term->selend.y && x >= term->selstart.x &&
               x < term->selend.x;
    TermPos p{y, x};
    auto lt = [](TermPos a, TermPos b) { return a.y < b.y || (a.y == b.y && a.x < b.x); };
    // A normal selection is half open in reading order. From row 2 column 5 to row 3 column 4 it
    // takes row 2 from column 5 on, and row 3 up to column 3.
    return !lt(p, term->selstart) && lt(p, term->selend);
}

void put_utf16(std::vector<char16_t> &out, uint32_t c)
{
    // Characters beyond 16 bits become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, giving
    // 0xD83D and 0xDE00. One cell can therefore add several units, and text length must not be
    // used as a cell count.
    if (c >= 0x10000 && c <= 0x10FFFF) {
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(c));
    }
}

// The display copy's cell against the new cell (character, attributes but the run start, colour)
// with the combining characters of the source cell.
bool same_cell(const TermLine *disp, int j, const TermChar &n, const TermLine *src)
{
    const TermChar &o = disp->cells[j];
    // DISP_RUN_START is masked out because it records how the row was last split into runs, and
    // the new cells never carry it.
    if (o.chr != n.chr || ((o.attr ^ n.attr) & ~DISP_RUN_START) || !tc_equal(o.truecolour, n.truecolour))
        return false;
    // Combining characters are compared as stored, in order, and the counts are checked first so
    // that both indexes stay in range.
    int count = line_combining_count(disp, j);
    if (count != line_combining_count(src, j))
        return false;
    for (int k = 0; k < count; k++)
        if (line_combining_char(disp, j, k) != line_combining_char(src, j, k))
            return false;
    return true;
}

// A run is a stretch of cells drawn by one call. ccount counts characters, with a wide one counted
// once, while text may be longer because of surrogates and combining characters.
struct Run {
    int start, ccount;
    uint32_t attr;
    CellTrueColour tc;
    std::vector<char16_t> text;
};

void draw_run(Terminal *term, const TermLine *ldata, int y, const Run &r)
{
    const TermWinVtable *vt = term->win->vt;
    if (r.text.empty())
        return;
    // The trust sigil is drawn by the window itself, never as text. It must stand alone, be two
    // columns wide and lie on a trusted line, and anything else stops the program.
    if (r.text[0] == TRUST_SIGIL_CHAR) {
        if (!ldata->trusted)
            consistency_stop("ldata->trusted");
        if (r.ccount != 1)
            consistency_stop("ccount == 1");
        if (!(r.attr & ATTR_WIDE))
            consistency_stop("attr & ATTR_WIDE");
        static const char16_t spaces[2] = {u' ', u' '};
        // Both columns are blanked first, so nothing of the earlier contents remains around the
        // sigil.
        if (vt->draw_text)
            vt->draw_text(term->win, r.start, y, spaces, 2, term->blank_cell.attr, ldata->line_attr,
                          term->blank_cell.truecolour);
        if (vt->draw_trust_sigil)
            vt->draw_trust_sigil(term->win, r.start, y);
        return;
    }
    int len = static_cast<int>(r.text.size());
    if (vt->draw_text)
        vt->draw_text(term->win, r.start, y, r.text.data(), len, r.attr, ldata->line_attr, r.tc);
    // The cursor goes on after the text, with the same text passed again so that the window can
    // draw the character under it.
    if ((r.attr & (TATTR_ACTCURS | TATTR_PASCURS)) && vt->draw_cursor)
        vt->draw_cursor(term->win, r.start, y, r.text.data(), len, r.attr, ldata->line_attr, r.tc);
}

// Without focus the cursor is passive and does not blink. With focus, a blinking cursor in its off
// phase has neither cursor flag, so draw_run skips draw_cursor.
uint32_t cursor_flags(Terminal *term)
{
    if (!term->cursor_visible)
        return 0;
    uint32_t f;
    if (!term->has_focus)
        f = TATTR_PASCURS;
    else if (term->blink_cur && !term->cursor_blink_phase)
        f = 0;
    else
        f = TATTR_ACTCURS;
    // This flag is added even in the off phase. It then draws no cursor by itself, but it still
    // makes the cell's attributes differ from its neighbours.
    if (term->wrap_pending)
        f |= TATTR_RIGHTCURS;
    return f;
}

}  // namespace

// Each row goes through three passes: work out the cells as they should look, mark those that must
// be redrawn, then group them into runs, draw these and update the display copy. The copy holds
// what was drawn, not what the terminal stores, so blinking, selection and cursor moves show up as
// ordinary changes.
void term_paint(Terminal *term)
{
    if (term->win && term->screen && !term->disptext)
        term_make_display(term);
    // The display copy is indexed with the terminal's own size below, so nothing is painted while
    // the two sizes differ.
    if (!term->win || !term->disptext || term->disp_rows != term->rows || term->disp_cols != term->cols)
        return;
    const TermWinVtable *vt = term->win->vt;
    int cols = term->cols;
    uint32_t cursor = cursor_flags(term);
    bool dbcs = term->ucsdata && term->ucsdata->font_is_dbcs;

    // The cursor's display position.
    int our_curs_y = term->curs.y - term->view_top;
    int our_curs_x = term->curs.x;
    if (our_curs_y >= 0 && our_curs_y < term->rows) {
        TermLine *cl = lineptr(term->curs.y);
        TermLine *tl = term_bidi_line(term, cl, our_curs_y);
        if (tl) {
            // Bidi reordering moves cells within the row, so the logical cursor column is mapped
            // to the one where its character is displayed.
            const int *fwd = term_bidi_forward(term, our_curs_y);
            if (fwd && our_curs_x >= 0 && our_curs_x < cols)
                our_curs_x = fwd[our_curs_x];
            // A cursor on the right half of a wide character moves to the left half, because the
            // drawing loop steps over right halves and stops the program if it finds the cursor
            // there.
            if (our_curs_x > 0 && our_curs_x < cols && tl->cells[our_curs_x].chr == WIDE_RIGHT_HALF)
                our_curs_x--;
        } else if (our_curs_x > 0 && our_curs_x < cols && cl->cells[our_curs_x].chr == WIDE_RIGHT_HALF) {
            our_curs_x--;
        }
        line_release(cl);
    }

    std::vector<TermChar> newline(static_cast<size_t>(cols));
    std::vector<char> dirty(static_cast<size_t>(cols));
    for (int i = 0; i < term->rows; i++) {
        int srow = i + term->view_top;
        TermLine *ldata = lineptr(srow);
        TermLine *tl = term_bidi_line(term, ldata, i);
        TermLine *src = tl ? tl : ldata;
        // A null map means the row is not reordered and display columns equal logical ones.
        const int *backward = tl ? term_bidi_backward(term, i) : nullptr;
        TermLine *disp = term->disptext[i];

        // The cells as they should be shown now.
        for (int j = 0; j < cols; j++) {
            const TermChar *d = &src->cells[j];
            uint32_t tattr = d->attr;
            uint32_t tchar = d->chr;
            if (!term->ansi_colour)
                tattr = (tattr & ~ATTR_COLOURS) | (ATTR_DEFFG << ATTR_FGSHIFT) | (ATTR_DEFBG << ATTR_BGSHIFT);
            // Colours 16 to 255 fall back to the default when the 256-colour mode is off, so
            // foreground 200 becomes ATTR_DEFFG. Numbers 0 to 15 and those from 256 up are kept.
            if (!term->xterm_256_colour) {
                uint32_t fg = (tattr & ATTR_FGMASK) >> ATTR_FGSHIFT;
                uint32_t bg = (tattr & ATTR_BGMASK) >> ATTR_BGSHIFT;
                if (fg >= 16 && fg < 256)
                    tattr = (tattr & ~ATTR_FGMASK) | (ATTR_DEFFG << ATTR_FGSHIFT);
                if (bg >= 16 && bg < 256)
                    tattr = (tattr & ~ATTR_BGMASK) | (ATTR_DEFBG << ATTR_BGSHIFT);
            }
            CellTrueColour tc = term->true_colour ? d->truecolour : CellTrueColour{};
            // These two markers are left untranslated because later tests compare against their
            // exact values.
            if (tchar != TRUST_SIGIL_CHAR && tchar != WIDE_RIGHT_HALF)
                tchar = term_display_char(term, tchar);
            if (j < cols - 1 && src->cells[j + 1].chr == WIDE_RIGHT_HALF)
                tattr |= ATTR_WIDE;
            // The selection is kept in logical columns, so the display column is mapped back
            // before the test.
            int scrx = backward ? backward[j] : j;
            if (selected(term, srow, scrx))
                tattr ^= ATTR_REVERSE;
            // Each reason for reversal toggles the same bit, so a selected cell on a reversed
            // screen looks normal again. A visual bell on a reversed screen cancels the reversal.
            if (term->vbell_active != term->reverse_video)
                tattr ^= ATTR_REVERSE;
            // Blinking is done here by swapping the character for a space in the off phase. The
            // attribute is then dropped, so the two phases differ only in the character, and
            // without focus the text stays visible.
            if (term->blink_real && (tattr & ATTR_BLINK)) {
                if (term->has_focus && term->text_blink_phase)
                    tchar = term->ucsdata ? term->ucsdata->line_table[' '] : ' ';
                tattr &= ~ATTR_BLINK;
            }
            const TermChar &old = disp->cells[j];
            // If the cell is otherwise unchanged, the earlier ATTR_NARROW result is reused, which
            // saves asking the window for the font width again.
            if (old.chr == tchar && ((old.attr ^ tattr) & ~(ATTR_NARROW | DISP_RUN_START)) == 0)
                tattr = (tattr & ~ATTR_NARROW) | (old.attr & ATTR_NARROW);
            else if (!(tattr & ATTR_WIDE) && vt->font_char_width &&
                     vt->font_char_width(term->win, static_cast<int>(tchar)) == 2)
                tattr |= ATTR_NARROW;
            else
                tattr &= ~ATTR_NARROW;
            // The cursor flags come last, so they play no part in the comparison that reuses
            // ATTR_NARROW.
            if (i == our_curs_y && j == our_curs_x)
                tattr |= cursor;
            newline[j] = TermChar{tchar, tattr, tc, 0};
        }

        // Cells to redraw: a change redraws the rest of the old run it fell in.
        {
            // With old runs starting at columns 4 and 10, a change at 7 marks 4 to 9. Columns 4 to
            // 6 are marked going back and the rest as the loop proceeds, until the next run start
            // clears dirtyrect.
            int laststart = 0;
            bool dirtyrect = false;
            for (int j = 0; j < cols; j++) {
                dirty[j] = 0;
                if (disp->cells[j].attr & DISP_RUN_START) {
                    laststart = j;
                    dirtyrect = false;
                }
                if (!same_cell(disp, j, newline[j], src)) {
                    if (!dirtyrect) {
                        for (int k = laststart; k < j; k++)
                            dirty[k] = 1;
                        dirtyrect = true;
                    }
                }
                if (dirtyrect)
                    dirty[j] = 1;
            }
        }

        // A changed line attribute affects the whole row, so every cell is redrawn and copied.
        bool dirty_line = disp->line_attr != ldata->line_attr;
        disp->line_attr = ldata->line_attr;
        bool dirty_run = dirty_line, last_run_dirty = false;
        unsigned cset = 0;
        Run run{0, 0, 0, CellTrueColour{}, {}};
        bool have_run = false;
        for (int j = 0; j < cols; j++) {
            const TermChar *d = &src->cells[j];
            uint32_t tattr = newline[j].attr;
            uint32_t tchar = newline[j].chr;
            bool changed = dirty[j] != 0;
            // A cell that turns wide or stops being wide makes the rest of the row dirty from here
            // on.
            if ((disp->cells[j].attr ^ tattr) & ATTR_WIDE)
                dirty_line = true;

            bool break_run = !have_run || tattr != run.attr || !tc_equal(newline[j].truecolour, run.tc) ||
                             char_class(tchar) != cset;
            // A cell with combining characters is drawn alone, so the text after it starts at its
            // own column.
            if (d->next_combining || (j > 0 && src->cells[j - 1].next_combining))
                break_run = true;
            if (is_scanline(tchar) || (j > 0 && is_scanline(newline[j - 1].chr)))
                break_run = true;
            if (is_regional(tchar) || (j > 0 && is_regional(newline[j - 1].chr)))
                break_run = true;
            if (tchar == TRUST_SIGIL_CHAR ||
                (j >= 2 && newline[j - 1].chr == WIDE_RIGHT_HALF && newline[j - 2].chr == TRUST_SIGIL_CHAR))
                break_run = true;
            // Unchanged cells each get a run of their own, which is then not drawn. A changed cell
            // after such a run starts a new one, while changed cells with equal attributes keep
            // joining: dirty cells 4 to 9 can go out as a single run.
            if (!dbcs && !dirty_line) {
                if (!changed)
                    break_run = true;
                else if (!dirty_run && run.ccount == 1)
                    break_run = true;
            }
            if (break_run) {
                // The previous run is complete only now, so it is drawn before its fields are
                // reused.
                if ((dirty_run || last_run_dirty) && run.ccount > 0)
                    draw_run(term, ldata, i, run);
                run.start = j;
                run.ccount = 0;
                run.text.clear();
                run.attr = tattr;
                run.tc = newline[j].truecolour;
                cset = char_class(tchar);
                have_run = true;
                // With a double-byte font, the run after a dirty one is drawn as well when it ends
                // at a break.
                if (dbcs)
                    last_run_dirty = dirty_run;
                dirty_run = dirty_line;
            }

            bool do_copy = changed || dirty_line;
            if (do_copy)
                dirty_run = true;
            put_utf16(run.text, tchar);
            run.ccount++;
            if (d->next_combining) {
                uint32_t first_comb = 0;
                for (int k = 0, n = line_combining_count(src, j); k < n; k++) {
                    uint32_t cc = term_display_char(term, line_combining_char(src, j, k));
                    if (k == 0)
                        first_comb = cc;
                    put_utf16(run.text, cc);
                }
                run.attr |= TATTR_COMBINING;
                // A flag is stored as one regional indicator with the other combined onto it, and
                // the pair needs two columns.
                if (is_regional(tchar) && is_regional(first_comb))
                    run.attr |= ATTR_WIDE;
            }
            if (do_copy) {
                // The cell is copied first, then its character, attributes and colour are replaced
                // by the values shown, because the next paint compares against those.
                line_set_cell(disp, j, d);  // with its combining characters
                disp->cells[j].chr = tchar;
                disp->cells[j].attr = tattr;
                disp->cells[j].truecolour = newline[j].truecolour;
                // The run start is remembered for the next paint, which uses it to find how far
                // back a change must be redrawn.
                if (run.start == j)
                    disp->cells[j].attr |= DISP_RUN_START;
            }
            if (tattr & ATTR_WIDE) {
                // The right half is consumed here and adds no text. Its copy takes the computed
                // attributes too, otherwise the next paint would see a difference.
                if (++j < cols) {
                    if (i == our_curs_y && j == our_curs_x)
                        consistency_stop("!(i == our_curs_y && j == our_curs_x)");
                    if (dirty[j])
                        dirty_run = true;
                    TermChar h = src->cells[j];
                    h.next_combining = 0;
                    h.attr = newline[j].attr;
                    h.truecolour = newline[j].truecolour;
                    line_set_cell(disp, j, &h);
                }
            }
        }
        // No break follows the last run of a row, so it is drawn here.
        if (dirty_run && run.ccount > 0)
            draw_run(term, ldata, i, run);
        // The line is released only after the last draw, since draw_run reads its attributes.
        line_release(ldata);
    }
}
