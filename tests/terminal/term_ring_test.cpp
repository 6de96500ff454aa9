// The ring of line pointers answers positional calls exactly as an unsorted counted tree does.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "terminal/term_ring.h"
#include "utils/tree234.h"

namespace {

void *item(uintptr_t n)
{
    return reinterpret_cast<void *>(n);
}

void expect_same(LineRing *r, tree234 *t)
{
    ASSERT_EQ(count234(r), count234(t));
    for (int i = -1; i <= count234(t); i++)
        ASSERT_EQ(index234(r, i), index234(t, i)) << "index " << i;
}

TEST(LineRing, SameAsCountedTree)
{
    // Phases of mostly appending with drops from the front (the scrollback), rotation of a
    // full ring (a scrolling screen), inserts and removals anywhere, out-of-range positions,
    // and emptying far below the ring's size.
    struct Phase {
        int steps, grow_weight, front_weight, anywhere_weight, bad_weight;
    };
    const Phase phases[] = {
        {3000, 6, 2, 0, 0}, {2000, 1, 1, 0, 0}, {2000, 1, 1, 3, 1}, {4000, 0, 3, 1, 1}, {500, 3, 0, 3, 1},
    };
    std::mt19937 rng(3);
    LineRing *r = linering_new();
    tree234 *t = create234(nullptr);
    uintptr_t next = 1;
    for (const Phase &ph : phases) {
        int total = ph.grow_weight + ph.front_weight + ph.anywhere_weight + ph.bad_weight;
        for (int s = 0; s < ph.steps; s++) {
            int n = count234(t);
            int w = static_cast<int>(rng() % static_cast<unsigned>(total));
            if (w < ph.grow_weight) {
                void *e = item(next++);
                ASSERT_EQ(addpos234(r, e, n), addpos234(t, e, n));
            } else if ((w -= ph.grow_weight) < ph.front_weight) {
                ASSERT_EQ(delpos234(r, 0), delpos234(t, 0));
                if (count234(t) && rng() % 2) {
                    // rotation: what leaves the front comes back at the end
                    void *e = delpos234(t, 0);
                    ASSERT_EQ(delpos234(r, 0), e);
                    addpos234(t, e, count234(t));
                    addpos234(r, e, count234(r));
                }
            } else if ((w -= ph.front_weight) < ph.anywhere_weight) {
                int at = static_cast<int>(rng() % static_cast<unsigned>(n + 1));
                if (rng() % 2) {
                    void *e = item(next++);
                    ASSERT_EQ(addpos234(r, e, at), addpos234(t, e, at));
                } else {
                    ASSERT_EQ(delpos234(r, at), delpos234(t, at));
                }
            } else {
                int at = rng() % 2 ? -1 - static_cast<int>(rng() % 3) : n + 1 + static_cast<int>(rng() % 3);
                ASSERT_EQ(addpos234(r, item(next), at), nullptr);
                ASSERT_EQ(delpos234(r, at), nullptr);
                ASSERT_EQ(index234(r, at), nullptr);
            }
            if (s % 97 == 0)
                expect_same(r, t);
        }
        expect_same(r, t);
    }
    while (count234(t)) {
        int mid = count234(t) / 2;
        ASSERT_EQ(delpos234(r, mid), delpos234(t, mid));
    }
    expect_same(r, t);
    EXPECT_LE(r->capacity, 64);
    destroy234(r);
    destroy234(t);
}

}  // namespace
