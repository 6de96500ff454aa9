/*
 * Converts narrow text in two passes, one to size the buffer and one to fill it, with room for a
 * terminator even when sizing fails.
 */
#include "windows/wide_text.h"

#include <windows.h>

#include "utils/memory.h"

wchar_t *wide_from_text(const char *s, TextForm form)
{
    UINT cp = form == TextForm::Utf8 ? CP_UTF8 : CP_ACP;
    const char *t = s ? s : "";
    int n = MultiByteToWideChar(cp, 0, t, -1, nullptr, 0);
    wchar_t *w = mem_new_array<wchar_t>(static_cast<size_t>(n > 0 ? n : 1));
    if (n <= 0 || !MultiByteToWideChar(cp, 0, t, -1, w, n))
        w[0] = 0;
    return w;
}
