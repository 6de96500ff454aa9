// The explorer's seat, log policy and forced settings, and the progress posts' coalescing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "settings/storage.h"
#include "sftp-explorer/explorer_seat.h"
#include "sftp-explorer/transfer.h"
#include "sftp-explorer/worker_core.h"
#include "tests/settings/scratch.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/dialogtext.h"
#include "utils/prompts.h"

namespace {

// Records what the seat posts and answers what it sends.
struct SeatHost {
    WorkerHost vt;
    std::vector<std::pair<unsigned, uintptr_t>> posts;
    std::vector<std::string> logs;  // "LEVEL TEXT"
    std::function<intptr_t(unsigned, void *)> answer;
    uint64_t tick = 1000;
};
SeatHost *the_seat_host;

std::string narrow(const std::u16string &w)
{
    std::string s;
    for (char16_t c : w)
        s.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return s;
}

bool sh_post(WorkerHost *, unsigned msg, uintptr_t wparam, void *payload)
{
    SeatHost *h = the_seat_host;
    h->posts.emplace_back(msg, wparam);
    if (msg == MSG_LOG || msg == MSG_FATAL) {
        auto *w = static_cast<std::u16string *>(payload);
        h->logs.push_back((msg == MSG_FATAL ? std::string("F") : std::to_string(wparam)) + " " +
                          narrow(*w));
        delete w;
    }
    return true;
}
intptr_t sh_send(WorkerHost *, unsigned msg, void *payload)
{
    return the_seat_host->answer ? the_seat_host->answer(msg, payload) : 0;
}
uint64_t sh_tick(WorkerHost *)
{
    return the_seat_host->tick;
}
void sh_nothing(WorkerHost *) {}

class ExplorerSeat : public scratch::ScratchTest {
protected:
    SeatHost host;
    void SetUp() override
    {
        ScratchTest::SetUp();
        the_seat_host = &host;
        host.vt = WorkerHost{.post = sh_post, .send = sh_send, .tick = sh_tick,
                             .cancelled = nullptr, .wait_network = sh_nothing,
                             .wait_job = sh_nothing, .wake = sh_nothing, .signal = nullptr};
        worker_core_prepare(&host.vt);
        bufchain_clear(worker_received_data());
    }
    void TearDown() override
    {
        bufchain_clear(worker_received_data());
        ScratchTest::TearDown();
    }
};

TEST(ExplorerConf, PreparedForSftp)
{
    struct Case {
        const char *host, *user_before, *user, *bare_host;
    } cases[] = {
        {" \tbob@ex ample.org", "", "bob", "example.org"},
        {"alice@x@h\tost", "", "alice@x", "host"},
        {"  plain.host ", "keep", "keep", "plain.host"},
        {"@host", "keep", "", "host"},
    };
    for (const Case &c : cases) {
        Conf *conf = conf_new();
        conf_set_str(conf, CONF_HostName, c.host);
        conf_set_str(conf, CONF_UserName, c.user_before);
        conf_set_int(conf, CONF_SshProt, 0);
        conf_set_int(conf, CONF_Protocol, 1);
        conf_set_bool(conf, CONF_X11Forward, true);
        conf_set_bool(conf, CONF_AgentFwd, true);
        conf_set_int(conf, CONF_LogType, 3);
        conf_set_int(conf, CONF_CloseOnExit, 0);
        conf_set_str_str(conf, CONF_PortForwardings, "L8080", "localhost:80");
        conf_set_str_str(conf, CONF_PortForwardings, "R2222", "localhost:22");
        conf_set_str_str(conf, CONF_PortForwardings, "4D1080", "D");
        conf_prepare_for_sftp(conf);
        SCOPED_TRACE(c.host);
        EXPECT_STREQ(conf_get_str_ambi(conf, CONF_UserName, nullptr), c.user);
        EXPECT_STREQ(conf_get_str(conf, CONF_HostName), c.bare_host);
        EXPECT_EQ(conf_get_int(conf, CONF_Protocol), 3);
        EXPECT_EQ(conf_get_int(conf, CONF_SshProt), 3);
        EXPECT_FALSE(conf_get_bool(conf, CONF_X11Forward));
        EXPECT_FALSE(conf_get_bool(conf, CONF_AgentFwd));
        EXPECT_TRUE(conf_get_bool(conf, CONF_SshSimpleSession));
        EXPECT_EQ(conf_get_str_nth_subkey(conf, CONF_PortForwardings, 0), nullptr);
        EXPECT_STREQ(conf_get_str_ambi(conf, CONF_RemoteCommand, nullptr), "sftp");
        EXPECT_TRUE(conf_get_bool(conf, CONF_RemoteCommandIsSubsystem));
        EXPECT_TRUE(conf_get_bool(conf, CONF_NoPTY));
        EXPECT_STREQ(conf_get_str_ambi(conf, CONF_FallbackRemoteCommand, nullptr),
                     "test -x /usr/lib/sftp-server && exec /usr/lib/sftp-server\n"
                     "test -x /usr/local/lib/sftp-server && exec /usr/local/lib/sftp-server\n"
                     "exec sftp-server");
        EXPECT_FALSE(conf_get_bool(conf, CONF_FallbackCommandIsSubsystem));
        EXPECT_EQ(conf_get_int(conf, CONF_LogType), 0);
        EXPECT_EQ(conf_get_int(conf, CONF_CloseOnExit), 2);

        conf_set_bool(conf, CONF_ConnectionSharingUpstream, true);
        conf_set_bool(conf, CONF_ConnectionSharingDownstream, false);
        conf_share_as_downstream(conf);
        EXPECT_TRUE(conf_get_bool(conf, CONF_ConnectionSharing));
        EXPECT_FALSE(conf_get_bool(conf, CONF_ConnectionSharingUpstream));
        EXPECT_TRUE(conf_get_bool(conf, CONF_ConnectionSharingDownstream));
        conf_destroy(conf);
    }
}

TEST(ExplorerSeatRules, StderrLine)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {"ab\r\ncd\n", "ab cd "},
        {"\r\n\r\nhello", "hello"},
        {"a \r\nb", "a b"},
        {"tab\there\x07!\x1b[1m", "tabhere![1m"},
        {"del\x7f" "e\xc3\xa9\xff", "dele\xc3\xa9\xff"},
        {std::string("nul\0x", 5), "nulx"},
        {"\n", ""},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(stderr_log_line(c.in.data(), c.in.size()), c.out) << c.in;
}

