// The catalogue of SSH-2 key-exchange methods and the preference lists, one for each value of
// the key-exchange preference setting.
#include "crypto/dh_internal.h"
#include "crypto/ec_keys.h"
#include "crypto/hybrid_kex.h"
#include "crypto/kex.h"

namespace {

// Defines the constant records of the key-exchange methods and arranges them in preference lists.
// Each method joins its name in negotiation to a hash, an operations table where the kind is
// elliptic-curve, and an extra whose type depends on the kind. A setting value passes through
// kex_list_for_setting to one list, the GSSAPI methods have three lists outside that numbering,
// and kex_catalogue gathers them all for look-up by name. Because extra is an untyped pointer, the
// compiler does not notice a record paired with the wrong kind.
const DhExtra extra_group1 = {false, dh_construct_group1};
// One extra serves several methods, here the SHA-256, SHA-1 and GSSAPI forms of group14, because
// the hash belongs to the method record and not to the group.
const DhExtra extra_group14 = {false, dh_construct_group14};
const DhExtra extra_group15 = {false, dh_construct_group15};
const DhExtra extra_group16 = {false, dh_construct_group16};
const DhExtra extra_group17 = {false, dh_construct_group17};
const DhExtra extra_group18 = {false, dh_construct_group18};
// Group exchange agrees on its group with the server during the exchange, so there is no
// constructor function to name; the fixed groups have false and a function instead.
const DhExtra extra_gex = {true, nullptr};

const RsaKexExtra extra_rsa2048 = {2048};
const RsaKexExtra extra_rsa1024 = {1024};

// The first member is the hash that produces K, and it must agree with the hash in the method
// records that use this extra. The classical method's own hash plays no part in that: K here comes
// from SHA-512 although kex_curve25519_sha256 names SHA-256. Only the address of that method is
// taken, so it may be defined further down.
const HybridKexExtra extra_sntrup761x25519 = {&ssh_sha512, &ssh_ntru, &kex_curve25519_sha256,
                                              hybrid_reformat_32};
const HybridKexExtra extra_mlkem768x25519 = {&ssh_sha256, &ssh_mlkem768, &kex_curve25519_sha256,
                                             hybrid_reformat_32};
const HybridKexExtra extra_mlkem768nistp256 = {&ssh_sha256, &ssh_mlkem768, &kex_ecdh_nistp256,
                                               hybrid_reformat_32};
// P-384 secrets take 48 bytes; with hybrid_reformat_32 the top 16 would be lost and the two sides
// could derive different keys.
const HybridKexExtra extra_mlkem1024nistp384 = {&ssh_sha384, &ssh_mlkem1024, &kex_ecdh_nistp384,
                                                hybrid_reformat_48};

// Joins adjacent string literals, so the argument must be a literal and must end with its own
// hyphen: "gss-group1-sha1-" is followed directly by the mechanism suffix.
#define GSS(name) name GSS_KRB5_OID_HASH

}  // namespace

// A const object at namespace scope is local to its source file by default; the extern
// declarations in kex.h make these records visible elsewhere, so a new method needs a declaration
// there too.
const kex_alg kex_dh_group1_sha1 = {"diffie-hellman-group1-sha1", "group1", KEXTYPE_DH, &ssh_sha1, nullptr, &extra_group1};
const kex_alg kex_dh_group14_sha256 = {"diffie-hellman-group14-sha256", "group14", KEXTYPE_DH, &ssh_sha256, nullptr, &extra_group14};
const kex_alg kex_dh_group14_sha1 = {"diffie-hellman-group14-sha1", "group14", KEXTYPE_DH, &ssh_sha1, nullptr, &extra_group14};
const kex_alg kex_dh_group15_sha512 = {"diffie-hellman-group15-sha512", "group15", KEXTYPE_DH, &ssh_sha512, nullptr, &extra_group15};
const kex_alg kex_dh_group16_sha512 = {"diffie-hellman-group16-sha512", "group16", KEXTYPE_DH, &ssh_sha512, nullptr, &extra_group16};
const kex_alg kex_dh_group17_sha512 = {"diffie-hellman-group17-sha512", "group17", KEXTYPE_DH, &ssh_sha512, nullptr, &extra_group17};
const kex_alg kex_dh_group18_sha512 = {"diffie-hellman-group18-sha512", "group18", KEXTYPE_DH, &ssh_sha512, nullptr, &extra_group18};
// The group name is null because the group is not known in advance; the extra marks the method as
// group exchange.
const kex_alg kex_dh_gex_sha256 = {"diffie-hellman-group-exchange-sha256", nullptr, KEXTYPE_DH, &ssh_sha256, nullptr, &extra_gex};
const kex_alg kex_dh_gex_sha1 = {"diffie-hellman-group-exchange-sha1", nullptr, KEXTYPE_DH, &ssh_sha1, nullptr, &extra_gex};

