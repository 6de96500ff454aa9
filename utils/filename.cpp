/*
 * Keeps each path in three owned forms, ANSI, wide and UTF-8, built together so that readers need
 * no conversion. The wide form is the reference: comparison and the emptiness test look at it
 * alone.
 */
#include <cwchar>

#include "utils/conf.h"
#include "utils/conf_codepage.h"
#include "utils/memory.h"
#include "utils/str.h"

Filename *filename_from_str(const char *ansi)
{
    Filename *fn = mem_new_array<Filename>(1);
    fn->cpath = str_dup(ansi);
    fn->wpath = conf_cp_ansi_to_wide(ansi);
    fn->utf8path = conf_cp_wide_to_utf8(fn->wpath);
    return fn;
}

Filename *filename_from_wstr(const wchar_t *wide)
{
    Filename *fn = mem_new_array<Filename>(1);
    fn->wpath = wstr_dup(wide);
    fn->cpath = conf_cp_wide_to_ansi(wide);
    fn->utf8path = conf_cp_wide_to_utf8(wide);
    return fn;
}

Filename *filename_from_utf8(const char *utf8)
{
    Filename *fn = mem_new_array<Filename>(1);
    fn->wpath = conf_cp_utf8_to_wide(utf8);
    fn->cpath = conf_cp_wide_to_ansi(fn->wpath);
    // Encoded again from the wide form instead of copied, so malformed input shows the same U+FFFD
    // in both.
    fn->utf8path = conf_cp_wide_to_utf8(fn->wpath);
    return fn;
}

Filename *filename_copy(const Filename *fn)
{
    Filename *copy = mem_new_array<Filename>(1);
    copy->wpath = wstr_dup(fn->wpath);
    copy->cpath = str_dup(fn->cpath);
    copy->utf8path = str_dup(fn->utf8path);
    return copy;
}

void filename_free(Filename *fn)
{
    if (!fn)
        return;
    mem_free(fn->wpath);
    mem_free(fn->cpath);
    mem_free(fn->utf8path);
    mem_free(fn);
}

bool filename_equal(const Filename *a, const Filename *b)
{
    // Names that differ only in characters outside the code page look alike in cpath, as "?", but
    // stay distinct here.
    return std::wcscmp(a->wpath, b->wpath) == 0;
}

bool filename_is_null(const Filename *fn)
{
    return fn->wpath[0] == L'\0';
}

const wchar_t *filename_to_wstr(const Filename *fn)
{
    return fn->wpath;
}
