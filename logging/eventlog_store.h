// The process's store of event-log lines: the first 128 lines ever logged, then a ring of the
// newest 128, whose oldest slot holds ".." once lines have been dropped.
#pragma once

#include <cstddef>

inline constexpr int EVENTLOG_PART = 128;

// Adds a line made of the local time ("%Y-%m-%d %H:%M:%S\t") and the text; returns it (owned
// by the store).
const char *eventlog_store_add(const char *text);
// The number of stored lines, and line i in display order (first part, then the ring from
// its oldest line); null past the end.
int eventlog_store_count();
const char *eventlog_store_line(int i);
// Empties the store (tests only: the program never does).
void eventlog_store_reset();
