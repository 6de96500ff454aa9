// Our KEXINIT's name-lists, the reduced KEXINIT, the scan of both KEXINITs and its failures.
#include "ssh/kexinit.h"

#include <cstring>
#include <iterator>

#include "crypto/cipher.h"
#include "crypto/dsa.h"
#include "crypto/ec_keys.h"
#include "crypto/kex.h"
#include "crypto/mac.h"
#include "crypto/opensshcert.h"
#include "crypto/rsa.h"
#include "crypto/ssh_key.h"
#include "ssh/compression.h"
#include "ssh/ssh.h"
#include "ssh/ssh_common.h"
#include "ssh/ssh_msg.h"
#include "settings/storage.h"
#include "utils/cert_expr.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/fatal.h"
#include "utils/host_ca_record.h"
#include "utils/memory.h"
#include "utils/strbuf.h"
#include "utils/tree234.h"

// Builds the name-lists of our SSH-2 KEXINIT from the settings and works out from both sides'
// messages what the key exchange will use. kexinit_write_lists fills a KexinitLists and writes its
// names out; kexinit_scan later picks the names both sides share and looks them up in those same
// lists, so the lists must still match the message when the scan runs. kexinit_filter_to_server
// can cut our message down in between, which is harmless to the lookup because it only removes
// names. A failed scan comes back as a KexinitScanResult, which kexinit_report_failure turns into
// the message that ends the connection.
const char *const kexlist_descr[KEXLIST_COUNT] = {
    "key exchange algorithm",
    "host key algorithm",
    "client-to-server cipher",
    "server-to-client cipher",
    "client-to-server MAC",
    "server-to-client MAC",
    "client-to-server compression method",
    "server-to-client compression method",
};

// Nine plain rows, then eight certificate rows, which makes the 17 of SSH2_HOSTKEY_ROWS. A missing
// row would leave a null alg that the loops over this table dereference. Row order is the order of
// offer within one id, so HK_RSA puts SHA-512 before SHA-256 before ssh_rsa. The index is also
// what collect_server_rows hands out, so moving a row changes the meaning of those numbers.
const HostkeyRow ssh2_hostkey_rows[SSH2_HOSTKEY_ROWS] = {
    {&ssh_ed25519, HK_ED25519},
    {&ssh_ed448, HK_ED448},
    {&ssh_ecdsa_nistp256, HK_ECDSA},
    {&ssh_ecdsa_nistp384, HK_ECDSA},
    {&ssh_ecdsa_nistp521, HK_ECDSA},
    {&ssh_dsa, HK_DSA},
    {&ssh_rsa_sha512, HK_RSA},
    {&ssh_rsa_sha256, HK_RSA},
    {&ssh_rsa, HK_RSA},
    {&opensshcert_ssh_ed25519, HK_ED25519},
    {&opensshcert_ecdsa_nistp256, HK_ECDSA},
    {&opensshcert_ecdsa_nistp384, HK_ECDSA},
    {&opensshcert_ecdsa_nistp521, HK_ECDSA},
    {&opensshcert_ssh_dsa, HK_DSA},
    {&opensshcert_ssh_rsa_sha512, HK_RSA},
    {&opensshcert_ssh_rsa_sha256, HK_RSA},
    {&opensshcert_ssh_rsa, HK_RSA},
};

// ---- lists ----

void kexinit_lists_clear(KexinitLists *lists)
{
    // The structure must be zeroed or filled earlier, since the pointers in it are freed.
    // Resetting each list to zero lets the builders append from the start again. The names are not
    // freed, as the lists only point at them.
    for (KexinitList &l : lists->list) {
        mem_free(l.algs);
        l = {};
    }
}

KexinitAlgorithm *kexinit_list_find(const KexinitList *list, ptrlen name)
{
    for (size_t i = 0; i < list->nalgs; i++) {
        if (ptrlen_equal(list->algs[i].name, name))
            return &list->algs[i];
    }
    return nullptr;
}

