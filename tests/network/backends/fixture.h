// A recording seat and a back-end fixture over the scripted network.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "proxy/backend.h"
#include "settings_conf.h"
#include "tests/network/backends/fake_net.h"
#include "tests/terminal/log_fixture.h"
#include "utils/callback.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/seat.h"

// A seat that records what a back end does to it, so that tests can compare plain strings. Replies
// are set beforehand in backlog, eof_answer, the cursor fields and answer.
struct RecSeat {
    // Must stay the first member: rs_of turns a Seat pointer into a RecSeat pointer by a plain
    // cast, which holds only while both have the same address.
    Seat seat;
    std::string output;  // ordinary output
    std::string errout;  // standard-error output
    std::vector<std::string> calls;  // "exit", "disconnect", "trust:0", "specials", "sent:N"
    std::vector<std::string> fatal;
    std::vector<std::string> nonfatal;
    size_t backlog = 0;  // what output returns
    bool eof_answer = false;
    bool cursor_known = true;
    int cursor_x = 0, cursor_y = 0;
    // Answers prompt lists; null leaves them pending.
    std::function<SeatPromptResult(Prompts *)> answer;
    std::vector<std::string> prompts_seen;
    RecSeat();
    // Counts exact matches, so "sent:5" does not count "sent:50", and "trust:0" and "trust:1" are
    // separate entries.
    int count(const std::string &call) const
    {
        int n = 0;
        for (const std::string &c : calls)
            n += c == call;
        return n;
    }
};

inline RecSeat *rs_of(Seat *s) { return reinterpret_cast<RecSeat *>(s); }

// Appends by length, so zero bytes in the data survive. The returned backlog is whatever the test
// has set and does not grow with the output; a test that wants to hold the sender back raises it
// by hand.
inline size_t rs_output(Seat *s, bool is_stderr, const void *data, size_t len)
{
    RecSeat *rs = rs_of(s);
    (is_stderr ? rs->errout : rs->output).append(static_cast<const char *>(data), len);
    return rs->backlog;
}
inline bool rs_eof(Seat *s) { return rs_of(s)->eof_answer; }
inline void rs_sent(Seat *s, size_t n) { rs_of(s)->calls.push_back("sent:" + std::to_string(n)); }
// The prompts are noted before the answer is fetched, so a list that stays pending is recorded
// too. A back end that asks again while waiting adds the same prompts again.
inline SeatPromptResult rs_userpass(Seat *s, Prompts *p)
{
    RecSeat *rs = rs_of(s);
    for (size_t i = 0; i < p->n_prompts; i++)
        rs->prompts_seen.push_back(std::string(p->prompts[i]->prompt) +
                                   (p->prompts[i]->echo ? " (echo)" : " (hidden)"));
    return rs->answer ? rs->answer(p) : seat_prompt_result(SPRK_PENDING);
}
inline void rs_exit(Seat *s) { rs_of(s)->calls.push_back("exit"); }
inline void rs_disconnect(Seat *s) { rs_of(s)->calls.push_back("disconnect"); }
inline void rs_fatal(Seat *s, const char *m) { rs_of(s)->fatal.push_back(m); }
inline void rs_nonfatal(Seat *s, const char *m) { rs_of(s)->nonfatal.push_back(m); }
inline void rs_specials(Seat *s) { rs_of(s)->calls.push_back("specials"); }
inline void rs_trust(Seat *s, bool t) { rs_of(s)->calls.push_back(t ? "trust:1" : "trust:0"); }
inline bool rs_cursor(Seat *s, int *x, int *y)
{
    RecSeat *rs = rs_of(s);
    *x = rs->cursor_x;
    *y = rs->cursor_y;
    return rs->cursor_known;
}

// The braces set each entry to null first, so a seat function that is not assigned here stays a
// null pointer. A back end that starts calling another one needs an entry added.
inline SeatVtable rec_seat_vt_make()
{
    SeatVtable vt{};
    vt.output = rs_output;
    vt.eof = rs_eof;
    vt.sent = rs_sent;
    vt.banner = seat_banner_as_stderr;
    vt.get_userpass_input = rs_userpass;
    vt.notify_session_started = seat_default_nothing;
    vt.notify_remote_exit = rs_exit;
    vt.notify_remote_disconnect = rs_disconnect;
    vt.connection_fatal = rs_fatal;
    vt.nonfatal = rs_nonfatal;
    vt.update_specials_menu = rs_specials;
    vt.set_busy_status = [](Seat *, int) {};
    vt.prompt_descriptions = seat_default_prompt_descriptions;
    vt.is_utf8 = seat_default_false;
    vt.echoedit_update = seat_default_echoedit_update;
    vt.get_x_display = seat_default_get_x_display;
    vt.get_windowid = seat_default_get_windowid;
    vt.set_trust_status = rs_trust;
    vt.can_set_trust_status = seat_default_false;
    vt.has_mixed_input_stream = seat_default_false;
    vt.verbose = seat_default_false;
    vt.interactive = seat_default_true;
    vt.get_cursor_position = rs_cursor;
    return vt;
}
// Inline, so all test files that include this header share one table. The constructor stands below
// it because it takes the table's address.
inline const SeatVtable rec_seat_vt = rec_seat_vt_make();
inline RecSeat::RecSeat() : seat{&rec_seat_vt} {}

// One back end over one scripted connection.
struct BackendFixture : ::testing::Test {
    RecordingPolicy policy;
    LogContext *logctx = nullptr;
    Conf *conf = nullptr;
    RecSeat seat;
    Backend *be = nullptr;
    char *realhost = nullptr;
    FakeSocket *fs = nullptr;

    // The network is reset first so that no socket of an earlier test can be picked up. The
    // settings are loaded before log_new, which is given the same conf.
    void SetUp() override
    {
        fake_net_reset();
        conf = conf_new();
        load_open_settings(nullptr, conf);
        logctx = log_new(&policy.lp, conf);
    }

    // Starts the back end; null on success, else the error text (kept in init_error).
    std::string init_error;
    // Returns true once the back end is running. On failure the text is copied to init_error and
    // the original released, and fs keeps its old value, so take() may be used only after a
    // successful start.
    bool start(const BackendVtable *vt, const char *host = "server", int port = -1)
    {
        char *err = backend_init(vt, &seat.seat, &be, logctx, conf, host, port, &realhost,
                                 true, false);
        if (err) {
            init_error = err;
            mem_free(err);
            return false;
        }
        fs = fake_last_socket();
        return true;
    }
    // Users go before what they use: the back end was given the seat, the log context and the
    // conf, so it is freed first. Callbacks still queued are then run until none is left, while
    // the log and the conf exist.
    void TearDown() override
    {
        if (be)
            backend_free(be);
        while (run_toplevel_callback()) {
        }
        mem_free(realhost);
        log_free(logctx);
        conf_destroy(conf);
        fake_net_reset();
    }
    // The written bytes since the last call.
    size_t taken = 0;
    // Remembers how far it has read: if "abc" was written and taken, and "de" follows, the next
    // call gives "de". The written string may only grow, since substr throws when taken lies
    // beyond its end.
    std::string take()
    {
        std::string s = fs->written.substr(taken);
        taken = fs->written.size();
        return s;
    }
    bool has_event(const std::string &e) const
    {
        for (const std::string &x : policy.events)
            if (x == e)
                return true;
        return false;
    }
};

// Builds protocol bytes from numbers: bytes({255, 0, 1}) is a string of length 3. A zero is kept
// as data, where a string literal turned into std::string would end at it.
inline std::string bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int c : b)
        s.push_back(static_cast<char>(c));
    return s;
}
