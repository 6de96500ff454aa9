// The line editor: buffering, echo, erasing and the control keys.
#include "terminal/lineedit.h"

#include <cstdio>

#include "terminal/terminal.h"
#include "utils/bufchain.h"
#include "utils/charset.h"
#include "utils/fatal.h"
#include "utils/memory.h"

namespace {

// Collects typed bytes into characters, echoes them and holds them back until the line is sent.
// lineedit_input handles the control keys and passes other bytes to add_byte, which builds a
// doubly linked list with one record per character. A record keeps the raw bytes for sending and
// the echoed width for erasing, so both work without decoding again. Only the last record can be
// incomplete, while a UTF-8 sequence waits for more bytes.
struct LineEditorChar {
    LineEditorChar *prev, *next;
    unsigned char wire[6];
    unsigned char nwire;
    bool complete;
    unsigned char nterm;  // columns its echo took
    bool is_space;
};

}  // namespace

struct LineEditor {
    Terminal *term;
    LineEditorChar *head, *tail;
    int flags;
    // Set by Ctrl-V; the next byte is then taken literally.
    bool quote_next;
    // Passed back as the first argument of the callbacks. It is borrowed, so it must stay valid as
    // long as the editor is in use.
    const LineEditorCallbacks **receiver;
};

namespace {

void to_terminal(LineEditor *le, const void *data, size_t len)
{
    (*le->receiver)->to_terminal(le->receiver, data, len);
}

void send_special(LineEditor *le, int code)
{
    (*le->receiver)->special(le->receiver, code, 0);
}

void char_free(LineEditorChar *c)
{
    mem_wipe_free(c, sizeof(*c));
}

// Needs a non-empty list. The record is not freed, so the caller must hold a pointer to it
// beforehand.
void unlink_last(LineEditor *le)
{
    LineEditorChar *c = le->tail;
    le->tail = c->prev;
    if (le->tail)
        le->tail->next = nullptr;
    else
        le->head = nullptr;
}

bool utf8_mode(LineEditor *le)
{
    return term_in_utf(le->term);
}

// Echoes one code point (or, outside UTF-8 mode, one byte) and returns the columns it took.
unsigned char echo_char(LineEditor *le, unsigned long chr, unsigned char raw, bool utf8)
{
    char buf[8];
    size_t n;
    unsigned char cols;
    if (!utf8) {
        chr = term_translate_fresh(le->term, raw);
        // Tagged characters (and anything not a plain code point) echo as the raw byte.
        if (chr >= 0xD800) {
            to_terminal(le, &raw, 1);
            return 1;
        }
    }
    // Flipping bit 0x40 gives the caret letter: 0x03 shows as ^C and 0x7F as ^?.
    if (chr < 0x20 || chr == 0x7F) {
        buf[0] = '^';
        buf[1] = static_cast<char>(chr ^ 0x40);
        n = 2, cols = 2;
    } else if (chr >= 0x80 && chr <= 0x9F) {
        std::snprintf(buf, sizeof(buf), "<%02X>", static_cast<unsigned>(chr));
        n = 4, cols = 4;
    } else if (!utf8) {
        // A plain character of the line: echoed as it was typed.
        to_terminal(le, &raw, 1);
        return 1;
    } else {
        VT_ASSERT(!(chr >= 0xD800 && chr <= 0xDFFF));
        unsigned c = static_cast<unsigned>(chr);
        unsigned char ubuf[4];
        if (c < 0x80) {
            ubuf[0] = static_cast<unsigned char>(c);
            n = 0;
        } else if (c < 0x800) {
            ubuf[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
            n = 1;
        } else if (c < 0x10000) {
            ubuf[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
            n = 2;
        } else {
            ubuf[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
            n = 3;
        }
        // n counts the continuation bytes here and the whole sequence afterwards. For 0x20AC the
        // lead byte is E2 and the loop adds 82 and AC.
        for (size_t i = 1; i <= n; i++)
            ubuf[i] = static_cast<unsigned char>(0x80 | ((c >> (6 * (n - i))) & 0x3F));
        n++;
        int w = term_cjk_ambig_wide(le->term) ? char_width_cjk(c) : char_width(c);
        to_terminal(le, ubuf, n);
        return static_cast<unsigned char>(w < 0 ? 0 : w);
    }
    to_terminal(le, buf, n);
    return cols;
}

// Tries to decode the last character's bytes; a whole or broken sequence completes it.
void try_decode(LineEditor *le, LineEditorChar *c)
{
    ByteSource src = byte_source_of(ptrlen_make(c->wire, c->nwire));
    int err;
    unsigned chr = get_utf8_char(&src, &err);
    // Nothing is echoed yet, so the record has width 0, and erasing it now removes its bytes
    // without moving the cursor.
    if (err == UTF8_TRUNCATED)
        return;
    c->complete = true;
    c->is_space = chr == 0x20;
    c->nterm = echo_char(le, chr, c->wire[0], true);
}

void add_byte(LineEditor *le, unsigned char byte)
{
    bool utf8 = utf8_mode(le);
    LineEditorChar *last = le->tail;
    // A continuation byte extends the waiting sequence. Any other byte ends it as broken: in UTF-8
    // mode a replacement character is echoed, the bytes already held stay in the line, and the new
    // byte starts its own record.
    if (last && !last->complete) {
        if (utf8 && byte >= 0x80 && byte <= 0xBF) {
            if (!(last->nwire < sizeof(last->wire)))
                consistency_stop("bc->nwire < lenof(bc->wire)");
            last->wire[last->nwire++] = byte;
            try_decode(le, last);
            return;
        }
        last->complete = true;
        if (utf8)
            last->nterm = echo_char(le, 0xFFFD, 0, true);
    }

    LineEditorChar *c = mem_new_array<LineEditorChar>(1);
    *c = LineEditorChar{};
    c->wire[0] = byte;
    c->nwire = 1;
    c->prev = le->tail;
    if (le->tail)
        le->tail->next = c;
    else
        le->head = c;
    le->tail = c;
    if (utf8) {
        try_decode(le, c);
    } else {
        c->complete = true;
        c->is_space = byte == 0x20;
        c->nterm = echo_char(le, 0, byte, false);
    }
}

void erase_last(LineEditor *le)
{
    LineEditorChar *c = le->tail;
    if (!c)
        return;
    unlink_last(le);
    // Steps back, blanks and steps back again for each column, so a double-width character or a ^C
    // takes two rounds.
    for (unsigned i = 0; i < c->nterm; i++)
        to_terminal(le, "\b \b", 3);
    char_free(c);
}

void erase_line(LineEditor *le)
{
    while (le->tail)
        erase_last(le);
    send_special(le, LE_SPECIAL_EL);
}

void erase_word(LineEditor *le)
{
    if (!le->tail)
        return;
    // Trailing spaces go first, then the word, up to the space before it: "foo bar  " becomes "foo
    // ".
    bool prev_space = le->tail->is_space;
    erase_last(le);
    while (le->tail) {
        if (le->tail->is_space && !prev_space)
            break;
        prev_space = le->tail->is_space;
        erase_last(le);
    }
}

void complete_line(LineEditor *le)
{
    // The line end is echoed here and reported by its own callback after the text; it is never put
    // in the buffer.
    to_terminal(le, "\r\n", 2);
    lineedit_send_line(le);
    (*le->receiver)->newline(le->receiver);
}

void redraw(LineEditor *le)
{
    to_terminal(le, "^R\r\n", 4);
    LineEditorChar *old = le->head;
    // The old list is detached first, so that add_byte builds a new one while the loop reads the
    // old bytes. Decoding and echo run again, which brings the stored widths in line with the
    // terminal's current mode.
    le->head = le->tail = nullptr;
    while (old) {
        LineEditorChar *next = old->next;
        for (unsigned i = 0; i < old->nwire; i++)
            add_byte(le, old->wire[i]);
        char_free(old);
        old = next;
    }
}

}  // namespace

LineEditor *lineedit_create(Terminal *term, int flags, const LineEditorCallbacks **receiver)
{
    LineEditor *le = mem_new_array<LineEditor>(1);
    *le = LineEditor{};
    le->term = term;
    le->flags = flags;
    le->receiver = receiver;
    return le;
}

void lineedit_free(LineEditor *le)
{
    // Accepts null. Text not yet sent is dropped, and the terminal and receiver are left alone.
    if (!le)
        return;
    while (le->head) {
        LineEditorChar *c = le->head;
        le->head = c->next;
        char_free(c);
    }
    mem_free(le);
}

void lineedit_modify_flags(LineEditor *le, int mask, int value)
{
    // Bits of value inside mask are set as given, while bits outside it are toggled. Flags 6 with
    // mask 3 and value 1 give 5.
    le->flags = (le->flags & ~mask) ^ value;
}

void lineedit_send_line(LineEditor *le)
{
    // The bytes are copied out and the editor is emptied before the first callback, so a callback
    // that comes back into the editor finds an empty line. No line end is added, and an empty line
    // sends nothing.
    bufchain out;
    bufchain_init_empty(&out);
    for (LineEditorChar *c = le->head; c; c = c->next)
        bufchain_add(&out, c->wire, c->nwire);
    while (le->head) {
        LineEditorChar *c = le->head;
        le->head = c->next;
        char_free(c);
    }
    le->tail = nullptr;
    le->quote_next = false;
    while (bufchain_size(&out)) {
        ptrlen pl = bufchain_prefix(&out);
        (*le->receiver)->to_backend(le->receiver, pl.ptr, pl.len);
        // Comes after the callback, because pl points into the chain's own storage.
        bufchain_consume(&out, pl.len);
    }
    bufchain_clear(&out);
}

void lineedit_input(LineEditor *le, char ch, bool special)
{
    unsigned char byte = static_cast<unsigned char>(ch);
    // Tested before anything else, so that quoting also covers the control keys and the special
    // ones.
    if (le->quote_next) {
        le->quote_next = false;
        add_byte(le, byte);
        return;
    }
    // The flag separates a key from the same byte as plain input: an unflagged 0x08 or 0x7F is
    // added to the line. A flagged 0x0D ends the line even when CR LF is otherwise required.
    if (special) {
        if (byte == 0x08 || byte == 0x7F) {
            erase_last(le);
            return;
        }
        if (byte == 0x0D) {
            complete_line(le);
            return;
        }
    }
    switch (byte) {
      case 0x03:
        // The line is dropped in both cases; without the flag the control byte becomes the first
        // character of a new line.
        erase_line(le);
        if (le->flags & LINEEDIT_IP_ON_CTRL_C)
            send_special(le, LE_SPECIAL_IP);
        else
            add_byte(le, byte);
        break;
      case 0x04:
        // On a non-empty line without the flag, the text is sent as it stands, with no line end.
        // When EOF is signalled, buffered text stays in the editor.
        if ((le->flags & LINEEDIT_CTRL_D_ALWAYS_EOF) || !le->head)
            send_special(le, LE_SPECIAL_EOF);
        else
            lineedit_send_line(le);
        break;
      case 0x0A:
        if (!(le->flags & LINEEDIT_CRLF_ENDS_LINE)) {
            // In this mode CR is buffered like other characters and shown as ^M. An LF right after
            // it removes the CR and its echo and then completes the line, while an LF on its own
            // is ordinary text.
            complete_line(le);
        } else if (le->tail && le->tail->nwire == 1 && le->tail->wire[0] == 0x0D) {
            erase_last(le);
            complete_line(le);
        } else {
            add_byte(le, byte);
        }
        break;
      case 0x0D:
        if (!(le->flags & LINEEDIT_CRLF_ENDS_LINE))
            complete_line(le);
        else
            add_byte(le, byte);
        break;
      case 0x12:
        redraw(le);
        break;
      case 0x15:
        erase_line(le);
        break;
      case 0x16:
        le->quote_next = true;
        break;
      case 0x17:
        erase_word(le);
        break;
      case 0x1A:
        erase_line(le);
        if (le->flags & LINEEDIT_SUSP_ON_CTRL_Z)
            send_special(le, LE_SPECIAL_SUSP);
        else
            add_byte(le, byte);
        break;
      case 0x1B:
        if (le->flags & LINEEDIT_ESC_KILLS_LINE)
            erase_line(le);
        else
            add_byte(le, byte);
        break;
      case 0x1C:
        erase_line(le);
        if (le->flags & LINEEDIT_ABORT_ON_CTRL_BACKSLASH)
            send_special(le, LE_SPECIAL_ABORT);
        else
            add_byte(le, byte);
        break;
      default:
        add_byte(le, byte);
        break;
    }
}
