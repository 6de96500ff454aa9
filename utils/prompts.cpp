/*
 * Builds and tears down the list of questions put to a user, and carries error text in results. A
 * list starts in prompts_new, grows through prompts_add, keeps each answer in its item's secret
 * buffer, and ends in prompts_free, which also frees the question texts.
 */
#include "utils/prompts.h"

#include <cstring>

#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"

namespace {

void static_text_writer(SeatPromptResult spr, ByteSink *sink)
{
    put_data(sink, spr.errdata_ptr, std::strlen(static_cast<const char *>(spr.errdata_ptr)));
}

}  // namespace

SeatPromptResult prompt_result_abort_static(const char *message)
{
    SeatPromptResult spr = seat_prompt_result(SPRK_SW_ABORT);
    spr.errfn = static_text_writer;
    // Just the pointer is kept, so message must outlive every copy of the result.
    spr.errdata_ptr = message;
    return spr;
}

char *prompt_result_error_text(SeatPromptResult spr)
{
    strbuf *sb = strbuf_new();
    if (spr.kind == SPRK_SW_ABORT && spr.errfn)
        spr.errfn(spr, &sb->sink);
    return strbuf_release_text(sb);
}

Prompts *prompts_new()
{
    Prompts *p = mem_new_array<Prompts>(1);
    *p = Prompts{};
    p->for_server = true;
    p->final_result = seat_prompt_result(SPRK_PENDING);
    return p;
}

void prompts_add(Prompts *p, char *text, bool echo)
{
    PromptItem *pr = mem_new_array<PromptItem>(1);
    pr->prompt = text;
    pr->echo = echo;
    pr->result = strbuf_new_secret();
    // The list from prompts_new has a null array and capacity 0, which mem_grow accepts as a
    // starting point.
    mem_grow(p->prompts, p->prompts_size, p->n_prompts, 1);
    p->prompts[p->n_prompts++] = pr;
}

void prompts_free(Prompts *p)
{
    if (!p)
        return;
    // Clears the owner's pointer so that it does not dangle once the list is gone.
    if (p->owner_link)
        *p->owner_link = nullptr;
    for (size_t i = 0; i < p->n_prompts; i++) {
        PromptItem *pr = p->prompts[i];
        mem_free(pr->prompt);
        strbuf_free(pr->result);
        mem_free(pr);
    }
    mem_free(p->prompts);
    mem_free(p->name);
    mem_free(p->instruction);
    mem_free(p);
}

char *prompt_result_copy(PromptItem *pr)
{
    return str_dup(pr->result->s);
}

// The pointer is borrowed from the item's buffer and dies with the list, unlike the copy from
// prompt_result_copy.
const char *prompt_result_text(PromptItem *pr)
{
    return pr->result->s;
}

void prompt_set_result_text(PromptItem *pr, const char *text)
{
    // The old answer goes first, because put_data appends.
    strbuf_truncate(pr->result, 0);
    put_data(pr->result, text, std::strlen(text));
}