// Returns the existing entry when the name is already there, so callers can add in several passes
// and the earliest pass fixes the position. They then write their fields over that entry again.
KexinitAlgorithm *kexinit_list_add(KexinitList *list, ptrlen name)
{
    if (KexinitAlgorithm *found = kexinit_list_find(list, name))
        return found;
    // Growing may move the array, so a pointer returned by an earlier add must not be used after
    // this.
    mem_grow(list->algs, list->capacity, list->nalgs, 1);
    KexinitAlgorithm *alg = &list->algs[list->nalgs++];
    *alg = {};
    // Only the pointer and length are kept, so the characters must outlive the list. The builders
    // here pass names out of the algorithm tables.
    alg->name = name;
    return alg;
}

namespace {

KexinitAlgorithm *add_cstr(KexinitList *list, const char *name)
{
    return kexinit_list_add(list, ptrlen_of(name));
}

// The list is passed by value, so walking it uses up a local copy and the caller can search the
// same list again. Whole words are compared; a name that is just the start of another does not
// match.
bool name_in_list(ptrlen list, ptrlen name)
{
    ptrlen word;
    while (commasep_next_word(&list, &word)) {
        if (ptrlen_equal(word, name))
            return true;
    }
    return false;
}

// ---- building the lists ----

void add_kex_methods(KexinitList *list, const kex_alg_list *methods, bool warn)
{
    for (size_t i = 0; i < methods->count; i++) {
        KexinitAlgorithm *a = add_cstr(list, methods->list[i]->name);
        a->u.kex = methods->list[i];
        a->flag = warn;
    }
}

// Walks the preference positions in order and appends the methods each one stands for. Methods
// found after the KEX_WARN position get a nonzero flag, which the scan later reports as warn_kex.
// A setting with no method list is passed over.
void build_kex_list(KexinitList *list, const KexinitParams *p)
{
    bool warn = false;
    // The GSSAPI methods go in front of the configured ones, before the divider can be met, so
    // they never carry the warning.
    if (p->can_gssapi_keyex) {
        for (const kex_alg_list *l : {&kex_list_gss_ecdh, &kex_list_gss_dh_sha2,
                                      &kex_list_gss_dh_sha1})
            add_kex_methods(list, l, warn);
    }
    for (int i = 0; i < KEX_MAX; i++) {
        int value = conf_get_int_int(p->conf, CONF_KEX, i);
        if (value == KEX_WARN) {
            // A divider in the last position has nothing below it, so there is nothing to mark.
            if (i < KEX_MAX - 1)
                warn = true;
        } else if (const kex_alg_list *l = kex_list_for_setting(value)) {
            add_kex_methods(list, l, warn);
        }
    }
}

// Orders the tree by name alone, which makes two records of the same name equal and lets add234
// refuse the second.
int host_ca_cmp(void *av, void *bv)
{
    return std::strcmp(static_cast<HostCARecord *>(av)->name, static_cast<HostCARecord *>(bv)->name);
}

// Loads every stored host CA whose permitted hosts include this one.
void collect_host_cas(tree234 *cas, const char *host, int port)
{
    HostCAEnum *e = enum_host_ca_start();
    if (!e)
        return;
    strbuf *name = strbuf_new();
    // The buffer is emptied before each step so that it holds just the next record's name.
    while (strbuf_truncate(name, 0), enum_host_ca_next(e, name)) {
        HostCARecord *hca = host_ca_load(name->s);
        if (!hca)
            continue;
        // The tree takes ownership only when the record has an expression, the expression matches
        // this host and port, and add234 returns this very record. In the other cases, a duplicate
        // name among them, the record is still ours and is freed below.
        if (hca->validity_expression &&
            cert_expr_matches(hca->validity_expression, host, static_cast<unsigned>(port)) &&
            add234(cas, hca) == hca)
            continue;
        host_ca_record_free(hca);
    }
    strbuf_free(name);
    enum_host_ca_finish(e);
}

// Calls fn(row, warn) for every host-key row the HostKey positions select, in their order.
template <class Fn>
void for_each_hostkey_row(Conf *conf, Fn fn)
{
    bool warn = false;
    for (int i = 0; i < HK_MAX; i++) {
        int value = conf_get_int_int(conf, CONF_HostKey, i);
        // The divider selects no rows; it only switches the warning on for the positions after it.
        if (value == HK_WARN) {
            if (i < HK_MAX - 1)
                warn = true;
            continue;
        }
        // The whole table is searched because one value can select several rows: HK_ECDSA yields
        // the three plain curves and then their three certificate forms. Callers filter out the
        // kinds they do not want.
        for (const HostkeyRow &row : ssh2_hostkey_rows) {
            if (row.id == value)
                fn(row, warn);
        }
    }
}

void add_hostkey(KexinitList *list, const key_alg *alg, bool warn)
{
    KexinitAlgorithm *a = add_cstr(list, alg->ssh_id);
    a->u.hostkey = alg;
    // The flag field holds signature flags for a server's own keys, so here it is zero and the
    // divider warning goes into hk_warn.
    a->flag = 0;
    a->hk_warn = warn;
}

// Works in one of three ways. The first exchange offers the configured algorithms in up to three
// passes. A later one in transient mode offers just those whose key is in the transient cache.
// Other later exchanges offer the previous algorithm alone, so the host key type cannot change
// during the connection.
void build_hostkey_list(KexinitList *list, const KexinitParams *p)
{
    if (p->first_time) {
        collect_host_cas(p->host_cas, p->host, p->port);
        bool have_ca = count234(p->host_cas) > 0;
        // Certificates come first, but only if a stored authority covers this host; otherwise this
        // pass adds nothing.
        if (have_ca) {
            for_each_hostkey_row(p->conf, [&](const HostkeyRow &row, bool warn) {
                if (row.alg->is_certificate)
                    add_hostkey(list, row.alg, warn);
            });
        }
        // Moves algorithms with an already stored key ahead of the rest. With Ed25519 preferred
        // but only a P-256 key stored, P-256 is listed first and Ed25519 follows from the next
        // pass.
        if (conf_get_bool(p->conf, CONF_PreferKnownHostKeys)) {
            for_each_hostkey_row(p->conf, [&](const HostkeyRow &row, bool warn) {
                // With an authority present the certificate rows were added by the pass above.
                if (have_ca && row.alg->is_certificate)
                    return;
                if (row.alg->cache_id && have_ssh_host_key(p->host, p->port, row.alg->cache_id))
                    add_hostkey(list, row.alg, warn);
            });
        }
        // Appends the remaining plain algorithms. Those added above keep their earlier place,
        // because adding a name again does not move it.
        for_each_hostkey_row(p->conf, [&](const HostkeyRow &row, bool warn) {
            if (!row.alg->is_certificate)
                add_hostkey(list, row.alg, warn);
        });
    } else if (p->transient_hostkey_mode) {
        for_each_hostkey_row(p->conf, [&](const HostkeyRow &row, bool warn) {
            if (ssh_transient_hostkey_cache_has(p->thc, row.alg))
                add_hostkey(list, row.alg, warn);
        });
    } else {
        if (!p->previous_hostkey)
            consistency_stop("a later key exchange without a host key algorithm");
        add_hostkey(list, p->previous_hostkey, false);
    }
    // Lets a GSSAPI exchange agree on having no host key. It comes last so that real algorithms
    // are preferred, and its null pointer is what kexinit_scan tests to recognise it.
    if (p->can_gssapi_keyex) {
        KexinitAlgorithm *a = add_cstr(list, "null");
        a->u.any = nullptr;
        a->flag = 0;
        a->hk_warn = false;
    }
}

const cipher_alg_list *cipher_list_for_setting(int value, bool single_des)
{
    switch (value) {
    case CIPHER_3DES: return &ssh2_3des;
    case CIPHER_BLOWFISH: return &ssh2_blowfish;
    case CIPHER_AES: return &ssh2_aes;
    // Single DES has to be enabled by its own setting; otherwise it is skipped like an unknown
    // value, wherever it stands in the preference order.
    case CIPHER_DES: return single_des ? &ssh2_des : nullptr;
    case CIPHER_ARCFOUR: return &ssh2_arcfour;
    case CIPHER_CHACHA20: return &ssh2_ccp;
    case CIPHER_AESGCM: return &ssh2_aesgcm;
    default: return nullptr;
    }
}

// Called once for each direction with the same settings, so both directions offer the same ciphers
// in the same order. Ciphers after CIPHER_WARN carry the flag that becomes warn_cscipher or
// warn_sccipher.
void build_cipher_list(KexinitList *list, Conf *conf)
{
    bool single_des = conf_get_bool(conf, CONF_SSH2DES);
    bool warn = false;
    for (int i = 0; i < CIPHER_MAX; i++) {
        int value = conf_get_int_int(conf, CONF_Cipher, i);
        if (value == CIPHER_WARN) {
            if (i < CIPHER_MAX - 1)
                warn = true;
        } else if (const cipher_alg_list *l = cipher_list_for_setting(value, single_des)) {
            for (int j = 0; j < l->nciphers; j++) {
                KexinitAlgorithm *a = add_cstr(list, l->list[j]->ssh2_id);
                a->u.cipher = l->list[j];
                a->flag = warn;
            }
        }
    }
}

// Both tables are in order of preference. The second replaces the first for servers with
// SSH2_BUG_SHORT_HMAC_KEYS and has no SHA-2 entries.
const mac_alg *const macs[] = {&ssh_hmac_sha256, &ssh_hmac_sha512, &ssh_hmac_sha1,
                               &ssh_hmac_sha1_96, &ssh_hmac_md5};
const mac_alg *const buggymacs[] = {&ssh_hmac_sha1_buggy, &ssh_hmac_sha1_96_buggy, &ssh_hmac_md5};

void build_mac_list(KexinitList *list, int remote_bugs)
{
    bool buggy = remote_bugs & SSH2_BUG_SHORT_HMAC_KEYS;
    const mac_alg *const *maclist = buggy ? buggymacs : macs;
    size_t nmacs = buggy ? std::size(buggymacs) : std::size(macs);
    for (size_t i = 0; i < nmacs; i++) {
        KexinitAlgorithm *a = add_cstr(list, maclist[i]->name);
        a->u.mac = maclist[i];
        a->flag = false;
    }
    // A second pass puts the encrypt-then-MAC names after all the plain ones, so as the client we
    // take a shared plain MAC before a shared EtM one. Both names point to the same mac_alg; the
    // flag tells them apart and becomes etm_mode.
    for (size_t i = 0; i < nmacs; i++) {
        if (!maclist[i]->etm_name)
            continue;
        KexinitAlgorithm *a = add_cstr(list, maclist[i]->etm_name);
        a->u.mac = maclist[i];
        a->flag = true;
    }
}

void add_compression(KexinitList *list, const compression_alg *comp)
{
    KexinitAlgorithm *a = add_cstr(list, comp->name);
    a->u.comp = comp;
    a->flag = false;
    if (comp->delayed_name) {
        // The delayed form is a second name for the same method, with the flag that becomes
        // comp_delayed. The pointer is taken afresh because this add may have moved the array.
        a = add_cstr(list, comp->delayed_name);
        a->u.comp = comp;
        a->flag = true;
    }
}

// The setting only decides which method leads. With compression on, zlib goes first, adding it
// again changes nothing, and none follows; with it off the order is none, then zlib. Both stay on
// offer, so a server that supports just one can still agree.
void build_compression_list(KexinitList *list, Conf *conf)
{
    add_compression(list, conf_get_bool(conf, CONF_Compression) ? &ssh_zlib : &ssh_comp_none);
    add_compression(list, &ssh_zlib);
    add_compression(list, &ssh_comp_none);
}

}  // namespace

