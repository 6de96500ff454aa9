// X11 forwarding: the fake authorisations and their checks, and the X11 channel's local end
// against a scripted channel and (on the host) a real TCP display.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "crypto/cipher.h"
#include "crypto/random.h"
#include "proxy/x11.h"
#include "ssh/connection.h"
#include "ssh/x11fwd.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/tree234.h"

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "settings/settings_conf.h"
#include "tests/ssh/posix_net.h"
#endif
#include "tests/ssh/scripted_channel.h"

namespace {

// Builds X client set-ups and authorisation data byte by byte, gives them to
// x11_check_authorisation directly or to a channel from x11_channel_new, and compares the error
// text, reply bytes and counters that result. The fixtures stack: X11Fwd holds the tree of fake
// authorisations, X11Channel adds a scripted channel as the other side, and X11Display adds
// settings and a loopback listener. Teardown frees the channel before the tree and the settings it
// was given. In the socket tests nothing moves unless posix_net_run is called, so they loop over
// it for a bounded number of rounds.
std::string put16(char order, unsigned v)
{
    // Order 'B' puts the high byte first and any other order puts it last: 6010 is 0x177A, so 'B'
    // gives 17 7A and 'l' gives 7A 17.
    std::string s(2, '\0');
    s[order == 'B' ? 0 : 1] = static_cast<char>(v >> 8);
    s[order == 'B' ? 1 : 0] = static_cast<char>(v & 0xFF);
    return s;
}

// Zero-pads to the next multiple of four: adding 3 and clearing the low two bits turns 18 into 20
// and leaves 0 and 16 as they are.
std::string pad4(std::string s)
{
    s.resize((s.size() + 3) & ~size_t{3}, '\0');
    return s;
}

// An X client's connection set-up, as the X protocol lays it out.
std::string client_setup(char order, const std::string &name, const std::string &data)
{
    std::string s;
    s += order;
    // Added as a char, because appending the string literal "\0" would add nothing.
    s += '\0';
    // The lengths are those before padding: MIT-MAGIC-COOKIE-1 is announced as 18 bytes but takes
    // 20, so the reader has to round up to find the data.
    s += put16(order, 11) + put16(order, 0) + put16(order, static_cast<unsigned>(name.size())) +
         put16(order, static_cast<unsigned>(data.size()));
    // Two unused bytes bring the fixed part to 12 bytes, which makes a set-up with an MIT cookie
    // 12 + 20 + 16 = 48 bytes long.
    s += std::string(2, '\0');
    return s + pad4(name) + pad4(data);
}

// The set-up failure reply for a reason text.
std::string failure_reply(char order, const std::string &reason)
{
    std::string padded = pad4(reason);
    std::string s;
    s += '\0';
    // The length has a single byte, so a reason must be cut to 255 bytes before it comes here.
    s += static_cast<char>(reason.size());
    // The last field counts the padded text in units of four bytes: a reason of 51 bytes is padded
    // to 52 and counted as 13.
    s += put16(order, 11) + put16(order, 0) + put16(order, static_cast<unsigned>(padded.size() / 4));
    return s + padded;
}

// The low bytes of v, most significant first, so be(6010, 2) is 17 7A. More than 4 bytes would
// shift a 32-bit value by its whole width, which is undefined.
std::string be(uint32_t v, int bytes)
{
    std::string s;
    for (int i = bytes - 1; i >= 0; i--)
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

// An XDM-AUTHORIZATION-1 authorisation for a fake one: cookie, address, port, time, zero tail,
// encrypted with its key.
std::string xdm_data(const X11FakeAuth *auth, uint32_t ip, unsigned port, uint32_t stamp,
                     unsigned char tail = 0)
{
    std::string plain(reinterpret_cast<const char *>(auth->data), 8);
    // 8 + 4 + 2 + 4 + 6 bytes make 24, which is three whole DES blocks.
    plain += be(ip, 4) + be(port, 2) + be(stamp, 4) + std::string(6, '\0');
    // Byte 23 is the last of the zero tail; a test spoils it here to see that the tail is checked.
    plain[23] = static_cast<char>(tail);
    // Encrypts in place, so plain holds the cipher text from here on.
    des_xdm_encrypt(auth->data + 9, plain.data(), 24);
    return plain;
}

// The cookie goes out unencrypted. The length is given because the data may contain zero bytes.
std::string mit_data(const X11FakeAuth *auth)
{
    return std::string(reinterpret_cast<const char *>(auth->data), 16);
}

constexpr uint32_t LOOPBACK = 0x7F000001;

// mit and xdm live in the auths tree and are not freed on their own; they are dead once TearDown
// has freed the tree.
struct X11Fwd : ::testing::Test {
    tree234 *auths = nullptr;
    X11FakeAuth *mit = nullptr, *xdm = nullptr;
    void SetUp() override
    {
        // The random source is held from before the first authorisation is made until after the
        // tree is freed.
        random_ref();
        auths = x11_fake_auth_tree_new();
        mit = x11_fake_auth_new(auths, X11_MIT);
        xdm = x11_fake_auth_new(auths, X11_XDM);
    }
    void TearDown() override
    {
        x11_fake_auth_tree_free(auths);
        random_unref();
    }
    // The check's error text, "" for a match (which must be want).
    std::string check(const char *proto, const std::string &data, int port = 6010,
                      X11FakeAuth *want = nullptr)
    {
        X11FakeAuth *matched = nullptr;
        char *err = x11_check_authorisation(LOOPBACK, port, auths, proto,
                                            reinterpret_cast<const unsigned char *>(data.data()),
                                            static_cast<int>(data.size()), &matched);
        // The error text is the caller's to free, so it is copied first. No error gives a null
        // pointer, which becomes "".
        std::string s = err ? err : "";
        mem_free(err);
        // The match is compared only on success. A caller that expects success must therefore pass
        // want, as its null default would fail against a real match.
        if (!err) {
            EXPECT_EQ(matched, want) << proto;
        }
        return s;
    }
    // As check, for an XDM authorisation stamped now + offset; retried when the clock ticked
    // during the check, so that the offset is exact.
    std::string check_xdm_at(int offset, unsigned port = 6010)
    {
        while (true) {
            uint32_t now = static_cast<uint32_t>(std::time(nullptr));
            // A negative offset wraps modulo 2^32, so adding the cast of -1201 to now gives now -
            // 1201.
            std::string err = check("XDM-AUTHORIZATION-1",
                                    xdm_data(xdm, LOOPBACK, port, now + static_cast<uint32_t>(offset)),
                                    static_cast<int>(port), xdm);
            if (static_cast<uint32_t>(std::time(nullptr)) == now)
                return err;
        }
    }
};

TEST_F(X11Fwd, FakeAuthorisationsAsSentInTheRequest)
{
    EXPECT_STREQ(mit->protoname, "MIT-MAGIC-COOKIE-1");
    EXPECT_STREQ(xdm->protoname, "XDM-AUTHORIZATION-1");
    for (X11FakeAuth *a : {mit, xdm}) {
        ASSERT_EQ(a->datalen, 16);
        // 32 digits and a terminator; each pass writes two digits and a zero that the next pass
        // overwrites.
        char hex[33];
        for (int i = 0; i < 16; i++)
            std::snprintf(hex + 2 * i, 3, "%02x", a->data[i]);
        EXPECT_STREQ(a->datastring, hex);
    }
    // The zero byte separates the 8-byte cookie from the 7-byte key.
    EXPECT_EQ(xdm->data[8], 0);
    // The first block is the cookie encrypted with the key in bytes 9 to 15.
    unsigned char block[8];
    // Encrypted in a copy, since des_xdm_encrypt overwrites its input and the cookie itself must
    // stay as it is.
    std::memcpy(block, xdm->data, 8);
    des_xdm_encrypt(xdm->data + 9, block, 8);
    EXPECT_EQ(std::memcmp(block, xdm->xdm_firstblock, 8), 0);
    // Type 0 is made type 1.
    X11FakeAuth *none = x11_fake_auth_new(auths, X11_NO_AUTH);
    EXPECT_EQ(none->proto, X11_MIT);
    // Two MIT cookies are in the tree now, so this also shows that the lookup picks the right one.
    EXPECT_EQ(check("MIT-MAGIC-COOKIE-1", mit_data(none), 6010, none), "");
}

TEST_F(X11Fwd, AuthorisationChecks)
{
    uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    std::string good_xdm = xdm_data(xdm, LOOPBACK, 6010, now);
    std::string wrong_mit = mit_data(mit);
    // One flipped bit in the last byte leaves the first 15 right, so only a comparison of the full
    // cookie refuses it.
    wrong_mit[15] ^= 1;
    // Port -1 means that no peer address is known. The XDM rows show two stages: the first 8 bytes
    // find the authorisation, so 7 bytes are "not recognised", while 16 bytes find it and then
    // fail on length.
    struct Case {
        const char *what, *proto;
        std::string data;
        int port;
        std::string error;
    } cases[] = {
        {"none", "", "", 6010, "No authorisation provided"},
        {"unknown protocol", "FOO-BAR-1", "x", 6010, "Unsupported authorisation protocol 'FOO-BAR-1'"},
        {"wrong cookie", "MIT-MAGIC-COOKIE-1", wrong_mit, 6010, "Authorisation not recognised"},
        {"short cookie", "MIT-MAGIC-COOKIE-1", mit_data(mit).substr(0, 15), 6010,
         "Authorisation not recognised"},
        {"XDM cookie as MIT", "MIT-MAGIC-COOKIE-1", mit_data(xdm), 6010,
         "Authorisation not recognised"},
        {"XDM under 8 bytes", "XDM-AUTHORIZATION-1", good_xdm.substr(0, 7), 6010,
         "Authorisation not recognised"},
        {"XDM 16 bytes", "XDM-AUTHORIZATION-1", good_xdm.substr(0, 16), 6010,
         "XDM-AUTHORIZATION-1 data was wrong length (16, expected 24)"},
        {"XDM no address", "XDM-AUTHORIZATION-1", good_xdm, -1,
         "cannot do XDM-AUTHORIZATION-1 without remote address data"},
        {"XDM other address", "XDM-AUTHORIZATION-1", xdm_data(xdm, LOOPBACK + 1, 6010, now), 6010,
         "XDM-AUTHORIZATION-1 data failed check"},
        {"XDM other port", "XDM-AUTHORIZATION-1", xdm_data(xdm, LOOPBACK, 6011, now), 6010,
         "XDM-AUTHORIZATION-1 data failed check"},
        {"XDM tail not zero", "XDM-AUTHORIZATION-1", xdm_data(xdm, LOOPBACK, 6010, now, 1), 6010,
         "XDM-AUTHORIZATION-1 data failed check"},
        {"MIT", "MIT-MAGIC-COOKIE-1", mit_data(mit), 6010, ""},
        {"XDM", "XDM-AUTHORIZATION-1", good_xdm, 6010, ""},
        {"XDM replayed", "XDM-AUTHORIZATION-1", good_xdm, 6010, "XDM-AUTHORIZATION-1 data replayed"},
    };
    // The order of the rows matters: the last is a replay only because the row before it was
    // accepted. The earlier refusal of good_xdm for lack of an address must leave no replay
    // record, or the "XDM" row would fail.
    for (const Case &c : cases) {
        // strcmp gives 0 for equal names, so xdm is wanted for XDM rows and mit for the rest; this
        // counts only in the rows that succeed.
        X11FakeAuth *want = std::strcmp(c.proto, "XDM-AUTHORIZATION-1") ? mit : xdm;
        EXPECT_EQ(check(c.proto, c.data, c.port, want), c.error) << c.what;
    }
}

TEST_F(X11Fwd, XdmTimeWindowAndReplayRecords)
{
    // The window includes its ends: 1200 s either way is accepted and 1201 s is refused.
    EXPECT_EQ(check_xdm_at(1201), "XDM-AUTHORIZATION-1 time stamp was too far out");
    EXPECT_EQ(check_xdm_at(-1201), "XDM-AUTHORIZATION-1 time stamp was too far out");
    EXPECT_EQ(check_xdm_at(1200), "");
    EXPECT_EQ(check_xdm_at(-1200, 6001), "");
    // The same stamp from another port is not a replay.
    EXPECT_EQ(check_xdm_at(-1200, 6002), "");
    // The records are +1200 from port 6010 and -1200 from ports 6001 and 6002; the two refused
    // stamps left none.
    EXPECT_EQ(count234(xdm->xdm_seen), 3);
    // A record more than 1200 s older than the newest is dropped: -1200 goes when +1 arrives.
    EXPECT_EQ(check_xdm_at(1, 6003), "");
    // Both -1200 records are 1201 s older than the arriving +1, so 3 + 1 - 2 leaves +1200 and +1.
    EXPECT_EQ(count234(xdm->xdm_seen), 2);
}

// sc stands for the SSH side and records what the X11 end sends it; sc.chan is that X11 end and is
// null until open() is called.
struct X11Channel : X11Fwd {
    ScriptedChannel sc;
    void SetUp() override
    {
        X11Fwd::SetUp();
        sc.sc.vt = &scripted_channel_vt;
    }
    void TearDown() override
    {
        // Null when the test opened no channel, or freed it itself and cleared the pointer.
        if (sc.chan)
            sc.chan->vt->free(sc.chan);
        X11Fwd::TearDown();
    }
    void open(const char *peer = "127.0.0.1", int port = 6010, bool sharing = false)
    {
        sc.chan = x11_channel_new(auths, &sc.sc, peer, port, sharing);
    }
    // Delivers bytes as if they came from the remote X client; open() must have been called first.
    size_t send(const std::string &bytes)
    {
        return sc.chan->vt->send(sc.chan, false, bytes.data(), bytes.size());
    }
};

TEST_F(X11Channel, RejectionsInBothByteOrdersAndPieces)
{
    // "localhost" is not a numeric address, so the XDM row has no address data. That is reported
    // before its stamp of 0 is judged, though it would be far too old.
    struct Case {
        char order;
        std::string name, data;
        const char *peer;
        std::string reason;
    } cases[] = {
        {'B', "", "", "127.0.0.1", "No authorisation provided"},
        {'l', "", "", "127.0.0.1", "No authorisation provided"},
        {'B', "MIT-MAGIC-COOKIE-1", std::string(16, 'x'), "127.0.0.1", "Authorisation not recognised"},
        {'l', "XDM-AUTHORIZATION-1", xdm_data(xdm, LOOPBACK, 6010, 0), "localhost",
         "cannot do XDM-AUTHORIZATION-1 without remote address data"},
    };
    for (const Case &c : cases) {
        // One byte at a time splits the set-up inside each field, so the channel has to keep its
        // place between calls.
        for (bool bytewise : {false, true}) {
            SCOPED_TRACE(c.reason + (bytewise ? " bytewise" : ""));
            // Clears the output and counters of the last run. This wipes the vtable pointer too,
            // so it is set again before open() passes sc.sc on.
            sc = ScriptedChannel{};
            sc.sc.vt = &scripted_channel_vt;
            open(c.peer);
            std::string setup = client_setup(c.order, c.name, c.data);
            if (bytewise) {
                for (char b : setup)
                    EXPECT_EQ(send(std::string(1, b)), 0u);
            } else {
                EXPECT_EQ(send(setup), 0u);
            }
            EXPECT_EQ(sc.out, failure_reply(c.order, "Vantu Larimon X11 proxy: " + c.reason + "\n"));
            EXPECT_EQ(sc.eofs, 1);
            // Nothing more is answered: another set-up and more data are dropped.
            send(setup);
            send(std::string(100, 'z'));
            sc.chan->vt->send_eof(sc.chan);
            EXPECT_EQ(sc.out, failure_reply(c.order, "Vantu Larimon X11 proxy: " + c.reason + "\n"));
            // The window override comes only with an accepted set-up.
            EXPECT_EQ(sc.overrides, 0);
            sc.chan->vt->free(sc.chan);
            // Cleared so that TearDown does not free the channel a second time.
            sc.chan = nullptr;
        }
    }
}

TEST_F(X11Channel, LongReasonIsCutToItsLengthByte)
{
    open();
    std::string name(300, 'N');
    send(client_setup('B', name, ""));
    // 25 + 36 + 300 + 2 = 363 bytes, so the cut at 255 keeps 194 of the Ns and loses the closing
    // quote and the newline.
    std::string text = "Vantu Larimon X11 proxy: Unsupported authorisation protocol '" + name + "'\n";
    EXPECT_EQ(sc.out, failure_reply('B', text.substr(0, 255)));
}

#if !defined(_WIN32)

// A TCP display on loopback that the test reads and writes itself.
struct TcpDisplay {
    // Descriptors, with -1 for none; number is the display number, whose port is 6000 + number.
    int listener = -1, conn = -1, number = -1;
    bool open()
    {
        // Takes the first free port from 6150 to 6199, so a display or another test on one of them
        // does no harm.
        for (int n = 150; n < 200; n++) {
            listener = socket(AF_INET, SOCK_STREAM, 0);
            int one = 1;
            // Lets a port be bound again while old connections to it are still in TIME_WAIT.
            setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in sa = {};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(6000 + n));
            sa.sin_addr.s_addr = htonl(LOOPBACK);
            if (bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
                listen(listener, 1) == 0) {
                number = n;
                return true;
            }
            close(listener);
        }
        return false;
    }
    ~TcpDisplay()
    {
        if (conn >= 0)
            close(conn);
        if (listener >= 0)
            close(listener);
    }
    // Runs the engine's loop until want bytes came, accepting the connection first.
    std::string read(size_t want)
    {
        std::string got;
        // The bound makes lost data end in a short string and a failed comparison instead of a
        // hang.
        for (int i = 0; i < 400 && got.size() < want; i++) {
            // Both ends share this thread, so the engine must get a turn each round to connect and
            // write; the poll below is short for the same reason.
            posix_net_run(5);
            int fd = conn >= 0 ? conn : listener;
            pollfd p = {.fd = fd, .events = POLLIN, .revents = 0};
            if (poll(&p, 1, 5) <= 0)
                continue;
            if (conn < 0) {
                conn = accept(listener, nullptr, nullptr);
                continue;
            }
            char buf[4096];
            // The :: is needed because this member function is also called read.
            ssize_t n = ::read(conn, buf, sizeof buf);
            if (n <= 0)
                break;
            // May take more than want, so that surplus bytes show up in the caller's comparison.
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
};

struct X11Display : X11Channel {
    TcpDisplay display;
    Conf *conf = nullptr;
    // Differs from the fake cookie, so the test can tell which of the two reached the display.
    const std::string real_cookie = std::string("0123456789abcdef", 16);
    void SetUp() override
    {
        X11Channel::SetUp();
        conf = conf_new();
        load_open_settings(nullptr, conf);
        sc.conf = conf;
    }
    void TearDown() override
    {
        // The channel goes first, as sc still points to conf.
        X11Channel::TearDown();
        conf_destroy(conf);
    }
    // The fake MIT authorisation stands for a display on port 6000 + number with its own cookie.
    void attach_display(int number)
    {
        char *err = nullptr;
        std::string name = "127.0.0.1:" + std::to_string(number);
        X11DisplayInfo *disp = x11_setup_display(name.c_str(), conf, &err);
        ASSERT_NE(disp, nullptr) << err;
        // Replaces whatever authorisation x11_setup_display chose, so the result does not depend
        // on the machine's own X set-up.
        disp->auth_kind = X11_MIT;
        disp->auth_data = mem_new_array<unsigned char>(16);
        std::memcpy(disp->auth_data, real_cookie.data(), 16);
        disp->auth_data_len = 16;
        // Must be set before a set-up is accepted: the channel is given only the tree, so the
        // matched authorisation is what leads it to the display.
        mit->disp = disp;
    }
};

TEST_F(X11Display, AcceptedSetupReachesTheDisplayWithItsOwnCookie)
{
    ASSERT_TRUE(display.open());
    attach_display(display.number);
    // With sharing possible the window stays at 128 until the set-up is accepted.
    open("127.0.0.1", 6010, true);
    EXPECT_EQ(sc.chan->initial_fixed_window_size, 128u);
    std::string setup = client_setup('l', "MIT-MAGIC-COOKIE-1", mit_data(mit));
    // Stops one byte short, so 47 of the 48 bytes are in and nothing may be decided yet.
    for (size_t i = 0; i + 1 < setup.size(); i++)
        send(setup.substr(i, 1));
    EXPECT_EQ(sc.overrides, 0);
    // The last set-up byte comes together with the first client data, which must be passed on
    // behind the set-up and not dropped.
    send(setup.substr(setup.size() - 1) + "request");
    EXPECT_EQ(sc.overrides, 1);
    EXPECT_EQ(sc.chan->initial_fixed_window_size, 0u);
    // Only the 16 cookie bytes change; byte order, name and lengths are the client's.
    std::string want = client_setup('l', "MIT-MAGIC-COOKIE-1", real_cookie) + "request";
    EXPECT_EQ(display.read(want.size()), want);
    // The display's answer goes to the channel.
    ASSERT_EQ(::write(display.conn, "reply", 5), 5);
    for (int i = 0; i < 100 && sc.out.size() < 5; i++)
        posix_net_run(5);
    EXPECT_EQ(sc.out, "reply");
    // The display's EOF becomes the channel's.
    shutdown(display.conn, SHUT_WR);
    for (int i = 0; i < 100 && sc.eofs == 0; i++)
        posix_net_run(5);
    EXPECT_EQ(sc.eofs, 1);
    EXPECT_EQ(sc.closes, 0);
}

TEST_F(X11Display, RefusedDisplayConnectionIsRejectedToTheClient)
{
    ASSERT_TRUE(display.open());
    int number = display.number;
    // A port that was just bound and is now closed has no listener, so the connection is refused
    // at once.
    close(display.listener);
    display.listener = -1;
    attach_display(number);
    open();
    send(client_setup('B', "MIT-MAGIC-COOKIE-1", mit_data(mit)));
    // The cookie is right, so the failure appears only when the engine's loop reports the
    // connection attempt.
    for (int i = 0; i < 200 && sc.closes == 0; i++)
        posix_net_run(5);
    EXPECT_EQ(sc.closes, 1);
    std::string text = "Vantu Larimon X11 proxy: unable to connect to forwarded X server: " +
                       sc.close_error + "\n";
    EXPECT_EQ(sc.out, failure_reply('B', text));
    // The system words the error, so only the word "refused" is looked for.
    EXPECT_NE(sc.close_error.find("refused"), std::string::npos) << sc.close_error;
}

#endif

}  // namespace
