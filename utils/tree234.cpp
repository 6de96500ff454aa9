/*
 * Keeps element pointers in a balanced tree whose nodes store how many elements lie under each
 * child, so that searching by key and searching by position are both one walk down from the root.
 * Insertion descends to a leaf and splits full nodes on the way back up. Deletion enlarges small
 * nodes on the way down, so it can finish in a leaf without rebalancing afterwards. Both leave the
 * counts correct up to the root, since positions are computed from them. A null element slot marks
 * the end of a node's elements, so a null element cannot be stored.
 */
#include "utils/tree234.h"

#include <cstdint>

#include "utils/fatal.h"
#include "utils/memory.h"

// Children and elements interleave: kids[0] elems[0] kids[1] elems[1] kids[2] elems[2] kids[3].
// A node with k elements uses elems[0..k-1] and kids[0..k]; in a leaf every kid is null.
struct node234 {
    node234 *parent;
    node234 *kids[4];
    int32_t counts[4];  // elements under each kid
    void *elems[3];
};

struct tree234 {
    node234 *root;
    // Null for an unsorted tree; add234 and del234 then refuse to work, while addpos234 refuses
    // when it is set.
    cmpfn234 cmp;
};

namespace {

node234 *new_node()
{
    node234 *n = mem_new_array<node234>(1);
    n->parent = nullptr;
    for (int i = 0; i < 4; i++) {
        n->kids[i] = nullptr;
        n->counts[i] = 0;
    }
    for (int i = 0; i < 3; i++)
        n->elems[i] = nullptr;
    return n;
}

// Relies on the slots being filled from the front: the highest one in use gives the number.
int elem_count(const node234 *n)
{
    return n->elems[2] ? 3 : n->elems[1] ? 2 : n->elems[0] ? 1 : 0;
}

// Adds up the counts stored in n without descending, so they must already be right for n's own
// children.
int subtree_count(const node234 *n)
{
    if (!n)
        return 0;
    return n->counts[0] + n->counts[1] + n->counts[2] + n->counts[3] + elem_count(n);
}

// kid must be a child of parent; the loop has no other end.
int kid_index(const node234 *parent, const node234 *kid)
{
    int i = 0;
    while (parent->kids[i] != kid)
        i++;
    return i;
}

// Sets the link down, its count and the link back up together. Moving a subtree without its parent
// pointer would send refresh_counts_upwards along the wrong path.
void set_kid(node234 *n, int i, node234 *kid, int32_t count)
{
    n->kids[i] = kid;
    n->counts[i] = count;
    if (kid)
        kid->parent = n;
}

// Recomputes the counts on the path from n up to the root.
void refresh_counts_upwards(node234 *n)
{
    // Works from the bottom up because each parent's entry is summed from counts corrected one
    // step earlier.
    while (node234 *p = n->parent) {
        p->counts[kid_index(p, n)] = subtree_count(n);
        n = p;
    }
}

void free_subtree(node234 *n)
{
    if (!n)
        return;
    for (node234 *kid : n->kids)
        free_subtree(kid);
    mem_free(n);
}

// Calls copy in element order, since kids[i] is finished before elems[i]. copy must not return
// null: the slot would read as empty while the copied counts still include it.
node234 *copy_subtree(const node234 *n, node234 *parent, void *(*copy)(void *ctx, void *e), void *ctx)
{
    if (!n)
        return nullptr;
    node234 *c = new_node();
    c->parent = parent;
    for (int i = 0; i < 4; i++) {
        c->kids[i] = copy_subtree(n->kids[i], c, copy, ctx);
        c->counts[i] = n->counts[i];
        if (i < 3 && n->elems[i])
            c->elems[i] = copy(ctx, n->elems[i]);
    }
    return c;
}

void walk_subtree(const node234 *n, void (*fn)(void *ctx, void *e), void *ctx)
{
    if (!n)
        return;
    for (int i = 0; i < 4; i++) {
        walk_subtree(n->kids[i], fn, ctx);
        if (i < 3 && n->elems[i])
            fn(ctx, n->elems[i]);
    }
}

// Inserts e with subtrees left and right at slot ki of n, splitting full nodes on the way up.
void insert_into(tree234 *t, node234 *n, int ki, node234 *left, void *e, node234 *right)
{
    // The first pass is at a leaf with null subtrees. Later passes insert the separator of a split
    // into the parent, with the two halves as its subtrees.
    for (;;) {
        int ne = elem_count(n);
        if (ne < 3) {
            // Runs from the top down so that no entry is overwritten before it is moved. kids[ki]
            // stays, because left and right replace it below.
            for (int i = ne; i > ki; i--) {
                n->elems[i] = n->elems[i - 1];
                n->kids[i + 1] = n->kids[i];
                n->counts[i + 1] = n->counts[i];
            }
            n->elems[ki] = e;
            set_kid(n, ki, left, subtree_count(left));
            set_kid(n, ki + 1, right, subtree_count(right));
            refresh_counts_upwards(n);
            return;
        }

        // Four elements and five subtrees in order.
        void *es[4];
        node234 *ks[5];
        // With A C E in n and B going to slot 1, es becomes A B C E and ks becomes kids[0], left,
        // right, kids[2], kids[3]. The old kids[1] is written to ks[1] first and then replaced by
        // left.
        for (int i = 0, j = 0; i < 4; i++) {
            if (i == ki) {
                es[i] = e;
                ks[i] = left;
                ks[i + 1] = right;
            } else {
                es[i] = n->elems[j];
                if (i < ki)
                    ks[i] = n->kids[j];
                ks[i + 1] = n->kids[j + 1];
                j++;
            }
        }

        // The first two go to a new node, the third moves up, the fourth stays in n.
        node234 *m = new_node();
        m->elems[0] = es[0];
        m->elems[1] = es[1];
        for (int i = 0; i < 3; i++)
            set_kid(m, i, ks[i], subtree_count(ks[i]));
        n->elems[0] = es[3];
        n->elems[1] = n->elems[2] = nullptr;
        set_kid(n, 0, ks[3], subtree_count(ks[3]));
        set_kid(n, 1, ks[4], subtree_count(ks[4]));
        set_kid(n, 2, nullptr, 0);
        set_kid(n, 3, nullptr, 0);

        // Splitting the root is the one way the tree gets taller, and it lowers all leaves by one
        // level together. The new root has no ancestors whose counts need repair.
        node234 *p = n->parent;
        if (!p) {
            node234 *r = new_node();
            r->elems[0] = es[2];
            set_kid(r, 0, m, subtree_count(m));
            set_kid(r, 1, n, subtree_count(n));
            t->root = r;
            return;
        }
        // n keeps its place in p for the moment; the next pass puts m there and n just after the
        // separator.
        ki = kid_index(p, n);
        left = m;
        e = es[2];
        right = n;
        n = p;
    }
}

// Removes elems[ei] and kids[ki] from n, closing both gaps.
void remove_slot(node234 *n, int ei, int ki)
{
    // Counts held by n's ancestors are left to the caller, and the removed child is not freed.
    for (int i = ei; i < 2; i++)
        n->elems[i] = n->elems[i + 1];
    n->elems[2] = nullptr;
    for (int i = ki; i < 3; i++) {
        n->kids[i] = n->kids[i + 1];
        n->counts[i] = n->counts[i + 1];
    }
    n->kids[3] = nullptr;
    n->counts[3] = 0;
}

// Merges kids[ki] and kids[ki + 1] of n, both holding one element, with their separator
// elems[ki] into kids[ki]. Returns the merged node, which replaces n as root if n empties.
node234 *merge_kids(tree234 *t, node234 *n, int ki)
{
    // Leaves {A} and {C} with separator B become {A B C}: a full node, which deletion can then
    // enter.
    node234 *a = n->kids[ki];
    node234 *b = n->kids[ki + 1];
    a->elems[1] = n->elems[ki];
    a->elems[2] = b->elems[0];
    set_kid(a, 2, b->kids[0], b->counts[0]);
    set_kid(a, 3, b->kids[1], b->counts[1]);
    mem_free(b);
    // Drops the separator together with the pointer to the freed b. The number of elements under n
    // does not change, so its ancestors need no update.
    remove_slot(n, ki, ki + 1);
    n->counts[ki] = subtree_count(a);
    if (!n->elems[0]) {
        // Only the root can run out of elements.
        t->root = a;
        // The upward count repair stops at a null parent; without this it would go on into the
        // freed n.
        a->parent = nullptr;
        mem_free(n);
    }
    return a;
}

// Gives kids[ki] of n, which holds one element, a second one. Returns the node to continue in
// (the kid, or the merged node) and adjusts *index, relative to it.
node234 *grow_kid(tree234 *t, node234 *n, int ki, int *index)
{
    // Borrowing from a sibling with at least two elements is tried first. A merge is left for when
    // neither has one to spare, which also guarantees that the result fits in one node.
    int ne = elem_count(n);
    node234 *kid = n->kids[ki];
    node234 *ls = ki > 0 ? n->kids[ki - 1] : nullptr;
    node234 *rs = ki < ne ? n->kids[ki + 1] : nullptr;

    if (ls && elem_count(ls) >= 2) {
        // Rotate from the left.
        int ns = elem_count(ls);
        // Makes room at the front of the kid. Left {A B}, separator C and kid {D} turn into {A}, B
        // and {C D}, so D's index within the kid goes from 0 to 1.
        kid->elems[1] = kid->elems[0];
        kid->kids[2] = kid->kids[1];
        kid->counts[2] = kid->counts[1];
        kid->kids[1] = kid->kids[0];
        kid->counts[1] = kid->counts[0];
        kid->elems[0] = n->elems[ki - 1];
        int32_t moved = ls->counts[ns];
        set_kid(kid, 0, ls->kids[ns], moved);
        n->elems[ki - 1] = ls->elems[ns - 1];
        ls->elems[ns - 1] = nullptr;
        ls->kids[ns] = nullptr;
        ls->counts[ns] = 0;
        // The separator and the moved subtree change sides, moved + 1 elements in all; the total
        // under n stays the same.
        n->counts[ki - 1] -= moved + 1;
        n->counts[ki] += moved + 1;
        *index += moved + 1;
        return kid;
    }
    if (rs && elem_count(rs) >= 2) {
        // Rotate from the right.
        kid->elems[1] = n->elems[ki];
        int32_t moved = rs->counts[0];
        set_kid(kid, 2, rs->kids[0], moved);
        n->elems[ki] = rs->elems[0];
        remove_slot(rs, 0, 0);
        n->counts[ki] += moved + 1;
        n->counts[ki + 1] -= moved + 1;
        // What was borrowed went in after the kid's own elements, so *index still holds.
        return kid;
    }
    // The merged node begins with the left sibling's elements and the separator, so the index
    // grows by that many. It has to be read before the merge changes the counts.
    if (ls) {
        *index += n->counts[ki - 1] + 1;
        return merge_kids(t, n, ki - 1);
    }
    // Without a left sibling ki is 0, and the right one exists because n has at least one element.
    return merge_kids(t, n, ki);
}

// Returns the number of elements found under n, which the caller compares with its stored count.
// *last carries the previous element across nodes, so order is checked over the whole tree and not
// just within a node. Once *fault is set the returned number means nothing.
int check_node(const tree234 *t, const node234 *n, int depth, int *leaf_depth, void **last,
               const char **fault)
{
    int ne = elem_count(n);
    if (ne == 0) {
        *fault = "node without elements";
        return 0;
    }
    for (int i = 0; i < 3; i++) {
        if ((n->elems[i] != nullptr) != (i < ne)) {
            *fault = "element slots not filled from the front";
            return 0;
        }
    }
    bool leaf = !n->kids[0];
    for (int i = 0; i < 4; i++) {
        bool want = !leaf && i <= ne;
        if ((n->kids[i] != nullptr) != want) {
            *fault = "children do not match elements";
            return 0;
        }
        if (!n->kids[i] && n->counts[i] != 0) {
            *fault = "count of a missing child is not 0";
            return 0;
        }
    }
    if (leaf) {
        // The first leaf reached sets the depth that the others must share.
        if (*leaf_depth < 0)
            *leaf_depth = depth;
        else if (*leaf_depth != depth) {
            *fault = "leaves at different depths";
            return 0;
        }
    }
    int total = ne;
    for (int i = 0; i <= ne; i++) {
        if (node234 *kid = n->kids[i]) {
            if (kid->parent != n) {
                *fault = "wrong parent pointer";
                return 0;
            }
            int c = check_node(t, kid, depth + 1, leaf_depth, last, fault);
            if (*fault)
                return 0;
            if (c != n->counts[i]) {
                *fault = "wrong child count";
                return 0;
            }
            total += c;
        }
        if (i < ne) {
            // Equal neighbours are a fault too, as a sorted tree holds no duplicates.
            if (t->cmp && *last && t->cmp(n->elems[i], *last) <= 0) {
                *fault = "elements out of order";
                return 0;
            }
            *last = n->elems[i];
        }
    }
    return total;
}

}  // namespace

