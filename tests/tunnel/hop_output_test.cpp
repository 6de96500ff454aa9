// The tool's output as the engine reads it: lines over chunks, their log levels, host-key
// blocks, confirmations of forwardings, prompts and their dialogs, remembered answers.
#include <gtest/gtest.h>

#include "tests/tunnel/engine_fixture.h"
#include "tunnel-manager/hop_runtime.h"
#include "tunnel-manager/tunnel_engine.h"

using namespace tunnel_test;

namespace {

// Plays the hop engine's part of a session against fake tools: tests build a tunnel, connect, push
// raw tool output in with feed and move the clock with advance. They then check what came out: log
// lines and levels, dialogs, bytes written to the tool, hop states and status texts. Answers wait
// in a queue and are used up one per dialog, so they have to be queued before the advance that
// opens the dialog. Dialogs and log lines pile up over a test, which is why tests that loop clear
// the log or count from a remembered size. The tool's input starts empty again with each new run
// of a hop.
const char HOSTKEY_QUESTION[] =
    "Store key in cache? (y/n, Return cancels connection, i for more info) ";
// Each line here is ended, while HOSTKEY_QUESTION has no line end, and that is what makes the
// question a prompt. The two "If you" lines open the question part, which the dialog's text leaves
// out.
const char NEW_KEY_BLOCK[] =
    "The host key is not cached for this server:\n"
    "  gw (port 22)\n"
    "You have no guarantee that the server is the computer you think it is.\n"
    "The server's ssh-ed25519 key fingerprint is:\n"
    "  ssh-ed25519 255 SHA256:4Q0bXq7mYwq8m0b8rH5bqYt1cH2tq0m3nGXvKXl0d3Q\n"
    "If you trust this host, enter \"y\" to add the key to Vantu's cache and carry on connecting.\n"
    "If you do not trust this host, press Return to abandon the connection.\n";

class OutputTest : public EngineTest {
protected:
    // Adds a hop on each call, so a test calling it in a loop has to free the hop and set the
    // count back to 0 first, or the new hop would not be number 0.
    void one_hop(bool reconnect = true)
    {
        t.auto_reconnect = reconnect;
        add_hop("gw", "gw.example");
        connect();
    }
};

TEST_F(OutputTest, LinesOverChunksAndLineEnds)
{
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    };
    // A line end may be split over chunks, as "\r" then "\n" in the first case. One "\r" before
    // "\n" belongs to the line end, so "a\r\r\n" keeps the other. Empty lines are not logged. The
    // "c" of the second case stays pending because the clock is not moved on.
    const Case cases[] = {
        {{"Connec", "ting to x\r", "\n"}, {"Connecting to x"}},
        {{"a\r\nb\nc"}, {"a", "b"}},
        {{"a\r\r\n"}, {"a\r"}},
        {{"\n\r\n", "x\n"}, {"x"}},
        {{"one\n", "two\r\nthree\n"}, {"one", "two", "three"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines[0]);
        one_hop();
        // Drops what connecting itself may have logged, so the comparison covers just the fed
        // lines.
        log.clear();
        for (const std::string &chunk : c.chunks)
            feed(0, chunk);
        std::vector<std::string> got;
        for (const LogLine &l : log)
            got.push_back(l.text);
        EXPECT_EQ(got, c.lines);
        tunnel_disconnect(e);
        t.hop_count = 0;
        hop_free(&t.hops[0]);
    }
}

TEST_F(OutputTest, LevelsAndLastError)
{
    // Matching is by case: "Connecting to" is notable, "connecting to" is plain detail.
    // Fingerprint lines are notable in both notations, the old hex pairs and SHA256.
    const std::pair<const char *, TunnelLogLevel> cases[] = {
        {"Looking up host \"gw\" for SSH connection", LOG_DETAIL},
        {"Connecting to 10.0.0.1 port 22", LOG_NOTABLE},
        {"Using username \"alice\".", LOG_NOTABLE},
        {"  ecdsa-sha2-nistp256 256 aa:bb", LOG_NOTABLE},
        {"key SHA256:abc", LOG_NOTABLE},
        {"Server refused our key", LOG_ERROR},
        {"WARNING: something", LOG_ERROR},
        {"FATAL ERROR: Network error: Connection timed out", LOG_ERROR},
        {"Remote debug message: hello", LOG_NOTABLE},
        {"connecting to lower case", LOG_DETAIL},
    };
    one_hop();
    log.clear();
    for (auto [line, level] : cases)
        feed(0, std::string(line) + "\n");
    // Has to stop the test on a mismatch, as the loop below uses the log's index for the cases
    // too.
    ASSERT_EQ(log.size(), std::size(cases));
    for (size_t i = 0; i < log.size(); i++) {
        EXPECT_EQ(log[i].text, cases[i].first);
        EXPECT_EQ(log[i].level, cases[i].second) << cases[i].first;
    }
    // The last error line that is not a warning.
    exit_hop(0);
    tunnel_disconnect(e);
    // With reconnecting off the hop stays failed, so its status keeps the reason. The later
    // WARNING line is logged as an error as well but must not replace the FATAL ERROR text.
    t.auto_reconnect = false;
    connect();
    feed(0, "FATAL ERROR: Network error: Connection timed out\nWARNING: later\n");
    exit_hop(0);
    EXPECT_EQ(status(0), "Failed: FATAL ERROR: Network error: Connection timed out");
}

TEST_F(OutputTest, HostKeyBlockCollectedAndAnswered)
{
    struct Case {
        HostkeyChoice choice;
        std::string sent, logged;
    };
    // "n" does not refuse the host key: the tool goes on without storing it, so it stands for
    // Once. Cancelling is the bare Return the question asks for.
    const Case cases[] = {
        {HostkeyChoice::Accept, "y\n", "Host key accepted and stored in the cache."},
        {HostkeyChoice::Once, "n\n", "Host key accepted for this connection only."},
        {HostkeyChoice::Cancel, "\n", "Cancelled by user."},
    };
    add_hop("gw", "gw.example");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.logged);
        connect();
        log.clear();
        // The dialogs of earlier rounds are still in the list, so each round counts from here.
        size_t before = dialogs.size();
        feed(0, NEW_KEY_BLOCK);
        feed(0, HOSTKEY_QUESTION);
        EXPECT_EQ(dialogs.size(), before);
        // The check in the callback runs while the dialog is open, the one moment the waiting
        // status can be seen. Once answered, the hop is back in HOP_STARTING, as tested below.
        answers.push_back(pick(c.choice, [&] { EXPECT_EQ(status(0), "Waiting for your input"); }));
        advance(300);
        ASSERT_EQ(dialogs.size(), before + 1);
        const DialogSeen &d = dialogs.back();
        EXPECT_TRUE(d.hostkey);
        EXPECT_EQ(d.label, "1 gw");
        // The dialog gets the prompt without its trailing space, whereas the log keeps the line as
        // it came; the find_log of HOSTKEY_QUESTION below depends on that.
        EXPECT_EQ(d.prompt, "Store key in cache? (y/n, Return cancels connection, i for more info)");
        EXPECT_EQ(d.text, "The host key is not cached for this server:\r\n  gw (port 22)\r\nYou have "
                          "no guarantee that the server is the computer you think it is.\r\nThe "
                          "server's ssh-ed25519 key fingerprint is:\r\n  ssh-ed25519 255 "
                          "SHA256:4Q0bXq7mYwq8m0b8rH5bqYt1cH2tq0m3nGXvKXl0d3Q\r\n");
        EXPECT_EQ(tool(0)->input, c.sent);
        EXPECT_TRUE(logged(c.logged, 0)) << log_text();
        EXPECT_FALSE(tool(0)->terminated);
        EXPECT_EQ(hop_state(e, 0), HOP_STARTING);
        // The block's lines show without details; the question part is detail.
        EXPECT_EQ(find_log("  gw (port 22)")->level, LOG_NOTABLE);
        EXPECT_EQ(find_log("The host key is not cached for this server:")->level, LOG_ERROR);
        EXPECT_EQ(find_log("If you do not trust this host, press Return to abandon the connection.")
                      ->level,
                  LOG_DETAIL);
        EXPECT_EQ(find_log(HOSTKEY_QUESTION)->level, LOG_DETAIL);
        // Return leaves the tool running, so it is the tool that reports the end and exits. The
        // status then names the user's cancel and not the tool's last line, and the hop does not
        // reconnect.
        if (c.choice == HostkeyChoice::Cancel) {
            feed(0, "Connection abandoned.\n");
            exit_hop(0);
            EXPECT_EQ(hop_state(e, 0), HOP_FAILED);
            EXPECT_EQ(status(0), "Failed: cancelled");
            EXPECT_TRUE(logged("Not reconnecting (this error needs your attention). Use Connect "
                               "to try again.",
                               0));
        }
    }
}

