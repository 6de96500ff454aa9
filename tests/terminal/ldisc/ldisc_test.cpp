#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ldisc.h"
#include "tests/terminal/ldisc/fakes.h"
#include "utils/callback.h"
#include "utils/conf.h"

namespace {

using Specials = std::vector<std::pair<int, int>>;

void run_callbacks()
{
    while (run_toplevel_callback()) {
    }
}

class LdiscTest : public ::testing::Test {
  protected:
    ConfPtr conf{conf_new()};
    Terminal term;
    Backend be;
    FakeSeat seat;
    Ldisc *ld = nullptr;

    // protocol: 0 raw, 1 Telnet; echo and edit: 0 on, 1 off, 2 automatic.
    void make(int protocol, int echo, int edit, bool telnet_key = false, bool telnet_ret = false)
    {
        conf_set_int(conf.get(), CONF_Protocol, protocol);
        conf_set_int(conf.get(), CONF_LocalEcho, echo);
        conf_set_int(conf.get(), CONF_LocalEdit, edit);
        conf_set_bool(conf.get(), CONF_TelnetKey, telnet_key);
        conf_set_bool(conf.get(), CONF_TelnetRet, telnet_ret);
        ld = ldisc_create(conf.get(), &term, &be, &seat.seat);
    }
    void TearDown() override
    {
        if (ld)
            ldisc_free(ld);
        run_callbacks();
    }
    void typed(const std::string &s) { ldisc_send(ld, s.data(), static_cast<ptrdiff_t>(s.size()), true); }
    void generated(const std::string &s) { ldisc_send(ld, s.data(), static_cast<ptrdiff_t>(s.size()), false); }
    void dedicated(const char *s) { ldisc_send(ld, s, -1, true); }
};

TEST_F(LdiscTest, CreateAndFreeLinkTerminalAndBackend)
{
    make(1, 1, 1);
    EXPECT_EQ(term.ldisc, ld);
    EXPECT_EQ(be.ldisc, ld);
    ldisc_check_sendok(ld);  // a queued callback that must not outlive the line discipline
    ldisc_free(ld);
    ld = nullptr;
    EXPECT_EQ(term.ldisc, nullptr);
    EXPECT_EQ(be.ldisc, nullptr);
    EXPECT_FALSE(toplevel_callback_pending());
}

TEST_F(LdiscTest, EmptyInputOnlyNotesAKey)
{
    make(1, 1, 1);
    typed("");
    EXPECT_EQ(term.key_events, 1);
    generated("");
    dedicated("");
    EXPECT_EQ(term.key_events, 2);
    EXPECT_EQ(be.sent, "");
    EXPECT_TRUE(be.specials.empty());
}

struct TelnetCase {
    bool telnet_key, telnet_ret;
    const char *input;
    int kind;  // 0 typed, 1 dedicated, 2 generated
    const char *sent;
    Specials specials;
};

const TelnetCase telnet_cases[] = {
    {true, false, "\x08", 1, "", {{6, 0}}},
    {true, false, "\x7f", 1, "", {{6, 0}}},
    {true, false, "\x03", 1, "", {{11, 0}}},
    {true, false, "\x1a", 1, "", {{12, 0}}},
    {true, false, "\x08", 0, "\x08", {}},     // Control-H typed as a character
    {true, false, "\x03", 0, "\x03", {}},     // typed Control-C is never a special
    {true, false, "\x03", 2, "\x03", {}},
    {false, false, "\x08", 1, "\x08", {}},
    {false, false, "\x03\x1a", 1, "\x03\x1a", {}},
    {false, true, "\r", 1, "", {{14, 0}}},
    {false, false, "\r", 1, "\r", {}},
    {false, true, "\r", 0, "\r", {}},
    {false, true, "\r", 2, "\r", {}},
    {true, true, "a\x08" "b\r", 1, "ab", {{6, 0}, {14, 0}}},
};

class LdiscTelnet : public LdiscTest, public ::testing::WithParamInterface<TelnetCase> {};

TEST_P(LdiscTelnet, DedicatedKeysBecomeSpecials)
{
    const TelnetCase &c = GetParam();
    make(1, 1, 1, c.telnet_key, c.telnet_ret);
    if (c.kind == 0)
        typed(c.input);
    else if (c.kind == 1)
        dedicated(c.input);
    else
        generated(c.input);
    EXPECT_EQ(be.sent, c.sent);
    EXPECT_EQ(be.specials, c.specials);
}

INSTANTIATE_TEST_SUITE_P(Cases, LdiscTelnet, ::testing::ValuesIn(telnet_cases));

TEST_F(LdiscTest, DedicatedKeysOnRawAreBytes)
{
    make(0, 1, 1, true, true);
    dedicated("\x08\r");
    EXPECT_EQ(be.sent, "\x08\r");
    EXPECT_TRUE(be.specials.empty());
}

TEST_F(LdiscTest, LocalEchoWithoutEditing)
{
    make(1, 0, 1);
    typed("ab");
    EXPECT_EQ(seat.output, "ab");
    EXPECT_EQ(be.sent, "ab");
}

TEST_F(LdiscTest, LocalEditingSendsAtTheEndOfTheLine)
{
    make(1, 0, 0);
    typed("ls");
    EXPECT_EQ(be.sent, "");
    EXPECT_EQ(seat.output, "ls");
    dedicated("\r");
    EXPECT_EQ(be.sent, "ls\r");
    EXPECT_EQ(seat.output, "ls\r\n");
}

TEST_F(LdiscTest, LocalEditingWithoutEchoShowsNothing)
{
    make(1, 1, 0, false, true);
    typed("ls");
    dedicated("\r");
    EXPECT_EQ(seat.output, "");
    EXPECT_EQ(be.sent, "ls");
    EXPECT_EQ(be.specials, (Specials{{14, 0}}));
}

TEST_F(LdiscTest, TelnetKeyboardFlagsReachTheEditor)
{
    make(1, 1, 0, true);
    typed("ab\x03");
    EXPECT_EQ(be.specials, (Specials{{7, 0}, {11, 0}}));
    EXPECT_EQ(be.sent, "");
}

TEST_F(LdiscTest, AutomaticModesAskTheBackend)
{
    be.option[0] = true;
    be.option[1] = true;
    make(1, 2, 2);
    ldisc_update_echo_edit(ld);
    EXPECT_TRUE(seat.echo);
    EXPECT_TRUE(seat.edit);
    typed("abc");
    EXPECT_EQ(be.sent, "");
    // Editing switched off with a half-typed line: it is sent at once.
    be.option[0] = false;
    be.option[1] = false;
    ldisc_update_echo_edit(ld);
    EXPECT_FALSE(seat.echo);
    EXPECT_FALSE(seat.edit);
    EXPECT_EQ(be.sent, "abc");
    typed("d");
    EXPECT_EQ(be.sent, "abcd");
    EXPECT_EQ(seat.output, "abc");
}

TEST_F(LdiscTest, ReconfigurationRereadsTheSettings)
{
    make(1, 1, 1);
    conf_set_int(conf.get(), CONF_LocalEdit, 0);
    ldisc_configure(ld, conf.get());
    typed("x");
    EXPECT_EQ(be.sent, "");
    dedicated("\r");
    EXPECT_EQ(be.sent, "x\r");
}

TEST_F(LdiscTest, InputIsHeldWhileTheBackendCannotSend)
{
    be.sendok = false;
    make(1, 1, 1, true, true);
    typed("ab\x03");
    dedicated("\x03");
    generated("\r");
    dedicated("\r");
    EXPECT_EQ(be.sent, "");
    EXPECT_TRUE(be.specials.empty());
    run_callbacks();
    EXPECT_EQ(be.sent, "");

    be.sendok = true;
    ldisc_check_sendok(ld);
    EXPECT_EQ(be.sent, "");  // delivered from the event loop
    run_callbacks();
    EXPECT_EQ(be.sent, "ab\x03\r");
    EXPECT_EQ(be.specials, (Specials{{11, 0}, {14, 0}}));
}

TEST_F(LdiscTest, RawLocalEditingEndsLinesWithCrLf)
{
    make(0, 1, 0);
    typed("ab");
    dedicated("\r");
    EXPECT_EQ(be.sent, "ab\r\n");
    typed("c\rd");
    EXPECT_EQ(be.sent, "ab\r\n");
    typed("\r\n");
    EXPECT_EQ(be.sent, "ab\r\nc\rd\r\n");
}

// Control-D on an empty line half-closes a raw connection; later typing must not reach the
// closed direction (the fake back end stops the program as the socket would).
TEST_F(LdiscTest, RawInputAfterEndOfFileIsDroppedWithAMessage)
{
    be.half_closes = true;
    make(0, 0, 0);
    typed("\x04");
    EXPECT_EQ(be.specials, (Specials{{1, 0}}));
    typed("ls");
    dedicated("\r");
    typed("more\x04");
    dedicated("\x08");
    generated("answer\r");
    EXPECT_EQ(be.sent, "");
    EXPECT_EQ(be.specials.size(), 1u);
    ASSERT_EQ(seat.nonfatal.size(), 1u);
    EXPECT_NE(seat.nonfatal[0].find("dropped"), std::string::npos);
    EXPECT_EQ(seat.output, "");  // nothing echoed as if it were sent
}

TEST_F(LdiscTest, TelnetEndOfFileKeepsTheConnectionOpen)
{
    make(1, 1, 0);
    typed("\x04" "ls");
    dedicated("\r");
    EXPECT_EQ(be.specials, (Specials{{1, 0}}));
    EXPECT_EQ(be.sent, "ls\r");
    EXPECT_TRUE(seat.nonfatal.empty());
}

TEST_F(LdiscTest, KindsStayApartAcrossRuns)
{
    make(1, 1, 1, true, true);
    typed("a\x08");
    dedicated("\x08");
    typed("\r");
    dedicated("\r");
    EXPECT_EQ(be.sent, "a\x08\r");
    EXPECT_EQ(be.specials, (Specials{{6, 0}, {14, 0}}));
}

#ifndef _WIN32
TEST(LdiscDeathTest, SendWithoutTerminalStops)
{
    ConfPtr conf(conf_new());
    conf_set_int(conf.get(), CONF_Protocol, 1);
    conf_set_int(conf.get(), CONF_LocalEcho, 1);
    conf_set_int(conf.get(), CONF_LocalEdit, 1);
    conf_set_bool(conf.get(), CONF_TelnetKey, false);
    conf_set_bool(conf.get(), CONF_TelnetRet, false);
    Backend be;
    FakeSeat seat;
    Ldisc *ld = ldisc_create(conf.get(), nullptr, &be, &seat.seat);
    EXPECT_DEATH(ldisc_send(ld, "a", 1, true), "ldisc->term");
    ldisc_free(ld);
}
#endif

}  // namespace
