/*
 * Computes and checks MACs through the mac_alg table, so one body of code serves different
 * algorithms. A run has a fixed order: start, feed the sink, take the result. The packet functions
 * feed the sequence number before the packet and expect the MAC directly behind it.
 */
#include "crypto/mac.h"

#include "utils/fatal.h"
#include "utils/memory.h"

void nullmac_next_message(ssh_mac *) {}

void ssh2_mac_append(ssh_mac *m, void *packet, size_t len, uint32_t seq)
{
    ssh2_mac_start(m);
    put_uint32(m->sink, seq);
    put_data(m->sink, packet, len);
    // The packet buffer needs room for m->vt->len bytes beyond len.
    ssh2_mac_genresult(m, static_cast<unsigned char *>(packet) + len);
}

bool ssh2_mac_check_result(ssh_mac *m, const void *expected)
{
    unsigned char correct[64];
    VT_ASSERT(m->vt->len <= sizeof(correct));
    ssh2_mac_genresult(m, correct);
    bool ok = mem_equal_ct(correct, expected, m->vt->len);
    mem_wipe(correct, sizeof(correct));
    return ok;
}

bool ssh2_mac_check(ssh_mac *m, const void *packet, size_t len, uint32_t seq)
{
    ssh2_mac_start(m);
    put_uint32(m->sink, seq);
    put_data(m->sink, packet, len);
    return ssh2_mac_check_result(m, static_cast<const unsigned char *>(packet) + len);
}

void mac_oneshot(const mac_alg *alg, ptrlen key, ptrlen data, unsigned char *out)
{
    ssh_mac *m = ssh2_mac_new(alg, nullptr);
    ssh2_mac_setkey(m, key);
    ssh2_mac_start(m);
    put_data_ptrlen(m->sink, data);
    ssh2_mac_genresult(m, out);
    ssh2_mac_free(m);
}