// A changed key's warning opens with two opener lines: the dialog shows both, from the warning
// on; a new opener after the question part starts a new block.
TEST_F(OutputTest, ChangedKeyWarningKeepsItsFirstLine)
{
    one_hop();
    // The "If you were expecting" line closes the first block. The opener after it therefore
    // starts afresh, and the dialog shows two lines instead of the whole text.
    feed(0, "WARNING - POTENTIAL SECURITY BREACH!\n"
            "The host key does not match the one Vantu has cached for this server:\n"
            "  gw (port 22)\n"
            "If you were expecting this change, enter \"y\".\n"
            "The host key is not cached for this server:\n"
            "  gw (port 22)\n");
    feed(0, HOSTKEY_QUESTION);
    answers.push_back(pick(HostkeyChoice::Cancel));
    advance(300);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].text, "The host key is not cached for this server:\r\n  gw (port 22)\r\n");
    // The same run can be fed again, since cancelling a host key does not terminate the tool. Here
    // the two openers follow each other with no question part between them, so the second one must
    // not throw the first away.
    feed(0, "WARNING - POTENTIAL SECURITY BREACH!\n"
            "The host key does not match the one Vantu has cached for this server:\n"
            "  gw (port 22)\n"
            "If you were expecting this change, enter \"y\".\n");
    feed(0, HOSTKEY_QUESTION);
    answers.push_back(pick(HostkeyChoice::Cancel));
    advance(300);
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[1].text, "WARNING - POTENTIAL SECURITY BREACH!\r\nThe host key does not match "
                               "the one Vantu has cached for this server:\r\n  gw (port 22)\r\n");
}

