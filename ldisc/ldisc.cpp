// The line discipline: the input queue with its kinds, local echo and editing, the Telnet keys.
#include "ldisc/ldisc.h"

#include <cstddef>
#include <cstring>

#include "proxy/backend_links.h"
#include "terminal/lineedit.h"
#include "terminal/terminal.h"
#include "utils/bufchain.h"
#include "utils/callback.h"
#include "utils/conf.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/seat.h"

namespace {

struct LdiscInputRun {
    LdiscInputRun *next;
    int kind;
    size_t count;
};

}  // namespace

struct Ldisc {
    TermLdisc termside;  // what the terminal calls
    Terminal *term;
    Backend *backend;
    Seat *seat;
    bufchain input_queue;
    LdiscInputRun *runs_head, *runs_tail;
    IdempotentCallback input_callback;
    bool telnet_keyboard, telnet_newline;
    int protocol;
    int localecho, localedit;
    LineEditor *lineedit;
    const LineEditorCallbacks *lecb;
    LineEditor *prompt_editor;
    bool processing;     // a pass is running; a nested call leaves the bytes to it
    bool sent_eof;       // a raw connection's sending direction was closed
    bool told_eof_drop;
};

namespace {

enum { PROTOCOL_RAW = 0, PROTOCOL_TELNET = 1 };

Ldisc *ldisc_of(const LineEditorCallbacks **receiver)
{
    return VT_CONTAINER_OF(receiver, Ldisc, lecb);
}

bool ldisc_echo(Ldisc *ld)
{
    return ld->localecho == 0 ||
           (ld->localecho == 2 && backend_ldisc_option_state(ld->backend, 1));
}

bool ldisc_edit(Ldisc *ld)
{
    return ld->localedit == 0 ||
           (ld->localedit == 2 && backend_ldisc_option_state(ld->backend, 0));
}

// After the end of file on a raw connection nothing more can be sent: input is dropped, and
// the user told once.
bool ldisc_drop_after_eof(Ldisc *ld)
{
    if (!ld->sent_eof)
        return false;
    if (!ld->told_eof_drop) {
        ld->told_eof_drop = true;
        seat_nonfatal(ld->seat, "End of file was sent: the connection takes no more input, "
                                "and what is typed is dropped");
    }
    return true;
}

void ldisc_to_backend_raw(Ldisc *ld, const char *data, size_t len)
{
    if (ldisc_drop_after_eof(ld))
        return;
    backend_send(ld->backend, data, len);
}

void ldisc_send_special(Ldisc *ld, int code, int arg)
{
    if (ldisc_drop_after_eof(ld))
        return;
    backend_special(ld->backend, code, arg);
    if (code == LDISC_SPECIAL_EOF && ld->protocol == PROTOCOL_RAW)
        ld->sent_eof = true;  // the raw back end half-closes the connection
}

void ldisc_to_terminal(const LineEditorCallbacks **receiver, const void *data, size_t len)
{
    Ldisc *ld = ldisc_of(receiver);
    if (ldisc_echo(ld))
        seat_output(ld->seat, false, data, len);
}

void ldisc_to_backend(const LineEditorCallbacks **receiver, const void *data, size_t len)
{
    ldisc_to_backend_raw(ldisc_of(receiver), static_cast<const char *>(data), len);
}

void ldisc_special(const LineEditorCallbacks **receiver, int code, int arg)
{
    ldisc_send_special(ldisc_of(receiver), code, arg);
}

void ldisc_newline(const LineEditorCallbacks **receiver)
{
    Ldisc *ld = ldisc_of(receiver);
    if (ld->protocol == PROTOCOL_RAW)
        ldisc_to_backend_raw(ld, "\r\n", 2);
    else if (ld->protocol == PROTOCOL_TELNET && ld->telnet_newline)
        ldisc_send_special(ld, LDISC_SPECIAL_NL, 0);
    else
        ldisc_to_backend_raw(ld, "\r", 1);
}

const LineEditorCallbacks ldisc_lineedit_callbacks = {
    ldisc_to_terminal, ldisc_to_backend, ldisc_special, ldisc_newline,
};

int ldisc_lineedit_flags(Ldisc *ld)
{
    int flags = 0;
    if (ld->protocol == PROTOCOL_RAW)
        flags |= LINEEDIT_CRLF_ENDS_LINE;
    if (ld->telnet_keyboard)
        flags |= LINEEDIT_IP_ON_CTRL_C | LINEEDIT_SUSP_ON_CTRL_Z |
                 LINEEDIT_ABORT_ON_CTRL_BACKSLASH;
    return flags;
}

void ldisc_read_settings(Ldisc *ld, const Conf *conf)
{
    ld->telnet_keyboard = conf_get_bool(conf, CONF_TelnetKey);
    ld->telnet_newline = conf_get_bool(conf, CONF_TelnetRet);
    ld->protocol = conf_get_int(conf, CONF_Protocol);
    ld->localecho = conf_get_int(conf, CONF_LocalEcho);
    ld->localedit = conf_get_int(conf, CONF_LocalEdit);
    lineedit_modify_flags(ld->lineedit, ~0, ldisc_lineedit_flags(ld));
}

bool is_special(int kind, char c)
{
    switch (kind) {
      case LDISC_INPUT_TYPED: return false;
      case LDISC_INPUT_DEDICATED: return true;
      case LDISC_INPUT_GENERATED: return c == '\r';
      default: consistency_stop("those values should be exhaustive");
    }
}

// Removes n bytes from the front of the queue and of the kind runs.
void ldisc_consume(Ldisc *ld, size_t n)
{
    bufchain_consume(&ld->input_queue, n);
    while (n > 0) {
        LdiscInputRun *run = ld->runs_head;
        VT_ASSERT(run);
        size_t take = n < run->count ? n : run->count;
        run->count -= take;
        n -= take;
        if (run->count == 0) {
            ld->runs_head = run->next;
            if (!ld->runs_head)
                ld->runs_tail = nullptr;
            mem_free(run);
        }
    }
}

void ldisc_send_dedicated_telnet(Ldisc *ld, const char *p, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (ld->telnet_keyboard && c == 0x03)
            ldisc_send_special(ld, LDISC_SPECIAL_IP, 0);
        else if (ld->telnet_keyboard && (c == 0x08 || c == 0x7F))
            ldisc_send_special(ld, LDISC_SPECIAL_EC, 0);
        else if (ld->telnet_keyboard && c == 0x1A)
            ldisc_send_special(ld, LDISC_SPECIAL_SUSP, 0);
        else if (c == 0x0D && ld->telnet_newline)
            ldisc_send_special(ld, LDISC_SPECIAL_NL, 0);
        else if (c == 0x0D)
            ldisc_to_backend_raw(ld, "\r", 1);
        else
            ldisc_to_backend_raw(ld, p + i, 1);
    }
}

