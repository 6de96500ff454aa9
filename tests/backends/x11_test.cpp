/*
 * Checks the client side of X11 forwarding: display names are parsed, authority files are searched
 * for a matching cookie, and the setup packet is built from it. The fixture gives each test
 * default settings and a scratch directory, and setup() keeps the error text for later checks.
 * Authority files come either from the xauth program or from entries put together byte by byte,
 * where the exact order or family matters. The packet and helper tests at the end need none of
 * this and call their functions directly.
 */
#include "proxy/x11.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <filesystem>
#include <string>

#include "proxy/network.h"
#include "settings/settings_conf.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/str.h"

namespace {

struct X11Test : ::testing::Test {
    Conf *conf = nullptr;
    std::filesystem::path dir;
    void SetUp() override
    {
        // The display of the machine that runs the tests must not leak in: null and empty names
        // are meant to give the same result everywhere.
        unsetenv("DISPLAY");
        conf = conf_new();
        load_open_settings(nullptr, conf);
        // The test's name is part of the path, so tests do not find each other's authority files.
        dir = std::filesystem::temp_directory_path() /
              ("vt-x11-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
               "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override
    {
        conf_destroy(conf);
        std::filesystem::remove_all(dir);
    }
    // Returns null on failure, with the reason in last_error. A display that is returned belongs
    // to the caller, who frees it with x11_free_display.
    X11DisplayInfo *setup(const char *name)
    {
        char *err = nullptr;
        X11DisplayInfo *d = x11_setup_display(name, conf, &err);
        last_error = err ? err : "";
        mem_free(err);
        return d;
    }
    std::string last_error;
    // An authority file made by xauth from "add" lines, set as X11AuthFile.
    void xauth(const std::vector<std::string> &adds)
    {
        // Each entry is added by its own xauth run on the same file, so the program has to be
        // installed. A failed ASSERT leaves only this helper: the file is then not set, and the
        // test itself goes on.
        std::string file = (dir / "auth").string();
        for (const std::string &a : adds) {
            std::string cmd = "xauth -q -f '" + file + "' add " + a + " >/dev/null 2>&1";
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        }
        use_file(file);
    }
    void use_file(const std::string &file)
    {
        Filename *fn = filename_from_str(file.c_str());
        conf_set_filename(conf, CONF_X11AuthFile, fn);
        filename_free(fn);
    }
    static std::string cookie(const X11DisplayInfo *d)
    {
        // Two lower-case hex digits a byte, to be compared directly with A and B.
        std::string s;
        for (int i = 0; i < d->auth_data_len; i++) {
            char b[3];
            std::snprintf(b, sizeof b, "%02x", d->auth_data[i]);
            s += b;
        }
        return s;
    }
};

void scratch_write(const std::string &file, const std::string &bytes)
{
    FILE *fp = std::fopen(file.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), fp);
    std::fclose(fp);
}

// Two different 16-byte cookies in hex, so that a result shows which entry was chosen.
const std::string A = "0123456789abcdef0123456789abcdef";
const std::string B = "fedcba9876543210fedcba9876543210";

TEST_F(X11Test, DisplayNames)
{
    struct Case {
        const char *name;
        const char *host;
        int display, screen, port;
        bool local;
        const char *canonical;
    };
    // A TCP display uses port 6000 plus its number, so "localhost:10.2" gives port 6010 and screen
    // 2. A local socket has no host and port 0. A bare path has no display number either, which
    // shows as -1.
    const Case cases[] = {
        {"", "localhost", 0, 0, 6000, false, "localhost"},
        {"localhost:10.2", "localhost", 10, 2, 6010, false, "localhost"},
        {"[::1]:1", "[::1]", 1, 0, 6001, false, "[::1]"},
        {"tcp/otherhost:3", "otherhost", 3, 0, 6003, false, "otherhost"},
        {"unix:4", "unix", 4, 0, 6004, false, "unix"},
        {"local/:0", nullptr, 0, 0, 0, true, "unix:0"},
        {"unix/:5", nullptr, 5, 0, 0, true, "unix:5"},
        {"/tmp/.X11-unix/X0", nullptr, -1, 0, 0, true, "/tmp/.X11-unix/X0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        X11DisplayInfo *d = setup(c.name);
        ASSERT_NE(d, nullptr) << last_error;
        EXPECT_STREQ(d->host_name, c.host);
        EXPECT_EQ(d->display_number, c.display);
        EXPECT_EQ(d->screen_number, c.screen);
        EXPECT_EQ(d->tcp_port, c.port);
        EXPECT_EQ(d->use_local_socket, c.local);
        EXPECT_STREQ(d->canonical_host, c.canonical);
        EXPECT_EQ(d->auth_kind, X11_NO_AUTH);
        if (c.local) {
            // Setup succeeds even so: the error sits in the address and would show up when
            // connecting.
            EXPECT_STREQ(sk_addr_error(d->addr),
                         "unix sockets for X11 not supported on this platform");
        }
        x11_free_display(d);
    }
}

TEST_F(X11Test, DisplayFromTheEnvironment)
{
    // A null name makes setup fall back to the variable: display 7 is port 6007.
    setenv("DISPLAY", "localhost:7", 1);
    X11DisplayInfo *d = setup(nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->tcp_port, 6007);
    x11_free_display(d);
    unsetenv("DISPLAY");
}

TEST_F(X11Test, BadDisplayNames)
{
    EXPECT_EQ(setup("nocolon"), nullptr);
    EXPECT_EQ(last_error, "display name 'nocolon' has no ':number' suffix");
    EXPECT_EQ(setup("nosuchhost:0"), nullptr);
    EXPECT_EQ(last_error, "unable to resolve host name 'nosuchhost' in display name");
}

// One authority entry in the file format, written by hand where xauth would turn a loopback
// address into a local-family entry.
std::string entry(int family, const std::string &addr, const std::string &disp,
                  const std::string &proto, const std::string &hexdata)
{
    // A field is its length in two bytes, high byte first, and then its bytes: "0" becomes 00 01
    // 30.
    auto counted = [](const std::string &v) {
        return std::string(1, static_cast<char>(v.size() >> 8)) +
               std::string(1, static_cast<char>(v.size() & 0xFF)) + v;
    };
    std::string data;
    // Takes two digits a step. A single digit left at the end is ignored.
    for (size_t i = 0; i + 1 < hexdata.size(); i += 2)
        data.push_back(static_cast<char>(std::stoi(hexdata.substr(i, 2), nullptr, 16)));
    return std::string(1, static_cast<char>(family >> 8)) +
           std::string(1, static_cast<char>(family & 0xFF)) + counted(addr) + counted(disp) +
           counted(proto) + counted(data);
}

// The length is needed because the address has zero bytes in it, and a plain literal would end at
// the first.
const std::string LOOPBACK("\x7f\x00\x00\x01", 4);

TEST_F(X11Test, LocalTcpDisplayPrefersTheLocalEntryThatFollows)
{
    std::string file = (dir / "auth").string();
    // The IPv4 entry comes first and fits, yet B is expected: for a loopback display the search
    // goes on in case a local entry (family 256) for this host follows.
    scratch_write(file, entry(0, LOOPBACK, "0", "MIT-MAGIC-COOKIE-1", A) +
                            entry(256, "fakehost", "0", "MIT-MAGIC-COOKIE-1", B));
    use_file(file);
    X11DisplayInfo *d = setup("127.0.0.1:0");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->auth_kind, X11_MIT);
    EXPECT_EQ(cookie(d), B);
    x11_free_display(d);
}

TEST_F(X11Test, LocalTcpDisplayTakesTheIpv4EntryWithoutALocalOne)
{
    std::string file = (dir / "auth").string();
    // The second entry names another host and the third another display, so the IPv4 match found
    // first is used after all.
    scratch_write(file, entry(0, LOOPBACK, "0", "MIT-MAGIC-COOKIE-1", A) +
                            entry(256, "otherhost", "0", "MIT-MAGIC-COOKIE-1", B) +
                            entry(0, LOOPBACK, "1", "MIT-MAGIC-COOKIE-1", B));
    use_file(file);
    X11DisplayInfo *d = setup("127.0.0.1:0");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(cookie(d), A);
    x11_free_display(d);
}

TEST_F(X11Test, RemoteDisplayTakesItsFirstIpv4EntryAtOnce)
{
    // xauth puts the later addition first.
    xauth({"10.1.2.3:2 XDM-AUTHORIZATION-1 " + A, "10.1.2.3:2 MIT-MAGIC-COOKIE-1 " + B,
           "10.9.9.9:2 MIT-MAGIC-COOKIE-1 " + A});
    X11DisplayInfo *d = setup("10.1.2.3:2");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->auth_kind, X11_MIT);
    EXPECT_EQ(cookie(d), B);
    x11_free_display(d);
}

TEST_F(X11Test, LocalSocketDisplayUsesTheLocalEntry)
{
    // The "/unix" form makes xauth write a local-family entry, which is the kind a socket display
    // looks for.
    xauth({"fakehost/unix:3 MIT-MAGIC-COOKIE-1 " + A});
    X11DisplayInfo *d = setup("unix/:3");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(cookie(d), A);
    x11_free_display(d);
}

TEST_F(X11Test, EmptyDisplayNumberFitsEveryDisplayAndTruncationEnds)
{
    // Family 256, address "fakehost", empty display number, MIT, a 2-byte cookie; then a
    // truncated entry.
    std::string entry = std::string("\x01\x00\x00\x08" "fakehost" "\x00\x00" "\x00\x12", 16) +
                        "MIT-MAGIC-COOKIE-1" + std::string("\x00\x02\xab\xcd", 4);
    std::string file = (dir / "auth").string();
    FILE *fp = std::fopen(file.c_str(), "wb");
    std::fwrite(entry.data(), 1, entry.size(), fp);
    // A family and half of a length field. The reader has to stop here without an error and keep
    // the match it already has.
    std::fwrite("\x01\x00\x00", 1, 3, fp);
    std::fclose(fp);
    use_file(file);
    // No entry mentions display 9. The empty number in the file is what makes it fit.
    X11DisplayInfo *d = setup("unix/:9");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(cookie(d), "abcd");
    x11_free_display(d);
}

TEST_F(X11Test, MissingAuthorityFileMeansNoAuthorisation)
{
    use_file((dir / "none").string());
    // A missing file is not an error: the display is still returned, just without a cookie.
    X11DisplayInfo *d = setup("127.0.0.1:0");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->auth_kind, X11_NO_AUTH);
    EXPECT_EQ(d->auth_data, nullptr);
    x11_free_display(d);
}

