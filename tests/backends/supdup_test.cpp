/*
 * Checks the SUPDUP back end from both sides: the bytes it writes to a fake socket and the
 * terminal output it hands to the recording seat. A test starts the back end and connects, which
 * sends the terminal description, then feeds in server bytes and compares the results. Tests of
 * display codes first go through greeted(), since the greeting and the location reply have to be
 * over before the output can be compared alone. Settings have to be in conf before connect().
 */
#include "backends/supdup.h"
#include "tests/backends/fixture.h"

namespace {

// Six 36-bit words, six bits a byte.
std::string words(std::initializer_list<uint64_t> ws)
{
    // The highest six bits go first, so 7 becomes five zero bytes and a 7.
    std::string s;
    for (uint64_t w : ws)
        for (int shift = 30; shift >= 0; shift -= 6)
            s.push_back(static_cast<char>((w >> shift) & 077));
    return s;
}

struct SupdupTest : BackendFixture {
    void connect()
    {
        ASSERT_TRUE(start(&supdup_backend));
        fake_connect(fs);
    }
    // Past the greeting, with the location sent and taken.
    void greeted()
    {
        connect();
        fake_receive(fs, "Hello\r\n\x88\x97");  // the greeting, then a code that shows nothing
        take();
        // Drops the UTF-8 switch and the greeting, so that later checks see just their own output.
        seat.output.clear();
    }
};

TEST_F(SupdupTest, SendsTheTerminalDescriptionAndSwitchesToUtf8)
{
    connect();
    EXPECT_EQ(fs->port, 95);
    EXPECT_TRUE(has_event("Looking up host \"server\""));
    // The first word is minus 5 in its upper 18 bits (2^36 - 5 * 2^18), for the five words that
    // follow. The width goes out as one less than the 80 columns, the height as it is.
    EXPECT_EQ(take(), words({0xFFFEC0000ull, 7, SUPDUP_TTYOPT_BASE, 24, 79, 1}));
    EXPECT_EQ(seat.output, "\x1b%G");
}

TEST_F(SupdupTest, OptionsAddTheirBits)
{
    conf_set_bool(conf, CONF_SUPDUPMoreProcessing, true);
    conf_set_bool(conf, CONF_SUPDUPScrolling, true);
    conf_set_int(conf, CONF_SUPDUPCharset, 1);
    conf_set_int(conf, CONF_TermWidth, 132);
    conf_set_int(conf, CONF_TermHeight, 50);
    connect();
    // The three settings add separate bits to the base options, and 132 columns become 131.
    EXPECT_EQ(take(), words({0xFFFEC0000ull, 7, SUPDUP_TTYOPT_BASE + 0x20000 + 0x1000000 + 0x30000000,
                             50, 131, 1}));
}

TEST_F(SupdupTest, GreetingIsShownThenLocationFollowsTheFirstByte)
{
    connect();
    take();
    fake_receive(fs, "Welcome\x88");
    EXPECT_EQ(seat.output, "\x1b%GWelcome");
    // The 0x88 that ends the greeting is not enough: the location waits for one more byte.
    EXPECT_EQ(take(), "");
    fake_receive(fs, "A");
    // The length is given so that the closing NUL is compared too: 2 code bytes, 12 of text and
    // the NUL make 15.
    EXPECT_EQ(take(), std::string("\xc0\xc2The Internet\0", 15));
    fake_receive(fs, "B");
    EXPECT_EQ(take(), "");
    EXPECT_EQ(seat.output, "\x1b%GWelcomeAB");
}

struct CodeCase {
    std::string in;
    std::string out;
};

TEST_F(SupdupTest, DisplayCodes)
{
    greeted();
    // Positions count from 0 on the wire and from 1 in the escape sequences, so row 3, column 4
    // becomes 4;5. Code 0200 takes four arguments and uses the last two.
    const CodeCase cases[] = {
        {bytes({0200, 0, 0, 5, 10}), "\x1b[6;11H"},
        {bytes({0201, 3, 4}), "\x1b[4;5H"},
        {bytes({0217, 0, 0}), "\x1b[1;1H"},
        {bytes({0202}), "\x1b[J"},
        {bytes({0203}), "\x1b[K"},
        {bytes({0204}), "\x1b[X"},
        {bytes({0207}), "\r\n\x1b[K"},
        {bytes({0211, 0212, 0213}), "\b\n\r"},
        {bytes({0215, 0177}), "\x7f"},
        {bytes({0216}), "\x1b[C"},
        {bytes({0220}), "\x1b[2J\x1b[H"},
        {bytes({0221}), "\a"},
        {bytes({0223, 3}), "\x1b[3L"},
        {bytes({0224, 2}), "\x1b[2M"},
        {bytes({0225, 1}), "\x1b[1@"},
        {bytes({0226, 4}), "\x1b[4P"},
        {bytes({0205, 0206, 0222, 0210, 0227, 0230, 0231, 0377}), ""},
        {bytes({'a', 7, 'b'}), "ab"},  // no character set: controls are dropped
    };
    for (const CodeCase &c : cases) {
        seat.output.clear();
        fake_receive(fs, c.in);
        EXPECT_EQ(seat.output, c.out) << testing::PrintToString(c.in);
    }
    // Arguments may arrive in later blocks.
    seat.output.clear();
    // Three of the five bytes come first, so the code and its arguments read so far must be kept
    // between blocks.
    fake_receive(fs, bytes({0200, 0, 0}));
    fake_receive(fs, bytes({1, 1}));
    EXPECT_EQ(seat.output, "\x1b[2;2H");
}

TEST_F(SupdupTest, CharacterSets)
{
    conf_set_int(conf, CONF_SUPDUPCharset, 2);
    greeted();
    // Nine bytes give eight characters: 9 shows nothing in this set, while set 1 turns it into a
    // gamma.
    fake_receive(fs, bytes({9, 24, 26, 27, 94, 125, 126, 2, 'x'}));
    EXPECT_EQ(seat.output, "_~\u2260\u2191\u25CA}\u03B1x");
}

TEST_F(SupdupTest, ItsCharacterSet)
{
    conf_set_int(conf, CONF_SUPDUPCharset, 1);
    greeted();
    // Even 0 and 127 are printable in this set, so a zero byte must not end the text.
    fake_receive(fs, bytes({0, 9, 31, 127, '~'}));
    EXPECT_EQ(seat.output, "\u00B7\u03B3\u2228\u222B~");
}

TEST_F(SupdupTest, CursorReportShowsEarlierOutputFirst)
{
    greeted();
    seat.cursor_x = 7;
    seat.cursor_y = 3;
    fake_receive(fs, "before" + bytes({0214}) + "after");
    EXPECT_EQ(seat.output, "beforeafter");
    // The reply gives the row before the column, both counted from 0.
    EXPECT_EQ(take(), bytes({034, 020, 3, 7}));
    seat.cursor_known = false;
    fake_receive(fs, bytes({0214}));
    // The seat still holds 7 and 3, but says they are not known, so zeros are sent.
    EXPECT_EQ(take(), bytes({034, 020, 0, 0}));
}

TEST_F(SupdupTest, SendDoublesControlBackslashAndStripsTheTopBit)
{
    greeted();
    // 0x1c is doubled because it introduces commands, as in the cursor report. 0xe1 without its
    // top bit is 0x61.
    backend_send(be, "a\x1c\xe1", 3);
    EXPECT_EQ(take(), "a\x1c\x1c\x61");
    // A new size after the connection is made sends nothing.
    backend_size(be, 100, 30);
    EXPECT_EQ(take(), "");
    EXPECT_FALSE(backend_ldisc_option_state(be, 1));
}

}  // namespace