void ldisc_process_input(void *vctx)
{
    Ldisc *ld = static_cast<Ldisc *>(vctx);
    if (ld->processing)
        return;  // the running pass picks up what was added
    ld->processing = true;

    while (bufchain_size(&ld->input_queue) > 0) {
        ptrlen block = bufchain_prefix(&ld->input_queue);
        LdiscInputRun *run = ld->runs_head;
        VT_ASSERT(run);
        int kind = run->kind;
        size_t n = block.len < run->count ? block.len : run->count;
        const char *p = static_cast<const char *>(block.ptr);
        size_t done = 0;

        // A prompt's editor takes the keyboard; it may remove itself part-way.
        while (ld->prompt_editor && done < n) {
            char c = p[done++];
            lineedit_input(ld->prompt_editor, c, is_special(kind, c));
        }

        if (done < n && !backend_sendok(ld->backend)) {
            ldisc_consume(ld, done);
            break;  // the rest waits for ldisc_check_sendok
        }

        if (done < n) {
            if (ldisc_drop_after_eof(ld)) {
                // dropped
            } else if (ldisc_edit(ld)) {
                for (size_t i = done; i < n; i++)
                    lineedit_input(ld->lineedit, p[i], is_special(kind, p[i]));
            } else {
                if (ldisc_echo(ld))
                    seat_output(ld->seat, false, p + done, n - done);
                if (kind == LDISC_INPUT_DEDICATED && ld->protocol == PROTOCOL_TELNET)
                    ldisc_send_dedicated_telnet(ld, p + done, n - done);
                else
                    ldisc_to_backend_raw(ld, p + done, n - done);
            }
        }
        ldisc_consume(ld, n);
    }

    ld->processing = false;
}

