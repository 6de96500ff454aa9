// A seat that records what a back end tells it.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "utils/prompts.h"
#include "utils/seat.h"
#include "utils/stripctrl.h"

// One security question put to the seat: which slot, its arguments and its text.
struct RecQuestion {
    std::string slot;  // "hostkey", "weak_crypto", "weak_hostkey"
    std::string host, keytype, keystr;
    int port = 0, helpctx = 0;
    std::vector<std::pair<int, std::string>> text;  // kind and text of each entry
    SeatAnswerFn callback = nullptr;
    void *ctx = nullptr;
    // One line per entry: the kind, a space, the text.
    std::string lines() const
    {
        std::string out;
        for (const auto &[kind, t] : text)
            out += std::to_string(kind) + " " + t + "\n";
        return out;
    }
};

struct RecSeat {
    // Must stay the first member: rs_of turns the Seat pointer that a back end holds into a
    // RecSeat by a plain cast, which works only while both start at the same address.
    Seat seat;
    std::string output;  // ordinary output
    std::string errout;  // standard-error output
    // Kept in order of arrival, so a test can count entries or look at the last one.
    std::vector<std::string> calls;  // "exit", "disconnect", "trust:0", "specials", "sent:N"
    std::vector<std::string> fatal;
    std::vector<std::string> nonfatal;
    // A fixed number set by the test, not the size of the data. A large value plays a seat that
    // cannot keep up, so that the back end throttles its connection.
    size_t backlog = 0;  // what output returns
    bool eof_answer = false;
    bool cursor_known = true;
    int cursor_x = 0, cursor_y = 0;
    // Answers prompt lists; null leaves them pending.
    std::function<SeatPromptResult(Prompts *)> answer;
    std::vector<std::string> prompts_seen;
    // Answers security questions; null leaves them pending (the callback is recorded).
    std::function<SeatPromptResult(const RecQuestion &)> question_answer;
    std::vector<RecQuestion> questions;
    RecSeat();
    // Compares whole entries: "sent" does not match "sent:46", so the number has to be part of
    // what is asked for.
    int count(const std::string &call) const
    {
        int n = 0;
        for (const std::string &c : calls)
            n += c == call;
        return n;
    }
};

// Valid only for a Seat that sits inside a RecSeat. Any other Seat would be read past its end.
inline RecSeat *rs_of(Seat *s) { return reinterpret_cast<RecSeat *>(s); }

