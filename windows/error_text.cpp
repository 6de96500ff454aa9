/*
 * Turns Windows error codes into readable text and caches the result in a tree ordered by code. A
 * repeated code gets the same string back, including the substitute text for a code that couldn't
 * be formatted. The cache keeps the strings, so callers must not free them.
 */
#include "windows/winsys.h"

#include "utils/memory.h"
#include "utils/str.h"
#include "utils/tree234.h"

namespace {

struct ErrorText {
    DWORD code;
    char *text;
};

int error_text_compare(void *av, void *bv)
{
    DWORD a = static_cast<ErrorText *>(av)->code, b = static_cast<ErrorText *>(bv)->code;
    // Compared, not subtracted: the difference of two DWORDs may not fit an int.
    return a < b ? -1 : a > b ? 1 : 0;
}

tree234 *cache;

}  // namespace

const char *windows_error_text(DWORD code)
{
    if (!cache)
        cache = create234(error_text_compare);
    ErrorText key{code, nullptr};
    if (ErrorText *found = static_cast<ErrorText *>(find234(cache, &key, nullptr)))
        return found->text;

    char msg[65535];
    // No arguments are passed, so inserts such as %1 must be left as plain text.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), msg, sizeof msg,
                             nullptr);
    char *text;
    if (n == 0) {
        text = str_printf("Error %d: (unable to format: FormatMessage returned %u)",
                          static_cast<int>(code), static_cast<unsigned>(GetLastError()));
    } else {
        if (n > 0 && msg[n - 1] == '\n')
            msg[n - 1] = '\0';
        text = str_printf("Error %d: %s", static_cast<int>(code), msg);
    }
    ErrorText *et = mem_new_array<ErrorText>(1);
    *et = ErrorText{code, text};
    add234(cache, et);
    return text;
}
