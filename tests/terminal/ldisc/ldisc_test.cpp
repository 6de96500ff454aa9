/*
 * Checks how the line discipline links itself to a terminal and back end, and how it tells typed,
 * generated and dedicated-key input apart. Each fixture test calls make first, feeds input through
 * one of three small senders, then compares the bytes and special codes the fake back end
 * recorded. The last test builds its objects by hand, because it needs a line discipline with no
 * terminal.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ldisc/ldisc.h"
#include "tests/terminal/ldisc/ldisc_fixture.h"
#include "utils/callback.h"
#include "utils/conf.h"

namespace {

using Specials = std::vector<std::pair<int, int>>;

// Loops because a callback may queue another; it returns once none is left to run.
void run_callbacks()
{
    while (run_toplevel_callback()) {
    }
}

class LdiscTest : public ::testing::Test {
  protected:
    ConfPtr conf{conf_new()};
    LdiscTerminal lt;
    // Initialised from lt, so lt has to be declared before it.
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
        // Freed while the terminal, back end and seat still exist, then the queue is drained so
        // that no callback reaches the next test.
        if (ld)
            ldisc_free(ld);
        run_callbacks();
    }
    void typed(const std::string &s) { ldisc_send(ld, s.data(), static_cast<ptrdiff_t>(s.size()), true); }
    void generated(const std::string &s) { ldisc_send(ld, s.data(), static_cast<ptrdiff_t>(s.size()), false); }
    // A length of -1 in place of a byte count marks a dedicated key, so the string must end with a
    // null byte.
    void dedicated(const char *s) { ldisc_send(ld, s, -1, true); }
};

TEST_F(LdiscTest, CreateAndFreeLinkTerminalAndBackend)
{
    make(1, 1, 1);
    EXPECT_EQ(term->ldisc, ldisc_term_side(ld));
    EXPECT_EQ(be.ldisc, ld);
    ldisc_check_sendok(ld);  // a queued callback that must not outlive the line discipline
    ldisc_free(ld);
    // Keeps TearDown from freeing it a second time.
    ld = nullptr;
    EXPECT_EQ(term->ldisc, nullptr);
    EXPECT_EQ(be.ldisc, nullptr);
    EXPECT_FALSE(toplevel_callback_pending());
}

// Interactive input, even empty, is a key press: it cancels a paste in progress.
TEST_F(LdiscTest, EmptyInputOnlyNotesAKey)
{
    make(1, 1, 1);
    // Long enough that the paste is still in progress when the first check looks at paste_buffer.
    std::u16string text(300, u'a');
    term_paste(term, text.data(), text.size());
    generated("");
    EXPECT_NE(term->paste_buffer, nullptr);
    typed("");
    EXPECT_EQ(term->paste_buffer, nullptr);
    // The typed input ended the first paste, so the dedicated key needs a new one to cancel.
    term_paste(term, text.data(), text.size());
    dedicated("");
    EXPECT_EQ(term->paste_buffer, nullptr);
    EXPECT_EQ(be.sent, "");
    EXPECT_TRUE(be.specials.empty());
}

TEST_F(LdiscTest, KindsStayApartAcrossRuns)
{
    make(1, 1, 1, true, true);
    typed("a\x08");
    dedicated("\x08");
    typed("\r");
    dedicated("\r");
    // The typed 0x08 and return go out as bytes, while the same two as dedicated keys become
    // specials 6 and 14.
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
    // The statement runs in a child process, so ld is still intact here and has to be freed.
    EXPECT_DEATH(ldisc_send(ld, "a", 1, true), "ldisc->term");
    ldisc_free(ld);
}
#endif

}  // namespace
