// A planted violation: the lower layer reaches up.
#include "low/low.h"
#include "high/high.h"
