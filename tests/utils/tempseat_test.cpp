/*
 * Tests a temporary seat that stands in front of a real one and holds back what it is told until
 * it is flushed. The real seat here writes each call it receives into a list of strings, so a test
 * can check that nothing arrives early and then compare the replay exactly. Output and
 * notifications are kept for the flush, some calls go straight through, and others must stop the
 * program. Each test creates the temporary seat over a real one, feeds it, flushes it where needed
 * and frees it.
 */
#include "utils/tempseat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A real seat that logs every call it receives.
struct LogSeat {
    std::vector<std::string> calls;
    Seat seat;
};
LogSeat *ls_of(Seat *s)
{
    // Steps back from the embedded Seat to the logger around it, so log_vt may only be used with
    // the seat member of a LogSeat.
    return reinterpret_cast<LogSeat *>(reinterpret_cast<char *>(s) - offsetof(LogSeat, seat));
}
void log_call(Seat *s, std::string c)
{
    ls_of(s)->calls.push_back(std::move(c));
}
size_t ls_output(Seat *s, bool is_stderr, const void *data, size_t len)
{
    log_call(s, std::string(is_stderr ? "err:" : "out:") +
                    std::string(static_cast<const char *>(data), len));
    return 0;
}
void ls_started(Seat *s) { log_call(s, "started"); }
void ls_exit(Seat *s) { log_call(s, "exit"); }
void ls_disconnect(Seat *s) { log_call(s, "disconnect"); }
void ls_specials(Seat *s) { log_call(s, "specials"); }
void ls_echoedit(Seat *s, bool e, bool d)
{
    // The two flags are written as digits in argument order: "echoedit:01" means false, then true.
    log_call(s, std::string("echoedit:") + (e ? "1" : "0") + (d ? "1" : "0"));
}
void ls_trust(Seat *s, bool t) { log_call(s, std::string("trust:") + (t ? "1" : "0")); }
bool ls_interactive(Seat *s)
{
    log_call(s, "interactive?");
    return true;
}
void ls_busy(Seat *s, int st) { log_call(s, "busy:" + std::to_string(st)); }

SeatVtable make_vt()
{
    // Slots not set below stay null, so replaying a call that has no logger would crash the test
    // instead of passing unnoticed.
    SeatVtable vt{};
    vt.output = ls_output;
    vt.notify_session_started = ls_started;
    vt.notify_remote_exit = ls_exit;
    vt.notify_remote_disconnect = ls_disconnect;
    vt.update_specials_menu = ls_specials;
    vt.echoedit_update = ls_echoedit;
    vt.set_trust_status = ls_trust;
    vt.interactive = ls_interactive;
    vt.set_busy_status = ls_busy;
    return vt;
}
const SeatVtable log_vt = make_vt();

using Calls = std::vector<std::string>;

TEST(TempSeatTest, OutputReplaysInOrderWithStreamFlags)
{
    LogSeat real;
    real.seat.vt = &log_vt;
    Seat *ts = tempseat_new(&real.seat);
    EXPECT_TRUE(is_tempseat(ts));
    EXPECT_FALSE(is_tempseat(&real.seat));
    EXPECT_EQ(tempseat_get_real(ts), &real.seat);
    // The return value is the whole backlog over both streams, not the size of this write: 2, then
    // 2 + 1 = 3, unchanged by an empty write, then 4.
    EXPECT_EQ(seat_output(ts, false, "ab", 2), 2u);
    EXPECT_EQ(seat_output(ts, true, "c", 1), 3u);
    EXPECT_EQ(seat_output(ts, false, "", 0), 3u);
    EXPECT_EQ(seat_output(ts, false, "d", 1), 4u);
    EXPECT_EQ(seat_output(ts, true, "", 0), 4u);  // an empty write adds nothing to replay
    EXPECT_TRUE(real.calls.empty());
    tempseat_flush(ts);
    // Each change of stream starts a new call, which keeps stdout and stderr interleaved as they
    // were written.
    EXPECT_EQ(real.calls, (Calls{"out:ab", "err:c", "out:d"}));
    tempseat_free(ts);
}

