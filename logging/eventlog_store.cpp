#include "logging/eventlog_store.h"

#include <ctime>

#include "utils/memory.h"
#include "utils/str.h"

namespace {

char *first_part[EVENTLOG_PART];
char *ring[EVENTLOG_PART];
int first_count, ring_start, ring_count;

}  // namespace

const char *eventlog_store_add(const char *text)
{
    struct tm tm;
    std::time_t now = std::time(nullptr);
#ifdef _WIN32
    localtime_s(&tm, &now);
#else
    localtime_r(&now, &tm);
#endif
    char stamp[40];
    if (!std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S\t", &tm))
        stamp[0] = '\0';
    char *line = str_concat(stamp, text, static_cast<const char *>(nullptr));

    char **slot = first_count < EVENTLOG_PART
                      ? &first_part[first_count]
                      : &ring[(ring_start + ring_count) % EVENTLOG_PART];
    mem_free(*slot);
    *slot = line;

    if (first_count < EVENTLOG_PART) {
        first_count++;
    } else if (ring_count < EVENTLOG_PART) {
        ring_count++;
    } else {
        // The ring was full: the new line took the oldest slot; the next one becomes "..".
        ring_start = (ring_start + 1) % EVENTLOG_PART;
        mem_free(ring[ring_start]);
        ring[ring_start] = str_dup("..");
    }
    return line;
}

int eventlog_store_count()
{
    return first_count + ring_count;
}

const char *eventlog_store_line(int i)
{
    if (i < 0)
        return nullptr;
    if (i < first_count)
        return first_part[i];
    i -= first_count;
    if (i < ring_count)
        return ring[(ring_start + i) % EVENTLOG_PART];
    return nullptr;
}

void eventlog_store_reset()
{
    for (int i = 0; i < EVENTLOG_PART; i++) {
        mem_free(first_part[i]);
        mem_free(ring[i]);
        first_part[i] = ring[i] = nullptr;
    }
    first_count = ring_start = ring_count = 0;
}
