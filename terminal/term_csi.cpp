// Execution of complete CSI sequences.
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "terminal/terminal.h"

namespace {

// A complete CSI sequence is carried out from its final byte, the intermediate in esc_intermediate
// and the numbers in csi_args. term_csi_execute sends SGR straight to do_sgr, then deals with
// sequences that have an intermediate, and leaves the plain ones to one large switch. Many actions
// are gated by bits in term->conformance, which decscl can change while the session runs. Replies
// go back through term_send_answer, whereas resizes and other window changes are only recorded in
// pending fields and left to a scheduled update. Missing parameters read as 0, which def usually
// turns into the default.
uint32_t arg(Terminal *term, int i)
{
    return i < term->csi_nargs ? term->csi_args[i] : 0;
}

// The comparison is made unsigned, before the conversion to int, so a parameter such as 4000000000
// is cut to the limit instead of turning negative. The limit itself must not be negative.
uint32_t umin(uint32_t a, int b)
{
    return a < static_cast<uint32_t>(b) ? a : static_cast<uint32_t>(b);
}

int def(uint32_t v, int d)
{
    return v ? static_cast<int>(v) : d;
}

// One matching bit is enough when several are passed.
bool has(Terminal *term, unsigned bits)
{
    return (term->conformance & bits) != 0;
}

void send_fmt(Terminal *term, const char *fmt, ...) VT_PRINTF_LIKE(2, 3);
void send_fmt(Terminal *term, const char *fmt, ...)
{
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would have had, so a longer answer is cut to the
    // 127 characters that are in the buffer.
    if (n > 0)
        term_send_answer(term, buf, static_cast<size_t>(n) < sizeof(buf) ? static_cast<size_t>(n) : sizeof(buf) - 1);
}

// Adding one turns the parameter into two flags, bit 1 for the part before the cursor and bit 0
// for the part after it. 0 gives 1 (to the end), 1 gives 2 (from the beginning), 2 gives 3 (both),
// and anything larger gives 0, which selects neither part.
void erase_mapping(Terminal *term, uint32_t first, bool line_only)
{
    int i = first <= 2 ? static_cast<int>(first) + 1 : 0;
    term_erase(term, line_only, (i & 2) != 0, (i & 1) != 0);
}

// Choosing a palette colour also drops the RGB colour of that side, so the two are not left set
// together.
void set_colour(Terminal *term, bool fg, uint32_t colour)
{
    if (fg) {
        term->cur_attr = (term->cur_attr & ~ATTR_FGMASK) | (colour << ATTR_FGSHIFT);
        term->cur_truecolour.fg = OptionalRgb{};
    } else {
        term->cur_attr = (term->cur_attr & ~ATTR_BGMASK) | (colour << ATTR_BGSHIFT);
        term->cur_truecolour.bg = OptionalRgb{};
    }
}

// What a plain SGR code does: attribute bits cleared and set when the conformance has every
// bit of `all` and, where `any` is given, one of those; `truecolour` drops the colour of that
// side (1 foreground, 2 background). Codes marked general take the switch in do_sgr. Taking
// the plain codes without a branch on the code keeps mixed sequences fast.
struct SgrPlain {
    uint32_t clear = 0, set = 0;
    unsigned all = 0, any = 0;
    uint8_t truecolour = 0;
    bool general = false;
};

constexpr uint32_t SGR_PLAIN_CODES = 108;

// Evaluated at compile time. Codes without an entry keep the zero defaults, so they pass the
// conformance test in do_sgr and then clear and set nothing.
constexpr std::array<SgrPlain, SGR_PLAIN_CODES> sgr_plain_table()
{
    std::array<SgrPlain, SGR_PLAIN_CODES> t{};
    // These need terminal state beyond the masks, or read further parameters.
    for (uint32_t v : {0u, 6u, 10u, 11u, 12u, 38u, 48u})
        t[v].general = true;
    const unsigned c1ext = CONF_C1 | CONF_EXTENSIONS;
    t[1] = {.set = ATTR_BOLD, .all = CONF_RENDITION};
    t[2] = {.set = ATTR_DIM, .all = CONF_EXTENSIONS};
    t[4] = {.set = ATTR_UNDER, .all = CONF_RENDITION};
    t[5] = {.set = ATTR_BLINK, .all = CONF_RENDITION};
    t[7] = {.set = ATTR_REVERSE};
    t[9] = {.set = ATTR_STRIKE};
    t[21] = {.set = ATTR_UNDER, .all = CONF_EXTENSIONS | CONF_RENDITION};
    // One code ends both bold and dim, and either conformance bit is enough to allow it.
    t[22] = {.clear = ATTR_BOLD | ATTR_DIM, .any = c1ext};
    t[24] = {.clear = ATTR_UNDER, .any = c1ext};
    t[25] = {.clear = ATTR_BLINK, .any = c1ext};
    t[27] = {.clear = ATTR_REVERSE, .any = c1ext};
    t[29] = {.clear = ATTR_STRIKE};
    auto fg = [](uint32_t colour) {
        return SgrPlain{.clear = ATTR_FGMASK, .set = colour << ATTR_FGSHIFT, .truecolour = 1};
    };
    auto bg = [](uint32_t colour) {
        return SgrPlain{.clear = ATTR_BGMASK, .set = colour << ATTR_BGSHIFT, .truecolour = 2};
    };
    // The second group in each pair is the same eight colours with 8 added: 31 is colour 1, 91 is
    // colour 9, and 107, the last index of the table, is background 15.
    for (uint32_t c = 0; c < 8; c++) {
        t[30 + c] = fg(c);
        t[40 + c] = bg(c);
        t[90 + c] = fg(c + 8);
        t[100 + c] = bg(c + 8);
    }
    t[39] = fg(ATTR_DEFFG);
    t[49] = bg(ATTR_DEFBG);
    return t;
}

constexpr std::array<SgrPlain, SGR_PLAIN_CODES> sgr_plain = sgr_plain_table();

void do_sgr(Terminal *term)
{
    unsigned conf = term->conformance;
    for (int i = 0; i < term->csi_nargs; i++) {
        uint32_t v = term->csi_args[i];
        // The bound is tested before the lookup, since v comes from the host and can be any
        // number.
        if (v < SGR_PLAIN_CODES && !sgr_plain[v].general) {
            const SgrPlain &e = sgr_plain[v];
            // The operators are bitwise so that both tests are evaluated without a jump. An entry
            // with any equal to 0 has no such condition.
            bool ok = ((conf & e.all) == e.all) & (((conf & e.any) != 0) | (e.any == 0));
            // True becomes 0xFFFFFFFF and false becomes 0, so a code that is not allowed has both
            // its masks wiped and leaves cur_attr as it was.
            uint32_t m = -static_cast<uint32_t>(ok);
            term->cur_attr = (term->cur_attr & ~(e.clear & m)) | (e.set & m);
            // The mask is not needed here, because the colour entries carry no conformance
            // condition.
            if (e.truecolour & 1)
                term->cur_truecolour.fg = OptionalRgb{};
            if (e.truecolour & 2)
                term->cur_truecolour.bg = OptionalRgb{};
            continue;
        }
        switch (v) {
        case 0:
            term_reset_attrs(term);
            break;
        case 6:
            if (has(term, CONF_SCO)) {
                term->cur_attr |= ATTR_BLINK;
                term->blink_real = false;
            }
            break;
        case 10:
        case 11:
        case 12:
            // Codes 10, 11 and 12 store 0, 1 and 2.
            if (has(term, CONF_SCO) && !term->no_remote_charset)
                term->sco_acs = static_cast<int>(v - 10);
            break;
        case 38:
        case 48: {
            bool fg = v == 38;
            // The indexed form 38;5;n is taken only when all its parameters are there. The index
            // is cut to eight bits, and i moves to the last parameter used, so that the loop's own
            // step goes past it.
            if (i + 2 < term->csi_nargs && term->csi_args[i + 1] == 5) {
                set_colour(term, fg, term->csi_args[i + 2] & 0xFF);
                i += 2;
            }
            // The direct form 38;2;r;g;b leaves the palette index in cur_attr alone. A component
            // above 255 counts as 0, so 38;2;255;300;0 gives 255, 0, 0.
            if (i + 4 < term->csi_nargs && term->csi_args[i + 1] == 2) {
                OptionalRgb rgb;
                rgb.enabled = 1;
                uint32_t r = term->csi_args[i + 2], g = term->csi_args[i + 3], b = term->csi_args[i + 4];
                rgb.r = static_cast<uint8_t>(r > 255 ? 0 : r);
                rgb.g = static_cast<uint8_t>(g > 255 ? 0 : g);
                rgb.b = static_cast<uint8_t>(b > 255 ? 0 : b);
                (fg ? term->cur_truecolour.fg : term->cur_truecolour.bg) = rgb;
                i += 4;
            }
            break;
        }
        default:
            break;  // codes past the table do nothing
        }
    }
    // The erase cell follows the current attributes, so it is rebuilt once after the whole list
    // rather than after each code.
    term_recompute_erase_cell(term);
}

void window_ops(Terminal *term)
{
    uint32_t first = arg(term, 0);
    int n = term->csi_nargs;
    if (n <= 1 && (first == 0 || first >= 24)) {
        if (has(term, CONF_PAGE_COLUMNS)) {
            if (!term->no_remote_resize)
                term_request_resize_internal(term, term->cols, 24);
            term_deselect(term);
        }
        return;
    }
    // The codes from here on are extensions, and numbers without a case below are ignored.
    if (first < 1 || first > 23 || !has(term, CONF_EXTENSIONS))
        return;
    switch (first) {
    // Only the wish is noted here; the state is set with the pending flag, and a second request
    // before the update replaces the first.
    case 1:
    case 2:
        term->win_minimise_pending = true;
        term->win_minimise_state = first == 2;
        term_schedule_update(term);
        break;
    case 3:
        if (n >= 3 && !term->no_remote_resize) {
            term->win_move_pending = true;
            term->win_move_x = static_cast<int>(arg(term, 1));
            term->win_move_y = static_cast<int>(arg(term, 2));
            term_schedule_update(term);
        }
        break;
    case 5:
    case 6:
        term->win_zorder_pending = true;
        term->win_zorder_top = first == 5;
        term_schedule_update(term);
        break;
    case 7:
        term->win_refresh_pending = true;
        term_schedule_update(term);
        break;
    // Rows come before columns in the sequence, the reverse of the resize call. A zero falls back
    // to term_height or term_width, so 8;0;100 asks for 100 columns and term_height rows.
    case 8:
        if (n >= 3 && !term->no_remote_resize) {
            int cols = def(arg(term, 2), term->term_width);
            int rows = def(arg(term, 1), term->term_height);
            term_request_resize_internal(term, cols, rows);
        }
        break;
    case 9:
        if (n >= 2) {
            term->win_maximise_pending = true;
            term->win_maximise_state = arg(term, 1) != 0;
            term_schedule_update(term);
        }
        break;
    case 11:
        term_send_answer(term, term->minimised ? "\x1b[2t" : "\x1b[1t", 4);
        break;
    case 13:
        send_fmt(term, "\x1b[3;%u;%ut", static_cast<unsigned>(term->win_x), static_cast<unsigned>(term->win_y));
        break;
    // Height is reported before width, as rows are before columns in the next reply.
    case 14:
        send_fmt(term, "\x1b[4;%u;%ut", static_cast<unsigned>(term->win_pixheight),
                 static_cast<unsigned>(term->win_pixwidth));
        break;
    case 18:
        send_fmt(term, "\x1b[8;%d;%dt", term->rows, term->cols);
        break;
    // An action of 2 reveals the real title; other nonzero values answer with an empty one, so the
    // host still gets a reply, and 0 sends nothing.
    case 20:
        if (term->ldisc && term->remote_qtitle_action)
            term_send_answer_text(term, "\x1b]L", term->remote_qtitle_action == 2 ? term->icon_title : "",
                                  "\x1b\\");
        break;
    case 21:
        if (term->ldisc && term->remote_qtitle_action)
            term_send_answer_text(term, "\x1b]l", term->remote_qtitle_action == 2 ? term->window_title : "",
                                  "\x1b\\");
        break;
    }
}

// Every case but 50 rewrites the conformance mask, which changes what later sequences are allowed
// to do.
void decscl(Terminal *term)
{
    unsigned &m = term->conformance;
    uint32_t first = arg(term, 0);
    switch (first) {
    case 0:
    case 41:
        m = 0xFFFF;
        break;
    // Only narrows the mask: bits above the low nine are dropped and none is added.
    case 40:
        m &= 0x1FF;
        break;
    case 42:
        m = 0x1001;
        break;
    // Bits 0 to 3 are set and 4 to 8 cleared, with the higher bits kept; 62 does the same but sets
    // bit 4 as well.
    case 61:
        m = (m & ~0x1F0u) | 0xF;
        break;
    case 62:
        m = (m & ~0x1E0u) | 0x1F;
        break;
    // Builds the reply that the plain 'c' sequence sends: 50;1;2 stores ESC [ ? 1 ; 2 c. The
    // buffer has the size of da_reply, so the final strcpy fits.
    case 50: {
        char buf[sizeof(term->da_reply)];
        size_t len = 0;
        len += static_cast<size_t>(snprintf(buf, sizeof(buf), "\x1b[?"));
        for (int i = 1; i < term->csi_nargs; i++) {
            int k = snprintf(buf + len, sizeof(buf) - len, "%s%u", i > 1 ? ";" : "", term->csi_args[i]);
            // Room is kept for the closing "c" and the terminator. A parameter that does not fit
            // is dropped along with those after it; len stays put, so its partial text is
            // overwritten.
            if (k < 0 || static_cast<size_t>(k) >= sizeof(buf) - len - 1)
                break;
            len += static_cast<size_t>(k);
        }
        snprintf(buf + len, sizeof(buf) - len, "c");
        strcpy(term->da_reply, buf);
        break;
    }
    default:
        if (first >= 63 && first <= 69)
            m |= 0x1FF;
        break;
    }
}

// Swaps bits 0 and 2 of the colour and keeps bit 3: 1 becomes 4, 3 becomes 6 and 9 becomes 12.
int sco_colour(uint32_t n)
{
    static const int map[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    return map[n & 7] | static_cast<int>(n & 8);
}

void sco_sequence(Terminal *term, uint32_t final)
{
    if (!has(term, CONF_SCO))
        return;
    uint32_t n = arg(term, 0);
    switch (final) {
    // A start line below the end line hides the cursor, as in 5;2; other parameter counts change
    // nothing.
    case 'C':
        if (term->csi_nargs == 2)
            term->cursor_visible = arg(term, 0) <= arg(term, 1);
        break;
    case 'D':
        term->blink_real = false;
        if (n)
            term->cur_attr |= ATTR_BLINK;
        else
            term->cur_attr &= ~ATTR_BLINK;
        break;
    case 'E':
        term->blink_real = n != 0;
        term_schedule_text_blink(term);
        break;
    case 'F':
    case 'G':
        // Larger numbers are ignored, because sco_colour would fold them onto the sixteen colours.
        // default_attr changes along with cur_attr, so the choice is also the new default.
        if (n < 16) {
            uint32_t col = static_cast<uint32_t>(sco_colour(n));
            if (final == 'F') {
                term->cur_attr = (term->cur_attr & ~ATTR_FGMASK) | col;
                term->default_attr = (term->default_attr & ~ATTR_FGMASK) | col;
                term->cur_truecolour.fg = OptionalRgb{};
            } else {
                term->cur_attr = (term->cur_attr & ~ATTR_BGMASK) | (col << ATTR_BGSHIFT);
                term->default_attr = (term->default_attr & ~ATTR_BGMASK) | (col << ATTR_BGSHIFT);
                term->cur_truecolour.bg = OptionalRgb{};
            }
            term_recompute_erase_cell(term);
        }
        break;
    case 'L':
        // A missing parameter reads as 0 and therefore turns use_bce on.
        term->use_bce = n == 0;
        term_recompute_erase_cell(term);
        break;
    case 'c':
        if (n == 0) {
            term->cursor_visible = false;
        } else if (n == 1) {
            term->cursor_visible = true;
            term->cursor_big = false;
        } else if (n == 2) {
            term->cursor_visible = true;
            term->cursor_big = true;
        }
        break;
    }
}

}  // namespace

// Records the wanted size for the scheduled update and leaves term->cols and term->rows untouched.
// Asking for the present size does nothing, and a newer request overwrites a waiting one.
void term_request_resize_internal(Terminal *term, int cols, int rows)
{
    if (cols == term->cols && rows == term->rows)
        return;
    term->win_resize_pending = WIN_RESIZE_NEED_SEND;
    term->win_resize_cols = cols;
    term->win_resize_rows = rows;
    term_schedule_update(term);
}

// Gives callers outside this file do_sgr directly, without a look at the final byte or
// intermediate.
void term_sgr_execute(Terminal *term)
{
    do_sgr(term);
}

void term_csi_execute(Terminal *term, uint32_t final)
{
    uint32_t inter = term->esc_intermediate;
    // Tested first so that colour changes skip everything below.
    if (inter == 0 && final == 'm') {
        do_sgr(term);
        return;
    }
    if (inter == 0xFFFFFFFF)
        return;
    int x = term->curs.x, y = term->curs.y;
    uint32_t first = arg(term, 0);
    // Zero or missing means 1, and the count is cut to the screen size: 999 on a 24-row screen
    // becomes 24.
    int nrows = def(umin(first, term->rows), 1);
    int ncols = def(umin(first, term->cols), 1);

    if (inter == 1 || inter == 0) {
        if (final == 'h' || final == 'l') {
            if (!has(term, CONF_CORE))
                return;
            // One sequence may set or reset several modes, each handled in turn.
            for (int i = 0; i < term->csi_nargs; i++)
                term_set_mode(term, term->csi_args[i], inter, final == 'h');
            return;
        }
        if (final == 'i') {
            if (!has(term, CONF_CORE) || term->csi_nargs != 1)
                return;
            // Printing starts only if a printer is configured and stops only if it is running. The
            // flag tells the two forms of the sequence apart.
            if (first == 5 && conf_get_str(term->conf, CONF_Printer)[0])
                term_print_start(term, inter == 0);
            else if (first == 4 && term->printing)
                term_print_finish(term);
            return;
        }
    }
    if (inter == '"') {
        if (final == 'p')
            decscl(term);
        return;
    }
    if (inter == '$' || inter == '*') {
        // With '$' the number is a column count, and 0 or none means term_width; with '*' it is a
        // row count that must be given and not zero. The selection is dropped even where the
        // resize is barred.
        if (final != '|')
            return;
        if (inter == '$') {
            if (has(term, CONF_PAGE_COLUMNS) && term->csi_nargs <= 1) {
                if (!term->no_remote_resize)
                    term_request_resize_internal(term, def(first, term->term_width), term->rows);
                term_deselect(term);
            }
        } else if (has(term, CONF_PAGE_LINES) && term->csi_nargs == 1 && first != 0) {
            if (!term->no_remote_resize)
                term_request_resize_internal(term, term->cols, static_cast<int>(first));
            term_deselect(term);
        }
        return;
    }
    if (inter == '=') {
        sco_sequence(term, final);
        return;
    }
    if (inter == '>') {
        if (final == 'c' && has(term, CONF_EXTENSIONS))
            term_send_answer(term, "\x1b[>0;136;0c", 11);
        return;
    }
    // The switch below is for sequences without an intermediate.
    if (inter != 0)
        return;

    switch (final) {
    case '@':
        if (has(term, CONF_EDITING)) {
            term_insert_chars(term, ncols);
            term_display_event(term);
        }
        break;
    // The row may go off the screen here; limiting it is left to term_move_cursor, whose last
    // argument differs between relative and absolute moves.
    case 'A':
        term_move_cursor(term, x, y - nrows, 1);
        break;
    case 'e':
        if (!has(term, CONF_ANSI_CURSOR))
            break;
        [[fallthrough]];
    case 'B':
        term_move_cursor(term, x, y + nrows, 1);
        break;
    case 'a':
        if (!has(term, CONF_ANSI_CURSOR))
            break;
        [[fallthrough]];
    case 'C':
        term_move_cursor(term, x + ncols, y, 0);
        break;
    case 'D':
        term_move_cursor(term, x - ncols, y, 0);
        break;
    case 'E':
        if (has(term, CONF_ANSI_CURSOR))
            term_move_cursor(term, 0, y + nrows, 1);
        break;
    case 'F':
        if (has(term, CONF_ANSI_CURSOR))
            term_move_cursor(term, 0, y - nrows, 1);
        break;
    case 'G':
    case '`':
        if (has(term, CONF_ANSI_CURSOR))
            term_move_cursor(term, ncols - 1, y, 0);
        break;
    case 'H':
    // Parameters count from 1 and 0 means 1, so 5;10 goes to row 4, column 9. In origin mode rows
    // count from the top margin: with margin_top 2 the same sequence reaches row 6.
    case 'f': {
        int row = static_cast<int>(umin(first, term->rows));
        int col = static_cast<int>(umin(arg(term, 1), term->cols));
        int top = term->origin_mode ? term->margin_top : 0;
        term_move_cursor(term, def(static_cast<uint32_t>(col), 1) - 1,
                         def(static_cast<uint32_t>(row), 1) - 1 + top, term->origin_mode ? 2 : 0);
        break;
    }
    case 'd': {
        if (!has(term, CONF_ANSI_CURSOR))
            break;
        int row = nrows - 1;
        // With margins 2 to 9, a request for row 20 gives 19 + 2 = 21 and is held at 9.
        if (term->origin_mode) {
            row += term->margin_top;
            if (row < term->margin_top)
                row = term->margin_top;
            if (row > term->margin_bottom)
                row = term->margin_bottom;
        }
        if (row < 0)
            row = 0;
        if (row >= term->rows)
            row = term->rows - 1;
        term->curs.y = row;
        // The cursor is set directly instead of through term_move_cursor, so the pending wrap has
        // to be cancelled here.
        term->wrap_pending = false;
        term_display_event(term);
        break;
    }
    case 'J':
        // Parameter 3 concerns the scrollback alone and leaves the screen's cells as they are.
        if (first == 3) {
            if (!term->no_remote_clearscroll)
                term_clear_scrollback(term);
        } else {
            erase_mapping(term, first, false);
        }
        if (term->scroll_on_disp) {
            term->view_top = 0;
            term->scrollbar_dirty = true;
        }
        term_display_event(term);
        break;
    case 'K':
        erase_mapping(term, first, true);
        term_display_event(term);
        break;
    case 'L':
    case 'M':
        if (!has(term, CONF_EDITING))
            break;
        // Lines move between the cursor row and the bottom margin, so nothing happens when the
        // cursor is below it. A negative count opens blank lines at the cursor.
        if (y <= term->margin_bottom)
            term_scroll_region(term, y, term->margin_bottom, final == 'L' ? -nrows : nrows, final == 'M');
        term_display_event(term);
        break;
    case 'P':
        if (has(term, CONF_EDITING)) {
            term_insert_chars(term, -ncols);
            term_display_event(term);
        }
        break;
    case 'S':
    case 'T':
        if (has(term, CONF_SCO)) {
            term_scroll_region(term, term->margin_top, term->margin_bottom, final == 'S' ? nrows : -nrows, true);
            term->wrap_pending = false;
        }
        break;
    case 'X': {
        if (!has(term, CONF_ESCAPES))
            break;
        int n = ncols;
        // Erasing stops at the right edge: at column 78 of 80, a count of 5 becomes 2. Cells after
        // the erased ones do not move.
        if (n > term->cols - x)
            n = term->cols - x;
        // A wide character straddling either end is dealt with before the cells are overwritten,
        // so that no lone half remains.
        term_fix_wide_boundary(term, x, y);
        term_fix_wide_boundary(term, x + n, y);
        term_check_selection(term, term->curs, TermPos{y, x + n});
        TermLine *line = term_screen_line(term, y, __LINE__);
        term_check_line_trust(term, line);
        for (int i = 0; i < n; i++)
            line_set_cell(line, x + i, &term->erase_cell);
        term_display_event(term);
        break;
    }
    case 'Z': {
        if (!has(term, CONF_EXTENSIONS))
            break;
        TermPos old = term->curs;
        for (int i = 0; i < ncols && term->curs.x > 0; i++) {
            // The step comes before the test, so a cursor already on a stop still moves. With
            // stops every 8 columns, a count of 2 takes column 20 to 16 and then 8; column 0 ends
            // the search even without a stop.
            do {
                term->curs.x--;
            } while (term->curs.x > 0 && !(term->curs.x < term->tab_stops_len && term->tab_stops[term->curs.x]));
        }
        term_check_selection(term, term->curs, old);
        term_display_event(term);
        break;
    }
    case 'b': {
        // The repeat count is held to one screenful, 1920 on 24 by 80, so a huge parameter cannot
        // keep the terminal busy. The product is taken in 64 bits to avoid overflow.
        uint64_t lim = static_cast<uint64_t>(term->rows) * static_cast<uint64_t>(term->cols);
        uint64_t n = first < lim ? first : lim;
        if (term->last_graphic_char)
            for (uint64_t i = 0; i < n; i++)
                term_write_char(term, term->last_graphic_char);
        break;
    }
    case 'g':
        if (has(term, CONF_CORE) && term->csi_nargs == 1) {
            // 0 removes the stop at the cursor's column and 3 removes them all; other values are
            // ignored.
            if (first == 0 && x < term->tab_stops_len)
                term->tab_stops[x] = 0;
            else if (first == 3)
                for (int i = 0; i < term->tab_stops_len; i++)
                    term->tab_stops[i] = 0;
        }
        break;
    case 'r':
        if (has(term, CONF_CORE) && term->csi_nargs <= 2) {
            int top = def(umin(first, term->rows), 1) - 1;
            uint32_t second = arg(term, 1);
            int bottom = second ? static_cast<int>(umin(second, term->rows)) - 1 : term->rows - 1;
            // The region needs at least two rows: 5;10 sets margins 4 and 9, whereas 5;5 is
            // ignored and the cursor stays. When accepted, the cursor goes to the first column of
            // the top row, or of the top margin in origin mode.
            if (bottom > top) {
                term->margin_top = top;
                term->margin_bottom = bottom;
                term->curs.x = 0;
                term->curs.y = term->origin_mode ? term->margin_top : 0;
                term->wrap_pending = false;
                term_display_event(term);
            }
        }
        break;
    case 's':
        term_save_cursor(term, true);
        break;
    case 'u':
        term_save_cursor(term, false);
        break;
    case 'm':
        do_sgr(term);
        break;
    case 'c':
        if (has(term, CONF_CORE))
            term_send_answer(term, term->da_reply, strlen(term->da_reply));
        break;
    case 'n':
        if (first == 5)
            term_send_answer(term, "\x1b[0n", 4);
        else if (first == 6)
            send_fmt(term, "\x1b[%d;%dR", term->curs.y + 1, term->curs.x + 1);
        break;
    case 'x':
        // The two answers differ only in their first digit, so one length of 20 serves both.
        if (has(term, CONF_CORE) && (first == 0 || first == 1))
            term_send_answer(term, first == 0 ? "\x1b[2;1;1;112;112;1;0x" : "\x1b[3;1;1;112;112;1;0x", 20);
        break;
    case 't':
        window_ops(term);
        break;
    }
}
