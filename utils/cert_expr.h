// Validity expressions of trusted host certification authorities: host-name wildcards and
// port:N or port:N-M predicates joined by &&, || (not mixed without parentheses), ! and
// parentheses. Host names are compared without regard to ASCII case.
#pragma once

#include <cstdint>

#include "utils/ptrlen.h"

// True when expr parses. Otherwise false, with the first error's message (the caller frees it)
// and the span of the text it refers to (inside expr); either output may be null.
bool cert_expr_check(ptrlen expr, char **error_msg, ptrlen *error_loc);
// Whether expr accepts the host and port; false when it does not parse.
bool cert_expr_matches(ptrlen expr, const char *hostname, unsigned port);

inline bool cert_expr_check(const char *expr, char **error_msg, ptrlen *error_loc)
{
    return cert_expr_check(ptrlen_of(expr), error_msg, error_loc);
}
inline bool cert_expr_matches(const char *expr, const char *hostname, unsigned port)
{
    return cert_expr_matches(ptrlen_of(expr), hostname, port);
}

struct ExprNode;
void exprnode_free(ExprNode *node);
