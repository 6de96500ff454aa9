/*
 * Checks a byte queue built from linked blocks: how adds share or open blocks, how data is fetched
 * and consumed from the front, and when the callback fires. A long random run compares the queue
 * with a plain string after each step. Further tests cover the assertions that stop misuse and,
 * under the address sanitizer, that freed blocks hold no queued data.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "utils/bufchain.h"
#include "utils/strbuf.h"

namespace {

// Pairs init with clear, so a failed ASSERT that leaves a test early still empties the chain.
struct Chain {
    bufchain ch;
    Chain() { bufchain_init_empty(&ch); }
    ~Chain() { bufchain_clear(&ch); }
};

TEST(Bufchain, BlockSizing)
{
    Chain c;
    std::string big(1000, 'b');
    bufchain_add(&c.ch, big.data(), big.size());
    EXPECT_EQ(bufchain_prefix(&c.ch).len, 1000u);  // one block sized to the add
    bufchain_add(&c.ch, "x", 1);
    EXPECT_EQ(bufchain_prefix(&c.ch).len, 1000u);  // the byte went into a new block
    EXPECT_EQ(bufchain_size(&c.ch), 1001u);
    // The prefix shows only the head block, so the first block must be emptied before the second
    // can be seen.
    bufchain_consume(&c.ch, 1000);
    ptrlen p = bufchain_prefix(&c.ch);
    EXPECT_EQ(std::string(ptrlen_chars(p), p.len), "x");
    // The new block has 479 more free bytes; 479 more bytes share it.
    std::string fill(479, 'f');
    bufchain_add(&c.ch, fill.data(), fill.size());
    EXPECT_EQ(bufchain_prefix(&c.ch).len, 480u);
    // 1 + 479 bytes fill the block, so this byte needs another one and the prefix stays at 480.
    bufchain_add(&c.ch, "y", 1);
    EXPECT_EQ(bufchain_prefix(&c.ch).len, 480u);
}

TEST(Bufchain, TryOperationsLeaveShortChainAlone)
{
    Chain c;
    bufchain_add(&c.ch, "abcd", 4);
    // Zeroed so that three fetched bytes end in a terminator. A failed fetch that copied the four
    // bytes present would leave "d" in out[3] and break the string comparison.
    char out[8] = {0};
    EXPECT_FALSE(bufchain_try_fetch(&c.ch, out, 5));
    EXPECT_FALSE(bufchain_try_consume(&c.ch, 5));
    EXPECT_FALSE(bufchain_try_fetch_consume(&c.ch, out, 5));
    EXPECT_EQ(bufchain_size(&c.ch), 4u);
    EXPECT_TRUE(bufchain_try_fetch_consume(&c.ch, out, 3));
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(bufchain_size(&c.ch), 1u);
    EXPECT_TRUE(bufchain_try_consume(&c.ch, 1));
    EXPECT_EQ(bufchain_size(&c.ch), 0u);
    EXPECT_EQ(c.ch.head, nullptr);
    EXPECT_EQ(c.ch.tail, nullptr);
}

TEST(Bufchain, RandomisedAgainstString)
{
    Chain c;
    std::string model;
    std::mt19937 rng(1234);
    for (int step = 0; step < 20000; step++) {
        int op = static_cast<int>(rng() % 3);
        if (op == 0) {
            size_t n = rng() % 1500;
            std::string data(n, '\0');
            for (char &ch : data)
                ch = static_cast<char>(rng());
            bufchain_add(&c.ch, data.data(), n);
            model += data;
        } else if (op == 1 && !model.empty()) {
            // From 0 up to the whole chain, so a fetch may cross several blocks and a consume may
            // empty the chain.
            size_t n = rng() % (model.size() + 1);
            std::vector<char> out(n + 1);
            bufchain_fetch(&c.ch, out.data(), n);
            ASSERT_EQ(std::string(out.data(), n), model.substr(0, n));
            bufchain_consume(&c.ch, n);
            model.erase(0, n);
        } else if (!model.empty()) {
            ptrlen p = bufchain_prefix(&c.ch);
            ASSERT_GT(p.len, 0u);
            ASSERT_LE(p.len, model.size());
            ASSERT_EQ(std::string(ptrlen_chars(p), p.len), model.substr(0, p.len));
        }
        ASSERT_EQ(bufchain_size(&c.ch), model.size());
    }
}

struct Counter {
    int calls = 0;
};

TEST(Bufchain, NotifiesOnNonEmptyAdd)
{
    static int calls;
    // A static keeps its value when the test is repeated in one process, so the count must restart
    // here.
    calls = 0;
    Chain c;
    auto *ctx = reinterpret_cast<IdempotentCallback *>(&calls);
    bufchain_set_callback(&c.ch, ctx, [](IdempotentCallback *p) { ++*reinterpret_cast<int *>(p); });
    bufchain_add(&c.ch, "", 0);
    EXPECT_EQ(calls, 0);
    bufchain_add(&c.ch, "ab", 2);
    EXPECT_EQ(calls, 1);
    bufchain_clear(&c.ch);
    bufchain_add(&c.ch, "c", 1);
    EXPECT_EQ(calls, 2);  // clearing keeps the callback
}

TEST(Bufchain, SinkAppends)
{
    Chain c;
    BufchainSink bs;
    bufchain_sink_init(&bs, &c.ch);
    // Stored with the high byte first, so 0x61 to 0x64 come out as "abcd"; the last zero of out
    // ends the string.
    put_uint32(&bs, 0x61626364);
    put_fmt(&bs, "%s", "ef");
    char out[7] = {0};
    bufchain_fetch(&c.ch, out, 6);
    EXPECT_STREQ(out, "abcdef");
}

#ifndef _WIN32
TEST(BufchainDeathTest, ConsistencyStops)
{
    Chain c;
    bufchain_add(&c.ch, "ab", 2);
    char out[4];
    // Each death check runs its statement in a child process, so the chain here keeps its two
    // bytes for the next one.
    EXPECT_DEATH(bufchain_consume(&c.ch, 3), "ch->buffersize >= len");
    EXPECT_DEATH(bufchain_fetch(&c.ch, out, 3), "ch->buffersize >= len");
    bufchain empty;
    bufchain_init_empty(&empty);
    // Sets a context without giving a callback function, the state the assertion below catches.
    // The pointer only has to be non-null.
    empty.notify_ctx = reinterpret_cast<IdempotentCallback *>(&empty);
    EXPECT_DEATH(bufchain_add(&empty, "x", 1), "bufchain callback used while uninitialised");
    empty.notify_ctx = nullptr;
    bufchain_clear(&empty);
    EXPECT_DEATH(bufchain_prefix(&empty), "ch->head != nullptr");
}
#endif

}  // namespace

// Freed blocks are wiped whole: queued output may hold passwords.
#if defined(__SANITIZE_ADDRESS__)
#include <cstring>

extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void *, size_t), void (*free_hook)(const volatile void *));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void *p);

namespace {

const char bufchain_secret[] = "hunter2-hunter2-hunter2";
int freed_with_secret;
bool watching;

void watch_malloc(const volatile void *, size_t) {}

// Runs before the block is released, so its bytes can still be read.
void watch_free(const volatile void *ptr)
{
    if (!ptr || !watching)
        return;
    size_t n = __sanitizer_get_allocated_size(ptr);
    const char *p = static_cast<const char *>(const_cast<const void *>(ptr));
    size_t k = sizeof bufchain_secret - 1;
    // Written as i + k <= n because n - k would wrap round for a block shorter than the text.
    for (size_t i = 0; i + k <= n; i++)
        if (std::memcmp(p + i, bufchain_secret, k) == 0)
            freed_with_secret++;
}

TEST(BufchainTest, FreedBlocksCarryNoData)
{
    bufchain ch;
    bufchain_init_empty(&ch);
    for (int i = 0; i < 40; i++)
        bufchain_add(&ch, bufchain_secret, sizeof bufchain_secret - 1);
    freed_with_secret = 0;
    // Hooks stay installed for the process; the flag limits them to this test's frees.
    ASSERT_NE(__sanitizer_install_malloc_and_free_hooks(watch_malloc, watch_free), 0);
    watching = true;
    bufchain_consume(&ch, 500);  // frees the first block whole
    // 40 adds of 23 bytes make 920, so 420 are left after the consume, and clearing frees them
    // under the same watch.
    bufchain_clear(&ch);
    watching = false;
    EXPECT_EQ(freed_with_secret, 0);
}

}  // namespace
#endif
