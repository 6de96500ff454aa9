/*
 * Runs hash objects through their function tables and picks an implementation at run time. A hash
 * begins with hash_start, takes input through its sink and ends in hash_finish, which also frees
 * it. When the table is a selector, its new_ can be one of the select functions, which walk a
 * null-ended candidate list and return an object of the chosen implementation.
 */
#include "crypto/hash.h"

#include "utils/fatal.h"

ssh_hash *hash_start(const hash_alg *alg)
{
    ssh_hash *h = alg->new_(alg);
    if (h)
        h->vt->reset(h);
    return h;
}

ssh_hash *hash_copy(ssh_hash *h)
{
    // h->vt is the implementation itself, so the copy has a matching state layout; copyfrom fills
    // it, so no reset is needed.
    ssh_hash *copy = h->vt->new_(h->vt);
    VT_ASSERT(copy);
    copy->vt->copyfrom(copy, h);
    return copy;
}

void hash_finish(ssh_hash *h, unsigned char *out)
{
    h->vt->digest(h, out);
    // h is gone after this, so callers must not use it again.
    h->vt->free(h);
}

void hash_oneshot(const hash_alg *alg, ptrlen data, unsigned char *out)
{
    ssh_hash *h = hash_start(alg);
    put_data_ptrlen(h->sink, data);
    hash_finish(h, out);
}

namespace {

ssh_hash *select_from(const hash_alg *const *candidates)
{
    for (; *candidates; candidates++) {
        const hash_alg *alg = *candidates;
        auto *probe = static_cast<const ImplProbe *>(alg->extra);
        if (!probe_cache_check(probe))
            continue;
        ssh_hash *h = alg->new_(alg);
        // A candidate that passes its probe may still return null; the search then moves on.
        if (h) {
            h->vt->reset(h);
            return h;
        }
    }
    consistency_stop("hash selector found no usable candidate");
}

}  // namespace

ssh_hash *sha1_select(const hash_alg *alg)
{
    return select_from(static_cast<const HashSelectorExtra *>(alg->extra)->candidates);
}

ssh_hash *sha256_select(const hash_alg *alg)
{
    return select_from(static_cast<const HashSelectorExtra *>(alg->extra)->candidates);
}

// SHA-384 and SHA-512 software tables carry a Sha512Extra, whose probe members are laid out
// after the initial state; read them through that record.
ssh_hash *sha512_select(const hash_alg *alg)
{
    auto *candidates = static_cast<const HashSelectorExtra *>(alg->extra)->candidates;
    for (; *candidates; candidates++) {
        const hash_alg *cand = *candidates;
        auto *x = static_cast<const Sha512Extra *>(cand->extra);
        // Read as an ImplProbe, this record would offer its initial-state pointer as the probe
        // function. The temporary still points to the shared cache.
        ImplProbe probe{x->is_available, x->cache};
        if (!probe_cache_check(&probe))
            continue;
        ssh_hash *h = cand->new_(cand);
        if (h) {
            h->vt->reset(h);
            return h;
        }
    }
    consistency_stop("hash selector found no usable candidate");
}
