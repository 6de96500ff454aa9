// The tunnel record, its configuration file and the profile reader.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/tunnel/tunnel_fixture.h"
#include "tunnel-manager/tunnel_model.h"
#include "tunnel-manager/tunnel_text.h"

using namespace tunnel_test;

namespace {

// Checks the tunnel data from its smallest parts upwards: forwarding lines and ports, bounded text
// buffers, the tunnel record, its configuration file and the session profiles that hops refer to.
// The file tests write bytes into the scratch folder, load them through the model and compare the
// resulting fields, or save a record and compare the bytes. Texts are compared as UTF-8, and
// lengths show where fixed buffers cut them.
struct ForwardCase {
    const char *value;
    bool valid;
    char type;
    const char *listen, *destination, *comment;
};

// The first letter alone decides the type, in either case, so "Lignored" is an L. Listen and
// destination are trimmed, but everything after the third bar is the comment, kept as it is with
// further bars and blanks. An unknown type or an empty listen part makes the line invalid; a
// missing destination does not for D.
const ForwardCase FORWARD_CASES[] = {
    {"l|3320|db:3306|x|y", true, 'L', "3320", "db:3306", "x|y"},
    {"D|1080", true, 'D', "1080", "", ""},
    {"r| 9000 | web:80 |  note ", true, 'R', "9000", "web:80", "  note "},
    {"Lignored|127.0.0.1:80|h:1|", true, 'L', "127.0.0.1:80", "h:1", ""},
    {"X|1|2", false, 0, "", "", ""},
    {"L||h:1", false, 0, "", "", ""},
    {"L", false, 0, "", "", ""},
    {"", false, 0, "", "", ""},
};

TEST(TunnelForward, ParseTable)
{
    for (const ForwardCase &c : FORWARD_CASES) {
        SCOPED_TRACE(c.value);
        Forward f;
        std::u16string v = u16(c.value);
        ASSERT_EQ(forward_parse(v.c_str(), &f), c.valid);
        if (!c.valid)
            continue;
        EXPECT_EQ(static_cast<char>(f.type), c.type);
        EXPECT_EQ(u8(f.listen), c.listen);
        EXPECT_EQ(u8(f.destination), c.destination);
        EXPECT_EQ(u8(f.comment), c.comment);
    }
}

TEST(TunnelForward, LongFieldsAreCut)
{
    // Each part is 300 characters long and comes back as 255, so a long part neither fails the
    // line nor spills into its neighbour.
    std::u16string v = u"L|" + std::u16string(300, u'1') + u"|" + std::u16string(300, u'h') +
                       u"|" + std::u16string(300, u'c');
    Forward f;
    ASSERT_TRUE(forward_parse(v.c_str(), &f));
    EXPECT_EQ(text_len(f.listen), 255u);
    EXPECT_EQ(text_len(f.destination), 255u);
    EXPECT_EQ(text_len(f.comment), 255u);
}

TEST(TunnelForward, FormatTexts)
{
    Forward d, l;
    forward_parse(u"D|1080", &d);
    forward_parse(u"L|3320|db:3306", &l);
    char16_t out[64];
    forward_format(&d, out, 64);
    EXPECT_EQ(u8(out), "D 1080 (SOCKS)");
    forward_format(&l, out, 64);
    EXPECT_EQ(u8(out), "L 3320 \u2192 db:3306");
}

TEST(TunnelPort, ParseTable)
{
    // The number after the last colon counts, which is why the colons within [::1] do no harm.
    // Anything outside 1 to 65535 or with other characters gives -1, and so does "0000022",
    // although its value would be 22.
    const std::pair<const char16_t *, int> cases[] = {
        {u"127.0.0.1:3320", 3320}, {u"3320x", -1}, {u"0", -1},   {u"65536", -1}, {u"", -1},
        {u"65535", 65535},         {u"[::1]:22", 22}, {u"1", 1}, {u"host:", -1}, {u"-5", -1},
        {u"0000022", -1},
    };
    for (auto [text, port] : cases) {
        SCOPED_TRACE(u8(text));
        EXPECT_EQ(port_parse(text), port);
    }
}

TEST(TunnelText, CopyAppendTrim)
{
    char16_t buf[4];
    // The size counts the closing zero, so four units hold three characters. Appending to a full
    // buffer changes nothing.
    text_copy(buf, u"abcdef", 4);
    EXPECT_EQ(u8(buf), "abc");
    text_copy(buf, static_cast<const char16_t *>(nullptr), 4);
    EXPECT_EQ(u8(buf), "");
    text_copy(buf, u"a", 4);
    text_append(buf, u"bcdef", 4);
    EXPECT_EQ(u8(buf), "abc");
    text_append(buf, u"x", 4);
    EXPECT_EQ(u8(buf), "abc");
    buf[0] = u'q';
    // With size 0 there is no room even for the closing zero, so the buffer must not be touched.
    text_copy(buf, u"zz", 0);
    EXPECT_EQ(buf[0], u'q');
    char16_t t[16] = u" \t a b \r\n";
    text_trim(t);
    EXPECT_EQ(u8(t), "a b");
}

TEST(TunnelText, KeyValueLine)
{
    WBuf b{};
    // Line breaks within a value become blanks; otherwise a value could begin a new line in the
    // file and be read back as another key.
    wbuf_append_key_value(&b, u"K", u"a\rb\nc");
    wbuf_append_key_value(&b, u"L", std::u16string(3000, u'x'));
    std::u16string s(b.data, b.length);
    EXPECT_EQ(s.substr(0, 9), u"K=a b c\r\n");
    // The first line takes 9 characters; the second has "L=", the value cut from 3000 to 2047, and
    // CR LF.
    EXPECT_EQ(s.size(), 9u + 2 + 2047 + 2);
    wbuf_free(&b);
}

TEST(TunnelModel, InitCopyAndFree)
{
    Tunnel a;
    tunnel_init(&a);
    EXPECT_TRUE(a.auto_reconnect);
    EXPECT_EQ(a.hop_count, 0);
    a.hop_count = 2;
    text_copy(a.hops[1].name, u"second", TEXT_SHORT);
    Forward f;
    for (int i = 0; i < 20; i++) {
        std::u16string v = u"L|" + text_number(1000 + i) + u"|h:1";
        forward_parse(v.c_str(), &f);
        hop_add_forward(&a.hops[1], &f);
    }
    EXPECT_EQ(a.hops[1].forward_count, 20);
    // The array grows ahead of its use: 20 entries sit in room for 32.
    EXPECT_EQ(a.hops[1].forward_capacity, 32);
    Tunnel b;
    tunnel_init(&b);
    tunnel_copy(&b, &a);
    // The copy needs its own array. With a shared one, removing from b would change a, and freeing
    // both would free it twice.
    ASSERT_NE(b.hops[1].forwards, a.hops[1].forwards);
    hop_remove_forward(&b.hops[1], 0);
    // After the first removal 19 entries are left, so index 19 is just past the end; it and -1 are
    // ignored.
    hop_remove_forward(&b.hops[1], 19);
    hop_remove_forward(&b.hops[1], -1);
    EXPECT_EQ(b.hops[1].forward_count, 19);
    EXPECT_EQ(u8(b.hops[1].forwards[0].listen), "1001");
    EXPECT_EQ(a.hops[1].forward_count, 20);
    EXPECT_EQ(u8(a.hops[1].forwards[0].listen), "1000");
    tunnel_free(&a);
    tunnel_free(&b);
    // Freeing also clears the pointer, so the record does not keep an address of released memory.
    EXPECT_EQ(b.hops[1].forwards, nullptr);
    EXPECT_TRUE(b.auto_reconnect);
}

// Adds an initialised tunnel and a message buffer to the scratch folder. Several loads within one
// test go into the same record, so each one must replace what the last left behind.
class TunnelFile : public ScratchTest {
protected:
    Tunnel t;
    char16_t msg[512];
    void SetUp() override
    {
        ScratchTest::SetUp();
        tunnel_init(&t);
    }
    void TearDown() override
    {
        tunnel_free(&t);
        ScratchTest::TearDown();
    }
    bool load_text(const std::string &bytes)
    {
        write("t.vtunnel", bytes);
        return tunnel_load(&t, path("t.vtunnel").c_str(), msg, 512);
    }
    bool load_fixture(const std::string &name) { return load_text(fixture(name)); }
};

TEST_F(TunnelFile, BomAndNonAsciiNames)
{
    ASSERT_TRUE(load_fixture("bom_names.vtunnel"));
    ASSERT_EQ(t.hop_count, 1);
    EXPECT_EQ(u8(t.hops[0].name), "K\xC3\xB6ln \xE2\x86\x92 \xE6\x9D\xB1\xE4\xBA\xAC");
    EXPECT_EQ(u8(msg), "");
}

TEST_F(TunnelFile, AnsiBytesFallBack)
{
    // Bytes that are not valid UTF-8 are decoded as ANSI text instead of failing the load.
    ASSERT_TRUE(load_fixture("ansi_names.vtunnel"));
    EXPECT_EQ(u8(t.hops[0].name), "Caf\xC3\xA9 \xC3\xBC");
}

TEST_F(TunnelFile, TenHopsLoadEight)
{
    // Too many hops are no failure: the load returns true and uses the message for a warning. A
    // caller therefore has to look at the message after success too.
    ASSERT_TRUE(load_fixture("ten_hops.vtunnel"));
    EXPECT_EQ(t.hop_count, 8);
    EXPECT_EQ(u8(t.hops[7].name), "h8");
    EXPECT_EQ(u8(t.hops[7].host), "host8");
    EXPECT_EQ(t.hops[7].forward_count, 1);
    EXPECT_EQ(u8(msg), "Only the first 8 hops were loaded.");
}

TEST_F(TunnelFile, CasesBoolsAndRepairs)
{
    // The value's first character decides: 1, y or t in either case means true, and everything
    // else here is false, including "on" and an empty value.
    const std::pair<const char *, bool> bools[] = {
        {"1", true}, {"yes", true}, {"Y", true}, {"true", true}, {"T", true},
        {"0", false}, {"no", false}, {"", false}, {"on", false},
    };
    for (auto [value, expected] : bools) {
        SCOPED_TRACE(value);
        // Section and key names are matched without regard to case, and blanks around the equals
        // sign are accepted.
        ASSERT_TRUE(load_text(std::string("[tUNNEL]\nautoreconnect = ") + value + "\n"));
        EXPECT_EQ(t.auto_reconnect, expected);
    }
    ASSERT_TRUE(load_fixture("repairs.vtunnel"));
    // The loop above ended with "on", which gave false, so this true was set by the new load and
    // not left over.
    EXPECT_TRUE(t.auto_reconnect);
    EXPECT_EQ(u8(t.tool_path), "C:\\t\\tarko.exe");
    ASSERT_EQ(t.hop_count, 4);
    EXPECT_FALSE(t.hops[0].via_previous);
    EXPECT_EQ(t.hops[0].port, 0);
    EXPECT_EQ(t.hops[1].jump_port, 2222);
    EXPECT_EQ(t.hops[1].port, 0);
    EXPECT_EQ(t.hops[2].jump_port, 2222);
    EXPECT_EQ(t.hops[2].port, 22);
    EXPECT_EQ(t.hops[3].jump_port, 3000);
    // 65535 is the highest port and must pass the range check unchanged.
    EXPECT_EQ(t.hops[3].port, 65535);
}

TEST_F(TunnelFile, GarbageAndTruncatedLoadWhatTheyHold)
{
    ASSERT_TRUE(load_fixture("garbage_cut_mid_line.vtunnel"));
    ASSERT_EQ(t.hop_count, 2);
    EXPECT_EQ(u8(t.hops[0].name), "first again");
    EXPECT_EQ(t.hops[0].forward_count, 1);
    EXPECT_EQ(u8(t.hops[1].host), "gw");
    // Cut inside a UTF-8 sequence: the strict decoding fails, the ANSI one keeps the rest.
    ASSERT_TRUE(load_fixture("cut_mid_sequence.vtunnel"));
    ASSERT_EQ(t.hop_count, 1);
    EXPECT_EQ(u8(t.hops[0].host), "gw");
    // The sequence's lone first byte 0xC3 becomes the character U+00C3 in the ANSI decoding, which
    // is written in UTF-8 as C3 83.
    EXPECT_EQ(u8(t.hops[0].name), "K\xC3\x83");
}

TEST_F(TunnelFile, SizeLimit)
{
    // Exactly 16 MiB still loads and one byte more is refused. Semicolons make the whole content a
    // single comment line, so only the size matters.
    std::string big(16777216, ';');
    ASSERT_TRUE(load_text(big));
    big += ";";
    t.hop_count = 0;
    EXPECT_FALSE(load_text(big));
    EXPECT_EQ(u8(msg), "\"" + u8(path("t.vtunnel")) + "\" is too large.");
}

TEST_F(TunnelFile, MissingFileLeavesTunnelUntouched)
{
    ASSERT_TRUE(load_text("[Tunnel]\nAutoReconnect=0\n[Hop]\nName=kept\n"));
    // The file has to be opened before the record is cleared, so that a failed load leaves the
    // user's current tunnel as it was. Error 2 is the system's code for a missing file.
    std::u16string missing = path("missing.vtunnel");
    EXPECT_FALSE(tunnel_load(&t, missing.c_str(), msg, 512));
    EXPECT_EQ(u8(msg), "Cannot open \"" + u8(missing) + "\" (error 2).");
    EXPECT_EQ(t.hop_count, 1);
    EXPECT_EQ(u8(t.hops[0].name), "kept");
    EXPECT_FALSE(t.auto_reconnect);
}

TEST_F(TunnelFile, SaveGoldenText)
{
    t.auto_reconnect = false;
    text_copy(t.tool_path, u"C:\\T\\tarko.exe", TEXT_LONG);
    t.hop_count = 2;
    text_copy(t.hops[0].name, u"gw\r\nline", TEXT_SHORT);
    text_copy(t.hops[0].host, u"gw.example", TEXT_SHORT);
    // Hop 1 does not go through a previous hop, so its jump port has no meaning and is written as
    // 0.
    t.hops[0].jump_port = 77;
    Forward f;
    forward_parse(u"L|3320|db:3306|a|b", &f);
    hop_add_forward(&t.hops[0], &f);
    forward_parse(u"D|1080", &f);
    hop_add_forward(&t.hops[0], &f);
    text_copy(t.hops[1].profile, u"C:\\p\\\u00e9.vantu", TEXT_LONG);
    t.hops[1].via_previous = true;
    t.hops[1].jump_port = 2223;
    t.hops[1].port = 22;
    text_copy(t.hops[1].extra, u"-C -A", TEXT_LONG);
    ASSERT_TRUE(tunnel_save(&t, path("g.vtunnel").c_str(), msg, 512)) << u8(msg);
    // Compares the whole file, so key order, blank lines and CR LF are all fixed. The line break
    // in the name turns into two blanks, the bar in the comment is kept, and the accented letter
    // is saved as UTF-8 without a byte order mark.
    EXPECT_EQ(read("g.vtunnel"),
              "; Vantu Larimon tunnel configuration (vantulr-tunnel.exe)\r\n"
              "; Forward=<L|R|D>|<[address:]port>|<host:port>|<comment>\r\n"
              "[Tunnel]\r\nAutoReconnect=0\r\nTarko=C:\\T\\tarko.exe\r\n"
              "\r\n[Hop]\r\nName=gw  line\r\nProfile=\r\nHost=gw.example\r\nPort=0\r\nUser=\r\n"
              "KeyFile=\r\nViaPrevious=0\r\nJumpPort=0\r\nExtra=\r\nForward=L|3320|db:3306|a|b\r\n"
              "Forward=D|1080||\r\n"
              "\r\n[Hop]\r\nName=\r\nProfile=C:\\p\\\xC3\xA9.vantu\r\nHost=\r\nPort=22\r\nUser=\r\n"
              "KeyFile=\r\nViaPrevious=1\r\nJumpPort=2223\r\nExtra=-C -A\r\n");
    // The text is first written to a .tmp file beside the target, which must be gone after a
    // successful save.
    EXPECT_FALSE(std::filesystem::exists(dir / "g.vtunnel.tmp"));
}

TEST_F(TunnelFile, SaveAndLoadRoundTrip)
{
    t.hop_count = 3;
    text_copy(t.hops[0].name, u"one\u00e9", TEXT_SHORT);
    text_copy(t.hops[0].host, u"gw", TEXT_SHORT);
    t.hops[0].port = 2200;
    text_copy(t.hops[0].user, u"admin", TEXT_SHORT);
    // A backslash at the end and blanks come back unchanged, as values are stored without quoting
    // or escapes.
    text_copy(t.hops[0].key_file, u"C:\\My Keys\\", TEXT_LONG);
    t.hops[0].jump_port = 999;
    Forward f;
    forward_parse(u"R|8080|web:80|c|d", &f);
    hop_add_forward(&t.hops[0], &f);
    t.hops[1].via_previous = true;
    t.hops[1].jump_port = 2230;
    text_copy(t.hops[1].host, u"[::1]", TEXT_SHORT);
    text_copy(t.hops[1].extra, u"-C \"-x y\"", TEXT_LONG);
    text_copy(t.hops[2].name, u"a\rb", TEXT_SHORT);
    ASSERT_TRUE(tunnel_save(&t, path("r.vtunnel").c_str(), msg, 512));
    Tunnel back;
    tunnel_init(&back);
    ASSERT_TRUE(tunnel_load(&back, path("r.vtunnel").c_str(), msg, 512));
    ASSERT_EQ(back.hop_count, 3);
    EXPECT_EQ(u8(back.hops[0].name), "one\xC3\xA9");
    EXPECT_EQ(back.hops[0].port, 2200);
    EXPECT_EQ(u8(back.hops[0].user), "admin");
    EXPECT_EQ(u8(back.hops[0].key_file), "C:\\My Keys\\");
    // Not everything comes back as it was set: the unused jump port 999 returns as 0, and the line
    // break in the third name as a blank.
    EXPECT_EQ(back.hops[0].jump_port, 0);
    ASSERT_EQ(back.hops[0].forward_count, 1);
    EXPECT_EQ(u8(back.hops[0].forwards[0].comment), "c|d");
    EXPECT_TRUE(back.hops[1].via_previous);
    EXPECT_EQ(back.hops[1].jump_port, 2230);
    EXPECT_EQ(u8(back.hops[1].host), "[::1]");
    EXPECT_EQ(u8(back.hops[1].extra), "-C \"-x y\"");
    EXPECT_EQ(u8(back.hops[2].name), "a b");
    tunnel_free(&back);
}

TEST_F(TunnelFile, SaveIntoMissingFolderFails)
{
    std::u16string p = path("no/such.vtunnel");
    EXPECT_FALSE(tunnel_save(&t, p.c_str(), msg, 512));
    // Searching backwards from position 0 makes this a test of how the message begins. The error
    // number is left open, and the name shows that the save already fails on its temporary file.
    EXPECT_EQ(u8(msg).rfind("Cannot write \"" + u8(p) + ".tmp\" (error ", 0), 0u) << u8(msg);
}

class TunnelProfile : public ScratchTest {
protected:
    ProfileTarget read_profile(const std::string &bytes)
    {
        write("p.vantu", bytes);
        ProfileTarget target;
        // An ASSERT would not compile here, since it returns without a value from a function that
        // has to return one.
        EXPECT_TRUE(profile_read(path("p.vantu").c_str(), &target));
        return target;
    }
    // Rows whose text ends in ".vantu" name a fixture file.
    ProfileTarget read_case(const std::string &text)
    {
        if (text.ends_with(".vantu"))
            return read_profile(fixture(text));
        return read_profile(text);
    }
};

TEST_F(TunnelProfile, Table)
{
    struct Case {
        const char *text, *host, *user;
        int port;
    };
    // A user within HostName ends at the last @, so "a@b@gw" gives user "a@b", and an empty
    // UserName does not erase it. Keys count only below a [Vantu Session] header. Escaped
    // backslashes are resolved, \n and \r become blanks, and an unknown escape such as \x is kept.
    // Unlike in the tunnel file, a blank before the equals sign keeps the key from being
    // recognised.
    const Case cases[] = {
        {"alice_gateway.vantu", "gateway", "alice", 0},
        {"username_before.vantu", "gateway", "bob", 0},
        {"username_after.vantu", "gateway", "bob", 0},
        {"[Vantu Session]\nHostName=alice@gateway\nUserName=\n", "gateway", "alice", 0},
        {"[Vantu Session]\nHostName=a@b@gw\nPortNumber=2022\n", "gw", "a@b", 2022},
        {"hostname_before_header.vantu", "h", "", 0},
        {"HostName=before\nPortNumber=9\n", "", "", 0},
        {"[Vantu Session]\nHostName=h1\n[Other]\nHostName=h2\n[Vantu Session] x\nPortNumber=7\n",
         "h1", "", 7},
        {"[Vantu Session]\nHostName=a\\\\b\\nc\\rd\\xe\n", "a\\b c d\\xe", "", 0},
        {"[Vantu Session]\nHostName=caf\xE9\n", "caf\xC3\xA9", "", 0},
        {"[Vantu Session]\n; HostName=x\nHostName = spaced\n", "", "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ProfileTarget p = read_case(c.text);
        EXPECT_EQ(u8(p.host), c.host);
        EXPECT_EQ(u8(p.user), c.user);
        EXPECT_EQ(p.port, c.port);
    }
}

TEST_F(TunnelProfile, MissingFileIsZero)
{
    ProfileTarget p;
    // A value set beforehand shows that a failed read clears the result and does not leave old
    // data in it.
    p.port = 5;
    EXPECT_FALSE(profile_read(path("none.vantu").c_str(), &p));
    EXPECT_EQ(p.port, 0);
    EXPECT_EQ(p.host[0], 0);
}

TEST_F(TunnelProfile, EffectiveTargetAndText)
{
    write("p.vantu", fixture("alice_gateway.vantu"));
    write("q.vantu", "[Vantu Session]\nHostName=gw2\nPortNumber=2022\nUserName=carol\n");
    struct Case {
        const char *profile, *host, *user;
        int port;
        const char *text;
    };
    // The hop's own fields win over the profile one by one: "own" with q.vantu still takes carol
    // and 2022 from the profile. A port of 0 in both places becomes 22, and a host found in
    // neither is shown as "?".
    const Case cases[] = {
        {"p.vantu", "", "", 0, "alice@gateway:22"},
        {"q.vantu", "", "", 0, "carol@gw2:2022"},
        {"q.vantu", "own", "", 0, "carol@own:2022"},
        {"q.vantu", "own", "dave", 23, "dave@own:23"},
        {"", "", "", 0, "?:22"},
        {"", "h", "", 80, "h:80"},
        {"missing.vantu", "", "u", 0, "u@?:22"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Hop h;
        hop_init(&h);
        // An empty name must stay empty, because path("") would give the scratch folder itself as
        // the profile.
        if (*c.profile)
            text_copy(h.profile, path(c.profile), TEXT_LONG);
        text_copy(h.host, u16(c.host), TEXT_SHORT);
        text_copy(h.user, u16(c.user), TEXT_SHORT);
        h.port = c.port;
        char16_t out[300];
        hop_target_text(&h, out, 300);
        EXPECT_EQ(u8(out), c.text);
    }
}

}  // namespace
