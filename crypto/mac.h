// The MAC interface: constant tables (mac_alg) and objects made from them (ssh_mac). The
// message goes in through the object's sink: put_data(m->sink, ...).
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/hash.h"
#include "utils/marshal.h"
#include "utils/ptrlen.h"

struct ssh_mac;
struct ssh_cipher;

struct mac_alg {
    ssh_mac *(*new_)(const mac_alg *alg, ssh_cipher *cipher);
    void (*free)(ssh_mac *m);
    void (*setkey)(ssh_mac *m, ptrlen key);
    void (*start)(ssh_mac *m);
    void (*genresult)(ssh_mac *m, unsigned char *out);
    void (*next_message)(ssh_mac *m);
    const char *(*text_name)(ssh_mac *m);
    const char *name;      // SSH-2 name; "" for MACs that only come with their cipher
    const char *etm_name;  // encrypt-then-MAC name, or null
    uint32_t len, keylen;
    const void *extra;
};

struct ssh_mac {
    const mac_alg *vt;
    ByteSink *sink;
};

inline ssh_mac *ssh2_mac_new(const mac_alg *alg, ssh_cipher *cipher)
{
    return alg->new_(alg, cipher);
}
inline void ssh2_mac_free(ssh_mac *m)
{
    m->vt->free(m);
}
inline void ssh2_mac_setkey(ssh_mac *m, ptrlen key)
{
    m->vt->setkey(m, key);
}
inline void ssh2_mac_start(ssh_mac *m)
{
    m->vt->start(m);
}
inline void ssh2_mac_genresult(ssh_mac *m, unsigned char *out)
{
    m->vt->genresult(m, out);
}
inline void ssh2_mac_next_message(ssh_mac *m)
{
    m->vt->next_message(m);
}
inline const char *ssh2_mac_text_name(ssh_mac *m)
{
    return m->vt->text_name(m);
}

// Writes len bytes of MAC over (sequence number, packet) right after the packet.
void ssh2_mac_append(ssh_mac *m, void *packet, size_t len, uint32_t seq);
// Checks the MAC stored right after the packet, in constant time.
bool ssh2_mac_check(ssh_mac *m, const void *packet, size_t len, uint32_t seq);
// The last steps of ssh2_mac_check, for a caller that has started the MAC and written the data.
bool ssh2_mac_check_result(ssh_mac *m, const void *expected);
void mac_oneshot(const mac_alg *alg, ptrlen key, ptrlen data, unsigned char *out);
// A MAC shared by many tables that does nothing after a packet.
void nullmac_next_message(ssh_mac *m);

struct HmacExtra {
    const hash_alg *hashalg;
    const char *suffix;      // "" or "-96"
    const char *annotation;  // null or "bug-compatible"
};

extern const mac_alg ssh_hmac_sha256, ssh_hmac_sha512, ssh_hmac_sha1, ssh_hmac_sha1_96,
    ssh_hmac_md5, ssh_hmac_sha1_buggy, ssh_hmac_sha1_96_buggy;

// HMAC over any hash table with blocklen > 0; freed with the ordinary free.
ssh_mac *hmac_new_for_hash(const hash_alg *hashalg);
