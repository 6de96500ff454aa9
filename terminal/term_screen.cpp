// Screen operations: writing, cursor movement, scrolling, erasing, inserting, saving the
// cursor, switching screens and the power-on state.
#include <cstring>
#include <utility>

#include "terminal/term_fill.h"
#include "terminal/term_width.h"
#include "terminal/terminal.h"
#include "utils/memory.h"

// Changes the screen's lines and the cursor in answer to output. Text comes in through a general
// path for one character and a fast path for runs of width one, which hands the hard cases back to
// the general one. Both wrap through term_newline_step, which scrolls at the bottom margin;
// scrolling may move lines into the scrollback and recycles their storage, so a line pointer must
// be fetched again after it. Ranges are half-open pairs of positions, and changes to cells are
// checked against the selection and against wide characters cut in two.
static bool pos_lt(TermPos a, TermPos b)
{
    return a.y < b.y || (a.y == b.y && a.x < b.x);
}

// Column cols is a position of its own, standing for the end of the line. With 80 columns, (3,79)
// is followed by (3,80) and then by (4,0); term_erase relies on the extra stop to reset line
// attributes.
static TermPos pos_inc(Terminal *term, TermPos p)
{
    if (p.x == term->cols)
        return TermPos{p.y + 1, 0};
    return TermPos{p.y, p.x + 1};
}

void term_deselect(Terminal *term)
{
    term->selstate = SEL_NONE;
    term->selstart = term->selend = TermPos{0, 0};
}

// Drops the selection when it overlaps from..to, where to is not included. Ranges that only touch
// leave it alone, and so does a selection whose start is not before its end.
void term_check_selection(Terminal *term, TermPos from, TermPos to)
{
    if (term->selstate == SEL_NONE || !pos_lt(term->selstart, term->selend))
        return;
    if (pos_lt(from, term->selend) && pos_lt(term->selstart, to))
        term_deselect(term);
}

// Scrolls only from the bottom margin itself. A cursor below the margin moves down to the last row
// and then stays there without scrolling.
void term_newline_step(Terminal *term)
{
    if (term->curs.y == term->margin_bottom)
        term_scroll_region(term, term->margin_top, term->margin_bottom, 1, true);
    else if (term->curs.y < term->rows - 1)
        term->curs.y++;
}

static int char_width_of(Terminal *term, uint32_t c)
{
    // These values are not characters of their own (high surrogates in Unicode), so the width
    // table is not asked.
    if (c >= 0xD800 && c < 0xDC00)
        return 1;
    return term_char_width(term->cjk_ambig_wide, c);
}

static void set_cell(Terminal *term, TermLine *line, int x, uint32_t chr, uint32_t attr)
{
    line_clear_combining(line, x);
    line->cells[x].chr = chr;
    line->cells[x].attr = attr;
    line->cells[x].truecolour = term->cur_truecolour;
}

// term_fix_wide_boundary on a line already fetched and trust-checked.
static void fix_boundary_line(Terminal *term, TermLine *line, int x)
{
    if (x < 1 || x > term->cols)
        return;
    // cells[x] does not exist here. At the right edge a new cut means that the last cell is no
    // longer the filler of a wrapped wide character.
    if (x >= line->cols) {
        if (x == term->cols)
            line->line_attr &= ~LINE_WRAPPED_GAP;
        return;
    }
    if (line->cells[x].chr == WIDE_RIGHT_HALF) {
        line_clear_combining(line, x - 1);
        line_clear_combining(line, x);
        line->cells[x - 1].chr = BLANK_CHR;
        line->cells[x] = line->cells[x - 1];
    }
}