TEST_F(OutputTest, YesNoQuestionShowsTheBlock)
{
    one_hop();
    feed(0, "The first key-exchange algorithm supported by the server is diffie-hellman-group1-sha1, "
            "which is below the configured warning threshold.\nContinue with connection? (y/n) ");
    // Both answers are queued now: Accept goes to this question, Cancel to the "Really?" one
    // further down.
    answers.push_back(pick(HostkeyChoice::Accept));
    answers.push_back(pick(HostkeyChoice::Cancel));
    advance(300);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_FALSE(dialogs[0].hostkey);
    EXPECT_NE(dialogs[0].text.find("diffie-hellman-group1-sha1"), std::string::npos);
    EXPECT_EQ(tool(0)->input, "y\n");
    EXPECT_TRUE(logged("Answered yes: Continue with connection? (y/n)", 0)) << log_text();
    // Without a block the dialog gets no text; cancel answers "n".
    feed(0, "Really? (y/n) ");
    advance(300);
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[1].text, "");
    // The input adds up over the run, so "n\n" is the second answer. Cancelling a yes/no question
    // sends a real "n", unlike the bare Return for a host key, and leaves the tool alive.
    EXPECT_EQ(tool(0)->input, "y\nn\n");
    EXPECT_FALSE(tool(0)->terminated);
}

