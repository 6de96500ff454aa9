// Fake X11 authorisations: inventing them, and checking what a forwarded X client presents.
#include <cstring>
#include <ctime>

#include "crypto/cipher.h"
#include "crypto/random.h"
#include "proxy/x11.h"
#include "ssh/x11fwd.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/tree234.h"

namespace {

// Ordered by type; MIT by length then bytes, XDM by the first block alone.
int fake_auth_cmp(void *av, void *bv)
{
    // The kind is compared first because the two kinds are then ordered by different fields: an
    // MIT entry leaves xdm_firstblock null, so it must not reach the XDM branch. A search key
    // needs just the fields its kind is ordered by, which lets x11_check_authorisation look
    // entries up with a key built on the stack.
    const X11FakeAuth *a = static_cast<const X11FakeAuth *>(av);
    const X11FakeAuth *b = static_cast<const X11FakeAuth *>(bv);
    if (a->proto != b->proto)
        return a->proto < b->proto ? -1 : 1;
    if (a->proto == X11_XDM) {
        int i = std::memcmp(a->xdm_firstblock, b->xdm_firstblock, X11_XDM_BLOCK_LEN);
        return i < 0 ? -1 : i > 0 ? 1 : 0;
    }
    if (a->datalen != b->datalen)
        return a->datalen < b->datalen ? -1 : 1;
    int i = std::memcmp(a->data, b->data, static_cast<size_t>(a->datalen));
    return i < 0 ? -1 : i > 0 ? 1 : 0;
}

// One accepted XDM authorisation, kept so that the same one is refused next time. addr_port is the
// client's IPv4 address and port as decrypted, so two connections stamped with the same second but
// coming from different ports give distinct records.
struct XdmSeen {
    uint32_t time;
    unsigned char addr_port[6];
};

// Time is the leading key, so index 0 of the tree is the record with the oldest stamp; the loop at
// the end of xdm_check depends on that.
int xdm_seen_cmp(void *av, void *bv)
{
    const XdmSeen *a = static_cast<const XdmSeen *>(av);
    const XdmSeen *b = static_cast<const XdmSeen *>(bv);
    if (a->time != b->time)
        return a->time < b->time ? -1 : 1;
    int i = std::memcmp(a->addr_port, b->addr_port, sizeof a->addr_port);
    return i < 0 ? -1 : i > 0 ? 1 : 0;
}

// Reads a big-endian value. The bytes are widened before the shift because a promoted int could
// not hold a top byte of 0x80 or more. Bytes c0 a8 01 02 give 0xc0a80102, which is 192.168.1.2.
uint32_t be32(const unsigned char *p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The caller owns the result: 16 bytes need 33 characters with the terminator.
char *hex_of(const unsigned char *data, int len)
{
    char *s = mem_new_array<char>(static_cast<size_t>(len) * 2 + 1);
    for (int i = 0; i < len; i++) {
        static const char digits[] = "0123456789abcdef";
        s[2 * i] = digits[data[i] >> 4];
        s[2 * i + 1] = digits[data[i] & 15];
    }
    s[2 * len] = '\0';
    return s;
}

// The XDM-AUTHORIZATION-1 check of a presented 24-byte authorisation against its entry.
char *xdm_check(X11FakeAuth *auth, unsigned peer_ip, int peer_port, const unsigned char *data,
                int datalen)
{
    // This must precede the memcpy below, which reads exactly 24 bytes from data.
    if (datalen != X11_XDM_DATA_LEN)
        return str_printf("XDM-AUTHORIZATION-1 data was wrong length (%d, expected %d)", datalen,
                          X11_XDM_DATA_LEN);
    if (peer_port == -1)
        return str_dup("cannot do XDM-AUTHORIZATION-1 without remote address data");
    unsigned char plain[X11_XDM_DATA_LEN];
    std::memcpy(plain, data, sizeof plain);
    des_xdm_decrypt(auth->data + 9, plain, X11_XDM_DATA_LEN);
    // After decryption the cookie is in bytes 0..7, the address in 8..11, the port in 12..13, the
    // time in 14..17 and zeros in 18..23. Mismatches are gathered without an early exit, so one
    // error text covers them all. Port bytes 17 70 in hex make 6000, and XOR with an equal
    // peer_port leaves 0.
    unsigned bad = 0;
    bad |= static_cast<unsigned>(!mem_equal_ct(plain, auth->data, X11_XDM_BLOCK_LEN));
    bad |= be32(plain + 8) ^ peer_ip;
    bad |= ((unsigned{plain[12]} << 8) | plain[13]) ^ static_cast<unsigned>(peer_port);
    for (int i = 18; i < 24; i++)
        bad |= plain[i];
    uint32_t stamp = be32(plain + 14);
    XdmSeen seen = {.time = stamp, .addr_port = {}};
    // The record is filled before plain is wiped, as address and port are needed again for the
    // replay test.
    std::memcpy(seen.addr_port, plain + 8, sizeof seen.addr_port);
    mem_wipe(plain, sizeof plain);
    if (bad)
        return str_dup("XDM-AUTHORIZATION-1 data failed check");
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    // Both sides are 64-bit, so a stamp behind the clock gives a negative difference and doesn't
    // wrap. A difference of 1200 either way still passes; 1201 does not.
    int64_t diff = int64_t{stamp} - now;
    if (diff > X11_XDM_WINDOW || diff < -X11_XDM_WINDOW)
        return str_dup("XDM-AUTHORIZATION-1 time stamp was too far out");
    XdmSeen *rec = mem_new_array<XdmSeen>(1);
    *rec = seen;
    // add234 returns the element already present when an equal one exists, so a different pointer
    // means this time, address and port were accepted before. It runs after the other checks, so
    // failed data leaves no record.
    if (add234(auth->xdm_seen, rec) != rec) {
        mem_free(rec);
        return str_dup("XDM-AUTHORIZATION-1 data replayed");
    }
    while (XdmSeen *old = static_cast<XdmSeen *>(index234(auth->xdm_seen, 0))) {
        if (int64_t{old->time} + X11_XDM_WINDOW >= int64_t{stamp})
            break;
        del234(auth->xdm_seen, old);
        mem_free(old);
    }
    return nullptr;
}

}  // namespace

tree234 *x11_fake_auth_tree_new()
{
    return create234(fake_auth_cmp);
}

void x11_fake_auth_tree_free(tree234 *auths)
{
    if (!auths)
        return;
    // Each entry leaves the tree before it is freed, because x11_fake_auth_free doesn't unlink it
    // and later comparisons would read freed memory.
    while (X11FakeAuth *auth = static_cast<X11FakeAuth *>(delpos234(auths, 0)))
        x11_fake_auth_free(auth);
    destroy234(auths);
}

X11FakeAuth *x11_fake_auth_new(tree234 *auths, int type)
{
    X11FakeAuth *auth = mem_new_array<X11FakeAuth>(1);
    // Zeroing matters: x11_fake_auth_free tests datastring, xdm_seen and disp for null, and a null
    // share_cs means the entry belongs to no downstream.
    std::memset(static_cast<void *>(auth), 0, sizeof(*auth));
    auth->proto = type == X11_XDM ? X11_XDM : X11_MIT;
    auth->datalen = X11_FAKE_DATA_LEN;
    if (auth->proto == X11_XDM) {
        auth->xdm_firstblock = mem_new_array<unsigned char>(X11_XDM_BLOCK_LEN);
        do {
            // Fifteen random bytes fill an 8-byte cookie and a 7-byte key. The byte drawn at 8
            // moves to 15, leaving 8 zero and the key in 9..15.
            random_read(auth->data, 15);
            auth->data[15] = auth->data[8];
            auth->data[8] = 0;
            std::memcpy(auth->xdm_firstblock, auth->data, X11_XDM_BLOCK_LEN);
            // The encrypted cookie is the entry's sort key, so it must be ready before add234. If
            // another entry already has the same block, everything is drawn again.
            des_xdm_encrypt(auth->data + 9, auth->xdm_firstblock, X11_XDM_BLOCK_LEN);
        } while (add234(auths, auth) != auth);
        auth->xdm_seen = create234(xdm_seen_cmp);
    } else {
        do {
            random_read(auth->data, X11_FAKE_DATA_LEN);
        } while (add234(auths, auth) != auth);
    }
    auth->protoname = str_dup(x11_auth_proto_name(auth->proto));
    auth->datastring = hex_of(auth->data, auth->datalen);
    return auth;
}

void x11_fake_auth_free(X11FakeAuth *auth)
{
    mem_wipe(auth->data, sizeof auth->data);
    mem_free(auth->protoname);
    if (auth->datastring)
        mem_wipe_free(auth->datastring, std::strlen(auth->datastring));
    mem_free(auth->xdm_firstblock);
    if (auth->xdm_seen) {
        while (void *rec = delpos234(auth->xdm_seen, 0))
            mem_free(rec);
        destroy234(auth->xdm_seen);
    }
    if (auth->disp)
        x11_free_display(auth->disp);
    mem_free(auth);
}

char *x11_check_authorisation(unsigned peer_ip, int peer_port, tree234 *auths,
                              const char *protoname, const unsigned char *data, int datalen,
                              X11FakeAuth **matched)
{
    *matched = nullptr;
    X11FakeAuth key;
    std::memset(static_cast<void *>(&key), 0, sizeof key);
    unsigned char block[X11_XDM_BLOCK_LEN] = {};
    X11FakeAuth *auth = nullptr;
    if (!std::strcmp(protoname, "MIT-MAGIC-COOKIE-1")) {
        key.proto = X11_MIT;
        if (datalen == X11_FAKE_DATA_LEN) {
            key.datalen = datalen;
            std::memcpy(key.data, data, X11_FAKE_DATA_LEN);
            auth = static_cast<X11FakeAuth *>(find234(auths, &key, nullptr));
        }
        mem_wipe(key.data, sizeof key.data);
    } else if (!std::strcmp(protoname, "XDM-AUTHORIZATION-1")) {
        key.proto = X11_XDM;
        // Eight bytes are enough to find the entry; the full length is left to xdm_check. So 10
        // bytes with a known first block get the wrong-length error, while 7 bytes are simply not
        // recognised.
        if (datalen >= X11_XDM_BLOCK_LEN) {
            std::memcpy(block, data, X11_XDM_BLOCK_LEN);
            key.xdm_firstblock = block;
            auth = static_cast<X11FakeAuth *>(find234(auths, &key, nullptr));
        }
    } else if (*protoname) {
        return str_printf("Unsupported authorisation protocol '%s'", protoname);
    } else {
        return str_dup("No authorisation provided");
    }
    if (!auth)
        return str_dup("Authorisation not recognised");
    // For MIT the lookup has already compared the whole cookie. For XDM it matched only the first
    // block, so the rest still has to be checked before *matched is set.
    if (auth->proto == X11_XDM)
        if (char *err = xdm_check(auth, peer_ip, peer_port, data, datalen))
            return err;
    *matched = auth;
    return nullptr;
}
