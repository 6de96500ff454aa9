// The line discipline's view of the terminal is not joined with the terminal core yet; the
// back-end tests use no terminal behind their line discipline, so these stand in for it.
#include "terminal/term_ldisc_links.h"

bool term_in_utf(Terminal *) { return true; }
unsigned long term_translate_fresh(Terminal *, unsigned char byte) { return byte; }
bool term_cjk_ambig_wide(Terminal *) { return false; }
void term_write_local(Terminal *, const void *, size_t) {}
Ldisc *term_get_ldisc(Terminal *) { return nullptr; }
void term_set_ldisc(Terminal *, Ldisc *) {}
TermUserpassState *term_get_userpass_state(Terminal *) { return nullptr; }
void term_set_userpass_state(Terminal *, TermUserpassState *) {}
void term_set_prompt_utf8(Terminal *, bool) {}
void term_seen_key_event(Terminal *) {}
bool term_legacy_charset_handling() { return false; }
