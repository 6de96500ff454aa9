// Command-line arguments off Windows, where the tests make them up.
#ifndef _WIN32

#include <cstring>
#include <cwchar>

#include "utils/cmdarg.h"
#include "utils/conf.h"
#include "utils/memory.h"

const char *cmdarg_utf8(CmdlineArg *arg) { return arg ? arg->utf8 : nullptr; }
const char *cmdarg_text(CmdlineArg *arg) { return arg ? arg->text : nullptr; }

void cmdarg_wipe(CmdlineArg *arg)
{
    // Index 0 is an original argument and is wiped; only negative ones are left alone.
    if (!arg || arg->index < 0)
        return;
    // Each text is wiped where it lies, up to but not including its terminator.
    for (const char *s : {arg->utf8, arg->text}) {
        if (s)
            mem_wipe(const_cast<char *>(s), std::strlen(s));
    }
    // wcslen counts characters while mem_wipe is given bytes, hence the scaling.
    if (arg->wide)
        mem_wipe(const_cast<wchar_t *>(arg->wide), std::wcslen(arg->wide) * sizeof(wchar_t));
}

Filename *cmdarg_filename(CmdlineArg *arg)
{
    return arg ? filename_from_utf8(arg->utf8) : nullptr;
}

#endif