TEST(ExplorerSeatRules, QuestionTextByKind)
{
    DialogText *dt = dialog_text_new();
    dialog_text_append(dt, DT_PARAGRAPH, "para");
    dialog_text_append(dt, DT_EMPHASIS, "host:22");
    dialog_text_append(dt, DT_WARNING_HEADING, "WARNING");
    dialog_text_append(dt, DT_ABANDONED, "abandoned");
    dialog_text_append(dt, DT_INFO_LABEL, "Full public key");
    dialog_text_append(dt, DT_INFO_VALUE_BLOCK, "AAAA...long");
    dialog_text_append(dt, DT_INFO_LABEL, "Fingerprint");
    dialog_text_append(dt, DT_INFO_VALUE_LINE, "SHA256:abc");
    dialog_text_append(dt, DT_QUESTION, "Trust it?");
    std::string caption;
    EXPECT_EQ(dialog_text_to_question(dt, &caption),
              "para\n\nhost:22\n\nWARNING\n\nFull public key: Fingerprint: SHA256:abc\n"
              "Trust it?\n\n");
    EXPECT_EQ(caption, "Vantu Larimon SFTP Explorer");
    dialog_text_append(dt, DT_TITLE, "Security Alert");
    dialog_text_to_question(dt, &caption);
    EXPECT_EQ(caption, "Security Alert");
    dialog_text_free(dt);
}

TEST(ExplorerSeatRules, SharedLineOnlyAtTheStart)
{
    EXPECT_TRUE(eventlog_line_is_shared("Using existing shared connection at \\\\.\\pipe\\x"));
    EXPECT_FALSE(eventlog_line_is_shared("Remote version: Using existing shared connection"));
    EXPECT_FALSE(eventlog_line_is_shared("Using existing shared"));
    EXPECT_FALSE(eventlog_line_is_shared(""));
}

TEST_F(ExplorerSeat, OutputStreams)
{
    seat_output(&explorer_seat, false, "\0\0\0\x05", 4);
    seat_output(&explorer_seat, true, "ab\r\ncd\n", 7);
    seat_output(&explorer_seat, true, "\r\n", 2);
    seat_output(&explorer_seat, false, "\x02xyzw", 5);
    EXPECT_EQ(seat_banner(&explorer_seat, "Welcome\n", 8), 0u);
    EXPECT_EQ(bufchain_size(worker_received_data()), 9u);
    char buf[16];
    EXPECT_EQ(bufchain_take(worker_received_data(), buf, sizeof buf), 9u);
    EXPECT_EQ(std::string(buf, 9), std::string("\0\0\0\x05\x02xyzw", 9));
    EXPECT_EQ(bufchain_take(worker_received_data(), buf, sizeof buf), 0u);
    EXPECT_EQ(host.logs, (std::vector<std::string>{"0 ab cd ", "0 Welcome "}));
    EXPECT_FALSE(worker_fatal_pending());
}

