// The terminal window's Seat and LogPolicy: how the session reaches its window.
#include "windows/wingui.h"

#include <cstddef>

#include "settings/cmdline.h"
#include "terminal/term_prompts.h"
#include "terminal/terminal.h"
#include "proxy/backend.h"
#include "utils/callback.h"
#include "utils/conf.h"
#include "utils/str.h"
#include "utils/memory.h"
#include "utils/stripctrl.h"
#include "windows/wingui_dialogs.h"
#include "windows/winsys.h"

// Connects the session's callback tables to the window. Seat, TermWin and LogPolicy are members
// embedded in one WinGuiSeat, so each callback recovers the seat by subtracting the member's
// offset from the pointer it receives. Most then pass the work to the terminal or show a message
// box. Anything that may end in wgs_close_session is queued instead of called, because that
// function frees the back end that may still be running the callback.
WinGuiSeat *wgs_from_seat(Seat *seat)
{
    return reinterpret_cast<WinGuiSeat *>(reinterpret_cast<char *>(seat) -
                                          offsetof(WinGuiSeat, seat));
}

// Correct only for the termwin member of a WinGuiSeat; a pointer to a separate TermWin would give
// a meaningless address.
WinGuiSeat *wgs_from_termwin(TermWin *tw)
{
    return reinterpret_cast<WinGuiSeat *>(reinterpret_cast<char *>(tw) -
                                          offsetof(WinGuiSeat, termwin));
}

WinGuiSeat *wgs_from_logpolicy(LogPolicy *lp)
{
    return reinterpret_cast<WinGuiSeat *>(reinterpret_cast<char *>(lp) -
                                          offsetof(WinGuiSeat, logpolicy));
}

