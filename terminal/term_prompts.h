// In-terminal prompts: a back end's prompts answered by typing into the terminal window.
#pragma once

#include "utils/prompts.h"

struct Terminal;
struct TermUserpassState;

// Pending (kind 0) while the prompts run; the prompts' callback tells of the end, and the next
// call returns the stored result.
SeatPromptResult term_get_userpass_input(Terminal *term, Prompts *p);
// Drops the terminal's running prompts, if any, without an answer (the terminal is attached to
// another back end).
void term_prompt_discard(Terminal *term);
