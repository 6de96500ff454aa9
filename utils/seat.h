// Seat: how a back end and the connection stages before it reach their user. An implementation
// embeds a Seat whose vt points at its constant table, and finds its own state from it.
#pragma once

#include <cstddef>

#include "utils/dialogtext.h"
#include "utils/marshal.h"
#include "utils/prompts.h"

// Declared ahead because the table's function types take a Seat pointer, while Seat in turn points
// to the table.
struct Seat;

// Busy states for set_busy_status.
enum : int {
    // The fixed int type lets these values pass as the plain int status of seat_set_busy_status.
    BUSY_NOT = 0,
    BUSY_WAITING = 1,  // busy, but the user is free to act
    BUSY_CPU = 2,
};

// Interaction contexts for the stripctrl_new slot; both are user authentication.
enum : int {
    SIC_BANNER = 0,
    SIC_KI_PROMPTS = 1,
};

// Wording of the answer actions, used inside question paragraphs; owned by the seat.
struct PromptDescriptions {
    // Callers borrow these strings and must not free them; the shared default hands the same
    // static instance to every seat that uses it.
    const char *accept_action;
    const char *connect_once_action;
    const char *cancel_action;
    const char *cancel_action_sentence;  // worded to begin a sentence
    const char *weak_accept_action;
    const char *weak_cancel_action;
};

using SeatAnswerFn = void (*)(void *ctx, SeatPromptResult result);

// A table is constant and can serve many seats, so each slot gets the Seat it acts on, and state
// must live with that seat. The wrappers below call slots without testing for null, so an
// implementation has to fill in every slot it may be asked for; the seat_default_ functions fit
// some of them.
struct SeatVtable {
    // The returned size goes back unchanged through seat_output and, where seat_banner_as_stderr
    // fills the banner slot, through seat_banner too.
    size_t (*output)(Seat *seat, bool is_stderr, const void *data, size_t len);
    bool (*eof)(Seat *seat);
    void (*sent)(Seat *seat, size_t new_sendbuffer);
    // data is good only during the call: seat_trust_boundary_line frees its buffer right
    // afterwards.
    size_t (*banner)(Seat *seat, const void *data, size_t len);
    // SPRK_PENDING means the answers are not in p yet; p has to stay alive until the seat has
    // stored final_result and queued p's callback, or has let go of p.
    SeatPromptResult (*get_userpass_input)(Seat *seat, Prompts *p);
    void (*notify_session_started)(Seat *seat);
    void (*notify_remote_exit)(Seat *seat);
    void (*notify_remote_disconnect)(Seat *seat);
    // The message is already formatted, so percent signs in it are plain text and it must not be
    // used as a printf format.
    void (*connection_fatal)(Seat *seat, const char *message);
    void (*nonfatal)(Seat *seat, const char *message);
    void (*update_specials_menu)(Seat *seat);
    char *(*get_ttymode)(Seat *seat, const char *mode);
    void (*set_busy_status)(Seat *seat, int status);
    // The answer is the return value or, after SPRK_PENDING, comes through callback with ctx, so
    // ctx has to stay valid until then. The two weak-crypto questions below have the same shape.
    SeatPromptResult (*confirm_ssh_host_key)(Seat *seat, const char *host, int port,
                                             const char *keytype, char *keystr, DialogText *text,
                                             int helpctx, SeatAnswerFn callback, void *ctx);
    SeatPromptResult (*confirm_weak_crypto_primitive)(Seat *seat, DialogText *text,
                                                      SeatAnswerFn callback, void *ctx);
    SeatPromptResult (*confirm_weak_cached_hostkey)(Seat *seat, DialogText *text,
                                                    SeatAnswerFn callback, void *ctx);
    const PromptDescriptions *(*prompt_descriptions)(Seat *seat);
    bool (*is_utf8)(Seat *seat);
    void (*echoedit_update)(Seat *seat, bool echoing, bool editing);
    // May return null, as the shared default does, so test the result before use.
    const char *(*get_x_display)(Seat *seat);
    // Test the return value before reading *id_out: the shared default returns false and leaves it
    // unwritten.
    bool (*get_windowid)(Seat *seat, long *id_out);
    bool (*get_window_pixel_size)(Seat *seat, int *width, int *height);
    ByteSink *(*stripctrl_new)(Seat *seat, ByteSink *next, int interaction_context);
    // The status lasts beyond one call: seat_trust_boundary_line sets it to true ahead of its line
    // and does not restore it.
    void (*set_trust_status)(Seat *seat, bool trusted);
    // Chooses the form of the boundary line: true gives the bare text, false wraps a non-empty
    // text in a rule of dashes that stands out without help from the seat.
    bool (*can_set_trust_status)(Seat *seat);
    bool (*has_mixed_input_stream)(Seat *seat);
    bool (*verbose)(Seat *seat);
    bool (*interactive)(Seat *seat);
    bool (*get_cursor_position)(Seat *seat, int *x, int *y);
};

// vt must be set before a wrapper is used. The Seat need not come first in the record that embeds
// it, because VT_CONTAINER_OF subtracts the member's offset to get back to the start.
struct Seat {
    const SeatVtable *vt;
};

