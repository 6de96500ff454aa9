// LogContext: the session log file and the event-log feed of one session.
#pragma once

#include <cstddef>
#include <ctime>

#include "utils/conf.h"
#include "utils/fatal.h"

struct Conf;
struct Filename;
struct LogPolicy;
struct LogContext;
struct TermLog;


// Packet directions of log_packet.
enum : int {
    PKT_INCOMING = 0,
    PKT_OUTGOING = 1,
};

// How log_packet shows a stretch of a packet.
enum : int {
    PKTLOG_EMIT = 0,   // as it is
    PKTLOG_BLANK = 1,  // every byte as "XX"
    PKTLOG_OMIT = 2,   // left out and counted
};

struct LogBlank {
    int offset;
    int len;
    int type;
};

LogContext *log_new(LogPolicy *policy, const Conf *conf);
void log_free(LogContext *ctx);
LogPolicy *log_get_policy(LogContext *ctx);
void log_reconfig(LogContext *ctx, const Conf *conf);

// One event-log line; runs of CR and LF in text become one space. A null ctx is ignored.
void log_event(LogContext *ctx, const char *text);
// One byte of session output, logged when the log type equals mode (1 printable, 2 raw).
void log_traffic(LogContext *ctx, unsigned char byte, int mode);
void log_flush(LogContext *ctx);
// The log as the terminal's session log (log_traffic and log_flush); null for a null ctx.
TermLog *log_term_link(LogContext *ctx);
// One SSH packet (a type name) or, for the SSH raw data log type, raw data (name null).
// blanks are sorted by offset; seq and additional may be null.
void log_packet(LogContext *ctx, int direction, int type, const char *texttype,
                const void *data, size_t len, int n_blanks, const LogBlank *blanks,
                const unsigned long *seq, unsigned downstream_id, const char *additional);

void log_write(LogContext *ctx, const void *data, size_t len);
void log_printf(LogContext *ctx, const char *fmt, ...) VT_PRINTF_LIKE(2, 3);

// The log file name from its template: &Y &M &D &T &H &P and &&; what a token produces has the
// characters that file names cannot hold replaced by ".". The result is new.
Filename *log_filename_expand(const Filename *templ, const char *host, int port,
                              const struct tm *tm);

// The local time used by the log (tests set a fixed clock; null restores the real one).
using LogClockFn = void (*)(struct tm *out);
void log_set_clock(LogClockFn fn);
void log_local_time(struct tm *out);
