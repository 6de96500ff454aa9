/*
 * Records what a connection stage does to its seat and plays it back later into the real one. The
 * table tempseat_vt sorts the slots into three kinds: events that are stored, calls passed to the
 * real seat at once, and calls that end in consistency_stop. Output goes into one byte queue, with
 * a list of run lengths beside it that remembers which stream each run came from; notifications
 * become flags. The order is tempseat_new, the borrower's calls, tempseat_flush, then
 * tempseat_free.
 */
#include "utils/tempseat.h"

#include "utils/bufchain.h"
#include "utils/fatal.h"
#include "utils/memory.h"

namespace {

// A run of consecutive bytes for one stream. The sizes in the list add up to the length of the
// output queue, and neighbouring runs differ in is_stderr. Writes of 5 and 3 bytes to stdout and
// then 4 to stderr leave two chunks, 8 and 4.
struct OutputChunk {
    OutputChunk *next;
    bool is_stderr;
    size_t size;
};

struct TempSeat {
    // Borrowed: tempseat_free does not free it.
    Seat *realseat;
    bufchain output;
    OutputChunk *outchunk_head, *outchunk_tail;
    // One flag per notification, so repeats collapse into one and their order among themselves is
    // lost.
    bool seen_session_started;
    bool seen_remote_exit;
    bool seen_remote_disconnect;
    bool seen_update_specials_menu;
    bool seen_echoedit_update;
    bool echoing, editing;
    bool seen_trust_status;
    bool trusted;
    Seat seat;
};

extern const SeatVtable tempseat_vt;

TempSeat *ts_of(Seat *seat)
{
    return reinterpret_cast<TempSeat *>(reinterpret_cast<char *>(seat) - offsetof(TempSeat, seat));
}

// Guards the public calls: the offset arithmetic in ts_of makes sense only for a seat embedded in
// a TempSeat. Slot functions skip the test, since they are reached through tempseat_vt.
TempSeat *checked(Seat *seat)
{
    if (seat->vt != &tempseat_vt)
        consistency_stop("seat->vt == &tempseat_vt");
    return ts_of(seat);
}

// Queues the bytes in arrival order and returns the total waiting for both streams together, which
// the caller sees as the backlog.
size_t ts_output(Seat *seat, bool is_stderr, const void *data, size_t len)
{
    TempSeat *ts = ts_of(seat);
    if (len == 0)  // an empty chunk would outlive the bytes at flush time
        return bufchain_size(&ts->output);
    bufchain_add(&ts->output, data, len);
    if (!ts->outchunk_tail || ts->outchunk_tail->is_stderr != is_stderr) {
        OutputChunk *c = mem_new_array<OutputChunk>(1);
        *c = OutputChunk{nullptr, is_stderr, 0};
        if (ts->outchunk_tail)
            ts->outchunk_tail->next = c;
        else
            ts->outchunk_head = c;
        ts->outchunk_tail = c;
    }
    ts->outchunk_tail->size += len;
    return bufchain_size(&ts->output);
}

// Not recorded, so the flush passes nothing on for it.
void ts_sent(Seat *, size_t) {}

void ts_notify_session_started(Seat *seat) { ts_of(seat)->seen_session_started = true; }
void ts_notify_remote_exit(Seat *seat) { ts_of(seat)->seen_remote_exit = true; }
void ts_notify_remote_disconnect(Seat *seat) { ts_of(seat)->seen_remote_disconnect = true; }
void ts_update_specials_menu(Seat *seat) { ts_of(seat)->seen_update_specials_menu = true; }

void ts_echoedit_update(Seat *seat, bool echoing, bool editing)
{
    TempSeat *ts = ts_of(seat);
    ts->seen_echoedit_update = true;
    // Only the latest pair of values is kept for the flush.
    ts->echoing = echoing;
    ts->editing = editing;
}

void ts_set_trust_status(Seat *seat, bool trusted)
{
    TempSeat *ts = ts_of(seat);
    ts->seen_trust_status = true;
    ts->trusted = trusted;
}

// Slots a borrowed seat must never see.
bool ts_eof(Seat *)
{
    consistency_stop("eof should never be called on TempSeat");
}
size_t ts_banner(Seat *, const void *, size_t)
{
    consistency_stop("banner should never be called on TempSeat");
}
SeatPromptResult ts_get_userpass_input(Seat *, Prompts *)
{
    consistency_stop("get_userpass_input should never be called on TempSeat");
}
void ts_connection_fatal(Seat *, const char *)
{
    consistency_stop("connection_fatal should never be called on TempSeat");
}
void ts_nonfatal(Seat *, const char *)
{
    consistency_stop("nonfatal should never be called on TempSeat");
}
SeatPromptResult ts_confirm_ssh_host_key(Seat *, const char *, int, const char *, char *,
                                         DialogText *, int, SeatAnswerFn, void *)
{
    consistency_stop("confirm_ssh_host_key should never be called on TempSeat");
}
SeatPromptResult ts_confirm_weak_crypto_primitive(Seat *, DialogText *, SeatAnswerFn, void *)
{
    consistency_stop("confirm_weak_crypto_primitive should never be called on TempSeat");
}
SeatPromptResult ts_confirm_weak_cached_hostkey(Seat *, DialogText *, SeatAnswerFn, void *)
{
    consistency_stop("confirm_weak_cached_hostkey should never be called on TempSeat");
}

// Queries go to the real seat.
Seat *real(Seat *seat)
{
    return ts_of(seat)->realseat;
}
char *ts_get_ttymode(Seat *seat, const char *mode) { return seat_get_ttymode(real(seat), mode); }
// Takes effect on the real seat at once, ahead of any output still queued.
void ts_set_busy_status(Seat *seat, int status) { seat_set_busy_status(real(seat), status); }
const PromptDescriptions *ts_prompt_descriptions(Seat *seat) { return seat_prompt_descriptions(real(seat)); }
bool ts_is_utf8(Seat *seat) { return seat_is_utf8(real(seat)); }
const char *ts_get_x_display(Seat *seat) { return seat_get_x_display(real(seat)); }
bool ts_get_windowid(Seat *seat, long *id) { return seat_get_windowid(real(seat), id); }
bool ts_get_window_pixel_size(Seat *seat, int *w, int *h) { return seat_get_window_pixel_size(real(seat), w, h); }
ByteSink *ts_stripctrl_new(Seat *seat, ByteSink *next, int sic) { return seat_stripctrl_new(real(seat), next, sic); }
// Answered now, although ts_set_trust_status itself is held back until the flush.
bool ts_can_set_trust_status(Seat *seat) { return seat_can_set_trust_status(real(seat)); }
bool ts_has_mixed_input_stream(Seat *seat) { return seat_has_mixed_input_stream(real(seat)); }
bool ts_verbose(Seat *seat) { return seat_verbose(real(seat)); }
bool ts_interactive(Seat *seat) { return seat_interactive(real(seat)); }
bool ts_get_cursor_position(Seat *seat, int *x, int *y) { return seat_get_cursor_position(real(seat), x, y); }

// A slot added to SeatVtable but not named here would be null. The entries must keep the order of
// the struct's members, as C++ requires.
const SeatVtable tempseat_vt = {
    .output = ts_output,
    .eof = ts_eof,
    .sent = ts_sent,
    .banner = ts_banner,
    .get_userpass_input = ts_get_userpass_input,
    .notify_session_started = ts_notify_session_started,
    .notify_remote_exit = ts_notify_remote_exit,
    .notify_remote_disconnect = ts_notify_remote_disconnect,
    .connection_fatal = ts_connection_fatal,
    .nonfatal = ts_nonfatal,
    .update_specials_menu = ts_update_specials_menu,
    .get_ttymode = ts_get_ttymode,
    .set_busy_status = ts_set_busy_status,
    .confirm_ssh_host_key = ts_confirm_ssh_host_key,
    .confirm_weak_crypto_primitive = ts_confirm_weak_crypto_primitive,
    .confirm_weak_cached_hostkey = ts_confirm_weak_cached_hostkey,
    .prompt_descriptions = ts_prompt_descriptions,
    .is_utf8 = ts_is_utf8,
    .echoedit_update = ts_echoedit_update,
    .get_x_display = ts_get_x_display,
    .get_windowid = ts_get_windowid,
    .get_window_pixel_size = ts_get_window_pixel_size,
    .stripctrl_new = ts_stripctrl_new,
    .set_trust_status = ts_set_trust_status,
    .can_set_trust_status = ts_can_set_trust_status,
    .has_mixed_input_stream = ts_has_mixed_input_stream,
    .verbose = ts_verbose,
    .interactive = ts_interactive,
    .get_cursor_position = ts_get_cursor_position,
};

}  // namespace

