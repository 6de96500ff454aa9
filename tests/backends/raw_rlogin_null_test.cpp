/*
 * Checks the raw, rlogin and null back ends from both ends of a scripted connection, and compares
 * the operation tables with their information rows. A typical test sets configuration, starts the
 * back end, plays the server through the fake_ functions, then reads the socket's record and the
 * seat's. Configuration has to be set before the connection is made, because rlogin sends its
 * startup string from it at that point. Strings with embedded NULs are built with explicit
 * lengths, since they would otherwise end at the first one.
 */
#include <climits>

#include "utils/backend_info.h"
#include "tests/backends/fixture.h"
#include "utils/prompts.h"

namespace {

using RawTest = BackendFixture;

TEST_F(RawTest, PassesBytesUnchangedBothWays)
{
    ASSERT_TRUE(start(&raw_backend, "server", 7000));
    EXPECT_EQ(fs->port, 7000);
    EXPECT_TRUE(fs->oobinline);
    EXPECT_FALSE(fs->privileged_port);
    EXPECT_TRUE(has_event("Looking up host \"server\" for main connection"));
    // Starting is not enough: the back end accepts input only once the connected event has
    // arrived.
    EXPECT_FALSE(backend_sendok(be));
    fake_connect(fs);
    EXPECT_TRUE(backend_sendok(be));
    EXPECT_EQ(seat.count("trust:0"), 1);
    std::string all(256, '\0');
    // Every byte value is sent, so any escaping or newline translation, in either direction, would
    // show up as a difference.
    for (int i = 0; i < 256; i++)
        all[i] = static_cast<char>(i);
    backend_send(be, all.data(), all.size());
    EXPECT_EQ(take(), all);
    fake_receive(fs, all);
    EXPECT_EQ(seat.output, all);
    // Automatic local echo and editing are on.
    EXPECT_TRUE(backend_ldisc_option_state(be, 0));
    EXPECT_TRUE(backend_ldisc_option_state(be, 1));
    EXPECT_EQ(backend_get_specials(be), nullptr);
}

TEST_F(RawTest, NegativePortMeans23)
{
    ASSERT_TRUE(start(&raw_backend, "server", -1));
    EXPECT_EQ(fs->port, 23);
}

TEST_F(RawTest, OurEndOfFileOnceThenTheServersClosesOnce)
{
    ASSERT_TRUE(start(&raw_backend, "server", 7000));
    fake_connect(fs);
    backend_special(be, SS_EOF, 0);
    backend_special(be, SS_EOF, 0);
    EXPECT_TRUE(fs->eof_sent);  // the fake stops on a second half-close
    // Our end of file closes only one direction; the session lasts until the server closes too.
    EXPECT_TRUE(backend_connected(be));
    // Typed after our end of file (^D then a line): dropped, not a stop.
    backend_send(be, "more\r\n", 6);
    EXPECT_EQ(take(), "");
    fake_close(fs, PLUG_CLOSE_NORMAL, nullptr);
    EXPECT_FALSE(backend_connected(be));
    EXPECT_EQ(seat.count("exit"), 1);
    EXPECT_EQ(seat.count("disconnect"), 1);
    EXPECT_EQ(backend_exitcode(be), 0);
    EXPECT_TRUE(seat.fatal.empty());
}

// With a true answer the back end sends its own end of file at once and the session is over. With
// false it stays connected, half closed, until SS_EOF arrives. Both ways must report exactly one
// exit.
TEST_F(RawTest, ServerEndOfFileIsAnsweredWhenTheSeatSaysSo)
{
    for (bool answer : {false, true}) {
        SCOPED_TRACE(answer);
        // A fresh seat sets the event counts back to zero for this pass.
        seat = RecSeat();
        seat.eof_answer = answer;
        ASSERT_TRUE(start(&raw_backend, "server", 7000));
        fake_connect(fs);
        fake_close(fs, PLUG_CLOSE_NORMAL, nullptr);
        EXPECT_EQ(fs->eof_sent, answer);
        EXPECT_EQ(backend_connected(be), !answer);
        if (!answer) {
            // The user ends it later.
            backend_special(be, SS_EOF, 0);
            EXPECT_FALSE(backend_connected(be));
        }
        EXPECT_EQ(seat.count("exit"), 1);
        backend_free(be);
        // Nulled because the next start() or TearDown would otherwise meet a freed pointer.
        be = nullptr;
        mem_free(realhost);
        realhost = nullptr;
    }
}

// An error close differs from a normal one in two ways: the exit code is INT_MAX instead of 0, and
// the text reaches the seat as a fatal message.
TEST_F(RawTest, ErrorCloseIsFatal)
{
    ASSERT_TRUE(start(&raw_backend, "server", 7000));
    fake_connect(fs);
    fake_close(fs, PLUG_CLOSE_ERROR, "Network error: Connection reset by peer");
    EXPECT_EQ(backend_exitcode(be), INT_MAX);
    ASSERT_EQ(seat.fatal.size(), 1u);
    EXPECT_EQ(seat.fatal[0], "Network error: Connection reset by peer");
    EXPECT_EQ(seat.count("exit"), 1);
}

TEST_F(RawTest, BacklogFreezesTheSocket)
{
    ASSERT_TRUE(start(&raw_backend, "server", 7000));
    // The seat claims 4097 bytes are waiting, which must freeze the socket; reporting 4096
    // afterwards must release it.
    seat.backlog = 4097;
    fake_receive(fs, "x");
    EXPECT_TRUE(fs->frozen);
    backend_unthrottle(be, 4096);
    EXPECT_FALSE(fs->frozen);
}

struct RloginTest : BackendFixture {
    // A failed ASSERT_TRUE leaves only this helper, not the calling test.
    void connect()
    {
        ASSERT_TRUE(start(&rlogin_backend));
        fake_connect(fs);
    }
};

// The string is an empty field, the local user, the remote user and terminal/speed, each ended by
// NUL: 1 + 6 + 4 + 12 = 23 bytes.
TEST_F(RloginTest, StartupStringWithConfiguredUser)
{
    conf_set_str(conf, CONF_UserName, "bob");
    conf_set_str(conf, CONF_LocalUserName, "alice");
    connect();
    EXPECT_EQ(fs->port, 513);
    EXPECT_TRUE(fs->privileged_port);
    EXPECT_FALSE(fs->oobinline);
    EXPECT_TRUE(has_event("Looking up host \"server\" for rlogin connection"));
    // Only the transmit speed of the default "38400,38400".
    EXPECT_EQ(take(), std::string("\0alice\0bob\0xterm/38400\0", 23));
    EXPECT_TRUE(backend_sendok(be));
    EXPECT_FALSE(backend_ldisc_option_state(be, 1));
}

// No user name is configured here, so even the leading NUL of the startup string is held back
// until there is an answer.
TEST_F(RloginTest, AsksForTheUserNameWithEcho)
{
    connect();
    EXPECT_EQ(take(), "");
    ASSERT_EQ(seat.prompts_seen.size(), 1u);
    EXPECT_EQ(seat.prompts_seen[0], "rlogin username:  (echo)");
    // Typed input waits until the prompt is answered.
    EXPECT_FALSE(backend_sendok(be));
}

TEST_F(RloginTest, AnswerLaterThroughTheCallback)
{
    Prompts *asked = nullptr;
    // Called twice: the first call keeps the prompts and reports them pending, the second returns
    // the result the test has stored in them.
    seat.answer = [&](Prompts *p) {
        if (!asked) {
            asked = p;
            return seat_prompt_result(SPRK_PENDING);
        }
        return p->final_result;
    };
    connect();
    ASSERT_NE(asked, nullptr);
    prompt_set_result_text(asked->prompts[0], "carol");
    asked->final_result = seat_prompt_result(SPRK_ANSWERED);
    // The answer and final result must be in place before this callback runs, as it makes the back
    // end ask the seat again.
    queue_toplevel_callback(asked->callback, asked->callback_ctx);
    while (run_toplevel_callback()) {
    }
    // The second NUL is the empty local user name, so the length is 1 + 1 + 6 + 12 = 20.
    EXPECT_EQ(take(), std::string("\0\0carol\0xterm/38400\0", 20));
    EXPECT_TRUE(backend_sendok(be));
}

// Both results end the session, but only the abort carrying a text is shown to the user as fatal.
TEST_F(RloginTest, CancelledPromptClosesQuietlyAndAbortIsFatal)
{
    seat.answer = [](Prompts *) { return seat_prompt_result(SPRK_USER_ABORT); };
    connect();
    EXPECT_FALSE(backend_connected(be));
    EXPECT_EQ(seat.count("exit"), 1);
    EXPECT_TRUE(seat.fatal.empty());
    backend_free(be);
    be = nullptr;
    mem_free(realhost);
    realhost = nullptr;

    seat = RecSeat();
    seat.answer = [](Prompts *) { return prompt_result_abort_static("no way"); };
    connect();
    EXPECT_FALSE(backend_connected(be));
    ASSERT_EQ(seat.fatal.size(), 1u);
    EXPECT_EQ(seat.fatal[0], "no way");
}

TEST_F(RloginTest, WindowSizeOnlyAfterTheServerAsks)
{
    conf_set_str(conf, CONF_UserName, "bob");
    connect();
    // Discards the startup string so that the checks below see only window-size messages.
    take();
    backend_size(be, 100, 50);
    EXPECT_EQ(take(), "");
    // The first byte NUL is dropped, later ones are kept.
    fake_receive(fs, std::string("\0hi\0", 4));
    EXPECT_EQ(seat.output, std::string("hi\0", 3));
    // An urgent 0x80 is the server's request. The reply uses the size remembered from before: ff
    // ff 's' 's', then 50 rows (0x32), 100 columns (0x64) and two zero fields, 16 bits each.
    fake_receive(fs, "\x80", 2);
    EXPECT_EQ(take(), std::string("\xff\xffss\x00\x32\x00\x64\0\0\0\0", 12));
    // Once asked, the back end sends each change by itself. 0x20018 rows become 0x18 (24) and
    // 0x10050 columns become 0x50 (80).
    backend_size(be, 0x10050, 0x20018);  // low 16 bits only
    EXPECT_EQ(take(), std::string("\xff\xffss\x00\x18\x00\x50\0\0\0\0", 12));
    fake_receive(fs, "\x01", 2);  // other urgent bytes are ignored
    EXPECT_EQ(take(), "");
}

// Ready for input yet never connected: whatever is sent vanishes without output. It also starts
// with a null log context. Without the fixture, the test frees everything itself.
TEST(NullBackendTest, AcceptsEverythingAndNeverExits)
{
    RecSeat seat;
    Backend *be = nullptr;
    char *host = nullptr;
    Conf *conf = conf_new();
    EXPECT_EQ(backend_init(&null_backend, &seat.seat, &be, nullptr, conf, "demo", 0, &host, true,
                           false),
              nullptr);
    EXPECT_STREQ(host, "demo");
    EXPECT_EQ(seat.count("trust:0"), 1);
    backend_send(be, "anything", 8);
    backend_special(be, SS_BRK, 0);
    backend_size(be, 10, 10);
    EXPECT_TRUE(backend_sendok(be));
    EXPECT_FALSE(backend_connected(be));
    EXPECT_EQ(backend_exitcode(be), 0);
    EXPECT_EQ(backend_sendbuffer(be), 0u);
    EXPECT_TRUE(seat.output.empty());
    backend_free(be);
    mem_free(host);
    conf_destroy(conf);
}

TEST(BackendTableTest, OperationTablesCarryTheirRows)
{
    struct Row {
        const BackendVtable *vt;
        const BackendInfo *info;
    };
    // A back end is checked only if it is paired with its row here.
    const Row rows[] = {
        {&telnet_backend, &backend_info_telnet}, {&rlogin_backend, &backend_info_rlogin},
        {&supdup_backend, &backend_info_supdup}, {&raw_backend, &backend_info_raw},
        {&null_backend, &backend_info_null},
    };
    for (const Row &r : rows) {
        EXPECT_STREQ(r.vt->id, r.info->id);
        EXPECT_STREQ(r.vt->displayname_tc, r.info->displayname_tc);
        EXPECT_STREQ(r.vt->displayname_lc, r.info->displayname_lc);
        EXPECT_EQ(r.vt->protocol, r.info->protocol);
        EXPECT_EQ(r.vt->default_port, r.info->default_port);
        EXPECT_EQ(r.vt->flags, r.info->flags);
        EXPECT_EQ(r.vt->test_for_upstream, nullptr);
        EXPECT_EQ(r.vt->close_warn_text, nullptr);
    }
    // Fixed values are checked as well, because the loop would still pass if a table and its row
    // were wrong in the same way.
    EXPECT_EQ(supdup_backend.flags, BACKEND_FIXED_TERMINAL_SIZE);
    EXPECT_EQ(rlogin_backend.default_port, 513);
}

}  // namespace
