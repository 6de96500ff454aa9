// Mouse selection (character, word and line modes, lexical and rectangular), mouse reports to
// the host, and scrolling the view.
#include <cstdio>

#include "terminal/terminal.h"

namespace {

// Turns mouse events into selections, pastes or reports to the host, and moves the view over the
// scrollback. term_mouse is the entry: it either hands the event to mouse_report or maps the
// pointer to a source cell for selection_event. That steps selstate from none through about-to and
// dragging to selected, and rebuilds selstart and selend from the fixed selanchor and the pointer.
// sel_spread then widens lexical ends by character, word or line, using the classes of
// term_char_class. Rows count from 0 at the top of the screen and are negative in the scrollback.
struct WordRange {
    uint32_t from, to;
    int cls;
};

// The first range that holds a character decides, so the order matters where ranges overlap.
// 0x2074 lies in 0x2070-0x207F and also in 0x200B-0x27FF; it gets class 2 only because the
// narrower range comes first.
const WordRange wordness_ranges[] = {
    {0x80, 0xA0, 0},       {0xA1, 0xBF, 1},       {0xD7, 0xD7, 1},       {0xF7, 0xF7, 1},
    {0x37E, 0x37E, 1},     {0x387, 0x387, 1},     {0x55A, 0x55F, 1},     {0x589, 0x589, 1},
    {0x700, 0x70D, 1},     {0x104A, 0x104F, 1},   {0x10FB, 0x10FB, 1},   {0x1361, 0x1368, 1},
    {0x166D, 0x166E, 1},   {0x17D4, 0x17DC, 1},   {0x1800, 0x180A, 1},   {0x2000, 0x200A, 0},
    {0x2070, 0x207F, 2},   {0x2080, 0x208F, 2},   {0x200B, 0x27FF, 1},   {0x3000, 0x3000, 0},
    {0x3001, 0x3020, 1},   {0x303F, 0x309F, 3},   {0x30A0, 0x30FF, 3},   {0x3300, 0x9FFF, 3},
    {0xAC00, 0xD7A3, 3},   {0xF900, 0xFAFF, 3},   {0xFE30, 0xFE6B, 1},   {0xFF00, 0xFF0F, 1},
    {0xFF1A, 0xFF20, 1},   {0xFF3B, 0xFF40, 1},   {0xFF5B, 0xFF64, 1},   {0xFFF0, 0xFFFF, 0},
};

// Reading order: the row decides, and the column only within one row.
bool pos_lt(TermPos a, TermPos b)
{
    return a.y < b.y || (a.y == b.y && a.x < b.x);
}

bool pos_eq(TermPos a, TermPos b)
{
    return a.y == b.y && a.x == b.x;
}

// One past an inclusive end: the next column, or the start of the next row after the last.
TermPos exclusive_end(Terminal *term, TermPos p)
{
    if (p.x >= term->cols - 1)
        return TermPos{p.y + 1, 0};
    return TermPos{p.y, p.x + 1};
}

// The row number of the oldest scrollback line: -100 with 100 lines stored, 0 with none.
int sb_top(Terminal *term)
{
    return -term_scrollback_count(term);
}

// Resolves a character tagged as a direct OEM or font byte through the matching table; other
// values pass unchanged.
uint32_t direct_byte(Terminal *term, uint32_t u)
{
    if ((u & 0xFF00) != CHARSET_OEM_DIRECT && (u & 0xFF00) != CHARSET_FONT_DIRECT)
        return u;
    unsigned b = u & 0xFF;
    if (b < 0x80)
        return b;  // ASCII in every code page
    uint32_t v = (u & 0xFF00) == CHARSET_OEM_DIRECT ? term->ucsdata->oem_table[b] : term->ucsdata->font_table[b];
    // A table entry that is itself in the 0xD800-0xDFFF range is no character to classify, so the
    // plain byte stands in for it.
    return v >= 0xD800 && v < 0xE000 ? b : v;
}

// Gives the Unicode value by which a cell's character is classed. Tagged codes keep the character
// set in the high byte and the character's byte in the low one, so BLANK_CHR, 0xD820, is byte 0x20
// under tag 0xD800.
uint32_t class_unicode(Terminal *term, uint32_t c)
{
    if (c >= 0xD800 && c < 0xDE00 && term->ucsdata) {
        unsigned b = c & 0xFF;
        uint32_t u;
        switch (c & 0xFF00) {
        case CHARSET_VT100: u = term->rawcnp ? term->ucsdata->line_table[b] : term->ucsdata->vt100_table[b]; break;
        case CHARSET_SCO: u = term->ucsdata->sco_table[b]; break;
        case CHARSET_OEM_DIRECT:
        case CHARSET_FONT_DIRECT: u = c; break;
        default: u = term->ucsdata->line_table[b]; break;
        }
        // The tables may yield a direct OEM or font code in turn, which takes this second lookup
        // to become a character.
        return direct_byte(term, u);
    }
    return c;
}

int cell_class(Terminal *term, const TermLine *line, int x)
{
    // The right half of a wide character has no class of its own and takes that of the cell to its
    // left, so a word is not split inside a wide character.
    if (x > 0 && line->cells[x].chr == WIDE_RIGHT_HALF)
        x--;
    return term_char_class(term, line->cells[x].chr);
}

// Moves a selection end outwards to the edge of its character, word or line.
TermPos sel_spread_half(Terminal *term, TermPos p, int dir)
{
    // One line is held at a time in ldata. A neighbour is fetched before the held line is
    // released, and whichever of the two is not kept is released, so the release at the end
    // matches the line held last.
    TermLine *ldata = lineptr(p.y);
    switch (term->selmode) {
    case SELMODE_CHAR:
        // On a line that does not wrap, the area after the text counts as one unit with the line's
        // end. With "abc" in 80 columns, end is 3: a start at column 10 moves back to 3 and an end
        // at column 10 moves on to 79, which exclusive_end turns into the next row. A wrapped line
        // continues below, so its ends stay put.
        if (!(ldata->line_attr & LINE_WRAPPED)) {
            int end = term_line_content_end(term, ldata);
            // A blank that carries combining characters shows something and therefore ends the
            // trimming.
            while (end > 0 && (ldata->cells[end - 1].chr == BLANK_CHR || ldata->cells[end - 1].chr == ' ') &&
                   !ldata->cells[end - 1].next_combining)
                end--;
            if (p.x >= end)
                p.x = dir == -1 ? end : term->cols - 1;
        }
        break;
    case SELMODE_WORD: {
        int wvalue = cell_class(term, ldata, p.x);
        if (dir == +1) {
            for (;;) {
                int maxcols = term_line_content_end(term, ldata);
                if (p.x < maxcols - 1) {
                    if (cell_class(term, ldata, p.x + 1) == wvalue)
                        p.x++;
                    else
                        break;
                } else {
                    // A word goes on to the next row only if this line wrapped into it and that
                    // row's first cell is of the same class. The last screen row is the limit.
                    if ((ldata->line_attr & LINE_WRAPPED) && p.y < term->rows - 1) {
                        TermLine *next = lineptr(p.y + 1);
                        bool same = cell_class(term, next, 0) == wvalue;
                        if (same) {
                            line_release(ldata);
                            ldata = next;
                            p.x = 0;
                            p.y++;
                            continue;
                        }
                        line_release(next);
                    }
                    break;
                }
            }
        } else {
            for (;;) {
                if (p.x > 0) {
                    if (cell_class(term, ldata, p.x - 1) == wvalue)
                        p.x--;
                    else
                        break;
                } else {
                    // Going backwards, it is the previous line's wrap flag that tells whether the
                    // rows belong together. The walk stops at the oldest scrollback row, above
                    // which there is no line to fetch.
                    if (p.y <= sb_top(term))
                        break;
                    TermLine *prev = lineptr(p.y - 1);
                    int maxcols = term_line_content_end(term, prev);
                    if ((prev->line_attr & LINE_WRAPPED) && maxcols > 0 &&
                        cell_class(term, prev, maxcols - 1) == wvalue) {
                        line_release(ldata);
                        ldata = prev;
                        p.y--;
                        // Continues at the last content column of the previous row, which may lie
                        // before its last cell.
                        p.x = maxcols - 1;
                        continue;
                    }
                    line_release(prev);
                    break;
                }
            }
        }
        break;
    }
    case SELMODE_LINE:
        p.x = dir == -1 ? 0 : term->cols - 1;
        break;
    }
    line_release(ldata);
    return p;
}

void sel_spread(Terminal *term)
{
    // A rectangle keeps its exact corners.
    if (term->seltype != SELTYPE_LEXICAL)
        return;
    term->selstart = sel_spread_half(term, term->selstart, -1);
    TermPos e = term->selend;
    // selend is exclusive but sel_spread_half works on the last cell included, so the end steps
    // back by one and exclusive_end restores it afterwards. In 80 columns {5, 0} becomes {4, 79},
    // and if that does not move, {5, 0} again.
    if (e.x > 0)
        e.x--;
    else if (e.y > sb_top(term)) {
        e.y--;
        e.x = term->cols - 1;
    }
    e = sel_spread_half(term, e, +1);
    term->selend = exclusive_end(term, e);
}

// Takes the pointer already mapped to a source cell. A click only sets the anchor; selection
// starts once a drag reaches another cell, or at once with a double or triple click.
void selection_event(Terminal *term, int bcooked, int action, TermPos selpoint, bool alt)
{
    if (bcooked == MBT_SELECT && action == MA_CLICK) {
        term_deselect(term);
        term->selstate = SEL_ABOUT_TO;
        // Holding alt swaps the configured type: rectangular becomes lexical and the other way
        // round.
        term->seltype = term->rect_select != alt ? SELTYPE_RECT : SELTYPE_LEXICAL;
        term->selanchor = selpoint;
        term->selmode = SELMODE_CHAR;
    } else if (bcooked == MBT_SELECT && (action == MA_2CLK || action == MA_3CLK)) {
        term_deselect(term);
        term->selmode = action == MA_2CLK ? SELMODE_WORD : SELMODE_LINE;
        term->selstate = SEL_DRAGGING;
        term->selstart = term->selanchor = selpoint;
        // One cell wide, with the exclusive end that sel_spread expects; column cols may occur
        // here for a moment, and sel_spread steps back from it.
        term->selend = TermPos{selpoint.y, selpoint.x + 1};
        sel_spread(term);
    } else if ((bcooked == MBT_SELECT && action == MA_DRAG) ||
               (bcooked == MBT_EXTEND && action != MA_RELEASE)) {
        // Small movements within the clicked cell do not begin a selection, so a plain click still
        // ends as one.
        if (term->selstate == SEL_ABOUT_TO && pos_eq(term->selanchor, selpoint))
            return;
        // A drag with no click before it, or one after the selection was finished, has no anchor
        // to work from.
        if (bcooked == MBT_SELECT && action == MA_DRAG &&
            (term->selstate == SEL_NONE || term->selstate == SEL_SELECTED))
            return;
        // Extending a finished selection moves the end nearer the pointer, so the anchor goes to
        // the farther one. From here on the event is handled like a drag.
        if (bcooked == MBT_EXTEND && action != MA_DRAG && term->selstate == SEL_SELECTED) {
            if (term->seltype == SELTYPE_LEXICAL) {
                // Positions are put on one number line to find the middle. With 80 columns, w is
                // 81; a selection from {0, 10} to {0, 30} and a click at column 15 give 5 < 10, so
                // the start moves and the anchor becomes column 29, the last cell included.
                int w = term->cols + 1;
                long a = static_cast<long>(term->selstart.y) * w + term->selstart.x;
                long b = static_cast<long>(term->selend.y) * w + term->selend.x;
                long p = static_cast<long>(selpoint.y) * w + selpoint.x;
                if (p - a < (b - a) / 2)
                    term->selanchor = term->selend, term->selanchor.x--;
                else
                    term->selanchor = term->selstart;
                // An exclusive end at column 0 means the previous row was taken whole, so the
                // anchor belongs on that row's last column.
                if (term->selanchor.x < 0) {
                    term->selanchor.y--;
                    term->selanchor.x = term->cols - 1;
                }
            } else {
                // Columns and rows are judged apart, so the anchor is the corner opposite the
                // pointer. selend.x is exclusive and needs the minus one, while selend.y is the
                // last row included.
                term->selanchor.x = 2 * selpoint.x < term->selstart.x + term->selend.x ? term->selend.x - 1
                                                                                       : term->selstart.x;
                term->selanchor.y = 2 * selpoint.y < term->selstart.y + term->selend.y ? term->selend.y
                                                                                       : term->selstart.y;
            }
        }
        if (bcooked == MBT_EXTEND && term->selstate == SEL_NONE)
            return;
        if (term->selstate == SEL_ABOUT_TO && bcooked == MBT_EXTEND)
            return;
        term->selstate = SEL_DRAGGING;
        if (term->seltype == SELTYPE_RECT) {
            // The corners are sorted so the drag may go any way: anchor {5, 20} and pointer {2, 8}
            // give start {2, 8} and end {5, 21}.
            int y0 = term->selanchor.y < selpoint.y ? term->selanchor.y : selpoint.y;
            int y1 = term->selanchor.y < selpoint.y ? selpoint.y : term->selanchor.y;
            int x0 = term->selanchor.x < selpoint.x ? term->selanchor.x : selpoint.x;
            int x1 = term->selanchor.x < selpoint.x ? selpoint.x : term->selanchor.x;
            term->selstart = TermPos{y0, x0};
            term->selend = TermPos{y1, x1 + 1};
        } else {
            TermPos a = term->selanchor, p = selpoint;
            // Anchor and pointer are both included cells, so they are put in order first and only
            // then is the later one made exclusive.
            if (pos_lt(p, a)) {
                term->selstart = p;
                term->selend = a;
            } else {
                term->selstart = a;
                term->selend = p;
            }
            term->selend = exclusive_end(term, term->selend);
        }
        // selmode remains from the click that began the selection, so a drag after a double click
        // grows by whole words.
        sel_spread(term);
    } else if ((bcooked == MBT_SELECT || bcooked == MBT_EXTEND) && action == MA_RELEASE) {
        // Only a real drag is copied to the clipboards; the release of a plain click clears the
        // selection state instead.
        if (term->selstate == SEL_DRAGGING) {
            term_copy_region(term, term->selstart, term->selend, term->seltype == SELTYPE_RECT, false,
                             term->mouse_select_clipboards, term->n_mouse_select_clipboards);
            term->selstate = SEL_SELECTED;
        } else {
            term_deselect(term);
        }
    } else if (bcooked == MBT_PASTE && (action == MA_CLICK || action == MA_2CLK || action == MA_3CLK)) {
        term_request_paste(term, term->mouse_paste_clipboard);
    }
}

// The host gets the mouse if it set a mouse mode and the settings allow it; with mouse_override,
// holding shift keeps the mouse for selecting.
bool reporting(Terminal *term, bool shift)
{
    return term->mouse_mode != 0 && !term->no_mouse_rep && !(term->mouse_override && shift);
}

// Builds one report from a button code, modifier bits and a cell position counted from 0, and
// sends it through the line discipline. Events that the current mouse mode does not cover produce
// nothing.
void mouse_report(Terminal *term, int braw, int bcooked, int a, int x, int y, bool shift, bool ctrl)
{
    if (!term->ldisc)
        return;
    int code;
    switch (braw) {
    case MBT_LEFT: code = 0; break;
    case MBT_MIDDLE: code = 1; break;
    case MBT_RIGHT: code = 2; break;
    case MBT_WHEEL_UP: code = 64; break;
    case MBT_WHEEL_DOWN: code = 65; break;
    case MBT_WHEEL_LEFT: code = 66; break;
    case MBT_WHEEL_RIGHT: code = 67; break;
    case MBT_NOTHING:
        VT_ASSERT(a == MA_MOVE);
        code = 3;
        break;
    default:
        return;
    }
    if (code >= 64 && a != MA_CLICK)
        return;
    switch (a) {
    case MA_DRAG:
        // Mode 1 reports presses and releases but no motion; in the other modes a drag adds 32, so
        // a left drag is 32 and a right drag 34.
        if (term->mouse_mode == 1)
            return;
        code += 32;
        break;
    case MA_RELEASE:
        // Outside the SGR form a release is code 3 and does not say which button; SGR keeps the
        // button and marks the release with a final m.
        if (!term->mouse_sgr)
            code = 3;
        term->mouse_last_button = MBT_NOTHING;
        break;
    case MA_CLICK:
        if (term->mouse_last_button == braw)
            return;
        term->mouse_last_button = braw;
        break;
    case MA_MOVE:
        VT_ASSERT(braw == MBT_NOTHING && bcooked == MBT_NOTHING);
        if (term->mouse_mode != 3)
            return;
        // Motion within one cell is reported once.
        if (term->mouse_last_motion.x == x && term->mouse_last_motion.y == y)
            return;
        code = 35;
        break;
    default:
        return;  // double and triple clicks
    }
    if (a == MA_MOVE)
        term->mouse_last_motion = TermPos{y, x};
    // Modifiers are added as bits: a left drag with shift and ctrl is 32 + 4 + 16 = 52.
    if (shift)
        code += 4;
    if (ctrl)
        code += 16;
    char buf[40];
    int len;
    if (term->mouse_sgr)
        len = std::snprintf(buf, sizeof(buf), "\x1b[<%d;%d;%d%c", code, x + 1, y + 1, a == MA_RELEASE ? 'm' : 'M');
    else if (term->mouse_urxvt)
        len = std::snprintf(buf, sizeof(buf), "\x1b[%d;%d;%dM", code + 32, x + 1, y + 1);
    else if (x + 1 <= 223 && y + 1 <= 223)
        len = std::snprintf(buf, sizeof(buf), "\x1b[M%c%c%c", code + 32, x + 33, y + 33);
    else
        return;
    term->ldisc->vt->send(term->ldisc, buf, len, false);
}

}  // namespace

