// The in-terminal prompts: one line editor per set of prompts, installed in the line discipline.
#include "terminal/term_prompts.h"

#include <cstddef>
#include <cstring>

#include "terminal/lineedit.h"
#include "terminal/terminal.h"
#include "utils/callback.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/strbuf.h"

// Progress through one set of prompts, from the first call of term_get_userpass_input until an
// answer, an abort or a release. The terminal and the prompts both point to it, so state_free must
// clear both links when it goes.
struct TermUserpassState {
    Prompts *prompts;
    size_t index;
    int state;  // 0 prompt not shown yet, 1 shown and being edited, 2 aborted
    Terminal *term;
    LineEditor *lineedit;
    // The editor is given the address of this field, and state_of steps back from it to the whole
    // struct. The state must therefore stay at one address while the editor exists.
    const LineEditorCallbacks *lecb;
};

namespace {

enum { PROMPT_FLAGS = LINEEDIT_IP_ON_CTRL_C | LINEEDIT_CTRL_D_ALWAYS_EOF | LINEEDIT_ESC_KILLS_LINE };

TermUserpassState *state_of(const LineEditorCallbacks **receiver)
{
    return reinterpret_cast<TermUserpassState *>(reinterpret_cast<char *>(receiver) -
                                                 offsetof(TermUserpassState, lecb));
}

void term_write_text(Terminal *term, const char *text)
{
    term_write_local(term, text, std::strlen(text));
}

void remove_editor(Terminal *term)
{
    // A terminal may have no line discipline, in which case there is no editor to take out.
    if (TermLdisc *ld = term_get_ldisc(term))
        ld->vt->set_prompt_editor(ld, nullptr);
}

// Frees the state and its editor and unhooks it from the terminal and the prompts.
void state_free(TermUserpassState *s)
{
    if (term_get_userpass_state(s->term) == s)
        term_set_userpass_state(s->term, nullptr);
    // The prompts are null here when term_prompt_release got there first, as that list is being
    // freed and is no longer touched.
    if (s->prompts) {
        s->prompts->seat_state = nullptr;
        s->prompts->seat_release = nullptr;
    }
    lineedit_free(s->lineedit);
    mem_free(s);
}

// Ends the set with the given result. The state is freed here, so callers must not use it after
// this returns.
SeatPromptResult term_prompt_finish(Terminal *term, Prompts *p, SeatPromptResult result)
{
    if (!p->callback)
        consistency_stop("Asynchronous userpass input requires a callback");
    // The callback is queued instead of called, so it runs after the result is stored and the
    // state is gone.
    queue_toplevel_callback(p->callback, p->callback_ctx);
    remove_editor(term);
    p->final_result = result;
    // There is no state yet when the request fails before the first prompt, and then only the
    // result and callback matter.
    if (TermUserpassState *s = static_cast<TermUserpassState *>(p->seat_state)) {
        if (!(term_get_userpass_state(s->term) == s))
            consistency_stop("s->term->userpass_state == s");
        state_free(s);
    }
    return result;
}

// Shows the prompt at index and installs the editor for it, or finishes the set once index reaches
// n_prompts. Any state but 0 means a prompt is already up or the set was aborted.
void term_prompt_next(TermUserpassState *s)
{
    if (s->state != 0)
        return;
    Prompts *p = s->prompts;
    if (s->index < p->n_prompts) {
        TermLdisc *ld = term_get_ldisc(s->term);
        if (!ld) {
            // The line discipline can disappear between two prompts, and the remaining ones then
            // end as an abort.
            term_prompt_finish(s->term, p,
                               prompt_result_abort_static(
                                   "Terminal not prepared for interactive prompts"));
            return;
        }
        term_write_text(s->term, p->prompts[s->index]->prompt);
        s->state = 1;
        ld->vt->set_prompt_editor(ld, s->lineedit);
    } else {
        term_prompt_finish(s->term, p, seat_prompt_result(SPRK_ANSWERED));
    }
}

void term_prompt_to_terminal(const LineEditorCallbacks **receiver, const void *data, size_t len)
{
    TermUserpassState *s = state_of(receiver);
    // Editor output is shown only for prompts that allow echo, so passwords stay off the screen.
    if (s->prompts->prompts[s->index]->echo)
        term_write_local(s->term, data, len);
}

void term_prompt_to_result(const LineEditorCallbacks **receiver, const void *data, size_t len)
{
    TermUserpassState *s = state_of(receiver);
    put_data(s->prompts->prompts[s->index]->result, data, len);
}

void term_prompt_special(const LineEditorCallbacks **receiver, int code, int)
{
    TermUserpassState *s = state_of(receiver);
    // End of file and interrupt both count as the user giving up; other special codes are ignored.
    // The state is set before finishing because finishing frees it.
    if (code == LE_SPECIAL_EOF || code == LE_SPECIAL_IP) {
        remove_editor(s->term);
        s->state = 2;
        term_prompt_finish(s->term, s->prompts, seat_prompt_result(SPRK_USER_ABORT));
    }
}

void term_prompt_newline(const LineEditorCallbacks **receiver)
{
    TermUserpassState *s = state_of(receiver);
    // With echo off, nothing from the editor reached the screen, so the line break is written here
    // to put the next text on a new line.
    if (!s->prompts->prompts[s->index]->echo)
        term_write_local(s->term, "\r\n", 2);
    remove_editor(s->term);
    // Setting the state back to 0 is what lets term_prompt_next act. With two prompts, index 1
    // shows the second and index 2 reports success.
    s->index++;
    s->state = 0;
    term_prompt_next(s);
}

const LineEditorCallbacks term_prompt_callbacks = {
    term_prompt_to_terminal, term_prompt_to_result, term_prompt_special, term_prompt_newline,
};

// prompts_free on a list the terminal is still answering.
void term_prompt_release(Prompts *p)
{
    TermUserpassState *s = static_cast<TermUserpassState *>(p->seat_state);
    TermLdisc *ld = term_get_ldisc(s->term);
    if (ld && s->state == 1)
        ld->vt->set_prompt_editor(ld, nullptr);
    // Clearing the link first keeps state_free away from the list. Unlike term_prompt_finish, this
    // queues no callback and stores no result.
    s->prompts = nullptr;
    p->seat_state = nullptr;
    p->seat_release = nullptr;
    state_free(s);
}

// The text is followed by a line break unless it has its own, so an empty text gives a blank line.
void write_with_newline(Terminal *term, const char *text)
{
    term_write_text(term, text);
    size_t len = std::strlen(text);
    if (len == 0 || text[len - 1] != '\n')
        term_write_text(term, "\r\n");
}

}  // namespace

