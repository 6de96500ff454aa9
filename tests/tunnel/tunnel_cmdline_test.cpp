// The tool's command line: quoting, the arguments of a hop in their order, the preview, and the
// folders the tool is looked up in.
#include <gtest/gtest.h>

#include "tests/tunnel/tunnel_fixture.h"
#include "tunnel-manager/tunnel_cmdline.h"
#include "tunnel-manager/tunnel_platform.h"
#include "tunnel-manager/tunnel_text.h"

using namespace tunnel_test;

namespace {

TEST(TunnelQuote, Table)
{
    // Quotes are added for an empty argument, a blank, a tab or a quote. Backslashes are doubled
    // only directly before a quote: the one ending "C:\My Keys\" becomes two, or it would escape
    // the closing quote, while "C:\NoBlank\" stays bare. In a\"b the backslash is doubled and the
    // quote gets one of its own, three in all.
    const std::pair<const char16_t *, const char *> cases[] = {
        {u"plain", "plain"},
        {u"", "\"\""},
        {u"a b", "\"a b\""},
        {u"C:\\My Keys\\", "\"C:\\My Keys\\\\\""},
        {u"C:\\NoBlank\\", "C:\\NoBlank\\"},
        {u"a\\\"b", "\"a\\\\\\\"b\""},
        {u"q\"", "\"q\\\"\""},
        {u"x\\\\y z", "\"x\\\\y z\""},
        {u"t\tab", "\"t\tab\""},
    };
    for (auto [arg, expected] : cases) {
        SCOPED_TRACE(expected);
        char16_t line[64] = u"";
        cmdline_append_arg(line, 64, arg);
        EXPECT_EQ(u8(line), expected);
        // A second line that already has text checks the separating blank, which must not appear
        // at the start of an empty line.
        char16_t two[64] = u"first";
        cmdline_append_arg(two, 64, arg);
        EXPECT_EQ(u8(two), std::string("first ") + expected);
        // Splitting the line again has to give back the original argument. The leading "x" takes
        // the place of the program name, so the argument is word 1.
        std::vector<std::u16string> words = tunnel_split_command_line((u"x " + std::u16string(line)).c_str());
        ASSERT_EQ(words.size(), 2u);
        EXPECT_EQ(words[1], arg);
    }
}

// Eight units hold seven characters and the closing zero: "abc", a blank and "def". The rest of
// the argument is cut off.
TEST(TunnelQuote, CutAtBufferSize)
{
    char16_t line[8] = u"abc";
    cmdline_append_arg(line, 8, u"defghij");
    EXPECT_EQ(u8(line), "abc def");
}

TEST(TunnelToolSearch, ExplicitListNeverTheCurrentFolder)
{
    // The two system folders come first, then the entries of the search path. Dropped are ".", the
    // relative folder, empty entries, "\rooted" and "E:drive", because their meaning depends on
    // the current folder or drive. The others lose quotes and outer blanks and end in one
    // separator, which "C:\windows\" already has.
    std::vector<std::u16string> dirs = tool_search_dirs(
        u"C:\\windows\\system32", u"C:\\windows\\",
        u"C:\\bin;.;relative\\dir;\"D:\\quoted dir\";;\\\\server\\share;\\rooted;E:drive; F:/fwd ");
    std::vector<std::u16string> expected = {
        u"C:\\windows\\system32\\", u"C:\\windows\\", u"C:\\bin\\", u"D:\\quoted dir\\",
        u"\\\\server\\share\\",     u"F:/fwd\\",
    };
    EXPECT_EQ(dirs, expected);
    EXPECT_TRUE(tool_search_dirs(u"", u"", u".;..").empty());
}

class TunnelArgs : public ScratchTest {
protected:
    Tunnel t;
    char16_t out[HOP_ARGS_SIZE];
    void SetUp() override
    {
        ScratchTest::SetUp();
        tunnel_init(&t);
        // The two profiles differ only in the port, which lets the tests tell a port read from the
        // profile from the default of 22.
        write("p.vantu", "[Vantu Session]\r\nHostName=gw1\r\nPortNumber=2022\r\n");
        write("noport.vantu", "[Vantu Session]\r\nHostName=gw1\r\n");
    }
    void TearDown() override
    {
        tunnel_free(&t);
        ScratchTest::TearDown();
    }
    Hop &hop(int i)
    {
        // Asking for a hop also makes it part of the tunnel: hop(1) on an empty tunnel gives a
        // count of 2.
        if (t.hop_count <= i)
            t.hop_count = i + 1;
        return t.hops[i];
    }
    void add(Hop &h, const char16_t *value)
    {
        Forward f;
        ASSERT_TRUE(forward_parse(value, &f));
        hop_add_forward(&h, &f);
    }
    std::string args(int i, bool preview, const char16_t *temp = nullptr)
    {
        // On failure the buffer holds the error message, so it is printed with the failed check.
        EXPECT_TRUE(hop_build_args(&t, i, preview, temp, out, HOP_ARGS_SIZE)) << u8(out);
        return u8(out);
    }
    std::string p(const std::string &name) { return u8(path(name)); }