void term_write_char(Terminal *term, uint32_t c)
{
    TermLine *line = term_screen_line(term, term->curs.y, __LINE__);
    int width = char_width_of(term, c);
    // The wrap put off by the previous character happens now. A combining character has width 0
    // and does not set it off, since it belongs to the cell already written. The flag goes on the
    // old line before the scroll, so that it travels with the text into the scrollback.
    if (term->wrap_pending && term->wrap && width > 0) {
        line->line_attr |= LINE_WRAPPED;
        term_newline_step(term);
        term->curs.x = 0;
        term->wrap_pending = false;
        line = term_screen_line(term, term->curs.y, __LINE__);
    }
    if (term->insert_mode && width > 0)
        term_insert_chars(term, width);
    term_check_selection(term, term->curs, TermPos{term->curs.y, term->curs.x + 1});
    if (term->logctx && ((c >= 0xD800 && c < 0xDC00) || c < 256))
        term->logctx->vt->traffic(term->logctx, static_cast<unsigned char>(c & 0xFF), LGTYP_ASCII);
    term_check_line_trust(term, line);
    // A trusted line gives up its last three columns: with 80 columns, text wraps after column 76.
    // At least one column stays usable in a very narrow terminal.
    int usable = line->trusted ? term->cols - 3 : term->cols;
    if (usable < 1)
        usable = 1;
    if (term->curs.x >= term->cols)
        term->curs.x = term->cols - 1;

    // Two halves do not fit at the last usable column. Without wrapping, or with a single usable
    // column where the next line would offer no more room, the replacement character of width one
    // is written instead.
    if (width == 2 && term->curs.x >= usable - 1 && (usable < 2 || !term->wrap)) {
        c = 0xFFFD;
        width = 1;
    }
    if (width == 2) {
        int x = term->curs.x;
        // The new character covers x and x+1, so an old wide character can be cut at either outer
        // edge.
        fix_boundary_line(term, line, x);
        fix_boundary_line(term, line, x + 2);
        // No room for both halves: the last cell becomes a filler, the flags record that the text
        // goes on and that the cell is no part of it, and the character starts the next line. The
        // edges are mended again because the line is a different one.
        if (x >= usable - 1) {
            line_set_cell(line, x, &term->erase_cell);
            line->line_attr |= LINE_WRAPPED | LINE_WRAPPED_GAP;
            term_newline_step(term);
            term->curs.x = x = 0;
            line = term_screen_line(term, term->curs.y, __LINE__);
            term_check_line_trust(term, line);
            fix_boundary_line(term, line, x);
            fix_boundary_line(term, line, x + 2);
        }
        set_cell(term, line, x, c, term->cur_attr | ATTR_WIDE);
        set_cell(term, line, x + 1, WIDE_RIGHT_HALF, term->cur_attr);
        term->curs.x += 2;
    } else if (width == 1) {
        int x = term->curs.x;
        fix_boundary_line(term, line, x);
        fix_boundary_line(term, line, x + 1);
        set_cell(term, line, x, c, term->cur_attr);
        term->curs.x++;
    } else if (width == 0) {
        // In column 0 there is no cell before the cursor to combine with, so the character is
        // dropped.
        if (term->curs.x == 0)
            return;
        // Normally the last character is left of the cursor: written in column 4, it leaves the
        // cursor at 5. With a wrap pending the cursor still stands on it. Marks for a wide
        // character go to its left half.
        int x = term->wrap_pending ? term->curs.x : term->curs.x - 1;
        if (x > 0 && line->cells[x].chr == WIDE_RIGHT_HALF)
            x--;
        line_add_combining(line, x, c);
    } else {
        return;
    }
    // The cursor stays on the last usable column and the wrap waits for the next character, so a
    // line filled exactly does not scroll yet. VT52 mode wraps at once. With wrapping off, the
    // next character overwrites this cell.
    if (term->curs.x >= usable) {
        term->curs.x = usable - 1;
        if (term->wrap) {
            if (term->vt52_mode) {
                line->line_attr |= LINE_WRAPPED;
                term_newline_step(term);
                term->curs.x = 0;
            } else {
                term->wrap_pending = true;
            }
        }
    }
    term_note_display_event(term);
}