TEST(TempSeatTest, NotificationsInFixedOrderOnceWithLatestValues)
{
    LogSeat real;
    real.seat.vt = &log_vt;
    Seat *ts = tempseat_new(&real.seat);
    // These calls are made in a different order from the expected replay, and some are repeated,
    // so replaying them as they came would fail. The repeated start is reported once, and for the
    // echo and trust settings only the last values count.
    seat_set_trust_status(ts, false);
    seat_echoedit_update(ts, true, true);
    seat_update_specials_menu(ts);
    seat_notify_remote_disconnect(ts);
    seat_notify_remote_exit(ts);
    seat_notify_session_started(ts);
    seat_notify_session_started(ts);
    seat_echoedit_update(ts, false, true);
    seat_set_trust_status(ts, true);
    // Leaves no trace in the log, neither now nor at the flush.
    seat_sent(ts, 100);
    seat_output(ts, false, "x", 1);
    // Queries pass straight through.
    EXPECT_TRUE(seat_interactive(ts));
    seat_set_busy_status(ts, 2);
    EXPECT_EQ(real.calls, (Calls{"interactive?", "busy:2"}));
    // Cleared so that the next comparison sees only what the flush itself sends.
    real.calls.clear();
    tempseat_flush(ts);
    // Held output comes first, before the session is reported as started or ended.
    EXPECT_EQ(real.calls, (Calls{"out:x", "started", "exit", "disconnect", "specials",
                                 "echoedit:01", "trust:1"}));
    tempseat_free(ts);
}

TEST(TempSeatTest, LargeBurstKeepsChunkBoundaries)
{
    LogSeat real;
    real.seat.vt = &log_vt;
    Seat *ts = tempseat_new(&real.seat);
    std::string big(20000, 'o'), small(3, 'e');
    seat_output(ts, false, big.data(), big.size());
    seat_output(ts, true, small.data(), small.size());
    tempseat_flush(ts);
    std::string out, err;
    // The 20000 bytes may be replayed in several pieces, so pieces are joined by stream and only
    // the totals compared. Both prefixes are four characters long, hence the substr(4).
    for (const std::string &c : real.calls) {
        ASSERT_TRUE(c.rfind("out:", 0) == 0 || c.rfind("err:", 0) == 0);
        (c[0] == 'o' ? out : err) += c.substr(4);
    }
    EXPECT_EQ(out, big);
    EXPECT_EQ(err, small);
    // The short stderr write must arrive as a call of its own, not merged with the output before
    // it.
    EXPECT_EQ(real.calls.back(), "err:eee");
    tempseat_free(ts);
}

#ifndef _WIN32
TEST(TempSeatTest, QuestionSlotsStop)
{
    LogSeat real;
    real.seat.vt = &log_vt;
    Seat *ts = tempseat_new(&real.seat);
    // Each death check runs its statement in a child process, so the temporary seat stays usable
    // here for the checks that follow.
    EXPECT_DEATH(seat_banner(ts, "x", 1), "banner should never be called on TempSeat");
    EXPECT_DEATH(seat_eof(ts), "eof should never be called on TempSeat");
    EXPECT_DEATH(seat_get_userpass_input(ts, nullptr),
                 "get_userpass_input should never be called on TempSeat");
    EXPECT_DEATH(seat_connection_fatal(ts, "x"), "connection_fatal should never be called on TempSeat");
    EXPECT_DEATH(seat_nonfatal(ts, "x"), "nonfatal should never be called on TempSeat");
    EXPECT_DEATH(seat_confirm_ssh_host_key(ts, "h", 22, "t", nullptr, nullptr, 0, nullptr, nullptr),
                 "confirm_ssh_host_key should never be called on TempSeat");
    EXPECT_DEATH(seat_confirm_weak_crypto_primitive(ts, nullptr, nullptr, nullptr),
                 "confirm_weak_crypto_primitive should never be called on TempSeat");
    EXPECT_DEATH(seat_confirm_weak_cached_hostkey(ts, nullptr, nullptr, nullptr),
                 "confirm_weak_cached_hostkey should never be called on TempSeat");
    // The flush recognises a temporary seat by its table pointer and refuses any other seat.
    EXPECT_DEATH(tempseat_flush(&real.seat), "seat->vt == &tempseat_vt");
    tempseat_free(ts);
}
#endif

}  // namespace
