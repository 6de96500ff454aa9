// The log context: lazy opening of the session log, the clash question, the event log.
#include "logging/logging.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "logging/log_file.h"
#include "logging/logging_internal.h"
#include "utils/bufchain.h"
#include "utils/conf.h"
#include "utils/logpolicy.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"

namespace {

// The terminal holds only a pointer to the embedded termlink member; the enclosing LogContext is
// recovered from that address.
void termlink_traffic(TermLog *log, unsigned char byte, int mode)
{
    log_traffic(VT_CONTAINER_OF(log, LogContext, termlink), byte, mode);
}

void termlink_flush(TermLog *log)
{
    log_flush(VT_CONTAINER_OF(log, LogContext, termlink));
}

const TermLogVtable termlink_vt = {
    .traffic = termlink_traffic,
    .flush = termlink_flush,
};

// Shared by all contexts; null selects the system clock.
LogClockFn log_clock = nullptr;

void log_open(LogContext *ctx);

// Also clears L_ERROR, so a later log_write may try to open a file again. The queue and the file
// name are left for the caller to deal with.
void log_close(LogContext *ctx)
{
    if (ctx->lgfp)
        std::fclose(ctx->lgfp);
    ctx->lgfp = nullptr;
    ctx->state = L_CLOSED;
}

const char *logtype_name(int logtype)
{
    switch (logtype) {
      case LGTYP_ASCII: return "ASCII";
      case LGTYP_RAW: return "raw";
      case LGTYP_PACKETS: return "SSH packets";
      case LGTYP_SSHRAW: return "SSH raw data";
      default: return "unknown";
    }
}

// Writes to the open file; a short write turns logging off.
void log_file_write(LogContext *ctx, const void *data, size_t len)
{
    // Callers check for L_OPEN first; in that state lgfp is set.
    VT_ASSERT(ctx->lgfp);
    if (std::fwrite(data, 1, len, ctx->lgfp) < len) {
        // Closing and leaving L_OPEN here makes later log_write calls drop their data instead of
        // using a dead stream. L_ERROR lasts until log_close.
        std::fclose(ctx->lgfp);
        ctx->lgfp = nullptr;
        ctx->state = L_ERROR;
        lp_eventlog(ctx->policy, "Disabled writing session log due to error while writing");
    }
}

// Completes an opening, called from log_open when the answer is known at once or from log_answer
// when it comes later. Answer 0 refuses, 1 appends, and other values write a new file. It settles
// the state, reports the outcome and then empties the queue.
void log_open_finish(LogContext *ctx, int answer)
{
    const char *action;
    if (answer == 0) {
        ctx->state = L_ERROR;
        action = "Disabled writing";
    } else {
        // Binary mode keeps the CR LF pairs and raw session bytes as they were written.
        ctx->lgfp = log_file_open(ctx->currlogfilename, answer == 1 ? "ab" : "wb");
        if (ctx->lgfp) {
            ctx->state = L_OPEN;
            action = answer == 1 ? "Appending" : "Writing new";
        } else {
            ctx->state = L_ERROR;
            action = "Error writing";
        }
    }

    if (ctx->state == L_OPEN && conf_get_bool(ctx->conf, CONF_LogHeader)) {
        struct tm tm;
        log_local_time(&tm);
        char timebuf[40];
        std::strftime(timebuf, sizeof(timebuf), "%Y.%m.%d %H:%M:%S", &tm);
        char *header = str_printf(
            "=~=~=~=~=~=~=~=~=~=~=~= Vantu log %s =~=~=~=~=~=~=~=~=~=~=~=\r\n", timebuf);
        log_file_write(ctx, header, std::strlen(header));
        mem_free(header);
    }

    char *event = str_printf("%s session log (%s mode) to file: %s", action,
                             logtype_name(ctx->logtype), ctx->currlogfilename->utf8path);
    lp_eventlog(ctx->policy, event);
    // A refusal goes to the event log only; a failure to open is also reported as an error.
    if (answer != 0 && ctx->state == L_ERROR)
        lp_logging_error(ctx->policy, event);
    mem_free(event);

    if (ctx->state == L_OPENING)
        consistency_stop("ctx->state != L_OPENING");
    // Data that arrived during the question is written in order, or discarded if logging was
    // refused or failed. The state is tested on each round because a failed write closes the file
    // midway.
    while (bufchain_size(&ctx->queue)) {
        ptrlen pl = bufchain_prefix(&ctx->queue);
        if (ctx->state == L_OPEN)
            log_file_write(ctx, pl.ptr, pl.len);
        bufchain_consume(&ctx->queue, pl.len);
    }
    if (ctx->lgfp)
        std::fflush(ctx->lgfp);
}

// The callback handed to lp_askappend, with the context as vctx. It resumes the opening that
// log_open left in L_OPENING.
void log_answer(void *vctx, int answer)
{
    LogContext *ctx = static_cast<LogContext *>(vctx);
    if (ctx->state != L_OPENING)
        return;  // an answer to a question this context no longer asks
    log_open_finish(ctx, answer);
}

void log_open(LogContext *ctx)
{
    // Only a closed log is opened, so after an error or a refusal new data does not bring the
    // question back.
    if (ctx->state != L_CLOSED || ctx->logtype == LGTYP_NONE)
        return;

    struct tm tm;
    log_local_time(&tm);
    // Each opening expands the template again, because the time, host or port may differ from the
    // last one.
    if (ctx->currlogfilename)
        filename_free(ctx->currlogfilename);
    ctx->currlogfilename = log_filename_expand(conf_get_filename(ctx->conf, CONF_LogFileName),
                                               conf_destination(ctx->conf),
                                               conf_get_int(ctx->conf, CONF_PortNumber), &tm);

    int answer = 2;  // a missing or empty file is written new
    if (log_file_exists_nonempty(ctx->currlogfilename)) {
        int clash = conf_get_int(ctx->conf, CONF_LogFileClash);
        // A negative setting asks the user, 1 replaces the file, and other values append to it.
        if (clash < 0) {
            // Set before asking, so that log_write queues data while the question is pending and
            // log_answer accepts the reply.
            ctx->state = L_OPENING;
            answer = lp_askappend(ctx->policy, ctx->currlogfilename, log_answer, ctx);
            if (answer < 0)
                return;  // the answer comes through log_answer
        } else {
            answer = clash == 1 ? 2 : 1;
        }
    }
    log_open_finish(ctx, answer);
}

}  // namespace

