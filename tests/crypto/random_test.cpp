// The random pool and its generator, against an independent model of the generator and with
// fake clock, timers, seed file and entropy sources.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/random.h"
#include "crypto_test_util.h"

namespace {

// Drives the random pool with hand-controlled surroundings and checks its generator against a
// second implementation built on plain SHA-256. The hooks read and change one shared record of
// clock, seed file, timers and log, which the fixture resets before each test. Time moves only
// when a test changes it, and timers run only when a test calls them. Generator tests work on a
// Prng of their own, while the lifecycle tests go through random_ref() and random_unref().
struct Fakes {
    uint64_t clock = 1000000;
    bool seed_present = false;
    std::string seed_file;
    int seed_writes = 0;
    bool system_ok = true;
    int system_calls = 0;
    std::vector<std::string> log;
    struct Timer {
        uint64_t due;
        RandomTimerFn fn;
        void *ctx;
    };
    std::vector<Timer> timers;
    std::vector<void *> expired;
    int regular_calls = 0;
    uint64_t tick_now = 5000;
};
// The hook lambdas capture nothing, so they reach their state through this global.
Fakes fk;

RandomHooks fake_hooks()
{
    RandomHooks h{};
    h.read_random_seed = [](NoiseConsumer consume) {
        if (!fk.seed_present)
            return;
        // Delivers the file in pieces of up to 1024 bytes, so the consumer has to accept a seed in
        // several calls.
        for (size_t pos = 0; pos < fk.seed_file.size(); pos += 1024)
            consume(fk.seed_file.data() + pos, std::min<size_t>(1024, fk.seed_file.size() - pos));
    };
    // A write also makes the file present, so a later random_ref() in the same test reads what the
    // earlier pool saved.
    h.write_random_seed = [](const void *data, size_t len) {
        fk.seed_file.assign(static_cast<const char *>(data), len);
        fk.seed_present = true;
        fk.seed_writes++;
    };
    // Only records the request. The due time returned is the one a test must pass back when it
    // fires the timer by hand.
    h.schedule_timer = [](int ticks, RandomTimerFn fn, void *ctx) {
        uint64_t due = fk.tick_now + uint64_t(ticks);
        fk.timers.push_back({due, fn, ctx});
        return due;
    };
    h.expire_timer_context = [](void *ctx) { fk.expired.push_back(ctx); };
    h.log_event = [](const char *text) { fk.log.push_back(text); };
    h.system_random = [](unsigned char out[32]) {
        fk.system_calls++;
        if (!fk.system_ok)
            return false;
        for (int i = 0; i < 32; i++)
            out[i] = (unsigned char)(i * 3 + 1);
        return true;
    };
    // Calls back into the pool, so a collection run also covers stirring from inside a hook.
    h.noise_regular = []() {
        fk.regular_calls++;
        uint32_t v = 0x12345678;
        random_stir(NOISE_SOURCE_QUEUE_STATUS, &v, 4);
    };
    h.tick_count = []() { return uint32_t(fk.tick_now); };
    h.clock_ms = []() { return fk.clock; };
    return h;
}

class RandomTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        fk = Fakes();
        RandomHooks h = fake_hooks();
        random_set_hooks(&h);
    }
    void TearDown() override
    {
        // Releases references left behind by a test that stopped early. The hooks must still be
        // installed, because the last release writes the seed and expires the timer.
        while (random_refcount() > 0)
            random_unref();
        random_set_hooks(nullptr);
    }
};

Bytes sha256(const Bytes &a)
{
    Bytes out(32);
    hash_oneshot(&ssh_sha256, pl(a), out.data());
    return out;
}

Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The generator as described: blocks SHA-256(K || "G" || counter, 16 bytes LE), then
// K = SHA-256(K || "R").
struct Model {
    Bytes key;
    // Runs on through all requests and is not reset when the key changes.
    uint64_t counter = 0;
    Bytes generate(size_t n)
    {
        Bytes out;
        while (out.size() < n) {
            // Bytes 8 to 15 stay zero, so the model holds only while the counter fits in 64 bits.
            Bytes ctr(16, 0);
            for (int i = 0; i < 8; i++)
                ctr[i] = (unsigned char)(counter >> (8 * i));
            counter++;
            Bytes blk = sha256(cat(cat(key, Bytes{'G'}), ctr));
            // The unused end of the last block is thrown away: 33 bytes take one byte of the
            // second block, and the next request starts a new one.
            size_t take = std::min<size_t>(32, n - out.size());
            out.insert(out.end(), blk.begin(), blk.begin() + take);
        }
        // Done after each request, even one for zero bytes, so the key that made the output is
        // gone afterwards.
        key = sha256(cat(key, Bytes{'R'}));
        return out;
    }
};