const kex_alg kex_rsa2048_sha256 = {"rsa2048-sha256", nullptr, KEXTYPE_RSA, &ssh_sha256, nullptr, &extra_rsa2048};
const kex_alg kex_rsa1024_sha1 = {"rsa1024-sha1", nullptr, KEXTYPE_RSA, &ssh_sha1, nullptr, &extra_rsa1024};

// The operations table and the curve in extra must match: curve448 and curve25519 go with
// ssh_ecdhkex_m, the NIST curves with ssh_ecdhkex_w.
const kex_alg kex_curve448_sha512 = {"curve448-sha512", nullptr, KEXTYPE_ECDH, &ssh_sha512, &ssh_ecdhkex_m, &ec_kex_curve448};
const kex_alg kex_curve25519_sha256 = {"curve25519-sha256", nullptr, KEXTYPE_ECDH, &ssh_sha256, &ssh_ecdhkex_m, &ec_kex_curve25519};
// Identical to the previous record but for the name. Negotiation compares names, so a peer that
// knows only one of the two can still agree on this exchange.
const kex_alg kex_curve25519_sha256_libssh = {"curve25519-sha256@libssh.org", nullptr, KEXTYPE_ECDH, &ssh_sha256, &ssh_ecdhkex_m, &ec_kex_curve25519};
const kex_alg kex_ecdh_nistp256 = {"ecdh-sha2-nistp256", nullptr, KEXTYPE_ECDH, &ssh_sha256, &ssh_ecdhkex_w, &ec_kex_nistp256};
const kex_alg kex_ecdh_nistp384 = {"ecdh-sha2-nistp384", nullptr, KEXTYPE_ECDH, &ssh_sha384, &ssh_ecdhkex_w, &ec_kex_nistp384};
const kex_alg kex_ecdh_nistp521 = {"ecdh-sha2-nistp521", nullptr, KEXTYPE_ECDH, &ssh_sha512, &ssh_ecdhkex_w, &ec_kex_nistp521};

// Hybrids count as KEXTYPE_ECDH, so they run through the same interface as plain curves; the
// selector's new then supplies the client or server object.
const kex_alg kex_sntrup761x25519_sha512 = {"sntrup761x25519-sha512", nullptr, KEXTYPE_ECDH, &ssh_sha512, &ssh_hybrid_selector, &extra_sntrup761x25519};
const kex_alg kex_sntrup761x25519_sha512_openssh = {"sntrup761x25519-sha512@openssh.com", nullptr, KEXTYPE_ECDH, &ssh_sha512, &ssh_hybrid_selector, &extra_sntrup761x25519};
const kex_alg kex_mlkem768x25519_sha256 = {"mlkem768x25519-sha256", nullptr, KEXTYPE_ECDH, &ssh_sha256, &ssh_hybrid_selector, &extra_mlkem768x25519};
const kex_alg kex_mlkem768nistp256_sha256 = {"mlkem768nistp256-sha256", nullptr, KEXTYPE_ECDH, &ssh_sha256, &ssh_hybrid_selector, &extra_mlkem768nistp256};
const kex_alg kex_mlkem1024nistp384_sha384 = {"mlkem1024nistp384-sha384", nullptr, KEXTYPE_ECDH, &ssh_sha384, &ssh_hybrid_selector, &extra_mlkem1024nistp384};

