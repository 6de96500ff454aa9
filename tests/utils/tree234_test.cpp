/*
 * Checks the counted 2-3-4 tree by running its calls on pointers to ints and comparing returned
 * pointers, counts and node layouts with expected ones. The tests build on a few helpers: one
 * array supplies the elements, a wrapper destroys the tree at scope end, and the layout is
 * rendered as text by walking child paths from the root. Fixed tables pin down splits, rotations,
 * merges and relation queries. Two long random runs then mirror each change in a plain vector and
 * demand the same answers from both. A sorted tree has a comparison and refuses insertion by
 * position, while an unsorted one has none and refuses operations by key.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "utils/tree234.h"

namespace {

// Orders elements by the ints they point at, not by address, so two different pointers can count
// as equal. The result comes from comparisons rather than x - y, which could overflow for distant
// values.
int cmp_int(void *a, void *b)
{
    int x = *static_cast<int *>(a), y = *static_cast<int *>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// Searches a tree of ints by a double key.
int cmp_double_int(void *a, void *b)
{
    // The casts differ, so this works only when the key is the first argument and the tree element
    // the second. Swapped arguments would read an int as a double.
    double x = *static_cast<double *>(a);
    int y = *static_cast<int *>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

int value(void *e)
{
    return *static_cast<int *>(e);
}

// Elements are pointers into a fixed array holding 0 .. n-1.
struct Values {
    // The vector keeps its size after construction, so the pointers handed to a tree stay valid as
    // long as this object lives. Since v[x] points at the value x, tests can predict the exact
    // pointer a call should return.
    std::vector<int> v;
    explicit Values(int n) : v(n) { std::iota(v.begin(), v.end(), 0); }
    int *operator[](int i) { return &v[i]; }
};

// Owns one tree for a scope. Copying is disabled because two owners would destroy the same tree
// twice. The Values are declared before the Tree in the tests, so the elements outlive it.
struct Tree {
    tree234 *t;
    explicit Tree(cmpfn234 cmp) : t(create234(cmp)) {}
    ~Tree() { destroy234(t); }
    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;
};

// "[3]([1 2][4])": a node's elements, then its children in brackets.
std::string shape(tree234 *t, std::vector<int> &path)
{
    // A node holds at most three elements, so three slots are enough.
    void *elems[3];
    int n = node_elements234(t, path.data(), static_cast<int>(path.size()), elems);
    // Zero elements means there is no node at this path. That ends the recursion, and at the empty
    // path it makes the shape of an empty tree "".
    if (n == 0)
        return "";
    std::string s = "[";
    for (int i = 0; i < n; i++)
        s += (i ? " " : "") + std::to_string(value(elems[i]));
    s += "]";
    std::string kids;
    // A node with n elements has n + 1 child places. For "[3]" this tries paths 0 and 1, giving
    // "[1 2]" and "[4]". The entry is popped after each call so that the caller's path is
    // unchanged.
    for (int i = 0; i <= n; i++) {
        path.push_back(i);
        kids += shape(t, path);
        path.pop_back();
    }
    // For a leaf each child place yields an empty string, so no parentheses are written.
    if (!kids.empty())
        s += "(" + kids + ")";
    return s;
}

// Starts at the root, which is the empty path.
std::string shape(tree234 *t)
{
    std::vector<int> path;
    return shape(t, path);
}

// Reads the elements by position, so it works for sorted and unsorted trees alike and also
// exercises the subtree counts behind index234.
std::vector<int> values_of(tree234 *t)
{
    std::vector<int> out;
    for (int i = 0; i < count234(t); i++)
        out.push_back(value(index234(t, i)));
    return out;
}

// The smallest value >= base absent from a sorted tree of distinct values >= base.
int lowest_unused(tree234 *t, int base, int *steps_index = nullptr)
{
    // With distinct values from base up, the element at index i is at least base + i, and it is
    // larger exactly when a value is missing before it. The search therefore goes left past a gap
    // and right otherwise. For 0, 1, 3 and base 0, the 3 at index 2 sends it left and the 1 at
    // index 1 sends it right, which ends at index 2, the missing value.
    search234_state s;
    bsearch234_start(&s, t);
    while (s.element)
        bsearch234_step(&s, value(s.element) - base > s.index ? -1 : +1);
    if (steps_index)
        *steps_index = s.index;
    // Once the element is null, the index is the number of elements before the gap, so adding base
    // gives the free value. With no gap it is the count, one past the largest value.
    return base + s.index;
}

TEST(Tree234, NodeShapes)
{
    struct Case {
        bool sorted;
        std::vector<int> inserts;  // sorted: add234; unsorted: addpos234 at 0 (so reversed)
        std::vector<int> deletes;  // values, removed with del234 or by position
        const char *shape;
    };
    // A fourth insertion into the full node [1 2 3] splits it, moving 3 up. Deletion traced for 1
    // to 5: the start is [3]([1 2][4 5]), removing 2 leaves [1], and removing 1 then pulls 3 down
    // and 4 up, giving [4]([3][5]). Removing 3 as well finds no sibling with a spare element, so 4
    // comes down to join 5 and the tree loses a level.
    const Case cases[] = {
        {true, {1, 2, 3, 4}, {}, "[3]([1 2][4])"},
        {true, {4, 3, 2, 1}, {}, "[3]([1 2][4])"},
        {false, {4, 3, 2, 1}, {}, "[3]([1 2][4])"},
        {true, {1, 2, 3, 4, 5, 6, 7}, {}, "[3 6]([1 2][4 5][7])"},
        // Rotation from the left sibling.
        {true, {1, 2, 3, 4, 5, 6, 7}, {7}, "[3 5]([1 2][4][6])"},
        // Left is preferred to right when both siblings could give.
        {true, {1, 2, 3, 4, 5, 6, 7, 8}, {5, 4}, "[2 6]([1][3][7 8])"},
        // Rotation from the right when there is no left sibling.
        {true, {1, 2, 3, 4, 5}, {2, 1}, "[4]([3][5])"},
        {false, {5, 4, 3, 2, 1}, {2, 1}, "[4]([3][5])"},
        // Merge with the right sibling, emptying the root.
        {true, {1, 2, 3, 4, 5}, {2, 1, 3}, "[4 5]"},
        // Merge prefers the left sibling.
        {true, {1, 2, 3, 4, 5, 6, 7}, {6, 2, 4}, "[5]([1 3][7])"},
        // Inner target: predecessor, successor, merge around it.
        {true, {1, 2, 3, 4, 5, 6, 7}, {6}, "[3 5]([1 2][4][7])"},
        {true, {1, 2, 3, 4, 5}, {2, 3}, "[4]([1][5])"},
        {true, {1, 2, 3, 4, 5, 6, 7}, {6, 2, 3}, "[5]([1 4][7])"},
        {true, {1, 2, 3}, {1, 2, 3}, ""},
    };
    Values v(10);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shape);
        Tree t(c.sorted ? cmp_int : nullptr);
        for (int x : c.inserts) {
            // The unsorted tree takes each element at the front, so its final order is the reverse
            // of the list. Both ways return the stored pointer on success.
            void *r = c.sorted ? add234(t.t, v[x]) : addpos234(t.t, v[x], 0);
            ASSERT_EQ(r, v[x]);
        }
        for (int x : c.deletes) {
            void *r;
            if (c.sorted) {
                r = del234(t.t, v[x]);
            } else {
                // Without a comparison the value has to be located by position first. The list is
                // read again for each deletion because the earlier ones shift the positions.
                std::vector<int> now = values_of(t.t);
                auto at = std::find(now.begin(), now.end(), x) - now.begin();
                r = delpos234(t.t, static_cast<int>(at));
            }
            ASSERT_EQ(r, v[x]);
        }
        // The shape is compared exactly, so a valid tree with a different layout also fails. The
        // separate consistency check returns null when it finds no problem.
        EXPECT_EQ(shape(t.t), c.shape);
        EXPECT_EQ(check234(t.t), nullptr);
    }
}

TEST(Tree234, AddRules)
{
    // Two arrays with equal values at different addresses make it visible which of two equal
    // elements a call returns.
    Values v(5), dup(5);
    Tree sorted(cmp_int), unsorted(nullptr);

    EXPECT_EQ(add234(sorted.t, v[2]), v[2]);
    EXPECT_EQ(add234(sorted.t, dup[2]), v[2]);  // the element already present
    EXPECT_EQ(count234(sorted.t), 1);
    // Index 1 would keep the order and is refused too: a sorted tree takes no insertion by
    // position, wherever it points.
    EXPECT_EQ(addpos234(sorted.t, v[3], 0), nullptr);
    EXPECT_EQ(addpos234(sorted.t, v[3], 1), nullptr);
    EXPECT_EQ(count234(sorted.t), 1);

    EXPECT_EQ(add234(unsorted.t, v[1]), nullptr);
    EXPECT_EQ(count234(unsorted.t), 0);
    EXPECT_EQ(addpos234(unsorted.t, v[1], 1), nullptr);
    EXPECT_EQ(addpos234(unsorted.t, v[1], -1), nullptr);
    EXPECT_EQ(addpos234(unsorted.t, v[1], 0), v[1]);
    EXPECT_EQ(addpos234(unsorted.t, v[3], 1), v[3]);  // index == count appends
    // Inserting at 1 puts the 2 before the 3 already there. The count is then 3, so index 3 would
    // still append and index 4 is the first beyond that.
    EXPECT_EQ(addpos234(unsorted.t, v[2], 1), v[2]);
    EXPECT_EQ(addpos234(unsorted.t, v[4], 4), nullptr);
    EXPECT_EQ(values_of(unsorted.t), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(del234(unsorted.t, v[2]), nullptr);  // no comparison to find it by
    EXPECT_EQ(count234(unsorted.t), 3);
}

TEST(Tree234, OutOfRangePositions)
{
    Values v(3);
    Tree t(cmp_int);
    for (int i = 0; i < 3; i++)
        add234(t.t, v[i]);
    // One below the range, exactly the count, and far beyond. For reading and deleting, the count
    // itself is already out of range, unlike for insertion.
    for (int bad : {-1, 3, 1000}) {
        EXPECT_EQ(index234(t.t, bad), nullptr);
        EXPECT_EQ(delpos234(t.t, bad), nullptr);
    }
    // The refused deletions must leave both the count and the order as they were.
    EXPECT_EQ(count234(t.t), 3);
    EXPECT_EQ(values_of(t.t), (std::vector<int>{0, 1, 2}));

    Tree empty(nullptr);
    EXPECT_EQ(index234(empty.t, 0), nullptr);
    EXPECT_EQ(delpos234(empty.t, 0), nullptr);
    EXPECT_EQ(count234(empty.t), 0);
}

TEST(Tree234, Relations)
{
    Values v(40);
    Tree t(cmp_int);
    for (int x : {10, 20, 30})
        add234(t.t, v[x]);
    struct Case {
        int key;  // -1: null key
        int relation;
        int result;  // -1: null
        int index;
    };
    // The tree holds 10, 20 and 30 at indexes 0, 1 and 2. Key 25 is absent, so LE falls back to 20
    // at index 1 and GE moves on to 30 at index 2. A null key stands past the end for LT and
    // before the start for GT, so they give the last and first elements.
    const Case cases[] = {
        {20, REL234_EQ, 20, 1}, {25, REL234_EQ, -1, 0},  {20, REL234_LT, 10, 0},
        {20, REL234_LE, 20, 1}, {25, REL234_LE, 20, 1},  {20, REL234_GT, 30, 2},
        {20, REL234_GE, 20, 1}, {25, REL234_GE, 30, 2},  {30, REL234_GT, -1, 0},
        {10, REL234_LT, -1, 0}, {5, REL234_LE, -1, 0},   {35, REL234_GE, -1, 0},
        {35, REL234_LT, 30, 2}, {5, REL234_GT, 10, 0},   {10, REL234_EQ, 10, 0},
        {30, REL234_EQ, 30, 2}, {-1, REL234_LT, 30, 2},  {-1, REL234_GT, 10, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.key) + " rel " + std::to_string(c.relation));
        void *key = c.key < 0 ? nullptr : v[c.key];
        // A value that no successful search could store, so an untouched index can be told from a
        // written one.
        int index = -7;
        // A null comparison selects the tree's own, so this call and the one below with cmp_int
        // must agree.
        void *r = findrelpos234(t.t, key, nullptr, c.relation, &index);
        EXPECT_EQ(r, c.result < 0 ? nullptr : v[c.result]);
        EXPECT_EQ(index, c.result < 0 ? -7 : c.index);  // untouched when nothing is found
        EXPECT_EQ(findrel234(t.t, key, cmp_int, c.relation), r);
        if (c.relation == REL234_EQ) {
            EXPECT_EQ(find234(t.t, key, nullptr), r);
        }
    }

    Tree empty(cmp_int);
    EXPECT_EQ(findrel234(empty.t, nullptr, nullptr, REL234_LT), nullptr);
    EXPECT_EQ(findrel234(empty.t, nullptr, nullptr, REL234_GT), nullptr);
    EXPECT_EQ(find234(empty.t, v[1], nullptr), nullptr);

    // An unsorted tree answers null-key queries by position.
    Tree unsorted(nullptr);
    // Each element is appended at the current count, so the order stays 30, 10, 20. The last
    // element is then 20 and the first 30, whatever their values.
    for (int x : {30, 10, 20})
        addpos234(unsorted.t, v[x], count234(unsorted.t));
    int index = -1;
    EXPECT_EQ(findrelpos234(unsorted.t, nullptr, nullptr, REL234_LT, &index), v[20]);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(findrelpos234(unsorted.t, nullptr, nullptr, REL234_GT, &index), v[30]);
    EXPECT_EQ(index, 0);
}

TEST(Tree234, OtherKeyTypeAndArgumentOrder)
{
    Values v(100);
    Tree t(cmp_int);
    // The tree holds the even numbers from 0 to 98, so a value's index is half of it. The key 41.5
    // falls between 40 and 42, and 42 sits at index 21.
    for (int i = 0; i < 100; i += 2)
        add234(t.t, v[i]);
    double key = 41.5;
    int index = -1;
    EXPECT_EQ(findrelpos234(t.t, &key, cmp_double_int, REL234_GE, &index), v[42]);
    EXPECT_EQ(index, 21);
    EXPECT_EQ(findrel234(t.t, &key, cmp_double_int, REL234_LT), v[40]);
    EXPECT_EQ(find234(t.t, &key, cmp_double_int), nullptr);
    key = 64;
    EXPECT_EQ(find234(t.t, &key, cmp_double_int), v[64]);

    // The new element or the key always comes first.
    static void *first;
    // These are static because the comparison below must convert to a plain function pointer,
    // which a lambda with captures cannot do. The flag stays false after one wrong call, so a
    // single check at the end is enough.
    static bool order_ok;
    auto checking = [](void *a, void *b) {
        order_ok = order_ok && a == first;
        return cmp_int(a, b);
    };
    Tree c(checking);
    order_ok = true;
    // The expected first argument is set before each group of calls: the new element for the
    // insertion, the key for the searches and the deletion. Most keys miss, but i = 0 gives key 0,
    // which was just added, so a hit is covered too. The last 5 is a duplicate insertion.
    for (int i : {5, 1, 9, 3, 7, 2, 8, 4, 6, 0, 5}) {
        first = v[i];
        add234(c.t, v[i]);
        first = &v.v[(i * 7) % 100];
        find234(c.t, first, nullptr);
        findrel234(c.t, first, nullptr, REL234_GT);
        del234(c.t, first);
    }
    EXPECT_TRUE(order_ok);
}

TEST(Tree234, DeletingEverythingEmptiesTheTree)
{
    const int n = 300;
    // The fixed seed repeats the same insertion order and random positions on each run with the
    // same library.
    std::mt19937 rng(77);
    std::vector<int> shuffled(n);
    std::iota(shuffled.begin(), shuffled.end(), 0);
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    std::vector<int> ascending(shuffled), descending(shuffled);
    std::sort(ascending.begin(), ascending.end());
    // Sorting through reverse iterators leaves the vector in descending order.
    std::sort(descending.rbegin(), descending.rend());

    // By key in a given order, or by position chosen from the current count.
    struct Case {
        const char *name;
        const std::vector<int> *keys;
        int (*position)(int count, std::mt19937 &rng);
    };
    const Case cases[] = {
        {"ascending keys", &ascending, nullptr},
        {"descending keys", &descending, nullptr},
        {"shuffled keys", &shuffled, nullptr},
        {"front", nullptr, [](int, std::mt19937 &) { return 0; }},
        {"back", nullptr, [](int count, std::mt19937 &) { return count - 1; }},
        {"middle", nullptr, [](int count, std::mt19937 &) { return count / 2; }},
        {"random", nullptr,
         [](int count, std::mt19937 &r) { return static_cast<int>(r() % unsigned(count)); }},
    };
    Values v(n);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Tree t(cmp_int);
        // The insertion order is the same for each case, so they all start from the same tree and
        // differ only in how it is taken apart.
        for (int i : shuffled)
            add234(t.t, v[i]);
        ASSERT_EQ(count234(t.t), n);
        for (int k = 0; k < n; k++) {
            if (c.keys) {
                int i = (*c.keys)[k];
                ASSERT_EQ(del234(t.t, v[i]), v[i]);
                ASSERT_EQ(find234(t.t, v[i], nullptr), nullptr);
            } else {
                // The count is at least 1 here, so each chosen position lies between 0 and count -
                // 1. With one element left, back, middle and random all give 0.
                int at = c.position(count234(t.t), rng);
                // The expected element is read before the deletion, since afterwards that position
                // holds another one.
                void *expect = index234(t.t, at);
                ASSERT_EQ(delpos234(t.t, at), expect);
            }
            ASSERT_EQ(count234(t.t), n - k - 1);
            // Checking after each single deletion catches a broken intermediate tree that a later
            // rebalancing could hide.
            ASSERT_EQ(check234(t.t), nullptr);
        }
        EXPECT_EQ(count234(t.t), 0);
        EXPECT_EQ(shape(t.t), "");  // the root is null
        EXPECT_EQ(index234(t.t, 0), nullptr);
        EXPECT_EQ(delpos234(t.t, 0), nullptr);
        EXPECT_EQ(add234(t.t, v[5]), v[5]);  // still usable
        EXPECT_EQ(count234(t.t), 1);
    }
}

TEST(Tree234, CallerDrivenSearch)
{
    Tree empty(cmp_int);
    search234_state s;
    // On an empty tree the search is finished as soon as it starts: no element, and index 0 as the
    // place to insert.
    bsearch234_start(&s, empty.t);
    EXPECT_EQ(s.element, nullptr);
    EXPECT_EQ(s.index, 0);

    struct Case {
        int base;
        std::vector<int> present;
        int lowest;
    };
    const Case cases[] = {
        {0, {}, 0},
        {0, {0}, 1},
        {0, {1}, 0},
        {0, {0, 1, 2}, 3},
        {0, {0, 1, 3}, 2},
        {0, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 0},
        {0, {0, 1, 2, 3, 4, 5, 6, 7, 9}, 8},
        {256, {}, 256},
        {256, {256, 257, 259, 300}, 258},
        {256, {257}, 256},
    };
    Values v(400);
    for (const Case &c : cases) {
        Tree t(cmp_int);
        for (int x : c.present)
            add234(t.t, v[x]);
        EXPECT_EQ(lowest_unused(t.t, c.base), c.lowest);
    }

    // Searching a large tree for an exact element: its index comes with it.
    Tree t(cmp_int);
    // Multiples of 3 from 0 to 399, so the index of a value is a third of it.
    for (int i = 0; i < 400; i += 3)
        add234(t.t, v[i]);
    for (int key : {0, 3, 150, 201, 399, 1, 398}) {
        bsearch234_start(&s, t.t);
        // The caller does the comparing: it looks at the current element and says which way to go,
        // until it has a hit or the element becomes null.
        while (s.element && value(s.element) != key)
            bsearch234_step(&s, key < value(s.element) ? -1 : +1);
        if (key % 3 == 0) {
            EXPECT_EQ(s.element, v[key]);
            EXPECT_EQ(s.index, key / 3);
        } else {
            EXPECT_EQ(s.element, nullptr);
            // Rounding up counts the multiples of 3 below the key: 1 gives 1, since 0 precedes it,
            // and 398 gives 133.
            EXPECT_EQ(s.index, (key + 2) / 3);  // where it would be inserted
        }
    }
}

// Expected result of a relation query against a sorted reference.
int *model_rel(const std::vector<int *> &m, int *key, int relation, int *index)
{
    auto lt = [](int *a, int *b) { return *a < *b; };
    int n = static_cast<int>(m.size());
    int lo, hi;  // elements < key, elements <= key
    if (!key) {
        // Acts as a key above all elements for LT and below all for GT, so lo - 1 is the last
        // index and hi is the first.
        lo = hi = relation == REL234_LT ? n : 0;
    } else {
        // For 10, 20, 30 and key 20, lo is 1 and hi is 2. LT then gives index 0, LE and GE give 1,
        // and GT gives 2. For the absent key 25 both are 2, and EQ finds nothing because lo is not
        // below hi.
        lo = static_cast<int>(std::lower_bound(m.begin(), m.end(), key, lt) - m.begin());
        hi = static_cast<int>(std::upper_bound(m.begin(), m.end(), key, lt) - m.begin());
    }
    int at = -1;
    switch (relation) {
    case REL234_EQ: at = lo < hi ? lo : -1; break;
    case REL234_LT: at = lo - 1; break;
    case REL234_LE: at = hi - 1; break;
    case REL234_GT: at = hi; break;
    case REL234_GE: at = lo; break;
    }
    // Covers a missing neighbour at either end and an empty model. The index is left alone, as the
    // tree's own search does.
    if (at < 0 || at >= n)
        return nullptr;
    *index = at;
    return m[at];
}

TEST(Tree234, RandomisedSortedAgainstModel)
{
    const int range = 2000;
    // Elements come from v and search keys from keys, with equal values at different addresses. A
    // call that returned the key in place of the stored element would fail the pointer comparison.
    Values v(range), keys(range);
    std::vector<int *> m;  // sorted by value
    Tree t(cmp_int);
    std::mt19937 rng(20240611);
    // Gives a number from 0 to n - 1, so n must be positive. The unsigned cast keeps the remainder
    // from being negative.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto lt = [](int *a, int *b) { return *a < *b; };

    for (int step = 0; step < 60000; step++) {
        // The run alternates phases of 5000 steps. While growing, half of the operations are
        // insertions. Otherwise one in ten inserts and four in ten delete by key, so the tree goes
        // through many sizes.
        bool growing = (step / 5000) % 2 == 0;
        int n = static_cast<int>(m.size());
        int op = pick(10);
        int x = n > 0 && pick(2) ? *m[pick(n)] : pick(range);  // half the keys are present
        // This is both the place of x, if present, and where it would be inserted. It is used
        // before the model changes again, since inserting or erasing invalidates it.
        auto pos = std::lower_bound(m.begin(), m.end(), keys[x], lt);
        bool present = pos != m.end() && **pos == x;

        if (op < (growing ? 5 : 1)) {
            void *r = add234(t.t, v[x]);
            if (present) {
                ASSERT_EQ(r, *pos);
            } else {
                ASSERT_EQ(r, v[x]);
                m.insert(pos, v[x]);
            }
        } else if (op < 5) {
            void *r = del234(t.t, keys[x]);
            if (present) {
                ASSERT_EQ(r, *pos);
                m.erase(pos);
            } else {
                ASSERT_EQ(r, nullptr);
            }
        } else if (op == 5) {
            // Ranges from -1 to n, so it includes one bad position on each side and also works
            // when the tree is empty.
            int at = pick(n + 2) - 1;
            void *r = delpos234(t.t, at);
            if (at >= 0 && at < n) {
                ASSERT_EQ(r, m[at]);
                m.erase(m.begin() + at);
            } else {
                ASSERT_EQ(r, nullptr);
            }
        } else if (op == 6) {
            int relation = pick(5);
            int *key = keys[x];
            // The null key is used only with LT and GT, as the other relations do not accept one.
            if ((relation == REL234_LT || relation == REL234_GT) && pick(4) == 0)
                key = nullptr;
            // Both start at the same value, so they still match when nothing is found and neither
            // is written.
            int index = -1, want_index = -1;
            int *want = model_rel(m, key, relation, &want_index);
            void *r = findrelpos234(t.t, key, pick(2) ? cmp_int : nullptr, relation, &index);
            ASSERT_EQ(r, want) << "relation " << relation << " key " << (key ? *key : -1);
            ASSERT_EQ(index, want_index);
            ASSERT_EQ(findrel234(t.t, key, nullptr, relation), want);
            if (relation == REL234_EQ) {
                ASSERT_EQ(find234(t.t, key, nullptr), want);
            }
        } else if (op == 7) {
            int at = pick(n + 2) - 1;
            ASSERT_EQ(index234(t.t, at), at >= 0 && at < n ? m[at] : nullptr);
        } else if (op == 8) {
            // Counts how far the sorted values run 0, 1, 2 without a gap. For 0, 1, 3 it stops at
            // 2.
            int want = 0;
            while (want < n && *m[want] == want)
                want++;
            ASSERT_EQ(lowest_unused(t.t, 0), want);
        } else {
            // Exact caller-driven search; a miss reports the insertion position.
            search234_state s;
            bsearch234_start(&s, t.t);
            while (s.element && value(s.element) != x)
                bsearch234_step(&s, x < value(s.element) ? -1 : +1);
            ASSERT_EQ(s.element, present ? *pos : nullptr);
            // The index must match on a hit and on a miss, since pos is the insertion point when x
            // is absent.
            ASSERT_EQ(s.index, pos - m.begin());
            ASSERT_EQ(addpos234(t.t, v[x], 0), nullptr);
        }

        ASSERT_EQ(count234(t.t), static_cast<int>(m.size()));
        // The interval shares no factor with the 5000-step phases, so the checks drift through
        // them. The last step is not a multiple of 97, hence one more check after the loop.
        if (step % 97 == 0) {
            ASSERT_EQ(check234(t.t), nullptr) << "step " << step;
        }
    }
    ASSERT_EQ(check234(t.t), nullptr);
}

TEST(Tree234, RandomisedUnsortedAgainstModel)
{
    Values v(1000);
    std::vector<int *> m;
    Tree t(nullptr);
    std::mt19937 rng(424242);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };

    for (int step = 0; step < 60000; step++) {
        bool growing = (step / 6000) % 2 == 0;
        int n = static_cast<int>(m.size());
        int op = pick(8);
        // Nothing stops the same pointer being picked again, so an unsorted tree may hold one
        // element several times.
        int *e = v[pick(1000)];

        if (op < 1 || (op < 3 && growing)) {
            // Ranges from -1 to n + 1, because n is a valid place to insert and n + 1 is the first
            // one that is not.
            int at = pick(n + 3) - 1;
            void *r = addpos234(t.t, e, at);
            if (at >= 0 && at <= n) {
                ASSERT_EQ(r, e);
                m.insert(m.begin() + at, e);
            } else {
                ASSERT_EQ(r, nullptr);
            }
        } else if (op < 4) {
            // Outside the growing phases three in eight operations delete and one inserts. While
            // growing it is the reverse.
            int at = pick(n + 2) - 1;
            void *r = delpos234(t.t, at);
            if (at >= 0 && at < n) {
                ASSERT_EQ(r, m[at]);
                m.erase(m.begin() + at);
            } else {
                ASSERT_EQ(r, nullptr);
            }
        } else if (op < 6) {
            int at = pick(n + 2) - 1;
            ASSERT_EQ(index234(t.t, at), at >= 0 && at < n ? m[at] : nullptr);
        } else if (op == 6) {
            int index = -1;
            bool last = pick(2);
            void *r = findrelpos234(t.t, nullptr, nullptr, last ? REL234_LT : REL234_GT, &index);
            if (n == 0) {
                ASSERT_EQ(r, nullptr);
            } else {
                ASSERT_EQ(r, last ? m.back() : m.front());
                ASSERT_EQ(index, last ? n - 1 : 0);
            }
        } else {
            // Both need a comparison, which this tree lacks, so they return null even when e is
            // present.
            ASSERT_EQ(add234(t.t, e), nullptr);
            ASSERT_EQ(find234(t.t, e, nullptr), nullptr);
        }

        ASSERT_EQ(count234(t.t), static_cast<int>(m.size()));
        if (step % 89 == 0) {
            ASSERT_EQ(check234(t.t), nullptr) << "step " << step;
        }
    }
    ASSERT_EQ(check234(t.t), nullptr);
}

// Copies keep the shape, counts and order; walks visit every element in order.
TEST(Tree234, CopyAndWalk)
{
    // Static so that the lambdas below need no captures and can be passed as plain function
    // pointers. They keep their contents between sizes and have to be cleared for each one.
    static std::vector<int> walked;
    static std::vector<int *> copies;
    auto copy = [](void *, void *e) -> void * {
        copies.push_back(new int(value(e)));
        return copies.back();
    };
    auto walk = [](void *, void *e) { walked.push_back(value(e)); };
    // The sizes include the empty tree, a single full node at 3 and the first split at 4.
    for (int n : {0, 1, 2, 3, 4, 7, 20, 100, 515}) {
        Values v(n);
        Tree t(cmp_int);
        std::vector<int> order(n);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(n)));
        for (int i : order)
            add234(t.t, v[i]);
        tree234 *c = copy234(t.t, copy, nullptr);
        EXPECT_EQ(check234(c), nullptr) << n;
        EXPECT_EQ(shape(c), shape(t.t)) << n;
        EXPECT_EQ(values_of(c), values_of(t.t)) << n;
        EXPECT_EQ(static_cast<int>(copies.size()), n);
        // The values agree but the pointers must not, which shows that the copy holds what the
        // callback returned.
        for (int i = 0; i < n; i++)
            EXPECT_NE(index234(c, i), index234(t.t, i));
        walked.clear();
        walk234(c, walk, nullptr);
        EXPECT_EQ(walked, values_of(t.t)) << n;
        // Larger than each value in the copy, so it goes in at the end. Changing the copy shows
        // that its structure and counts still work for insertion.
        int extra = n;
        EXPECT_EQ(add234(c, &extra), &extra);
        EXPECT_EQ(check234(c), nullptr) << n;
        EXPECT_EQ(count234(c), n + 1);
        // The tree goes first, then the ints it pointed at. The added element is a local variable
        // and is not in copies, so it is not deleted.
        destroy234(c);
        for (int *p : copies)
            delete p;
        copies.clear();
    }
}

#ifndef _WIN32
TEST(Tree234DeathTest, ConsistencyStops)
{
    Values v(3);
    Tree t(cmp_int);
    add234(t.t, v[1]);
    // A null key has no value to be equal to, so these relations stop the program. The pattern
    // escapes the parentheses to match the text of the failed condition, and the call runs in a
    // child process, leaving this tree usable.
    for (int relation : {REL234_EQ, REL234_LE, REL234_GE})
        EXPECT_DEATH(findrel234(t.t, nullptr, nullptr, relation), "!\\(equal_permitted && !e\\)");
    EXPECT_DEATH(find234(t.t, nullptr, nullptr), "!\\(equal_permitted && !e\\)");

    search234_state s;
    bsearch234_start(&s, t.t);
    // Zero is neither left nor right, so the step must stop with a message that mentions the
    // direction.
    EXPECT_DEATH(bsearch234_step(&s, 0), "direction");
}
#endif

}  // namespace
