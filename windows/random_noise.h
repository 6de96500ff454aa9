// The Windows entropy sources and clocks of the random pool.
#pragma once

#include "crypto/random.h"

// The random pool's hooks with the Windows sources filled in; the seed file, timer and event
// log members are left for their owners to add.
RandomHooks random_windows_hooks();

// The complete hooks of a program: the Windows sources, the seed file and the event loop's
// timers; log_event receives the pool's event-log lines (may be null).
RandomHooks random_program_hooks(void (*log_event)(const char *text));
