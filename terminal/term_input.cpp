// The interpreter of host output: queueing, byte decoding, control characters, ESC sequences,
// control strings, CSI parameters and VT52.
#include <bit>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "terminal/term_width.h"
#include "terminal/terminal.h"
#include "utils/codepage_system.h"
#include "utils/memory.h"

// Turns the bytes a host sends into cell writes, cursor moves, mode changes and replies. term_data
// hands them to process_input, which runs interpret on the new bytes in place and then on
// pending_output. interpret first tries the run and whole-CSI fast paths, then translates single
// bytes and gives them to handle_char, a state machine kept in parse_state, so a sequence may be
// split between calls. The fast paths must leave csi_args, esc_intermediate, the decoder and
// last_graphic_char as the byte path would. Whether UTF-8 is in force comes from three sources and
// is asked again as sequences change it.
bool term_utf8_in_force(Terminal *term)
{
    return term->utf8_mode || (term->ucsdata && term->ucsdata->line_codepage == CODEPAGE_UTF8) ||
           term->prompt_utf8;
}

// With ucsdata present the table decides, and an entry of 0xFF means the byte is not a control.
// Without it, C0, DEL and the C1 range count as controls.
static bool is_ctrl(Terminal *term, unsigned char b)
{
    return term->ucsdata ? term->ucsdata->ctrl_table[b] != 0xFF : (b < 0x20 || (b >= 0x7F && b <= 0x9F));
}

// Gives a control code, a character with its charset tag, a Unicode value or one of the DECODE_
// results. In UTF-8 the sequence so far lives in dec, so the bytes of one character may come in
// separate calls. Outside UTF-8 dec is not touched.
uint32_t term_translate_byte(Terminal *term, TermUtf8Decoder *dec, unsigned char b)
{
    if (!term_utf8_in_force(term)) {
        // The four excepted bytes go on to the switch below, so they can still act as controls.
        // With sco_acs at 2 the high bit is added: 'A' (0x41) becomes CHARSET_SCO + 0xC1.
        if (term->sco_acs && b != '\b' && b != '\n' && b != '\r' && b != 0x1B)
            return CHARSET_SCO + (term->sco_acs == 2 ? (b | 0x80) : b);
        switch (term->charset_kind[term->active_charset]) {
        case CHARSET_VT100:
            return is_ctrl(term, b) ? b : CHARSET_VT100 + b;
        case CHARSET_SCO:
            return b >= 0x20 ? CHARSET_SCO + b : b;
        case CHARSET_UK:
            // This set differs from CHARSET_LINE at this one byte, and the test comes before the
            // control table is asked.
            if (b == '#')
                return 0xD97D;
            return is_ctrl(term, b) ? b : CHARSET_LINE + b;
        case CHARSET_LINE:
            return is_ctrl(term, b) ? b : CHARSET_LINE + b;
        default:
            return b;
        }
    }
    // No sequence is open, so b is either ASCII or a lead byte.
    if (dec->remaining == 0) {
        if (b < 0x80) {
            if (is_ctrl(term, b))
                return b;
            if (term->utf8linedraw && term->charset_kind[term->active_charset] == CHARSET_VT100)
                return CHARSET_VT100 + b;
            return CHARSET_LINE + b;
        }
        // n counts the continuation bytes still to come and v holds the payload bits of the lead
        // byte. For 0xE2 the second test matches, giving n = 2 and v = 2.
        int n;
        uint32_t v;
        if ((b & 0xE0) == 0xC0) {
            n = 1;
            v = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            n = 2;
            v = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            n = 3;
            v = b & 0x07;
        } else if ((b & 0xFC) == 0xF8) {
            n = 4;
            v = b & 0x03;
        } else if ((b & 0xFE) == 0xFC) {
            n = 5;
            v = b & 0x01;
        } else {
            // Continuation bytes (0x80 to 0xBF) and 0xFE and 0xFF cannot start a sequence. The
            // byte is used up by this answer, unlike in the retry case below.
            return DECODE_INVALID;
        }
        dec->remaining = dec->length = n;
        dec->value = v;
        return DECODE_INCOMPLETE;
    }
    // The open sequence is broken off by a byte that belongs to something else. Clearing remaining
    // lets the caller offer the same byte again as the start of a new character, and keeps that
    // second try from ending here too.
    if ((b & 0xC0) != 0x80) {
        dec->remaining = 0;
        return DECODE_INVALID_RETRY;
    }
    // Six more bits go in at the bottom. For E2 82 AC the value runs 0x2, 0x82, 0x20AC.
    dec->value = (dec->value << 6) | (b & 0x3F);
    if (--dec->remaining)
        return DECODE_INCOMPLETE;
    uint32_t v = dec->value;
    int n = dec->length;
    // Rejects values written in more bytes than they need. C1 81 yields 0x41, which is below 0x80,
    // so it does not pass as 'A'.
    if (v < 0x80 || (v < 0x800 && n >= 2) || (v < 0x10000 && n >= 3) ||
        (v < 0x200000 && n >= 4) || (v < 0x4000000 && n >= 5))
        return DECODE_INVALID;
    // The line and paragraph separators become the C1 code for next line. With CONF_C1 set,
    // handle_char turns 0x85 into ESC E.
    if (v == 0x2028 || v == 0x2029)
        return 0x85;
    // What is left below 0xA0 is a C1 control spelled in UTF-8. It shows as the replacement
    // character, so C2 9B does not open a CSI sequence.
    if (v < 0xA0)
        return 0xFFFD;
    if ((v >= 0xD800 && v < 0xE000) || v >= 0x110000 || v == 0xFFFE || v == 0xFFFF)
        return DECODE_INVALID;
    // The byte order mark is swallowed: callers read this answer as no character yet, although
    // remaining is already 0. Code that loops on DECODE_INCOMPLETE must therefore test remaining
    // as well.
    if (v == 0xFEFF)
        return DECODE_INCOMPLETE;
    return v;
}

// Encodes UTF-16 text the way the host currently expects it. The caller owns the returned buffer
// and must free it.
strbuf *term_encode_wide(Terminal *term, const char16_t *text, size_t len)
{
    strbuf *out = strbuf_new();
    if (term_utf8_in_force(term)) {
        for (size_t i = 0; i < len; i++) {
            unsigned c = text[i];
            if (c >= 0xD800 && c < 0xDC00 && i + 1 < len && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
                // Joins a surrogate pair and skips its second half. D83D DE00 gives 0x10000 +
                // (0x3D << 10) + 0x200 = 0x1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
                i++;
            } else if (c >= 0xD800 && c < 0xE000) {
                // Half a surrogate pair has no valid UTF-8 form, so a dot takes its place.
                put_byte(out, '.');
                continue;
            }
            put_utf8_char(out, c);
        }
    } else {
        int cp = term->ucsdata ? term->ucsdata->line_codepage : CODEPAGE_UTF8;
        codepage_encode_to_sink(&out->sink, cp, text, len, "");
    }
    return out;
}

// Re-encodes text from codepage into the encoding of the line, going through UTF-16. A negative
// codepage means the bytes are sent as they are, and text that fails to decode is also copied
// unchanged. On every path the caller gets a new buffer to free.
strbuf *term_encode_codepage(Terminal *term, int codepage, const char *text, size_t len)
{
    if (codepage < 0)
        return strbuf_from_ptrlen(ptrlen_make(text, len));
    strbuf *wide = strbuf_new();
    if (!codepage_decode_to_sink(&wide->sink, codepage, text, len)) {
        strbuf_free(wide);
        return strbuf_from_ptrlen(ptrlen_make(text, len));
    }
    // wide->len counts bytes, while term_encode_wide wants UTF-16 units.
    strbuf *out = term_encode_wide(term, reinterpret_cast<const char16_t *>(wide->u),
                                   wide->len / sizeof(char16_t));
    strbuf_free(wide);
    return out;
}

// Replies are dropped silently when there is no ldisc or nothing to send, so callers need not
// check for either.
void term_send_answer(Terminal *term, const void *data, size_t len)
{
    if (term->ldisc && len)
        term->ldisc->vt->send(term->ldisc, data, static_cast<ptrdiff_t>(len), false);
}

