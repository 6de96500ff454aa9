// The engine's conversions as tables: local names, sizes, joins, times and UTF-8.
#include <gtest/gtest.h>

#include "sftp-explorer/transfer.h"
#include "tests/sftp/sftp_harness.h"

namespace {

TEST(Conversions, LocalNames)
{
    // Device names match in any case and by the part before the first dot, so "COM9.x.y" gets a
    // prefix and "AUXX" does not. "LPT1." gets none either: its last dot turns into an underscore,
    // and "LPT1_" is no device name.
    struct Case {
        const char *remote;
        const char16_t *local;
    } cases[] = {
        {"AUX.txt", u"_AUX.txt"}, {"aux", u"_aux"},   {"con", u"_con"},     {"COM9.x.y", u"_COM9.x.y"},
        {"AUXX", u"AUXX"},        {"trail.", u"trail_"}, {"sp ", u"sp_"},   {"a:b", u"a_b"},
        {"x\\y", u"x_y"},         {"q?*|\"<>", u"q______"}, {"c\x01\x1f", u"c__"}, {"LPT1.", u"LPT1_"},
        {"caf\xc3\xa9", u"caf\u00e9"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(local_name_from_remote(c.remote), c.local) << c.remote;
}

TEST(Conversions, SizesJoinsTimes)
{
    // The unit follows from the byte count before rounding, so 0xFFFFF, one byte below 1 MB, shows
    // as "1024.0 KB".
    struct Size {
        uint64_t bytes;
        const char *text;
    } sizes[] = {{0, "0 bytes"}, {1023, "1023 bytes"}, {1024, "1.0 KB"}, {1536, "1.5 KB"},
                 {0xFFFFF, "1024.0 KB"}, {0x100000, "1.0 MB"}, {64ull << 20, "64.0 MB"},
                 {0x40000000, "1.00 GB"}};
    for (const Size &s : sizes)
        EXPECT_EQ(format_size(s.bytes), s.text);
    EXPECT_EQ(remote_join("", "a"), "a");
    EXPECT_EQ(remote_join("/", "a"), "/a");
    EXPECT_EQ(remote_join("/x", "a"), "/x/a");
    EXPECT_EQ(local_join(u"C:\\x", u"a"), u"C:\\x\\a");
    EXPECT_EQ(local_join(u"C:\\", u"a"), u"C:\\a");
    EXPECT_EQ(local_join(u"", u"a"), u"a");
    EXPECT_EQ(path_base_name(u"C:\\x/y\\z.txt"), u"z.txt");
    EXPECT_EQ(filetime_to_unix(0), 0u);
    EXPECT_EQ(filetime_to_unix(116444736000000000ULL), 0u);
    EXPECT_EQ(filetime_to_unix(unix_to_filetime(1700000000)), 1700000000u);
    // One second is 10,000,000 ticks of 100 ns.
    EXPECT_EQ(unix_to_filetime(1), 116444736010000000ULL);
}

TEST(Conversions, WideToUtf8RefusesUnpairedSurrogate)
{
    bool ok = true;
    // The lone surrogate is added as a number because a literal cannot spell it. One bad unit
    // empties the whole result.
    EXPECT_EQ(wide_to_utf8(std::u16string(u"a") + char16_t(0xD800) + u"b", &ok), "");
    EXPECT_FALSE(ok);
    EXPECT_EQ(wide_to_utf8(u"\U0001F600", &ok), "\xf0\x9f\x98\x80");
    EXPECT_TRUE(ok);
    // An invalid byte becomes the character of the same value. The literal is split so that the
    // hex escape does not swallow the "a".
    EXPECT_EQ(utf8_to_wide("\xff" "a"), std::u16string(u"\u00ff" u"a"));
}

}  // namespace
