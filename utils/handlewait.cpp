/*
 * Keeps the registered handles in one shared tree sorted by index and created at the first
 * registration. A caller takes a snapshot, waits on its handles and passes the position that fired
 * to handle_wait_activate, which runs the callback. The snapshot only borrows the registrations,
 * so it must not be activated for one deleted since.
 */
#include "utils/handlewait.h"

#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/tree234.h"

namespace {

tree234 *handlewaits;

int handle_wait_compare(void *av, void *bv)
{
    int a = static_cast<HandleWait *>(av)->index, b = static_cast<HandleWait *>(bv)->index;
    return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace

HandleWait *add_handle_wait(WaitHandle h, HandleWaitFn callback, void *ctx)
{
    if (!handlewaits)
        handlewaits = create234(handle_wait_compare);
    if (count234(handlewaits) >= HANDLE_WAIT_MAX)
        consistency_stop("too many handle waits: at most 63 handles can be waited on with the "
                         "message queue");

    HandleWait *hw = mem_new_array<HandleWait>(1);
    hw->handle = h;
    hw->callback = callback;
    hw->ctx = ctx;

    // Lowest free index: an element whose index equals its position has no gap to its left.
    search234_state st;
    bsearch234_start(&st, handlewaits);
    // With indices 0, 1 and 3 in use, positions 0 and 1 match and send the search right, position
    // 2 holds 3 and sends it left, so it ends at 2, the free index.
    while (st.element) {
        HandleWait *e = static_cast<HandleWait *>(st.element);
        // Distinct indices from 0 up can never be smaller than their position in sorted order.
        if (e->index < st.index)
            consistency_stop("st->index == hw->index");
        bsearch234_step(&st, e->index > st.index ? -1 : +1);
    }
    hw->index = st.index;
    HandleWait *added = static_cast<HandleWait *>(add234(handlewaits, hw));
    VT_ASSERT(added == hw);
    return hw;
}

void delete_handle_wait(HandleWait *hw)
{
    HandleWait *deleted = handlewaits ? static_cast<HandleWait *>(del234(handlewaits, hw)) : nullptr;
    // The tree finds entries by index, so this confirms that the one removed is this very
    // registration.
    VT_ASSERT(deleted == hw);
    mem_free(hw);
}

HandleWaitList *get_handle_wait_list()
{
    HandleWaitList *list = mem_new_array<HandleWaitList>(1);
    int n = 0;
    for (int i = 0; handlewaits; i++) {
        HandleWait *hw = static_cast<HandleWait *>(index234(handlewaits, i));
        if (!hw)
            break;
        VT_ASSERT(n < HANDLE_WAIT_MAX);
        list->hws[n] = hw;
        list->hwl.handles[n] = hw->handle;
        n++;
    }
    list->hwl.nhandles = n;
    return list;
}

void handle_wait_activate(HandleWaitList *list, int index)
{
    VT_ASSERT(0 <= index);
    VT_ASSERT(index < list->hwl.nhandles);
    HandleWait *hw = list->hws[index];
    hw->callback(hw->ctx);
}

void free_handle_wait_list(HandleWaitList *list)
{
    mem_free(list);
}
