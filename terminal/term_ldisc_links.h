// What the line editor, the in-terminal prompts and the line discipline need of the terminal.
// The terminal core provides these (to be joined with the terminal's own links).
#pragma once

#include <cstddef>

struct Terminal;
struct Ldisc;
struct TermUserpassState;

// UTF-8 is in force: UTF-8 mode, the UTF-8 line code page, or a prompt that asked for UTF-8.
bool term_in_utf(Terminal *term);
// The terminal's incoming-byte translation of one byte with a fresh decoder state.
unsigned long term_translate_fresh(Terminal *term, unsigned char byte);
// The CJKAmbigWide setting.
bool term_cjk_ambig_wide(Terminal *term);
// Text written as if it came from the host: queued and interpreted at once unless the
// interpreter is already running; no backlog is reported.
void term_write_local(Terminal *term, const void *data, size_t len);
// The terminal's line-discipline link.
Ldisc *term_get_ldisc(Terminal *term);
void term_set_ldisc(Terminal *term, Ldisc *ldisc);
// The terminal's running set of prompts (at most one).
TermUserpassState *term_get_userpass_state(Terminal *term);
void term_set_userpass_state(Terminal *term, TermUserpassState *state);
// The prompt-UTF-8 switch that takes part in term_in_utf.
void term_set_prompt_utf8(Terminal *term, bool on);
// Interactive input arrived through the line discipline: a paste in progress is cancelled.
void term_seen_key_event(Terminal *term);
// True when the program was started with -legacy-charset-handling.
bool term_legacy_charset_handling();