// The GSSAPI methods reuse the extras of the plain Diffie-Hellman methods; the main type is what
// sets them apart.
const kex_alg kex_gss_gex_sha1 = {GSS("gss-gex-sha1-"), nullptr, KEXTYPE_GSS, &ssh_sha1, nullptr, &extra_gex};
const kex_alg kex_gss_group1_sha1 = {GSS("gss-group1-sha1-"), "group1", KEXTYPE_GSS, &ssh_sha1, nullptr, &extra_group1};
const kex_alg kex_gss_group14_sha1 = {GSS("gss-group14-sha1-"), "group14", KEXTYPE_GSS, &ssh_sha1, nullptr, &extra_group14};
const kex_alg kex_gss_group14_sha256 = {GSS("gss-group14-sha256-"), "group14", KEXTYPE_GSS, &ssh_sha256, nullptr, &extra_group14};
const kex_alg kex_gss_group15_sha512 = {GSS("gss-group15-sha512-"), "group15", KEXTYPE_GSS, &ssh_sha512, nullptr, &extra_group15};
const kex_alg kex_gss_group16_sha512 = {GSS("gss-group16-sha512-"), "group16", KEXTYPE_GSS, &ssh_sha512, nullptr, &extra_group16};
const kex_alg kex_gss_group17_sha512 = {GSS("gss-group17-sha512-"), "group17", KEXTYPE_GSS, &ssh_sha512, nullptr, &extra_group17};
const kex_alg kex_gss_group18_sha512 = {GSS("gss-group18-sha512-"), "group18", KEXTYPE_GSS, &ssh_sha512, nullptr, &extra_group18};
// These reuse the plain curves' tables and parameters under KEXTYPE_GSS_ECDH.
const kex_alg kex_gss_curve25519_sha256 = {GSS("gss-curve25519-sha256-"), nullptr, KEXTYPE_GSS_ECDH, &ssh_sha256, &ssh_ecdhkex_m, &ec_kex_curve25519};
const kex_alg kex_gss_nistp256_sha256 = {GSS("gss-nistp256-sha256-"), nullptr, KEXTYPE_GSS_ECDH, &ssh_sha256, &ssh_ecdhkex_w, &ec_kex_nistp256};
const kex_alg kex_gss_nistp384_sha384 = {GSS("gss-nistp384-sha384-"), nullptr, KEXTYPE_GSS_ECDH, &ssh_sha384, &ssh_ecdhkex_w, &ec_kex_nistp384};
const kex_alg kex_gss_nistp521_sha512 = {GSS("gss-nistp521-sha512-"), nullptr, KEXTYPE_GSS_ECDH, &ssh_sha512, &ssh_ecdhkex_w, &ec_kex_nistp521};