// Writes n characters of width one, chr(k) being the k-th.
template <class Chr>
static void write_run(Terminal *term, Chr chr, size_t n)
{
    // The fast path looks at neither insert_mode, the selection nor the log, unlike
    // term_write_char, so a caller has to settle those first.
    bool wrote = false;
    size_t i = 0;
    while (i < n) {
        // A pending wrap, and lines with combining characters, take the general path.
        if (term->wrap_pending) {
            term_write_char(term, chr(i++));
            continue;
        }
        TermLine *line = term_screen_line(term, term->curs.y, __LINE__);
        term_check_line_trust(term, line);
        if (line->capacity != line->cols) {
            term_write_char(term, chr(i++));
            continue;
        }
        int usable = line->trusted ? term->cols - 3 : term->cols;
        if (usable < 1)
            usable = 1;
        if (term->curs.x >= term->cols)
            term->curs.x = term->cols - 1;
        int x = term->curs.x;
        // Only the last cell written can reach the usable edge.
        size_t m = x < usable ? static_cast<size_t>(usable - x) : 1;
        if (m > n - i)
            m = n - i;
        int end = x + static_cast<int>(m);
        // Only the two ends can split a wide character, as those inside are overwritten whole.
        fix_boundary_line(term, line, x);
        fix_boundary_line(term, line, end);
        TermChar proto{0, term->cur_attr, term->cur_truecolour, 0};
        cells_fill_chars(line->cells + x, static_cast<int>(m), proto, [&chr, i](int k) { return chr(i + k); });
        i += m;
        // term_write_char reports its own changes, so only the batches need the single event at
        // the end.
        wrote = true;
        term->curs.x = end;
        if (end >= usable) {
            term->curs.x = usable - 1;
            if (term->wrap) {
                if (term->vt52_mode) {
                    line->line_attr |= LINE_WRAPPED;
                    term_newline_step(term);
                    term->curs.x = 0;
                } else {
                    term->wrap_pending = true;
                }
            }
        }
    }
    if (wrote)
        term_note_display_event(term);
}

// Offers the cells right of the cursor for direct writing, or returns false when the general path
// must run. The writer keeps a bare pointer into the line, so the line must not be resized or
// scrolled before the writer is closed.
bool term_cell_writer_open(Terminal *term, TermCellWriter *w)
{
    if (term->wrap_pending)
        return false;
    // A direct lookup, so that a missing line only refuses the writer, where term_screen_line
    // would stop the program.
    auto *line = static_cast<TermLine *>(index234(term->screen, term->curs.y));
    if (!line || line->cols < term->cols || line->trusted != term->current_trust ||
        line->capacity != line->cols)
        return false;
    int usable = line->trusted ? term->cols - 3 : term->cols;
    // The cell at the usable edge takes the general path, which wraps. So does a cell before
    // a right half, where the writing would stop needing its left half's old content
    // (term_cell_writer_room).
    int x = term->curs.x, limit = usable - 1;
    if (x >= limit || line->cells[x].chr == WIDE_RIGHT_HALF)
        return false;
    *w = TermCellWriter{.cells = line->cells, .start = x, .x = x, .limit = limit};
    return true;
}

void term_cell_writer_close(Terminal *term, const TermCellWriter *w)
{
    // Nothing was written, so the cursor stays and no display event is due.
    if (w->x == w->start)
        return;
    term->curs.x = w->x;
    term_note_display_event(term);
}

void term_write_run(Terminal *term, const uint32_t *chars, size_t n)
{
    write_run(term, [chars](size_t k) { return chars[k]; }, n);
}

void term_write_tagged(Terminal *term, const unsigned char *bytes, size_t n, uint32_t tag)
{
    write_run(term, [bytes, tag](size_t k) { return tag + bytes[k]; }, n);
}

// With clip 0 the margins are ignored. Clip 1 stops the cursor at a margin only when it comes from
// the inner side, and clip 2 does so from anywhere. With margin_top 5 and target row 2, clip 1
// gives 5 from row 7 but 2 from row 3, while clip 2 gives 5 from both.
void term_move_cursor(Terminal *term, int x, int y, int clip)
{
    if (x < 0)
        x = 0;
    if (x >= term->cols)
        x = term->cols - 1;
    if (clip) {
        if (y < term->margin_top && (term->curs.y >= term->margin_top || clip == 2))
            y = term->margin_top;
        if (y > term->margin_bottom && (term->curs.y <= term->margin_bottom || clip == 2))
            y = term->margin_bottom;
    }
    if (y < 0)
        y = 0;
    if (y >= term->rows)
        y = term->rows - 1;
    term->curs.x = x;
    term->curs.y = y;
    term->wrap_pending = false;
    term_note_display_event(term);
}