tree234 *kexinit_host_ca_tree_new()
{
    return create234(host_ca_cmp);
}

void kexinit_host_ca_tree_free(tree234 *cas)
{
    if (!cas)
        return;
    // Takes out the first record until none is left, because destroying the tree does not free the
    // records in it.
    while (HostCARecord *hca = static_cast<HostCARecord *>(delpos234(cas, 0)))
        host_ca_record_free(hca);
    destroy234(cas);
}

// Writes only the name-lists; the type byte and cookie go before them and the follows flag and
// reserved word after them, as the readers below expect. Afterwards the lists hold the entries
// that kexinit_scan needs to turn agreed names back into algorithms.
void kexinit_write_lists(ByteSink *bs, KexinitLists *lists, const KexinitParams *p)
{
    kexinit_lists_clear(lists);
    build_kex_list(&lists->list[KEXLIST_KEX], p);
    build_hostkey_list(&lists->list[KEXLIST_HOSTKEY], p);
    build_cipher_list(&lists->list[KEXLIST_CSCIPHER], p->conf);
    build_cipher_list(&lists->list[KEXLIST_SCCIPHER], p->conf);
    build_mac_list(&lists->list[KEXLIST_CSMAC], p->remote_bugs);
    build_mac_list(&lists->list[KEXLIST_SCMAC], p->remote_bugs);
    build_compression_list(&lists->list[KEXLIST_CSCOMP], p->conf);
    build_compression_list(&lists->list[KEXLIST_SCCOMP], p->conf);

    strbuf *text = strbuf_new();
    for (int i = 0; i < KEXLIST_COUNT; i++) {
        strbuf_truncate(text, 0);
        const KexinitList &l = lists->list[i];
        for (size_t j = 0; j < l.nalgs; j++)
            commasep_add_ptrlen(text, l.algs[j].name);
        // These signal abilities and are no real methods, so they go into the text but not into
        // the list. If one of them were the agreed name, the scan would end with
        // KEXINIT_SCAN_UNKNOWN_CHOICE. Later exchanges leave them out.
        if (i == KEXLIST_KEX && p->first_time) {
            commasep_add(text, EXT_INFO_C);
            commasep_add(text, KEX_STRICT_C);
        }
        put_string_ptrlen(bs, ptrlen_of(text));
    }
    strbuf_free(text);
    // The two language lists, left empty. They must still be written, since readers count on
    // KEXINIT_NAME_LISTS strings.
    put_string_cstr(bs, "");
    put_string_cstr(bs, "");
}

