// The text of a seat's security question, as a list of typed entries.
#pragma once

#include <cstddef>

#include "utils/fatal.h"

enum DialogTextKind : int {
    DT_PARAGRAPH = 0,
    DT_EMPHASIS = 1,          // a host and port, a fingerprint, an algorithm name
    DT_WARNING_HEADING = 2,   // only for front ends that have a place for it
    DT_TITLE = 3,
    DT_QUESTION = 4,
    DT_ABANDONED = 5,         // shown when no user can answer
    DT_INFO_LABEL = 6,        // label of an information entry
    DT_INFO_VALUE_LINE = 7,   // its value, on one line
    DT_INFO_VALUE_BLOCK = 8,  // its value, as a block of text
};

struct DialogTextItem {
    int kind;
    char *text;
};

struct DialogText {
    DialogTextItem *items;
    size_t nitems, itemsize;
};

DialogText *dialog_text_new();
// Appends an entry with the formatted text and returns that text (owned by the list).
const char *dialog_text_append(DialogText *dt, int kind, const char *fmt, ...) VT_PRINTF_LIKE(3, 4);
void dialog_text_free(DialogText *dt);
