#include "settings/settings_hooks.h"

#include <cstdarg>
#include <cstdio>

#include "utils/memory.h"
#include "utils/str.h"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#endif

namespace {

void default_nonfatal(const char *message)
{
#ifdef _WIN32
    MessageBoxA(nullptr, message, "Vantu Larimon Error", MB_ICONERROR | MB_OK);
#else
    std::fprintf(stderr, "Vantu Larimon Error: %s\n", message);
#endif
}

}  // namespace

StorageHooks storage_hooks = {default_nonfatal, nullptr, nullptr, nullptr, false};

void storage_nonfatal(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *msg = str_vprintf(fmt, ap);
    va_end(ap);
    if (storage_hooks.nonfatal)
        storage_hooks.nonfatal(msg);
    mem_free(msg);
}
