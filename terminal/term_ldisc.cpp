// What the line discipline, the line editor and the in-terminal prompts use of the terminal.
#include "terminal/terminal.h"

// Small accessors through which the line-editing side reaches terminal state, plus one writer that
// feeds local text into the same pending_output queue that the interpreter reads.
bool term_in_utf(Terminal *term)
{
    return term_utf8_in_force(term);
}

unsigned long term_translate_fresh(Terminal *term, unsigned char byte)
{
    // The decoder state starts zeroed and ends with the call, so it carries nothing from one byte
    // to the next.
    TermUtf8Decoder dec{};
    return term_translate_byte(term, &dec, byte);
}

bool term_cjk_ambig_wide(Terminal *term)
{
    return term->cjk_ambig_wide;
}

void term_write_local(Terminal *term, const void *data, size_t len)
{
    bufchain_add(&term->pending_output, data, len);
    // Without this test, text written during interpretation would re-enter term_process_input
    // halfway through its work.
    if (!term->processing) {
        term->processing = true;
        term_process_input(term, true);
        term->processing = false;
    }
}

TermLdisc *term_get_ldisc(Terminal *term)
{
    return term->ldisc;
}

void term_set_ldisc(Terminal *term, TermLdisc *ldisc)
{
    term->ldisc = ldisc;
}

TermUserpassState *term_get_userpass_state(Terminal *term)
{
    return term->userpass_state;
}

void term_set_userpass_state(Terminal *term, TermUserpassState *state)
{
    term->userpass_state = state;
}

void term_set_prompt_utf8(Terminal *term, bool on)
{
    term->prompt_utf8 = on;
}

bool term_legacy_charset_handling()
{
    return legacy_charset_handling;
}
