// LogPolicy: how a log context hands events to its front end and asks about log files.
#pragma once

struct Filename;
struct LogPolicy;

// Answers of askappend: 2 overwrite, 1 append, 0 do not log; negative means "later, through the
// callback".
using LogPolicyAnswerFn = void (*)(void *ctx, int answer);

struct LogPolicyVtable {
    void (*eventlog)(LogPolicy *lp, const char *event);
    int (*askappend)(LogPolicy *lp, Filename *filename, LogPolicyAnswerFn callback, void *ctx);
    void (*logging_error)(LogPolicy *lp, const char *event);
    bool (*verbose)(LogPolicy *lp);
};

struct LogPolicy {
    const LogPolicyVtable *vt;
};

inline void lp_eventlog(LogPolicy *lp, const char *event) { lp->vt->eventlog(lp, event); }
inline int lp_askappend(LogPolicy *lp, Filename *fn, LogPolicyAnswerFn cb, void *ctx)
{
    return lp->vt->askappend(lp, fn, cb, ctx);
}
inline void lp_logging_error(LogPolicy *lp, const char *event) { lp->vt->logging_error(lp, event); }
inline bool lp_verbose(LogPolicy *lp) { return lp->vt->verbose(lp); }

// The shared true default for verbose.
bool log_policy_default_verbose(LogPolicy *lp);
