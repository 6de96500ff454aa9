/*
 * Supplies a verbose method that ignores its policy and answers true.
 */
#include "utils/logpolicy.h"

bool log_policy_default_verbose(LogPolicy *)
{
    return true;
}