tree234 *create234(cmpfn234 cmp)
{
    tree234 *t = mem_new_array<tree234>(1);
    t->root = nullptr;
    t->cmp = cmp;
    return t;
}

void destroy234(tree234 *t)
{
    free_subtree(t->root);
    mem_free(t);
}

tree234 *copy234(tree234 *t, void *(*copy)(void *ctx, void *e), void *ctx)
{
    // The copy keeps the comparison function, so copied elements must compare in the same order as
    // the originals.
    tree234 *c = create234(t->cmp);
    c->root = copy_subtree(t->root, nullptr, copy, ctx);
    return c;
}

void walk234(tree234 *t, void (*fn)(void *ctx, void *e), void *ctx)
{
    walk_subtree(t->root, fn, ctx);
}

// Reads the root alone, so the cost does not depend on the size of the tree.
int count234(tree234 *t)
{
    return subtree_count(t->root);
}

void *add234(tree234 *t, void *e)
{
    if (!t->cmp)
        return nullptr;
    if (!t->root) {
        t->root = new_node();
        t->root->elems[0] = e;
        return e;
    }
    node234 *n = t->root;
    for (;;) {
        int ne = elem_count(n);
        int ki = 0;
        while (ki < ne) {
            int c = t->cmp(e, n->elems[ki]);
            // Nothing has been changed yet at this point, so returning the existing element leaves
            // the tree as it was.
            if (c == 0)
                return n->elems[ki];
            if (c < 0)
                break;
            ki++;
        }
        if (!n->kids[ki]) {
            insert_into(t, n, ki, nullptr, e, nullptr);
            return e;
        }
        n = n->kids[ki];
    }
}