    // Hop 1 direct with a profile copy, hop 2 through it to an IPv6 host, hop 3 direct with
    // port 0.
    void three_hops()
    {
        Hop &a = hop(0);
        text_copy(a.profile, path("p.vantu"), TEXT_LONG);
        text_copy(a.host, u"gw.example", TEXT_SHORT);
        text_copy(a.user, u"admin", TEXT_SHORT);
        text_copy(a.key_file, u"C:\\My Keys\\", TEXT_LONG);
        add(a, u"L|3320|db:3306");
        add(a, u"D|1080");
        add(a, u"R|8080|web:80");
        text_copy(a.extra, u"-C -hostkey \"a b\"", TEXT_LONG);
        Hop &b = hop(1);
        b.via_previous = true;
        b.jump_port = 2222;
        text_copy(b.host, u"fe80::1", TEXT_SHORT);
        text_copy(b.user, u"bob smith", TEXT_SHORT);
        Hop &c = hop(2);
        text_copy(c.host, u"h3", TEXT_SHORT);
    }
};

TEST_F(TunnelArgs, GoldenThreeHops)
{
    three_hops();
    // The profile copy already contains the host, so no host argument follows. Port 2022 comes
    // from the original profile, as the hop sets none. The forwarding for the next hop comes after
    // the user's own, and the extra text is appended as typed.
    EXPECT_EQ(args(0, false, u"T:\\tmp\\copy 1.vantu"),
              "-ssh -v -N -load \"T:\\tmp\\copy 1.vantu\" -P 2022 -l admin -i \"C:\\My Keys\\\\\" "
              "-L 3320:db:3306 -D 1080 -R 8080:web:80 -L 127.0.0.1:2222:[fe80::1]:22 "
              "-C -hostkey \"a b\"");
    // The preview has no copy to name, so it shows the original profile and adds a note about the
    // host the copy would contain.
    EXPECT_EQ(args(0, true),
              "-ssh -v -N -load " + p("p.vantu") + " -P 2022 -l admin -i \"C:\\My Keys\\\\\" "
              "-L 3320:db:3306 -D 1080 -R 8080:web:80 -L 127.0.0.1:2222:[fe80::1]:22 "
              "-C -hostkey \"a b\"   [profile copy with host gw.example]");
    EXPECT_EQ(args(1, false), "-ssh -v -N -P 2222 -l \"bob smith\" 127.0.0.1");
    EXPECT_EQ(args(2, false), "-ssh -v -N h3");
}

TEST_F(TunnelArgs, PreviewWithToolPath)
{
    three_hops();
    text_copy(t.tool_path, u"C:\\Program Files\\T\\tarko.exe", TEXT_LONG);
    ASSERT_TRUE(hop_command_preview(&t, 2, out, HOP_ARGS_SIZE));
    EXPECT_EQ(u8(out), "\"C:\\Program Files\\T\\tarko.exe\" -ssh -v -N h3");
    // Without a configured path the preview falls back to the plain program name.
    t.tool_path[0] = 0;
    ASSERT_TRUE(hop_command_preview(&t, 1, out, HOP_ARGS_SIZE));
    EXPECT_EQ(u8(out), "tarko.exe -ssh -v -N -P 2222 -l \"bob smith\" 127.0.0.1");
}

TEST_F(TunnelArgs, PortRules)
{
    struct Case {
        const char *profile, *host;
        int port;
        bool via;
        int jump;
        // The scratch folder's path is known only at run time, so it is put in for the mark below.
        const char *expected;  // with "@" for the profile path
    };
    // The rows show the order of precedence: the jump port when going through the previous hop,
    // then the hop's own port, the profile's, and 22 if the profile has none or is missing.
    // Without a profile, port 0 gives no -P at all. The note appears only when the copy's host
    // would differ from the profile's.
    const Case cases[] = {
        {"p.vantu", "", 0, false, 0, "-ssh -v -N -load @ -P 2022"},
        {"noport.vantu", "", 0, false, 0, "-ssh -v -N -load @ -P 22"},
        {"missing.vantu", "", 0, false, 0, "-ssh -v -N -load @ -P 22"},
        {"p.vantu", "", 23, false, 0, "-ssh -v -N -load @ -P 23"},
        {"", "h", 0, false, 0, "-ssh -v -N h"},
        {"", "h", 2200, false, 0, "-ssh -v -N -P 2200 h"},
        {"", "h", 2200, true, 3000, "-ssh -v -N -P 3000 127.0.0.1"},
        {"", "h", 2200, true, 0, "-ssh -v -N 127.0.0.1"},
        {"p.vantu", "", 0, true, 3000,
         "-ssh -v -N -load @ -P 3000   [profile copy with host 127.0.0.1, port 3000]"},
        {"p.vantu", "own", 2201, false, 0,
         "-ssh -v -N -load @ -P 2201   [profile copy with host own, port 2201]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        // Clears the values of the row before, as all rows share one tunnel.
        tunnel_free(&t);
        // Exists only so that the hop under test, at index 1, has a previous one; its own
        // arguments are never built.
        hop(0);
        Hop &h = hop(1);
        if (*c.profile)
            text_copy(h.profile, path(c.profile), TEXT_LONG);
        text_copy(h.host, u16(c.host), TEXT_SHORT);
        h.port = c.port;
        h.via_previous = c.via;
        h.jump_port = c.jump;
        std::string expected = c.expected;
        size_t at = expected.find('@');
        if (at != std::string::npos)
            expected.replace(at, 1, p(c.profile));
        EXPECT_EQ(args(1, true), expected);
    }
}

TEST_F(TunnelArgs, NextHopHostForms)
{
    // A bare IPv6 address gets brackets so that its colons do not mix with those of the
    // forwarding. One that already has them must not get a second pair.
    const std::pair<const char *, const char *> cases[] = {
        {"fe80::1", "[fe80::1]"},
        {"[::1]", "[::1]"},
        {"db", "db"},
    };
    for (auto [host, shown] : cases) {
        SCOPED_TRACE(host);
        tunnel_free(&t);
        text_copy(hop(0).host, u"gw", TEXT_SHORT);
        Hop &b = hop(1);
        b.via_previous = true;
        b.jump_port = 2300;
        // The hop's own port is the far end of the forwarding, while the jump port 2300 is the
        // local end.
        b.port = 2022;
        text_copy(b.host, u16(host), TEXT_SHORT);
        EXPECT_EQ(args(0, false), std::string("-ssh -v -N -L 127.0.0.1:2300:") + shown + ":2022 gw");
    }
    // The next hop's host from its profile.
    tunnel_free(&t);
    text_copy(hop(0).host, u"gw", TEXT_SHORT);
    hop(1).via_previous = true;
    hop(1).jump_port = 2222;
    // With no host or port set in the hop, both come from its profile: gw1 and 2022.
    text_copy(hop(1).profile, path("p.vantu"), TEXT_LONG);
    EXPECT_EQ(args(0, false), "-ssh -v -N -L 127.0.0.1:2222:gw1:2022 gw");
}

TEST_F(TunnelArgs, Failures)
{
    hop(0);
    // A hop with neither host nor profile cannot be built, and the output buffer carries the
    // reason instead of arguments. The preview has to pass on the same text.
    EXPECT_FALSE(hop_build_args(&t, 0, false, nullptr, out, HOP_ARGS_SIZE));
    EXPECT_EQ(u8(out), "Host name or session profile missing.");
    EXPECT_FALSE(hop_command_preview(&t, 0, out, HOP_ARGS_SIZE));
    EXPECT_EQ(u8(out), "Host name or session profile missing.");
    text_copy(hop(0).host, u"gw", TEXT_SHORT);
    hop(1).via_previous = true;
    hop(1).jump_port = 2222;
    // The first hop is complete, but its arguments need the second hop's host for the forwarding,
    // so the error names hop 2, counted from 1.
    EXPECT_FALSE(hop_build_args(&t, 0, false, nullptr, out, HOP_ARGS_SIZE));
    EXPECT_EQ(u8(out), "Hop 2 has no target host.");
}

TEST_F(TunnelArgs, FirstHopNeverGoesThroughAPrevious)
{
    Hop &a = hop(0);
    // The first hop has nothing before it, so the flag and port 4000 have to be ignored and the
    // real host is used.
    a.via_previous = true;
    a.jump_port = 4000;
    text_copy(a.host, u"gw", TEXT_SHORT);
    EXPECT_EQ(args(0, false), "-ssh -v -N gw");
}

}  // namespace