TEST_F(ExplorerSeat, UnreadBytesAreCapped)
{
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 64; i++)
        seat_output(&explorer_seat, false, block.data(), block.size());
    EXPECT_FALSE(worker_fatal_pending());
    seat_output(&explorer_seat, false, "y", 1);
    EXPECT_TRUE(worker_fatal_pending());
    EXPECT_EQ(bufchain_size(worker_received_data()), RECEIVED_DATA_MAX);
    try {
        worker_host()->wait_network(worker_host());
        FAIL() << "no fatal";
    } catch (const WorkerFatal &f) {
        EXPECT_EQ(f.text, "Unable to understand an SFTP response packet from the server.");
    }
    ASSERT_FALSE(host.logs.empty());
    EXPECT_EQ(host.logs.back(), "F Unable to understand an SFTP response packet from the server.");
}

TEST_F(ExplorerSeat, FatalReportsEndAfterThePass)
{
    seat_connection_fatal(&explorer_seat, "Network error: Connection reset by peer");
    EXPECT_FALSE(seat_eof(&explorer_seat));  // the first report stays
    EXPECT_THROW(worker_host()->wait_network(worker_host()), WorkerFatal);
    EXPECT_EQ(host.logs.back(), "F Network error: Connection reset by peer");

    worker_core_prepare(&host.vt);
    EXPECT_FALSE(seat_eof(&explorer_seat));
    try {
        worker_host()->wait_job(worker_host());
        FAIL() << "no fatal";
    } catch (const WorkerFatal &f) {
        EXPECT_EQ(f.text, "The server closed the SFTP connection.");
    }
}

TEST_F(ExplorerSeat, ErrorsAndEventLog)
{
    seat_nonfatal(&explorer_seat, "X11 proxy error");
    lp_logging_error(&explorer_log_policy, "Cannot open log file");
    lp_eventlog(&explorer_log_policy, "Server version: Using existing shared connection");
    EXPECT_FALSE(worker_shared_connection());
    lp_eventlog(&explorer_log_policy, "Using existing shared connection at pipe");
    EXPECT_TRUE(worker_shared_connection());
    EXPECT_EQ(host.logs, (std::vector<std::string>{
                             "1 X11 proxy error", "1 Cannot open log file",
                             "2 Server version: Using existing shared connection",
                             "2 Using existing shared connection at pipe"}));
    EXPECT_EQ(lp_askappend(&explorer_log_policy, nullptr, nullptr, nullptr), 0);
    EXPECT_FALSE(lp_verbose(&explorer_log_policy));
}

TEST_F(ExplorerSeat, PromptsAnswerOrAbort)
{
    Prompts *p = prompts_new();
    for (intptr_t answer : {intptr_t(1), intptr_t(0)}) {
        void *seen = nullptr;
        host.answer = [&](unsigned msg, void *payload) -> intptr_t {
            EXPECT_EQ(msg, MSG_PROMPTS);
            seen = payload;
            return answer;
        };
        SeatPromptResult r = seat_get_userpass_input(&explorer_seat, p);
        EXPECT_EQ(seen, p);
        EXPECT_EQ(r.kind, answer ? SPRK_ANSWERED : SPRK_USER_ABORT);
    }
    prompts_free(p);
}