// The first call sets up the state and shows the first prompt, and later calls only report.
// PENDING is returned until a result is stored, and the queued callback tells the caller when to
// ask again.
SeatPromptResult term_get_userpass_input(Terminal *term, Prompts *p)
{
    if (!term_get_ldisc(term))
        return term_prompt_finish(
            term, p, prompt_result_abort_static("Terminal not prepared for interactive prompts"));
    if (p->final_result.kind != SPRK_PENDING)
        return p->final_result;

    if (!p->seat_state) {
        // A terminal handles one set of prompts at a time, so a second set while one is active
        // stops the program.
        if (term_get_userpass_state(term))
            consistency_stop("!term->userpass_state");
        TermUserpassState *s = mem_new_array<TermUserpassState>(1);
        *s = TermUserpassState{};
        s->prompts = p;
        s->term = term;
        s->lecb = &term_prompt_callbacks;
        s->lineedit = lineedit_create(term, PROMPT_FLAGS, &s->lecb);
        term_set_userpass_state(term, s);
        p->seat_state = s;
        p->seat_release = term_prompt_release;
        p->final_result = seat_prompt_result(SPRK_PENDING);
        term_set_prompt_utf8(term, p->wants_utf8 && !term_legacy_charset_handling());

        if (p->name && *p->name && p->show_name)
            write_with_newline(term, p->name);
        if (p->instruction && *p->instruction)
            write_with_newline(term, p->instruction);
        // Typed text is appended to the results, so old answers are cleared or a reused list would
        // return both.
        for (size_t i = 0; i < p->n_prompts; i++)
            strbuf_truncate(p->prompts[i]->result, 0);
        // With an empty list this finishes the set at once and frees the state. PENDING is still
        // returned, and the answer comes with the next call.
        term_prompt_next(s);
    }
    return seat_prompt_result(SPRK_PENDING);
}

// Drops the active prompts without telling their owner: no result is stored and no callback
// queued. The editor is taken out only in state 1, the only state in which it is installed.
void term_prompt_discard(Terminal *term)
{
    TermUserpassState *s = term_get_userpass_state(term);
    if (!s)
        return;
    if (s->state == 1)
        remove_editor(term);
    state_free(s);
}