static void blank_line(Terminal *term, TermLine *line)
{
    line_resize(term, line, term->cols);
    if (line->capacity == line->cols) {
        // No combining characters to free.
        cells_fill(line->cells, line->cols, term->erase_cell);
    } else {
        for (int i = 0; i < line->cols; i++)
            line_set_cell(line, i, &term->erase_cell);
    }
    line->line_attr = 0;
}

// A positive count moves text up, a negative one down. Each step takes the line leaving the
// region, blanks it and puts it back at the other end, so the number of screen lines never
// changes.
void term_scroll_region(Terminal *term, int top, int bottom, int lines, bool sb)
{
    if (top < 0 || bottom >= term->rows || top > bottom)
        return;
    // Only lines leaving the top of the main screen are history; those of the alternate screen or
    // of a region further down are lost.
    sb = sb && top == 0 && !term->alt_active;
    int limit = bottom - top + 1;
    // After as many steps as the region has rows it is blank, so a larger count changes nothing
    // more: rows 0 to 23 with a count of 100 scroll 24 times.
    if (lines > limit)
        lines = limit;
    if (lines < -limit)
        lines = -limit;
    bool have_sel = term->selstate != SEL_NONE;
    if (lines < 0) {
        for (int n = 0; n < -lines; n++) {
            TermLine *line = static_cast<TermLine *>(delpos234(term->screen, bottom));
            blank_line(term, line);
            addpos234(term->screen, line, top);
            for (TermPos *p : {&term->selstart, &term->selend}) {
                if (p->y >= top && p->y <= bottom) {
                    p->y++;
                    if (p->y > bottom)
                        *p = TermPos{bottom + 1, 0};
                }
            }
        }
    } else {
        for (int n = 0; n < lines; n++) {
            TermLine *line = static_cast<TermLine *>(delpos234(term->screen, top));
            if (sb && term->scrollback_limit > 0) {
                CompressedLine *oldest = nullptr;
                // A full scrollback gives up its oldest line, which is passed on to
                // line_compress_into. Otherwise the history grows by one.
                if (count234(term->scrollback) >= term->scrollback_limit)
                    oldest = static_cast<CompressedLine *>(delpos234(term->scrollback, 0));
                else
                    term->tempsblines++;
                // Must come before blank_line, which wipes the text.
                CompressedLine *cl = line_compress_into(line, oldest);
                addpos234(term->scrollback, cl, count234(term->scrollback));
                // A view scrolled back moves along with its text, so output does not shift what
                // the user reads. At 0 the view follows the output, and at the limit it can go
                // back no further.
                if (term->view_top > -term->scrollback_limit && term->view_top < 0)
                    term->view_top--;
                term->scrollbar_dirty = true;
            }
            blank_line(term, line);
            line->trusted = false;
            addpos234(term->screen, line, bottom);
            if (have_sel) {
                // The selection follows its text into the scrollback: with a limit of 200, row 0
                // becomes -1, and an end that would pass row -200 stays at its start.
                int topp = sb && term->scrollback_limit > 0 ? -term->scrollback_limit : top;
                for (TermPos *p : {&term->selstart, &term->selend, &term->selanchor}) {
                    if (p->y >= topp && p->y <= bottom) {
                        p->y--;
                        if (p->y < topp)
                            *p = TermPos{topp, 0};
                    }
                }
            }
        }
    }
    term_note_display_event(term);
}

