// The SSH packet log: a heading and a hex dump with blanked and omitted stretches.
#include <cstdio>
#include <cstring>

#include "logging/logging.h"
#include "logging/logging_internal.h"

namespace {

// One dump line: "  OFFSET" then hex at column 12 + 3k and the character at column 61 + k.
struct DumpLine {
    char text[100];  // 79 bytes for offsets below 2^32
    bool open;
    int last;  // index within the line of the last byte shown
};

// Rounds the offset down to a multiple of 16, so a line started at 0x25 is labelled 00000020. The
// 67 spaces fill columns 10 to 76, which leaves positions that are not shown blank.
void dump_line_start(DumpLine *dl, size_t offset)
{
    std::snprintf(dl->text, sizeof(dl->text), "  %08zx%*s\r\n", offset & ~size_t{15}, 67, "");
    dl->open = true;
    dl->last = 0;
}

// Needs a started line and k from 0 to 15. At k = 15 the hex digits land in columns 57 and 58 and
// the character in column 76, the last one before the line end.
void dump_line_put(DumpLine *dl, int k, unsigned char byte, bool blank)
{
    static const char hex[] = "0123456789abcdef";
    if (blank) {
        dl->text[12 + 3 * k] = 'X';
        dl->text[13 + 3 * k] = 'X';
        dl->text[61 + k] = 'X';
    } else {
        dl->text[12 + 3 * k] = hex[byte >> 4];
        dl->text[13 + 3 * k] = hex[byte & 15];
        dl->text[61 + k] = (byte >= 0x20 && byte <= 0x7E) ? static_cast<char>(byte) : '.';
    }
    dl->last = k;
}

// Cuts the line right after the last byte shown and writes it. With last = 3, CR goes to column 65
// and LF to 66, so 67 bytes are written. Does nothing when no line is open.
void dump_line_flush(LogContext *ctx, DumpLine *dl)
{
    if (!dl->open)
        return;
    int end = 62 + dl->last;
    dl->text[end] = '\r';
    dl->text[end + 1] = '\n';
    log_write(ctx, dl->text, static_cast<size_t>(end + 2));
    dl->open = false;
}

void dump_omitted(LogContext *ctx, size_t *omitted)
{
    if (*omitted) {
        log_printf(ctx, "  (%zu byte%s omitted)\r\n", *omitted, *omitted == 1 ? "" : "s");
        *omitted = 0;
    }
}

}  // namespace

void log_packet(LogContext *ctx, int direction, int type, const char *texttype,
                const void *data, size_t len, int n_blanks, const LogBlank *blanks,
                const unsigned long *seq, unsigned downstream_id, const char *additional)
{
    if (!(ctx->logtype == LGTYP_PACKETS || ctx->logtype == LGTYP_SSHRAW))
        return;
    if (ctx->logtype == LGTYP_PACKETS && !texttype)
        return;  // raw data, logged only with the raw data type

    const char *dir = direction == PKT_INCOMING ? "Incoming" : "Outgoing";
    if (texttype) {
        log_printf(ctx, "%s packet ", dir);
        if (seq)
            log_printf(ctx, "#0x%lx, ", *seq);
        // The hex form shows the low byte only: type 300 prints as "300 / 0x2c".
        log_printf(ctx, "type %d / 0x%02x (%s)", type, static_cast<unsigned>(type) & 0xFFu,
                   texttype);
        if (downstream_id) {
            log_printf(ctx, " on behalf of downstream #%u", downstream_id);
            if (additional)
                log_printf(ctx, " (%s)", additional);
        }
        log_printf(ctx, "\r\n");
    } else {
        struct tm tm;
        log_local_time(&tm);
        char timebuf[40];
        std::strftime(timebuf, sizeof(timebuf), "%Y-%m-%d %H:%M:%S", &tm);
        log_printf(ctx, "%s raw data at %s\r\n", dir, timebuf);
    }

    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    DumpLine dl{};
    size_t omitted = 0;
    int b = 0;
    for (size_t p = 0; p < len; p++) {
        // The blank covering p, if any (blanks are sorted by offset).
        long long pos = static_cast<long long>(p);
        // b only moves forward, which is why the blanks must be sorted. A blank at offset 4 with
        // length 3 covers 4 to 6 and is passed at 7. The sum is made in long long so that it
        // cannot overflow int.
        while (b < n_blanks && static_cast<long long>(blanks[b].offset) + blanks[b].len <= pos)
            b++;
        int kind = PKTLOG_EMIT;
        if (b < n_blanks && blanks[b].offset <= pos)
            kind = blanks[b].type;

        if (kind == PKTLOG_OMIT) {
            // The partial line goes out before the gap, and the byte after the gap starts a new
            // line with its own offset, still in its p % 16 column.
            dump_line_flush(ctx, &dl);
            omitted++;
            continue;
        }
        // The count of a finished gap must precede the line that follows it.
        dump_omitted(ctx, &omitted);
        int k = static_cast<int>(p % 16);
        if (!dl.open)
            dump_line_start(&dl, p);
        dump_line_put(&dl, k, bytes[p], kind == PKTLOG_BLANK);
        if (k == 15)
            dump_line_flush(ctx, &dl);
    }
    // At most one of these two calls writes: an omitted byte has already closed the line, and a
    // shown byte has already reset the count.
    dump_line_flush(ctx, &dl);
    dump_omitted(ctx, &omitted);

    // Writing may have closed the file after an error, and fflush on a null pointer would flush
    // all open output streams.
    if (ctx->state == L_OPEN && ctx->lgfp)
        std::fflush(ctx->lgfp);
}
