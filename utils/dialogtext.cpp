/*
 * Builds a growing list of typed text entries that owns every formatted string until the whole
 * list is freed.
 */
#include "utils/dialogtext.h"

#include <cstdarg>

#include "utils/memory.h"
#include "utils/str.h"

DialogText *dialog_text_new()
{
    DialogText *dt = mem_new_array<DialogText>(1);
    *dt = DialogText{};
    return dt;
}

const char *dialog_text_append(DialogText *dt, int kind, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *text = str_vprintf(fmt, ap);
    va_end(ap);
    mem_grow(dt->items, dt->itemsize, dt->nitems, 1);
    dt->items[dt->nitems++] = DialogTextItem{kind, text};
    // Growing the array later leaves this pointer valid, because each string is its own
    // allocation.
    return text;
}

void dialog_text_free(DialogText *dt)
{
    if (!dt)
        return;
    for (size_t i = 0; i < dt->nitems; i++)
        mem_free(dt->items[i].text);
    mem_free(dt->items);
    mem_free(dt);
}