void *addpos234(tree234 *t, void *e, int index)
{
    if (t->cmp || index < 0 || index > count234(t))
        return nullptr;
    if (!t->root) {
        t->root = new_node();
        t->root->elems[0] = e;
        return e;
    }
    node234 *n = t->root;
    for (;;) {
        int ki = 0;
        // An index equal to the count goes to the end of that child, not past its separator. With
        // counts 2 and 2 around one element, index 2 goes to the end of kids[0], and index 3
        // becomes 0 in kids[1].
        while (index > n->counts[ki]) {
            index -= n->counts[ki] + 1;
            ki++;
        }
        if (!n->kids[ki]) {
            insert_into(t, n, ki, nullptr, e, nullptr);
            return e;
        }
        n = n->kids[ki];
    }
}

void *index234(tree234 *t, int index)
{
    // Also turns away the empty tree, so the root is not null below.
    if (index < 0 || index >= count234(t))
        return nullptr;
    node234 *n = t->root;
    for (;;) {
        int ki = 0;
        for (;;) {
            // With counts 2 and 2 around one element, index 2 leaves 0 and is elems[0]; index 3
            // leaves 1, then 0 past the separator, and continues in kids[1].
            if (index < n->counts[ki])
                break;
            index -= n->counts[ki];
            if (index == 0)
                return n->elems[ki];
            index--;
            ki++;
        }
        n = n->kids[ki];
    }
}