// Calls through the table.
inline size_t seat_output(Seat *s, bool is_stderr, const void *data, size_t len)
{
    return s->vt->output(s, is_stderr, data, len);
}
inline bool seat_eof(Seat *s) { return s->vt->eof(s); }
inline void seat_sent(Seat *s, size_t bufsize) { s->vt->sent(s, bufsize); }
inline size_t seat_banner(Seat *s, const void *data, size_t len) { return s->vt->banner(s, data, len); }
inline SeatPromptResult seat_get_userpass_input(Seat *s, Prompts *p) { return s->vt->get_userpass_input(s, p); }
inline void seat_notify_session_started(Seat *s) { s->vt->notify_session_started(s); }
inline void seat_notify_remote_exit(Seat *s) { s->vt->notify_remote_exit(s); }
inline void seat_notify_remote_disconnect(Seat *s) { s->vt->notify_remote_disconnect(s); }
inline void seat_connection_fatal(Seat *s, const char *msg) { s->vt->connection_fatal(s, msg); }
inline void seat_nonfatal(Seat *s, const char *msg) { s->vt->nonfatal(s, msg); }
inline void seat_update_specials_menu(Seat *s) { s->vt->update_specials_menu(s); }
inline char *seat_get_ttymode(Seat *s, const char *mode) { return s->vt->get_ttymode(s, mode); }
inline void seat_set_busy_status(Seat *s, int status) { s->vt->set_busy_status(s, status); }
inline SeatPromptResult seat_confirm_ssh_host_key(Seat *s, const char *host, int port,
                                                  const char *keytype, char *keystr,
                                                  DialogText *text, int helpctx,
                                                  SeatAnswerFn cb, void *ctx)
{
    return s->vt->confirm_ssh_host_key(s, host, port, keytype, keystr, text, helpctx, cb, ctx);
}
inline SeatPromptResult seat_confirm_weak_crypto_primitive(Seat *s, DialogText *text,
                                                           SeatAnswerFn cb, void *ctx)
{
    return s->vt->confirm_weak_crypto_primitive(s, text, cb, ctx);
}
inline SeatPromptResult seat_confirm_weak_cached_hostkey(Seat *s, DialogText *text,
                                                         SeatAnswerFn cb, void *ctx)
{
    return s->vt->confirm_weak_cached_hostkey(s, text, cb, ctx);
}
inline const PromptDescriptions *seat_prompt_descriptions(Seat *s) { return s->vt->prompt_descriptions(s); }
inline bool seat_is_utf8(Seat *s) { return s->vt->is_utf8(s); }
inline void seat_echoedit_update(Seat *s, bool echoing, bool editing) { s->vt->echoedit_update(s, echoing, editing); }
inline const char *seat_get_x_display(Seat *s) { return s->vt->get_x_display(s); }
inline bool seat_get_windowid(Seat *s, long *id) { return s->vt->get_windowid(s, id); }
inline bool seat_get_window_pixel_size(Seat *s, int *w, int *h) { return s->vt->get_window_pixel_size(s, w, h); }
inline ByteSink *seat_stripctrl_new(Seat *s, ByteSink *next, int sic) { return s->vt->stripctrl_new(s, next, sic); }
inline void seat_set_trust_status(Seat *s, bool trusted) { s->vt->set_trust_status(s, trusted); }
inline bool seat_can_set_trust_status(Seat *s) { return s->vt->can_set_trust_status(s); }
inline bool seat_has_mixed_input_stream(Seat *s) { return s->vt->has_mixed_input_stream(s); }
inline bool seat_verbose(Seat *s) { return s->vt->verbose(s); }
inline bool seat_interactive(Seat *s) { return s->vt->interactive(s); }
inline bool seat_get_cursor_position(Seat *s, int *x, int *y) { return s->vt->get_cursor_position(s, x, y); }

// Shared slot behaviours.
bool seat_default_true(Seat *seat);
// Like seat_default_true, this fits the slots that take just the seat and return bool: eof,
// is_utf8, can_set_trust_status, has_mixed_input_stream, verbose and interactive.
bool seat_default_false(Seat *seat);
// Fits the slots that take just the seat and return nothing: the three notify_ slots and
// update_specials_menu.
void seat_default_nothing(Seat *seat);
void seat_default_sent(Seat *seat, size_t new_sendbuffer);
void seat_default_echoedit_update(Seat *seat, bool echoing, bool editing);
const char *seat_default_get_x_display(Seat *seat);
bool seat_default_get_windowid(Seat *seat, long *id_out);
// The banner default: the seat's own output, as standard error.
size_t seat_banner_as_stderr(Seat *seat, const void *data, size_t len);
// Six empty texts.
const PromptDescriptions *seat_default_prompt_descriptions(Seat *seat);

// Operations on any seat.
void seat_connection_fatalf(Seat *seat, const char *fmt, ...) VT_PRINTF_LIKE(2, 3);
void seat_nonfatalf(Seat *seat, const char *fmt, ...) VT_PRINTF_LIKE(2, 3);
// Marks the boundary between locally generated text and what follows from the server.
void seat_trust_boundary_line(Seat *seat, const char *text);