// ---- the reduced KEXINIT ----

void kexinit_filter_to_server(strbuf *ours, ptrlen server)
{
    ByteSource osrc = byte_source_of(ptrlen_of(ours)), ssrc = byte_source_of(server);
    unsigned char type = get_byte(&osrc);
    ptrlen cookie = get_data(&osrc, KEXINIT_COOKIE_LEN);
    get_byte(&ssrc);
    get_data(&ssrc, KEXINIT_COOKIE_LEN);
    ptrlen olists[KEXINIT_NAME_LISTS], slists[KEXINIT_NAME_LISTS];
    for (int i = 0; i < KEXINIT_NAME_LISTS; i++) {
        olists[i] = get_string(&osrc);
        slists[i] = get_string(&ssrc);
    }
    bool follows = get_bool(&osrc);
    uint32_t reserved = get_uint32(&osrc);
    // Nothing has been changed so far, so on a malformed message our KEXINIT stays whole.
    if (get_err(&osrc) || get_err(&ssrc))
        return;  // the scan reports a short server KEXINIT

    strbuf *out = strbuf_new();
    put_byte(out, type);
    put_data_ptrlen(out, cookie);
    strbuf *text = strbuf_new();
    for (int i = 0; i < KEXINIT_NAME_LISTS; i++) {
        strbuf_truncate(text, 0);
        ptrlen list = olists[i], word;
        while (commasep_next_word(&list, &word)) {
            bool keep = name_in_list(slists[i], word);
            // The two sides use different names for the same ability, so a plain comparison would
            // drop them. Ours stays if the server lists the counterpart, and ext-info-c stays in
            // any case.
            if (i == KEXLIST_KEX) {
                if (ptrlen_equal_str(word, EXT_INFO_C))
                    keep = true;
                else if (ptrlen_equal_str(word, KEX_STRICT_C))
                    keep = keep || name_in_list(slists[i], ptrlen_of(KEX_STRICT_S));
                else if (ptrlen_equal_str(word, KEX_STRICT_S))
                    keep = keep || name_in_list(slists[i], ptrlen_of(KEX_STRICT_C));
            }
            if (keep)
                commasep_add_ptrlen(text, word);
        }
        put_string_ptrlen(out, ptrlen_of(text));
    }
    strbuf_free(text);
    put_bool(out, follows);
    put_uint32(out, reserved);
    // Our buffer is overwritten only now, because the names read above point into it.
    strbuf_truncate(ours, 0);
    put_data_ptrlen(ours, ptrlen_of(out));
    strbuf_free(out);
}