// Only text is filtered; prefix and suffix go out untouched, so they can carry the escape framing
// of the reply. A null text counts as empty and still sends the framing.
void term_send_answer_text(Terminal *term, const char *prefix, const char *text,
                           const char *suffix)
{
    strbuf *b = strbuf_new();
    put_data(b, prefix, strlen(prefix));
    // Host-supplied text must not reach the host as typed control characters.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text ? text : ""); *p; p++)
        if (*p >= 0x20 && *p != 0x7F && !(*p >= 0x80 && *p < 0xA0))
            put_byte(b, *p);
    put_data(b, suffix, strlen(suffix));
    term_send_answer(term, b->u, b->len);
    strbuf_free(b);
}

// The stored answerback is in the system's ANSI codepage and is converted for the line before it
// is sent.
static void send_answerback(Terminal *term)
{
    if (!term->ldisc)
        return;
    strbuf *out = term_encode_codepage(term, cpsys_ansi_codepage(), term->answerback->s,
                                       term->answerback->len);
    term_send_answer(term, out->u, out->len);
    strbuf_free(out);
}

// True when at least one of the given bits is set, so a mask of several bits asks for any of them,
// not all.
static bool conf_has(Terminal *term, unsigned bits)
{
    return (term->conformance & bits) != 0;
}

// Opens a control string. The argument slots are reset as well because the PS_OSC state gathers a
// leading number there, and its digit case writes to csi_args[csi_nargs - 1], which needs a count
// of at least one.
static void osc_start(Terminal *term, int kind)
{
    term->parse_state = PS_OSC;
    term->string_kind = kind;
    term->osc_len = 0;
    term->csi_nargs = 1;
    term->csi_args[0] = 0;
}

// Scrolls only when the cursor is exactly on the bottom margin. A cursor below the region moves
// down to the last row and then stays there, leaving the region alone.
static void index_down(Terminal *term)
{
    if (term->curs.y == term->margin_bottom)
        term_scroll_region(term, term->margin_top, term->margin_bottom, 1, true);
    else if (term->curs.y < term->rows - 1)
        term->curs.y++;
    term->wrap_pending = false;
    term_note_display_event(term);
}

// The mirror of index_down: a cursor on the top margin scrolls the region the other way, and one
// above the region stops at row 0.
static void reverse_index(Terminal *term)
{
    if (term->curs.y == term->margin_top)
        term_scroll_region(term, term->margin_top, term->margin_bottom, -1, false);
    else if (term->curs.y > 0)
        term->curs.y--;
    term->wrap_pending = false;
    term_note_display_event(term);
}

// Brings the view back to the live screen after large changes, if the user's setting asks for it.
static void scroll_to_bottom_if(Terminal *term)
{
    if (term->scroll_on_disp) {
        term->view_top = 0;
        term->scrollbar_dirty = true;
    }
}

// Carries out an ESC sequence once its final byte is known. Unknown finals, and finals whose
// conformance bit is not set, fall through without effect. parse_state is already PS_GROUND on
// entry, so a case that opens a longer sequence sets the new state itself.
void term_esc_execute(Terminal *term, uint32_t c)
{
    uint32_t inter = term->esc_intermediate;
    // do_esc_byte stores this value when a sequence had more than one intermediate byte; such
    // sequences are ignored whole.
    if (inter == 0xFFFFFFFF)
        return;
    bool core = conf_has(term, CONF_CORE), ext = conf_has(term, CONF_EXTENSIONS);
    if (inter == 0) {
        switch (c) {
        case '7':
            if (core)
                term_save_cursor(term, true);
            break;
        case '8':
            if (core)
                term_save_cursor(term, false);
            break;
        case '=':
            if (core)
                term->app_keypad = true;
            break;
        case '>':
            if (core)
                term->app_keypad = false;
            break;
        case 'D':
            if (core)
                index_down(term);
            break;
        case 'E':
            if (core) {
                term->curs.x = 0;
                index_down(term);
            }
            break;
        case 'H':
            // The cursor column can lie past the end of the tab stop array, so the length is
            // checked before the write.
            if (core && term->curs.x < term->tab_stops_len)
                term->tab_stops[term->curs.x] = 1;
            break;
        case 'M':
            if (core)
                reverse_index(term);
            break;
        case 'P':
            if (ext)
                osc_start(term, 3);
            break;
        case 'X':
            if (ext)
                osc_start(term, 5);
            break;
        case '^':
            if (ext)
                osc_start(term, 4);
            break;
        case '_':
            if (ext)
                osc_start(term, 2);
            break;
        case ']':
            if (ext)
                osc_start(term, 0);
            break;
        case 'Z':
            if (core)
                term_send_answer(term, term->da_reply, strlen(term->da_reply));
            break;
        case '[':
            // Starting with one argument of 0 makes ESC [ m arrive as a count of one with value 0.
            // parse_csi and sgr_reset_length rebuild this same starting state and must change with
            // it.
            term->parse_state = PS_CSI;
            term->csi_nargs = 1;
            term->csi_args[0] = 0;
            term->esc_intermediate = 0;
            break;
        case 'c':
            if (core) {
                term_power_on(term, true);
                if (term->ldisc)
                    term->ldisc->vt->update_echo_edit(term->ldisc);
                // The flag is cleared even when the resize is not allowed or the width is already
                // 80, so one reset uses it up.
                if (term->reset_132) {
                    if (!term->no_remote_resize && term->cols != 80)
                        term_request_resize_internal(term, 80, term->rows);
                    term->reset_132 = false;
                }
                scroll_to_bottom_if(term);
            }
            break;
        }
        return;
    }
    if (inter == '#') {
        if (!core)
            return;
        if (c >= '3' && c <= '6') {
            TermLine *line = term_screen_line(term, term->curs.y, __LINE__);
            line_resize(term, line, term->cols);
            term_check_line_trust(term, line);
            static const uint16_t attrs[] = {LATTR_TOP, LATTR_BOT, LATTR_NORM, LATTR_WIDE};
            // Indexed by the final byte: '3' takes the first entry, '5' (index 2) takes
            // LATTR_NORM. The whole field is replaced, so wrap flags kept in line_attr go too.
            line->line_attr = attrs[c - '3'];
            term_note_display_event(term);
        } else if (c == '8') {
            // Screen alignment pattern: every cell gets an 'E' with the attributes of blank_cell,
            // and line sizes return to normal.
            TermChar e = term->blank_cell;
            e.chr = CHARSET_LINE + 'E';
            for (int y = 0; y < term->rows; y++) {
                TermLine *line = term_screen_line(term, y, __LINE__);
                term_check_line_trust(term, line);
                line_resize(term, line, term->cols);
                for (int x = 0; x < term->cols; x++)
                    line_set_cell(line, x, &e);
                line->line_attr = 0;
            }
            scroll_to_bottom_if(term);
            // The whole screen was rewritten, so a selection is checked against the full range
            // from the first row to just past the last.
            if (term->selstate != SEL_NONE)
                term_check_selection(term, TermPos{0, 0}, TermPos{term->rows, 0});
            term_note_display_event(term);
        }
        return;
    }
    if (inter == '(' || inter == ')') {
        if (term->no_remote_charset)
            return;
        // '(' sets slot 0 and ')' slot 1; SI and SO later choose between the slots through
        // active_charset.
        int slot = inter == '(' ? 0 : 1;
        switch (c) {
        case '0':
            if (core)
                term->charset_kind[slot] = CHARSET_VT100;
            break;
        case 'A':
            if (core)
                term->charset_kind[slot] = CHARSET_UK;
            break;
        case 'B':
            if (core)
                term->charset_kind[slot] = CHARSET_LINE;
            break;
        case 'U':
            if (ext)
                term->charset_kind[slot] = CHARSET_SCO;
            break;
        }
        return;
    }
    if (inter == '%') {
        if (!ext || term->no_remote_charset)
            return;
        // This changes one of the three sources that term_utf8_in_force looks at. After ESC % @
        // UTF-8 can still be in force through the line codepage or prompt_utf8.
        if (c == '8' || c == 'G')
            term->utf8_mode = true;
        else if (c == '@')
            term->utf8_mode = false;
    }
}

