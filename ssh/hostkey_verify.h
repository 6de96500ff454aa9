// Checking the server's host key: the manually configured list, the stored keys and the user's
// answer; certificates against the trusted authorities; the cache of host keys learnt through
// GSSAPI key exchange.
#pragma once

#include <cstdint>

#include "utils/prompts.h"
#include "utils/seat.h"

struct Conf;
struct LogContext;
struct Ssh;
struct key_alg;
struct ssh_key;
struct tree234;

// Accepts (SPRK_ANSWERED) a key in the manual list or stored as it is; refuses (SPRK_SW_ABORT,
// "Host key not in manually configured list") when a manual list exists and the key is not in
// it; otherwise asks the seat. key may be null (then only fingerprints are compared).
// fingerprints is indexed by FPTYPE_*; ca_count is the number of applicable trusted
// authorities when the key is a certificate.
SeatPromptResult ssh_verify_host_key(Seat *seat, Conf *conf, const char *host, int port,
                                     ssh_key *key, const char *keytype, char *keystr,
                                     const char *keydisp, char **fingerprints, int ca_count,
                                     SeatAnswerFn callback, void *ctx);

// A certificate's details to the log, and its check against the applicable authorities (a tree
// of HostCARecords) for this host at time now (seconds since 1970). True when an authority
// accepts it; otherwise "Rejected host key certificate: %s" is logged.
bool hostkey_cert_trusted(LogContext *logctx, tree234 *host_cas, ssh_key *key,
                          const char *host, uint64_t now);

// The first exchange's check of the server's key, on the seat the interactor announced: logs
// the uncached types the server also has (row indices of ssh2_hostkey_rows) and the key's
// fingerprint, checks a certificate, and unless an authority accepted it asks
// ssh_verify_host_key. *cert_by_cache is set when a certificate was not accepted by an
// authority, so that an acceptance means "Accepting certified host key anyway based on cache".
struct HostKeyCheckParams {
    LogContext *logctx;
    Seat *seat;
    Conf *conf;
    const char *host;
    int port;
    ssh_key *key;
    tree234 *host_cas;
    const int *uncached_rows;
    int n_uncached;
};
SeatPromptResult hostkey_check_first(const HostKeyCheckParams *p, bool *cert_by_cache,
                                     SeatAnswerFn callback, void *ctx);
// Its answer (given at once or through the callback). A refusal closes the connection through
// ssh_close_by_prompt_result ("host key verification") and returns true: the caller returns at
// once and touches nothing of itself. Otherwise false, after logging an accepted certificate.
bool hostkey_check_answered(Ssh *ssh, SeatPromptResult spr, bool cert_by_cache);

// Host keys learnt through GSSAPI key exchange: at most one per algorithm.
struct ssh_transient_hostkey_cache;
ssh_transient_hostkey_cache *thc_new();
void thc_free(ssh_transient_hostkey_cache *thc);
// Replaces the entry of the key's algorithm.
void thc_add(ssh_transient_hostkey_cache *thc, ssh_key *key);
bool thc_has_alg(ssh_transient_hostkey_cache *thc, const key_alg *alg);
bool thc_nonempty(ssh_transient_hostkey_cache *thc);
// An entry of the key's algorithm exists and holds this key.
bool thc_matches(ssh_transient_hostkey_cache *thc, ssh_key *key);
