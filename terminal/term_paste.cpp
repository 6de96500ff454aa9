// Keyboard input, paste (filtering, chunking, bracketed paste) and the key-press bookkeeping.
#include <cstring>

#include "terminal/terminal.h"
#include "utils/memory.h"

namespace {

// The marker is six characters long, and the sends pass that length so that the closing NUL is not
// sent.
const char paste_end_marker[] = "\x1b[201~";

// The flag is cleared before sending, so repeated calls send one end marker per started paste.
void end_bracketed_paste(Terminal *term)
{
    if (term->bracketed_paste_active) {
        term->bracketed_paste_active = false;
        if (term->ldisc)
            term->ldisc->vt->send(term->ldisc, paste_end_marker, 6, false);
    }
}

void drop_paste(Terminal *term)
{
    mem_free(term->paste_buffer);
    term->paste_buffer = nullptr;
    term->paste_len = term->paste_pos = 0;
}

// The common step of every keyboard and paste input.
void keyboard_send(Terminal *term, const void *data, size_t len, bool interactive)
{
    // Typed input closes an open bracketed paste before it is sent, so the keys land outside the
    // brackets. Pasted text is not interactive and leaves them open.
    if (term->srm_local_echo)
        term_write_local(term, data, len);
    if (interactive)
        end_bracketed_paste(term);
    if (term->ldisc)
        term->ldisc->vt->send(term->ldisc, data, static_cast<ptrdiff_t>(len), interactive);
    term_note_keypress(term);
}

void send_wide(Terminal *term, const char16_t *text, size_t len, bool interactive)
{
    strbuf *out = term_encode_wide(term, text, len);
    if (out->len)
        keyboard_send(term, out->u, out->len, interactive);
    strbuf_free(out);
}

// Sends one line of the stored paste per call and queues itself again until the text is used up.
// For "ab\rcd" the first call sends "ab\r" and the second "cd"; only a carriage return ends a
// piece.
void paste_callback(void *ctx)
{
    Terminal *term = static_cast<Terminal *>(ctx);
    if (!term->paste_buffer)
        return;
    size_t start = term->paste_pos, i = start;
    while (i < term->paste_len) {
        if (term->paste_buffer[i++] == u'\r')
            break;
    }
    // The position moves on before the send, so a piece is not sent twice even if its encoding
    // turns out empty.
    term->paste_pos = i;
    if (i > start) {
        strbuf *out = term_encode_wide(term, term->paste_buffer + start, i - start);
        if (out->len) {
            if (term->srm_local_echo)
                term_write_local(term, out->u, out->len);
            if (term->ldisc)
                term->ldisc->vt->send(term->ldisc, out->u, static_cast<ptrdiff_t>(out->len), false);
        }
        strbuf_free(out);
    }
    // The buffer is tested again after sending, in case it was dropped meanwhile. The end marker
    // goes out only after the last piece.
    if (term->paste_buffer && term->paste_pos < term->paste_len) {
        queue_toplevel_callback(paste_callback, term);
    } else if (term->paste_buffer) {
        end_bracketed_paste(term);
        drop_paste(term);
    }
}

bool is_c0_c1(char16_t u)
{
    return u < 0x20 || (u >= 0x80 && u <= 0x9F);
}

}  // namespace

// A negative len means a NUL-terminated string. Bytes already in the line's codepage, or given
// with a negative codepage, are sent as they are, and others are converted first.
void term_keyinput(Terminal *term, int codepage, const void *buf, int len)
{
    size_t n = len < 0 ? std::strlen(static_cast<const char *>(buf)) : static_cast<size_t>(len);
    int line_cp = term->ucsdata ? term->ucsdata->line_codepage : CODEPAGE_UTF8;
    if (codepage < 0 || codepage == line_cp) {
        if (len < 0) {
            // A dedicated key: NUL-terminated for the line discipline.
            if (term->srm_local_echo)
                term_write_local(term, buf, n);
            end_bracketed_paste(term);
            // The length -1 is passed on, which keeps a dedicated key distinct from ordinary text
            // of the same bytes.
            if (term->ldisc)
                term->ldisc->vt->send(term->ldisc, buf, -1, true);
            term_note_keypress(term);
        } else {
            keyboard_send(term, buf, n, true);
        }
        return;
    }
    strbuf *out = term_encode_codepage(term, codepage, static_cast<const char *>(buf), n);
    if (out->len)
        keyboard_send(term, out->u, out->len, true);
    strbuf_free(out);
}

