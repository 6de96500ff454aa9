// The tunnel manager's log: levelled lines in a ring of the last 5000, the line format with its
// marker and hop prefix, and where the shown pane is cut when it grows too long.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tunnel-manager/tunnel_engine.h"
#include "tunnel-manager/tunnel_model.h"

inline constexpr int LOG_RING_SIZE = 5000;
inline constexpr size_t LOG_MESSAGE_MAX = 2047;
inline constexpr size_t LOG_PANE_MAX = 600000;
inline constexpr size_t LOG_PANE_CUT = 200000;

struct LogEntry {
    int level;
    char16_t *line;
};

struct LogRing {
    LogEntry entries[LOG_RING_SIZE];
    int start;
    int count;
};

void log_ring_init(LogRing *r);
// Stores a copy of the line, dropping the oldest when full; false when the copy failed.
bool log_ring_push(LogRing *r, int level, std::u16string_view line);
void log_ring_clear(LogRing *r);
// Every stored line the pane shows, oldest first.
std::u16string log_ring_text(const LogRing *r, bool details);
bool log_line_shown(int level, bool details);

// "hh:mm:ss " then the marker, the hop prefix and the message (cut to its limit), CRLF. The hop
// index is -1 for the tunnel itself.
std::u16string log_line_format(int hour, int minute, int second, int level, int hop,
                               const Tunnel *t, std::u16string_view message);

// How many leading characters of the pane to delete before appending: 0 up to the limit, else
// up to the start of the line after the one that holds character LOG_PANE_CUT.
size_t log_pane_cut(std::u16string_view pane);