void *findrelpos234(tree234 *t, void *key, cmpfn234 cmp, int relation, int *index)
{
    void *e = key;
    // A null key stands for an end of the tree, so it is accepted just for the two strict
    // relations. It needs no comparison and therefore works on unsorted trees as well.
    bool equal_permitted = relation != REL234_LT && relation != REL234_GT;
    VT_ASSERT(!(equal_permitted && !e));
    if (!cmp)
        cmp = t->cmp;
    if (e && !cmp)
        return nullptr;

    int pos = 0;  // elements left of the current node's subtree
    node234 *n = t->root;
    while (n) {
        int lo = 0, hi = elem_count(n) - 1;
        while (lo <= hi) {
            int mid = (lo + hi) / 2;
            int c;
            if (!e)
                c = relation == REL234_LT ? 1 : -1;  // past every element, or before every one
            else
                c = cmp(e, n->elems[mid]);
            if (c == 0) {
                if (equal_permitted) {
                    if (index) {
                        // Before slot mid come mid elements of this node and the subtrees 0 to
                        // mid.
                        int at = pos + mid;
                        for (int i = 0; i <= mid; i++)
                            at += n->counts[i];
                        *index = at;
                    }
                    return n->elems[mid];
                }
                // An equal element does not count for a strict relation, so the search goes on to
                // its near side. In {10 20 30} with key 20, REL234_LT ends with pos 1 and yields
                // index 0, the 10; REL234_GT ends with pos 2, the 30.
                c = relation == REL234_LT ? -1 : 1;
            }
            if (c < 0)
                hi = mid - 1;
            else
                lo = mid + 1;
        }
        for (int i = 0; i < lo; i++)
            pos += n->counts[i] + 1;
        n = n->kids[lo];
    }

    // pos is where the key would be inserted.
    if (relation == REL234_EQ)
        return nullptr;
    if (relation == REL234_LT || relation == REL234_LE)
        pos--;
    // pos may be -1 or equal to the count here; index234 then returns null, and *index is left
    // untouched.
    void *found = index234(t, pos);
    if (found && index)
        *index = pos;
    return found;
}