void term_erase(Terminal *term, bool line_only, bool from_start, bool to_end)
{
    TermPos start = line_only ? TermPos{term->curs.y, 0} : TermPos{0, 0};
    TermPos end = line_only ? TermPos{term->curs.y + 1, 0} : TermPos{term->rows, 0};
    if (!from_start) {
        start = term->curs;
        // The cursor still stands on the character just written, though the logical position is
        // after it. Starting one further on spares that character.
        if (term->wrap_pending)
            start = pos_inc(term, start);
    }
    // The end is not included, so one step past the cursor makes the cursor's own cell go too.
    if (!to_end)
        end = pos_inc(term, term->curs);
    if (!from_start && start.y < term->rows)
        term_fix_wide_boundary(term, start.x, start.y);
    if (!to_end && end.y < term->rows)
        term_fix_wide_boundary(term, end.x, end.y);
    term_check_selection(term, start, end);

    // Set when whole lines go from the top left corner on, which includes an erase from a cursor
    // at 0,0 to the end.
    bool from_top = false;
    if (start.y == 0 && start.x == 0) {
        if (end.y == term->rows && end.x == 0)
            term_invalidate(term);
        if (!line_only && end.x == 0)
            from_top = true;
    }
    if (from_top && term->erase_to_scrollback) {
        // Trailing blank rows are not pushed into the scrollback: with row 9 the last used one,
        // end.y becomes 10 and ten lines scroll. On a blank screen it becomes 0 and nothing
        // scrolls.
        if (end.y == term->rows)
            end.y = term_last_used_row(term, term->screen) + 1;
        if (end.y > 0)
            term_scroll_region(term, 0, end.y - 1, end.y, true);
    } else {
        TermPos p = start;
        while (pos_lt(p, end) && p.y < term->rows) {
            TermLine *line = term_screen_line(term, p.y, __LINE__);
            term_check_line_trust(term, line);
            line_resize(term, line, term->cols);
            // The stop at column cols resets the line's attributes. An erase up to a cursor in the
            // last column ends just before it, so the line keeps its wrap flags. A line erase
            // clears those flags but no other attribute.
            if (p.x >= term->cols) {
                if (line_only)
                    line->line_attr &= ~(LINE_WRAPPED | LINE_WRAPPED_GAP);
                else
                    line->line_attr = 0;
                p = TermPos{p.y + 1, 0};
                continue;
            }
            line_set_cell(line, p.x, &term->erase_cell);
            p.x++;
        }
    }
    if (from_top && !term->alt_active)
        term->tempsblines = 0;
    term_note_display_event(term);
}

// Inserts n blanks at the cursor, or deletes -n cells when n is negative. The count is cut to what
// is left of the line.
void term_insert_chars(Terminal *term, int n)
{
    int x = term->curs.x, y = term->curs.y;
    int m = n < 0 ? -n : n;
    if (m > term->cols - x)
        m = term->cols - x;
    if (m <= 0)
        return;
    if (term->selstate != SEL_NONE && pos_lt(term->curs, term->selend) &&
        pos_lt(term->selstart, TermPos{y, term->cols})) {
        TermPos lo = n < 0 ? TermPos{y, x + m} : TermPos{y, x};
        TermPos hi = n < 0 ? TermPos{y, term->cols} : TermPos{y, term->cols - m};
        // A selection wholly inside the moving cells moves along. With 80 columns and 3 cells
        // inserted at 10, columns 20 to 25 become 23 to 28, but a selection ending after 77 would
        // lose cells and is dropped.
        if (!pos_lt(term->selstart, lo) && !pos_lt(hi, term->selend)) {
            int d = n < 0 ? -m : m;
            term->selstart.x += d;
            term->selend.x += d;
        } else {
            term_deselect(term);
        }
    }
    term_fix_wide_boundary(term, x, y);
    if (n < 0)
        term_fix_wide_boundary(term, x + m, y);
    TermLine *line = term_screen_line(term, y, __LINE__);
    term_check_line_trust(term, line);
    line_resize(term, line, term->cols);
    if (n < 0) {
        // Copies from left to right, and the insertion below from right to left, so that each cell
        // is read before it is overwritten.
        for (int j = x; j + m < term->cols; j++)
            line_move_cell(line, j, j + m);
        for (int j = term->cols - m; j < term->cols; j++)
            line_set_cell(line, j, &term->erase_cell);
    } else {
        for (int j = term->cols - 1; j >= x + m; j--)
            line_move_cell(line, j, j - m);
        for (int j = x; j < x + m; j++)
            line_set_cell(line, j, &term->erase_cell);
    }
}

