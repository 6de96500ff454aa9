// tree234: a counted 2-3-4 tree of caller-owned element pointers.
// A sorted tree has a comparison function and is searched by key; an unsorted tree has none and
// is addressed by position only. Every node counts the elements under each child, so indexed
// access and the index of a search result cost O(log n) like everything else.
#pragma once

struct tree234;
struct node234;

// Negative, zero or positive as a < b, a == b, a > b. Always called with the new element or the
// search key as a and the element in the tree as b.
using cmpfn234 = int (*)(void *a, void *b);

// Relations for findrel234 / findrelpos234.
enum {
    REL234_EQ = 0,  // equal to the key
    REL234_LT = 1,  // greatest element less than the key; null key: the last element
    REL234_LE = 2,  // greatest element less than or equal to the key
    REL234_GT = 3,  // smallest element greater than the key; null key: the first element
    REL234_GE = 4,  // smallest element greater than or equal to the key
};

// cmp null makes an unsorted tree.
tree234 *create234(cmpfn234 cmp);
// Frees the nodes and the tree; the elements are left alone.
void destroy234(tree234 *t);
// A tree of the same order and shape holding copy(ctx, e) for each element e of t, made in order
// in linear time.
tree234 *copy234(tree234 *t, void *(*copy)(void *ctx, void *e), void *ctx);
// Calls fn(ctx, e) on each element in order; fn must not change the tree.
void walk234(tree234 *t, void (*fn)(void *ctx, void *e), void *ctx);

// Sorted trees: inserts e and returns it, or returns the element already present that compares
// equal (nothing inserted). Unsorted trees: null.
void *add234(tree234 *t, void *e);
// Unsorted trees: inserts e at index (0 <= index <= count) and returns it. Out of range or a
// sorted tree: null.
void *addpos234(tree234 *t, void *e, int index);

int count234(tree234 *t);
// Null when index is out of range.
void *index234(tree234 *t, int index);

// cmp null means the tree's own; another one must order keys consistently with the tree.
void *find234(tree234 *t, void *key, cmpfn234 cmp);
void *findrel234(tree234 *t, void *key, cmpfn234 cmp, int relation);
// As findrel234; stores the index of the element found through index when that is not null.
void *findrelpos234(tree234 *t, void *key, cmpfn234 cmp, int relation, int *index);

// Sorted trees: removes and returns the element equal to key, or returns null.
void *del234(tree234 *t, void *key);
// Removes and returns the element at index; null when index is out of range.
void *delpos234(tree234 *t, int index);

// Caller-driven binary search. After start and after each step, look at element: stop, or step
// lower (direction < 0) or higher (direction > 0). Once element is null, index is the number of
// elements before the place where the search ended.
struct search234_state {
    void *element;
    int index;
    // Internal.
    int lo, hi, mid;  // bounds and middle slot within node; mid -1: node not yet entered
    int preceding;    // elements before node's subtree
    node234 *node;
};
void bsearch234_start(search234_state *state, tree234 *t);
void bsearch234_step(search234_state *state, int direction);

// Test support. check234 returns null when every node invariant holds (layout of elements and
// children, equal leaf depth, child counts, parent pointers, order), else the first fault found.
const char *check234(tree234 *t);
// The elements of the node reached from the root through child indices path[0..depth-1] go to
// elems; returns how many there are, 0 when no such node exists.
int node_elements234(tree234 *t, const int *path, int depth, void *elems[3]);
