// A seat that records what a back end tells it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "utils/prompts.h"
#include "utils/seat.h"

struct RecSeat {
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
    int count(const std::string &call) const
    {
        int n = 0;
        for (const std::string &c : calls)
            n += c == call;
        return n;
    }
};

inline RecSeat *rs_of(Seat *s) { return reinterpret_cast<RecSeat *>(s); }

inline size_t rs_output(Seat *s, bool is_stderr, const void *data, size_t len)
{
    RecSeat *rs = rs_of(s);
    (is_stderr ? rs->errout : rs->output).append(static_cast<const char *>(data), len);
    return rs->backlog;
}
inline bool rs_eof(Seat *s) { return rs_of(s)->eof_answer; }
inline void rs_sent(Seat *s, size_t n) { rs_of(s)->calls.push_back("sent:" + std::to_string(n)); }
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
inline const SeatVtable rec_seat_vt = rec_seat_vt_make();
inline RecSeat::RecSeat() : seat{&rec_seat_vt} {}

