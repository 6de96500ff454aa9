/*
 * Drives the session logger from log_new to log_free and checks both of its outlets: the bytes in
 * the log file and the events, errors and questions that reach the recording policy. Cases set
 * keys in conf first, since the context is built from it, then send output, free the context and
 * only afterwards read the finished file. Where a file already exists, the policy may answer at
 * once or leave the question open, and the test then calls the stored pending_fn itself. Templates
 * for file names are expanded separately against a fixed clock, so their dates are constant.
 */
#include "log_fixture.h"

#include <cstring>

#include "tests/common/missing.h"
#include "utils/memory.h"

namespace {

struct TemplateCase {
    const char *templ;
    const char *host;
    int port;
    const char *expected;
};

// Token letters work in either case, so &Y and &y both give 2024. An ampersand before an unknown
// letter is kept along with that letter, which is why "&1&" loses only its last character.
const TemplateCase template_cases[] = {
    {"&Y-&M-&D-&T.log", "h", 22, "2024-03-05-070809.log"},
    {"&y&m&d&t", "h", 22, "20240305070809"},
    {"&H_&P.log", "example.org", 2222, "example.org_2222.log"},
    {"&h&p", "example.org", 23, "example.org23"},
    {"log&", "h", 22, "log"},                      // a trailing ampersand is dropped
    {"a&&b", "h", 22, "a&b"},                      // two give one
    {"a&xb&Q", "h", 22, "a&xb&Q"},                 // no token: kept with its letter
    {"&1&", "h", 22, "&1"},
    {"&H.log", "fe80::1", 22, "fe80..1.log"},      // IPv6 colons become dots
    {"&H", "a<b>c\"d/e\\f|g?h*i", 22, "a.b.c.d.e.f.g.h.i"},
    {"x:&H", "a:b", 22, "x:a.b"},                  // the template's own characters stay
    {"", "h", 22, ""},
};

class LogFilenameTemplate : public ::testing::TestWithParam<TemplateCase> {};

// The clock is passed in as a struct tm, so the result depends on the row alone. Both names are
// held in FilenamePtr, which releases them even when the expectation fails.
TEST_P(LogFilenameTemplate, Expands)
{
    const TemplateCase &c = GetParam();
    struct tm tm;
    fixed_clock(&tm);
    FilenamePtr templ(filename_from_utf8(c.templ));
    FilenamePtr out(log_filename_expand(templ.get(), c.host, c.port, &tm));
    EXPECT_STREQ(out->utf8path, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, LogFilenameTemplate, ::testing::ValuesIn(template_cases));

// Sixteen bytes fill one dump row and the last four start a second. The values sit on the edges of
// printable ASCII: 0x7f, 0x80 and 0xff fall outside it, 0x20 and 0x7e are its first and last
// characters.
const unsigned char packet20[20] = {
    0x00, 0x00, 0x00, 0x0c, 'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', 0x7f,
    0x80, 0xff, 0x20, 0x7e,
};

// The last argument of log_traffic names the mode the character belongs to. In ASCII mode a 1 is
// written and a 2 is dropped, so the second loop must leave no trace in the file. Events go to the
// policy in this mode, after the one that announces the opened file.
TEST_F(LogTest, AsciiWithHeaderMatchesGolden)
{
    LogContext *ctx = log_new(&policy.lp, conf.get());
    for (const char *p = "hello\r\n"; *p; p++)
        log_traffic(ctx, static_cast<unsigned char>(*p), 1);
    for (const char *p = "not in ASCII mode"; *p; p++)
        log_traffic(ctx, static_cast<unsigned char>(*p), 2);
    log_event(ctx, "an event stays out of the file");
    log_free(ctx);
    EXPECT_EQ(read_file(path("session.log")), golden("log_ascii.log"));
    ASSERT_EQ(policy.events.size(), 2u);
    EXPECT_EQ(policy.events[0], "Writing new session log (ASCII mode) to file: " +
                                    path("session.log").string());
    EXPECT_EQ(policy.events[1], "an event stays out of the file");
    EXPECT_EQ(policy.asked, 0);
}

// The event log holds ANSI text: the file name in its event is the name's ANSI form.
TEST_F(LogTest, EventNamesTheFileInTheAnsiForm)
{
    std::string name = dir.string() + "/caf\xc3\xa9.log";
    FilenamePtr fn(filename_from_utf8(name.c_str()));
    conf_set_filename(conf.get(), CONF_LogFileName, fn.get());
    LogContext *ctx = log_new(&policy.lp, conf.get());
    log_traffic(ctx, 'x', 1);
    log_free(ctx);
    ASSERT_EQ(policy.events.size(), 1u);
    EXPECT_EQ(policy.events[0],
              std::string("Writing new session log (ASCII mode) to file: ") + fn->cpath);
    // C3 A9 is the UTF-8 encoding of the accented letter. Finding that pair in the event would
    // mean the UTF-8 path had been used in place of cpath.
    EXPECT_EQ(policy.events[0].find("\xc3\xa9"), std::string::npos);
}

// Raw mode turns the filter round: the character sent with 1 is dropped and the one sent with 2 is
// kept. Without a header the file holds exactly that one byte.
TEST_F(LogTest, NoHeaderWhenSwitchedOff)
{
    conf_set_bool(conf.get(), CONF_LogHeader, false);
    conf_set_int(conf.get(), CONF_LogType, LGTYP_RAW);
    LogContext *ctx = log_new(&policy.lp, conf.get());
    log_traffic(ctx, 'x', 1);
    log_traffic(ctx, 'y', 2);
    log_free(ctx);
    EXPECT_EQ(read_file(path("session.log")), "y");
}

TEST_F(LogTest, PacketsMatchGolden)
{
    conf_set_int(conf.get(), CONF_LogType, LGTYP_PACKETS);
    LogContext *ctx = log_new(&policy.lp, conf.get());
    // A run of line ends collapses to one space before the policy sees the event: the four
    // characters after "host" become one space, and the final newline becomes the trailing space
    // checked below.
    log_event(ctx, "Looking up host\r\n\r\n\"example.org\"\n");
    unsigned long seq = 3;
    log_packet(ctx, PKT_OUTGOING, 20, "SSH2_MSG_KEXINIT", packet20, sizeof(packet20), 0, nullptr,
               &seq, 0, nullptr);

    // A password of 8 bytes after its 4-byte length, blanked.
    unsigned char pw[12] = {0, 0, 0, 8, 's', 'e', 'c', 'r', 'e', 't', '!', '!'};
    // A LogBlank is offset, length and kind. Here 4 and 8 cover bytes 4 to 11, so the length field
    // stays readable and the whole password is hidden.
    LogBlank blank = {4, 8, PKTLOG_BLANK};
    log_packet(ctx, PKT_OUTGOING, 50, "SSH2_MSG_USERAUTH_REQUEST", pw, sizeof(pw), 1, &blank,
               nullptr, 0, nullptr);

    // Session data omitted in the middle of a packet, and the last byte omitted alone.
    unsigned char data[40];
    for (int i = 0; i < 40; i++)
        data[i] = static_cast<unsigned char>('A' + i % 26);
    // The ranges are in ascending order. The first hides bytes 9 to 33 and the second byte 39, so
    // bytes 34 to 38 must still show up between them, at their true offsets.
    LogBlank omits[2] = {{9, 25, PKTLOG_OMIT}, {39, 1, PKTLOG_OMIT}};
    log_packet(ctx, PKT_INCOMING, 94, "SSH2_MSG_CHANNEL_DATA", data, sizeof(data), 2, omits,
               nullptr, 7, "forwarded");
    log_packet(ctx, PKT_INCOMING, 94, "SSH2_MSG_CHANNEL_DATA", data, 3, 0, nullptr, nullptr, 2,
               nullptr);
    // Raw data is not logged in this mode.
    log_packet(ctx, PKT_INCOMING, -1, nullptr, data, 5, 0, nullptr, nullptr, 0, nullptr);
    // A packet with no payload: data is a valid pointer but the length is 0, so there are no bytes
    // to dump.
    log_packet(ctx, PKT_INCOMING, 2, "SSH2_MSG_IGNORE", data, 0, 0, nullptr, nullptr, 0, nullptr);
    log_free(ctx);

    std::string got = read_file(path("session.log"));
    EXPECT_EQ(got, golden("log_packets.log"));
    ASSERT_GE(policy.events.size(), 2u);
    EXPECT_EQ(policy.events[1], "Looking up host \"example.org\" ");
}

TEST_F(LogTest, DumpLineLayout)
{
    // The second line of a 20-byte packet holds 4 bytes and is cut after column 64.
    conf_set_int(conf.get(), CONF_LogType, LGTYP_PACKETS);
    conf_set_bool(conf.get(), CONF_LogHeader, false);
    LogContext *ctx = log_new(&policy.lp, conf.get());
    log_packet(ctx, PKT_INCOMING, 1, "T", packet20, sizeof(packet20), 0, nullptr, nullptr, 0,
               nullptr);
    log_free(ctx);
    std::string got = read_file(path("session.log"));
    std::vector<std::string> lines;
    // Splits on CR LF and steps over both characters. Text after the last CR LF would not be
    // collected, so the count of three covers terminated lines only.
    for (size_t pos = 0, nl; (nl = got.find("\r\n", pos)) != std::string::npos; pos = nl + 2)
        lines.push_back(got.substr(pos, nl - pos));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Incoming packet type 1 / 0x01 (T)");
    // Two spaces, eight offset digits and two more spaces take 12 columns, sixteen groups of three
    // take 48, and one space brings the text to column 61. Sixteen characters from there end a
    // full row at 77; four end the short row at 65.
    EXPECT_EQ(lines[1].size(), 77u);
    EXPECT_EQ(lines[2].size(), 65u);
    EXPECT_EQ(lines[2].substr(0, 23), "  00000010  80 ff 20 7e");
    // 0x80 and 0xff are shown as dots, while the space and the tilde are printable and appear as
    // themselves.
    EXPECT_EQ(lines[2].substr(61), ".. ~");
}

// Type -1 with a null name marks raw bytes instead of a decoded packet. This mode records them,
// whereas the packets mode above leaves them out.
TEST_F(LogTest, SshRawMatchesGolden)
{
    conf_set_int(conf.get(), CONF_LogType, LGTYP_SSHRAW);
    conf_set_bool(conf.get(), CONF_LogHeader, false);
    LogContext *ctx = log_new(&policy.lp, conf.get());
    log_packet(ctx, PKT_INCOMING, -1, nullptr, "SSH-2.0-x\r\n", 11, 0, nullptr, nullptr, 0,
               nullptr);
    log_packet(ctx, PKT_OUTGOING, 21, "SSH2_MSG_NEWKEYS", "", 0, 0, nullptr, nullptr, 0, nullptr);
    log_event(ctx, "done");
    log_free(ctx);
    EXPECT_EQ(read_file(path("session.log")), golden("log_sshraw.log"));
}

// Every kind of output is tried, because each could open the file by its own route. The file must
// not even be created, yet the event still reaches the policy.
TEST_F(LogTest, NoLogTypeWritesNothingButEventsReachThePolicy)
{
    conf_set_int(conf.get(), CONF_LogType, LGTYP_NONE);
    LogContext *ctx = log_new(&policy.lp, conf.get());
    log_traffic(ctx, 'x', 0);
    log_write(ctx, "abc", 3);
    log_packet(ctx, PKT_INCOMING, 1, "T", "ab", 2, 0, nullptr, nullptr, 0, nullptr);
    log_flush(ctx);
    log_event(ctx, "kept");
    log_free(ctx);
    EXPECT_FALSE(std::filesystem::exists(path("session.log")));
    ASSERT_EQ(policy.events.size(), 1u);
    EXPECT_EQ(policy.events[0], "kept");
    // A null context is accepted and the event is dropped. The count above was taken earlier, so
    // this call only has to return without crashing.
    log_event(nullptr, "ignored");
}

// CONF_LogFileClash is left as the fixture set it. An empty file has nothing to lose, so the
// policy's question counter must stay at 0.
TEST_F(LogTest, EmptyExistingFileIsOverwrittenWithoutAsking)
{
    write_file(path("session.log"), "");
    conf_set_bool(conf.get(), CONF_LogHeader, false);
    LogContext *ctx = log_new(&policy.lp, conf.get());
    log_traffic(ctx, 'z', 1);
    log_free(ctx);
    EXPECT_EQ(policy.asked, 0);
    EXPECT_EQ(read_file(path("session.log")), "z");
}

struct ClashCase {
    int clash;        // LogFileClash
    int answer;       // the policy's answer when asked
    bool deferred;    // the answer comes later
    const char *file; // the file afterwards
    const char *action;
};

// A clash value of 1 overwrites, 0 appends and -1 asks. The answers are 2 to overwrite, 1 to
// append and 0 to write nothing. The first two rows never ask, so their answer is unused.
// Immediate and deferred answers must leave the same file and the same event.
const ClashCase clash_cases[] = {
    {1, 0, false, "new", "Writing new"},
    {0, 0, false, "oldnew", "Appending"},
    {-1, 2, false, "new", "Writing new"},
    {-1, 1, false, "oldnew", "Appending"},
    {-1, 0, false, "old", "Disabled writing"},
    {-1, 2, true, "new", "Writing new"},
    {-1, 1, true, "oldnew", "Appending"},
    {-1, 0, true, "old", "Disabled writing"},
};

// LogTest already brings in ::testing::Test. TestWithParam would add a second copy of that base,
// so only the parameter interface is mixed in.
class LogClash : public LogTest, public ::testing::WithParamInterface<ClashCase> {};

TEST_P(LogClash, ExistingFile)
{
    const ClashCase &c = GetParam();
    write_file(path("session.log"), "old");
    conf_set_int(conf.get(), CONF_LogFileClash, c.clash);
    conf_set_bool(conf.get(), CONF_LogHeader, false);
    // An answer of -1 tells the recording policy to leave the question open and keep the callback
    // in pending_fn and pending_ctx.
    policy.answer = c.deferred ? -1 : c.answer;
    LogContext *ctx = log_new(&policy.lp, conf.get());
    log_traffic(ctx, 'n', 1);
    log_traffic(ctx, 'e', 1);
    if (c.deferred) {
        // Output waits while the question is open.
        EXPECT_EQ(read_file(path("session.log")), "old");
        // Sent before the answer, so all three characters sit in the queue and must come out in
        // order: appending gives "oldnew", overwriting gives "new", and refusing leaves "old".
        log_traffic(ctx, 'w', 1);
        ASSERT_TRUE(policy.pending_fn);
        policy.pending_fn(policy.pending_ctx, c.answer);
    } else {
        log_traffic(ctx, 'w', 1);
    }
    log_traffic(ctx, '\0', 2);  // another mode: never written
    log_free(ctx);
    // Several characters arrive while the question is open, yet it may be put only once.
    EXPECT_EQ(policy.asked, c.clash < 0 ? 1 : 0);
    EXPECT_EQ(read_file(path("session.log")), c.file);
    ASSERT_EQ(policy.events.size(), 1u);
    EXPECT_EQ(policy.events[0], std::string(c.action) + " session log (ASCII mode) to file: " +
                                    path("session.log").string());
    EXPECT_TRUE(policy.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, LogClash, ::testing::ValuesIn(clash_cases));

// Event and packet are both produced before the answer. The answer 1 appends, so the header must
// land after the old text and before the queue, and later output must follow the queue.
TEST_F(LogTest, QueuedOutputFollowsTheHeader)
{
    write_file(path("session.log"), "old\r\n");
    conf_set_int(conf.get(), CONF_LogType, LGTYP_PACKETS);
    policy.answer = -1;
    LogContext *ctx = log_new(&policy.lp, conf.get());
    log_event(ctx, "first");
    log_packet(ctx, PKT_INCOMING, 1, "T", "ab", 2, 0, nullptr, nullptr, 0, nullptr);
    policy.pending_fn(policy.pending_ctx, 1);
    log_event(ctx, "second");
    log_free(ctx);
    EXPECT_EQ(read_file(path("session.log")),
              "old\r\n"
              "=~=~=~=~=~=~=~=~=~=~=~= Vantu log 2024.03.05 07:08:09 =~=~=~=~=~=~=~=~=~=~=~=\r\n"
              "Event Log: first\r\n"
              "Incoming packet type 1 / 0x01 (T)\r\n"
              "  00000000  61 62" + std::string(44, ' ') + "ab\r\n"
              "Event Log: second\r\n");
}

// The directory does not exist, so opening fails. Two characters are sent but one report is
// expected in each list, which shows that the failure is remembered and not repeated for each
// character.
TEST_F(LogTest, OpenFailureIsReported)
{
    set_log_name("missing-dir/session.log");
    LogContext *ctx = log_new(&policy.lp, conf.get());
    log_traffic(ctx, 'a', 1);
    log_traffic(ctx, 'b', 1);
    log_free(ctx);
    std::string text = "Error writing session log (ASCII mode) to file: " +
                       path("missing-dir/session.log").string();
    ASSERT_EQ(policy.events.size(), 1u);
    EXPECT_EQ(policy.events[0], text);
    ASSERT_EQ(policy.errors.size(), 1u);
    EXPECT_EQ(policy.errors[0], text);
}

TEST_F(LogTest, ReconfigureReopensOnlyOnChange)
{
    conf_set_bool(conf.get(), CONF_LogHeader, false);
    LogContext *ctx = log_new(&policy.lp, conf.get());
    log_traffic(ctx, 'a', 1);
    ConfPtr same(conf_copy(conf.get()));
    // Flushing has no bearing on which file is open. The log must therefore continue in place:
    // still one event, and "b" lands behind "a" in the same file.
    conf_set_bool(same.get(), CONF_LogFlush, true);
    log_reconfig(ctx, same.get());
    log_traffic(ctx, 'b', 1);
    EXPECT_EQ(policy.events.size(), 1u);

    // A new name opens the new file at once.
    ConfPtr other(conf_copy(conf.get()));
    FilenamePtr fn(filename_from_utf8(path("other.log").string().c_str()));
    conf_set_filename(other.get(), CONF_LogFileName, fn.get());
    log_reconfig(ctx, other.get());
    EXPECT_EQ(policy.events.size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(path("other.log")));
    log_traffic(ctx, 'c', 1);

    // Switching logging off and on again.
    ConfPtr off(conf_copy(other.get()));
    conf_set_int(off.get(), CONF_LogType, LGTYP_NONE);
    log_reconfig(ctx, off.get());
    log_traffic(ctx, 'd', 1);
    log_free(ctx);
    // Each character ends up in the file that was current when it was sent. "d" came after the
    // type was set to LGTYP_NONE, so neither file has it.
    EXPECT_EQ(read_file(path("session.log")), "ab");
    EXPECT_EQ(read_file(path("other.log")), "c");
}

// With this protocol value &H is filled from CONF_SerialLine instead of the host name, while &P
// still prints the configured port, here 22.
TEST_F(LogTest, DestinationOfASerialSessionIsTheLine)
{
    conf_set_int(conf.get(), CONF_Protocol, 5);
    conf_set_str(conf.get(), CONF_SerialLine, "COM3");
    set_log_name("&H-&P.log");
    conf_set_bool(conf.get(), CONF_LogHeader, false);
    LogContext *ctx = log_new(&policy.lp, conf.get());
    log_traffic(ctx, 'a', 1);
    log_free(ctx);
    EXPECT_EQ(read_file(path("COM3-22.log")), "a");
}

#ifndef _WIN32
// /dev/full opens normally but fails each write with "no space left", so the error comes after the
// opening event. One mebibyte is far more than a usual stdio buffer holds, which forces a real
// write before the file is closed. The second write must add no further event.
TEST_F(LogTest, WriteFailureTurnsLoggingOff)
{
    if (!std::filesystem::exists("/dev/full"))
        VT_MISSING("no /dev/full");
    FilenamePtr fn(filename_from_utf8("/dev/full"));
    conf_set_filename(conf.get(), CONF_LogFileName, fn.get());
    conf_set_int(conf.get(), CONF_LogType, LGTYP_RAW);
    LogContext *ctx = log_new(&policy.lp, conf.get());
    std::vector<char> big(1 << 20, 'x');
    log_write(ctx, big.data(), big.size());
    log_write(ctx, big.data(), big.size());
    log_free(ctx);
    ASSERT_EQ(policy.events.size(), 2u);
    EXPECT_EQ(policy.events[1], "Disabled writing session log due to error while writing");
}
#endif

}  // namespace

// An answer of 2 would overwrite the file if the context were still alive, so finding "old" intact
// shows that it was dropped. The queued "x" goes with the context, and pending_ctx must remain
// usable after log_free.
TEST_F(LogTest, AnswerAfterFreeIsDropped)
{
    write_file(path("session.log"), "old");
    policy.answer = -1;
    LogContext *ctx = log_new(&policy.lp, conf.get());
    log_traffic(ctx, 'x', 1);
    ASSERT_TRUE(policy.pending_fn);
    log_free(ctx);
    // A seat that answers late: nothing of the freed context is touched (ASan).
    policy.pending_fn(policy.pending_ctx, 2);
    EXPECT_EQ(read_file(path("session.log")), "old");
    EXPECT_TRUE(policy.events.empty());
}

TEST_F(LogTest, TwoContextsKeepTheirOwnQuestions)
{
    write_file(path("session.log"), "old");
    conf_set_bool(conf.get(), CONF_LogHeader, false);
    policy.answer = -1;
    LogContext *ctx = log_new(&policy.lp, conf.get());
    log_traffic(ctx, 'x', 1);
    // The policy remembers just the latest question, so the first callback and its context are
    // saved before the second log overwrites them.
    LogPolicyAnswerFn first_fn = policy.pending_fn;
    void *first_ctx = policy.pending_ctx;
    LogContext *other = log_new(&policy.lp, conf.get());
    log_traffic(other, 'y', 1);
    log_free(ctx);
    first_fn(first_ctx, 2);  // dropped: its context is gone
    policy.pending_fn(policy.pending_ctx, 1);  // the live one appends
    log_free(other);
    // An overwrite by the dead context would have removed "old", and its queue would have added
    // "x". Only the second context's "y" may follow the old text.
    EXPECT_EQ(read_file(path("session.log")), "oldy");
}