// Handles the byte after ESC in VT52 mode. The state returns to ground first, and the cases that
// need an operand ('Y', 'b', 'c') then set the state that waits for it.
static void do_vt52(Terminal *term, uint32_t c)
{
    term->parse_state = PS_GROUND;
    switch (c) {
    case '<':
        term->vt52_mode = false;
        term->blink_real = term->blinktext;
        term_schedule_text_blink(term);
        break;
    case '=':
        term->app_keypad = true;
        break;
    case '>':
        term->app_keypad = false;
        break;
    case 'A':
        term_move_cursor(term, term->curs.x, term->curs.y - 1, 1);
        break;
    case 'B':
        term_move_cursor(term, term->curs.x, term->curs.y + 1, 1);
        break;
    case 'C':
        term_move_cursor(term, term->curs.x + 1, term->curs.y, 1);
        break;
    case 'D':
        term_move_cursor(term, term->curs.x - 1, term->curs.y, 1);
        break;
    case 'E':
        term_move_cursor(term, 0, 0, 0);
        term_erase(term, false, false, true);
        scroll_to_bottom_if(term);
        break;
    case 'F':
    case 'G':
        term->charset_kind[0] = c == 'F' ? CHARSET_VT100 : CHARSET_LINE;
        term->active_charset = 0;
        break;
    case 'H':
        term_move_cursor(term, 0, 0, 0);
        break;
    case 'I':
        // Works on the full screen and ignores the margins, unlike reverse_index: it scrolls at
        // row 0 and otherwise moves up one row.
        if (term->curs.y == 0)
            term_scroll_region(term, 0, term->rows - 1, -1, false);
        else
            term->curs.y--;
        term->wrap_pending = false;
        term_note_display_event(term);
        break;
    case 'J':
        term_erase(term, false, false, true);
        scroll_to_bottom_if(term);
        break;
    case 'K':
        term_erase(term, true, false, true);
        break;
    case 'L':
    case 'M':
        // 'L' opens a line at the cursor and 'M' removes it, by scrolling the part from the cursor
        // down to the bottom margin. Below the margin there is no such part, so nothing happens.
        if (term->curs.y <= term->margin_bottom)
            term_scroll_region(term, term->curs.y, term->margin_bottom, c == 'L' ? -1 : 1, false);
        break;
    case 'R':
        term->cur_attr = ATTR_DEFAULT;
        term->cur_truecolour = CellTrueColour{};
        term->vt52_bold = false;
        // The erase cell follows from the current attributes, so it is worked out again after they
        // are reset.
        term_recompute_erase_cell(term);
        break;
    case 'S':
        term->cur_attr |= ATTR_UNDER;
        break;
    case 'W':
        term->cur_attr &= ~ATTR_UNDER;
        break;
    case 'T':
        term->vt52_bold = false;
        term->cur_attr &= ~ATTR_BOLD;
        break;
    case 'U':
        term->vt52_bold = true;
        term->cur_attr |= ATTR_BOLD;
        break;
    case 'Y':
        term->parse_state = PS_VT52_ROW;
        break;
    case 'Z':
        term_send_answer(term, "\x1b/Z", 3);
        break;
    case 'b':
        term->parse_state = PS_VT52_FG;
        break;
    case 'c':
        term->parse_state = PS_VT52_BG;
        break;
    case 'd':
        term_erase(term, false, true, false);
        scroll_to_bottom_if(term);
        break;
    case 'e':
        term->cursor_visible = true;
        break;
    case 'f':
        term->cursor_visible = false;
        break;
    case 'l':
        term_erase(term, true, true, true);
        term->curs.x = 0;
        term->wrap_pending = false;
        break;
    case 'o':
        term_erase(term, true, true, false);
        break;
    case 'p':
        term->cur_attr |= ATTR_REVERSE;
        break;
    case 'q':
        term->cur_attr &= ~ATTR_REVERSE;
        break;
    case 'v':
        term->wrap = true;
        break;
    case 'w':
        term->wrap = false;
        term->wrap_pending = false;
        break;
    }
}

