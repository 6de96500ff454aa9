/*
 * Exercises the queue of deferred callbacks: plain ones queued with a function and a context,
 * idempotent ones that sit in the queue at most once, and removal by context or by predicate. The
 * callbacks append their context string to the shared vector ran, or count in a Counter, so a test
 * can compare what ran and in which order. The queue is shared by the whole process and outlives a
 * test, so the fixture clears ran before each test and drains the queue after it.
 */
#include "utils/callback.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> ran;

void record(void *ctx)
{
    ran.push_back(static_cast<const char *>(ctx));
}

class CallbackTest : public ::testing::Test {
  protected:
    void SetUp() override { ran.clear(); }
    void TearDown() override
    {
        // Leftover callbacks still run here, after the locals of the test body are gone, so a test
        // that queues pointers to its own arrays has to empty the queue before it returns.
        while (run_toplevel_callback()) {
        }
    }
};

TEST_F(CallbackTest, OnePerRunInArrivalOrder)
{
    char a[] = "a", b[] = "b";
    EXPECT_FALSE(toplevel_callback_pending());
    EXPECT_FALSE(run_toplevel_callback());
    queue_toplevel_callback(record, a);
    queue_toplevel_callback(record, b);
    EXPECT_TRUE(toplevel_callback_pending());
    EXPECT_TRUE(run_toplevel_callback());
    EXPECT_EQ(ran, (std::vector<std::string>{"a"}));
    EXPECT_TRUE(run_toplevel_callback());
    EXPECT_FALSE(run_toplevel_callback());
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(toplevel_callback_pending());
}

bool pending_inside;
// Has static storage, so the pointer queued from inside a callback is still valid at the later
// run.
char later[] = "later";
void check_pending_and_queue(void *)
{
    pending_inside = toplevel_callback_pending();
    queue_toplevel_callback(record, later);
}

TEST_F(CallbackTest, PendingWhileRunningAndQueuedOneWaits)
{
    queue_toplevel_callback(check_pending_and_queue, nullptr);
    EXPECT_TRUE(run_toplevel_callback());
    // The running callback was the sole entry, so true here means that a callback counts as
    // pending until it has returned.
    EXPECT_TRUE(pending_inside);
    EXPECT_TRUE(ran.empty());  // queued by the running callback: a later run
    EXPECT_TRUE(run_toplevel_callback());
    EXPECT_EQ(ran, (std::vector<std::string>{"later"}));
}

struct Counter {
    IdempotentCallback ic;
    int runs = 0;
    bool requeue = false;
};
void count(void *ctx)
{
    Counter *c = static_cast<Counter *>(ctx);
    c->runs++;
    if (c->requeue) {
        // Cleared before queuing, so the callback requeues itself once; otherwise every run would
        // add another and a drain loop would never end.
        c->requeue = false;
        queue_idempotent_callback(&c->ic);
    }
}

TEST_F(CallbackTest, IdempotentQueuedOnceAndMayRequeueItself)
{
    Counter c;
    c.ic = IdempotentCallback{count, &c, false};
    queue_idempotent_callback(&c.ic);
    queue_idempotent_callback(&c.ic);
    queue_idempotent_callback(&c.ic);
    EXPECT_TRUE(c.ic.queued);
    c.requeue = true;
    EXPECT_TRUE(run_toplevel_callback());
    EXPECT_EQ(c.runs, 1);
    // This needs the queued flag to be cleared before the callback is called, or the requeue from
    // inside would be ignored as a duplicate.
    EXPECT_TRUE(c.ic.queued);  // the callback queued itself again
    EXPECT_TRUE(run_toplevel_callback());
    EXPECT_FALSE(run_toplevel_callback());
    EXPECT_EQ(c.runs, 2);
    EXPECT_FALSE(c.ic.queued);
}

TEST_F(CallbackTest, DeleteForContextKeepsOthersInOrder)
{
    char a[] = "a", b[] = "b", c[] = "c";
    Counter owner;
    // The context is a char array, not a Counter, so count must never run for this entry; it is
    // there to be deleted.
    owner.ic = IdempotentCallback{count, a, false};
    queue_toplevel_callback(record, a);
    queue_toplevel_callback(record, b);
    queue_idempotent_callback(&owner.ic);  // its own ctx is a
    queue_toplevel_callback(record, a);
    queue_toplevel_callback(record, c);
    // Takes out the first, third and fourth entries, leaving b and c.
    delete_callbacks_for_context(a);
    EXPECT_FALSE(owner.ic.queued);
    // The tail was repaired: a new node still joins the end.
    queue_toplevel_callback(record, b);
    while (run_toplevel_callback()) {
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"b", "c", "b"}));
    // The deleted idempotent callback can be queued again.
    queue_idempotent_callback(&owner.ic);
    EXPECT_TRUE(owner.ic.queued);
    EXPECT_TRUE(toplevel_callback_pending());
    // Needed before the fixture drains the queue, since running this entry would make count treat
    // the array as a Counter.
    delete_callbacks_for_context(a);
    EXPECT_FALSE(run_toplevel_callback());
}

// Returning true selects the entry for removal; user points to a tally of the calls.
bool match_b(void *user, ToplevelCallbackFn fn, void *ctx)
{
    ++*static_cast<int *>(user);
    return fn == record && std::string(static_cast<const char *>(ctx)) == "b";
}

TEST_F(CallbackTest, DeleteMatchingWalksEveryNode)
{
    char a[] = "a", b1[] = "b", b2[] = "b";
    queue_toplevel_callback(record, b1);
    queue_toplevel_callback(record, a);
    queue_toplevel_callback(record, b2);
    int asked = 0;
    delete_callbacks_matching(match_b, &asked);
    // The first and last entries match, so the walk has to go on correctly after a removal at the
    // head.
    EXPECT_EQ(asked, 3);
    while (run_toplevel_callback()) {
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"a"}));
}

}  // namespace
