// The Windows entropy sources, and the hash implementations the selectors pick here.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "crypto/random.h"
#include "windows/random_noise.h"

namespace {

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

std::vector<std::string> seeds_written, events;

TEST(WindowsRandom, PoolRunsOnWindowsSources)
{
    // The Windows sources, with a recording seed file and event log.
    RandomHooks h = random_windows_hooks();
    h.write_random_seed = [](const void *data, size_t len) {
        seeds_written.emplace_back(static_cast<const char *>(data), len);
    };
    h.log_event = [](const char *text) { events.push_back(text); };
    random_set_hooks(&h);
    seeds_written.clear();
    events.clear();
    // Two pools in turn, each stirred by the periodic and the per-event noise. The directory
    // listing and the process id are the same for both: only the system random source makes
    // their output differ.
    std::string out[2];
    for (auto &o : out) {
        random_ref();
        EXPECT_EQ(random_refcount(), 1);
        noise_regular();
        noise_light(NOISE_SOURCE_KEY, 0x1234);
        unsigned char buf[48];
        random_read(buf, sizeof(buf));
        o.assign(reinterpret_cast<char *>(buf), sizeof(buf));
        random_unref();
    }
    random_set_hooks(nullptr);
    EXPECT_EQ(random_refcount(), 0);
    EXPECT_NE(out[0], out[1]);
    EXPECT_NE(out[0], std::string(48, '\0'));
    // The system source answered: no weak-seed warning.
    EXPECT_EQ(events, std::vector<std::string>{});
    // Each pool wrote the seed file when it was made and when it was released, fresh each time.
    ASSERT_EQ(seeds_written.size(), 4u);
    EXPECT_FALSE(seeds_written[0].empty());
    EXPECT_EQ(std::set<std::string>(seeds_written.begin(), seeds_written.end()).size(), 4u);
}

TEST(WindowsHashes, SelectorsPickTheAcceleratedCodeWhenPresent)
{
    ssh_hash *h1 = hash_start(&ssh_sha1), *h256 = hash_start(&ssh_sha256);
    std::printf("SHA-1 object: %s\nSHA-256 object: %s\n", h1->vt->text_name, h256->vt->text_name);
    const char *code = cpu_has_sha_ni() ? " (SHA-NI accelerated)" : " (unaccelerated)";
    EXPECT_EQ(std::string(h256->vt->text_name), std::string("SHA-256") + code);
    EXPECT_EQ(std::string(h1->vt->text_name), std::string("SHA-1") + code);
    hash_free(h1);
    hash_free(h256);
}

}  // namespace