// Adds a decimal digit and sticks at 0xFFFFFFFF instead of wrapping. 429496729 followed by 5 still
// fits exactly; followed by 6 it would be 4294967296 and saturates.
static uint32_t add_digit(uint32_t v, uint32_t d)
{
    uint64_t n = static_cast<uint64_t>(v) * 10 + d;
    return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

// Bytes past TERM_OSC_MAX are dropped, but the string goes on and is still carried out, cut short,
// at its terminator.
static void string_append(Terminal *term, unsigned char b)
{
    if (term->osc_len < TERM_OSC_MAX)
        term->osc_buffer[term->osc_len++] = static_cast<char>(b);
}

// The state is set last, so a finished string ends in ground whatever term_string_execute did.
static void string_done(Terminal *term)
{
    term_string_execute(term);
    term->parse_state = PS_GROUND;
}

// Returns -1 for anything but a hex digit, which the palette state uses as its validity test.
static int hexval(uint32_t c)
{
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<int>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<int>(c - 'a' + 10);
    return -1;
}

// Carries out a C0 control. handle_char can call it in the middle of a sequence; a case that
// leaves parse_state alone lets that sequence go on afterwards.
static void do_control(Terminal *term, uint32_t c)
{
    switch (c) {
    case 0x05:
        if (!conf_has(term, CONF_ESCAPES))
            term->parse_state = PS_GROUND;
        else
            send_answerback(term);
        break;
    case 0x07:
        // BEL ends a control string that is still in its header. Once the text has begun, the
        // PS_STRING case sees the BEL itself.
        if (term->parse_state == PS_OSC || term->parse_state == PS_OSC_W)
            string_done(term);
        else
            term_bell(term);
        break;
    case 0x08:
        // With a wrap pending the cursor still stands on the last column, so cancelling the wrap
        // is the whole step back.
        if (term->wrap_pending) {
            term->wrap_pending = false;
        } else if (term->curs.x == 0 && (term->curs.y == 0 || !term->wrap)) {
            // nothing
        } else if (term->curs.x == 0) {
            term->curs.y--;
            term->curs.x = term->cols - 1;
            TermLine *line = term_screen_line(term, term->curs.y, __LINE__);
            // Stepping back from column 0 lands at the end of the row above. If that row wrapped
            // with its last column left as a gap, the gap is skipped too: with 80 columns the
            // cursor goes to 78 instead of 79.
            if ((line->line_attr & LINE_WRAPPED_GAP) && term->curs.x > 0)
                term->curs.x--;
        } else {
            term->curs.x--;
        }
        term_note_display_event(term);
        break;
    case 0x09: {
        TermPos old = term->curs;
        TermLine *line = term_screen_line(term, term->curs.y, __LINE__);
        int limit = term->cols - 1;
        // Double-size lines show half as many cells, so with 80 columns a tab stops at column 39
        // at the latest.
        if ((line->line_attr & LINE_SIZE_MASK) != LATTR_NORM)
            limit = term->cols / 2 - 1;
        int x = term->curs.x;
        if (x < limit) {
            x++;
            // Walks to the next stop, or to the limit when there is none. Columns beyond the tab
            // stop array count as having no stop.
            while (x < limit && !(x < term->tab_stops_len && term->tab_stops[x]))
                x++;
        }
        // On a double-size line the cursor may already be past the limit; a tab must not pull it
        // back.
        if (x > term->curs.x)
            term->curs.x = x;
        term_check_selection(term, old, term->curs);
        term_note_display_event(term);
        break;
    }
    case 0x0B:
    case 0x0C:
    case 0x0A:
        // Under CONF_SCO a form feed clears the screen and homes the cursor instead of moving down
        // a line.
        if (c == 0x0C && conf_has(term, CONF_SCO)) {
            term_move_cursor(term, 0, 0, 0);
            term_erase(term, false, false, true);
            scroll_to_bottom_if(term);
            break;
        }
        // Vertical tab and form feed act as line feeds only with CONF_CORE. Otherwise they do
        // nothing but abandon an unfinished sequence.
        if (c != 0x0A && !conf_has(term, CONF_CORE)) {
            term->parse_state = PS_GROUND;
            break;
        }
        term_newline_step(term);
        if (term->lf_cr)
            term->curs.x = 0;
        term->wrap_pending = false;
        if (term->logctx)
            term->logctx->vt->traffic(term->logctx, static_cast<unsigned char>(c), LGTYP_ASCII);
        term_note_display_event(term);
        break;
    case 0x0D:
        term->curs.x = 0;
        term->wrap_pending = false;
        if (term->cr_lf)
            term_newline_step(term);
        if (term->logctx)
            term->logctx->vt->traffic(term->logctx, 0x0D, LGTYP_ASCII);
        term_note_display_event(term);
        break;
    case 0x0E:
    case 0x0F:
        if (!conf_has(term, CONF_CORE))
            term->parse_state = PS_GROUND;
        else
            term->active_charset = c == 0x0E ? 1 : 0;
        break;
    case 0x1B:
        if (term->vt52_mode)
            term->parse_state = PS_VT52_ESC;
        else if (term->parse_state == PS_OSC || term->parse_state == PS_OSC_W)
            term->parse_state = PS_STRING_ESC;
        else if (conf_has(term, CONF_ESCAPES)) {
            term->parse_state = PS_ESC;
            term->esc_intermediate = 0;
        } else
            term->parse_state = PS_GROUND;
        break;
    default:
        break;
    }
}

// Collects intermediate bytes until a final byte arrives. A second intermediate turns the stored
// value into 0xFFFFFFFF, so ESC ( % B is read to its end and then ignored.
static void do_esc_byte(Terminal *term, uint32_t c)
{
    if (c >= 0x20 && c <= 0x2F) {
        term->esc_intermediate = term->esc_intermediate ? 0xFFFFFFFF : c;
        return;
    }
    // Ground must be set before the call, because term_esc_execute may move on to PS_CSI or
    // PS_OSC.
    term->parse_state = PS_GROUND;
    term_esc_execute(term, c);
}

// One step of the state machine. In the ground state c is a translated character, in the other
// states the raw byte. The tests at the top apply to the states numbered below 5, so the order of
// those constants matters here.
static void handle_char(Terminal *term, uint32_t c)
{
    int st = term->parse_state;
    // An 8-bit control is rewritten as its two-byte ESC form and falls into the switch as the byte
    // after ESC. 0x9B gives (0x1B | 0x40) = 0x5B, which is '['.
    if (c >= 0x80 && c <= 0x9F && st < 5 && !term->vt52_mode && conf_has(term, CONF_C1)) {
        // This one would become ESC Z, the request for identification. It is ignored here, so its
        // 8-bit form draws no reply.
        if (c == 0x9A)
            return;
        term->parse_state = st = PS_ESC;
        term->esc_intermediate = 0;
        c = (c & 0x1F) | 0x40;
    } else if (c == 0x7F && st < 5 && conf_has(term, CONF_EXTENSIONS)) {
        // With a wrap pending the cursor already stands on the character to delete, so it does not
        // move.
        if (term->curs.x > 0 && !term->wrap_pending)
            term->curs.x--;
        term->wrap_pending = false;
        if (!term->no_dbackspace) {
            // Both edges of the cell are mended before it is blanked, so that half of a
            // double-width character is not left beside it.
            term_fix_wide_boundary(term, term->curs.x, term->curs.y);
            term_fix_wide_boundary(term, term->curs.x + 1, term->curs.y);
            TermLine *line = term_screen_line(term, term->curs.y, __LINE__);
            term_check_line_trust(term, line);
            line_set_cell(line, term->curs.x, &term->erase_cell);
        }
        term_note_display_event(term);
        return;
    } else if (c < 0x20 && st < 5) {
        do_control(term, c);
        return;
    }

    switch (term->parse_state) {
    case PS_GROUND:
        term_write_char(term, c);
        term->last_graphic_char = c;
        break;
    case PS_ESC:
        do_esc_byte(term, c);
        break;
    case PS_CSI:
        // Ground is the default, and each branch that needs more bytes puts PS_CSI back. The final
        // byte is thus carried out in ground, and term_csi_execute may choose another state.
        term->parse_state = PS_GROUND;
        if (c >= '0' && c <= '9') {
            if (term->csi_nargs <= TERM_CSI_ARGS)
                term->csi_args[term->csi_nargs - 1] = add_digit(term->csi_args[term->csi_nargs - 1], c - '0');
            term->parse_state = PS_CSI;
        } else if (c == ';') {
            // When the array is full a further ';' adds nothing, so later digits run on into the
            // last argument. parse_csi keeps the same rule.
            if (term->csi_nargs < TERM_CSI_ARGS)
                term->csi_args[term->csi_nargs++] = 0;
            term->parse_state = PS_CSI;
        } else if (c < 0x40) {
            // '?' is stored as 1 and other prefix or intermediate bytes as themselves, so ESC [ ?
            // 25 h arrives with intermediate 1 and argument 25. A second such byte marks the
            // sequence as one to ignore.
            uint32_t v = c == '?' ? 1 : c;
            term->esc_intermediate = term->esc_intermediate ? 0xFFFFFFFF : v;
            term->parse_state = PS_CSI;
        } else {
            term_csi_execute(term, c);
        }
        break;
    case PS_OSC:
        if (c >= '0' && c <= '9') {
            term->csi_args[term->csi_nargs - 1] = add_digit(term->csi_args[term->csi_nargs - 1], c - '0');
        } else if (c == 'P') {
            term->parse_state = PS_OSC_PALETTE;
            term->osc_len = 0;
        } else if (c == 'R') {
            term_palette_reset(term, false);
            term_invalidate(term);
            term->parse_state = PS_GROUND;
        } else if (c == 'W') {
            term->parse_state = PS_OSC_W;
            term->string_kind = 1;
            term->csi_args[0] = 0;
        } else if (c == ';' && term->csi_nargs == 1 && term->csi_args[0] == 4) {
            // Only number 4 takes a second number in the header. In 4;1;text the first ';' opens
            // that argument, and the second one reaches the last branch and starts the text.
            term->csi_args[term->csi_nargs++] = 0;
        } else if (c == 'L' && term->csi_args[0] == 2) {
            term->csi_args[0] = 1;
        } else if (c == 0x9C) {
            string_done(term);
        } else if (c == 0xC2) {
            if (term_utf8_in_force(term))
                term->parse_state = PS_STRING_C2;
        } else {
            // The byte that ends the header, normally ';', is not part of the text. For 2;abc the
            // number 2 stays in csi_args[0] and the buffer collects abc.
            term->parse_state = PS_STRING;
            term->osc_len = 0;
        }
        break;
    case PS_OSC_W:
        if (c >= '0' && c <= '9') {
            term->csi_args[0] = add_digit(term->csi_args[0], c - '0');
        } else if (c == 0x9C) {
            string_done(term);
        } else if (c == 0xC2) {
            if (term_utf8_in_force(term))
                term->parse_state = PS_STRING_C2;
        } else {
            term->parse_state = PS_STRING;
            term->osc_len = 0;
        }
        break;
    case PS_STRING:
        if (c == '\r' || c == '\n') {
            // A line end abandons the string without carrying it out, so an unterminated string
            // cannot swallow all the output after it.
            term->parse_state = PS_GROUND;
        } else if (c == 0x1B) {
            term->parse_state = PS_STRING_ESC;
        } else if (c == 0x07) {
            string_done(term);
        } else if (c == 0x9C && !term_utf8_in_force(term) && is_ctrl(term, 0x9C)) {
            // Inside UTF-8 text a bare 0x9C may be a continuation byte, as in E2 9C 93, so it ends
            // the string only when UTF-8 is not in force.
            string_done(term);
        } else if (c == 0xC2 && term_utf8_in_force(term)) {
            // In UTF-8 the terminator is spelled C2 9C. The C2 is held back until the next byte
            // shows whether it belongs to the text.
            term->parse_state = PS_STRING_C2;
        } else {
            string_append(term, static_cast<unsigned char>(c));
        }
        break;
    case PS_STRING_ESC:
        if (c == '\\') {
            string_done(term);
        } else {
            // The ESC was not the start of a terminator. The string is dropped without being
            // carried out, and this byte is read as the second byte of a new ESC sequence.
            term->parse_state = PS_ESC;
            term->esc_intermediate = 0;
            do_esc_byte(term, c);
        }
        break;
    case PS_STRING_C2:
        if (c == 0x9C) {
            string_done(term);
        } else {
            // The C2 began an ordinary character, so it is put into the text now, ahead of the
            // byte that followed it.
            string_append(term, 0xC2);
            string_append(term, static_cast<unsigned char>(c));
            term->parse_state = PS_STRING;
        }
        break;
    case PS_OSC_PALETTE: {
        bool ok;
        // The form is one index character, 0 to 9 or A to L in either case, followed by six hex
        // digits. Anything else ends the sequence without changing a colour.
        if (term->osc_len == 0)
            ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'L') || (c >= 'a' && c <= 'l');
        else
            ok = hexval(c) >= 0;
        if (!ok) {
            term->parse_state = PS_GROUND;
            break;
        }
        term->osc_buffer[term->osc_len++] = static_cast<char>(c);
        // The seventh character completes the form and returns to ground, so the buffer index
        // stays below 7 in this state. 4FF8000 sets entry 4 to red 255, green 128, blue 0.
        if (term->osc_len == 7) {
            char f = term->osc_buffer[0];
            unsigned n = f <= '9' ? static_cast<unsigned>(f - '0')
                         : f <= 'L' ? static_cast<unsigned>(f - 'A' + 10)
                                    : static_cast<unsigned>(f - 'a' + 10);
            // The first sixteen indices are palette entries 0 to 15; the others go to the entries
            // from 256 up. 'G' (16) gives 256 and 'L' (21) gives 261.
            unsigned index = n < 16 ? n : 256 + (n - 16);
            int v[6];
            for (int i = 0; i < 6; i++)
                v[i] = hexval(static_cast<unsigned char>(term->osc_buffer[1 + i]));
            TermRgb rgb{static_cast<uint8_t>(v[0] * 16 + v[1]), static_cast<uint8_t>(v[2] * 16 + v[3]),
                        static_cast<uint8_t>(v[4] * 16 + v[5])};
            term_palette_set_host(term, index, rgb);
            term->parse_state = PS_GROUND;
        }
        break;
    }
    case PS_VT52_ESC:
        do_vt52(term, c);
        break;
    case PS_VT52_ROW: {
        // VT52 coordinates are sent as the position plus 32: '%' (37) means row 5. Values outside
        // the screen are clamped to its edge.
        int y = static_cast<int>(c) - 32;
        if (y < 0)
            y = 0;
        if (y >= term->rows)
            y = term->rows - 1;
        // The row takes effect at once; the pending wrap and the display are dealt with when the
        // column arrives.
        term->curs.y = y;
        term->parse_state = PS_VT52_COL;
        break;
    }
    case PS_VT52_COL: {
        int x = static_cast<int>(c) - 32;
        if (x < 0)
            x = 0;
        if (x >= term->cols)
            x = term->cols - 1;
        term->curs.x = x;
        term->wrap_pending = false;
        term->parse_state = PS_GROUND;
        term_note_display_event(term);
        break;
    }
    case PS_VT52_FG:
    case PS_VT52_BG:
        if (term->parse_state == PS_VT52_FG) {
            // The low four bits of the operand give the colour, so '1' (0x31) means 1. Bold is
            // cleared along with the old colour here, and blink with the old background below.
            term->cur_attr = (term->cur_attr & ~(ATTR_FGMASK | ATTR_BOLD)) | (c & 15);
        } else {
            term->cur_attr = (term->cur_attr & ~(ATTR_BGMASK | ATTR_BLINK)) | ((c & 15) << ATTR_BGSHIFT);
        }
        term_recompute_erase_cell(term);
        term->parse_state = PS_GROUND;
        break;
    default:
        term->parse_state = PS_GROUND;
        break;
    }
}

