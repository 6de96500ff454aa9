// The GSSAPI key-exchange forms against a scripted server and a scripted GSSAPI library: each
// method end to end, the token rounds, the MIC over the exchange hash, the transient host-key
// cache, and every failure with its text.
#include <gtest/gtest.h>

#include <string>

#include "crypto/cipher.h"
#include "crypto/kex.h"
#include "ssh/hostkey_verify.h"
#include "ssh/ssh_msg.h"
#include "ssh/transport2.h"
#include "utils/timing.h"
#include "crypto/ssh_key.h"
#include "proxy/backend.h"
#include "tests/ssh/fake_server.h"
#include "tests/ssh/gss_script.h"

namespace {

// The scripted server's key-exchange list: one real method plus the strict-kex marker. With a
// single method on offer there is nothing to fall back on, so a client that withholds it ends in
// the "Couldn't agree" failure that the first rows of Failures expect.
std::string gss_name(const kex_alg *kex)
{
    return std::string(kex->name) + ",kex-strict-s-v00@openssh.com";
}

// A connection whose transports take the script's state.
struct GssRun {
    // Declared before r because the transport works on gs.state; the script has to outlive the
    // connection.
    GssScript gs;
    std::unique_ptr<KexRunner> r;
    // The first exchange has already run when the constructor returns, so tests read the log, the
    // tokens and the server's records straight after it. Whatever a test must influence in that
    // exchange has to be set through setup.
    GssRun(const kex_alg *kex, const std::function<void(FakeServer &, GssScript &)> &setup = {})
    {
        // Must come before the KexRunner is made, since the transport picks the state up while it
        // is being created.
        ssh2_transport_set_new_gss_state(&gs.state);
        r = std::make_unique<KexRunner>([&](FakeServer &fs) {
            fs.gss = true;
            fs.kex = kex;
            fs.kex_names = gss_name(kex);
            // "null" means that no host key is agreed: in these methods the server proves itself
            // by the MIC over the exchange hash. Tests about host keys replace this list.
            fs.hostkey_names = "null";
            conf_set_bool(fs.h.conf, CONF_AuthGSSAPIKEX, true);
            // Runs after the defaults above, so a test can override them.
            if (setup)
                setup(fs, gs);
        });
        // Cleared again so that a connection made later does not get a pointer into this script
        // once it is gone.
        ssh2_transport_set_new_gss_state(nullptr);
    }
    // Takes the connection down while gs is still alive, whatever order the members are declared
    // in.
    ~GssRun() { r.reset(); }
    const RecLogPolicy &log() { return r->fs.h.lp; }
};

TEST(SshKexGss, EveryMethodEndToEnd)
{
    struct Row {
        const kex_alg *kex;
        // Matched as the start of a log line, so most rows stop before the group, curve or hash
        // details, while the group1 and group-exchange rows spell out more.
        const char *doing;
    } rows[] = {
        {&kex_gss_group1_sha1,
         "Using GSSAPI (with Kerberos V5) Diffie-Hellman with standard group \"group1\" and hash SHA-1"},
        {&kex_gss_group14_sha256, "Using GSSAPI (with Kerberos V5) Diffie-Hellman with standard group"},
        {&kex_gss_group16_sha512, "Using GSSAPI (with Kerberos V5) Diffie-Hellman with standard group"},
        {&kex_gss_gex_sha1,
         "Doing GSSAPI (with Kerberos V5) Diffie-Hellman group exchange, with minimum 1024 bits, "
         "and hash SHA-1"},
        {&kex_gss_curve25519_sha256, "Doing GSSAPI (with Kerberos V5) "},
        {&kex_gss_nistp256_sha256, "Doing GSSAPI (with Kerberos V5) "},
        {&kex_gss_nistp521_sha512, "Doing GSSAPI (with Kerberos V5) "},
    };
    for (const Row &row : rows) {
        GssRun g(row.kex);
        EXPECT_TRUE(g.r->service_accepted()) << row.kex->name << ": " << g.r->fatal();
        EXPECT_TRUE(g.log().has_prefix(row.doing)) << row.kex->name;
        EXPECT_TRUE(g.log().has("Using scripted GSSAPI")) << row.kex->name;
        EXPECT_TRUE(g.log().has("GSSAPI key exchange initialised")) << row.kex->name;
        EXPECT_TRUE(g.log().has("GSSAPI Key Exchange complete!")) << row.kex->name;
        // Follows from the "null" host-key list: no algorithm was agreed and no key was sent.
        EXPECT_TRUE(g.log().has("No fallback host key available")) << row.kex->name;
        // The MIC was checked over the exchange hash the server computed.
        ASSERT_EQ(g.gs.mic_messages.size(), 1u) << row.kex->name;
        // The signed message is the bare exchange hash, so its length is the hash length of the
        // method: 20 bytes for SHA-1, 32 for SHA-256, 64 for SHA-512.
        EXPECT_EQ(g.gs.mic_messages[0].size(), row.kex->hash->hlen) << row.kex->name;
        EXPECT_TRUE(g.r->transport()->gss_kex_used);
        // With "null" agreed there is no host-key algorithm to fetch a key by, so no later fetch
        // is planned. MissingHostKeyIsFetchedLater is the opposite case.
        EXPECT_FALSE(g.r->transport()->need_transient_hostkey);
    }
}

// Tokens go both ways over several rounds; the last one comes in COMPLETE.
TEST(SshKexGss, ContinueRoundsAndFinalToken)
{
    struct Row {
        // complete_after is the index of the library call that finishes the context, counted from
        // 0; server_rounds is how many tokens the server sends before COMPLETE. In the rows with a
        // final token, complete_after is server_rounds + 1.
        int complete_after, server_rounds;
        bool final_token;
        // client_got holds the tokens given to the client's library, beginning with an empty one
        // as the first call has no input; server_got holds what reached the server. In the third
        // row call 0 turns "" into c0, call 1 turns s0 into c1, and call 2 takes s1 from COMPLETE
        // and sends nothing back.
        std::vector<std::string> client_got, server_got;
    } rows[] = {
        {0, 0, false, {""}, {"c0"}},
        {1, 0, true, {"", "s0"}, {"c0"}},
        {2, 1, true, {"", "s0", "s1"}, {"c0", "c1"}},
        {3, 2, true, {"", "s0", "s1", "s2"}, {"c0", "c1", "c2"}},
    };
    for (const Row &row : rows) {
        GssRun g(&kex_gss_curve25519_sha256, [&](FakeServer &fs, GssScript &gs) {
            // Client and server scripts have to agree on the number of rounds, or one side waits
            // for a token that the other does not send.
            gs.complete_after = row.complete_after;
            fs.gss_rounds = row.server_rounds;
            fs.gss_final_token = row.final_token;
        });
        EXPECT_TRUE(g.r->service_accepted()) << row.complete_after << ": " << g.r->fatal();
        EXPECT_EQ(g.gs.received, row.client_got) << row.complete_after;
        EXPECT_EQ(g.r->fs.gss_tokens, row.server_got) << row.complete_after;
    }
}

// The requested group sizes are clamped as in plain group exchange, also when the ciphers
// would ask for a 512-bit group.
TEST(SshKexGss, GroupRequestIsClamped)
{
    struct Row {
        const char *cipher_names;
        const cipher_alg *cipher;
        // Minimum, preferred and maximum group size in bits, as the server received them. For
        // des-cbc the 512-bit wish is raised to 1024; in both rows the maximum is twice the
        // preferred size.
        std::vector<uint32_t> request;
    } rows[] = {
        {"aes256-ctr", &ssh_aes256_sdctr, {2048, 2048, 4096}},
        {"des-cbc", &ssh_des, {1024, 1024, 2048}},
    };
    for (const Row &row : rows) {
        GssRun g(&kex_gss_gex_sha1, [&](FakeServer &fs, GssScript &) {
            // The advertised name and the implementation must change together: the client
            // negotiates by the name, and the server encrypts with the implementation.
            fs.cipher_names = row.cipher_names;
            fs.cipher = row.cipher;
            // Without this option the client does not offer des-cbc and the second row could not
            // agree a cipher. It makes no difference to the first row, whose server lists just
            // aes256-ctr.
            conf_set_bool(fs.h.conf, CONF_SSH2DES, true);
        });
        EXPECT_EQ(g.r->fs.gss_request, row.request) << row.cipher_names;
        EXPECT_TRUE(g.r->service_accepted()) << row.cipher_names << ": " << g.r->fatal();
    }
}

// A host key sent in the exchange goes into the transient cache; KEXGSS_ERROR is only logged.
TEST(SshKexGss, FallbackHostKeyAndServerError)
{
    GssRun g(&kex_gss_group14_sha256, [](FakeServer &fs, GssScript &) {
        // A real algorithm has to be agreed for the key to have a type; "null" stays in the list
        // as the second choice.
        fs.hostkey_names = "ssh-ed25519,null";
        fs.gss_hostkey = true;
        fs.gss_error = true;
    });
    EXPECT_TRUE(g.r->service_accepted()) << g.r->fatal();
    EXPECT_TRUE(g.log().has("GSS kex provided fallback host key:"));
    EXPECT_TRUE(g.log().has("GSSAPI key exchange failed; server's message: scripted complaint"));
    // Compares the cache with the server's own key, which shows that the key itself was stored and
    // not merely logged.
    EXPECT_TRUE(thc_matches(g.r->transport()->thc, g.r->fs.hostkey));
    EXPECT_FALSE(g.log().has("No fallback host key available"));
}

// A host-key algorithm agreed but no key sent: the transport must fetch one after
// authentication.
TEST(SshKexGss, MissingHostKeyIsFetchedLater)
{
    // Unlike the test above, gss_hostkey stays off, so an algorithm is agreed but no key arrives.
    GssRun g(&kex_gss_nistp256_sha256,
             [](FakeServer &fs, GssScript &) { fs.hostkey_names = "ssh-ed25519"; });
    EXPECT_TRUE(g.r->service_accepted()) << g.r->fatal();
    EXPECT_TRUE(g.r->transport()->need_transient_hostkey);
    // That line is for the case where no key can be had at all; here one is still to come.
    EXPECT_FALSE(g.log().has("No fallback host key available"));
}

// After authentication the transport re-keys without GSSAPI to fetch a host key; later
// exchanges must show that key.
TEST(SshKexGss, TransientHostKeyAfterAuthentication)
{
    GssRun g(&kex_gss_curve25519_sha256,
             [](FakeServer &fs, GssScript &) { fs.hostkey_names = "ssh-ed25519"; });
    ASSERT_TRUE(g.r->service_accepted()) << g.r->fatal();
    // The rest of the test depends on this flag, as it is what makes the end of authentication
    // start a re-key.
    ASSERT_TRUE(g.r->transport()->need_transient_hostkey);
    FakeServer &fs = g.r->fs;
    // The server has to be switched to a plain method before auth_done, because the client's next
    // KEXINIT leaves the GSSAPI methods out.
    fs.gss = false;
    fs.kex = &kex_curve25519_sha256;
    // No strict marker is needed here: it counts in the first exchange alone.
    fs.kex_names = "curve25519-sha256";
    // The test plays the part of the authentication layer. The call starts the re-key, and run()
    // then lets the server answer it.
    ssh2_transport_auth_done(&g.r->transport()->ppl);
    fs.run();
    // The GSSAPI exchange and the re-key that fetched the key.
    EXPECT_EQ(fs.exchanges, 2);
    EXPECT_TRUE(g.log().has("Initiating key re-exchange (populating transient host key cache)"));
    EXPECT_TRUE(g.log().has("Post-GSS rekey provided fallback host key:"));
    EXPECT_FALSE(g.r->transport()->need_transient_hostkey);
    EXPECT_TRUE(thc_matches(g.r->transport()->thc, fs.hostkey));
    EXPECT_EQ(g.r->fatal(), "");

    // The server now shows another key.
    ssh_key_free(fs.hostkey);
    // The old key was freed just above because the server's pointer to it is overwritten here. The
    // comparison with the cache had to be made before that.
    fs.hostkey = fake_server_ed25519_key(1);
    g.r->special(SS_REKEY);
    // The key is logged first and compared afterwards, so this line appears even though the
    // connection then ends.
    EXPECT_TRUE(g.log().has("Non-GSS rekey after initial GSS kex used host key:"));
    // The cache holds just the first key, so a second one is a mismatch and fatal.
    EXPECT_EQ(g.r->fatal(), "Server's host key did not match any used in previous GSS kex");
}

// Milliseconds. It is a global because timing_set_clock takes a plain function, which has nowhere
// to carry state.
uint32_t fake_now;
uint32_t fake_clock()
{
    return fake_now;
}

// GssapiRekey: renewed credentials, or a context that runs out within the interval, start a
// GSSAPI re-key; otherwise the timer only comes round again.
TEST(SshKexGss, RenewalRekey)
{
    struct Row {
        const char *what;
        bool forward;
        // The credential expiry reported once the first exchange is over. 1000000 stands for
        // unchanged credentials, 2000000 for renewed ones.
        time_t later_expiry;
        // Context lifetime in seconds, to be set against the two-minute interval: 100 runs out
        // before the next check, 3600 does not.
        unsigned long lifetime;
        bool rekeys;
        // One second past the interval by default, 121000 ms. With 111000 ms a timer at 120 s has
        // not fired, but one brought forward to 110 s has, which is how the last two rows tell
        // them apart.
        uint32_t after_ms = 2 * 60000 + 1000;
    } rows[] = {
        {"credentials renewed", true, 2000000, 3600, true},
        {"nothing changed", true, 1000000, 3600, false},
        {"context runs out", true, 1000000, 100, true},
        {"renewed, not delegating", false, 2000000, 3600, false},
        // A context lasting barely past the interval brings the timer 10 seconds forward.
        {"brought forward", true, 2000000, 125, true, 111000},
        {"not brought forward", true, 2000000, 3600, false, 111000},
    };
    for (const Row &row : rows) {
        fake_now = 1000;
        // The clock must be in place before the connection is made, since the transport reads it
        // when it schedules its first timer.
        timing_set_clock(fake_clock);
        GssRun g(&kex_gss_group14_sha256, [&](FakeServer &fs, GssScript &gs) {
            gs.lifetime = row.lifetime;
            // Sixty minutes, far beyond the two minutes or so that each row lets pass, so a re-key
            // seen here cannot come from the ordinary timer.
            conf_set_int(fs.h.conf, CONF_RekeyTime, 60);
            conf_set_int(fs.h.conf, CONF_GssapiRekey, 2);
            conf_set_bool(fs.h.conf, CONF_GssapiFwd, row.forward);
        });
        ASSERT_TRUE(g.r->service_accepted()) << row.what << ": " << g.r->fatal();
        // The forwarding option must reach the library as a delegation request. Without
        // delegation, renewed credentials give no reason to re-key, as the fourth row shows.
        EXPECT_EQ(g.gs.delegate_seen, row.forward) << row.what;
        // Changed after the first exchange, so that the transport finds a value different from the
        // one it saw at the start.
        g.gs.expiry = row.later_expiry;
        uint32_t next;
        fake_now += row.after_ms;
        // Fires the timers that are due by the fake clock. The re-key begins here, and the run()
        // after it supplies the server's half.
        run_timers(0, &next);
        g.r->fs.run();
        EXPECT_EQ(g.r->fs.exchanges, row.rekeys ? 2 : 1) << row.what;
        EXPECT_EQ(g.log().has("Initiating key re-exchange (GSS credentials updated)"), row.rekeys)
            << row.what;
        if (row.rekeys) {
            // The second exchange is a GSSAPI one too, and its context is let go at the end.
            EXPECT_EQ(g.gs.mic_messages.size(), 2u) << row.what;
            EXPECT_EQ(g.gs.state.ctx, nullptr) << row.what;
        }
        EXPECT_EQ(g.r->fatal(), "") << row.what;
        timing_set_clock(nullptr);
    }
}

// A new RekeyTime reschedules the timer; GssapiRekey still brings it forward.
TEST(SshKexGss, RenewalAfterNewRekeyTime)
{
    fake_now = 1000;
    timing_set_clock(fake_clock);
    GssRun g(&kex_gss_curve25519_sha256, [](FakeServer &fs, GssScript &) {
        // The old and the new RekeyTime, 60 and 30 minutes, both lie far beyond the 121 seconds
        // that pass, so the re-key can come from GssapiRekey alone.
        conf_set_int(fs.h.conf, CONF_RekeyTime, 60);
        conf_set_int(fs.h.conf, CONF_GssapiRekey, 2);
        conf_set_bool(fs.h.conf, CONF_GssapiFwd, true);
    });
    ASSERT_TRUE(g.r->service_accepted()) << g.r->fatal();
    // The change is made on a copy, leaving the running settings alone until backend_reconfig
    // hands over the new ones.
    Conf *conf = conf_copy(g.r->fs.h.conf);
    conf_set_int(conf, CONF_RekeyTime, 30);
    backend_reconfig(g.r->fs.h.be, conf);
    conf_destroy(conf);
    g.gs.expiry = 2000000;
    uint32_t next;
    fake_now += 2 * 60000 + 1000;
    run_timers(0, &next);
    g.r->fs.run();
    // If the rescheduling looked at the 30 minutes alone, no timer would be due after 121 seconds
    // and this would stay at 1.
    EXPECT_EQ(g.r->fs.exchanges, 2);
    EXPECT_TRUE(g.log().has("Initiating key re-exchange (GSS credentials updated)"));
    EXPECT_EQ(g.r->fatal(), "");
    timing_set_clock(nullptr);
}

TEST(SshKexGss, Failures)
{
    struct Row {
        const char *what;
        const kex_alg *kex;
        std::function<void(FakeServer &, GssScript &)> setup;
        // The whole message, compared exactly. The "described" and "undescribed" rows therefore
        // also check that the colon and the detail go away together.
        const char *fatal;
        // An extra log line to look for; null when the fatal text says enough.
        const char *logged = nullptr;
    } rows[] = {
        {"no credentials", &kex_gss_group14_sha256,
         [](FakeServer &, GssScript &gs) { gs.acquire_ok = false; },
         // Without credentials the status check already keeps the methods out.
         "Couldn't agree a key exchange algorithm (available: gss-group14-sha256-"
         "toWM5Slw5Ew8Mqkay+al2g==,kex-strict-s-v00@openssh.com)"},
        {"context fails, described", &kex_gss_group14_sha256,
         [](FakeServer &, GssScript &gs) { gs.fail_call = 0; },
         "Couldn't agree a key exchange algorithm (available: gss-group14-sha256-"
         "toWM5Slw5Ew8Mqkay+al2g==,kex-strict-s-v00@openssh.com)",
         "No GSSAPI security context available"},
        {"second round fails, described", &kex_gss_curve25519_sha256,
         [](FakeServer &fs, GssScript &gs) {
             // The context would finish at call 2, but call 1 fails. The server's single round is
             // needed to bring call 1 about: it answers the first token with another, and the
             // client hands that to its library.
             gs.complete_after = 2;
             gs.fail_call = 1;
             fs.gss_rounds = 1;
         },
         "GSSAPI key exchange failed to initialise context: scripted failure"},
        {"second round fails, undescribed", &kex_gss_curve25519_sha256,
         [](FakeServer &fs, GssScript &gs) {
             gs.complete_after = 2;
             gs.fail_call = 1;
             // With no status text from the library the message must end at "context" and not
             // print an empty detail.
             gs.status = nullptr;
             fs.gss_rounds = 1;
         },
         "GSSAPI key exchange failed to initialise context"},
        {"empty first token", &kex_gss_group1_sha1,
         [](FakeServer &, GssScript &gs) { gs.empty_first_token = true; },
         "GSSAPI key exchange failed: no initial context token"},
        {"bad MIC, described", &kex_gss_group14_sha256,
         [](FakeServer &fs, GssScript &) { fs.gss_bad_mic = true; },
         "GSSAPI key exchange MIC was not valid: scripted failure"},
        {"bad MIC, undescribed", &kex_gss_nistp384_sha384,
         [](FakeServer &fs, GssScript &gs) {
             // The status text is shared with the context failures, so clearing it here shortens
             // the MIC message in the same way.
             fs.gss_bad_mic = true;
             gs.status = nullptr;
         },
         "GSSAPI key exchange MIC was not valid"},
        {"f = 1", &kex_gss_group14_sha1,
         [](FakeServer &fs, GssScript &) { fs.gss_bad_value = true; },
         "GSSAPI reply failed validation: f value received is too small"},
        {"invalid point", &kex_gss_nistp256_sha256,
         [](FakeServer &fs, GssScript &) { fs.gss_bad_value = true; },
         "Received invalid elliptic curve point in GSSAPI ECDH reply"},
        {"trailing bytes in COMPLETE", &kex_gss_curve25519_sha256,
         [](FakeServer &fs, GssScript &) { fs.edit_reply = [](std::string &r) { r += "x"; }; },
         "Unable to parse GSSAPI key exchange packet"},
        {"unexpected packet", &kex_gss_group14_sha256,
         [](FakeServer &fs, GssScript &) {
             // The hook sees each client packet first. False passes it on to the server's usual
             // handling, and true means that it has been dealt with.
             fs.on_packet = [](FakeServer &s, PktIn *pkt) {
                 if (pkt->type != SSH2_MSG_KEXGSS_INIT)
                     return false;
                 // A GROUP message belongs to group exchange. With the fixed group14 the client
                 // has asked for none, so it must refuse it by type.
                 s.send(SSH2_MSG_KEXGSS_GROUP, "");
                 return true;
             };
         },
         "Received unexpected packet during GSSAPI key exchange, type 41 (SSH2_MSG_KEXGSS_GROUP)"},
    };
    for (const Row &row : rows) {
        GssRun g(row.kex, row.setup);
        EXPECT_EQ(g.r->fatal(), row.fatal) << row.what;
        if (row.logged) {
            EXPECT_TRUE(g.log().has(row.logged)) << row.what;
        }
    }
}

}  // namespace
