// The terminal window's dialogs and services that live elsewhere: the event log, the
// log-file and host-key questions, the About box, help.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include "utils/logpolicy.h"
#include "utils/seat.h"

struct Filename;

void eventlog_add(LogPolicy *lp, const char *text);
int log_exists_box(LogPolicy *lp, Filename *filename, LogPolicyAnswerFn callback, void *ctx);
void win_logging_error(LogPolicy *lp, const char *text);
SeatPromptResult win_confirm_host_key(Seat *seat, const char *host, int port,
                                      const char *keytype, char *keystr, DialogText *text,
                                      int helpctx, SeatAnswerFn callback, void *ctx);
SeatPromptResult win_confirm_weak_crypto(Seat *seat, DialogText *text, SeatAnswerFn callback,
                                         void *ctx);
const PromptDescriptions *win_seat_prompt_descriptions(Seat *seat);
void eventlog_show(HWND owner);
HWND eventlog_get_window();
void run_about_box(HWND owner);
void about_box_precreate();
void show_release_key_fingerprints(HWND owner);
// The trusted host CA dialog on its own.
void show_ca_config_box(HWND owner);

// Help: whether a help file was found, its contents, and the release at exit.
bool help_available();
void help_init();
void help_contents(HWND hwnd);
void help_shutdown();
