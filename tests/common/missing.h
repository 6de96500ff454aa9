// A case that needs a peer, a tool or a system file the machine may lack. Where it is missing
// the case is skipped with the reason, except under CI (CI=true), where tools/setup installed
// everything: there a missing one is a failure.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

inline bool vt_test_under_ci()
{
    const char *ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
}

#define VT_MISSING(reason)                                                                    \
    do {                                                                                      \
        if (vt_test_under_ci())                                                               \
            GTEST_FAIL() << (reason) << " (CI=true: tools/setup installs every peer and tool)"; \
        else                                                                                  \
            GTEST_SKIP() << (reason);                                                         \
    } while (0)
