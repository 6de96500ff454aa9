// The Windows entropy sources and clocks of the random pool.
#pragma once

#include "crypto/random.h"

// The random pool's hooks with the Windows sources filled in; the seed file, timer and event
// log members are left for their owners to add.
RandomHooks random_windows_hooks();
