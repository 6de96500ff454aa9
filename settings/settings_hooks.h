// How storage reaches the rest of the program: the front end installs its own routines.
#pragma once

#include "utils/fatal.h"

struct StorageHooks {
    // The non-fatal error box; standard error until the front end installs its own.
    void (*nonfatal)(const char *message);
    // The taskbar jump list: a loaded session with a destination, a removed profile, and the
    // deletion of the whole list by the clean-up. Null: nothing to do.
    void (*jumplist_add)(const char *name);
    void (*jumplist_remove)(const char *name);
    void (*jumplist_clear)();
    // The configuration box's demonstration mode: the session list shows fixed names.
    bool demo_mode;
};

extern StorageHooks storage_hooks;

void storage_nonfatal(const char *fmt, ...) VT_PRINTF_LIKE(1, 2);
