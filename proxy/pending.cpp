// Empty stand-ins for services not built yet (see pending.h and logging.h); the parts of the
// tree that provide them replace these definitions.
#include "logging.h"
#include "proxy/pending.h"

void log_event(LogContext *, const char *) {}

void noise_light(const void *, size_t) {}