TEST_F(OutputTest, ConfirmationsOnlyAfterAccessGranted)
{
    Hop &h = add_hop("", "gw");
    add_forward(h, ForwardType::Local, "3306", "db:3306");
    add_forward(h, ForwardType::Dynamic, "1080", "");
    add_forward(h, ForwardType::Remote, "9000", "localhost:80");
    connect();
    // These two come before the login and must not count. After "Access granted" all three
    // forwardings are still open: 9000 and 3306 make two of three, and the repeated 1080 line
    // completes the set.
    feed(0, "Local port 3306 forwarding to db:3306\nLocal port 1080 SOCKS dynamic forwarding\n");
    feed(0, "Access granted\n");
    EXPECT_EQ(hop_state(e, 0), HOP_OPENING_PORTS);
    feed(0, "Remote port forwarding from 9000 enabled\nLocal port 3306 forwarding to db:3306\n");
    EXPECT_EQ(hop_state(e, 0), HOP_OPENING_PORTS);
    feed(0, "Local port 1080 SOCKS dynamic forwarding\n");
    EXPECT_EQ(hop_state(e, 0), HOP_CONNECTED);
    // Once connected, a second "Access granted" changes nothing.
    feed(0, "Access granted\n");
    EXPECT_EQ(hop_state(e, 0), HOP_CONNECTED);
}

// The next hop's jump port 3320: a failed confirmation of it ends the hop with its own text;
// "13320 forwarding to" is not the jump port, and a failed forwarding is no confirmation.
TEST_F(OutputTest, JumpPortAndFailedForwardings)
{
    const std::string in_use = " failed: Network error: Address already in use";
    struct Case {
        std::string line;
        bool ends;
        std::string status;
    };
    const Case cases[] = {
        {"Local port 127.0.0.1:3320 forwarding to db:22" + in_use, true,
         "Failed: local port 3320 not available"},
        {"Local port 3320 forwarding to db:22" + in_use, true,
         "Failed: local port 3320 not available"},
        {"Local port 127.0.0.1:13320 forwarding to db:22" + in_use, true,
         "Failed: Local port 127.0.0.1:13320 forwarding to db:22" + in_use},
        {"Local port 3306 forwarding to db:3306" + in_use, true,
         "Failed: Local port 3306 forwarding to db:3306" + in_use},
        {"Local port 127.0.0.1:13320 forwarding to db:22", false, "Authenticated, opening ports..."},
        {"Local port 127.0.0.1:3320 forwarding to db:22", false, "Authenticated, opening ports..."},
    };
    t.auto_reconnect = false;
    Hop &h = add_hop("", "gw");
    add_forward(h, ForwardType::Local, "3306", "db:3306");
    add_forward(h, ForwardType::Local, "13320", "db:22");
    add_hop("", "db", true, 3320);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        connect();
        feed(0, "Access granted\n");
        feed(0, c.line + "\n");
        EXPECT_EQ(tool(0)->terminated, c.ends);
        if (c.ends) {
            // The tool has been terminated but has not exited yet. Time passing in between must
            // not turn the hop into a connected one.
            advance(5000);
            EXPECT_NE(hop_state(e, 0), HOP_CONNECTED);
            exit_hop(0);
        }
        // A status holds at most 63 characters. The third case's text is 100 long, so the expected
        // text is cut the same way.
        EXPECT_EQ(status(0), c.status.substr(0, 63));
        // Hop 2 goes through hop 1's jump port, so it must not start while hop 1 is not connected.
        EXPECT_EQ(started(1), 0);
    }
    // The log runs over all rounds. The two failures of port 3320, with and without the address,
    // each add this line; those of 13320 and 3306 do not.
    EXPECT_EQ(count_logged("Local port 3320 for hop 2 could not be opened (in use by another "
                           "program, e.g. an old tunnel?)."),
              2);
}

TEST_F(OutputTest, FailedUserForwardingNeverConnected)
{
    Hop &h = add_hop("gw", "gw");
    add_forward(h, ForwardType::Local, "3306", "db:3306");
    connect();
    login(0, {"Local port 3306 forwarding to db:3306 failed: Network error: Address already in use"});
    EXPECT_TRUE(tool(0)->terminated);
    advance(4000);
    exit_hop(0);
    // A busy port may become free again, so this failure is retried, unlike a cancelled prompt.
    EXPECT_EQ(hop_state(e, 0), HOP_RECONNECT_WAIT);
    EXPECT_FALSE(logged("Connected.", 0));
    EXPECT_FALSE(logged("Tunnel is up (1/1 hops).", -1));
    EXPECT_TRUE(balloons.empty());
}