// Feeds the seed between begin and end, which is what turns it into the key. The caller must
// destroy the result.
Prng *keyed_prng(const Bytes &seed)
{
    Prng *pi = prng_create(&ssh_sha256);
    prng_rekey_begin(pi);
    put_data(&pi->sink, seed.data(), seed.size());
    prng_rekey_end(pi);
    return pi;
}

Bytes gen(Prng *pi, size_t n)
{
    Bytes out(n);
    prng_generate(pi, out.data(), n);
    return out;
}

TEST_F(RandomTest, GeneratorMatchesTheModel)
{
    Bytes seed{'s', 'e', 'e', 'd'};
    Prng *pi = keyed_prng(seed);
    // The first re-key has no earlier key to mix in, so the starting key is SHA-256 of "R" and the
    // seed.
    Model m{sha256(cat(Bytes{'R'}, seed))};
    EXPECT_EQ(pi->save_size, 128u);
    EXPECT_EQ(gen(pi, 32), m.generate(32));
    // 33 bytes take two counter blocks.
    uint64_t before = pi->output_counter[0];
    EXPECT_EQ(gen(pi, 33), m.generate(33));
    EXPECT_EQ(pi->output_counter[0], before + 2);
    // Zero bytes give nothing but still replace the key.
    EXPECT_EQ(gen(pi, 0), m.generate(0));
    // Matches only if the empty request above replaced the key in both.
    EXPECT_EQ(gen(pi, 100), m.generate(100));
    prng_destroy(pi);
}

TEST_F(RandomTest, CounterCarriesIntoTheHighWord)
{
    Prng *pi = keyed_prng(Bytes{1});
    pi->output_counter[0] = ~uint64_t(0);
    // Two blocks: the first uses the largest low word and carries, leaving 0 low and 1 high; the
    // second leaves 1 low.
    gen(pi, 64);
    EXPECT_EQ(pi->output_counter[0], 1u);
    EXPECT_EQ(pi->output_counter[1], 1u);
    prng_destroy(pi);
}

// Digest of pool j without disturbing it.
Bytes pool_digest(Prng *pi, int j)
{
    // Finishing ends a hash, so it is done on a copy and the pool can go on taking data.
    ssh_hash *c = hash_copy(pi->pools[j]);
    Bytes out(32);
    hash_finish(c, out.data());
    return out;
}

TEST_F(RandomTest, StirsSpreadOverPoolsByTrailingZeros)
{
    Prng *pi = keyed_prng(Bytes{1});
    pi->pool0_budget = 1000000;  // no reseed here
    // Stirs of a source are counted from 1, and the trailing zero bits of the count choose the
    // pool: 1 gives 0, 2 gives 1, 4 gives 2 and 8 gives 3.
    const int expect[] = {0, 1, 0, 2, 0, 1, 0, 3};
    for (int k = 0; k < 8; k++) {
        std::vector<Bytes> before;
        // All 32 pools are recorded, so a stir that reached a second pool would be noticed.
        for (int j = 0; j < 32; j++)
            before.push_back(pool_digest(pi, j));
        unsigned char b = (unsigned char)k;
        prng_stir(pi, NOISE_SOURCE_KEY, ptrlen_make(&b, 1));
        for (int j = 0; j < 32; j++)
            EXPECT_EQ(pool_digest(pi, j) != before[j], j == expect[k]) << "stir " << k << " pool " << j;
    }
    // Counts with 31 or more trailing zeros (and a wrapped count of 0) go to pool 31.
    for (uint32_t last : {0x7FFFFFFFu, 0xFFFFFFFFu}) {
        // The count goes up before use: 0x7FFFFFFF becomes 0x80000000 with 31 trailing zeros, and
        // 0xFFFFFFFF wraps to 0.
        pi->source_counts[NOISE_SOURCE_MOUSE] = last;
        Bytes before = pool_digest(pi, 31);
        prng_stir(pi, NOISE_SOURCE_MOUSE, ptrlen_make("x", 1));
        EXPECT_NE(pool_digest(pi, 31), before) << last;
    }
    prng_destroy(pi);
}