// The result is null until the seat has been stored in the window's user data, which matters for
// messages sent while the window is being created.
WinGuiSeat *wgs_from_hwnd(HWND hwnd)
{
    return reinterpret_cast<WinGuiSeat *>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

namespace {

// The unnamed flag is ignored, so the data goes to the terminal whatever its value.
size_t win_seat_output(Seat *seat, bool, const void *data, size_t len)
{
    return term_data(wgs_from_seat(seat)->term, data, len);
}

SeatPromptResult win_seat_get_userpass_input(Seat *seat, Prompts *p)
{
    WinGuiSeat *wgs = wgs_from_seat(seat);
    // A password from the command line gets the first chance, and only a pending result leads to a
    // prompt in the terminal. wgs_connect_backend resets passwd_state, so each connection starts
    // over.
    SeatPromptResult spr = cmdline_get_passwd_input(p, &wgs->passwd_state, true);
    if (spr.kind == SPRK_PENDING)
        spr = term_get_userpass_input(wgs->term, p);
    return spr;
}

void win_seat_notify_remote_exit(Seat *seat)
{
    // The check runs after the caller has returned. It may show a message box, which processes
    // further messages.
    queue_toplevel_callback(wgs_check_remote_exit, wgs_from_seat(seat));
}

void win_seat_connection_fatal(Seat *seat, const char *message)
{
    WinGuiSeat *wgs = wgs_from_seat(seat);
    // Typing may have hidden the pointer, and the user needs it for the box.
    show_mouse_pointer(wgs, true);
    char *caption = str_printf("%s Fatal Error", appname);
    message_box(wgs->term_hwnd, message, caption, MB_ICONERROR | MB_OK, false, 0);
    mem_free(caption);
    // Setting 0 ends the program with code 1 once the box is dismissed. Other settings keep the
    // window and close only the session, queued because the failing back end is still on the call
    // stack.
    if (conf_get_int(wgs->conf, CONF_CloseOnExit) == 0)
        PostQuitMessage(1);
    else
        queue_toplevel_callback(wgs_close_session, wgs);
}

void win_seat_nonfatal(Seat *seat, const char *message)
{
    WinGuiSeat *wgs = wgs_from_seat(seat);
    show_mouse_pointer(wgs, true);
    char *caption = str_printf("%s Error", appname);
    message_box(wgs->term_hwnd, message, caption, MB_ICONERROR | MB_OK, false, 0);
    mem_free(caption);
}

char *win_seat_get_ttymode(Seat *seat, const char *mode)
{
    return term_get_ttymode(wgs_from_seat(seat)->term, mode);
}

void win_seat_set_busy_status(Seat *seat, int status)
{
    WinGuiSeat *wgs = wgs_from_seat(seat);
    // Stored first, since update_mouse_pointer reads it from the seat; it accepts 0, 1 and 2 and
    // stops the program on anything else.
    wgs->busy_status = status;
    update_mouse_pointer(wgs);
}

bool win_seat_is_utf8(Seat *seat)
{
    return wgs_from_seat(seat)->ucsdata.line_codepage == CP_UTF8;
}

bool win_seat_get_window_pixel_size(Seat *seat, int *width, int *height)
{
    RECT r;
    // This is the outer size with frame and title bar, not just the text area.
    GetWindowRect(wgs_from_seat(seat)->term_hwnd, &r);
    *width = r.right - r.left;
    *height = r.bottom - r.top;
    return true;
}

unsigned long strip_translate(Terminal *term, void *decoder, unsigned char byte)
{
    return term_translate_byte(term, static_cast<TermUtf8Decoder *>(decoder), byte);
}
bool strip_utf8(Terminal *term) { return term_utf8_in_force(term); }
bool strip_ambiguous_wide(Terminal *term) { return term_cjk_ambig_wide(term); }
// Lets the control-character filter ask the terminal about decoding and character widths, so that
// filtered text is judged by the settings in force at that moment.
const StripCtrlTerminal strip_ops = {strip_translate, strip_utf8, strip_ambiguous_wide};

ByteSink *win_seat_stripctrl_new(Seat *seat, ByteSink *next, int)
{
    // The filter is given the terminal pointer, so it is tied to this seat's terminal. The unnamed
    // int is not used.
    return stripctrl_new_term(next, false, 0, wgs_from_seat(seat)->term, &strip_ops);
}

void win_seat_set_trust_status(Seat *seat, bool trusted)
{
    // wgs_connect_backend sets this to true again before each connection, so a restart does not
    // inherit the last value.
    wgs_from_seat(seat)->term->current_trust = trusted;
}

bool win_seat_get_cursor_position(Seat *seat, int *x, int *y)
{
    term_get_cursor(wgs_from_seat(seat)->term, x, y);
    return true;
}

}  // namespace

// Designated initialisers have to follow the order of the members in SeatVtable, and a member left
// out becomes null. A new callback therefore belongs at its member's position.
const SeatVtable win_seat_vt = {
    .output = win_seat_output,
    .eof = [](Seat *) { return true; },
    .sent = seat_default_sent,
    .banner = seat_banner_as_stderr,
    .get_userpass_input = win_seat_get_userpass_input,
    .notify_session_started = seat_default_nothing,
    .notify_remote_exit = win_seat_notify_remote_exit,
    .notify_remote_disconnect = seat_default_nothing,
    .connection_fatal = win_seat_connection_fatal,
    .nonfatal = win_seat_nonfatal,
    .update_specials_menu = win_seat_update_specials_menu,
    .get_ttymode = win_seat_get_ttymode,
    .set_busy_status = win_seat_set_busy_status,
    .confirm_ssh_host_key = win_confirm_host_key,
    .confirm_weak_crypto_primitive = win_confirm_weak_crypto,
    .confirm_weak_cached_hostkey = win_confirm_weak_crypto,
    .prompt_descriptions = win_seat_prompt_descriptions,
    .is_utf8 = win_seat_is_utf8,
    .echoedit_update = seat_default_echoedit_update,
    .get_x_display = seat_default_get_x_display,
    .get_windowid = seat_default_get_windowid,
    .get_window_pixel_size = win_seat_get_window_pixel_size,
    .stripctrl_new = win_seat_stripctrl_new,
    .set_trust_status = win_seat_set_trust_status,
    .can_set_trust_status = seat_default_true,
    .has_mixed_input_stream = seat_default_true,
    .verbose = seat_default_true,
    .interactive = seat_default_true,
    .get_cursor_position = win_seat_get_cursor_position,
};

// These functions receive the LogPolicy pointer, from which wgs_from_logpolicy or wgs_policy_seat
// gets back to the window.
const LogPolicyVtable win_logpolicy_vt = {
    .eventlog = eventlog_add,
    .askappend = log_exists_box,
    .logging_error = win_logging_error,
    .verbose = log_policy_default_verbose,
};

HWND wgs_seat_window(Seat *seat)
{
    return wgs_from_seat(seat)->term_hwnd;
}

// Works because both members sit in the same WinGuiSeat; the LogPolicy itself holds no link to its
// seat.
Seat *wgs_policy_seat(LogPolicy *lp)
{
    return &wgs_from_logpolicy(lp)->seat;
}

void logpolicy_eventlog(LogPolicy *lp, const char *text)
{
    lp_eventlog(lp, text);
}
