/*
 * Checks a new host CA record's defaults, and fills one with heap strings and key bytes before
 * freeing it.
 */
#include <gtest/gtest.h>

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

TEST(HostCARecord, FreesFilledFields)
{
    HostCARecord *hca = host_ca_record_new();
    // Free the default first, or overwriting the pointer leaks it.
    mem_free(hca->name);
    hca->name = str_dup("lab authority");
    mem_free(hca->validity_expression);
    hca->validity_expression = str_dup("*.lab && port:22");
    // The length is explicit because the data starts with zero bytes: 4 for the length 11, then 11
    // characters.
    put_data(hca->ca_public_key, "\0\0\0\x0bssh-ed25519", 15);
    host_ca_record_free(hca);  // leaks would show under the leak checker
}

}  // namespace
