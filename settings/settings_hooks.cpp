/*
 * Formats a storage error and hands it to the message routine installed in storage_hooks, which
 * prints to standard error until another one replaces it.
 */
#include "settings/settings_hooks.h"

#include <cstdarg>
#include <cstdio>

#include "utils/memory.h"
#include "utils/str.h"

namespace {

// The front end installs its own error box.
void default_nonfatal(const char *message)
{
    std::fprintf(stderr, "Vantu Larimon Error: %s\n", message);
}

}  // namespace

StorageHooks storage_hooks = {.nonfatal = default_nonfatal};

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
