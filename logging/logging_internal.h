// The log context's record, shared by the files of the session log.
#pragma once

#include <cstdio>

#include "logging/logging.h"
#include "terminal/term_links.h"
#include "utils/bufchain.h"

enum : int {
    L_CLOSED = 0,   // not opened yet
    L_OPENING = 1,  // waiting for the answer about an existing file
    L_OPEN = 2,
    L_ERROR = 3,    // off for this file: refused, failed to open, or a write failed
};

struct LogContext {
    std::FILE *lgfp;
    int state;
    bufchain queue;  // written while L_OPENING
    Filename *currlogfilename;
    LogPolicy *policy;
    Conf *conf;
    int logtype;
    TermLog termlink;
};

void log_event_line(LogContext *ctx, const char *text);
