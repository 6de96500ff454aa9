/*
 * Checks a registry of handles with callbacks: which index a new entry gets, how a snapshot lists
 * the entries, and how activating a snapshot position runs the matching callback. The handles are
 * made-up numbers that are only stored and compared. The registry is shared by the whole process,
 * so each test deletes the entries it added; a leftover entry would shift the indices that a later
 * test expects to start at 0.
 */
#include "utils/handlewait.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Set by note to the number packed into its context pointer, so a test can tell which entry's
// callback ran last.
int last_ctx;
void note(void *ctx)
{
    last_ctx = static_cast<int>(reinterpret_cast<intptr_t>(ctx));
}

// The 0x1000 base keeps the value non-null for n = 0, and different n give different handles.
WaitHandle fake_handle(int n)
{
    return reinterpret_cast<WaitHandle>(static_cast<intptr_t>(0x1000 + n));
}

TEST(HandleWaitTest, LowestFreeIndexIsReused)
{
    HandleWait *h0 = add_handle_wait(fake_handle(0), note, reinterpret_cast<void *>(10));
    HandleWait *h1 = add_handle_wait(fake_handle(1), note, reinterpret_cast<void *>(11));
    HandleWait *h2 = add_handle_wait(fake_handle(2), note, reinterpret_cast<void *>(12));
    EXPECT_EQ(h0->index, 0);
    EXPECT_EQ(h1->index, 1);
    EXPECT_EQ(h2->index, 2);
    // This leaves a hole at 1 between the live indices 0 and 2, so the next entry must get 1 and
    // not 3.
    delete_handle_wait(h1);
    HandleWait *h3 = add_handle_wait(fake_handle(3), note, reinterpret_cast<void *>(13));
    EXPECT_EQ(h3->index, 1);
    delete_handle_wait(h0);
    delete_handle_wait(h2);
    delete_handle_wait(h3);
}

TEST(HandleWaitTest, SnapshotInIndexOrderAndActivation)
{
    std::vector<HandleWait *> hws;
    for (int i = 0; i < 5; i++)
        hws.push_back(add_handle_wait(fake_handle(i), note, reinterpret_cast<void *>(20 + i)));
    delete_handle_wait(hws[0]);
    delete_handle_wait(hws[3]);
    // Indices 1, 2 and 4 are still live and 0 and 3 are free, so the new entry takes 0 and the
    // snapshot reads 0, 1, 2, 4.
    HandleWait *again = add_handle_wait(fake_handle(9), note, reinterpret_cast<void *>(29));
    EXPECT_EQ(again->index, 0);
    HandleWaitList *list = get_handle_wait_list();
    ASSERT_EQ(list->hwl.nhandles, 4);
    EXPECT_EQ(list->hwl.handles[0], fake_handle(9));
    EXPECT_EQ(list->hwl.handles[1], fake_handle(1));
    EXPECT_EQ(list->hwl.handles[2], fake_handle(2));
    EXPECT_EQ(list->hwl.handles[3], fake_handle(4));
    // The argument is a position in the snapshot, not a registry index: position 3 holds the entry
    // with index 4, whose context is 20 + 4 = 24.
    handle_wait_activate(list, 3);
    EXPECT_EQ(last_ctx, 24);
    handle_wait_activate(list, 0);
    EXPECT_EQ(last_ctx, 29);
    free_handle_wait_list(list);
    for (HandleWait *hw : {again, hws[1], hws[2], hws[4]})
        delete_handle_wait(hw);
}

TEST(HandleWaitTest, FullRegistryLeavesRoomForTheMessageQueue)
{
    std::vector<HandleWait *> hws;
    for (int i = 0; i < HANDLE_WAIT_MAX; i++)
        hws.push_back(add_handle_wait(fake_handle(i), note, nullptr));
    HandleWaitList *list = get_handle_wait_list();
    // A Windows wait takes at most 64 objects and a wait that includes the message queue uses one
    // of them, which leaves 63 for handles.
    EXPECT_EQ(list->hwl.nhandles, 63);
    EXPECT_EQ(list->hws[62]->index, 62);
    free_handle_wait_list(list);
#ifndef _WIN32
    // The death test runs its statement in a child process, so the registry here still holds just
    // the 63 entries deleted below.
    EXPECT_DEATH(add_handle_wait(fake_handle(99), note, nullptr), "too many handle waits");
#endif
    for (HandleWait *hw : hws)
        delete_handle_wait(hw);
}

#ifndef _WIN32
TEST(HandleWaitTest, ActivationOutsideTheSnapshotStops)
{
    HandleWait *hw = add_handle_wait(fake_handle(0), note, nullptr);
    HandleWaitList *list = get_handle_wait_list();
    // The snapshot has one entry, so 0 is its only valid position and 1 is the first one past the
    // end.
    EXPECT_DEATH(handle_wait_activate(list, 1), "index < list->hwl.nhandles");
    EXPECT_DEATH(handle_wait_activate(list, -1), "0 <= index");
    free_handle_wait_list(list);
    delete_handle_wait(hw);
}
#endif

}  // namespace