// While output goes only to the printer, nothing else reads it, so this small matcher looks for
// ESC [ 4 i, or 0x9B 4 i, which ends printing. An ESC restarts the match at any point, and any
// other unexpected byte resets it.
static void printer_watch(Terminal *term, unsigned char b)
{
    int &s = term->printer_seq_state;
    if (b == 0x1B)
        s = 1;
    else if ((b == '[' && s == 1) || b == 0x9B)
        s = 2;
    else if (b == '4' && s == 2)
        s = 3;
    else if (b == 'i' && s == 3) {
        // interpret queues a byte before calling here, so the closing sequence itself is already
        // in printer_queue when term_print_finish runs, and the state 4 records that it was
        // matched.
        s = 4;
        term_print_finish(term);
    } else
        s = 0;
}

// Printable text in the ground state may be written a run at a time when nothing watches
// single characters: no printer, log, selection or insert mode.
static bool fast_path_open(Terminal *term)
{
    // A log of printable or raw output sees every character, so it takes the slow path.
    bool logging_chars = term->logctx && (term->logtype == LGTYP_ASCII || term->logtype == LGTYP_RAW);
    return term->parse_state == PS_GROUND && !term->printing && !logging_chars &&
           term->selstate == SEL_NONE && !term->insert_mode;
}

// The character of a complete, well-formed UTF-8 sequence of two to four bytes at q (avail
// bytes there) when it is U+00A0 or above and none the decoder maps to something else; its
// length goes to *len. 0 otherwise.
static uint32_t utf8_plain_char(const unsigned char *q, size_t avail, size_t *len)
{
    // Reads q[k], so callers compare avail with the sequence length first.
    auto cont = [q](int k) { return (q[k] & 0xC0) == 0x80; };
    unsigned b = q[0];
    uint32_t v;
    // C0 and C1 are left out because they can only begin overlong forms.
    if (b >= 0xC2 && b <= 0xDF) {
        if (avail < 2 || !cont(1))
            return 0;
        v = (b & 0x1Fu) << 6 | (q[1] & 0x3Fu);
        if (v < 0xA0)
            return 0;
        *len = 2;
        return v;
    }
    if (b >= 0xE0 && b <= 0xEF) {
        if (avail < 3 || !cont(1) || !cont(2))
            return 0;
        v = (b & 0x0Fu) << 12 | (q[1] & 0x3Fu) << 6 | (q[2] & 0x3Fu);
        // Overlong forms, surrogates and the values the decoder changes, swallows or rejects are
        // left to the decoder, so both ways give the same result.
        if (v < 0x800 || (v >= 0xD800 && v < 0xE000) || v == 0x2028 || v == 0x2029 || v == 0xFEFF ||
            v == 0xFFFE || v == 0xFFFF)
            return 0;
        *len = 3;
        return v;
    }
    // Lead bytes above F4 would only give values past 0x10FFFF, and the range check below also
    // rejects the upper part of F4.
    if (b >= 0xF0 && b <= 0xF4) {
        if (avail < 4 || !cont(1) || !cont(2) || !cont(3))
            return 0;
        v = (b & 0x07u) << 18 | (q[1] & 0x3Fu) << 12 | (q[2] & 0x3Fu) << 6 | (q[3] & 0x3Fu);
        if (v < 0x10000 || v >= 0x110000)
            return 0;
        *len = 4;
        return v;
    }
    return 0;
}

// The usual translations of printable bytes: a tag added to every byte below a limit that is
// not a control (limit 0: none of that kind); the others, and UTF-8 sequences, go through the
// decoder.
struct TaggedText {
    // The charset tag that is added to the byte to form the cell's character.
    uint32_t tag = 0;
    unsigned limit = 0;
    // Borrowed from the terminal's ucsdata, not owned. It can be null, but then limit is 0 and the
    // table is not read.
    const unsigned char *ctrl = nullptr;
};