TEST_F(RandomTest, ReseedNeedsBudgetAndTime)
{
    Prng *pi = keyed_prng(Bytes{2});
    EXPECT_EQ(pi->pool0_budget, 64u);
    Bytes b63(63, 7);
    prng_stir(pi, 1, pl(b63));  // first stir of a source: pool 0
    EXPECT_EQ(pi->pool0_budget, 1u);
    EXPECT_EQ(pi->reseed_count, 0u);
    // Each stir in this test uses a new source. A first stir goes to pool 0 and counts against its
    // budget, while a second from the same source would go to pool 1.
    prng_stir(pi, 2, ptrlen_make("x", 1));
    EXPECT_EQ(pi->pool0_budget, 0u);
    EXPECT_EQ(pi->reseed_count, 0u) << "less than 100 ms since the last re-key";
    fk.clock += 99;
    prng_stir(pi, 4, ptrlen_make("x", 1));
    EXPECT_EQ(pi->reseed_count, 0u);
    // Exactly 100 ms is enough, so the limit is inclusive.
    fk.clock += 1;
    prng_stir(pi, 6, ptrlen_make("x", 1));
    EXPECT_EQ(pi->reseed_count, 1u);
    EXPECT_EQ(pi->pool0_budget, 64u);
    EXPECT_EQ(pi->last_rekey_ms, fk.clock);
    // A request restarts the clock and the budget.
    gen(pi, 1);
    // With the budget forced to zero, only the time since the request above holds the reseed back.
    pi->pool0_budget = 0;
    prng_stir(pi, 7, ptrlen_make("x", 1));
    EXPECT_EQ(pi->reseed_count, 1u);
    // A clock set backwards makes the unsigned difference huge: the time test passes.
    fk.clock -= 5000;
    prng_stir(pi, 8, ptrlen_make("x", 1));
    EXPECT_EQ(pi->reseed_count, 2u);
    prng_destroy(pi);
}

TEST_F(RandomTest, ReseedsDrainPoolsOnTheirSchedule)
{
    Prng *pi = keyed_prng(Bytes{3});
    // Pool 5 receives nothing in this test, so its digest is that of an empty pool and serves to
    // recognise drained ones.
    Bytes empty = pool_digest(pi, 5);
    for (int r = 1; r <= 8; r++) {
        // Put something in pools 0..4 without reseeding, then reseed once.
        pi->pool0_budget = 1000000;
        for (int j = 0; j < 5; j++) {
            // The stir adds one, giving 1 << j, which has j trailing zeros: for j = 3 the count
            // goes from 7 to 8.
            pi->source_counts[NOISE_SOURCE_SOCKET] = (1u << j) - 1;
            prng_stir(pi, NOISE_SOURCE_SOCKET, ptrlen_make("n", 1));
            ASSERT_NE(pool_digest(pi, j), empty);
        }
        // One byte into pool 0 now uses up the budget, and the clock step meets the time limit, so
        // the next stir reseeds exactly once.
        pi->pool0_budget = 1;
        fk.clock += 100;
        pi->source_counts[NOISE_SOURCE_IO_COUNT] = 0;
        prng_stir(pi, NOISE_SOURCE_IO_COUNT, ptrlen_make("z", 1));
        ASSERT_EQ(pi->reseed_count, uint32_t(r));
        int drained = 0;  // pools 0..drained-1 were emptied
        while (drained < 5 && pool_digest(pi, drained) == empty)
            drained++;
        // Reseed r drains pool i when 2^i divides r: 6 empties pools 0 and 1, 4 empties 0 to 2,
        // and 8 empties 0 to 3.
        int want = r == 8 ? 4 : r == 4 ? 3 : r % 2 == 0 ? 2 : 1;
        EXPECT_EQ(drained, want) << "reseed " << r;
        for (int j = drained; j < 5; j++)
            EXPECT_NE(pool_digest(pi, j), empty) << "reseed " << r << " pool " << j;
    }
    prng_destroy(pi);
}

