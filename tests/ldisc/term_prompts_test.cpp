/*
 * Runs username and password prompts in a real terminal and checks who receives the keyboard.
 * While a prompt is shown, input given to the line discipline becomes its answer; before and
 * after, the same input goes to the fake back end. term_get_userpass_input is called once to show
 * the prompts and again for the outcome, with a queued callback in between to say that it is
 * ready. The tests cover answers, aborts, input that runs past the answer, and prompts freed or
 * discarded while still on the screen.
 */
#include <gtest/gtest.h>

#include <string>

#include "ldisc/ldisc.h"
#include "terminal/term_prompts.h"
#include "tests/ldisc/ldisc_fixture.h"
#include "utils/callback.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/str.h"

namespace {

void run_callbacks()
{
    // Loops until the queue is empty, because a callback may queue another one.
    while (run_toplevel_callback()) {
    }
}

class TermPromptTest : public ::testing::Test {
  protected:
    ConfPtr conf{conf_new()};
    LdiscTerminal lt;
    Terminal *term = lt.h.term;
    FakeBackend be;
    FakeSeat seat;
    Ldisc *ld = nullptr;
    Prompts *p = nullptr;
    int callbacks = 0;

    void SetUp() override
    {
        // Telnet with local echo and editing off: outside a prompt, typed bytes reach be.sent at
        // once, so be.sent shows whether a prompt took them.
        conf_set_int(conf.get(), CONF_Protocol, 1);
        conf_set_int(conf.get(), CONF_LocalEcho, 1);
        conf_set_int(conf.get(), CONF_LocalEdit, 1);
        conf_set_bool(conf.get(), CONF_TelnetKey, false);
        conf_set_bool(conf.get(), CONF_TelnetRet, false);
        ld = ldisc_create(conf.get(), term, &be, &seat.seat);
        p = new_prompts();
    }
    void TearDown() override
    {
        // The prompts go while the terminal and line discipline still exist, since freeing prompts
        // that are on the screen calls back into the terminal. The queue is then emptied because
        // it outlives the fixture.
        prompts_free(p);
        if (ld)
            ldisc_free(ld);
        run_callbacks();
        // This switch is global to the process, so a test that turns it on must not leave it on
        // for the next one.
        legacy_charset_handling = false;
    }
    Prompts *new_prompts()
    {
        Prompts *np = prompts_new();
        // The context is the fixture's counter, so callbacks from every set of prompts made here
        // add up in the same place.
        np->callback = [](void *ctx) { (*static_cast<int *>(ctx))++; };
        np->callback_ctx = &callbacks;
        return np;
    }
    void typed(const std::string &s) { ldisc_send(ld, s.data(), static_cast<ptrdiff_t>(s.size()), true); }
    void generated(const std::string &s) { ldisc_send(ld, s.data(), static_cast<ptrdiff_t>(s.size()), false); }
    std::string result(size_t i) { return prompt_result_text(p->prompts[i]); }
};

TEST_F(TermPromptTest, AnswersTwoPromptsInTurn)
{
    prompts_add(p, str_dup("login as: "), true);
    prompts_add(p, str_dup("Password: "), false);
    // The call does not wait: it prints the first prompt and returns, and the answer arrives
    // through later input.
    EXPECT_EQ(term_get_userpass_input(term, p).kind, SPRK_PENDING);
    EXPECT_EQ(shown(term), "login as: ");
    typed("fred");
    // A length of -1 marks a dedicated key given as a null-terminated string, here Enter.
    ldisc_send(ld, "\r", -1, true);
    EXPECT_EQ(shown(term), "login as: fred\nPassword: ");
    typed("s3cret");
    EXPECT_EQ(shown(term), "login as: fred\nPassword: ");  // a password is not echoed
    ldisc_send(ld, "\r", -1, true);
    // The blank after "Password:" is gone only because shown() trims the rows above the cursor;
    // the prompt itself has not changed.
    EXPECT_EQ(shown(term), "login as: fred\nPassword:\n");
    EXPECT_EQ(result(0), "fred");
    EXPECT_EQ(result(1), "s3cret");
    EXPECT_EQ(be.sent, "");
    EXPECT_EQ(term->userpass_state, nullptr);

    // Completion is only queued when the last answer ends, so the owner is told from the event
    // loop and not from inside ldisc_send.
    EXPECT_EQ(callbacks, 0);
    run_callbacks();
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(term_get_userpass_input(term, p).kind, SPRK_ANSWERED);
    // The keyboard belongs to the connection again.
    typed("x");
    EXPECT_EQ(be.sent, "x");
}

TEST_F(TermPromptTest, NameAndInstructionTexts)
{
    p->name = str_dup("SSH server authentication");
    p->show_name = true;
    p->instruction = str_dup("Answer the question");
    prompts_add(p, str_dup("Q: "), true);
    term_get_userpass_input(term, p);
    // Neither text ends in a newline, so the terminal adds one after each.
    EXPECT_EQ(shown(term), "SSH server authentication\nAnswer the question\nQ: ");
}

TEST_F(TermPromptTest, HiddenNameAndInstructionEndingInNewline)
{
    p->name = str_dup("hidden");
    p->show_name = false;
    p->instruction = str_dup("Line one\n");
    prompts_add(p, str_dup("Q: "), true);
    term_get_userpass_input(term, p);
    // The instruction's own newline is not doubled. "Line one" is eight columns wide, which is
    // where the eight blanks before "Q: " come from.
    EXPECT_EQ(shown(term), "Line one\n        Q: ");  // a bare LF keeps the column
}

class TermPromptAbort : public TermPromptTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(TermPromptAbort, ControlKeysAbort)
{
    prompts_add(p, str_dup("Password: "), false);
    term_get_userpass_input(term, p);
    // In a prompt Control-D aborts even after text, as the "ab\x04" case shows, whereas the plain
    // editor would send the text.
    typed(GetParam());
    EXPECT_EQ(term->userpass_state, nullptr);
    run_callbacks();
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(term_get_userpass_input(term, p).kind, SPRK_USER_ABORT);
}

INSTANTIATE_TEST_SUITE_P(Keys, TermPromptAbort, ::testing::Values("\x03", "ab\x04", "\x04"));

TEST_F(TermPromptTest, EscapeErasesTheAnswer)
{
    prompts_add(p, str_dup("Name: "), true);
    term_get_userpass_input(term, p);
    // Escape drops "abc", leaving "d". The literal is split because "d" is a hex digit and would
    // otherwise extend the escape.
    typed("abc\x1b" "d\r");
    EXPECT_EQ(result(0), "d");
}

TEST_F(TermPromptTest, WithoutLineDisciplineTheSoftwareGivesUp)
{
    ldisc_free(ld);
    // Cleared so that TearDown does not free the line discipline a second time.
    ld = nullptr;
    prompts_add(p, str_dup("Password: "), false);
    SeatPromptResult spr = term_get_userpass_input(term, p);
    EXPECT_EQ(spr.kind, SPRK_SW_ABORT);
    char *text = prompt_result_error_text(spr);
    EXPECT_STREQ(text, "Terminal not prepared for interactive prompts");
    mem_free(text);
    run_callbacks();
    // The callback is queued even though the call had already returned the failure.
    EXPECT_EQ(callbacks, 1);
}

TEST_F(TermPromptTest, PastedAnswerAndCommandAreSplit)
{
    prompts_add(p, str_dup("Password: "), false);
    term_get_userpass_input(term, p);
    // Generated input can answer a prompt too. The chunk is divided at the first CR: "secret" is
    // the answer, and the rest goes to the connection because no prompt is left to take it.
    generated("secret\rls -l\r");
    EXPECT_EQ(result(0), "secret");
    EXPECT_EQ(be.sent, "ls -l\r");
}

TEST_F(TermPromptTest, TypeAheadWhileTheBackendCannotSend)
{
    // A back end that cannot send holds up only its own input. The prompt still takes "pw", while
    // "cmd\r" waits until ldisc_check_sendok queues its delivery and the event loop runs it.
    be.sendok = false;
    prompts_add(p, str_dup("Password: "), false);
    term_get_userpass_input(term, p);
    generated("pw\rcmd\r");
    EXPECT_EQ(result(0), "pw");
    EXPECT_EQ(be.sent, "");
    be.sendok = true;
    ldisc_check_sendok(ld);
    run_callbacks();
    EXPECT_EQ(be.sent, "cmd\r");
}

TEST_F(TermPromptTest, Utf8AnswersFollowTheProcessSwitch)
{
    p->wants_utf8 = true;
    prompts_add(p, str_dup("Q: "), true);
    term_get_userpass_input(term, p);
    EXPECT_TRUE(term->prompt_utf8);
    typed("\xc3\xa9\r");
    EXPECT_EQ(result(0), "\xc3\xa9");
    run_callbacks();

    legacy_charset_handling = true;
    Prompts *q = new_prompts();
    q->wants_utf8 = true;
    prompts_add(q, str_dup("Q: "), true);
    term_get_userpass_input(term, q);
    // The process switch wins over wants_utf8, which is set for this prompt as well.
    EXPECT_FALSE(term->prompt_utf8);
    // TearDown frees only p, so this second set has to be freed here, while it is still on the
    // screen.
    prompts_free(q);
}

// The owner frees the prompts while the terminal still shows them: the terminal lets go, the
// keyboard returns to the connection, and a new prompt can start.
TEST_F(TermPromptTest, PromptsFreedWhileShownAreDropped)
{
    prompts_add(p, str_dup("Proxy password: "), false);
    term_get_userpass_input(term, p);
    typed("half");
    prompts_free(p);
    p = nullptr;
    EXPECT_EQ(term->userpass_state, nullptr);
    typed("x");
    // The unfinished "half" is thrown away with the prompts and never reaches the connection.
    EXPECT_EQ(be.sent, "x");

    p = new_prompts();
    prompts_add(p, str_dup("Password: "), false);
    EXPECT_EQ(term_get_userpass_input(term, p).kind, SPRK_PENDING);
    typed("pw\r");
    EXPECT_EQ(result(0), "pw");
    run_callbacks();
    // Only the second set counts: prompts freed before they were answered do not run their
    // callback.
    EXPECT_EQ(callbacks, 1);
}

TEST_F(TermPromptTest, PromptsFreedAfterTheAnswerNeedNoRelease)
{
    prompts_add(p, str_dup("Q: "), true);
    term_get_userpass_input(term, p);
    typed("a\r");
    // Once answered, the prompts no longer point to the terminal, so freeing them later has
    // nothing to release.
    EXPECT_EQ(p->seat_state, nullptr);
    EXPECT_EQ(p->seat_release, nullptr);
}

TEST_F(TermPromptTest, DiscardOnANewBackend)
{
    prompts_add(p, str_dup("Q: "), true);
    term_get_userpass_input(term, p);
    term_prompt_discard(term);
    EXPECT_EQ(term->userpass_state, nullptr);
    // Discarding breaks the link from both sides but does not free the prompts, which TearDown
    // still owns.
    EXPECT_EQ(p->seat_state, nullptr);
    typed("y");
    EXPECT_EQ(be.sent, "y");
}

TEST_F(TermPromptTest, EmptyPromptListIsAnsweredAtOnce)
{
    // Even with nothing to ask, the first call reports pending and the result follows the usual
    // route, so callers need no special case.
    EXPECT_EQ(term_get_userpass_input(term, p).kind, SPRK_PENDING);
    run_callbacks();
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(term_get_userpass_input(term, p).kind, SPRK_ANSWERED);
}

}  // namespace
