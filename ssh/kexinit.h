// The SSH-2 algorithm negotiation: our KEXINIT's name-lists, the choice made from both
// KEXINITs and its failures, the reduced KEXINIT for servers that need one, the exposure of a
// choice to prefix truncation, and the filter every SSH-2 layer runs over its incoming queue.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssh/ssh_errors.h"
#include "utils/marshal.h"
#include "utils/ptrlen.h"

struct Conf;
struct PacketProtocolLayer;
struct Ssh;
struct cipher_alg;
struct compression_alg;
struct kex_alg;
struct key_alg;
struct mac_alg;
struct strbuf;
struct tree234;

// One name of a negotiation list. Which member of the union is set, and what `flag` means,
// depend on the list: below the divider (key exchange, cipher), encrypt-then-MAC (MAC),
// delayed (compression), signature flags (a server's own host keys).
struct KexinitAlgorithm {
    ptrlen name;
    union {
        const void *any;
        const kex_alg *kex;
        const key_alg *hostkey;
        const cipher_alg *cipher;
        const mac_alg *mac;
        const compression_alg *comp;
    } u;
    int flag;
    bool hk_warn;  // host keys: below the divider
};

// A growable list; a name added twice keeps its first place.
struct KexinitList {
    KexinitAlgorithm *algs;
    size_t nalgs, capacity;
};

// The lists in KEXINIT order.
enum : int {
    KEXLIST_KEX = 0,
    KEXLIST_HOSTKEY = 1,
    KEXLIST_CSCIPHER = 2,
    KEXLIST_SCCIPHER = 3,
    KEXLIST_CSMAC = 4,
    KEXLIST_SCMAC = 5,
    KEXLIST_CSCOMP = 6,
    KEXLIST_SCCOMP = 7,
    KEXLIST_COUNT = 8,
};
// The name-lists of a KEXINIT: the eight above and the two language lists.
inline constexpr int KEXINIT_NAME_LISTS = 10;
// Bytes of a KEXINIT's cookie.
inline constexpr size_t KEXINIT_COOKIE_LEN = 16;

extern const char *const kexlist_descr[KEXLIST_COUNT];

struct KexinitLists {
    KexinitList list[KEXLIST_COUNT];
};
void kexinit_lists_clear(KexinitLists *lists);
KexinitAlgorithm *kexinit_list_add(KexinitList *list, ptrlen name);
KexinitAlgorithm *kexinit_list_find(const KexinitList *list, ptrlen name);

// The rows of server host-key algorithms we know, in preference order within one id; the row
// index is what later layers use to name a host-key type.
struct HostkeyRow {
    const key_alg *alg;
    int id;  // the HostKey preference value that selects it
};
extern const HostkeyRow ssh2_hostkey_rows[];
inline constexpr int SSH2_HOSTKEY_ROWS = 17;

// HostKey preference values.
enum : int {
    HK_WARN = 0,
    HK_RSA = 1,
    HK_DSA = 2,
    HK_ECDSA = 3,
    HK_ED25519 = 4,
    HK_ED448 = 5,
    HK_MAX = 6,
};
// Cipher preference values.
enum : int {
    CIPHER_WARN = 0,
    CIPHER_3DES = 1,
    CIPHER_BLOWFISH = 2,
    CIPHER_AES = 3,
    CIPHER_DES = 4,
    CIPHER_ARCFOUR = 5,
    CIPHER_CHACHA20 = 6,
    CIPHER_AESGCM = 7,
    CIPHER_MAX = 8,
};
// KEX preference positions (values 1 to 12 name the method lists of the key-exchange tables).
inline constexpr int KEX_MAX = 13;
inline constexpr int KEX_WARN = 0;

inline constexpr const char EXT_INFO_C[] = "ext-info-c";
inline constexpr const char EXT_INFO_S[] = "ext-info-s";
inline constexpr const char KEX_STRICT_C[] = "kex-strict-c-v00@openssh.com";
inline constexpr const char KEX_STRICT_S[] = "kex-strict-s-v00@openssh.com";

// The short-lived host keys learnt through GSSAPI key exchange (owned by the key exchange).
struct ssh_transient_hostkey_cache;
bool ssh_transient_hostkey_cache_has(ssh_transient_hostkey_cache *thc, const key_alg *alg);

// What our KEXINIT is built from.
struct KexinitParams {
    Conf *conf;
    int remote_bugs;
    const char *host;
    int port;
    const key_alg *previous_hostkey;  // the last exchange's, or null
    ssh_transient_hostkey_cache *thc;
    tree234 *host_cas;  // filled with the applicable HostCARecords, ordered by name
    bool first_time;
    bool can_gssapi_keyex;
    bool transient_hostkey_mode;
};

// Rebuilds the lists and writes the ten name-lists.
void kexinit_write_lists(ByteSink *bs, KexinitLists *lists, const KexinitParams *params);
// A new tree for KexinitParams.host_cas, and its freeing with the records in it.
tree234 *kexinit_host_ca_tree_new();
void kexinit_host_ca_tree_free(tree234 *cas);

// Our KEXINIT (type byte first) reduced to the names the server's also has.
void kexinit_filter_to_server(strbuf *ours, ptrlen server);

// One direction's choice.
struct KexDirection {
    const cipher_alg *cipher;
    const mac_alg *mac;
    bool etm_mode;
    const compression_alg *comp;
    bool comp_delayed;
};

// What the scan chose. The host key stays as it was when the choice is the empty "null" one.
struct KexChoice {
    const kex_alg *kex;
    bool warn_kex;
    const key_alg *hostkey;
    int hkflags;
    bool warn_hk;
    KexDirection cs, sc;
    bool warn_cscipher, warn_sccipher;
    bool ignore_guess;       // the server's guessed packet is to be dropped
    bool can_send_ext_info;  // the server takes EXT_INFO from us
    bool strict_kex;         // set on the first exchange only
};

enum KexinitScanKind : int {
    KEXINIT_SCAN_INCOMPLETE = 0,
    KEXINIT_SCAN_UNKNOWN_CHOICE = 1,
    KEXINIT_SCAN_NO_AGREEMENT = 2,
};

struct KexinitScanResult {
    bool success;
    KexinitScanKind kind;
    const char *list_name;
    ptrlen text;  // the chosen name (kind 1) or the server's list (kind 2)
};

// Scans our KEXINIT against the server's (both with their type byte). When server_rows is
// given it receives the row indices of the host keys the server names, in its order.
KexinitScanResult kexinit_scan(ptrlen ours, ptrlen server, bool server_role, bool first_time,
                               const KexinitLists *lists, KexChoice *choice, int *server_rows,
                               int *n_server_rows);
SshGone kexinit_report_failure(Ssh *ssh, KexinitScanResult result);

// The exposed cipher of one direction, as a description, or null.
const char *terrapin_vulnerable_cipher(bool strict_kex, const KexDirection *dir);
// Whether moving ChaCha20-Poly1305 just below the divider avoids the exposure without putting
// anything the real choice had above the divider below it.
bool terrapin_avoidable(const KexinitParams *params, ptrlen server_kexinit,
                        const KexChoice *real);

// Runs over the layer's incoming queue; true when the connection is ending.
bool ssh2_filter_common(PacketProtocolLayer *ppl);
// The text of an SSH-2 disconnect reason ("unknown" outside 1 to 15).
const char *ssh2_disconnect_reason_text(uint32_t code);
