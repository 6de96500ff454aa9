// Prompt lists a seat answers (passwords, keyboard-interactive questions) and the result of a
// seat's questions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "utils/callback.h"
#include "utils/marshal.h"

struct strbuf;

enum SeatPromptResultKind : int {
    SPRK_PENDING = 0,     // no answer yet; the prompt list's callback comes later
    SPRK_USER_ABORT = 1,  // the user cancelled
    SPRK_SW_ABORT = 2,    // the software gave up; the result carries an error text
    SPRK_ANSWERED = 3,    // the answers are in the prompts
};

// Passed by value. For SPRK_SW_ABORT, errfn writes the error text into a sink.
struct SeatPromptResult {
    int kind;
    void (*errfn)(SeatPromptResult spr, ByteSink *sink);
    const void *errdata_ptr;
    uintptr_t errdata_word;
};

inline SeatPromptResult seat_prompt_result(int kind)
{
    return SeatPromptResult{kind, nullptr, nullptr, 0};
}
// A kind-2 result whose error text is the given static message.
SeatPromptResult prompt_result_abort_static(const char *message);
// New copy of the text a kind-2 result carries (empty for other kinds).
char *prompt_result_error_text(SeatPromptResult spr);

struct PromptItem {
    char *prompt;
    bool echo;       // false for passwords
    strbuf *result;  // secret
};

struct Prompts {
    bool for_server;  // the answers go to the server
    // Set by the primary stage's own login (not by proxies or jump hosts): only such a list
    // may be answered from a password given on the command line.
    bool main_login;
    bool texts_from_server;
    char *name;
    bool show_name;
    char *instruction;
    bool show_instruction;
    size_t n_prompts, prompts_size;
    PromptItem **prompts;
    void *seat_state;                 // the answering seat's, while it answers later
    SeatPromptResult final_result;    // stored when a later answer is complete
    bool wants_utf8;
    ToplevelCallbackFn callback;      // queued when a later answer is complete
    void *callback_ctx;
    Prompts **owner_link;             // set to null by prompts_free
    // Set by a seat while it keeps seat_state: prompts_free calls it first, so that the seat
    // lets go of a list that is freed before it was answered.
    void (*seat_release)(Prompts *p);
};

Prompts *prompts_new();
// Takes ownership of text.
void prompts_add(Prompts *p, char *text, bool echo);
void prompts_free(Prompts *p);

char *prompt_result_copy(PromptItem *pr);
const char *prompt_result_text(PromptItem *pr);
void prompt_set_result_text(PromptItem *pr, const char *text);