// Whether the control table has no controls from space to tilde.
static bool text_clear(const unsigned char *ctrl)
{
    // 0x5F entries cover the bytes 0x20 to 0x7E, each holding the table's mark for not being a
    // control.
    static const unsigned char none[0x5F] = {
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    return std::memcmp(ctrl + 0x20, none, sizeof(none)) == 0;
}

// Sums up what term_translate_byte would do for plain bytes under the current settings. The answer
// holds only until the charset, sco_acs or UTF-8 mode changes.
static TaggedText tagged_text(Terminal *term, bool utf8)
{
    TaggedText t;
    unsigned kind = term->charset_kind[term->active_charset];
    if (utf8) {
        t.tag = term->utf8linedraw && kind == CHARSET_VT100 ? CHARSET_VT100 : CHARSET_LINE;
        t.limit = 0x80;
    } else if (!term->sco_acs && (kind == CHARSET_LINE || kind == CHARSET_VT100)) {
        // These two sets add their tag to every byte that is not a control. The others treat some
        // bytes differently and keep limit 0, which sends them through the decoder.
        t.tag = kind;
        t.limit = 0x100;
    }
    t.ctrl = term->ucsdata ? term->ucsdata->ctrl_table : nullptr;
    if (!t.ctrl)
        t.limit = 0;
    return t;
}

// The high bit set in each of the eight bytes at q outside space to tilde. Per byte, without
// carries between bytes: the high bit itself, or of the low seven bits plus 0x60 (clear below
// 0x20), or plus 1 (set at 0x7F).
static uint64_t outside_text(const unsigned char *q)
{
    const uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
    uint64_t w;
    std::memcpy(&w, q, 8);
    uint64_t low = w & ~highs;
    // Checked at the edges: 0x1F + 0x60 = 0x7F leaves the high bit clear, so the byte is marked,
    // while 0x20 + 0x60 = 0x80 passes. 0x7E + 1 = 0x7F passes and 0x7F + 1 = 0x80 is marked. The
    // largest sum, 0x7F + 0x60 = 0xDF, stays within its byte.
    return (w | ~(low + ones * 0x60) | (low + ones)) & highs;
}

// Whether p begins with at least sixteen bytes from space to tilde: text that
// write_tagged_run takes faster than cell by cell.
static bool long_text(const unsigned char *p, size_t len)
{
    // The length test comes first because the two checks read sixteen bytes.
    return len >= 16 && !outside_text(p) && !outside_text(p + 8);
}

// Writes the leading bytes of p that translate by t; returns how many.
static size_t write_tagged_run(Terminal *term, const TaggedText &t, const unsigned char *p, size_t len)
{
    size_t n = 0;
    // When the table has no controls from space to tilde, those bytes are checked eight at a
    // time.
    if (long_text(p, len) && text_clear(t.ctrl)) {
        // long_text has already checked the first sixteen bytes.
        n = 16;
        while (n + 8 <= len) {
            uint64_t bad = outside_text(p + n);
            if (bad) {
                // The bytes before the first one outside are text.
                n += static_cast<size_t>(std::endian::native == std::endian::little ? std::countr_zero(bad)
                                                                                     : std::countl_zero(bad)) /
                     8;
                break;
            }
            n += 8;
        }
    }
    // Takes the tail shorter than eight bytes, and bytes above tilde that the table allows. For
    // short or mixed text it does all the work.
    while (n < len && p[n] < t.limit && t.ctrl[p[n]] == 0xFF)
        n++;
    if (n) {
        term_write_tagged(term, p, n, t.tag);
        // Keeps the value handle_char would have stored after the last of these characters.
        term->last_graphic_char = t.tag + p[n - 1];
    }
    return n;
}

// Writes the leading bytes that translate to printable characters, t being tagged_text's
// answer for the translation in force; returns how many bytes it took (none when the first
// byte needs the byte-by-byte path).
static size_t write_printable_run(Terminal *term, bool utf8, const TaggedText &t, const unsigned char *p,
                                  size_t len)
{
    // A sequence begun in an earlier block has to be finished by the byte path, which continues
    // the decoder's state.
    if (utf8 && term->utf8_decoder.remaining)
        return 0;
    uint32_t tag = t.tag;
    const unsigned char *ctrl = t.ctrl;
    if (t.limit) {
        size_t n = write_tagged_run(term, t, p, len);
        // Goes on only if nothing was taken and a UTF-8 sequence stands first. In the other cases
        // the tagged run was all there is to gain, or the byte needs the byte path.
        if (n || !utf8 || !len || p[0] < 0x80)
            return n;
    }
    // Characters of width one gather in run; others of a whole sequence are written alone.
    uint32_t run[256];
    size_t n = 0, done = 0;
    // Must run before any character written singly and before returning, so that cells are written
    // in the order of the input.
    auto flush = [&] {
        if (n) {
            term_write_run(term, run, n);
            term->last_graphic_char = run[n - 1];
            n = 0;
        }
    };
    while (done < len) {
        size_t max = len - done;
        const unsigned char *q = p + done;
        unsigned char b = q[0];
        uint32_t c;
        size_t step = 1;
        if (utf8 && b < 0x80 && ctrl) {
            if (ctrl[b] != 0xFF)
                break;
            c = tag + b;
        } else if (utf8 && b >= 0x80) {
            // A whole sequence for one character; anything else is left to the byte-by-byte
            // path. Sequences the decoder treats in some special way are decoded on a copy of it.
            TermUtf8Decoder dec = term->utf8_decoder;
            c = utf8_plain_char(q, max, &step);
            if (c) {
                // where the decoder would have ended
                dec.value = c;
                dec.length = static_cast<int>(step) - 1;
            } else {
                step = 1;
                c = term_translate_byte(term, &dec, b);
                // Testing remaining ends the loop on a byte order mark, which gives
                // DECODE_INCOMPLETE with nothing left to read.
                while (c == DECODE_INCOMPLETE && dec.remaining && step < max)
                    c = term_translate_byte(term, &dec, q[step++]);
            }
            // The sequence is cut off by the end of the block, or its result needs special
            // handling. The copy of the decoder is thrown away, so the byte path meets the
            // sequence from its first byte.
            if (dec.remaining || c < 0xA0 || c >= 0x110000)
                break;
            // The character is accepted, so the real decoder now takes the state it would have
            // reached byte by byte.
            term->utf8_decoder = dec;
            if (term_char_width(term->cjk_ambig_wide, c) != 1) {
                flush();
                term_write_char(term, c);
                term->last_graphic_char = c;
                done += step;
                continue;
            }
        } else {
            // Working on the real decoder is fine here: outside UTF-8 it is not used, and an ASCII
            // byte with no open sequence does not change it.
            c = term_translate_byte(term, &term->utf8_decoder, b);
            // Only tagged values in this range join the run. A control comes back as the bare
            // byte, falls below it and stops the run.
            if (c < 0xD800 || c >= 0xDC00)
                break;
        }
        run[n++] = c;
        done += step;
        if (n == 256)
            flush();
    }
    flush();
    return done;
}

// Whether a whole CSI sequence may be taken in one go: in the ground state, with nothing
// that watches single bytes.
static bool whole_csi_open(Terminal *term)
{
    // The control table is asked about ESC because a table may make 0x1B printable, and then it
    // could begin no sequence on the byte path either.
    return term->parse_state == PS_GROUND && !term->vt52_mode && conf_has(term, CONF_ESCAPES) &&
           !term->utf8_decoder.remaining && is_ctrl(term, 0x1B) && !term->printing &&
           !(term->logctx && term->logtype == LGTYP_RAW) && term->selstate == SEL_NONE;
}

// Reads a whole CSI sequence at p, ESC and '[' through the final byte, with the same steps as
// byte by byte when whole_csi_open, leaving its final byte in *final; returns its length, or
// 0 (the byte-by-byte path then reads it) when it is not all here or has a byte outside space
// to tilde.
static size_t parse_csi_short(Terminal *term, const unsigned char *p, size_t len, unsigned char *final);

static size_t parse_csi(Terminal *term, const unsigned char *p, size_t len, unsigned char *final)
{
    // p[0] is not tested: callers have already seen the ESC there.
    if (len < 3 || p[1] != '[')
        return 0;
    if (size_t used = parse_csi_short(term, p, len, final))
        return used;
    // As ESC '[' leaves it: one argument of 0 and no intermediate. The argument being read
    // stays in cur until the next ';' or the end. Arguments past the count are never read, so
    // those a sequence that turns out incomplete wrote do no harm.
    uint32_t *args = term->csi_args;
    int nargs = 1;
    uint32_t cur = 0, inter = 0;
    size_t end = 2;
    for (;; end++) {
        // The sequence goes on in a later block. Apart from csi_args nothing has been stored yet,
        // so the byte path can start again at the ESC.
        if (end == len)
            return 0;
        unsigned char c = p[end];
        // The subtraction is unsigned, so characters below '0' wrap to large numbers and one
        // comparison covers both ends.
        unsigned d = static_cast<unsigned>(c) - '0';
        if (d <= 9) {
            cur = add_digit(cur, d);
        } else if (c == ';') {
            // With the array full the ';' is skipped and cur keeps growing, which matches the
            // PS_CSI case of handle_char.
            if (nargs < TERM_CSI_ARGS) {
                args[nargs - 1] = cur;
                nargs++;
                cur = 0;
            }
        } else if (c >= 0x20 && c < 0x40) {
            uint32_t v = c == '?' ? 1 : c;
            inter = inter ? 0xFFFFFFFF : v;
        } else {
            break;
        }
    }
    // A control, DEL or 8-bit byte in the middle needs handle_char's treatment, so the whole
    // sequence is left to it.
    if (p[end] < 0x40 || p[end] > 0x7E)
        return 0;
    args[nargs - 1] = cur;
    term->csi_nargs = nargs;
    term->esc_intermediate = inter;
    term->parse_state = PS_GROUND;
    *final = p[end];
    return end + 1;
}

// The usual sequence in one step: ESC '[', numbers of at most nine digits and ';' in the next
// sixteen bytes, then the final byte; parse_csi's result, or 0 for any other form.
static size_t parse_csi_short(Terminal *term, const unsigned char *p, size_t len, unsigned char *final)
{
#ifdef __SSE2__
    // Two bytes of introducer plus the sixteen that are loaded at once; a shorter block must not
    // be read past its end.
    if (len < 18)
        return 0;
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2));
    // The comparisons are signed, so bytes from 0x80 up are negative and do not count as digits.
    __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
    unsigned digits = static_cast<unsigned>(_mm_movemask_epi8(digit));
    unsigned seps = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(';'))));
    unsigned other = ~(digits | seps) & 0xFFFF;
    if (!other)
        return 0;
    // The index of the first byte that is neither digit nor ';'. It has to be the final byte; a
    // '?' fails the range test below, and parse_csi's general loop reads the sequence instead.
    int n = std::countr_zero(other);
    unsigned char f = p[2 + n];
    if (f < 0x40 || f > 0x7E)
        return 0;
    // Drops separators that belong to whatever follows the final byte.
    seps &= (1u << n) - 1;
    const unsigned char *q = p + 2;
    uint32_t *args = term->csi_args;
    int nargs = 0, pos = 0;
    for (;;) {
        // Each turn reads the number up to the next separator, or up to the final byte when none
        // is left; an empty number gives 0. For ESC [ 1;31m, n is 4, the stops are 1 and 4, the
        // arguments 1 and 31, and the result is 4 + 3 = 7 bytes.
        int stop = seps ? std::countr_zero(seps) : n;
        // Nine digits reach at most 999999999, which fits 32 bits, so the loop below needs no
        // saturation. Longer numbers go to add_digit in parse_csi, which overwrites the arguments
        // stored so far.
        if (stop - pos > 9)
            return 0;
        uint32_t val = 0;
        for (int j = pos; j < stop; j++)
            val = val * 10 + (q[j] - '0');
        args[nargs++] = val;
        if (!seps)
            break;
        pos = stop + 1;
        // Clears the lowest set bit, the separator just used.
        seps &= seps - 1;
    }
    static_assert(TERM_CSI_ARGS >= 17, "sixteen bytes hold at most seventeen arguments");
    term->csi_nargs = nargs;
    term->esc_intermediate = 0;
    term->parse_state = PS_GROUND;
    *final = f;
    return static_cast<size_t>(n) + 3;
