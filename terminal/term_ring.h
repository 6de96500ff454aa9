// LineRing: the lines of a screen or of the scrollback, a ring of element pointers addressed by
// position. It answers the positional calls of an unsorted counted tree (count234, index234,
// addpos234, delpos234, destroy234) with the same results, in constant time at both ends and
// for lookups; an insertion or removal inside moves the elements of the shorter side.
#pragma once

#include "utils/tree234.h"

struct LineRing {
    void **slots;
    int capacity;  // a power of two, or 0 before the first insertion
    int head;      // slot of position 0
    int count;
};

LineRing *linering_new();
// Frees the ring; the elements are left alone.
void destroy234(LineRing *r);

inline int count234(const LineRing *r)
{
    return r->count;
}

// Null when index is out of range.
inline void *index234(const LineRing *r, int index)
{
    if (index < 0 || index >= r->count)
        return nullptr;
    return r->slots[(r->head + index) & (r->capacity - 1)];
}

void *linering_insert(LineRing *r, void *e, int index);
void *linering_remove(LineRing *r, int index);

// Inserts e at index (0 <= index <= count) and returns it; out of range: null.
inline void *addpos234(LineRing *r, void *e, int index)
{
    if (index != r->count || r->count == r->capacity)
        return linering_insert(r, e, index);
    r->slots[(r->head + r->count++) & (r->capacity - 1)] = e;
    return e;
}

// Removes and returns the element at index; null when index is out of range.
inline void *delpos234(LineRing *r, int index)
{
    // The general case also gives back room when few elements are left.
    if (index != 0 || r->count == 0 || (r->capacity > 64 && r->count <= r->capacity / 4))
        return linering_remove(r, index);
    void *e = r->slots[r->head];
    r->head = (r->head + 1) & (r->capacity - 1);
    r->count--;
    return e;
}
