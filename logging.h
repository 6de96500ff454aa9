// The session's event log and session log.
#pragma once

struct LogContext;

// Adds one line to the event log; a null context logs nothing.
void log_event(LogContext *ctx, const char *event);