void *findrel234(tree234 *t, void *key, cmpfn234 cmp, int relation)
{
    return findrelpos234(t, key, cmp, relation, nullptr);
}

void *find234(tree234 *t, void *key, cmpfn234 cmp)
{
    return findrelpos234(t, key, cmp, REL234_EQ, nullptr);
}

void *delpos234(tree234 *t, int index)
{
    if (index < 0 || index >= count234(t))
        return nullptr;
    void *found = nullptr;
    // Apart from the root, a node is entered only with two or more elements, so taking one from it
    // cannot empty it. index is always relative to n.
    node234 *n = t->root;
    for (;;) {
        int ki = 0;
        bool here = false;
        for (;;) {
            if (index < n->counts[ki])
                break;
            index -= n->counts[ki];
            if (index == 0) {
                here = true;
                break;
            }
            index--;
            ki++;
        }

        if (!here) {
            node234 *kid = n->kids[ki];
            // After a merge the walk continues in the merged node, and the old n may be gone if it
            // was the root.
            n = elem_count(kid) == 1 ? grow_kid(t, n, ki, &index) : kid;
            continue;
        }

        if (!found)
            found = n->elems[ki];

        if (!n->kids[0]) {
            // A leaf: only the root can hold a single element here.
            remove_slot(n, ki, ki);
            if (!n->elems[0]) {
                mem_free(n);
                t->root = nullptr;
            } else {
                // Counts on the path still include the removed element; one pass up from the leaf
                // corrects them all.
                refresh_counts_upwards(n);
            }
            return found;
        }

        node234 *left = n->kids[ki];
        node234 *right = n->kids[ki + 1];
        if (elem_count(left) >= 2) {
            // Replace the target by its predecessor, then delete that from the left subtree.
            node234 *m = left;
            while (m->kids[0])
                m = m->kids[elem_count(m)];
            n->elems[ki] = m->elems[elem_count(m) - 1];
            // The predecessor is the last element of the left subtree.
            index = n->counts[ki] - 1;
            n = left;
        } else if (elem_count(right) >= 2) {
            node234 *m = right;
            while (m->kids[0])
                m = m->kids[0];
            n->elems[ki] = m->elems[0];
            index = 0;
            n = right;
        } else {
            // Read first, because merge_kids changes this count and may free n. The target follows
            // everything that was under left.
            index = n->counts[ki];
            n = merge_kids(t, n, ki);
        }
    }
}

