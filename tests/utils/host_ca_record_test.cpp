#include <gtest/gtest.h>

#include "tests/common/heap_use.h"
#include "utils/host_ca_record.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"

namespace {

TEST(HostCARecord, NewRecordDefaults)
{
    HostCARecord *hca = host_ca_record_new();
    EXPECT_STREQ(hca->name, "");
    ASSERT_NE(hca->ca_public_key, nullptr);
    EXPECT_EQ(hca->ca_public_key->len, 0u);
    EXPECT_STREQ(hca->validity_expression, "");
    EXPECT_FALSE(hca->permit_rsa_sha1);
    EXPECT_TRUE(hca->permit_rsa_sha256);
    EXPECT_TRUE(hca->permit_rsa_sha512);
    host_ca_record_free(hca);
}

// Freeing gives back the record and the fields that replaced the defaults (as the loader fills
// them), the key buffer grown past its first size.
TEST(HostCARecord, FreesFilledFields)
{
    if (!heap_use_counted())
        GTEST_SKIP() << "no count of heap bytes on this platform";
    size_t before = heap_in_use();
    HostCARecord *hca = host_ca_record_new();
    mem_free(hca->name);
    hca->name = str_dup("lab authority");
    mem_free(hca->validity_expression);
    hca->validity_expression = str_dup("*.lab && port:22");
    for (int i = 0; i < 64; i++)
        put_data(hca->ca_public_key, "\0\0\0\x0bssh-ed25519", 15);
    EXPECT_EQ(hca->ca_public_key->len, 64u * 15u);
    EXPECT_GT(heap_in_use(), before + 64 * 15);
    host_ca_record_free(hca);
    EXPECT_EQ(heap_in_use(), before);
}

}  // namespace