TEST_F(OutputTest, PromptKindsAndEcho)
{
    struct Case {
        std::string output;
        bool dialog, echo;
        std::string prompt;
    };
    // Typing is shown for user names, whatever their case, and hidden for the rest. Blanks and
    // tabs after the colon are cut from the prompt, and a colon inside the line does not make it
    // one.
    const Case cases[] = {
        {"alice@gw's password: ", true, false, "alice@gw's password:"},
        {"login as: ", true, true, "login as:"},
        {"LOGIN AS:", true, true, "LOGIN AS:"},
        {"Username: ", true, true, "Username:"},
        {"Passphrase for key \"test key\":  \t", true, false, "Passphrase for key \"test key\":"},
        {"no prompt here", false, false, ""},
        {"almost: a prompt", false, false, ""},
    };
    one_hop();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.output);
        size_t before = dialogs.size();
        if (c.dialog)
            answers.push_back(reply(u"x", false));
        feed(0, c.output);
        // An unended line is left alone until 300 ms have passed, as more of it may still come. At
        // 299 ms there is neither a dialog nor a log line; one more millisecond decides which of
        // them it gets.
        advance(299);
        EXPECT_EQ(dialogs.size(), before);
        EXPECT_EQ(find_log(c.output), nullptr);
        advance(1);
        ASSERT_EQ(dialogs.size(), before + c.dialog);
        if (c.dialog) {
            EXPECT_EQ(dialogs.back().echo, c.echo);
            EXPECT_EQ(dialogs.back().prompt, c.prompt);
            // "Remember" is on again in each dialog, although every reply before switched it off.
            EXPECT_TRUE(dialogs.back().remember_start);
            EXPECT_EQ(find_log(c.output)->level, LOG_NOTABLE);
        } else {
            // An unterminated line that is no prompt is logged as a line.
            ASSERT_NE(find_log(c.output), nullptr);
            EXPECT_EQ(find_log(c.output)->level, LOG_DETAIL);
        }
    }
    EXPECT_EQ(tool(0)->input, "x\nx\nx\nx\nx\n");
    // Text and line end go out in a single write, so five answers make five writes. The window is
    // brought up once per dialog.
    EXPECT_EQ(tool(0)->writes, 5);
    EXPECT_EQ(shows, 5);
}

// Output that never ends a line is kept up to its limit; chunks beyond it are dropped.
TEST_F(OutputTest, UnendedOutputHasALimit)
{
    one_hop();
    log.clear();
    std::string block(4096, 'x');
    // The "<=" feeds one block more than fits, so the limit is passed whatever its value.
    for (size_t n = 0; n <= HOP_OUTPUT_MAX / block.size(); n++)
        feed(0, block);
    advance(300);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text.size(), HOP_OUTPUT_MAX);
    // The pause has logged the long line and emptied the buffer; otherwise "next" would be stuck
    // to the end of it or dropped.
    feed(0, "next\n");
    EXPECT_EQ(log.back().text, "next");
}

TEST_F(OutputTest, AnswerInTheAnsiCodePage)
{
    one_hop();
    feed(0, "Password: ");
    answers.push_back(reply(u"p\u00e4ss"));
    advance(300);
    // The a-umlaut goes out as the one byte E4, where UTF-8 would send the two bytes C3 A4.
    EXPECT_EQ(tool(0)->input, "p\xe4ss\n");
    EXPECT_EQ(tool(0)->writes, 1);
    EXPECT_TRUE(logged("Password: ", 0));
    // The prompt may be logged, the answer may not. "ss\n" is the end of the sent answer and does
    // not occur in "Password: ".
    for (const LogLine &l : log)
        EXPECT_EQ(l.text.find("ss\n"), std::string::npos);
}

