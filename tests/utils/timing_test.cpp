/*
 * Tests the timer list against a clock that the tests move by hand. Timers are scheduled with a
 * callback and a context, the clock is advanced, and a run fires what is due and reports the next
 * expiry. Callbacks write to a log that the tests compare. The list, the clock and the change hook
 * are global, so the fixture installs them before each test and clears them afterwards.
 */
#include "utils/timing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Unsigned and 32 bits wide like the expiries, so tests can place it just before the wrap to 0.
uint32_t fake_now;
uint32_t fake_clock()
{
    return fake_now;
}

struct Log {
    std::vector<std::string> fired;
    std::vector<uint32_t> expiries;
};

struct Owner {
    Log *log;
    const char *name;
    uint32_t expected = 0;
    int reschedule = -1;  // when >= 0, schedule again with this delay on firing
};

void owner_fire(void *ctx, uint32_t expiry)
{
    Owner *o = static_cast<Owner *>(ctx);
    o->log->fired.push_back(o->name);
    o->log->expiries.push_back(expiry);
    // Scheduling from inside a callback changes the timer list while a run is in progress.
    if (o->reschedule >= 0)
        o->expected = schedule_timer(o->reschedule, owner_fire, o);
}

// A second callback with the same context type, so tests can tell timers apart by function as well
// as by owner.
void other_fire(void *ctx, uint32_t)
{
    Owner *o = static_cast<Owner *>(ctx);
    o->log->fired.push_back(std::string("other-") + o->name);
}

uint32_t notified;
int notify_count;
void record_notify(uint32_t next)
{
    notified = next;
    notify_count++;
}

class TimingTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        fake_now = 1000;
        timing_set_clock(fake_clock);
        // The counter is at file scope and would otherwise carry over from the previous test.
        notify_count = 0;
        timing_set_change_notify(record_notify);
    }
    void TearDown() override
    {
        // Pending timers hold Owner pointers in a list that outlives the fixture. They are dropped
        // here, before the destructor deletes the owners.
        for (Owner *o : owners)
            expire_timer_context(o);
        timing_set_change_notify(nullptr);
        timing_set_clock(nullptr);
    }
    Owner *make(const char *name)
    {
        // Allocated singly, because the address serves as the timer context and must not move when
        // the vector grows.
        owners.push_back(new Owner{&log, name});
        return owners.back();
    }
    ~TimingTest() override
    {
        for (Owner *o : owners)
            delete o;
    }
    bool run(uint32_t *next = nullptr)
    {
        uint32_t n = 0;
        // True means that timers are still pending, and then n holds the earliest expiry.
        bool r = run_timers(0, &n);
        if (next)
            *next = n;
        return r;
    }
    Log log;
    std::vector<Owner *> owners;
};

TEST_F(TimingTest, ZeroDelayRunsAfterItsExpiryMillisecond)
{
    Owner *a = make("a");
    fake_now = 5000;
    // A delay of 0 is raised to 1, giving 5001. A timer is due only once the clock has passed its
    // expiry, so it still waits at 5001 and fires at 5002.
    uint32_t e = schedule_timer(0, owner_fire, a);
    EXPECT_EQ(e, 5001u);
    uint32_t next;
    fake_now = 5001;
    EXPECT_TRUE(run(&next));
    EXPECT_EQ(next, 5001u);
    EXPECT_TRUE(log.fired.empty());
    fake_now = 5002;
    EXPECT_FALSE(run());
    ASSERT_EQ(log.fired.size(), 1u);
    EXPECT_EQ(log.expiries[0], 5001u);
}

TEST_F(TimingTest, ClockSlightlyOlderThanSchedulingIsNotDue)
{
    Owner *a = make("a");
    fake_now = 100;
    schedule_timer(50, owner_fire, a);
    // A reading up to 10 ms older than the scheduling tick counts as not yet due.
    fake_now = 95;
    // 95 - 100 wraps to a huge unsigned number, which must not be taken for a timer long overdue.
    EXPECT_TRUE(run());
    EXPECT_TRUE(log.fired.empty());
    fake_now = 151;
    EXPECT_FALSE(run());
    EXPECT_EQ(log.fired.size(), 1u);
}

TEST_F(TimingTest, SameMillisecondIsOneTimerDifferentMillisecondsTwo)
{
    Owner *a = make("a");
    fake_now = 10;
    uint32_t e1 = schedule_timer(5, owner_fire, a);
    // Same function, context and expiry (10 + 5 = 15), so no second entry is made. One tick later
    // the expiry is 16, which is a separate timer.
    uint32_t e2 = schedule_timer(5, owner_fire, a);
    EXPECT_EQ(e1, e2);
    EXPECT_EQ(timing_pending_count(), 1);
    fake_now = 11;
    schedule_timer(5, owner_fire, a);
    EXPECT_EQ(timing_pending_count(), 2);
    fake_now = 100;
    EXPECT_FALSE(run());
    EXPECT_EQ(log.fired.size(), 2u);
}