int term_char_class(Terminal *term, uint32_t c)
{
    uint32_t u = class_unicode(term, c);
    // With a double-byte font in the line's own code page, words are divided by spaces alone.
    if (term->ucsdata && term->ucsdata->font_is_dbcs &&
        term->ucsdata->font_codepage == term->ucsdata->line_codepage)
        return u == ' ' ? 0 : 1;
    // ASCII takes its class from the wordness settings, the rest from the ranges, and what no
    // range covers is class 2.
    if (u < 128)
        return term->wordness[u];
    for (const WordRange &r : wordness_ranges)
        if (u >= r.from && u <= r.to)
            return r.cls;
    return 2;
}

void term_mouse(Terminal *term, int braw, int bcooked, int action, int x, int y, bool shift,
                bool ctrl, bool alt)
{
    bool raw = reporting(term, shift);
    if (action == MA_MOVE && !(raw && term->mouse_mode == 3))
        return;
    // A selection already begun keeps its events even if the host turns mouse reporting on
    // meanwhile, so that its release still arrives here.
    if (raw && term->selstate != SEL_ABOUT_TO && term->selstate != SEL_DRAGGING) {
        mouse_report(term, braw, bcooked, action, x < 0 ? 0 : x >= term->cols ? term->cols - 1 : x,
                     y < 0 ? 0 : y >= term->rows ? term->rows - 1 : y, shift, ctrl);
        return;
    }
    if (action == MA_MOVE)
        return;

    // Clip and map the pointer to a cell of the source lines.
    if (y < 0) {
        y = 0;
        // Dragging above or below the window scrolls one line per event, so the selection can
        // reach beyond what is visible.
        if (action == MA_DRAG && bcooked == MBT_SELECT)
            term_scroll(term, 0, -1);
    }
    if (y >= term->rows) {
        y = term->rows - 1;
        if (action == MA_DRAG && bcooked == MBT_SELECT)
            term_scroll(term, 0, +1);
    }
    if (x < 0) {
        // Left of the window counts as the end of the row above, so a drag downwards there takes
        // nothing of the pointer's own row.
        if (y > 0 && term->seltype == SELTYPE_LEXICAL && term->selstate != SEL_NONE) {
            x = term->cols - 1;
            y--;
        } else {
            x = 0;
        }
    }
    if (x >= term->cols)
        x = term->cols - 1;
    // The view may be scrolled back: window row 2 with view_top at -10 is source row -8.
    TermPos selpoint{y + term->view_top, x};
    TermLine *ldata = lineptr(selpoint.y);
    // Characters on a double-width line cover two columns, so window column 11 is cell 5.
    if ((ldata->line_attr & LINE_SIZE_MASK) != LATTR_NORM)
        selpoint.x /= 2;
    // On a reordered row the pointer is over a display column; the backward map turns it into the
    // source column. It comes after the halving because the map works in cells.
    if (term_bidi_line(term, ldata, y)) {
        const int *back = term_bidi_backward(term, y);
        if (back && selpoint.x >= 0 && selpoint.x < term->cols)
            selpoint.x = back[selpoint.x];
    }
    line_release(ldata);

    selection_event(term, bcooked, action, selpoint, alt);
    term_resume_output(term);
    term_schedule_update(term);
}

