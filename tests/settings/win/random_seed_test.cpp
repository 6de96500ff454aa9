// The random pool with the program's hooks: the seed file of settings storage is read when the
// pool starts and written afresh when its last user lets go.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include "crypto/random.h"
#include "tests/settings/scratch.h"
#include "windows/random_noise.h"

namespace {

class RandomSeedFile : public scratch::ScratchTest {};

TEST_F(RandomSeedFile, WrittenWhenTheLastUserLetsGoAndReadBack)
{
    RandomHooks hooks = random_program_hooks(nullptr);
    random_set_hooks(&hooks);
    auto seed = dir / "vantulr.rnd";
    ASSERT_FALSE(std::filesystem::exists(seed));

    random_ref();
    unsigned char a[32];
    random_read(a, sizeof a);
    random_unref();
    ASSERT_TRUE(std::filesystem::exists(seed));
    std::string first = scratch::read_file(seed);
    EXPECT_GT(first.size(), 0u);

    // The next run reads the seed and replaces it with new bytes.
    random_ref();
    random_unref();
    std::string second = scratch::read_file(seed);
    EXPECT_EQ(second.size(), first.size());
    EXPECT_NE(second, first);
    random_set_hooks(nullptr);
}

}  // namespace
