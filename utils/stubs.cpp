/*
 * Gives the no-argument overloads their bodies; the unreachable_abort template ends here too.
 */
#include "utils/stubs.h"

#include <cstdlib>

bool stub_return_true()
{
    return true;
}

bool stub_return_false()
{
    return false;
}

void unreachable_abort()
{
    std::abort();
}