// Four slots; a fifth answer replaces the first, the second to fourth stay.
TEST_F(OutputTest, FifthAnswerTakesTheFirstSlot)
{
    one_hop();
    auto ask = [&](int n) {
        feed(0, "Code " + std::to_string(n) + ": ");
        advance(300);
    };
    for (int n = 1; n <= 5; n++) {
        answers.push_back(reply(u"a" + text_number(n)));
        ask(n);
    }
    ASSERT_EQ(dialogs.size(), 5u);
    // 5 now sits in the slot 1 had, and these four are answered without a dialog. 1 has to come
    // last, because its new answer is remembered too and would push out another one.
    for (int n : {5, 2, 3, 4})
        ask(n);
    EXPECT_EQ(dialogs.size(), 5u);
    answers.push_back(reply(u"again"));
    ask(1);
    EXPECT_EQ(dialogs.size(), 6u);
    EXPECT_EQ(tool(0)->input, "a1\na2\na3\na4\na5\na5\na2\na3\na4\nagain\n");
    EXPECT_EQ(count_logged("(answered with the remembered input)"), 4);
}

TEST_F(OutputTest, ForgettingLinesMakeThePromptAskAgain)
{
    for (const char *line : {"Access denied", "Wrong passphrase", "Server refused our key"}) {
        SCOPED_TRACE(line);
        add_hop("", "gw");
        connect();
        answers.push_back(reply(u"wrong"));
        feed(0, "Password: ");
        advance(300);
        // The refusal and the next prompt arrive in one chunk, so the old answer must be forgotten
        // before the prompt is looked at. The third prompt, with no refusal before it, gets
        // "right" again without a dialog.
        feed(0, std::string(line) + "\nPassword: ");
        answers.push_back(reply(u"right"));
        advance(300);
        EXPECT_EQ(tool(0)->input, "wrong\nright\n");
        feed(0, "Password: ");
        advance(300);
        EXPECT_EQ(tool(0)->input, "wrong\nright\nright\n");
        tunnel_disconnect(e);
        hop_free(&t.hops[0]);
        t.hop_count = 0;
    }
}

TEST_F(OutputTest, RememberedAnswerReplayedOnReconnect)
{
    one_hop();
    feed(0, "gw password: ");
    answers.push_back(reply(u"secret"));
    advance(300);
    login(0);
    exit_hop(0);
    advance(4000);
    ASSERT_EQ(started(0), 2);
    feed(0, "gw password: ");
    advance(300);
    EXPECT_EQ(dialogs.size(), 1u);
    // This is the input of the second run, so the single "secret" was sent without asking.
    EXPECT_EQ(tool(0)->input, "secret\n");
    // Not remembered: asked each time.
    tunnel_connect(e, &t);
    feed(0, "gw password: ");
    answers.push_back(reply(u"other", false));
    advance(300);
    EXPECT_EQ(dialogs.size(), 2u);
    feed(0, "gw password: ");
    answers.push_back(reply(u"other"));
    advance(300);
    EXPECT_EQ(dialogs.size(), 3u);
}

TEST_F(OutputTest, TwoHopsPromptOneAfterTheOther)
{
    add_hop("a", "h1");
    add_hop("b", "h2");
    connect();
    feed(0, "Password: ");
    feed(1, "Password: ");
    // The callback moves the clock from inside the open dialog. Hop 2's prompt falls due at 300 ms
    // too, finds a dialog open and tries again at 800 and 1300 ms. The first dialog ends at 1500
    // ms, so the next try at 1800 ms lies within the advance(500) below.
    answers.push_back(reply(u"one", true, [&] {
        // The other hop's prompt waits in 500 ms steps meanwhile.
        advance(1200);
        EXPECT_EQ(dialogs.size(), 1u);
        EXPECT_EQ(hop_state(e, 1), HOP_STARTING);
    }));
    answers.push_back(reply(u"two"));
    advance(300);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].label, "1 a");
    advance(500);
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[1].label, "2 b");
    EXPECT_EQ(tool(0)->input, "one\n");
    EXPECT_EQ(tool(1)->input, "two\n");
}

