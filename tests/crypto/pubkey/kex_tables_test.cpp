// The key-exchange catalogue and the preference lists.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "crypto/dh.h"
#include "crypto/ec_keys.h"
#include "crypto/hybrid_kex.h"

namespace {

using Names = std::vector<std::string>;

// Keeps the order of the list, so that comparing the result checks the order of preference as well
// as the members.
Names names_of(const kex_alg_list *l)
{
    Names out;
    for (size_t i = 0; i < l->count; i++)
        out.push_back(l->list[i]->name);
    return out;
}

// The suffix that the GSSAPI method names below share, kept as a std::string so that it can be
// joined to literals with +.
const std::string gss = GSS_KRB5_OID_HASH;

// Compares the catalogue with the rows index by index, so the order counts too: a method that is
// added or moved needs the same change in the rows.
TEST(KexTables, Catalogue)
{
    // The values are indexes into vts further down, so the two must keep the same order.
    enum Vt { NONE, MONT, WEIER, HYBRID };
    struct Row {
        std::string name;
        const char *group;
        // Written as plain numbers, which also pins the values of the KEXTYPE constants: 0 for
        // Diffie-Hellman, 1 for RSA, 2 for elliptic-curve and hybrid methods, 3 and 4 for the
        // GSSAPI forms of 0 and 2.
        int type;
        const hash_alg *hash;
        Vt vt;
    } rows[] = {
        {"diffie-hellman-group1-sha1", "group1", 0, &ssh_sha1, NONE},
        {"diffie-hellman-group14-sha256", "group14", 0, &ssh_sha256, NONE},
        {"diffie-hellman-group14-sha1", "group14", 0, &ssh_sha1, NONE},
        {"diffie-hellman-group15-sha512", "group15", 0, &ssh_sha512, NONE},
        {"diffie-hellman-group16-sha512", "group16", 0, &ssh_sha512, NONE},
        {"diffie-hellman-group17-sha512", "group17", 0, &ssh_sha512, NONE},
        {"diffie-hellman-group18-sha512", "group18", 0, &ssh_sha512, NONE},
        {"diffie-hellman-group-exchange-sha256", nullptr, 0, &ssh_sha256, NONE},
        {"diffie-hellman-group-exchange-sha1", nullptr, 0, &ssh_sha1, NONE},
        {"rsa2048-sha256", nullptr, 1, &ssh_sha256, NONE},
        {"rsa1024-sha1", nullptr, 1, &ssh_sha1, NONE},
        {"curve448-sha512", nullptr, 2, &ssh_sha512, MONT},
        {"curve25519-sha256", nullptr, 2, &ssh_sha256, MONT},
        {"curve25519-sha256@libssh.org", nullptr, 2, &ssh_sha256, MONT},
        {"ecdh-sha2-nistp256", nullptr, 2, &ssh_sha256, WEIER},
        {"ecdh-sha2-nistp384", nullptr, 2, &ssh_sha384, WEIER},
        {"ecdh-sha2-nistp521", nullptr, 2, &ssh_sha512, WEIER},
        {"sntrup761x25519-sha512", nullptr, 2, &ssh_sha512, HYBRID},
        {"sntrup761x25519-sha512@openssh.com", nullptr, 2, &ssh_sha512, HYBRID},
        {"mlkem768x25519-sha256", nullptr, 2, &ssh_sha256, HYBRID},
        {"mlkem768nistp256-sha256", nullptr, 2, &ssh_sha256, HYBRID},
        {"mlkem1024nistp384-sha384", nullptr, 2, &ssh_sha384, HYBRID},
        {"gss-gex-sha1-" + gss, nullptr, 3, &ssh_sha1, NONE},
        {"gss-group1-sha1-" + gss, "group1", 3, &ssh_sha1, NONE},
        {"gss-group14-sha1-" + gss, "group14", 3, &ssh_sha1, NONE},
        {"gss-group14-sha256-" + gss, "group14", 3, &ssh_sha256, NONE},
        {"gss-group15-sha512-" + gss, "group15", 3, &ssh_sha512, NONE},
        {"gss-group16-sha512-" + gss, "group16", 3, &ssh_sha512, NONE},
        {"gss-group17-sha512-" + gss, "group17", 3, &ssh_sha512, NONE},
        {"gss-group18-sha512-" + gss, "group18", 3, &ssh_sha512, NONE},
        {"gss-curve25519-sha256-" + gss, nullptr, 4, &ssh_sha256, MONT},
        {"gss-nistp256-sha256-" + gss, nullptr, 4, &ssh_sha256, WEIER},
        {"gss-nistp384-sha384-" + gss, nullptr, 4, &ssh_sha384, WEIER},
        {"gss-nistp521-sha512-" + gss, nullptr, 4, &ssh_sha512, WEIER},
    };
    // Stops the test on a mismatch, because the loop runs to the catalogue's count and would
    // otherwise read past the end of rows.
    ASSERT_EQ(kex_catalogue.count, sizeof(rows) / sizeof(rows[0]));
    const ecdh_alg *vts[] = {nullptr, &ssh_ecdhkex_m, &ssh_ecdhkex_w, &ssh_hybrid_selector};
    for (size_t i = 0; i < kex_catalogue.count; i++) {
        const kex_alg *k = kex_catalogue.list[i];
        const Row &r = rows[i];
        EXPECT_EQ(k->name, r.name);
        // EXPECT_STREQ compares the text of the names; a row without a group needs a null pointer,
        // which is not the same as an empty name.
        if (r.group)
            EXPECT_STREQ(k->group_name, r.group) << r.name;
        else
            EXPECT_EQ(k->group_name, nullptr) << r.name;
        EXPECT_EQ(k->main_type, r.type) << r.name;
        EXPECT_EQ(k->hash, r.hash) << r.name;
        EXPECT_EQ(k->ecdh_vt, vts[r.vt]) << r.name;
        // extra is an untyped pointer whose real type depends on the method. Only for these two
        // types is it read as DhExtra here.
        if (r.type == KEXTYPE_DH || r.type == KEXTYPE_GSS) {
            auto *dh = static_cast<const DhExtra *>(k->extra);
            // A method without a group name must be a group exchange, and the other way round. In
            // a group exchange the server supplies the group, so there is no function to construct
            // one; a fixed group must have it.
            EXPECT_EQ(dh->gex, r.group == nullptr) << r.name;
            EXPECT_EQ(dh->construct == nullptr, dh->gex) << r.name;
        }
    }
    // The smallest RSA key length in bits, which has to agree with the number in the method's
    // name.
    EXPECT_EQ(static_cast<const RsaKexExtra *>(kex_rsa2048_sha256.extra)->minklen, 2048u);
    EXPECT_EQ(static_cast<const RsaKexExtra *>(kex_rsa1024_sha1.extra)->minklen, 1024u);
    // These compare addresses, not contents: the libssh.org name and the GSSAPI form must use the
    // very same curve table as the plain method, so that they cannot drift apart.
    EXPECT_EQ(kex_curve25519_sha256.extra, kex_curve25519_sha256_libssh.extra);
    EXPECT_EQ(kex_curve25519_sha256.extra, kex_gss_curve25519_sha256.extra);
    EXPECT_EQ(kex_ecdh_nistp256.extra, &ec_kex_nistp256);
    EXPECT_EQ(kex_ecdh_nistp521.extra, kex_gss_nistp521_sha512.extra);
}

// Checks which parts make up each hybrid method. The exchange tests would still pass if both sides
// shared the same wrong part, so the parts are pinned here by address.
TEST(KexTables, HybridExtras)
{
    struct Row {
        const kex_alg *kex;
        const hash_alg *hash;
        const kem_alg *kem;
        const kex_alg *classical;
        void (*reformat)(ptrlen, ByteSink *);
    } rows[] = {
        {&kex_sntrup761x25519_sha512, &ssh_sha512, &ssh_ntru, &kex_curve25519_sha256, hybrid_reformat_32},
        {&kex_sntrup761x25519_sha512_openssh, &ssh_sha512, &ssh_ntru, &kex_curve25519_sha256, hybrid_reformat_32},
        {&kex_mlkem768x25519_sha256, &ssh_sha256, &ssh_mlkem768, &kex_curve25519_sha256, hybrid_reformat_32},
        {&kex_mlkem768nistp256_sha256, &ssh_sha256, &ssh_mlkem768, &kex_ecdh_nistp256, hybrid_reformat_32},
        {&kex_mlkem1024nistp384_sha384, &ssh_sha384, &ssh_mlkem1024, &kex_ecdh_nistp384, hybrid_reformat_48},
    };
    for (const Row &r : rows) {
        auto *x = static_cast<const HybridKexExtra *>(r.kex->extra);
        EXPECT_EQ(x->hash, r.hash) << r.kex->name;
        // The hash is stored both in the method and in its extra data, and the two must be the
        // same.
        EXPECT_EQ(x->hash, r.kex->hash) << r.kex->name;
        EXPECT_EQ(x->kem, r.kem) << r.kex->name;
        EXPECT_EQ(x->classical, r.classical) << r.kex->name;
        // The width follows the classical curve: 32 bytes for Curve25519 and P-256, 48 for P-384.
        EXPECT_EQ(x->reformat, r.reformat) << r.kex->name;
    }
    // The two sntrup761 names are the same method.
    EXPECT_EQ(kex_sntrup761x25519_sha512.extra, kex_sntrup761x25519_sha512_openssh.extra);
}

// The valid setting values are 1 to 12. Zero, a negative number and 13, the first one past the
// end, must all give null.
TEST(KexTables, ListsBySettingValue)
{
    EXPECT_EQ(kex_list_for_setting(0), nullptr) << "the warning divider has no list";
    EXPECT_EQ(kex_list_for_setting(13), nullptr);
    EXPECT_EQ(kex_list_for_setting(-1), nullptr);
    // Indexed by setting value; the empty first entry stands for 0, so that want[1] is the list
    // for 1.
    const Names want[] = {
        {},
        {"diffie-hellman-group1-sha1"},
        {"diffie-hellman-group14-sha256", "diffie-hellman-group14-sha1"},
        {"diffie-hellman-group15-sha512"},
        {"diffie-hellman-group16-sha512"},
        {"diffie-hellman-group17-sha512"},
        {"diffie-hellman-group18-sha512"},
        {"diffie-hellman-group-exchange-sha256", "diffie-hellman-group-exchange-sha1"},
        {"rsa2048-sha256", "rsa1024-sha1"},
        {"curve448-sha512", "curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256",
         "ecdh-sha2-nistp384", "ecdh-sha2-nistp521"},
        {"sntrup761x25519-sha512", "sntrup761x25519-sha512@openssh.com"},
        {"mlkem768x25519-sha256"},
        {"mlkem1024nistp384-sha384", "mlkem768nistp256-sha256"},
    };
    for (int v = 1; v <= 12; v++) {
        // Has to stop the test on null, because names_of reads through the pointer at once.
        ASSERT_NE(kex_list_for_setting(v), nullptr) << v;
        EXPECT_EQ(names_of(kex_list_for_setting(v)), want[v]) << v;
    }
    // The GSSAPI lists are separate objects that the loop over the setting values does not reach,
    // so they are compared by name here.
    EXPECT_EQ(names_of(&kex_list_gss_ecdh),
              (Names{"gss-curve25519-sha256-" + gss, "gss-nistp521-sha512-" + gss,
                     "gss-nistp384-sha384-" + gss, "gss-nistp256-sha256-" + gss}));
    // The order is not numeric: group16 leads, then 17 and 18, with 15 and 14 last. Sorting this
    // list would change what is preferred.
    EXPECT_EQ(names_of(&kex_list_gss_dh_sha2),
              (Names{"gss-group16-sha512-" + gss, "gss-group17-sha512-" + gss, "gss-group18-sha512-" + gss,
                     "gss-group15-sha512-" + gss, "gss-group14-sha256-" + gss}));
    EXPECT_EQ(names_of(&kex_list_gss_dh_sha1),
              (Names{"gss-gex-sha1-" + gss, "gss-group14-sha1-" + gss, "gss-group1-sha1-" + gss}));
    // Every listed method is in the catalogue, once.
    std::set<std::string> all;
    // insert reports false in second when the name is already there, so a duplicate in the
    // catalogue fails here.
    for (size_t i = 0; i < kex_catalogue.count; i++)
        EXPECT_TRUE(all.insert(kex_catalogue.list[i]->name).second);
    // Looks the names up in the set, so a method that a setting offers but the catalogue lacks is
    // reported by name.
    for (int v = 1; v <= 12; v++)
        for (const std::string &n : names_of(kex_list_for_setting(v)))
            EXPECT_TRUE(all.count(n)) << n;
}

}  // namespace