// Ends a drag without copying anything; a finished selection is left as it is.
void term_abandon_drag(Terminal *term)
{
    if (term->selstate == SEL_DRAGGING)
        term->selstate = SEL_NONE;
    term_resume_output(term);
    term_schedule_update(term);
}

// where is an absolute view_top for a negative rel, a distance from the oldest line for a positive
// one, and a relative step for 0. With 100 scrollback lines, a positive rel and where 30 give
// view_top -70.
void term_scroll(Terminal *term, int rel, int where)
{
    int sbtop = -term_scrollback_count(term);
    if (rel < 0)
        term->view_top = where;
    else if (rel > 0)
        term->view_top = sbtop + where;
    else
        term->view_top += where;
    // view_top stays between the oldest scrollback line and 0, the live screen.
    if (term->view_top < sbtop)
        term->view_top = sbtop;
    if (term->view_top > 0)
        term->view_top = 0;
    term->scrollbar_dirty = true;
    term_schedule_update(term);
}

void term_set_mouse_clipboards(Terminal *term, const int *clipboards, int n, int paste_clipboard)
{
    // The array in Terminal has TERM_MAX_CLIPBOARDS places; entries beyond that are dropped.
    if (n > TERM_MAX_CLIPBOARDS)
        n = TERM_MAX_CLIPBOARDS;
    for (int i = 0; i < n; i++)
        term->mouse_select_clipboards[i] = clipboards[i];
    term->n_mouse_select_clipboards = n;
    term->mouse_paste_clipboard = paste_clipboard;
}