TEST_F(ExplorerSeat, HostKeyAndWeakCryptoQuestions)
{
    struct Case {
        intptr_t answer;
        int kind;
        bool stored;
    } cases[] = {
        {ANSWER_NO, SPRK_ANSWERED, false},
        {ANSWER_CANCEL, SPRK_USER_ABORT, false},
        {ANSWER_YES, SPRK_ANSWERED, true},
    };
    DialogText *dt = dialog_text_new();
    dialog_text_append(dt, DT_TITLE, "VantuSftp Security Alert");
    dialog_text_append(dt, DT_QUESTION, "Trust?");
    for (const Case &c : cases) {
        YesNoQuestion seen;
        host.answer = [&](unsigned msg, void *payload) -> intptr_t {
            EXPECT_EQ(msg, MSG_QUESTION);
            seen = *static_cast<YesNoQuestion *>(payload);
            return c.answer;
        };
        char key[] = "0x1234,0x5678";
        SeatPromptResult r = seat_confirm_ssh_host_key(&explorer_seat, "example.org", 2222,
                                                       "ssh-ed25519", key, dt, 0, nullptr,
                                                       nullptr);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_TRUE(seen.three_buttons);
        EXPECT_EQ(seen.caption, "VantuSftp Security Alert");
        EXPECT_EQ(seen.text, "Trust?\n\n");
        EXPECT_EQ(check_stored_host_key("example.org", 2222, "ssh-ed25519", key),
                  c.stored ? HOSTKEY_MATCH : HOSTKEY_ABSENT);
    }
    for (intptr_t answer : {ANSWER_YES, ANSWER_NO}) {
        YesNoQuestion seen;
        seen.three_buttons = true;
        host.answer = [&](unsigned, void *payload) -> intptr_t {
            seen = *static_cast<YesNoQuestion *>(payload);
            return answer;
        };
        EXPECT_EQ(seat_confirm_weak_crypto_primitive(&explorer_seat, dt, nullptr, nullptr).kind,
                  answer == ANSWER_YES ? SPRK_ANSWERED : SPRK_USER_ABORT);
        EXPECT_FALSE(seen.three_buttons);
        EXPECT_EQ(seat_confirm_weak_cached_hostkey(&explorer_seat, dt, nullptr, nullptr).kind,
                  answer == ANSWER_YES ? SPRK_ANSWERED : SPRK_USER_ABORT);
    }
    dialog_text_free(dt);
    const PromptDescriptions *pd = seat_prompt_descriptions(&explorer_seat);
    EXPECT_STREQ(pd->accept_action, "press \"Yes\"");
    EXPECT_STREQ(pd->connect_once_action, "press \"No\"");
    EXPECT_STREQ(pd->cancel_action, "press \"Cancel\"");
    EXPECT_STREQ(pd->cancel_action_sentence, "Pressing \"Cancel\"");
    EXPECT_STREQ(pd->weak_accept_action, "press \"Yes\"");
    EXPECT_STREQ(pd->weak_cancel_action, "press \"No\"");
    EXPECT_TRUE(seat_interactive(&explorer_seat));
    EXPECT_FALSE(seat_verbose(&explorer_seat));
    EXPECT_TRUE(seat_can_set_trust_status(&explorer_seat));
    EXPECT_EQ(seat_stripctrl_new(&explorer_seat, nullptr, SIC_BANNER), nullptr);
}

// At most one MSG_PROGRESS outstanding; byte counts post at most every 100 ms.
TEST_F(ExplorerSeat, ProgressPostsCoalesce)
{
    auto progress_posts = [&] {
        int n = 0;
        for (auto &p : host.posts)
            n += p.first == MSG_PROGRESS;
        return n;
    };
    ProgressBlock snap;
    progress_snapshot(&snap);  // nothing outstanding
    progress_reset(host.tick);
    struct Step {
        char op;  // s start, a add bytes, d file done, n snapshot, t advance the clock
        uint64_t arg;
        int posts;  // total MSG_PROGRESS posts after the step
    } steps[] = {
        {'s', 1000, 1}, {'a', 10, 1}, {'n', 0, 1}, {'a', 10, 1}, {'t', 99, 1}, {'a', 10, 1},
        {'t', 1, 1},    {'a', 10, 2}, {'t', 500, 2}, {'a', 10, 2}, {'d', 0, 2}, {'n', 0, 2},
        {'d', 0, 3},    {'n', 0, 3},  {'t', 100, 3}, {'a', 1, 4},
    };
    for (const Step &s : steps) {
        switch (s.op) {
          case 's': progress_start_file(u"f.bin", false, s.arg, true); break;
          case 'a': progress_add_bytes(s.arg); break;
          case 'd': progress_file_done(); break;
          case 'n': progress_snapshot(&snap); break;
          case 't': host.tick += s.arg; break;
        }
        EXPECT_EQ(progress_posts(), s.posts) << s.op << s.arg;
    }
    progress_snapshot(&snap);
    EXPECT_TRUE(snap.active);
    EXPECT_EQ(snap.file_bytes, 51u);
    EXPECT_EQ(snap.job_bytes, 51u);
    EXPECT_EQ(snap.file_size, 1000u);
}

}  // namespace
