/*
 * Sends a back end its keepalive special at a steady interval by arming a new one-shot timer after
 * each ping. A changed interval arms another timer without cancelling the earlier one, so the
 * expiry time kept in next tells the current timer from an outdated one.
 */
#include "backends/pinger.h"

#include "proxy/backend.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/timing.h"

struct Pinger {
    int interval;  // seconds; 0 is off
    bool pending;
    uint32_t next;
    Backend *backend;
};

namespace {

void pinger_schedule(Pinger *p);

void pinger_timer(void *ctx, uint32_t expiry)
{
    Pinger *p = static_cast<Pinger *>(ctx);
    if (!p->pending || expiry != p->next)
        return;
    p->pending = false;
    backend_special(p->backend, SS_PING, 0);
    pinger_schedule(p);
}

void pinger_schedule(Pinger *p)
{
    // With pending cleared, a timer still queued from the old interval returns without a ping.
    if (!p->interval) {
        p->pending = false;
        return;
    }
    p->next = schedule_timer(p->interval * 1000, pinger_timer, p);
    p->pending = true;
}

}  // namespace

Pinger *pinger_new(Conf *conf, Backend *backend)
{
    Pinger *p = mem_new_array<Pinger>(1);
    p->interval = conf_get_int(conf, CONF_PingInterval);
    p->pending = false;
    p->next = 0;
    p->backend = backend;
    pinger_schedule(p);
    return p;
}

void pinger_reconfig(Pinger *p, Conf *oldconf, Conf *newconf)
{
    int interval = conf_get_int(newconf, CONF_PingInterval);
    if (conf_get_int(oldconf, CONF_PingInterval) == interval)
        return;
    p->interval = interval;
    pinger_schedule(p);
}

void pinger_free(Pinger *p)
{
    if (!p)
        return;
    // Queued timers carry p as their context, so they are removed before its memory is freed.
    expire_timer_context(p);
    mem_free(p);
}