void term_save_cursor(Terminal *term, bool save)
{
    TermSavedCursor &s = term->saved;
    if (save) {
        s.pos = term->curs;
        s.attr = term->cur_attr;
        s.truecolour = term->cur_truecolour;
        s.utf8_mode = term->utf8_mode;
        s.wrap_pending = term->wrap_pending;
        s.active_charset = term->active_charset;
        s.charset_kind = term->charset_kind[term->active_charset];
        s.sco_acs = term->sco_acs;
        return;
    }
    // The terminal may have shrunk since the save, so the position is brought back inside it.
    term->curs = s.pos;
    if (term->curs.x >= term->cols)
        term->curs.x = term->cols - 1;
    if (term->curs.y >= term->rows)
        term->curs.y = term->rows - 1;
    if (term->curs.x < 0)
        term->curs.x = 0;
    if (term->curs.y < 0)
        term->curs.y = 0;
    term->cur_attr = s.attr;
    term->cur_truecolour = s.truecolour;
    term->utf8_mode = s.utf8_mode;
    // A pending wrap makes sense only in the last column, which the restored cursor may no longer
    // be in.
    term->wrap_pending = s.wrap_pending && term->curs.x == term->cols - 1;
    term->active_charset = s.active_charset & 1;
    term->charset_kind[term->active_charset] = s.charset_kind;
    term->sco_acs = s.sco_acs;
    term_recompute_erase_cell(term);
    term_note_display_event(term);
}

// Colours and charset kinds are not part of this state, so they carry over when the screens
// change. A field added here must be added to apply_state too.
static TermScreenState gather_state(Terminal *term)
{
    TermScreenState s;
    s.curs = term->curs;
    s.wrap_pending = term->wrap_pending;
    s.insert_mode = term->insert_mode;
    s.origin_mode = term->origin_mode;
    s.wrap = term->wrap;
    s.active_charset = term->active_charset;
    s.sco_acs = term->sco_acs;
    s.utf8_mode = term->utf8_mode;
    s.margin_top = term->margin_top;
    s.margin_bottom = term->margin_bottom;
    s.saved = term->saved;
    return s;
}

static void apply_state(Terminal *term, const TermScreenState &s)
{
    term->curs = s.curs;
    term->wrap_pending = s.wrap_pending;
    term->insert_mode = s.insert_mode;
    term->origin_mode = s.origin_mode;
    term->wrap = s.wrap;
    term->active_charset = s.active_charset;
    term->sco_acs = s.sco_acs;
    term->utf8_mode = s.utf8_mode;
    term->margin_top = s.margin_top;
    term->margin_bottom = s.margin_bottom;
    term->saved = s.saved;
}

void term_swap_screen(Terminal *term, int which, bool reset, bool keep_cursor)
{
    // Only a switch to the alternate screen can clear it; this holds even when it is already
    // showing, as the erase stands outside the test below.
    if (which != 1)
        reset = false;
    if (which != term->alt_active) {
        if (term->alt_active && term->erase_to_scrollback && term->view_top < 0) {
            // The hidden screen's rows drop out of the history, so a view at -12 with 10 such rows
            // moves to -2. This has to use the old alt_sblines, before the swap recomputes it.
            term->view_top += term->alt_sblines;
            if (term->view_top > 0)
                term->view_top = 0;
        }
        term->alt_active = which;
        std::swap(term->screen, term->alternate_screen);
        term->alt_sblines = term->alternate_screen
                                ? term_last_used_row(term, term->alternate_screen) + 1
                                : 0;
        TermScreenState cur = gather_state(term);
        // With reset the new screen goes on with the current state, and a copy waits for the way
        // back. Otherwise the two states change places, keep_cursor leaving the cursor where it
        // is.
        if (reset) {
            term->alt_state = cur;
        } else if (keep_cursor) {
            TermScreenState other = term->alt_state;
            other.curs = cur.curs;
            term->alt_state = cur;
            apply_state(term, other);
        } else {
            TermScreenState other = term->alt_state;
            term->alt_state = cur;
            apply_state(term, other);
        }
        if (which == 1 && term->erase_to_scrollback && term->view_top < 0) {
            term->view_top -= term->alt_sblines;
            int lim = -term_scrollback_count(term);
            if (term->view_top < lim)
                term->view_top = lim;
        }
    }
    if (reset && term->screen)
        term_erase(term, false, true, true);
    term_note_display_event(term);
}

static void reset_tabs(Terminal *term)
{
    for (int i = 0; i < term->tab_stops_len; i++)
        term->tab_stops[i] = (i % 8 == 0);
}