Seat *tempseat_new(Seat *realseat)
{
    TempSeat *ts = mem_new_array<TempSeat>(1);
    *ts = TempSeat{};
    ts->realseat = realseat;
    bufchain_init_empty(&ts->output);
    ts->seat.vt = &tempseat_vt;
    return &ts->seat;
}

bool is_tempseat(Seat *seat)
{
    return seat->vt == &tempseat_vt;
}

Seat *tempseat_get_real(Seat *seat)
{
    return checked(seat)->realseat;
}

// Sends the output first, so the real seat has the text before it hears of an exit or disconnect.
// The seen flags stay set, so a second call would repeat the notifications.
void tempseat_flush(Seat *seat)
{
    TempSeat *ts = checked(seat);
    while (bufchain_size(&ts->output) > 0) {
        ptrlen pl = bufchain_prefix(&ts->output);
        OutputChunk *c = ts->outchunk_head;
        VT_ASSERT(c);
        // A contiguous stretch of the queue need not end where a run does. With runs of 8 and 4
        // and a first stretch of 5, the pieces sent are 5, then at most 3, then at most 4.
        size_t n = pl.len < c->size ? pl.len : c->size;
        seat_output(ts->realseat, c->is_stderr, pl.ptr, n);
        bufchain_consume(&ts->output, n);
        c->size -= n;
        if (c->size == 0) {
            ts->outchunk_head = c->next;
            // Otherwise ts_output would add to a chunk that is about to be freed.
            if (!ts->outchunk_head)
                ts->outchunk_tail = nullptr;
            mem_free(c);
        }
    }
    VT_ASSERT(!ts->outchunk_head);

    if (ts->seen_session_started)
        seat_notify_session_started(ts->realseat);
    if (ts->seen_remote_exit)
        seat_notify_remote_exit(ts->realseat);
    if (ts->seen_remote_disconnect)
        seat_notify_remote_disconnect(ts->realseat);
    if (ts->seen_update_specials_menu)
        seat_update_specials_menu(ts->realseat);
    if (ts->seen_echoedit_update)
        seat_echoedit_update(ts->realseat, ts->echoing, ts->editing);
    if (ts->seen_trust_status)
        seat_set_trust_status(ts->realseat, ts->trusted);
}

void tempseat_free(Seat *seat)
{
    TempSeat *ts = checked(seat);
    bufchain_clear(&ts->output);
    while (OutputChunk *c = ts->outchunk_head) {
        ts->outchunk_head = c->next;
        mem_free(c);
    }
    // Frees the record from its start; seat is a member inside it, not a block of its own.
    mem_free(ts);
}
