/*
 * Supplies ready-made bodies for seat table slots, and a few operations that work through the
 * table on whatever seat they get. The formatted reporters and the boundary line build a temporary
 * text, hand it to a slot and free it afterwards, so a slot that needs the text later must copy
 * it.
 */
#include "utils/seat.h"

#include <cstdarg>
#include <cstring>

#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"

bool seat_default_true(Seat *)
{
    return true;
}

bool seat_default_false(Seat *)
{
    return false;
}

void seat_default_nothing(Seat *) {}

void seat_default_sent(Seat *, size_t) {}

void seat_default_echoedit_update(Seat *, bool, bool) {}

const char *seat_default_get_x_display(Seat *)
{
    return nullptr;
}

bool seat_default_get_windowid(Seat *, long *)
{
    return false;
}

size_t seat_banner_as_stderr(Seat *seat, const void *data, size_t len)
{
    return seat_output(seat, true, data, len);
}

const PromptDescriptions *seat_default_prompt_descriptions(Seat *)
{
    static const PromptDescriptions empty = {"", "", "", "", "", ""};
    return &empty;
}

void seat_connection_fatalf(Seat *seat, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *msg = str_vprintf(fmt, ap);
    va_end(ap);
    seat_connection_fatal(seat, msg);
    mem_free(msg);
}

void seat_nonfatalf(Seat *seat, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *msg = str_vprintf(fmt, ap);
    va_end(ap);
    seat_nonfatal(seat, msg);
    mem_free(msg);
}

void seat_trust_boundary_line(Seat *seat, const char *text)
{
    // The seat is trusted before the line is sent and is left so on return; a caller must change
    // the status itself before passing on server text.
    seat_set_trust_status(seat, true);
    strbuf *sb = strbuf_new();
    if (seat_can_set_trust_status(seat)) {
        put_data(sb, text, std::strlen(text));
    } else if (*text) {
        put_fmt(sb, "-- %s ", text);
        // For the text abc the lead-in takes 7 bytes and 71 dashes follow; a lead-in of 78 bytes
        // or more gets none.
        while (sb->len < 78)
            put_byte(sb, '-');
    }
    put_data(sb, "\r\n", 2);
    seat_banner(seat, sb->s, sb->len);
    strbuf_free(sb);
}
