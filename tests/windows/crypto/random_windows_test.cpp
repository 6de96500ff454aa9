// The Windows entropy sources, and the hash implementations the selectors pick here.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "crypto/hash.h"
#include "crypto/random.h"
#include "windows/random_noise.h"

namespace {

// The noise callback has no context argument, so the data gathers in this global, which must be
// cleared before each collection.
std::string heavy;
void collect(const void *data, size_t len)
{
    heavy.append(static_cast<const char *>(data), len);
}

TEST(WindowsRandom, SourcesDeliver)
{
    RandomHooks h = random_windows_hooks();
    unsigned char a[32] = {}, b[32] = {};
    ASSERT_TRUE(h.system_random(a));
    ASSERT_TRUE(h.system_random(b));
    // Two equal draws of 32 random bytes are practically impossible, so this also catches a source
    // that leaves the zeroed buffers untouched.
    EXPECT_NE(std::string((char *)a, 32), std::string((char *)b, 32));
    heavy.clear();
    h.noise_system(collect);
    // Directory records (320 bytes each) and the process id.
    EXPECT_GE(heavy.size(), 320u + 4u);
    EXPECT_EQ(sizeof(WIN32_FIND_DATAA), 320u);
    uint64_t pc;
    EXPECT_TRUE(h.performance_counter(&pc));
    // 2020-01-01 in ms since 1601 is 13222080000000.
    EXPECT_GT(h.clock_ms(), 13222080000000ULL);
}

// Passes by running through without a failure; no output is checked. The hooks go in before
// random_ref and come out after random_unref, so the pool has its sources for as long as it is in
// use.
TEST(WindowsRandom, PoolRunsOnWindowsSources)
{
    RandomHooks h = random_windows_hooks();
    random_set_hooks(&h);
    random_ref();
    noise_regular();
    noise_light(NOISE_SOURCE_KEY, 0x1234);
    unsigned char out[48];
    random_read(out, sizeof(out));
    random_unref();
    random_set_hooks(nullptr);
}

TEST(WindowsHashes, SelectorsPickTheAcceleratedCodeWhenPresent)
{
    ssh_hash *h1 = hash_start(&ssh_sha1), *h256 = hash_start(&ssh_sha256);
    std::printf("SHA-1 object: %s\nSHA-256 object: %s\n", h1->vt->text_name, h256->vt->text_name);
    // The started object's vtable names the implementation chosen. Without SHA-NI the names are
    // only printed.
    if (cpu_has_sha_ni()) {
        EXPECT_STREQ(h256->vt->text_name, "SHA-256 (SHA-NI accelerated)");
        EXPECT_STREQ(h1->vt->text_name, "SHA-1 (SHA-NI accelerated)");
    }
    hash_free(h1);
    hash_free(h256);
}

}  // namespace
