// The terminal window's dialogs outside the configuration box: the event log and the window's
// log policy, the log-file question, the host-key and weak-algorithm questions, the old
// key-file warning, the About box with the build information, and small window helpers.
// The functions with a Seat or LogPolicy first fill the window's table slots directly; the
// window tells this module how to reach its own seat and window from them.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include "utils/logpolicy.h"
#include "utils/seat.h"

struct Filename;

// The window's side: the owner window of a seat's questions, and the seat a log policy
// writes its errors to. Unset (or returning null) means no owner, no output.
using FrontendSeatWindowFn = HWND (*)(Seat *seat);
using FrontendPolicySeatFn = Seat *(*)(LogPolicy *lp);
void win_frontend_set_seat_window(FrontendSeatWindowFn fn);
void win_frontend_set_policy_seat(FrontendPolicySeatFn fn);

// Log policy slots 0 to 2.
void eventlog_add(LogPolicy *lp, const char *text);
int log_exists_box(LogPolicy *lp, Filename *filename, LogPolicyAnswerFn callback, void *ctx);
void win_logging_error(LogPolicy *lp, const char *text);

// Seat slots 13 to 16 (slots 14 and 15 are both win_confirm_weak_crypto).
SeatPromptResult win_confirm_host_key(Seat *seat, const char *host, int port,
                                      const char *keytype, char *keystr, DialogText *text,
                                      int helpctx, SeatAnswerFn callback, void *ctx);
SeatPromptResult win_confirm_weak_crypto(Seat *seat, DialogText *text, SeatAnswerFn callback,
                                         void *ctx);
const PromptDescriptions *win_seat_prompt_descriptions(Seat *seat);

// The event-log window: shown (created when closed) and activated; null when closed.
void eventlog_show(HWND owner);
HWND eventlog_get_window();

void old_keyfile_warning();

void run_about_box(HWND owner);
void about_box_from_config(HWND owner);
void about_box_precreate();
// "Build platform: ...", the compiler, the help file (when known) and the source commit,
// joined by sep. New text.
char *build_info_text(const char *sep);
void open_updates_page(HWND owner);
// The source revision the program was built from.
const char *build_source_commit();
void show_release_key_fingerprints(HWND owner);

void window_unmaximise(HWND hwnd);
void help_contents(HWND hwnd);

// The help services of the help module: whether help exists, whether it is embedded (-1 when
// unknown) and how to open a topic (null for the contents). Unset: no help.
struct FrontendHelp {
    bool (*available)();
    int (*embedded)();
    void (*launch)(HWND hwnd, const char *topic);
};
void win_frontend_set_help(const FrontendHelp *help);
bool frontend_help_available();
// Opens the topic, or the contents when topic is null; nothing without help.
void frontend_help_launch(HWND hwnd, const char *topic);

// Dialog ids of the host-key question's answers.
enum : int {
    IDC_HK_ONCE = 1000,
    IDC_HK_ACCEPT = 1001,
};