void log_set_clock(LogClockFn fn)
{
    log_clock = fn;
}

void log_local_time(struct tm *out)
{
    if (log_clock) {
        log_clock(out);
        return;
    }
    std::time_t t = std::time(nullptr);
#ifdef _WIN32
    // The two functions take their arguments in opposite orders.
    localtime_s(out, &t);
#else
    localtime_r(&t, out);
#endif
}

// Opens no file: the first log_write does that. The context keeps its own copy of conf, but only
// borrows policy, which log_free does not release.
LogContext *log_new(LogPolicy *policy, const Conf *conf)
{
    LogContext *ctx = mem_new_array<LogContext>(1);
    *ctx = LogContext{};
    ctx->state = L_CLOSED;
    ctx->policy = policy;
    ctx->conf = conf_copy(conf);
    ctx->logtype = conf_get_int(conf, CONF_LogType);
    ctx->termlink.vt = &termlink_vt;
    bufchain_init_empty(&ctx->queue);
    return ctx;
}

TermLog *log_term_link(LogContext *ctx)
{
    return ctx ? &ctx->termlink : nullptr;
}

// Data still queued behind an unanswered question is dropped.
void log_free(LogContext *ctx)
{
    if (!ctx)
        return;
    log_close(ctx);
    bufchain_clear(&ctx->queue);
    if (ctx->currlogfilename)
        filename_free(ctx->currlogfilename);
    conf_destroy(ctx->conf);
    mem_free(ctx);
}

LogPolicy *log_get_policy(LogContext *ctx)
{
    return ctx->policy;
}

// Only a new file name template or log type closes and reopens the log; other settings, such as
// the clash choice, take effect at the next opening. The comparison has to come before the old
// conf is destroyed.
void log_reconfig(LogContext *ctx, const Conf *conf)
{
    bool changed = !filename_equal(conf_get_filename(ctx->conf, CONF_LogFileName),
                                   conf_get_filename(conf, CONF_LogFileName)) ||
                   conf_get_int(ctx->conf, CONF_LogType) != conf_get_int(conf, CONF_LogType);
    if (changed) {
        log_close(ctx);
        // What was queued for the old file must not end up in the new one.
        bufchain_clear(&ctx->queue);
    }
    conf_destroy(ctx->conf);
    ctx->conf = conf_copy(conf);
    ctx->logtype = conf_get_int(conf, CONF_LogType);
    // log_open reads both ctx->conf and ctx->logtype, so it has to follow their update.
    if (changed)
        log_open(ctx);
}

void log_write(LogContext *ctx, const void *data, size_t len)
{
    // Opening can end in any state, so the state is examined afresh below: the same data may be
    // written, queued or dropped.
    if (ctx->state == L_CLOSED)
        log_open(ctx);
    switch (ctx->state) {
      case L_OPENING:
        bufchain_add(&ctx->queue, data, len);
        break;
      case L_OPEN:
        log_file_write(ctx, data, len);
        break;
      default:
        break;  // closed for good (no log type) or off after an error
    }
}

void log_printf(LogContext *ctx, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *text = str_vprintf(fmt, ap);
    va_end(ap);
    log_write(ctx, text, std::strlen(text));
    mem_free(text);
}

// With the packet log types the event is also put into the session log, in sequence with the
// packets, and flushed at once. Expects text without line breaks, which log_event ensures.
void log_event_line(LogContext *ctx, const char *text)
{
    if (ctx->logtype == LGTYP_PACKETS || ctx->logtype == LGTYP_SSHRAW) {
        log_printf(ctx, "Event Log: %s\r\n", text);
        log_flush(ctx);
    }
    lp_eventlog(ctx->policy, text);
}

void log_event(LogContext *ctx, const char *text)
{
    if (!ctx)
        return;
    // Text without line breaks, the plain case, is passed on without a copy.
    if (!std::strpbrk(text, "\r\n")) {
        log_event_line(ctx, text);
        return;
    }
    strbuf *sb = strbuf_new();
    for (const char *p = text; *p;) {
        if (*p == '\r' || *p == '\n') {
            // Consuming the whole run makes "a\r\nb" come out as "a b", with a single space.
            while (*p == '\r' || *p == '\n')
                p++;
            put_byte(sb, ' ');
        } else {
            put_byte(sb, static_cast<unsigned char>(*p++));
        }
    }
    log_event_line(ctx, sb->s);
    strbuf_free(sb);
}

void log_traffic(LogContext *ctx, unsigned char byte, int mode)
{
    // Goes through log_write, so the first matching byte may open the file.
    if (ctx->logtype > 0 && ctx->logtype == mode)
        log_write(ctx, &byte, 1);
}

void log_flush(LogContext *ctx)
{
    // Nothing to do while a question is pending: log_open_finish flushes after emptying the queue.
    if (ctx->logtype > 0 && ctx->state == L_OPEN && ctx->lgfp)
        std::fflush(ctx->lgfp);
}
