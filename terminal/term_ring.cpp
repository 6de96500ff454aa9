// The ring of line pointers behind the screens and the scrollback.
#include <climits>

#include "terminal/term_ring.h"
#include "utils/fatal.h"
#include "utils/memory.h"

LineRing *linering_new()
{
    LineRing *r = mem_new_array<LineRing>(1);
    *r = LineRing{nullptr, 0, 0, 0};
    return r;
}

void destroy234(LineRing *r)
{
    if (!r)
        return;
    mem_free(r->slots);
    mem_free(r);
}

static void **slot(LineRing *r, int index)
{
    return &r->slots[(r->head + index) & (r->capacity - 1)];
}

// New slots of cap entries, the elements moving to positions 0 .. count-1 of them.
static void reslot(LineRing *r, int cap)
{
    void **slots = mem_new_array<void *>(static_cast<size_t>(cap));
    for (int i = 0; i < r->count; i++)
        slots[i] = *slot(r, i);
    mem_free(r->slots);
    r->slots = slots;
    r->capacity = cap;
    r->head = 0;
}

static void grow(LineRing *r)
{
    VT_ASSERT(r->capacity <= INT_MAX / 2);
    reslot(r, r->capacity ? r->capacity * 2 : 16);
}

void *linering_insert(LineRing *r, void *e, int index)
{
    if (index < 0 || index > r->count)
        return nullptr;
    if (r->count == r->capacity)
        grow(r);
    int mask = r->capacity - 1;
    if (index < r->count - index) {
        // The elements before index move one slot back.
        r->head = (r->head - 1) & mask;
        for (int i = 0; i < index; i++)
            *slot(r, i) = *slot(r, i + 1);
    } else {
        for (int i = r->count; i > index; i--)
            *slot(r, i) = *slot(r, i - 1);
    }
    *slot(r, index) = e;
    r->count++;
    return e;
}

void *linering_remove(LineRing *r, int index)
{
    if (index < 0 || index >= r->count)
        return nullptr;
    void *e = *slot(r, index);
    if (index < r->count - 1 - index) {
        for (int i = index; i > 0; i--)
            *slot(r, i) = *slot(r, i - 1);
        r->head = (r->head + 1) & (r->capacity - 1);
    } else {
        for (int i = index; i < r->count - 1; i++)
            *slot(r, i) = *slot(r, i + 1);
    }
    r->count--;
    // A ring emptied far below its size gives the room back.
    if (r->capacity > 64 && r->count < r->capacity / 4)
        reslot(r, r->capacity / 2);
    return e;
}
