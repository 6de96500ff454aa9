/*
 * Keeps log lines in a ring and turns events into lines of text. Each entry owns a malloc'ed copy
 * of its line, from log_ring_push until it is dropped as the oldest or log_ring_clear frees it.
 * The oldest entry is at start, and the next free slot is start plus count, modulo the size.
 */
#include "tunnel-manager/tunnel_log.h"

#include <cstdlib>
#include <cstring>

#include "tunnel-manager/tunnel_text.h"

namespace {

std::u16string two_digits(int v)
{
    return {static_cast<char16_t>(u'0' + v / 10 % 10), static_cast<char16_t>(u'0' + v % 10)};
}

}  // namespace

// Frees nothing, so a ring that holds lines must go through log_ring_clear instead.
void log_ring_init(LogRing *r)
{
    r->start = 0;
    r->count = 0;
}

bool log_ring_push(LogRing *r, int level, std::u16string_view line)
{
    if (r->count == LOG_RING_SIZE) {
        free(r->entries[r->start].line);
        // With start 0 and 5000 entries, slot 0 is freed, start becomes 1, and the new line goes
        // to (1 + 4999) % 5000, which is slot 0 again.
        r->start = (r->start + 1) % LOG_RING_SIZE;
        r->count--;
    }
    auto *copy = static_cast<char16_t *>(malloc((line.size() + 1) * sizeof(char16_t)));
    if (!copy)
        return false;
    memcpy(copy, line.data(), line.size() * sizeof(char16_t));
    copy[line.size()] = 0;
    r->entries[(r->start + r->count) % LOG_RING_SIZE] = {.level = level, .line = copy};
    r->count++;
    return true;
}

void log_ring_clear(LogRing *r)
{
    for (int i = 0; i < r->count; i++)
        free(r->entries[(r->start + i) % LOG_RING_SIZE].line);
    log_ring_init(r);
}

bool log_line_shown(int level, bool details)
{
    return details || level != LOG_DETAIL;
}

std::u16string log_ring_text(const LogRing *r, bool details)
{
    std::u16string text;
    for (int i = 0; i < r->count; i++) {
        const LogEntry &e = r->entries[(r->start + i) % LOG_RING_SIZE];
        if (log_line_shown(e.level, details))
            text += e.line;
    }
    return text;
}

std::u16string log_line_format(int hour, int minute, int second, int level, int hop,
                               const Tunnel *t, std::u16string_view message)
{
    std::u16string prefix;
    if (hop >= 0) {
        prefix = u"[" + text_number(hop + 1);
        if (hop < t->hop_count && t->hops[hop].name[0])
            prefix += std::u16string(u" ") + t->hops[hop].name;
        prefix += u"] ";
    }
    // Each marker is two characters wide, so the text behind it lines up. An error of hop 0 named
    // gw at 9:05:07 starts with "09:05:07 ! [1 gw] ".
    const char16_t *marker = level == LOG_ERROR ? u"! " : hop < 0 ? u"* " : u"  ";
    return two_digits(hour) + u":" + two_digits(minute) + u":" + two_digits(second) + u" " +
           marker + prefix + std::u16string(message.substr(0, LOG_MESSAGE_MAX)) + u"\r\n";
}

size_t log_pane_cut(std::u16string_view pane)
{
    if (pane.size() <= LOG_PANE_MAX)
        return 0;
    // Cutting well below the limit leaves room for many more lines before the next cut. Without a
    // line feed from there on, the whole pane goes.
    size_t end = pane.find(u'\n', LOG_PANE_CUT);
    return end == std::u16string_view::npos ? pane.size() : end + 1;
}