inline size_t rs_output(Seat *s, bool is_stderr, const void *data, size_t len)
{
    RecSeat *rs = rs_of(s);
    (is_stderr ? rs->errout : rs->output).append(static_cast<const char *>(data), len);
    return rs->backlog;
}
inline bool rs_eof(Seat *s) { return rs_of(s)->eof_answer; }
inline void rs_sent(Seat *s, size_t n) { rs_of(s)->calls.push_back("sent:" + std::to_string(n)); }
// The prompts are noted before the answer function runs, so a test can check them even when the
// list is left pending. The suffix shows whether typing would have been visible.
inline SeatPromptResult rs_userpass(Seat *s, Prompts *p)
{
    RecSeat *rs = rs_of(s);
    for (size_t i = 0; i < p->n_prompts; i++)
        rs->prompts_seen.push_back(std::string(p->prompts[i]->prompt) +
                                   (p->prompts[i]->echo ? " (echo)" : " (hidden)"));
    return rs->answer ? rs->answer(p) : seat_prompt_result(SPRK_PENDING);
}
// The shared end of the security questions. The caller fills in what its slot knows, this adds the
// dialog text, and the finished question is stored before it is answered, so a pending one can be
// completed later through its callback and ctx. The answer function gets a reference into the
// questions vector, which the next recorded question may move, so it must not keep it.
inline SeatPromptResult rs_question(Seat *s, RecQuestion q, DialogText *text)
{
    RecSeat *rs = rs_of(s);
    for (size_t i = 0; i < text->nitems; i++)
        q.text.emplace_back(text->items[i].kind, text->items[i].text);
    rs->questions.push_back(q);
    return rs->question_answer ? rs->question_answer(rs->questions.back())
                               : seat_prompt_result(SPRK_PENDING);
}
// The strings are copied into the record, so a test can read them after the back end's own buffers
// are gone. host, keytype and keystr must not be null, as a std::string cannot be made from a null
// pointer.
inline SeatPromptResult rs_hostkey(Seat *s, const char *host, int port, const char *keytype,
                                   char *keystr, DialogText *text, int helpctx, SeatAnswerFn cb,
                                   void *ctx)
{
    RecQuestion q;
    q.slot = "hostkey";
    q.host = host;
    q.port = port;
    q.keytype = keytype;
    q.keystr = keystr;
    q.helpctx = helpctx;
    q.callback = cb;
    q.ctx = ctx;
    return rs_question(s, q, text);
}
// These questions carry no host or key, so those fields stay empty and the port stays 0. The slot
// name is what tells the two kinds apart.
inline SeatPromptResult rs_weak(Seat *s, const char *slot, DialogText *text, SeatAnswerFn cb,
                                void *ctx)
{
    RecQuestion q;
    q.slot = slot;
    q.callback = cb;
    q.ctx = ctx;
    return rs_question(s, q, text);
}
inline void rs_exit(Seat *s) { rs_of(s)->calls.push_back("exit"); }
inline void rs_disconnect(Seat *s) { rs_of(s)->calls.push_back("disconnect"); }
inline void rs_fatal(Seat *s, const char *m) { rs_of(s)->fatal.push_back(m); }
inline void rs_nonfatal(Seat *s, const char *m) { rs_of(s)->nonfatal.push_back(m); }
inline void rs_specials(Seat *s) { rs_of(s)->calls.push_back("specials"); }
inline void rs_trust(Seat *s, bool t) { rs_of(s)->calls.push_back(t ? "trust:1" : "trust:0"); }
// The position is written even when the answer is false, so a caller has to go by the return value
// and not by x and y.
inline bool rs_cursor(Seat *s, int *x, int *y)
{
    RecSeat *rs = rs_of(s);
    *x = rs->cursor_x;
    *y = rs->cursor_y;
    return rs->cursor_known;
}

// Builds the table once. The lambdas capture nothing and reach the recorder through their Seat
// argument. A slot added to SeatVtable stays value-initialised here until it is set below.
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
    vt.confirm_ssh_host_key = rs_hostkey;
    vt.confirm_weak_crypto_primitive = [](Seat *s, DialogText *t, SeatAnswerFn cb, void *ctx) {
        return rs_weak(s, "weak_crypto", t, cb, ctx);
    };
    vt.confirm_weak_cached_hostkey = [](Seat *s, DialogText *t, SeatAnswerFn cb, void *ctx) {
        return rs_weak(s, "weak_hostkey", t, cb, ctx);
    };
    vt.prompt_descriptions = seat_default_prompt_descriptions;
    vt.is_utf8 = seat_default_false;
    vt.echoedit_update = seat_default_echoedit_update;
    vt.get_x_display = seat_default_get_x_display;
    vt.get_windowid = seat_default_get_windowid;
    // Server text is filtered as a console would: controls dropped.
    vt.stripctrl_new = [](Seat *, ByteSink *next, int) { return stripctrl_new(next, false, 0); };
    vt.set_trust_status = rs_trust;
    vt.get_ttymode = [](Seat *, const char *) -> char * { return nullptr; };
    vt.can_set_trust_status = seat_default_false;
    vt.has_mixed_input_stream = seat_default_false;
    vt.verbose = seat_default_false;
    vt.interactive = seat_default_true;
    vt.get_cursor_position = rs_cursor;
    return vt;
}
// An inline variable, so test files that include this header share one table.
inline const SeatVtable rec_seat_vt = rec_seat_vt_make();
// Defined down here because it needs the address of the table. A new RecSeat may be assigned over
// an old one to clear its records: the table pointer is the same, and the seat keeps its address.
inline RecSeat::RecSeat() : seat{&rec_seat_vt} {}