void term_keyinputw(Terminal *term, const char16_t *text, int len)
{
    // A negative length is treated as zero here, unlike in term_keyinput.
    send_wide(term, text, len < 0 ? 0 : static_cast<size_t>(len), true);
}

// Filters the text into a new buffer, then either sends it at once or hands it to paste_callback.
// An empty paste returns before touching one in progress.
void term_paste(Terminal *term, const char16_t *text, size_t len)
{
    if (len == 0)
        return;
    term_note_keypress(term);
    // A newer paste replaces an unfinished one. Its queued callback is removed too, or it would
    // run in addition to the one queued below.
    drop_paste(term);
    delete_callbacks_matching(
        [](void *user, ToplevelCallbackFn fn, void *ctx) { return fn == paste_callback && ctx == user; }, term);
    if (term->bracketed_paste && !term->no_bracketed_paste) {
        if (term->ldisc)
            term->ldisc->vt->send(term->ldisc, "\x1b[200~", 6, false);
        // The flag makes a later end_bracketed_paste send the matching end marker, whether the
        // paste finishes or is cut short by a key.
        term->bracketed_paste_active = true;
    }

    bool paste_controls = conf_get_bool(term->conf, CONF_PasteControls);
    // Each input character adds at most one to the buffer, so n never exceeds len.
    char16_t *buf = mem_new_array<char16_t>(len + 12);
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        char16_t u = text[i];
        // A CR LF pair becomes a single CR, as the Enter key would give: "a\r\nb" shrinks from
        // four characters to three.
        if (u == u'\r' && i + 1 < len && text[i + 1] == u'\n') {
            buf[n++] = u'\r';
            i++;
            continue;
        }
        if (!is_c0_c1(u)) {
            buf[n++] = u;
            continue;
        }
        // Unless control characters are allowed, only backspace, tab, line feed and carriage
        // return get through.
        if (!paste_controls) {
            if (u == 0x08 || u == u'\t' || u == u'\n' || u == u'\r')
                buf[n++] = u;
            continue;
        }
        // Without its ESC, the marker's remaining "[201~" is pasted as plain text and does not end
        // the bracketed paste early. The length test keeps the comparison within the input.
        if (u == 0x1B && term->bracketed_paste && len - i >= 6) {
            static const char16_t end[6] = {0x1B, u'[', u'2', u'0', u'1', u'~'};
            if (std::memcmp(text + i, end, sizeof(end)) == 0)
                continue;  // the ESC of an embedded end marker
        }
        buf[n++] = u;
    }

    // Up to 255 characters go out in one send and the buffer is freed here. From 256 on, the
    // terminal owns the buffer and drop_paste frees it.
    if (n < 256) {
        send_wide(term, buf, n, false);
        mem_free(buf);
        end_bracketed_paste(term);
        return;
    }
    term->paste_buffer = buf;
    term->paste_len = n;
    term->paste_pos = 0;
    queue_toplevel_callback(paste_callback, term);
}

// A key press cancels a paste still being sent. The end marker is sent all the same, so the
// receiver is not left inside the paste.
void term_seen_key_event(Terminal *term)
{
    if (term->paste_buffer) {
        drop_paste(term);
        delete_callbacks_matching(
            [](void *user, ToplevelCallbackFn fn, void *ctx) { return fn == paste_callback && ctx == user; },
            term);
        end_bracketed_paste(term);
    }
}

namespace {

void local_paste_callback(void *ctx)
{
    Terminal *term = static_cast<Terminal *>(ctx);
    // The stored length includes one closing character that is not pasted, so a length of 6 pastes
    // 5 and a length of 1 nothing.
    if (term->last_selected_text && term->last_selected_len > 1)
        term_paste(term, term->last_selected_text, term->last_selected_len - 1);
}

}  // namespace

void term_request_paste(Terminal *term, int clipboard)
{
    if (clipboard == CLIP_NULL)
        return;
    // The local clipboard needs no window. The paste is queued, so the text is read when the
    // callback runs, not when the request is made.
    if (clipboard == CLIP_LOCAL) {
        queue_toplevel_callback(local_paste_callback, term);
        return;
    }
    if (term->win && term->win->vt->clip_request_paste)
        term->win->vt->clip_request_paste(term->win, clipboard);
}

// Input resets the bell overload tracking and, if so configured, brings a scrolled view back to
// the live screen.
void term_note_keypress(Terminal *term)
{
    term->bell_overloaded = false;
    term->bell_times_len = 0;
    term->bell_count = 0;
    if (term->scroll_on_key && term->view_top != 0) {
        term->view_top = 0;
        term->scrollbar_dirty = true;
        term_schedule_update(term);
    }
}
