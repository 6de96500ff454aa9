// The SSH-2 transport against a scripted server in memory: strict key exchange, re-keys, the
// held higher-layer packets, the host key of a repeat exchange and the faults of a reply.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/mpint.h"
#include "crypto/ssh_key.h"
#include "crypto/cipher.h"
#include "proxy/backend.h"
#include "ssh/compression.h"
#include "ssh/ssh_layers.h"
#include "ssh/transport2.h"
#include "utils/timing.h"
#include "ssh/ssh_msg.h"
#include "ssh/transport2_internal.h"
#include "tests/ssh/fake_server.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/strbuf.h"

namespace {

const char STRICT[] = "Enabling strict key exchange semantics";

std::string ignore_payload()
{
    return std::string("\0\0\0\0", 4);
}

TEST(SshTransport, FirstExchangeReachesServiceAccept)
{
    KexRunner r;
    EXPECT_TRUE(r.fs.h.lp.has(STRICT));
    EXPECT_TRUE(r.fs.h.lp.has_prefix("Doing ECDH key exchange with curve Curve25519"));
    EXPECT_TRUE(r.service_accepted()) << r.fatal();
    EXPECT_EQ(r.fs.exchanges, 1);
    ASSERT_EQ(r.fs.h.seat.questions.size(), 1u);
    EXPECT_EQ(r.fs.h.seat.questions[0].slot, "hostkey");
}

// Strict mode: what an IGNORE does at each place of the first exchange, and after it.
TEST(SshTransport, StrictKexTable)
{
    struct Row {
        const char *what;
        int step;  // before which server packet the IGNORE goes (0: before KEXINIT)
        bool strict;
        const char *fatal;  // "" when the connection goes on
    } rows[] = {
        {"before KEXINIT", 0, true, "Received a packet before KEXINIT in strict-kex mode"},
        {"before the reply", SSH2_MSG_KEX_ECDH_REPLY, true,
         "Received unexpected packet when expecting ECDH reply, type 2 (SSH2_MSG_IGNORE)"},
        {"before NEWKEYS", SSH2_MSG_NEWKEYS, true,
         "Received unexpected packet when expecting SSH_MSG_NEWKEYS, type 2 (SSH2_MSG_IGNORE)"},
        {"before KEXINIT, not strict", 0, false, ""},
        {"before the reply, not strict", SSH2_MSG_KEX_ECDH_REPLY, false, ""},
    };
    for (const Row &row : rows) {
        static const Row *current;
        current = &row;
        KexRunner r([](FakeServer &fs) {
            if (!current->strict)
                fs.kex_names = "curve25519-sha256";
            fs.before = [](FakeServer &s, int step) {
                if (step == current->step && s.exchanges == 0)
                    s.send(SSH2_MSG_IGNORE, ignore_payload());
            };
        });
        EXPECT_EQ(r.fatal(), row.fatal) << row.what;
        if (!*row.fatal)
            EXPECT_TRUE(r.service_accepted()) << row.what;
    }
}

std::string big_ignore()
{
    std::string body(16384, 'x');
    std::string s(4, '\0');
    s[2] = 0x40;  // string length 16384
    return s + body;
}

void server_sends(KexRunner &r, size_t bytes)
{
    for (size_t n = 0; n < bytes; n += 16384)
        r.fs.send(SSH2_MSG_IGNORE, big_ignore());
    r.fs.run();
}

TEST(SshTransport, TooMuchDataReceived)
{
    KexRunner r([](FakeServer &fs) { conf_set_str(fs.h.conf, CONF_RekeyBytes, "256K"); });
    server_sends(r, 300 * 1024);
    EXPECT_TRUE(r.fs.h.lp.has("Initiating key re-exchange (too much data received)"));
    EXPECT_EQ(r.fs.exchanges, 2);
    EXPECT_EQ(r.fatal(), "");
}

TEST(SshTransport, LoweredDataLimit)
{
    KexRunner r([](FakeServer &fs) { conf_set_str(fs.h.conf, CONF_RekeyBytes, "1M"); });
    server_sends(r, 200 * 1024);
    EXPECT_EQ(r.fs.exchanges, 1);
    Conf *conf = conf_copy(r.fs.h.conf);
    conf_set_str(conf, CONF_RekeyBytes, "100K");
    backend_reconfig(r.fs.h.be, conf);
    conf_destroy(conf);
    r.fs.run();
    EXPECT_TRUE(r.fs.h.lp.has("Initiating key re-exchange (data limit lowered)"));
    EXPECT_EQ(r.fs.exchanges, 2);
}

TEST(SshTransport, RekeyBugStopsOurExchanges)
{
    KexRunner r([](FakeServer &fs) {
        conf_set_str(fs.h.conf, CONF_RekeyBytes, "256K");
        conf_set_int(fs.h.conf, CONF_BugRekey2, 0);  // forced on
    });
    server_sends(r, 300 * 1024);
    EXPECT_TRUE(r.fs.h.lp.has("Remote bug prevents key re-exchange (too much data received)"));
    EXPECT_EQ(r.fs.exchanges, 1);
    const SessionSpecial *sp = backend_get_specials(r.fs.h.be);
    for (; sp && sp->name; sp++)
        EXPECT_NE(sp->code, SS_REKEY);
    r.fs.send_kexinit();
    r.fs.run();
    EXPECT_EQ(r.fs.exchanges, 2);
    EXPECT_EQ(r.fatal(), "");
}

uint32_t fake_now;
uint32_t fake_clock()
{
    return fake_now;
}

// RekeyTime under a fake clock: an exchange about 60 minutes after the last, none with 0.
TEST(SshTransport, RekeyTimer)
{
    for (int minutes : {60, 0}) {
        fake_now = 1000;
        timing_set_clock(fake_clock);
        KexRunner r([minutes](FakeServer &fs) { conf_set_int(fs.h.conf, CONF_RekeyTime, minutes); });
        uint32_t next;
        fake_now += 59 * 60000;
        run_timers(0, &next);
        r.fs.run();
        EXPECT_EQ(r.fs.exchanges, 1);
        fake_now += 2 * 60000;
        run_timers(0, &next);
        r.fs.run();
        EXPECT_EQ(r.fs.exchanges, minutes ? 2 : 1) << minutes;
        EXPECT_EQ(r.fs.h.lp.has("Initiating key re-exchange (timeout)"), minutes != 0);
        fake_now += 1000 * 60000;
        run_timers(0, &next);
        r.fs.run();
        EXPECT_EQ(r.fs.exchanges, minutes ? 3 : 1) << minutes;
        timing_set_clock(nullptr);
    }
}

// A server without strict key exchange and only ChaCha20-Poly1305: one question for the
// connection, even across a repeat exchange.
TEST(SshTransport, TerrapinQuestionOncePerConnection)
{
    KexRunner r([](FakeServer &fs) {
        fs.kex_names = "curve25519-sha256";
        fs.cipher_names = "chacha20-poly1305@openssh.com";
        fs.cipher = &ssh2_chacha20_poly1305;
    });
    EXPECT_TRUE(r.fs.h.lp.has("SSH connection is vulnerable to 'Terrapin' attack (CVE-2023-48795)"));
    EXPECT_TRUE(r.fs.h.lp.has("Continuing despite 'Terrapin' vulnerability, at user request"));
    EXPECT_FALSE(r.fs.h.lp.has(STRICT));
    r.special(SS_REKEY);
    EXPECT_EQ(r.fs.exchanges, 2);
    int weak = 0;
    for (const RecQuestion &q : r.fs.h.seat.questions)
        weak += q.slot == "weak_crypto";
    EXPECT_EQ(weak, 1);
    EXPECT_TRUE(r.service_accepted()) << r.fatal();
}

TEST(SshTransport, TerrapinRefused)
{
    KexRunner r([](FakeServer &fs) {
        fs.kex_names = "curve25519-sha256";
        fs.cipher_names = "chacha20-poly1305@openssh.com";
        fs.cipher = &ssh2_chacha20_poly1305;
        fs.h.seat.question_answer = [](const RecQuestion &q) {
            return seat_prompt_result(q.slot == "weak_crypto" ? SPRK_USER_ABORT : SPRK_ANSWERED);
        };
    });
    EXPECT_TRUE(r.fs.h.lp.has("User aborted at vulnerability warning"));
}

// Delayed compression holds our output after an authentication request until its answer; a
// key exchange the server starts meanwhile still gets our KEXINIT, and a cipher change made
// then waits for the end of authentication.
TEST(SshTransport, ExchangeThroughTheOutputHold)
{
    KexRunner r([](FakeServer &fs) {
        conf_set_bool(fs.h.conf, CONF_Compression, true);
        fs.comp_names = "zlib@openssh.com";
        fs.comp = &ssh_zlib;
        fs.comp_delayed = true;
    });
    ASSERT_TRUE(r.service_accepted()) << r.fatal();
    PacketProtocolLayer *higher = r.transport()->higher;
    pq_push(higher->out_pq, ssh_bpp_new_pktout(higher->bpp, SSH2_MSG_USERAUTH_REQUEST));
    r.fs.run();
    ASSERT_TRUE(ssh2_bpp_output_held(higher->bpp));
    r.fs.send_kexinit();
    r.fs.run();
    EXPECT_EQ(r.fs.exchanges, 2);

    Conf *conf = conf_copy(r.fs.h.conf);
    conf_set_int_int(conf, CONF_Cipher, 0, conf_get_int_int(conf, CONF_Cipher, 1));
    conf_set_int_int(conf, CONF_Cipher, 1, conf_get_int_int(r.fs.h.conf, CONF_Cipher, 0));
    backend_reconfig(r.fs.h.be, conf);
    conf_destroy(conf);
    r.fs.run();
    EXPECT_EQ(r.fs.exchanges, 2);
    ssh2_transport_auth_done(&r.transport()->ppl);
    r.fs.run();
    EXPECT_TRUE(r.fs.h.lp.has("Initiating key re-exchange (cipher settings changed)"));
    EXPECT_EQ(r.fs.exchanges, 3);
    EXPECT_EQ(r.fatal(), "");
}

TEST(SshTransport, IgnoreAfterFirstNewkeysIsDropped)
{
    KexRunner r;
    r.fs.send(SSH2_MSG_IGNORE, ignore_payload());
    r.fs.run();
    EXPECT_EQ(r.fatal(), "");
}

// Sequence numbers restart at every NEWKEYS in strict mode: the server's end does the same, so
// any difference shows as a MAC failure.
TEST(SshTransport, RepeatExchangeAtUserRequest)
{
    KexRunner r;
    r.special(SS_REKEY);
    EXPECT_TRUE(r.fs.h.lp.has("Initiating key re-exchange (at user request)"));
    EXPECT_EQ(r.fs.exchanges, 2);
    r.special(SS_REKEY);
    EXPECT_EQ(r.fs.exchanges, 3);
    EXPECT_EQ(r.fatal(), "");
    EXPECT_EQ(r.fs.h.seat.questions.size(), 1u);
}

TEST(SshTransport, ServerInitiatedExchange)
{
    KexRunner r;
    r.fs.send_kexinit();
    r.fs.run();
    EXPECT_TRUE(r.fs.h.lp.has("Remote side initiated key re-exchange"));
    EXPECT_EQ(r.fs.exchanges, 2);
    EXPECT_EQ(r.fatal(), "");
}

TEST(SshTransport, BothSidesStartAnExchangeAtOnce)
{
    KexRunner r;
    backend_special(r.fs.h.be, SS_REKEY, 0);
    r.fs.send_kexinit();
    r.fs.run();
    EXPECT_EQ(r.fs.exchanges, 2);
    EXPECT_EQ(r.fatal(), "");
}

TEST(SshTransport, RepeatExchangeWithAnotherHostKeyFails)
{
    KexRunner r;
    ssh_key_free(r.fs.hostkey);
    r.fs.hostkey = fake_server_ed25519_key(1);
    r.special(SS_REKEY);
    EXPECT_EQ(r.fatal(), "Host key was different in repeat key exchange");
    EXPECT_EQ(r.fs.h.seat.questions.size(), 1u);
}

// Packets the layer above sends during an exchange leave right after our NEWKEYS, in order.
TEST(SshTransport, HeldPacketsFollowNewkeysInOrder)
{
    KexRunner r;
    r.fs.before = [&r](FakeServer &, int step) {
        if (step != SSH2_MSG_NEWKEYS)
            return;
        PacketProtocolLayer *higher = r.transport()->higher;
        for (int type : {80, 81, 82}) {
            PktOut *p = ssh_bpp_new_pktout(higher->bpp, type);
            pq_push(higher->out_pq, p);
        }
    };
    r.fs.received.clear();
    r.fs.send_kexinit();
    r.fs.run();
    std::vector<int> want = {SSH2_MSG_KEXINIT, SSH2_MSG_KEX_ECDH_INIT, SSH2_MSG_NEWKEYS, 80, 81, 82};
    EXPECT_EQ(r.fs.received, want);
    EXPECT_EQ(r.fatal(), "");
}

TEST(SshTransport, PrematureHigherLayerPacket)
{
    KexRunner r([](FakeServer &fs) { fs.answer_service = false; });
    r.fs.send(SSH2_MSG_USERAUTH_SUCCESS, "");
    r.fs.run();
    EXPECT_EQ(r.fatal(), "Received premature higher-layer packet, type 52 (SSH2_MSG_USERAUTH_SUCCESS)");
}

// A reply changed in one field: each gives its own failure.
TEST(SshTransport, BrokenEcdhReplies)
{
    struct Row {
        void (*edit)(std::string &);
        const char *fatal;
    } rows[] = {
        {[](std::string &r) { r.back() ^= 1; }, "Signature from server's host key is invalid"},
        // The key inside the blob says 31 bytes.
        {[](std::string &r) { r[22] = 31; }, "Server's host key is invalid"},
        {[](std::string &r) { r += "x"; }, "Unable to parse ECDH reply packet"},
        {[](std::string &r) {
             // The server's curve point becomes all zero bits.
             size_t at = 4 + (static_cast<unsigned char>(r[3]) | static_cast<unsigned char>(r[2]) << 8);
             std::memset(&r[at + 4], 0, 32);
         },
         "Received invalid elliptic curve point in ECDH reply"},
    };
    for (const Row &row : rows) {
        static const Row *current;
        current = &row;
        KexRunner r([](FakeServer &fs) {
            fs.edit_reply = [](std::string &reply) { current->edit(reply); };
        });
        EXPECT_EQ(r.fatal(), row.fatal);
    }
}

// The menu: the repeat exchange, and the host-key types the server has that we have not
// stored; the list ends with an SS_EXITMENU outside every submenu.
TEST(SshTransport, SpecialsMenu)
{
    KexRunner r([](FakeServer &fs) { fs.hostkey_names = "ssh-ed25519,ecdsa-sha2-nistp256"; });
    std::vector<std::string> rows;
    int depth = 0;
    for (const SessionSpecial *sp = backend_get_specials(r.fs.h.be);
         sp->code != SS_EXITMENU || depth-- > 0; sp++) {
        depth += sp->code == SS_SUBMENU;
        rows.push_back(std::to_string(sp->code) + " " + (sp->name ? sp->name : "") + " " +
                       std::to_string(sp->arg));
    }
    std::vector<std::string> want = {"15 Repeat key exchange 0", "30  0",
                                     "31 Cache new host key type 0",
                                     "16 ecdsa-sha2-nistp256 2", "32  0"};
    EXPECT_EQ(rows, want);
}

}  // namespace
