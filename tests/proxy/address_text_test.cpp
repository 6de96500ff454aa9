#include <gtest/gtest.h>

#include <string>

#include "proxy/network.h"
#include "utils/memory.h"

namespace {

TEST(AddressTextTest, BracketsAreStrippedFromIPv6LiteralsOnly)
{
    const char *const cases[][2] = {
        {"[::1]", "::1"},
        {"[fe80::1%eth0]", "fe80::1%eth0"},
        {"[2001:db8::a:b]", "2001:db8::a:b"},
        {"[host]", "[host]"},        // no colons: a name, looked up with its brackets
        {"[1:2]", "[1:2]"},          // one colon is not enough
        {"[::1]x", "[::1]x"},        // the bracket must end the text
        {"[::g]", "[::g]"},
        {"example.com", "example.com"},
        {"", ""},
    };
    for (auto &c : cases) {
        char *out = hostname_strip_brackets(c[0]);
        EXPECT_EQ(std::string(out), c[1]) << c[0];
        mem_free(out);
    }
}

TEST(AddressTextTest, LocalHostNames)
{
    EXPECT_TRUE(sk_hostname_is_local("localhost"));
    EXPECT_TRUE(sk_hostname_is_local("::1"));
    EXPECT_TRUE(sk_hostname_is_local("127.0.0.1"));
    EXPECT_TRUE(sk_hostname_is_local("127.5.5.5"));
    EXPECT_FALSE(sk_hostname_is_local("localhost.example"));
    EXPECT_FALSE(sk_hostname_is_local("10.0.0.1"));
}

}  // namespace