// ---- the scan ----

namespace {

// A negative list number means that the failure belongs to no particular list, and list_name is
// then null.
KexinitScanResult scan_fail(KexinitScanKind kind, int list, ptrlen text)
{
    return {false, kind, list >= 0 ? kexlist_descr[list] : nullptr, text};
}

bool first_word_is(ptrlen list, ptrlen name)
{
    ptrlen word;
    return commasep_next_word(&list, &word) && ptrlen_equal(word, name);
}

// Gives the table rows the server names, in its order and without repeats: the id of ssh_rsa
// followed by that of ssh_ed25519 gives 8, 0. Names not in the table are skipped. The caller's
// array needs room for SSH2_HOSTKEY_ROWS entries.
void collect_server_rows(ptrlen list, int *rows, int *nrows)
{
    *nrows = 0;
    ptrlen word;
    while (commasep_next_word(&list, &word)) {
        for (int j = 0; j < SSH2_HOSTKEY_ROWS; j++) {
            if (!ptrlen_equal_str(word, ssh2_hostkey_rows[j].alg->ssh_id))
                continue;
            bool seen = false;
            for (int k = 0; k < *nrows; k++)
                seen = seen || rows[k] == j;
            if (!seen && *nrows < SSH2_HOSTKEY_ROWS)
                rows[(*nrows)++] = j;
        }
    }
}

}  // namespace