#else
    (void)term, (void)p, (void)len, (void)final;
    return 0;
#endif
}

// A prefix such as '>' or '?' before the 'm' makes it a different sequence, so the intermediate
// must be 0.
static bool is_sgr(Terminal *term, unsigned char final)
{
    return term->esc_intermediate == 0 && final == 'm';
}

// Carries out the sequence parse_csi read.
static void execute_csi(Terminal *term, unsigned char final)
{
    if (is_sgr(term, final))
        term_sgr_execute(term);
    else
        term_csi_execute(term, final);
    if (term->selstate != SEL_NONE)
        term_check_selection(term, term->curs, TermPos{term->curs.y, term->curs.x + 1});
}

// A whole CSI sequence read and carried out in one go; returns its length, or 0 as parse_csi.
// *sgr tells whether it was a plain SGR sequence, which changes nothing the fast paths depend
// on.
static size_t take_csi(Terminal *term, const unsigned char *p, size_t len, bool *sgr)
{
    unsigned char final;
    size_t used = parse_csi(term, p, len, &final);
    if (!used)
        return 0;
    *sgr = is_sgr(term, final);
    execute_csi(term, final);
    return used;
}

// The length of the plain SGR reset at p, ESC "[m" or ESC "[0m", the commonest sequence; 0
// for anything else.
static size_t sgr_reset_length(const unsigned char *p, size_t len)
{
    if (len >= 3 && p[1] == '[' && p[2] == 'm')
        return 3;
    if (len >= 4 && p[1] == '[' && p[2] == '0' && p[3] == 'm')
        return 4;
    return 0;
}

// Printable bytes of the tagged kind and SGR sequences between them, the cells written straight
// into the cursor's line (term_cell_writer_open). Stops at anything else, or after carrying
// out a CSI sequence other than SGR (*stop set then); returns how many bytes it took.
static size_t take_text_and_sgr(Terminal *term, const TaggedText &t, const unsigned char *p, size_t len,
                                bool *stop)
{
    TermCellWriter w;
    // With limit 0 there is no tagged text to write. Once the writer is open, both ways out below
    // must close it.
    if (!t.limit || !term_cell_writer_open(term, &w))
        return 0;
    // The cell that is stamped for every character. It copies the current attributes, so it has to
    // be refreshed after each SGR sequence.
    TermChar proto{0, term->cur_attr, term->cur_truecolour, 0};
    size_t i = 0, last = 0;
    while (i < len) {
        unsigned char b = p[i];
        if (b == 0x1B) {
            size_t reset = sgr_reset_length(p + i, len - i);
            if (reset) {
                // As reading and carrying out the sequence leaves it.
                term->csi_args[0] = 0;
                term->csi_nargs = 1;
                term->esc_intermediate = 0;
                term_reset_attrs(term);
                term_recompute_erase_cell(term);
                proto.attr = term->cur_attr;
                proto.truecolour = term->cur_truecolour;
                i += reset;
                continue;
            }
            unsigned char final;
            size_t used = parse_csi(term, p + i, len - i, &final);
            // Incomplete or unusual sequence: the text written so far is kept and the caller tries
            // its other paths from this ESC.
            if (!used)
                break;
            i += used;
            if (!is_sgr(term, final)) {
                // It may move the cursor or change the screen: what was written comes first.
                if (w.x != w.start)
                    term->last_graphic_char = t.tag + p[last];
                term_cell_writer_close(term, &w);
                execute_csi(term, final);
                *stop = true;
                return i;
            }
            term_sgr_execute(term);
            proto.attr = term->cur_attr;
            proto.truecolour = term->cur_truecolour;
            continue;
        }
        if (b >= t.limit || t.ctrl[b] != 0xFF || !term_cell_writer_room(&w))
            break;
        TermChar &cell = w.cells[w.x++];
        cell = proto;
        cell.chr = t.tag + b;
        // Remembers where the last character stood, since an SGR sequence may follow it and p[i -
        // 1] would then be the wrong byte.
        last = i++;
    }
    if (w.x != w.start)
        term->last_graphic_char = t.tag + p[last];
    term_cell_writer_close(term, &w);
    return i;
}

