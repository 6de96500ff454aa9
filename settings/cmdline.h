// Command-line options: each argument becomes changes of a Conf, applied at once or saved in
// two queues that cmdline_run_saved applies afterwards (queue 0, then queue 1).
#pragma once

#include "utils/prompts.h"

struct CmdlineArg;
struct Conf;

enum : unsigned {
    TOOLTYPE_HOST_ARG = 2,  // the tool takes a host argument (and a port after it)
};
extern const unsigned cmdline_tooltype;

// Mode < 0 only counts; 0 applies; > 0 applies the immediate options and queues the others.
// Returns the arguments used (1 or 2), 0 for an argument that is not an option of this
// processor, -2 when an option's value is missing. After a command-line error the count is
// returned with nothing changed.
int cmdline_process_param(CmdlineArg *arg, CmdlineArg *nextarg, int mode, Conf *conf);
void cmdline_run_saved(Conf *conf);
bool cmdline_host_ok(Conf *conf);

// Answers a single hidden prompt of the main login from the password given with -pw or
// -pwfile, once per session (tried); keep leaves the password for a restarted session.
SeatPromptResult cmdline_get_passwd_input(Prompts *p, bool *tried, bool keep);

// Command-line errors go to this handler; the program's own shows the message and ends the
// program with status 1. The default prints it to standard error and exits.
using CmdlineErrorFn = void (*)(const char *message);
void cmdline_set_error_handler(CmdlineErrorFn fn);

// Forgets the flags, the password and the queues (the start of the process; tests).
void cmdline_reset();
