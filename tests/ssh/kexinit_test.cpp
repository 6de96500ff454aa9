// Negotiation: our name-lists against golden files, the scan's choices and failure texts, the
// exposure helpers and the common filter.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/cipher.h"
#include "crypto/ec_keys.h"
#include "crypto/kex.h"
#include "crypto/mac.h"
#include "ssh/compression.h"
#include "ssh/kexinit.h"
#include "ssh/ssh_msg.h"
#include "tests/ssh/ssh_harness.h"
#include "utils/strbuf.h"
#include "utils/tree234.h"

namespace {

// A file that cannot be opened gives an empty string. Ours::text() yields at least ten line ends,
// so a missing golden file shows up as a mismatch and not as a pass.
std::string golden(const std::string &name)
{
    std::ifstream f(std::string(VT_TEST_DATA_DIR) + "/ssh/kexinit/" + name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Writes the values to positions 0, 1, 2 and so on. Positions past the end of the vector keep what
// the configuration had, so callers give a list of full length, padded with repeats where needed.
void set_order(Conf *conf, int key, std::vector<int> values)
{
    for (size_t i = 0; i < values.size(); i++)
        conf_set_int_int(conf, key, static_cast<int>(i), values[i]);
}

// Our KEXINIT and its lists for one configuration.
struct Ours {
    Conf *conf = ssh_test_conf();
    // Filled by kexinit_write_lists and read again by kexinit_scan, which uses it to turn an
    // agreed name back into an algorithm. It has to belong to the same build as kexinit.
    KexinitLists lists = {};
    tree234 *cas = kexinit_host_ca_tree_new();
    strbuf *kexinit = strbuf_new();
    KexinitParams params = {};
    // params borrows conf and cas, which are owned here and freed in the destructor. Tests
    // therefore pass an Ours by reference; a copy would free the same objects twice.
    Ours() { params = {.conf = conf, .host = "testhost", .port = 22, .host_cas = cas, .first_time = true}; }
    ~Ours()
    {
        kexinit_lists_clear(&lists);
        kexinit_host_ca_tree_free(cas);
        strbuf_free(kexinit);
        conf_destroy(conf);
    }
    void build()
    {
        // Makes build() repeatable: text() and scan() both call it again after a test has changed
        // the settings.
        strbuf_truncate(kexinit, 0);
        put_byte(kexinit, SSH2_MSG_KEXINIT);
        // A fixed cookie in place of a random one, so that FilterToServer can recognise it
        // afterwards.
        put_padding(kexinit, KEXINIT_COOKIE_LEN, 0x11);
        kexinit_write_lists(&kexinit->sink, &lists, &params);
        // No guessed packet follows, and the reserved word is zero.
        put_bool(kexinit, false);
        put_uint32(kexinit, 0);
    }
    // The ten name-lists, one a line.
    std::string text()
    {
        build();
        ByteSource src = byte_source_of(ptrlen_of(kexinit));
        // Skips the message type and the cookie to reach the first name-list.
        get_data(&src, 1 + KEXINIT_COOKIE_LEN);
        std::string out;
        for (int i = 0; i < KEXINIT_NAME_LISTS; i++) {
            ptrlen l = get_string(&src);
            out += std::string(ptrlen_chars(l), l.len) + "\n";
        }
        // A read past the end is recorded in the source and not reported by get_string, so this
        // one check covers the ten reads.
        EXPECT_EQ(get_err(&src), 0);
        return out;
    }
};

// A KEXINIT with the given ten lists and guess flag.
std::string kexinit_of(const std::vector<std::string> &lists, bool guess = false)
{
    strbuf *b = strbuf_new();
    put_byte(b, SSH2_MSG_KEXINIT);
    // Differs from the 0x11 of our own message, so a cookie taken from the wrong side would show.
    put_padding(b, KEXINIT_COOKIE_LEN, 0x22);
    for (const std::string &l : lists)
        put_string(b, l.data(), l.size());
    put_bool(b, guess);
    put_uint32(b, 0);
    // The length is passed because the message contains zero bytes, at which a C string would end.
    std::string s(b->s, b->len);
    strbuf_free(b);
    return s;
}

// The installed sshd's lists, less what a case changes.
std::vector<std::string> sshd_lists()
{
    // The tests change these by position: 0 key exchange, 1 host key, 2 and 3 ciphers, 4 and 5
    // MACs, 6 and 7 compression, 8 and 9 languages. In each pair client-to-server comes first.
    return {"sntrup761x25519-sha512@openssh.com,curve25519-sha256,curve25519-sha256@libssh.org,"
            "ecdh-sha2-nistp256,diffie-hellman-group14-sha256,ext-info-s,kex-strict-s-v00@openssh.com",
            "rsa-sha2-512,rsa-sha2-256,ecdsa-sha2-nistp256,ssh-ed25519",
            "chacha20-poly1305@openssh.com,aes128-ctr,aes256-gcm@openssh.com",
            "chacha20-poly1305@openssh.com,aes128-ctr,aes256-gcm@openssh.com",
            "umac-64-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-256",
            "umac-64-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-256",
            "none,zlib@openssh.com",
            "none,zlib@openssh.com",
            "",
            ""};
}

TEST(SshKexinit, GoldenLists)
{
    struct Case {
        const char *golden;
        // Changes the configuration or the parameters before the lists are written. Each case
        // starts from a fresh Ours, so nothing carries over.
        std::function<void(Ours &)> setup;
    } cases[] = {
        {"default.txt", [](Ours &) {}},
        {"later.txt", [](Ours &o) { o.params.first_time = false; o.params.previous_hostkey = &ssh_ed25519; }},
        {"compression.txt", [](Ours &o) { conf_set_bool(o.conf, CONF_Compression, true); }},
        {"single_des.txt", [](Ours &o) { conf_set_bool(o.conf, CONF_SSH2DES, true); }},
        {"short_hmac_keys.txt", [](Ours &o) { o.params.remote_bugs = SSH2_BUG_SHORT_HMAC_KEYS; }},
        {"gssapi.txt", [](Ours &o) { o.params.can_gssapi_keyex = true; }},
        {"edge_orders.txt",
         [](Ours &o) {
             // Dividers first and last, repeats, unknown values; ed448 alone after the divider.
             set_order(o.conf, CONF_KEX, {0, 9, 9, 99, 2, 1, 0, 0, 0, 0, 0, 0, 0});
             // 42 is no known cipher and the second 6 is a repeat; neither may add a name. The
             // divider, 0, comes last.
             set_order(o.conf, CONF_Cipher, {6, 7, 42, 6, 3, 1, 2, 0});
             // The repeated 4s also fill the places that would otherwise keep default entries.
             set_order(o.conf, CONF_HostKey, {4, 1, 0, 5, 4, 4});
         }},
    };
    for (const Case &c : cases) {
        Ours o;
        c.setup(o);
        EXPECT_EQ(o.text(), golden(c.golden)) << c.golden;
    }
}

// A ptrlen has no terminating zero, so the length must be used. The result is a copy that outlives
// the buffer.
std::string text_of(ptrlen p) { return std::string(ptrlen_chars(p), p.len); }

TEST(SshKexinit, DividerFlags)
{
    {
        Ours o;  // divider in the first place: every method is below it
        // The value 0 is the divider. Algorithms after it are still offered, but carry the flag
        // that leads to a warning if one is chosen.
        set_order(o.conf, CONF_KEX, {0, 9, 2, 7, 1, 3, 4, 5, 6, 8, 10, 11, 12});
        o.build();
        for (size_t i = 0; i < o.lists.list[KEXLIST_KEX].nalgs; i++)
            EXPECT_TRUE(o.lists.list[KEXLIST_KEX].algs[i].flag) << i;
    }
    {
        Ours o;  // divider in the last place: none is
        set_order(o.conf, CONF_KEX, {9, 2, 7, 1, 3, 4, 5, 6, 8, 10, 11, 12, 0});
        o.build();
        for (size_t i = 0; i < o.lists.list[KEXLIST_KEX].nalgs; i++)
            EXPECT_FALSE(o.lists.list[KEXLIST_KEX].algs[i].flag) << i;
    }
    Ours o;  // the default: 3des above, the rest of the ciphers below
    o.build();
    for (size_t i = 0; i < o.lists.list[KEXLIST_CSCIPHER].nalgs; i++) {
        const KexinitAlgorithm &a = o.lists.list[KEXLIST_CSCIPHER].algs[i];
        std::string name = text_of(a.name);
        // rfind with position 0 is a test for a prefix, needed because each family has several
        // names. In the default order these two families are the ones offered below the divider.
        bool below = name.rfind("blowfish", 0) == 0 || name.rfind("arcfour", 0) == 0;
        EXPECT_EQ(bool(a.flag), below) << name;
    }
    // Host keys carry their warning in a field of their own, hk_warn, and not in flag.
    const KexinitList &hk = o.lists.list[KEXLIST_HOSTKEY];
    for (size_t i = 0; i < hk.nalgs; i++)
        EXPECT_FALSE(hk.algs[i].hk_warn);  // HostKey's divider is last
}

// Builds our message and scans the server's against it. The result may point into the server's
// message, so a caller that reads r.text must keep that string alive; those passing a temporary
// look just at success, kind or list_name.
KexinitScanResult scan(Ours &o, const std::string &server, KexChoice *choice, bool first = true)
{
    // The same value goes into the lists and into the scan. If they differed, the pseudo-names we
    // send would not fit the exchange being scanned.
    o.params.first_time = first;
    o.build();
    return kexinit_scan(ptrlen_of(o.kexinit), ptrlen_make(server.data(), server.size()), false,
                        first, &o.lists, choice, nullptr, nullptr);
}

TEST(SshKexinit, ScanChoosesOurFirstCommonName)
{
    Ours o;
    KexChoice ch = {};
    // Room for the full table of host-key rows, which bounds what the scan can report.
    int rows[SSH2_HOSTKEY_ROWS], nrows = 0;
    std::string server = kexinit_of(sshd_lists());
    o.build();
    KexinitScanResult r = kexinit_scan(ptrlen_of(o.kexinit), ptrlen_make(server.data(), server.size()),
                                       false, true, &o.lists, &ch, rows, &nrows);
    ASSERT_TRUE(r.success);
    EXPECT_EQ(ch.kex, &kex_sntrup761x25519_sha512_openssh);
    // The server lists ssh-ed25519 last, but our order decides and there it comes first.
    EXPECT_EQ(ch.hostkey, &ssh_ed25519);
    // Again our order: the server would put chacha20-poly1305 first.
    EXPECT_STREQ(ch.cs.cipher->ssh2_id, "aes128-ctr");
    // The plain MAC comes before its ETM form in our list, so it wins although the server names
    // the ETM ones first.
    EXPECT_EQ(ch.cs.mac, &ssh_hmac_sha256);
    EXPECT_FALSE(ch.cs.etm_mode);
    EXPECT_EQ(ch.cs.comp, &ssh_comp_none);
    EXPECT_TRUE(ch.strict_kex);
    EXPECT_TRUE(ch.can_send_ext_info);
    EXPECT_FALSE(ch.ignore_guess);
    EXPECT_FALSE(ch.warn_kex || ch.warn_hk || ch.warn_cscipher || ch.warn_sccipher);
    // The server's host keys as rows, in its order.
    ASSERT_EQ(nrows, 4);
    // The entries of rows are indexes into ssh2_hostkey_rows. The count was asserted first because
    // rows[3] is set only when four were found.
    EXPECT_EQ(ssh2_hostkey_rows[rows[0]].alg->ssh_id, std::string("rsa-sha2-512"));
    EXPECT_EQ(ssh2_hostkey_rows[rows[3]].alg->ssh_id, std::string("ssh-ed25519"));
}

TEST(SshKexinit, ScanCases)
{
    struct Case {
        const char *label;
        std::function<void(std::vector<std::string> &)> change;
        bool first;
        bool success;
        // Looked at for failures alone; in the successful rows the value is a filler. A name that
        // the two sides share but that has no algorithm behind it, such as ext-info-c, is an
        // unknown choice and not a lack of agreement.
        KexinitScanKind kind;
        // Which list failed, and the offending text: the server's whole list when nothing matched,
        // or the chosen name when it is unknown.
        const char *list_name, *text;
    } cases[] = {
        {"umac only", [](auto &l) { l[2] = l[3] = "aes128-ctr"; l[4] = "umac-64@openssh.com"; }, true,
         false, KEXINIT_SCAN_NO_AGREEMENT, "client-to-server MAC", "umac-64@openssh.com"},
        {"server-to-client cipher", [](auto &l) { l[3] = "cast128-cbc"; }, true, false,
         KEXINIT_SCAN_NO_AGREEMENT, "server-to-client cipher", "cast128-cbc"},
        {"no kex", [](auto &l) { l[0] = "foo"; }, true, false, KEXINIT_SCAN_NO_AGREEMENT,
         "key exchange algorithm", "foo"},
        {"our pseudo-name chosen", [](auto &l) { l[0] = "ext-info-c"; }, true, false,
         KEXINIT_SCAN_UNKNOWN_CHOICE, "key exchange algorithm", "ext-info-c"},
        {"compression", [](auto &l) { l[7] = "zstd"; }, true, false, KEXINIT_SCAN_NO_AGREEMENT,
         "server-to-client compression method", "zstd"},
        {"host key", [](auto &l) { l[1] = "x509v3-sign-rsa"; }, true, false,
         KEXINIT_SCAN_NO_AGREEMENT, "host key algorithm", "x509v3-sign-rsa"},
        // An authenticated cipher brings its MAC: the MAC list is not consulted.
        {"gcm ignores MAC list", [](auto &l) { l[2] = l[3] = "aes256-gcm@openssh.com"; l[4] = l[5] = "umac-64@openssh.com"; },
         true, true, KEXINIT_SCAN_INCOMPLETE, nullptr, nullptr},
        {"later exchange without pseudo-names", [](auto &) {}, false, true, KEXINIT_SCAN_INCOMPLETE,
         nullptr, nullptr},
    };
    for (const Case &c : cases) {
        Ours o;
        std::vector<std::string> l = sshd_lists();
        c.change(l);
        // A later exchange starts with the host-key algorithm of the first one already known, so
        // it is given here and in params. For the first-exchange rows it makes no difference to
        // the outcome.
        KexChoice ch = {.hostkey = &ssh_ed25519};
        o.params.previous_hostkey = &ssh_ed25519;
        std::string server = kexinit_of(l);  // the result points into it
        KexinitScanResult r = scan(o, server, &ch, c.first);
        ASSERT_EQ(r.success, c.success) << c.label;
        if (!c.success) {
            EXPECT_EQ(r.kind, c.kind) << c.label;
            EXPECT_STREQ(r.list_name, c.list_name) << c.label;
            EXPECT_EQ(text_of(r.text), c.text) << c.label;
        }
    }
}

TEST(SshKexinit, GcmTakesItsOwnMacInEtmMode)
{
    Ours o;
    std::vector<std::string> l = sshd_lists();
    // The MAC lists stay as they are and would give hmac-sha2-256 without ETM, so the MAC found
    // below can only have come from the cipher.
    l[2] = l[3] = "aes256-gcm@openssh.com";
    KexChoice ch = {};
    ASSERT_TRUE(scan(o, kexinit_of(l), &ch).success);
    EXPECT_EQ(ch.cs.mac, ssh2_aesgcm.list[0]->required_mac);
    // Set because of the cipher, although no ETM name was agreed.
    EXPECT_TRUE(ch.cs.etm_mode);
}

TEST(SshKexinit, StrictOnlyOnTheFirstExchange)
{
    std::vector<std::string> l = sshd_lists();
    l[0] = "curve25519-sha256,kex-strict-s-v00@openssh.com";
    Ours o;
    // Used when the later lists are written, as in the later.txt case of GoldenLists.
    o.params.previous_hostkey = &ssh_ed25519;
    KexChoice ch = {};
    ASSERT_TRUE(scan(o, kexinit_of(l), &ch, false).success);
    // The server still sends its marker here, but strict mode is settled in the first exchange and
    // a later marker must not turn it on.
    EXPECT_FALSE(ch.strict_kex);
    // A separate result, so that nothing the first scan left behind can pass for an answer of the
    // second.
    KexChoice first = {};
    ASSERT_TRUE(scan(o, kexinit_of(l), &first, true).success);
    EXPECT_TRUE(first.strict_kex);
    // This list has no ext-info-s, which shows that the two markers are read independently.
    EXPECT_FALSE(first.can_send_ext_info);
}

TEST(SshKexinit, IncompleteAtEveryCut)
{
    // The message ends with the guess flag and a four-byte reserved word. The longest cut tried,
    // size - 5, ends just before the flag; one byte more would make the scan succeed.
    std::string server = kexinit_of(sshd_lists());
    // Every cut inside the lists and the guess flag is incomplete; the reserved word is not read.
    for (size_t cut = 0; cut + 4 < server.size(); cut++) {
        Ours o;
        KexChoice ch = {};
        // The shortened copy is gone after this statement, so just the flag and the kind are
        // looked at.
        KexinitScanResult r = scan(o, server.substr(0, cut), &ch);
        ASSERT_FALSE(r.success) << cut;
        EXPECT_EQ(r.kind, KEXINIT_SCAN_INCOMPLETE) << cut;
    }
}

// RFC 4253 would call a guess right only when both first names agree; here it is right when
// the chosen name is first on either side.
TEST(SshKexinit, ServersGuess)
{
    struct Case {
        const char *kex, *hostkey;
        // guess is the flag the server sends, and ignore is whether its next packet must be
        // dropped. A wrong guess without the flag, as in the fourth row, needs no dropping because
        // no packet was sent ahead.
        bool guess, ignore;
    } cases[] = {
        {"curve25519-sha256", "ssh-ed25519", true, false},
        {"sntrup761x25519-sha512,curve25519-sha256", "ssh-ed25519", true, false},  // ours first
        {"foo,curve448-sha512,bar", "ssh-ed25519", true, true},  // first on neither side
        {"foo,curve448-sha512,bar", "ssh-ed25519", false, false},
        {"curve25519-sha256", "ssh-dss,ecdsa-sha2-nistp256", true, true},
    };
    for (const Case &c : cases) {
        std::vector<std::string> l = sshd_lists();
        l[0] = c.kex;
        // In the last row the key exchange is guessed right, but ecdsa-sha2-nistp256 is chosen,
        // which is second in the server's list and not first in ours. One wrong half is enough to
        // discard the guess.
        l[1] = c.hostkey;
        Ours o;
        KexChoice ch = {};
        ASSERT_TRUE(scan(o, kexinit_of(l, c.guess), &ch).success) << c.kex;
        EXPECT_EQ(ch.ignore_guess, c.ignore) << c.kex << " / " << c.hostkey;
    }
}

TEST(SshKexinit, NullHostKeyOnlyWithGssapiKeyExchange)
{
    std::vector<std::string> l = sshd_lists();
    l[1] = "null";
    {
        // GSSAPI method names end in a hash of the mechanism's OID, so the server's name must
        // carry the same suffix as ours to match.
        l[0] = std::string("gss-group14-sha256-") + GSS_KRB5_OID_HASH;
        Ours o;
        // Puts the GSSAPI methods into our lists; without it there would be no common key
        // exchange.
        o.params.can_gssapi_keyex = true;
        KexChoice ch = {};
        ASSERT_TRUE(scan(o, kexinit_of(l), &ch).success);
        EXPECT_EQ(ch.kex, &kex_gss_group14_sha256);
        EXPECT_EQ(ch.hostkey, nullptr);
    }
    {
        // The GSSAPI ECDH methods take it too: no host key is left from an earlier choice.
        l[0] = std::string("gss-curve25519-sha256-") + GSS_KRB5_OID_HASH;
        Ours o;
        o.params.can_gssapi_keyex = true;
        KexChoice ch = {};
        // A leftover from an earlier choice. The scan has to overwrite it with null, or the caller
        // would expect a signature that the method does not send.
        ch.hostkey = &ssh_ed25519;
        ASSERT_TRUE(scan(o, kexinit_of(l), &ch).success);
        EXPECT_EQ(ch.kex, &kex_gss_curve25519_sha256);
        EXPECT_EQ(ch.hostkey, nullptr);
    }
    {
        // The server prefers the plain method, for which "null" would be no valid host key. That
        // the scan succeeds depends on the order on our side.
        l[0] = std::string("curve25519-sha256,gss-group14-sha256-") + GSS_KRB5_OID_HASH;
        Ours o;
        o.params.can_gssapi_keyex = true;
        KexChoice ch = {};
        KexinitScanResult r = scan(o, kexinit_of(l), &ch);
        // Our GSSAPI methods come first, so the GSSAPI one is chosen.
        ASSERT_TRUE(r.success);
        EXPECT_EQ(ch.kex, &kex_gss_group14_sha256);
    }
    {
        l[0] = "curve25519-sha256";
        Ours o;
        // Left on, so that the failure comes from the method chosen and not from GSSAPI being
        // disabled.
        o.params.can_gssapi_keyex = true;
        KexChoice ch = {};
        KexinitScanResult r = scan(o, kexinit_of(l), &ch);
        ASSERT_FALSE(r.success);
        EXPECT_EQ(r.kind, KEXINIT_SCAN_NO_AGREEMENT);
        // The key exchange itself was agreed; it is the host key that fails, because a plain
        // method needs a real one.
        EXPECT_STREQ(r.list_name, "host key algorithm");
    }
}

TEST(SshKexinit, FilterToServer)
{
    Ours o;
    o.build();
    std::vector<std::string> l = sshd_lists();
    l[0] = "curve25519-sha256,kex-strict-s-v00@openssh.com";
    std::string server = kexinit_of(l);
    // The filter rewrites the buffer it is given, so it gets a copy of our message.
    strbuf *ours = strbuf_new();
    put_data(ours, o.kexinit->s, o.kexinit->len);
    kexinit_filter_to_server(ours, ptrlen_make(server.data(), server.size()));
    ByteSource src = byte_source_of(ptrlen_of(ours));
    EXPECT_EQ(get_byte(&src), SSH2_MSG_KEXINIT);
    // The header must come through untouched: the cookie is still our 0x11 one.
    EXPECT_EQ(text_of(get_data(&src, KEXINIT_COOKIE_LEN)), std::string(KEXINIT_COOKIE_LEN, '\x11'));
    // What remains are the names that both sides have, in our order and not the server's. Our two
    // pseudo-names stay although the server does not list them, and the umac names go because we
    // do not offer them.
    const char *expect[] = {
        "curve25519-sha256,ext-info-c,kex-strict-c-v00@openssh.com",
        "ssh-ed25519,ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256",
        "aes128-ctr,chacha20-poly1305@openssh.com,aes256-gcm@openssh.com",
        "aes128-ctr,chacha20-poly1305@openssh.com,aes256-gcm@openssh.com",
        "hmac-sha2-256,hmac-sha2-256-etm@openssh.com",
        "hmac-sha2-256,hmac-sha2-256-etm@openssh.com",
        "none,zlib@openssh.com",
        "none,zlib@openssh.com",
        "",
        "",
    };
    for (const char *e : expect)
        EXPECT_EQ(text_of(get_string(&src)), e);
    // The tail after the lists must survive as well, with nothing left over behind it.
    EXPECT_FALSE(get_bool(&src));
    EXPECT_EQ(get_uint32(&src), 0u);
    EXPECT_EQ(get_avail(&src), 0u);
    EXPECT_EQ(get_err(&src), 0);
    strbuf_free(ours);
}

TEST(SshTerrapin, VulnerableCipher)
{
    struct Case {
        const cipher_alg *cipher;
        bool etm;
        // The description expected without strict key exchange; null when the pair is not
        // affected. ETM matters for CBC ciphers, as the two aes128-cbc rows show, but not for CTR
        // or GCM.
        const char *plain, *strict;
    } cases[] = {
        {&ssh2_chacha20_poly1305, true, "ChaCha20-Poly1305", nullptr},
        {&ssh_aes128_cbc, true, "a CBC-mode cipher in OpenSSH ETM mode", nullptr},
        {&ssh_aes128_cbc, false, nullptr, nullptr},
        {&ssh_aes128_sdctr, true, nullptr, nullptr},
        {&ssh_aes128_gcm, true, nullptr, nullptr},
        {&ssh_3des_ssh2, true, "a CBC-mode cipher in OpenSSH ETM mode", nullptr},
    };
    for (const Case &c : cases) {
        KexDirection d = {.cipher = c.cipher, .etm_mode = c.etm};
        const char *got = terrapin_vulnerable_cipher(false, &d);
        // A null pointer must not go into std::string, so null on either side is compared as an
        // empty string.
        EXPECT_EQ(got ? std::string(got) : "", c.plain ? c.plain : "") << c.cipher->ssh2_id;
        // Strict key exchange resets the packet numbering that the affected modes depend on, so no
        // cipher is reported.
        EXPECT_EQ(terrapin_vulnerable_cipher(true, &d), nullptr);
    }
}

TEST(SshTerrapin, Avoidable)
{
    struct Case {
        const char *label;
        // Cipher preferences, with 0 as the divider and 6 as ChaCha20-Poly1305. The default-like
        // order of the first two rows chooses it first.
        std::vector<int> order;
        const char *ciphers, *macs;
        // Whether leaving out the affected choice would still give an unaffected one above the
        // divider. With aes128-ctr on offer it would. With 3des-cbc it depends on the MAC:
        // hmac-sha2-256 will do, but its ETM form makes CBC affected too.
        bool avoidable;
    } cases[] = {
        {"ctr instead", {6, 3, 7, 1, 0, 4, 2, 5}, "chacha20-poly1305@openssh.com,aes128-ctr", "hmac-sha2-256", true},
        {"only chacha", {6, 3, 7, 1, 0, 4, 2, 5}, "chacha20-poly1305@openssh.com", "hmac-sha2-256", false},
        {"cbc with etm instead", {6, 1, 0, 3, 7, 4, 2, 5}, "chacha20-poly1305@openssh.com,3des-cbc",
         "hmac-sha2-256-etm@openssh.com", false},
        {"cbc without etm instead", {6, 1, 0, 3, 7, 4, 2, 5}, "chacha20-poly1305@openssh.com,3des-cbc",
         "hmac-sha2-256", true},
        {"chacha already below", {3, 0, 6, 7, 1, 4, 2, 5}, "chacha20-poly1305@openssh.com", "hmac-sha2-256", false},
    };
    for (const Case &c : cases) {
        Ours o;
        set_order(o.conf, CONF_Cipher, c.order);
        std::vector<std::string> l = sshd_lists();
        l[0] = "curve25519-sha256";  // no strict key exchange
        l[2] = l[3] = c.ciphers;
        l[4] = l[5] = c.macs;
        std::string server = kexinit_of(l);
        // The ordinary negotiation comes first, since terrapin_avoidable starts from the choice
        // really made and looks for a better one.
        KexChoice real = {};
        ASSERT_TRUE(scan(o, server, &real).success) << c.label;
        EXPECT_EQ(terrapin_avoidable(&o.params, ptrlen_make(server.data(), server.size()), &real),
                  c.avoidable)
            << c.label;
    }
}

// A packet as the common filter sees it.
PktIn *make_pktin(int type, const std::string &payload)
{
    // Header and payload share one block, so a single free releases both.
    PktIn *p = static_cast<PktIn *>(mem_alloc(1, sizeof(PktIn), payload.size()));
    // The memory is raw, so the fields not set below, such as the queue links, have to start out
    // as zero.
    std::memset(static_cast<void *>(p), 0, sizeof(PktIn));
    p->type = type;
    p->buflen = payload.size();
    std::memcpy(pktin_data(p), payload.data(), payload.size());
    // Reads from the block's own copy, so the packet does not depend on the caller's string.
    byte_source_init(&p->src, ptrlen_make(pktin_data(p), payload.size()));
    return p;
}

// The count is separate from the pairs, so that a test can send a count that does not match the
// data.
std::string ext_info(std::vector<std::pair<std::string, std::string>> pairs, uint32_t count)
{
    strbuf *b = strbuf_new();
    put_uint32(b, count);
    for (auto &pr : pairs) {
        put_string(b, pr.first.data(), pr.first.size());
        put_string(b, pr.second.data(), pr.second.size());
    }
    std::string s(b->s, b->len);
    strbuf_free(b);
    return s;
}

TEST(SshFilterCommon, ExtInfoFlags)
{
    struct Case {
        std::string payload;
        // The expected flags. Names are compared whole, so "rsa-sha2-256x" sets nothing. A count
        // of 1000000 with one pair ends at the end of the data and keeps what was found, while a
        // count of 0 means that the pair is not read.
        bool sha256, sha512;
    } cases[] = {
        {ext_info({{"server-sig-algs", "rsa-sha2-512"}}, 1), false, true},
        {ext_info({{"server-sig-algs", "ssh-ed25519,rsa-sha2-256,rsa-sha2-512"}}, 1), true, true},
        {ext_info({{"other", "rsa-sha2-256"}, {"server-sig-algs", "rsa-sha2-256"}}, 2), true, false},
        {ext_info({{"server-sig-algs", "rsa-sha2-256x"}}, 1), false, false},
        {ext_info({{"server-sig-algs", "rsa-sha2-256"}}, 1000000), true, false},  // count beyond the pairs
        {ext_info({{"server-sig-algs", "rsa-sha2-256"}}, 0), false, false},
    };
    for (const Case &c : cases) {
        // Zeroed, so both flags start out false and a true can only come from this packet.
        BinaryPacketProtocol bpp = {};
        PktInQueue q;
        pq_in_init(&q);
        PacketProtocolLayer ppl = {};
        ppl.bpp = &bpp;
        ppl.in_pq = &q;
        pq_push(&q, make_pktin(SSH2_MSG_EXT_INFO, c.payload));
        pq_push(&q, make_pktin(SSH2_MSG_IGNORE, ""));
        // The filter handles the two packets before this one and must stop at it, since KEXINIT
        // belongs to the transport.
        pq_push(&q, make_pktin(SSH2_MSG_KEXINIT, ""));
        // False tells the layer to carry on; nothing in the queue ended the connection.
        EXPECT_FALSE(ssh2_filter_common(&ppl));
        EXPECT_EQ(bpp.ext_info_rsa_sha256_ok, c.sha256);
        EXPECT_EQ(bpp.ext_info_rsa_sha512_ok, c.sha512);
        PktIn *head = pq_peek(&q);
        ASSERT_NE(head, nullptr);
        EXPECT_EQ(head->type, SSH2_MSG_KEXINIT);
        pq_in_clear(&q);
        // Packets taken off a queue are not freed at once but kept on a list. Emptying it here
        // lets each case begin with none.
        free_retired_pktins();
    }
}

TEST(SshFilterCommon, DisconnectReasonTexts)
{
    // The known reasons run from 1 to 15. The code comes from the peer, so 0, 16 and the largest
    // 32-bit value check both ends of the table lookup.
    EXPECT_STREQ(ssh2_disconnect_reason_text(0), "unknown");
    EXPECT_STREQ(ssh2_disconnect_reason_text(1), "host not allowed to connect");
    EXPECT_STREQ(ssh2_disconnect_reason_text(2), "protocol error");
    EXPECT_STREQ(ssh2_disconnect_reason_text(15), "illegal user name");
    EXPECT_STREQ(ssh2_disconnect_reason_text(16), "unknown");
    EXPECT_STREQ(ssh2_disconnect_reason_text(0xFFFFFFFFu), "unknown");
}

// ---- through the back end: the stand-in transport sends our KEXINIT and scans the server's ----

// A plaintext binary packet.
std::string packet(int type, const std::string &payload)
{
    size_t len = 1 + payload.size();
    // Pads the whole packet, including the 4-byte length and the padding-length byte, to a
    // multiple of 8. SSH asks for at least 4 bytes of padding, so smaller values get another 8.
    // For an empty payload, len is 1, pad is first 2 and then 10, and the packet has 4 + 1 + 1 +
    // 10 = 16 bytes.
    size_t pad = 8 - (len + 5) % 8;
    if (pad < 4)
        pad += 8;
    strbuf *b = strbuf_new();
    // The length field does not count itself, but does count the padding-length byte: 12 in the
    // example above.
    put_uint32(b, static_cast<uint32_t>(len + pad + 1));
    put_byte(b, static_cast<unsigned char>(pad));
    put_byte(b, static_cast<unsigned char>(type));
    put_data(b, payload.data(), payload.size());
    put_padding(b, pad, 0);
    std::string s(b->s, b->len);
    strbuf_free(b);
    return s;
}

std::string kexinit_packet(const std::vector<std::string> &l)
{
    // kexinit_of already begins with the message type, which packet() adds too, so the first byte
    // is dropped.
    return packet(SSH2_MSG_KEXINIT, kexinit_of(l).substr(1));
}

std::string disconnect(uint32_t code, const std::string &msg)
{
    strbuf *b = strbuf_new();
    put_uint32(b, code);
    put_string(b, msg.data(), msg.size());
    // An empty language tag; the message has to be complete even though the tag is not shown.
    put_string_cstr(b, "");
    std::string s(b->s, b->len);
    strbuf_free(b);
    return s;
}

std::string debug_msg(const std::string &msg)
{
    strbuf *b = strbuf_new();
    // The always-display flag, which comes before the text in a debug message.
    put_bool(b, true);
    put_string(b, msg.data(), msg.size());
    put_string_cstr(b, "");
    std::string s(b->s, b->len);
    strbuf_free(b);
    return s;
}

TEST(SshKexinitLive, ServerTexts)
{
    std::vector<std::string> umac = sshd_lists();
    umac[2] = umac[3] = "aes128-ctr";
    umac[4] = umac[5] = "umac-64@openssh.com";
    std::string cut = kexinit_packet(sshd_lists());
    std::vector<std::string> plain = sshd_lists();
    // Without the strict marker a packet may come before KEXINIT, which the debug row needs. The
    // ignore row keeps the marker and has to fail, though that is known only when the KEXINIT
    // after it is read.
    plain[0] = "curve25519-sha256";
    struct Case {
        const char *label;
        // What the server sends after its greeting. In the short row the first 16 of the 30 bytes
        // serve as the cookie, and the next four give a list length far beyond what is left.
        std::string bytes;
        const char *fatal;  // null: none
        const char *event;
    } cases[] = {
        {"umac", kexinit_packet(umac), "Couldn't agree a client-to-server MAC (available: umac-64@openssh.com)", nullptr},
        {"strict", kexinit_packet(sshd_lists()), nullptr, "Enabling strict key exchange semantics"},
        {"disconnect", packet(SSH2_MSG_DISCONNECT, disconnect(2, "go away")),
         "Remote side sent disconnect message\ntype 2 (protocol error):\n\"go away\"", nullptr},
        {"disconnect, unknown code", packet(SSH2_MSG_DISCONNECT, disconnect(99, "")),
         "Remote side sent disconnect message\ntype 99 (unknown):\n\"\"", nullptr},
        {"debug first", packet(SSH2_MSG_DEBUG, debug_msg("hello")) + kexinit_packet(plain), nullptr,
         "Remote debug message: hello"},
        {"ignore first in strict mode", packet(SSH2_MSG_IGNORE, "") + kexinit_packet(sshd_lists()),
         "Received a packet before KEXINIT in strict-kex mode", nullptr},
        {"unexpected", packet(SSH2_MSG_SERVICE_ACCEPT, ""),
         "Received unexpected packet when expecting KEXINIT, type 6 (SSH2_MSG_SERVICE_ACCEPT)", nullptr},
        {"short", packet(SSH2_MSG_KEXINIT, std::string(30, 'x')), "KEXINIT packet was incomplete", nullptr},
    };
    for (const Case &c : cases) {
        SshHarness h;
        h.start();
        // The greeting and the packets arrive in one piece, so the transport must also cope with
        // packet bytes that directly follow the version line.
        h.send("SSH-2.0-Peer_1.0\r\n" + c.bytes);
        h.pump();
        if (c.fatal) {
            // Exactly one fatal message, asserted because the next line reads the first element.
            ASSERT_EQ(h.seat.fatal.size(), 1u) << c.label;
            EXPECT_EQ(h.seat.fatal[0], c.fatal) << c.label;
        } else {
            // The streamed part is evaluated only when the check fails, and then there is a first
            // element to print.
            EXPECT_TRUE(h.seat.fatal.empty()) << c.label << ": " << h.seat.fatal[0];
        }
        if (c.event)
            EXPECT_TRUE(h.lp.has(c.event)) << c.label;
    }
}

// Our first packet is the KEXINIT of the default lists, with both pseudo-names.
TEST(SshKexinitLive, OursGoesOutAfterTheGreeting)
{
    SshHarness h;
    h.start();
    h.send("SSH-2.0-Peer_1.0\r\n");
    h.pump();
    const std::string &got = h.server.received;
    // Our own greeting comes first and ends with a line feed; the binary packet begins right
    // behind it.
    size_t start = got.find('\n') + 1;
    // Six bytes come before the cookie: four of length, one of padding length and one of type.
    // Asserted because the type byte is read by index next.
    ASSERT_GT(got.size(), start + 6 + KEXINIT_COOKIE_LEN);
    EXPECT_EQ(static_cast<unsigned char>(got[start + 5]), SSH2_MSG_KEXINIT);
    Ours o;
    // The cookie on the wire is random, so whole packets cannot be compared. The name-lists depend
    // on the configuration, and a default Ours gives the same ones.
    std::string lists = o.text();
    // text() puts one list on a line, so this is the key-exchange list.
    std::string first_list = lists.substr(0, lists.find('\n'));
    EXPECT_NE(got.find(first_list), std::string::npos);
    EXPECT_NE(first_list.find(",ext-info-c,kex-strict-c-v00@openssh.com"), std::string::npos);
}

}  // namespace