// Resets the live state and alt_state alike, since a later screen switch would otherwise bring the
// old modes back.
void term_power_on(Terminal *term, bool clear)
{
    Conf *conf = term->conf;
    TermPos zero{0, 0};
    int bottom = term->rows > 0 ? term->rows - 1 : 0;
    term->curs = term->saved.pos = zero;
    term->alt_state.curs = term->alt_state.saved.pos = zero;
    term->margin_top = term->alt_state.margin_top = 0;
    term->margin_bottom = term->alt_state.margin_bottom = bottom;
    reset_tabs(term);

    term->origin_mode = term->alt_state.origin_mode = conf_get_bool(conf, CONF_DECOriginMode);
    term->wrap = term->alt_state.wrap = conf_get_bool(conf, CONF_AutoWrapMode);
    term->insert_mode = term->alt_state.insert_mode = false;
    term->wrap_pending = term->alt_state.wrap_pending = false;
    term->saved.wrap_pending = term->alt_state.saved.wrap_pending = false;
    term->charset_kind[0] = term->charset_kind[1] = CHARSET_LINE;
    term->saved.charset_kind = term->alt_state.saved.charset_kind = CHARSET_LINE;
    term->active_charset = term->alt_state.active_charset = 0;
    term->saved.active_charset = term->alt_state.saved.active_charset = 0;
    term->utf8_mode = term->alt_state.utf8_mode = false;
    term->saved.utf8_mode = term->alt_state.saved.utf8_mode = false;
    term->sco_acs = term->alt_state.sco_acs = 0;
    term->saved.sco_acs = term->alt_state.saved.sco_acs = 0;
    term->utf8_decoder = TermUtf8Decoder{};

    term->default_attr = term->cur_attr = ATTR_DEFAULT;
    term->saved.attr = term->alt_state.saved.attr = ATTR_DEFAULT;
    term->cur_truecolour = term->saved.truecolour = term->alt_state.saved.truecolour = CellTrueColour{};
    term->reverse_video = false;
    term->vbell_active = false;
    term->cursor_visible = true;
    term->cursor_big = false;
    // A reset also leaves VT52 mode and restores the conformance level and the DA answer.
    term->vt52_mode = false;
    term->vt52_bold = false;
    term->conformance = 0xFFFF;
    strcpy(term->da_reply, "\x1b[?6c");

    term->app_cursor_keys = conf_get_bool(conf, CONF_ApplicationCursorKeys);
    term->app_keypad = conf_get_bool(conf, CONF_ApplicationKeypad);
    term->use_bce = conf_get_bool(conf, CONF_BCE);
    term->blink_real = conf_get_bool(conf, CONF_BlinkText);
    // Must precede the erasing below, which fills both screens with this cell.
    term->erase_cell = term->blank_cell;
    if (!term->screen)
        term->alt_active = 0;
    term_print_finish(term);

    term->mouse_mode = 0;
    term->mouse_sgr = term->mouse_urxvt = false;
    if (term->win && term->win->vt->set_raw_mouse_mode)
        term->win->vt->set_raw_mouse_mode(term->win, false);
    term->win_pointer_pending = true;
    term->bracketed_paste = false;
    term->srm_local_echo = false;
    memcpy(term->wordness, term->conf_tables.wordness, sizeof(term->wordness));

    if (term->screen) {
        // Visits the alternate screen just to clear it, then returns. The main screen keeps its
        // text unless clear is set.
        term_swap_screen(term, 1, false, false);
        term_erase(term, false, true, true);
        term_swap_screen(term, 0, false, false);
        term_note_display_event(term);
        if (clear)
            term_erase(term, false, true, true);
        // The cursor goes below the text that was kept. On a full screen of 24 rows y would be 24,
        // so one line scrolls off and the cursor takes row 23. After a clear y is 0.
        int y = term_last_used_row(term, term->screen) + 1;
        if (y >= term->rows) {
            term_scroll_region(term, 0, term->rows - 1, 1, true);
            y = term->rows - 1;
        }
        term->curs.y = y;
    } else {
        term->curs.y = 0;
    }
    term->curs.x = 0;
    term_schedule_text_blink(term);
    term_schedule_cursor_blink(term);
    term_schedule_update(term);
}