void ldisc_queue_notify(IdempotentCallback *ic)
{
    queue_idempotent_callback(ic);
}

void termside_send(TermLdisc *tl, const void *data, ptrdiff_t len, bool interactive)
{
    ldisc_send(VT_CONTAINER_OF(tl, Ldisc, termside), data, len, interactive);
}

void termside_update_echo_edit(TermLdisc *tl)
{
    ldisc_update_echo_edit(VT_CONTAINER_OF(tl, Ldisc, termside));
}

void termside_set_prompt_editor(TermLdisc *tl, LineEditor *le)
{
    ldisc_set_prompt_editor(VT_CONTAINER_OF(tl, Ldisc, termside), le);
}

const TermLdiscVtable termside_vt = {
    .send = termside_send,
    .update_echo_edit = termside_update_echo_edit,
    .set_prompt_editor = termside_set_prompt_editor,
};

}  // namespace

Ldisc *ldisc_create(const Conf *conf, Terminal *term, Backend *backend, Seat *seat)
{
    Ldisc *ld = mem_new_array<Ldisc>(1);
    *ld = Ldisc{};
    ld->termside.vt = &termside_vt;
    ld->term = term;
    ld->backend = backend;
    ld->seat = seat;
    bufchain_init_empty(&ld->input_queue);
    ld->input_callback.fn = ldisc_process_input;
    ld->input_callback.ctx = ld;
    bufchain_set_callback(&ld->input_queue, &ld->input_callback, ldisc_queue_notify);
    ld->lecb = &ldisc_lineedit_callbacks;
    ld->lineedit = lineedit_create(term, 0, &ld->lecb);
    ldisc_read_settings(ld, conf);
    if (term)
        term_set_ldisc(term, &ld->termside);
    backend_provide_ldisc(backend, ld);
    return ld;
}

void ldisc_configure(Ldisc *ld, const Conf *conf)
{
    ldisc_read_settings(ld, conf);
}

void ldisc_free(Ldisc *ld)
{
    bufchain_clear(&ld->input_queue);
    while (ld->runs_head) {
        LdiscInputRun *run = ld->runs_head;
        ld->runs_head = run->next;
        mem_free(run);
    }
    lineedit_free(ld->lineedit);
    if (ld->term)
        term_set_ldisc(ld->term, nullptr);
    backend_provide_ldisc(ld->backend, nullptr);
    delete_callbacks_for_context(ld);
    mem_free(ld);
}

TermLdisc *ldisc_term_side(Ldisc *ld)
{
    return &ld->termside;
}

void ldisc_update_echo_edit(Ldisc *ld)
{
    bool edit = ldisc_edit(ld);
    seat_echoedit_update(ld->seat, ldisc_echo(ld), edit);
    if (!edit)
        lineedit_send_line(ld->lineedit);
}

void ldisc_check_sendok(Ldisc *ld)
{
    queue_idempotent_callback(&ld->input_callback);
}

void ldisc_set_prompt_editor(Ldisc *ld, LineEditor *le)
{
    ld->prompt_editor = le;
}

void ldisc_send(Ldisc *ld, const void *vdata, ptrdiff_t len, bool interactive)
{
    if (!ld->term)
        consistency_stop("ldisc->term");
    if (interactive)
        term_seen_key_event(ld->term);

    const char *data = static_cast<const char *>(vdata);
    int kind;
    size_t n;
    if (len < 0) {
        n = std::strlen(data);
        kind = LDISC_INPUT_DEDICATED;
    } else {
        n = static_cast<size_t>(len);
        kind = interactive ? LDISC_INPUT_TYPED : LDISC_INPUT_GENERATED;
    }
    if (n == 0)
        return;

    if (ld->runs_tail && ld->runs_tail->kind == kind) {
        ld->runs_tail->count += n;
    } else {
        LdiscInputRun *run = mem_new_array<LdiscInputRun>(1);
        *run = LdiscInputRun{nullptr, kind, n};
        if (ld->runs_tail)
            ld->runs_tail->next = run;
        else
            ld->runs_head = run;
        ld->runs_tail = run;
    }
    bufchain_add(&ld->input_queue, data, n);
    ldisc_process_input(ld);
}