TEST_F(TimingTest, OrderSurvivesTheWrap)
{
    Owner *a = make("a"), *b = make("b");
    fake_now = 0xFFFFFFF0u;
    // As plain numbers 5 is less than 0xFFFFFFFA, yet it is due later. Order has to follow the
    // distance from the current time, 0x15 against 0x0A.
    uint32_t eb = schedule_timer(0x15, owner_fire, b);  // due 0x00000005
    uint32_t ea = schedule_timer(0x0A, owner_fire, a);  // due 0xFFFFFFFA
    EXPECT_EQ(eb, 0x00000005u);
    EXPECT_EQ(ea, 0xFFFFFFFAu);
    uint32_t next;
    EXPECT_TRUE(run(&next));
    EXPECT_EQ(next, 0xFFFFFFFAu);
    // Two ticks past the expiry of a and nine ticks before that of b, so only a fires.
    fake_now = 0xFFFFFFFCu;
    EXPECT_TRUE(run(&next));
    EXPECT_EQ(next, 0x00000005u);
    EXPECT_EQ(log.fired, (std::vector<std::string>{"a"}));
    fake_now = 0x00000006u;
    EXPECT_FALSE(run());
    EXPECT_EQ(log.fired, (std::vector<std::string>{"a", "b"}));
}

TEST_F(TimingTest, ExpiredContextRunsNothingAndLeavesNoTimers)
{
    Owner *a = make("a"), *b = make("b");
    schedule_timer(5, owner_fire, a);
    schedule_timer(7, other_fire, a);
    schedule_timer(9, owner_fire, b);
    fake_now += 100;  // all are due
    expire_timer_context(a);
    // Both timers of a are gone although their callbacks differ; expiry goes by context alone.
    EXPECT_EQ(timing_pending_count(), 1);
    EXPECT_FALSE(run());
    EXPECT_EQ(log.fired, (std::vector<std::string>{"b"}));
}

TEST_F(TimingTest, ReusedAddressNeverGetsTheOldTimer)
{
    // An owner freed with a timer pending, and a new owner at the same address that schedules
    // a timer of its own: only the new owner's function runs.
    Owner *a = make("a");
    schedule_timer(5, other_fire, a);
    expire_timer_context(a);
    // The same object plays the new owner, which guarantees an identical address. Both expiries,
    // 1005 and 1006, lie in the past at the run, so a surviving old timer would fire too.
    schedule_timer(6, owner_fire, a);
    fake_now += 100;
    EXPECT_FALSE(run());
    EXPECT_EQ(log.fired, (std::vector<std::string>{"a"}));
}

TEST_F(TimingTest, TimerScheduledByCallbackWaitsForTheClock)
{
    Owner *a = make("a");
    a->reschedule = 1;
    a->expected = schedule_timer(10, owner_fire, a);
    fake_now += 20;
    uint32_t next;
    EXPECT_TRUE(run(&next));
    EXPECT_EQ(log.fired.size(), 1u);
    // The callback runs at clock 1020 and its delay counts from there, not from the old expiry
    // 1010. The new timer is for 1021, so the same run leaves it pending.
    EXPECT_EQ(next, fake_now + 1);
    EXPECT_EQ(a->expected, fake_now + 1);
    // Ends the chain, so the next run can empty the list and return false.
    a->reschedule = -1;
    fake_now += 2;
    EXPECT_FALSE(run());
    EXPECT_EQ(log.fired.size(), 2u);
}

TEST_F(TimingTest, NotifiesOnlyWhenTheNewTimerIsEarliest)
{
    Owner *a = make("a"), *b = make("b"), *c = make("c");
    schedule_timer(100, owner_fire, a);
    EXPECT_EQ(notify_count, 1);
    EXPECT_EQ(notified, 1100u);
    // Due at 1200, behind the pending 1100, so a wait already set for 1100 stays right and no
    // notice is needed.
    schedule_timer(200, owner_fire, b);
    EXPECT_EQ(notify_count, 1);
    schedule_timer(50, owner_fire, c);
    EXPECT_EQ(notify_count, 2);
    EXPECT_EQ(notified, 1050u);
}

TEST_F(TimingTest, LastClockFollowsScheduleAndRun)
{
    Owner *a = make("a");
    fake_now = 777;
    schedule_timer(5, owner_fire, a);
    EXPECT_EQ(timing_last_clock(), 777u);
    fake_now = 790;
    run();
    // The run at 790 replaces the reading kept from the scheduling at 777.
    EXPECT_EQ(timing_last_clock(), 790u);
}

}  // namespace
