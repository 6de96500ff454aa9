// The transport's view of the GSSAPI credentials: whether a GSSAPI key exchange can be made,
// and whether renewed or expiring credentials call for a re-key.
#include "logging/logging.h"
#include "ssh/gssapi.h"
#include "ssh/transport2_internal.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"

namespace {

// Upper bound for the configured re-key interval in minutes. The bound itself is already rejected,
// so 35791 is the largest value accepted.
constexpr int GSS_REKEY_MINUTES_LIMIT = 35792;
constexpr int GSS_REKEY_DEFAULT = 2;
// A context with less lifetime than this is likely to fail.
constexpr unsigned long GSS_CTXT_MIN_LIFETIME = 5;

}  // namespace

// Negative or too large settings fall back to 2 minutes. Zero passes through unchanged, and the
// status check below takes it as no timed re-key.
int ssh2_gss_rekey_minutes(Conf *conf)
{
    int m = conf_get_int(conf, CONF_GssapiRekey);
    return m < 0 || m >= GSS_REKEY_MINUTES_LIMIT ? GSS_REKEY_DEFAULT : m;
}

void ssh2_transport_gss_status_check(Ssh2Transport *t, bool starting)
{
    // Cleared first, so each early return leaves the status saying that no GSSAPI exchange is
    // possible.
    t->gss_status = 0;
    SshGssState *st = t->gss;
    if (!st || !st->lib ||
        !(conf_get_bool(t->conf, CONF_AuthGSSAPI) || conf_get_bool(t->conf, CONF_AuthGSSAPIKEX)))
        return;
    GssLibrary *lib = st->lib;
    // The imported name is kept in the shared state, so later checks skip this step.
    if (!st->srv_name &&
        lib->vt->import_host_name(lib, t->fullhostname, &st->srv_name) != GSS_STATUS_OK) {
        st->srv_name = nullptr;
        log_event(t->ppl.logctx, "GSSAPI import name failed; won't use GSS key exchange");
        return;
    }
    GssContext *ctx = nullptr;
    time_t expiry = GSS_NO_EXPIRY;
    if (lib->vt->acquire_credentials(lib, &ctx, &expiry) != GSS_STATUS_OK) {
        if (ctx)
            lib->vt->release_credentials(lib, &ctx);
        return;
    }
    GssBuffer tok = {0, nullptr};
    unsigned long lifetime = 0;
    // A trial run: there is no server token to pass in, and the token produced is freed unsent.
    // Only the status and the lifetime matter.
    int stat = lib->vt->init_context(lib, ctx, st->srv_name, conf_get_bool(t->conf, CONF_GssapiFwd),
                                     nullptr, &tok, nullptr, &lifetime);
    if (tok.value)
        lib->vt->free_token(lib, &tok);
    lib->vt->release_credentials(lib, &ctx);
    if (stat != GSS_STATUS_OK && stat != GSS_STATUS_CONTINUE) {
        if (starting)
            log_event(t->ppl.logctx, "No GSSAPI security context available");
        return;
    }
    t->gss_status = GSS_KEX_CAPABLE;
    t->gss_ctxt_lifetime = lifetime;
    if (lifetime < GSS_CTXT_MIN_LIFETIME)
        t->gss_status |= GSS_CTXT_MAYFAIL;
    // Without forwarding, renewed or expiring credentials set no flags.
    if (!conf_get_bool(t->conf, CONF_GssapiFwd))
        return;
    if (t->gss_cred_expiry != GSS_NO_EXPIRY && expiry > t->gss_cred_expiry)
        t->gss_status |= GSS_CRED_UPDATED;
    int minutes = ssh2_gss_rekey_minutes(t->conf);
    if (minutes == 0)
        return;
    // With the default of 2 minutes, a lifetime of 120 seconds or less sets the flag, and 121 does
    // not.
    if (static_cast<unsigned long>(minutes) * 60 >= lifetime)
        t->gss_status |= GSS_CTXT_EXPIRES;
}