// First matches all eight lists, then fills in the choice and decides which misses matter. Fields
// are written as it goes, so after a failure the choice may be partly updated. Both messages are
// read in step, and a short one is reported as incomplete before its strings are used.
KexinitScanResult kexinit_scan(ptrlen ours, ptrlen server, bool server_role, bool first_time,
                               const KexinitLists *lists, KexChoice *choice, int *server_rows,
                               int *n_server_rows)
{
    ByteSource osrc = byte_source_of(ours), ssrc = byte_source_of(server);
    get_byte(&osrc);
    get_data(&osrc, KEXINIT_COOKIE_LEN);
    get_byte(&ssrc);
    get_data(&ssrc, KEXINIT_COOKIE_LEN);

    ptrlen olists[KEXLIST_COUNT], slists[KEXLIST_COUNT];
    const KexinitAlgorithm *selected[KEXLIST_COUNT] = {};
    bool guess_wrong = false;
    for (int i = 0; i < KEXLIST_COUNT; i++) {
        olists[i] = get_string(&osrc);
        slists[i] = get_string(&ssrc);
        if (get_err(&osrc) || get_err(&ssrc))
            return scan_fail(KEXINIT_SCAN_INCOMPLETE, -1, ptrlen_empty());
        // The client's preference decides.
        ptrlen clist = server_role ? slists[i] : olists[i];
        ptrlen hlist = server_role ? olists[i] : slists[i];
        ptrlen word, common = ptrlen_empty();
        bool found = false;
        // Takes the first client name that the other side also has: client "a,b" against server
        // "b,a" gives a.
        for (ptrlen rest = clist; !found && commasep_next_word(&rest, &word);) {
            if (name_in_list(hlist, word)) {
                common = word;
                found = true;
            }
        }
        // A miss is not fatal yet, because a cipher with its own MAC makes the MAC list
        // irrelevant. The null entry in selected is judged further down.
        if (!found) {
            guess_wrong = true;
            continue;
        }
        selected[i] = kexinit_list_find(&lists->list[i], common);
        if (!selected[i])
            return scan_fail(KEXINIT_SCAN_UNKNOWN_CHOICE, i, common);
        if (i < KEXLIST_CSCIPHER && !first_word_is(olists[i], common) &&
            !first_word_is(slists[i], common))
            guess_wrong = true;
    }

    // Skips the language lists and our own follows flag, so that the server's flag can be read and
    // a truncated tail noticed.
    get_string(&osrc);
    get_string(&osrc);
    get_string(&ssrc);
    get_string(&ssrc);
    get_bool(&osrc);
    bool server_guess = get_bool(&ssrc);
    if (get_err(&osrc) || get_err(&ssrc))
        return scan_fail(KEXINIT_SCAN_INCOMPLETE, -1, ptrlen_empty());
    // Without a guessed packet from the server there is nothing to drop, however the lists
    // compared.
    choice->ignore_guess = server_guess && guess_wrong;

    auto missing = [&](int i) { return scan_fail(KEXINIT_SCAN_NO_AGREEMENT, i, slists[i]); };

    if (!selected[KEXLIST_KEX])
        return missing(KEXLIST_KEX);
    choice->kex = selected[KEXLIST_KEX]->u.kex;
    choice->warn_kex = selected[KEXLIST_KEX]->flag;

    if (!selected[KEXLIST_HOSTKEY])
        return missing(KEXLIST_HOSTKEY);
    const KexinitAlgorithm *hk = selected[KEXLIST_HOSTKEY];
    bool gss = choice->kex->main_type == KEXTYPE_GSS ||
               choice->kex->main_type == KEXTYPE_GSS_ECDH;
    // Under a GSSAPI method the entry is taken even if it is "null", which clears the host key.
    // Under other methods an empty entry leaves the key from before, and the next check fails if
    // there is none.
    if (hk->u.hostkey || gss) {
        choice->hostkey = hk->u.hostkey;
        choice->hkflags = hk->flag;
        choice->warn_hk = hk->hk_warn;
    }
    // Only a GSSAPI key exchange can go on without a host key.
    if (!choice->hostkey && !gss)
        return missing(KEXLIST_HOSTKEY);

    for (int dir = 0; dir < 2; dir++) {
        KexDirection *d = dir == 0 ? &choice->cs : &choice->sc;
        // Relies on each server-to-client list directly following its client-to-server one.
        int ci = KEXLIST_CSCIPHER + dir;
        if (!selected[ci])
            return missing(ci);
        d->cipher = selected[ci]->u.cipher;
        (dir == 0 ? choice->warn_cscipher : choice->warn_sccipher) = selected[ci]->flag;
    }
    for (int dir = 0; dir < 2; dir++) {
        KexDirection *d = dir == 0 ? &choice->cs : &choice->sc;
        int mi = KEXLIST_CSMAC + dir;
        // Such a cipher brings its own MAC, so whatever was agreed in the MAC list is ignored,
        // even no agreement at all. This needs the ciphers of both directions to be set by the
        // loop above.
        if (const mac_alg *required = d->cipher->required_mac) {
            d->mac = required;
            d->etm_mode = required->etm_name != nullptr;
        } else {
            if (!selected[mi])
                return missing(mi);
            d->mac = selected[mi]->u.mac;
            d->etm_mode = selected[mi]->flag;
        }
    }
    for (int dir = 0; dir < 2; dir++) {
        KexDirection *d = dir == 0 ? &choice->cs : &choice->sc;
        int zi = KEXLIST_CSCOMP + dir;
        if (!selected[zi])
            return missing(zi);
        d->comp = selected[zi]->u.comp;
        d->comp_delayed = selected[zi]->flag;
    }

    // What the other side offers of the pseudo-algorithms.
    ptrlen peer_kex = slists[KEXLIST_KEX];
    choice->can_send_ext_info = name_in_list(peer_kex, ptrlen_of(server_role ? EXT_INFO_C : EXT_INFO_S));
    // Later exchanges leave the value alone, since these names are offered only in the first one
    // and the decision holds for the whole connection.
    if (first_time)
        choice->strict_kex = name_in_list(peer_kex, ptrlen_of(server_role ? KEX_STRICT_C : KEX_STRICT_S));

    if (server_rows && n_server_rows)
        collect_server_rows(slists[KEXLIST_HOSTKEY], server_rows, n_server_rows);
    // On success the kind has no meaning; it merely fills the field.
    return {true, KEXINIT_SCAN_INCOMPLETE, nullptr, ptrlen_empty()};
}

// Must be given a failed result: a successful one carries the kind KEXINIT_SCAN_INCOMPLETE and
// would be reported as that. The texts are not null-terminated, so they are printed by length,
// clamped to the int that the format takes.
SshGone kexinit_report_failure(Ssh *ssh, KexinitScanResult r)
{
    switch (r.kind) {
    case KEXINIT_SCAN_INCOMPLETE: return ssh_report(ssh, SSH_ERR_KEXINIT_INCOMPLETE);
    case KEXINIT_SCAN_UNKNOWN_CHOICE:
        return ssh_fail_local(ssh, "Selected %s \"%.*s\" does not correspond to any supported algorithm",
                              r.list_name, to_int_clamped(r.text.len), ptrlen_chars(r.text));
    case KEXINIT_SCAN_NO_AGREEMENT:
        return ssh_fail_local(ssh, "Couldn't agree a %s (available: %.*s)", r.list_name,
                              to_int_clamped(r.text.len), ptrlen_chars(r.text));
    }
    consistency_stop("unknown key exchange scan failure");
}