namespace {

// Defines an array of methods and the list that points to it. The count is computed from the
// array, so adding a method to a list needs no other change there.
#define KEX_LIST(var, ...)                                            \
    const kex_alg *const var##_entries[] = {__VA_ARGS__};             \
    const kex_alg_list var = {sizeof(var##_entries) / sizeof(var##_entries[0]), var##_entries}

KEX_LIST(list_dh_group1, &kex_dh_group1_sha1);
// Order within a list is preference: SHA-256 is offered before SHA-1 for the same group.
KEX_LIST(list_dh_group14, &kex_dh_group14_sha256, &kex_dh_group14_sha1);
KEX_LIST(list_dh_group15, &kex_dh_group15_sha512);
KEX_LIST(list_dh_group16, &kex_dh_group16_sha512);
KEX_LIST(list_dh_group17, &kex_dh_group17_sha512);
KEX_LIST(list_dh_group18, &kex_dh_group18_sha512);
KEX_LIST(list_dh_gex, &kex_dh_gex_sha256, &kex_dh_gex_sha1);
KEX_LIST(list_rsa, &kex_rsa2048_sha256, &kex_rsa1024_sha1);
KEX_LIST(list_ecdh, &kex_curve448_sha512, &kex_curve25519_sha256, &kex_curve25519_sha256_libssh,
         &kex_ecdh_nistp256, &kex_ecdh_nistp384, &kex_ecdh_nistp521);
KEX_LIST(list_ntru_curve25519, &kex_sntrup761x25519_sha512, &kex_sntrup761x25519_sha512_openssh);
KEX_LIST(list_mlkem_curve25519, &kex_mlkem768x25519_sha256);
// The larger parameter set, ML-KEM-1024 with P-384, is preferred to ML-KEM-768 with P-256.
KEX_LIST(list_mlkem_nist, &kex_mlkem1024nistp384_sha384, &kex_mlkem768nistp256_sha256);

// Indexed by the setting's value; 0 is the warning divider.
const kex_alg_list *const lists_by_setting[] = {
    nullptr,          &list_dh_group1,  &list_dh_group14, &list_dh_group15,
    &list_dh_group16, &list_dh_group17, &list_dh_group18, &list_dh_gex,
    &list_rsa,        &list_ecdh,       &list_ntru_curve25519, &list_mlkem_curve25519,
    &list_mlkem_nist,
};

// Holds the 22 methods reachable through the setting and the 12 GSSAPI ones. A new method must be
// added here as well as to its preference list, or a look-up by name will not find it.
const kex_alg *const catalogue_entries[] = {
    &kex_dh_group1_sha1, &kex_dh_group14_sha256, &kex_dh_group14_sha1, &kex_dh_group15_sha512,
    &kex_dh_group16_sha512, &kex_dh_group17_sha512, &kex_dh_group18_sha512, &kex_dh_gex_sha256,
    &kex_dh_gex_sha1, &kex_rsa2048_sha256, &kex_rsa1024_sha1, &kex_curve448_sha512,
    &kex_curve25519_sha256, &kex_curve25519_sha256_libssh, &kex_ecdh_nistp256,
    &kex_ecdh_nistp384, &kex_ecdh_nistp521, &kex_sntrup761x25519_sha512,
    &kex_sntrup761x25519_sha512_openssh, &kex_mlkem768x25519_sha256,
    &kex_mlkem768nistp256_sha256, &kex_mlkem1024nistp384_sha384, &kex_gss_gex_sha1,
    &kex_gss_group1_sha1, &kex_gss_group14_sha1, &kex_gss_group14_sha256,
    &kex_gss_group15_sha512, &kex_gss_group16_sha512, &kex_gss_group17_sha512,
    &kex_gss_group18_sha512, &kex_gss_curve25519_sha256, &kex_gss_nistp256_sha256,
    &kex_gss_nistp384_sha384, &kex_gss_nistp521_sha512,
};

// Curve25519 comes first, then the NIST curves from the largest to the smallest.
const kex_alg *const gss_ecdh_entries[] = {
    &kex_gss_curve25519_sha256, &kex_gss_nistp521_sha512, &kex_gss_nistp384_sha384,
    &kex_gss_nistp256_sha256,
};
// The order is deliberate and not by size: groups 16, 17 and 18 come before 15 and 14.
const kex_alg *const gss_dh_sha2_entries[] = {
    &kex_gss_group16_sha512, &kex_gss_group17_sha512, &kex_gss_group18_sha512,
    &kex_gss_group15_sha512, &kex_gss_group14_sha256,
};
const kex_alg *const gss_dh_sha1_entries[] = {
    &kex_gss_gex_sha1, &kex_gss_group14_sha1, &kex_gss_group1_sha1,
};

}  // namespace

const kex_alg_list kex_catalogue = {sizeof(catalogue_entries) / sizeof(catalogue_entries[0]),
                                    catalogue_entries};
// The counts of these three lists are written by hand and must change together with the arrays
// above; one too large would send a reader past the end.
const kex_alg_list kex_list_gss_ecdh = {4, gss_ecdh_entries};
const kex_alg_list kex_list_gss_dh_sha2 = {5, gss_dh_sha2_entries};
const kex_alg_list kex_list_gss_dh_sha1 = {3, gss_dh_sha1_entries};

// The position in lists_by_setting is the setting's value, so inserting a list in the middle would
// change the meaning of every later value.
const kex_alg_list *kex_list_for_setting(int kex_value)
{
    // The table has 13 entries: 9 selects list_ecdh, 12 is the last valid value, and 13 or -1
    // gives null. Zero passes this test and returns the null stored in the first entry, so callers
    // must expect null in both cases.
    if (kex_value < 0 || size_t(kex_value) >= sizeof(lists_by_setting) / sizeof(lists_by_setting[0]))
        return nullptr;
    return lists_by_setting[kex_value];
}
