#include <gtest/gtest.h>

#include "proxy/network.h"

namespace {

struct ExcludeCase {
    const char *list;
    const char *hostip;  // may be null
    const char *hostname;
    bool excluded;
};

TEST(ProxyExcludeTest, PatternsMatchAsTheyAreWritten)
{
    const ExcludeCase cases[] = {
        {"*.lan 10.0.", nullptr, "printer.lan", true},
        {"*.lan 10.0.", nullptr, "PRINTER.LAN", true},
        {"*.lan 10.0.", nullptr, "lan", false},
        {"*.lan 10.0.", "10.0.3.4", "db.example", true},
        {"*.lan 10.0.", "10.1.0.1", "db.example", false},
        {"*.lan,10.0.", nullptr, "10.0.9.9", true},
        {"intra*", nullptr, "intranet", true},
        {"intra*", nullptr, "extranet", false},
        {"host", nullptr, "hostname", true},  // a plain entry matches a prefix
        {"", nullptr, "anything", false},
        {"  ,, ", nullptr, "anything", false},
        {"*", nullptr, "anything", true},
        // Characters that are neither separators nor entry characters make no entry: before,
        // the empty entry there matched every destination.
        {"a.lan;b.lan", nullptr, "example.com", false},
        {";", nullptr, "example.com", false},
        {"; x.lan", nullptr, "x.lan", true},
        {"a.lan;b.lan", nullptr, "a.lan", true},
        {"[foo]", nullptr, "example.com", false},
    };
    for (const ExcludeCase &c : cases)
        EXPECT_EQ(proxy_exclusion_matches(c.list, c.hostip, c.hostname), c.excluded)
            << "list '" << c.list << "' host " << c.hostname;
}

}  // namespace
