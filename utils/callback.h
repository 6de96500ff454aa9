// Top-level callbacks: work queued for the event loop, run one per pass in arrival order.
// Not thread-safe: every call comes from the loop's thread.
#pragma once

using ToplevelCallbackFn = void (*)(void *ctx);

struct ToplevelCallback {
    ToplevelCallback *next;
    ToplevelCallbackFn fn;
    void *ctx;
};

// A callback record embedded in its owner; queued at most once at a time.
struct IdempotentCallback {
    ToplevelCallbackFn fn;
    void *ctx;
    bool queued;
};

void queue_toplevel_callback(ToplevelCallbackFn fn, void *ctx);
void queue_idempotent_callback(IdempotentCallback *ic);
// Runs the oldest queued callback; false when the queue was empty.
bool run_toplevel_callback();
// True while a callback is queued or running.
bool toplevel_callback_pending();

// Removes queued nodes with this context, and queued idempotent callbacks whose own ctx it is
// (their queued flag is cleared, so they can be queued again). The running node is kept.
void delete_callbacks_for_context(void *ctx);
// Removes queued nodes for which pred(user, fn, ctx) is true; pred may free ctx then.
using CallbackPredicate = bool (*)(void *user, ToplevelCallbackFn fn, void *ctx);
void delete_callbacks_matching(CallbackPredicate pred, void *user);

// The queue-node function of an idempotent callback (exposed for predicates).
void run_idempotent_callback(void *ic);