void *del234(tree234 *t, void *key)
{
    if (!t->cmp)
        return nullptr;
    int index;
    // Finds the position first and deletes by it, so the removal itself compares no keys.
    if (!findrelpos234(t, key, nullptr, REL234_EQ, &index))
        return nullptr;
    return delpos234(t, index);
}

namespace {

// Moves to the next element to compare. A step halves the range lo..hi within the node and, when
// that is empty, enters the child at lo.
void bsearch_advance(search234_state *s, int direction)
{
    node234 *n = s->node;
    if (n && s->mid >= 0) {
        if (direction < 0)
            s->hi = s->mid - 1;
        else
            s->lo = s->mid + 1;
        if (s->hi < s->lo) {
            // Everything left of that child, whole subtrees and separators, now precedes the
            // search.
            for (int i = 0; i < s->lo; i++)
                s->preceding += n->counts[i] + 1;
            n = s->node = n->kids[s->lo];
            s->mid = -1;
        }
    }
    if (n && s->mid < 0) {
        s->lo = 0;
        s->hi = elem_count(n) - 1;
    }
    // The search ran off a leaf, or the tree is empty. node stays null, so further steps give the
    // same result.
    if (!n) {
        s->element = nullptr;
        s->index = s->preceding;
        return;
    }
    s->mid = (s->lo + s->hi) / 2;
    s->element = n->elems[s->mid];
    s->index = s->preceding + s->mid;
    for (int i = 0; i <= s->mid; i++)
        s->index += n->counts[i];
}

}  // namespace

void bsearch234_start(search234_state *state, tree234 *t)
{
    state->node = t->root;
    state->preceding = 0;
    state->lo = state->hi = 0;
    // With no middle slot chosen, the direction 0 passed next is not looked at.
    state->mid = -1;
    bsearch_advance(state, 0);
}

void bsearch234_step(search234_state *state, int direction)
{
    VT_ASSERT(direction);
    bsearch_advance(state, direction);
}

const char *check234(tree234 *t)
{
    if (!t->root)
        return nullptr;
    if (t->root->parent)
        return "root has a parent";
    const char *fault = nullptr;
    int leaf_depth = -1;
    void *last = nullptr;
    check_node(t, t->root, 0, &leaf_depth, &last, &fault);
    return fault;
}

// A path entry outside 0 to 3 counts as a missing node. elems is written only when the node
// exists, with null in its unused slots.
int node_elements234(tree234 *t, const int *path, int depth, void *elems[3])
{
    node234 *n = t->root;
    for (int i = 0; i < depth && n; i++)
        n = path[i] >= 0 && path[i] < 4 ? n->kids[path[i]] : nullptr;
    if (!n)
        return 0;
    for (int i = 0; i < 3; i++)
        elems[i] = n->elems[i];
    return elem_count(n);
}