TEST_F(OutputTest, CancelledPasswordEndsTheToolForGood)
{
    one_hop();
    feed(0, "Password: ");
    answers.push_back(refuse());
    advance(300);
    // A password prompt has no answer that means "no", so cancelling it ends the tool and writes
    // nothing. The failed status follows once the tool has exited.
    EXPECT_TRUE(tool(0)->terminated);
    EXPECT_EQ(tool(0)->input, "");
    EXPECT_TRUE(logged("Cancelled by user.", 0));
    exit_hop(0);
    EXPECT_EQ(status(0), "Failed: cancelled");
    EXPECT_EQ(balloons.back(), "! Hop 1 gw failed: cancelled");
    // Two minutes are far beyond the 4 seconds after which other tests see a reconnect, so a
    // restart still pending would show here.
    advance(120000);
    EXPECT_EQ(started(0), 1);
}

TEST_F(OutputTest, FatalPhrasesStopReconnecting)
{
    const char *lines[] = {
        "FATAL ERROR: No supported authentication methods available (server sent: publickey)",
        "Connection abandoned.",
        "FATAL ERROR: Cannot confirm a host key in batch mode",
        "Unable to load key file \"k\" (unable to open file)",
        "Unable to use key file \"k\" (not a private key)",
    };
    add_hop("", "gw");
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        connect();
        feed(0, std::string(line) + "\n");
        exit_hop(0);
        // With no dialog cancelled, "Connection abandoned." is itself the reason shown, not
        // "cancelled".
        EXPECT_EQ(status(0), (std::string("Failed: ") + line).substr(0, 63));
    }
    // A network error is retried.
    connect();
    // Starts with "FATAL ERROR:" like some of the lines above, so that prefix alone must not stop
    // the retries.
    feed(0, "FATAL ERROR: Network error: Connection refused\n");
    exit_hop(0);
    EXPECT_EQ(hop_state(e, 0), HOP_RECONNECT_WAIT);
}

// The hop stopped while its dialog was open: the answer is neither sent nor kept.
TEST_F(OutputTest, AnswerOfAStoppedRunDropped)
{
    one_hop();
    feed(0, "Password: ");
    // Kept because tool(0) means the new run after the reconnect.
    FakeTool *first = tool(0);
    answers.push_back(reply(u"late", true, [&] { exit_of(first); }));
    advance(300);
    EXPECT_EQ(first->input, "");
    EXPECT_EQ(hop_state(e, 0), HOP_RECONNECT_WAIT);
    advance(4000);
    feed(0, "Password: ");
    // That this prompt needs an answer of its own shows "late" was not remembered.
    answers.push_back(reply(u"asked"));
    advance(300);
    EXPECT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(tool(0)->input, "asked\n");
}

TEST_F(OutputTest, PromptReturnsToTheStateBefore)
{
    Hop &h = add_hop("", "gw");
    add_forward(h, ForwardType::Local, "3306", "db:3306");
    connect();
    // The prompt comes after the login, with 3306 still unconfirmed. The state to return to is
    // therefore HOP_OPENING_PORTS; falling back to HOP_STARTING would lose the login.
    feed(0, "Access granted\nVerification code: ");
    answers.push_back(reply(u"1"));
    advance(300);
    EXPECT_EQ(hop_state(e, 0), HOP_OPENING_PORTS);
}

TEST_F(OutputTest, ShutdownWhileADialogIsOpen)
{
    one_hop();
    feed(0, "Password: ");
    FakeTool *x = tool(0);
    // The engine ends inside its own dialog call, and the dialog still returns an answer. That
    // answer must reach no tool, and e is cleared so that nothing uses the ended engine.
    answers.push_back(reply(u"gone", true, [&] {
        engine_shutdown(e);
        e = nullptr;
    }));
    advance(300);
    EXPECT_TRUE(x->terminated);
    EXPECT_EQ(x->input, "");
}

}  // namespace