// Printable runs and whole CSI sequences one after another, while the SGR sequences among
// them leave the conditions of both fast paths as they were; returns how many bytes it took.
static size_t take_ground(Terminal *term, const unsigned char *p, size_t len)
{
    // p[0] is read at once, so len must be at least 1. Controls other than ESC are refused before
    // the costlier conditions are worked out.
    if ((p[0] < 0x20 && p[0] != 0x1B) || !fast_path_open(term) || !whole_csi_open(term))
        return 0;
    // Outside UTF-8 an SGR sequence can change the character set of printable bytes.
    bool utf8 = term_utf8_in_force(term);
    TaggedText t = tagged_text(term, utf8);
    size_t done = 0;
    while (done < len) {
        // Long text, as at the start of most lines of plain output, goes faster through
        // write_printable_run.
        if (utf8 && (p[done] == 0x1B || (p[done] >= 0x20 && !long_text(p + done, len - done)))) {
            bool stop = false;
            size_t used = take_text_and_sgr(term, t, p + done, len - done, &stop);
            done += used;
            // A sequence other than SGR was carried out and may have changed the modes, so t and
            // the conditions checked at the top no longer hold.
            if (stop)
                break;
            if (used)
                continue;
        }
        // Reached when the direct writer took nothing, or was not tried because UTF-8 is off or
        // the text is long.
        if (p[done] == 0x1B) {
            bool sgr = false;
            size_t used = take_csi(term, p + done, len - done, &sgr);
            done += used;
            // Outside UTF-8 even an SGR sequence ends the loop, because t could be out of date
            // after it.
            if (!used || !sgr || !utf8)
                break;
        } else if (p[done] >= 0x20) {
            size_t used = write_printable_run(term, utf8, t, p + done, len - done);
            done += used;
            if (!used)
                break;
        } else {
            break;
        }
    }
    return done;
}

// Interprets bytes; returns how many it took, fewer than n when interpretation pauses.
static size_t interpret(Terminal *term, const unsigned char *chars, size_t n)
{
    size_t nchars_used = 0;
    // Set when the current byte broke off a UTF-8 sequence and has to be read a second time as the
    // start of something new.
    bool retry = false;
    // The flag is tested before every byte or run, so a sequence that leaves a window resize
    // pending holds back the output after it.
    while (nchars_used < n && !term->win_resize_pending) {
        if (!retry) {
            size_t used = take_ground(term, chars + nchars_used, n - nchars_used);
            if (used) {
                nchars_used += used;
                continue;
            }
        }
        // Control bytes below space take the byte-by-byte path at once.
        if (!retry && chars[nchars_used] >= 0x20 && fast_path_open(term)) {
            bool utf8 = term_utf8_in_force(term);
            size_t used =
                write_printable_run(term, utf8, tagged_text(term, utf8), chars + nchars_used, n - nchars_used);
            if (used) {
                nchars_used += used;
                continue;
            }
        }
        if (!retry && chars[nchars_used] == 0x1B && whole_csi_open(term)) {
            bool sgr;
            size_t used = take_csi(term, chars + nchars_used, n - nchars_used, &sgr);
            if (used) {
                nchars_used += used;
                continue;
            }
        }
        unsigned char b = chars[nchars_used];
        // A byte read for the second time was already logged and queued for the printer on its
        // first pass.
        if (!retry) {
            if (term->logtype == LGTYP_RAW && term->logctx)
                term->logctx->vt->traffic(term->logctx, b, LGTYP_RAW);
            if (term->printing) {
                bufchain_add(&term->printer_queue, &b, 1);
                // In this mode the byte goes to the printer alone, and printer_watch is what finds
                // the end of printing. Otherwise it goes on to the screen as well.
                if (term->printing_only) {
                    printer_watch(term, b);
                    nchars_used++;
                    continue;
                }
            }
        }
        retry = false;
        uint32_t c = b;
        // Only ground text is decoded. Sequences and control strings see raw bytes, which is why
        // the string states look for C2 9C themselves.
        if (term->parse_state == PS_GROUND) {
            c = term_translate_byte(term, &term->utf8_decoder, b);
            if (c == DECODE_INVALID_RETRY) {
                // The glyph stands for the broken sequence, and the byte is kept for the next
                // turn. For E2 41 the glyph is written first, and then 0x41 is read again and
                // gives 'A'.
                c = ERROR_GLYPH;
                retry = true;
            } else if (c == DECODE_INVALID) {
                c = ERROR_GLYPH;
            } else if (c == DECODE_INCOMPLETE) {
                nchars_used++;
                continue;
            }
        }
        if (!retry)
            nchars_used++;
        handle_char(term, c);
        if (term->selstate != SEL_NONE)
            term_check_selection(term, term->curs, TermPos{term->curs.y, term->curs.x + 1});
    }
    VT_ASSERT(nchars_used <= n);
    return nchars_used;
}

// Puts bytes in front of the held-back output.
static void hold_back_first(Terminal *term, const unsigned char *p, size_t n)
{
    size_t later = bufchain_size(&term->pending_output);
    if (!later) {
        bufchain_add(&term->pending_output, p, n);
        return;
    }
    // The queue can only be added to at its end, so its contents are taken out, the older bytes go
    // in, and the rest is put back behind them.
    unsigned char *tmp = mem_new_array<unsigned char>(later);
    bufchain_fetch_consume(&term->pending_output, tmp, later);
    bufchain_add(&term->pending_output, p, n);
    bufchain_add(&term->pending_output, tmp, later);
    mem_free(tmp);
}

// Interprets the bytes at direct (read in place; what is not taken is held back before
// anything that arrived meanwhile), then the held-back output.
static void process_input(Terminal *term, bool from_data, const unsigned char *direct, size_t direct_len)
{
    // Output waits while the user drags a selection, so the text under the mouse does not move.
    if (term->selstate == SEL_DRAGGING) {
        if (direct_len)
            hold_back_first(term, direct, direct_len);
        return;
    }
    // Only the outermost call ends the batch. Display events noted during the whole call then come
    // out as one at the end.
    bool outer = !term->display_batch;
    term->display_batch = true;
    if (direct_len) {
        size_t used = interpret(term, direct, direct_len);
        if (used < direct_len)
            hold_back_first(term, direct + used, direct_len - used);
    }
    while (bufchain_size(&term->pending_output) > 0 && !term->win_resize_pending) {
        // Gives one contiguous piece of the queue. A sequence may cross into the next piece, since
        // the parser's state is kept in the terminal.
        ptrlen pl = bufchain_prefix(&term->pending_output);
        const unsigned char *chars = static_cast<const unsigned char *>(pl.ptr);
        VT_ASSERT(chars != nullptr);
        size_t used = interpret(term, chars, pl.len);
        // The piece is consumed only after interpret returns, because chars points into the queue.
        bufchain_consume(&term->pending_output, used);
        // interpret stopped early, so the rest waits for a later call.
        if (used < pl.len)
            break;
    }
    if (outer) {
        term->display_batch = false;
        if (term->display_batched) {
            term->display_batched = false;
            term_display_event(term);
        }
    }
    // term_data reports the backlog through its return value. On other calls the window is told
    // instead, so that the sender can be let go on.
    if (!from_data && term->win && term->win->vt->unthrottle)
        term->win->vt->unthrottle(term->win, bufchain_size(&term->pending_output));
    term_print_flush(term);
    if (term->logflush_on && term->logctx)
        term->logctx->vt->flush(term->logctx);
}

void term_process_input(Terminal *term, bool from_data)
{
    process_input(term, from_data, nullptr, 0);
}

// Returns how many bytes are still held back, which the caller can use to slow the sender.
size_t term_data(Terminal *term, const void *data, size_t len)
{
    // A call made while interpretation is running only queues its bytes. Interpreting them here
    // would put them ahead of older ones and disturb the parser in mid-step; the running loop
    // picks them up.
    if (term->processing) {
        bufchain_add(&term->pending_output, data, len);
    } else {
        // With nothing held back the bytes are read where they are.
        term->processing = true;
        if (bufchain_size(&term->pending_output) == 0) {
            process_input(term, true, static_cast<const unsigned char *>(data), len);
        } else {
            bufchain_add(&term->pending_output, data, len);
            process_input(term, true, nullptr, 0);
        }
        term->processing = false;
    }
    return bufchain_size(&term->pending_output);
}

// Takes up held-back output again, for instance after a drag or a resize has ended. During
// interpretation it does nothing, as the outer call is still draining the queue.
void term_resume_output(Terminal *term)
{
    if (term->processing)
        return;
    term->processing = true;
    term_process_input(term, false);
    term->processing = false;
}
