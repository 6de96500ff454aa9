#include "utils/callback.h"

#include "utils/memory.h"

namespace {

ToplevelCallback *cb_head, *cb_tail, *cb_current;

void append(ToplevelCallbackFn fn, void *ctx)
{
    ToplevelCallback *node = mem_new_array<ToplevelCallback>(1);
    node->next = nullptr;
    node->fn = fn;
    node->ctx = ctx;
    if (cb_tail)
        cb_tail->next = node;
    else
        cb_head = node;
    cb_tail = node;
}

template <class Pred>
void delete_where(Pred pred)
{
    ToplevelCallback **link = &cb_head;
    ToplevelCallback *last = nullptr;
    while (ToplevelCallback *node = *link) {
        if (pred(node)) {
            *link = node->next;
            mem_free(node);
        } else {
            last = node;
            link = &node->next;
        }
    }
    cb_tail = last;
}

}  // namespace

void queue_toplevel_callback(ToplevelCallbackFn fn, void *ctx)
{
    append(fn, ctx);
}

void run_idempotent_callback(void *vic)
{
    IdempotentCallback *ic = static_cast<IdempotentCallback *>(vic);
    ic->queued = false;
    ic->fn(ic->ctx);
}

void queue_idempotent_callback(IdempotentCallback *ic)
{
    if (ic->queued)
        return;
    ic->queued = true;
    append(run_idempotent_callback, ic);
}

bool run_toplevel_callback()
{
    ToplevelCallback *node = cb_head;
    if (!node)
        return false;
    cb_head = node->next;
    if (!cb_head)
        cb_tail = nullptr;
    cb_current = node;
    node->fn(node->ctx);
    mem_free(node);
    cb_current = nullptr;
    return true;
}

bool toplevel_callback_pending()
{
    return cb_head != nullptr || cb_current != nullptr;
}

void delete_callbacks_for_context(void *ctx)
{
    delete_where([ctx](ToplevelCallback *node) {
        if (node->ctx == ctx)
            return true;
        if (node->fn != run_idempotent_callback)
            return false;
        IdempotentCallback *ic = static_cast<IdempotentCallback *>(node->ctx);
        if (ic->ctx != ctx)
            return false;
        ic->queued = false;  // so that it can be queued again
        return true;
    });
}

void delete_callbacks_matching(CallbackPredicate pred, void *user)
{
    delete_where([pred, user](ToplevelCallback *node) { return pred(user, node->fn, node->ctx); });
}
