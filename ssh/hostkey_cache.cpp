// The transient host-key cache: the keys a GSSAPI key exchange showed, one per algorithm, so
// that later exchanges without GSSAPI can insist on one of them.
#include <cstring>

#include "crypto/ssh_key.h"
#include "ssh/hostkey_verify.h"
#include "ssh/kexinit.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/strbuf.h"
#include "utils/tree234.h"

struct ssh_transient_hostkey_cache {
    tree234 *entries;
};

namespace {

// Owns its blob, the encoded public key. The algorithm is a borrowed pointer and must outlive the
// entry.
struct ThcEntry {
    const key_alg *alg;
    strbuf *blob;
};

// Orders by algorithm name alone, so two keys of one algorithm count as equal and the tree can
// hold just one of them.
int thc_cmp(void *av, void *bv)
{
    return std::strcmp(static_cast<ThcEntry *>(av)->alg->ssh_id,
                       static_cast<ThcEntry *>(bv)->alg->ssh_id);
}

ThcEntry *thc_find(ssh_transient_hostkey_cache *thc, const key_alg *alg)
{
    // The comparison never reads the blob, so a probe without one is enough.
    ThcEntry probe = {alg, nullptr};
    return static_cast<ThcEntry *>(find234(thc->entries, &probe, nullptr));
}

void thc_entry_free(ThcEntry *e)
{
    strbuf_free(e->blob);
    mem_free(e);
}

}  // namespace

ssh_transient_hostkey_cache *thc_new()
{
    ssh_transient_hostkey_cache *thc = mem_new_array<ssh_transient_hostkey_cache>(1);
    thc->entries = create234(thc_cmp);
    return thc;
}

void thc_free(ssh_transient_hostkey_cache *thc)
{
    if (!thc)
        return;
    // Taking position 0 until the tree is empty avoids walking it while it changes.
    while (ThcEntry *e = static_cast<ThcEntry *>(delpos234(thc->entries, 0)))
        thc_entry_free(e);
    destroy234(thc->entries);
    mem_free(thc);
}

// A newer key replaces the older one of its algorithm. The old entry has to leave the tree first,
// because add234 refuses a duplicate and returns the existing element, which the check below
// treats as an internal error.
void thc_add(ssh_transient_hostkey_cache *thc, ssh_key *key)
{
    if (ThcEntry *old = thc_find(thc, ssh_key_alg(key))) {
        del234(thc->entries, old);
        thc_entry_free(old);
    }
    ThcEntry *e = mem_new_array<ThcEntry>(1);
    e->alg = ssh_key_alg(key);
    e->blob = strbuf_new();
    ssh_key_public_blob(key, &e->blob->sink);
    if (add234(thc->entries, e) != e)
        consistency_stop("transient host key cache insertion failed");
}

bool thc_has_alg(ssh_transient_hostkey_cache *thc, const key_alg *alg)
{
    return thc_find(thc, alg) != nullptr;
}

bool thc_nonempty(ssh_transient_hostkey_cache *thc)
{
    return count234(thc->entries) > 0;
}

// Compares the encoded public keys byte for byte. False covers both a different key and an
// algorithm with no entry; thc_has_alg tells these apart.
bool thc_matches(ssh_transient_hostkey_cache *thc, ssh_key *key)
{
    ThcEntry *e = thc_find(thc, ssh_key_alg(key));
    if (!e)
        return false;
    strbuf *blob = strbuf_new();
    ssh_key_public_blob(key, &blob->sink);
    bool same = ptrlen_equal(ptrlen_of(blob), ptrlen_of(e->blob));
    strbuf_free(blob);
    return same;
}

// Unlike the thc_ functions it calls on, this accepts a null cache and answers false.
bool ssh_transient_hostkey_cache_has(ssh_transient_hostkey_cache *thc, const key_alg *alg)
{
    return thc && thc_has_alg(thc, alg);
}