TEST(X11PacketTest, MitCookie)
{
    unsigned char cookie[16];
    for (int i = 0; i < 16; i++)
        cookie[i] = static_cast<unsigned char>(i);
    int len = 0;
    unsigned char *p = x11_setup_packet('B', 11, 0, X11_MIT, cookie, 16, nullptr, 0, &len);
    // 12 bytes of header, the 18-byte name padded to 20, and 16 bytes of cookie.
    ASSERT_EQ(len, 48);
    // 'B' asks for high byte first, so version 11 is 0, 11. The name length is the real 18, not
    // the padded 20. With 'l' below the bytes of each pair are swapped.
    const unsigned char head[12] = {'B', 0, 0, 11, 0, 0, 0, 18, 0, 16, 0, 0};
    EXPECT_EQ(std::memcmp(p, head, 12), 0);
    EXPECT_EQ(std::memcmp(p + 12, "MIT-MAGIC-COOKIE-1\0\0", 20), 0);
    EXPECT_EQ(std::memcmp(p + 32, cookie, 16), 0);
    mem_free(p);
    p = x11_setup_packet('l', 11, 0, X11_MIT, cookie, 16, nullptr, 0, &len);
    const unsigned char lhead[12] = {'l', 0, 11, 0, 0, 0, 18, 0, 16, 0, 0, 0};
    EXPECT_EQ(std::memcmp(p, lhead, 12), 0);
    mem_free(p);
}