TEST_F(RandomTest, PoolLifecycleSeedFileAndTimer)
{
    EXPECT_EQ(random_refcount(), 0);
    // Noise with no pool is dropped, and saving the seed does nothing.
    noise_light(NOISE_SOURCE_KEY, 42);
    random_save_seed();
    EXPECT_EQ(fk.seed_writes, 0);

    fk.seed_file = std::string(128, 'a');
    fk.seed_present = true;
    random_ref();
    EXPECT_EQ(fk.seed_writes, 1) << "creation rewrites the seed file";
    EXPECT_EQ(fk.seed_file.size(), 128u);
    std::string first = fk.seed_file;
    // The old content must not stay in place, or the next start would use the same seed again.
    EXPECT_NE(first, std::string(128, 'a'));
    EXPECT_EQ(fk.system_calls, 1);
    EXPECT_TRUE(fk.log.empty());
    ASSERT_EQ(fk.timers.size(), 1u);
    EXPECT_EQ(fk.timers[0].due, fk.tick_now + 300000);

    random_ref();
    Bytes a(40), b(40);
    random_read(a.data(), a.size());
    random_read(b.data(), b.size());
    EXPECT_NE(a, b);
    random_unref();
    // One reference is left, so this release must not save; the count is still the write made at
    // creation.
    EXPECT_EQ(fk.seed_writes, 1);

    // The periodic collection: a stale due time is ignored, the right one runs and reschedules.
    auto t = fk.timers[0];
    t.fn(t.ctx, t.due + 1);
    EXPECT_EQ(fk.regular_calls, 0);
    // The clock moves before the call, because the next due time is worked out from it.
    fk.tick_now = t.due;
    t.fn(t.ctx, t.due);
    EXPECT_EQ(fk.regular_calls, 1);
    ASSERT_EQ(fk.timers.size(), 2u);
    EXPECT_EQ(fk.timers[1].due, t.due + 300000);

    random_unref();
    EXPECT_EQ(random_refcount(), 0);
    EXPECT_EQ(fk.seed_writes, 2) << "the last user's release writes a fresh seed file";
    EXPECT_EQ(fk.seed_file.size(), 128u);
    EXPECT_NE(fk.seed_file, first);
    // The timer scheduled last is still pending, so its context has to be cancelled before the
    // pool is gone.
    ASSERT_EQ(fk.expired.size(), 1u);
    EXPECT_EQ(fk.expired[0], t.ctx);
    random_save_seed();
    EXPECT_EQ(fk.seed_writes, 2);
}

TEST_F(RandomTest, WeakSeedIsLoggedAndTheSystemSourceIsRetried)
{
    // System source works, no seed file: nothing to report.
    random_ref();
    EXPECT_TRUE(fk.log.empty());
    // The last release writes a seed file, which the next stage relies on.
    random_unref();

    // Seed file present, system source failing: the seed file carries the pool.
    fk.system_ok = false;
    random_ref();
    EXPECT_TRUE(fk.log.empty());
    random_unref();

    // Neither: logged, and every noise collection retries the system source.
    fk.seed_present = false;
    // Drops the timers of the earlier pools, which no longer exist.
    fk.timers.clear();
    random_ref();
    ASSERT_EQ(fk.log.size(), 1u);
    EXPECT_NE(fk.log[0].find("system random source failed"), std::string::npos);
    int calls = fk.system_calls;
    // Taken as a copy, because firing it adds to the vector and may move its elements.
    auto t = fk.timers.back();
    fk.tick_now = t.due;
    t.fn(t.ctx, t.due);
    EXPECT_EQ(fk.system_calls, calls + 1);
    // The retry failed as well, but the failure is not logged a second time.
    EXPECT_EQ(fk.log.size(), 1u);

    fk.system_ok = true;
    t = fk.timers.back();
    fk.tick_now = t.due;
    t.fn(t.ctx, t.due);
    EXPECT_EQ(fk.system_calls, calls + 2);
    ASSERT_EQ(fk.log.size(), 2u);
    EXPECT_NE(fk.log[1].find("reseeded"), std::string::npos);
    // Recovered: no more retries.
    t = fk.timers.back();
    fk.tick_now = t.due;
    t.fn(t.ctx, t.due);
    // The same count as before this run: a successful retry ends the extra calls.
    EXPECT_EQ(fk.system_calls, calls + 2);
    random_unref();
}

#ifndef _WIN32
TEST_F(RandomTest, ReadingWithoutAReferenceStops)
{
    // The statement runs in a child process, so stopping there leaves this one alive. The text
    // must appear in the child's error output.
    EXPECT_DEATH(
        {
            unsigned char b[4];
            random_read(b, 4);
        },
        "random_active > 0");
    EXPECT_DEATH(random_unref(), "random_active > 0");
}
#endif

}  // namespace
