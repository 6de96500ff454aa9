#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ldisc/ldisc.h"
#include "tests/ldisc/ldisc_fixture.h"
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
    LdiscTerminal lt;
    Terminal *term = lt.h.term;
    FakeBackend be;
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
        ld = ldisc_create(conf.get(), term, &be, &seat.seat);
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
    EXPECT_EQ(term->ldisc, ldisc_term_side(ld));
    EXPECT_EQ(be.ldisc, ld);
    ldisc_check_sendok(ld);  // a queued callback that must not outlive the line discipline
    ldisc_free(ld);
    ld = nullptr;
    EXPECT_EQ(term->ldisc, nullptr);
    EXPECT_EQ(be.ldisc, nullptr);
    EXPECT_FALSE(toplevel_callback_pending());
}

// Interactive input, even empty, is a key press: it cancels a paste in progress.
TEST_F(LdiscTest, EmptyInputOnlyNotesAKey)
{
    make(1, 1, 1);
    std::u16string text(300, u'a');
    term_paste(term, text.data(), text.size());
    generated("");
    EXPECT_NE(term->paste_buffer, nullptr);
    typed("");
    EXPECT_EQ(term->paste_buffer, nullptr);
    term_paste(term, text.data(), text.size());
    dedicated("");
    EXPECT_EQ(term->paste_buffer, nullptr);
    EXPECT_EQ(be.sent, "");
    EXPECT_TRUE(be.specials.empty());
}

enum InputKind { TYPED, DEDICATED, GENERATED };

struct TelnetCase {
    bool telnet_key, telnet_ret;
    const char *input;
    InputKind kind;
    const char *sent;
    Specials specials;
};

const TelnetCase telnet_cases[] = {
    {true, false, "\x08", DEDICATED, "", {{6, 0}}},
    {true, false, "\x7f", DEDICATED, "", {{6, 0}}},
    {true, false, "\x03", DEDICATED, "", {{11, 0}}},
    {true, false, "\x1a", DEDICATED, "", {{12, 0}}},
    {true, false, "\x08", TYPED, "\x08", {}},  // Control-H typed as a character
    {true, false, "\x03", TYPED, "\x03", {}},  // typed Control-C is never a special
    {true, false, "\x03", GENERATED, "\x03", {}},
    {false, false, "\x08", DEDICATED, "\x08", {}},
    {false, false, "\x03\x1a", DEDICATED, "\x03\x1a", {}},
    {false, true, "\r", DEDICATED, "", {{14, 0}}},
    {false, false, "\r", DEDICATED, "\r", {}},
    {false, true, "\r", TYPED, "\r", {}},
    {false, true, "\r", GENERATED, "\r", {}},
    {true, true, "a\x08" "b\r", DEDICATED, "ab", {{6, 0}, {14, 0}}},
};

class LdiscTelnet : public LdiscTest, public ::testing::WithParamInterface<TelnetCase> {};

// Telnet with editing off: the dedicated keys become specials by the keyboard settings.
TEST_P(LdiscTelnet, DedicatedKeysBecomeSpecials)
{
    const TelnetCase &c = GetParam();
    make(1, 1, 1, c.telnet_key, c.telnet_ret);
    if (c.kind == TYPED)
        typed(c.input);
    else if (c.kind == DEDICATED)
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
    dedicated("\x08\r\x03\x1a");
    EXPECT_EQ(be.sent, "\x08\r\x03\x1a");
    EXPECT_TRUE(be.specials.empty());
}

// "ls" typed, then Enter, on Telnet: what the back end has before and after Enter, and what
// the seat was given to show.
struct EchoEditCase {
    const char *name;
    int echo, edit;
    bool telnet_ret;
    const char *sent_before_enter;
    const char *sent;
    Specials specials;
    const char *echoed;
};

const EchoEditCase echo_edit_cases[] = {
    {"EchoWithoutEditing", 0, 1, false, "ls", "ls\r", {}, "ls\r"},
    {"EditingWithEcho", 0, 0, false, "", "ls\r", {}, "ls\r\n"},
    {"EditingWithoutEcho", 1, 0, true, "", "ls", {{14, 0}}, ""},
    {"NeitherEchoNorEditing", 1, 1, false, "ls", "ls\r", {}, ""},
};

class LdiscEchoEdit : public LdiscTest, public ::testing::WithParamInterface<EchoEditCase> {};

TEST_P(LdiscEchoEdit, LineReachesTheBackendAndTheSeat)
{
    const EchoEditCase &c = GetParam();
    make(1, c.echo, c.edit, false, c.telnet_ret);
    typed("ls");
    EXPECT_EQ(be.sent, c.sent_before_enter);
    dedicated("\r");
    EXPECT_EQ(be.sent, c.sent);
    EXPECT_EQ(be.specials, c.specials);
    EXPECT_EQ(seat.output, c.echoed);
}

INSTANTIATE_TEST_SUITE_P(Modes, LdiscEchoEdit, ::testing::ValuesIn(echo_edit_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The echo of local editing is what the window writes to the terminal: a correction leaves
// only the corrected line on the screen.
TEST_F(LdiscTest, LocalEditingEchoCorrectsTheScreen)
{
    make(1, 0, 0);
    typed("lx");
    dedicated("\x08");
    typed("s");
    dedicated("\r");
    EXPECT_EQ(be.sent, "ls\r");
    term_data(term, seat.output.data(), seat.output.size());
    EXPECT_EQ(term_row_text(term, 0), "ls");
    EXPECT_EQ(term->curs.y, 1);
    EXPECT_EQ(term->curs.x, 0);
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

    // Back to raw: the editor's line now ends with CR LF.
    conf_set_int(conf.get(), CONF_Protocol, 0);
    ldisc_configure(ld, conf.get());
    typed("y");
    dedicated("\r");
    EXPECT_EQ(be.sent, "x\ry\r\n");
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

// Without editing the same holds: the terminal's answers after the end of file are dropped too.
TEST_F(LdiscTest, RawAnswersAfterEndOfFileAreDropped)
{
    be.half_closes = true;
    make(0, 1, 1);
    term_data(term, "\x1b[c", 3);  // primary device attributes: the terminal answers
    std::string answer = be.sent;
    ASSERT_FALSE(answer.empty());
    // Control-D ends a line only with editing on; then editing goes off again.
    conf_set_int(conf.get(), CONF_LocalEdit, 0);
    ldisc_configure(ld, conf.get());
    typed("\x04");
    EXPECT_EQ(be.specials, (Specials{{1, 0}}));
    conf_set_int(conf.get(), CONF_LocalEdit, 1);
    ldisc_configure(ld, conf.get());
    term_data(term, "\x1b[c", 3);
    typed("x");
    EXPECT_EQ(be.sent, answer);
    EXPECT_EQ(seat.nonfatal.size(), 1u);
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
    FakeBackend be;
    FakeSeat seat;
    Ldisc *ld = ldisc_create(conf.get(), nullptr, &be, &seat.seat);
    EXPECT_DEATH(ldisc_send(ld, "a", 1, true), "ldisc->term");
    ldisc_free(ld);
}
#endif

}  // namespace