TEST(X11PacketTest, XdmAuthorisation)
{
    unsigned char data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    int len = 0;
    // The protocol name is still sent, 19 bytes padded to 20, but the data length in the header is
    // 0.
    unsigned char *p = x11_setup_packet('B', 11, 0, X11_XDM, data, 15, "10.0.0.1", 6000, &len);
    EXPECT_EQ(len, 12 + 20);  // a cookie of the wrong length gives no data
    EXPECT_EQ(p[9], 0);
    mem_free(p);
    p = x11_setup_packet('B', 11, 0, X11_XDM, data, 16, "10.0.0.1", 6000, &len);
    // The content of the 24 data bytes is not compared, because this protocol puts the current
    // time into them.
    EXPECT_EQ(len, 12 + 20 + 24);
    EXPECT_EQ(p[9], 24);
    EXPECT_EQ(std::memcmp(p + 12, "XDM-AUTHORIZATION-1\0", 20), 0);
    mem_free(p);
    p = x11_setup_packet('B', 11, 0, X11_NO_AUTH, nullptr, 0, nullptr, 0, &len);
    // Without authorisation the packet is just the header.
    EXPECT_EQ(len, 12);
    mem_free(p);
}

TEST(X11HelpersTest, HexAndAddresses)
{
    int n = 0;
    // Five digits give two bytes: both cases are accepted, and the odd last digit is dropped.
    unsigned char *b = hex_to_bytes("0aFf1", &n);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(b[0], 0x0a);
    EXPECT_EQ(b[1], 0xff);
    mem_free(b);
    unsigned v = 0;
    EXPECT_TRUE(parse_ipv4("192.168.1.20", &v));
    // The first number lands in the highest byte: 192 is C0, 168 is A8, 1 is 01 and 20 is 14.
    EXPECT_EQ(v, 0xC0A80114u);
    EXPECT_FALSE(parse_ipv4("1.2.3", &v));
    EXPECT_FALSE(parse_ipv4(nullptr, &v));
    EXPECT_EQ(x11_auth_proto_index("MIT-MAGIC-COOKIE-1"), 1);
    EXPECT_EQ(x11_auth_proto_index("XDM-AUTHORIZATION-1"), 2);
    // A protocol that is not supported gives -1, so callers must check before using the result as
    // an index.
    EXPECT_EQ(x11_auth_proto_index("SUN-DES-1"), -1);
}

}  // namespace
