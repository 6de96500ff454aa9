// Host-key verification: the manual list, the store and trusted authorities, with real host
// keys and certificates made by ssh-keygen; the questions' texts against golden files; the
// transient host-key cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/logging.h"
#include "ssh/hostkey_verify.h"
#include "ssh/kex_questions.h"
#include "tests/backends/rec_seat.h"
#include "tests/ssh/hostkey_fixture.h"
#include "tests/ssh/question_golden.h"
#include "tests/ssh/ssh_harness.h"
#include "utils/conf_keys.h"
#include "utils/hostkey_text.h"

namespace {

const PromptDescriptions test_descriptions = {
    "press Accept", "press Connect Once", "press Cancel", "Pressing Cancel", "press Yes",
    "press No",
};

SeatVtable question_seat_vt_make()
{
    SeatVtable vt = rec_seat_vt;
    vt.prompt_descriptions = [](Seat *) { return &test_descriptions; };
    return vt;
}
const SeatVtable question_seat_vt = question_seat_vt_make();

const char HOST[] = "127.0.0.1";
const int PORT = 2222;

enum class Manual { None, Sha256, Md5, Blob, Miss };
enum class Stored { Same, None, Different };
enum class Outcome { Accept, Refuse, Ask };

class HostKeyVerify : public hostkeys::Store {
protected:
    RecSeat seat;
    RecLogPolicy lp;
    Conf *conf = nullptr;
    LogContext *logctx = nullptr;

    void SetUp() override
    {
        Store::SetUp();
        seat.seat.vt = &question_seat_vt;
        conf = ssh_test_conf();
        logctx = log_new(&lp.lp, conf);
    }
    void TearDown() override
    {
        log_free(logctx);
        conf_destroy(conf);
        Store::TearDown();
    }

    void set_manual(Manual m, const std::string &key_file)
    {
        std::string entry;
        switch (m) {
        case Manual::None:
            return;
        case Manual::Sha256:
            entry = hostkeys::keygen_fingerprint(key_file, 1);
            break;
        case Manual::Md5:
            entry = hostkeys::keygen_fingerprint(key_file, 2);
            break;
        case Manual::Blob:
            entry = hostkeys::blob_base64(key_file);
            break;
        case Manual::Miss:
            entry = hostkeys::keygen_fingerprint("other_host.pub", 1);
            break;
        }
        // As the settings keep it: normalised.
        std::vector<char> text(entry.begin(), entry.end());
        text.push_back('\0');
        ASSERT_TRUE(hostkey_text_normalise(text.data())) << entry;
        conf_set_str_str(conf, CONF_SSHManualHostKeys, text.data(), "");
    }

    void set_store(Stored s, const std::string &key_file, ssh_key *key)
    {
        if (s == Stored::Same)
            store(HOST, PORT, key_file, ssh_key_cache_id(key));
        else if (s == Stored::Different)
            store(HOST, PORT, "other_host.pub", ssh_key_cache_id(key));
    }

    SeatPromptResult check(ssh_key *key, bool *by_cache)
    {
        tree234 *cas = applicable_cas(conf, HOST, PORT);
        HostKeyCheckParams p = {.logctx = logctx, .seat = &seat.seat, .conf = conf, .host = HOST,
                                .port = PORT, .key = key, .host_cas = cas,
                                .uncached_rows = nullptr, .n_uncached = 0};
        SeatPromptResult r = hostkey_check_first(&p, by_cache, nullptr, nullptr);
        kexinit_host_ca_tree_free(cas);
        return r;
    }
};

// One row of the decision table. cas: 0 no authority configured, 1 the signing authority
// trusted for this host, 2 that and another.
struct Row {
    const char *key_file;
    Manual manual;
    Stored stored;
    int cas;
    Outcome outcome;
    const char *golden;     // the question's text (Ask)
    const char *rejected;   // the start of the logged rejection, for certificates
};

const char EXPIRED[] = "Certificate expired at ";
const char UNTRUSTED[] = "Certification authority is not trusted";
const char PRINCIPAL[] = "Certificate's hostname list [\"other.example\"] does not contain "
                         "expected hostname \"127.0.0.1\"";

const Row rows[] = {
    // The manual list decides alone, whatever is stored.
    {"host_ed25519.pub", Manual::Sha256, Stored::None, 0, Outcome::Accept, nullptr, nullptr},
    {"host_ed25519.pub", Manual::Md5, Stored::Different, 0, Outcome::Accept, nullptr, nullptr},
    {"host_ed25519.pub", Manual::Blob, Stored::None, 0, Outcome::Accept, nullptr, nullptr},
    {"host_ed25519.pub", Manual::Miss, Stored::Same, 0, Outcome::Refuse, nullptr, nullptr},
    {"cert_expired.pub", Manual::Sha256, Stored::None, 1, Outcome::Accept, nullptr, EXPIRED},
    {"cert_expired.pub", Manual::Md5, Stored::Different, 1, Outcome::Accept, nullptr, EXPIRED},
    {"cert_expired.pub", Manual::Blob, Stored::None, 1, Outcome::Accept, nullptr, EXPIRED},
    {"cert_untrusted.pub", Manual::Miss, Stored::None, 1, Outcome::Refuse, nullptr, UNTRUSTED},
    // A trusted authority comes before the manual list and the store.
    {"cert_valid.pub", Manual::Miss, Stored::None, 1, Outcome::Accept, nullptr, nullptr},
    {"cert_valid.pub", Manual::None, Stored::None, 1, Outcome::Accept, nullptr, nullptr},
    {"cert_valid.pub", Manual::None, Stored::Different, 2, Outcome::Accept, nullptr, nullptr},
    // The store, then the question.
    {"host_ed25519.pub", Manual::None, Stored::Same, 0, Outcome::Accept, nullptr, nullptr},
    {"host_ed25519.pub", Manual::None, Stored::None, 0, Outcome::Ask, "hostkey_absent", nullptr},
    {"host_ed25519.pub", Manual::None, Stored::Different, 0, Outcome::Ask, "hostkey_different",
     nullptr},
    {"cert_expired.pub", Manual::None, Stored::Same, 1, Outcome::Accept, nullptr, EXPIRED},
    {"cert_expired.pub", Manual::None, Stored::None, 1, Outcome::Ask, "cert_ca_absent_expired",
     EXPIRED},
    {"cert_expired.pub", Manual::None, Stored::Different, 1, Outcome::Ask,
     "cert_ca_different_expired", EXPIRED},
    {"cert_expired.pub", Manual::None, Stored::None, 2, Outcome::Ask, "cert_cas_absent", EXPIRED},
    {"cert_untrusted.pub", Manual::None, Stored::Same, 1, Outcome::Accept, nullptr, UNTRUSTED},
    {"cert_untrusted.pub", Manual::None, Stored::None, 1, Outcome::Ask,
     "cert_ca_absent_untrusted", UNTRUSTED},
    {"cert_principal.pub", Manual::None, Stored::Different, 1, Outcome::Ask,
     "cert_ca_different_principal", PRINCIPAL},
    // No authority applies: a new certificate is asked about as any new key, with a note.
    {"cert_untrusted.pub", Manual::None, Stored::None, 0, Outcome::Ask, "cert_absent", UNTRUSTED},
    {"cert_untrusted.pub", Manual::None, Stored::Different, 0, Outcome::Ask, "cert_different",
     UNTRUSTED},
};

std::string row_name(const Row &r)
{
    const char *m[] = {"none", "sha256", "md5", "blob", "miss"};
    const char *s[] = {"same", "none", "different"};
    return std::string(r.key_file) + " manual=" + m[static_cast<int>(r.manual)] +
           " stored=" + s[static_cast<int>(r.stored)] + " cas=" + std::to_string(r.cas);
}

class HostKeyTable : public HostKeyVerify, public ::testing::WithParamInterface<Row> {};

TEST_P(HostKeyTable, QuestionAndLog)
{
    const Row &r = GetParam();
    SCOPED_TRACE(row_name(r));
    {
        if (r.cas >= 1)
            trust("site", "ca.pub", "127.0.0.1");
        if (r.cas >= 2)
            trust("second", "untrusted_ca.pub", "*");
        ssh_key *key = hostkeys::load(r.key_file);
        ASSERT_NE(key, nullptr);
        set_manual(r.manual, r.key_file);
        set_store(r.stored, r.key_file, key);
        have_ssh_host_key(HOST, PORT, ssh_key_cache_id(key));  // the file exists from here on
        std::string ini_before = scratch::read_file(ini_file());

        bool by_cache = true;
        SeatPromptResult res = check(key, &by_cache);
        bool certificate = ssh_key_alg(key)->is_certificate;
        switch (r.outcome) {
        case Outcome::Accept:
            EXPECT_EQ(res.kind, SPRK_ANSWERED);
            EXPECT_TRUE(seat.questions.empty());
            break;
        case Outcome::Refuse: {
            EXPECT_EQ(res.kind, SPRK_SW_ABORT);
            char *err = prompt_result_error_text(res);
            EXPECT_STREQ(err, "Host key not in manually configured list");
            mem_free(err);
            EXPECT_TRUE(seat.questions.empty());
            break;
        }
        case Outcome::Ask: {
            EXPECT_EQ(res.kind, SPRK_PENDING);
            ASSERT_EQ(seat.questions.size(), 1u);
            const RecQuestion &q = seat.questions[0];
            EXPECT_EQ(q.slot, "hostkey");
            EXPECT_EQ(q.host, HOST);
            EXPECT_EQ(q.port, PORT);
            EXPECT_EQ(q.keytype, ssh_key_cache_id(key));
            char *cs = ssh_key_cache_str(key);
            EXPECT_EQ(q.keystr, cs);
            mem_free(cs);
            int help = r.stored == Stored::None ? HOSTKEY_HELP_ABSENT : HOSTKEY_HELP_WRONG;
            if (certificate && (r.cas > 0 || r.stored == Stored::Different))
                help = HOSTKEY_HELP_CERT_MISMATCH;
            EXPECT_EQ(q.helpctx, help);
            expect_golden(r.golden, q.lines());
            break;
        }
        }
        // Asking stores nothing; storing an accepted key is the seat's business.
        EXPECT_EQ(scratch::read_file(ini_file()), ini_before);
        EXPECT_EQ(by_cache, certificate && !(r.cas > 0 && r.key_file ==
                                             std::string("cert_valid.pub")));

        EXPECT_TRUE(lp.has("Host key fingerprint is:"));
        EXPECT_TRUE(lp.has(std::string(ssh_key_ssh_id(key)) + " 255 " +
                           hostkeys::keygen_fingerprint(r.key_file, 1)));
        if (r.rejected)
            EXPECT_TRUE(lp.has_prefix(std::string("Rejected host key certificate: ") + r.rejected));
        else
            EXPECT_FALSE(lp.has_prefix("Rejected host key certificate: "));
        if (certificate) {
            EXPECT_TRUE(lp.has("Certificate ID string is \"id\""));
            EXPECT_TRUE(lp.has("Fingerprint of certification authority:"));
            std::string ca = r.key_file == std::string("cert_untrusted.pub") ? "untrusted_ca.pub"
                                                                              : "ca.pub";
            EXPECT_TRUE(lp.has("ssh-ed25519 255 " + hostkeys::keygen_fingerprint(ca, 1)));
            EXPECT_EQ(lp.has("Certification authority matches 'site'"),
                      r.cas > 0 && ca == "ca.pub");
            EXPECT_EQ(lp.has("Accepted certificate"), r.rejected == nullptr);
        }
        ssh_key_free(key);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, HostKeyTable, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<Row> &info) {
                             return "row" + std::to_string(info.index);
                         });

// A question left pending is answered through the callback; the answer's handling closes the
// connection on a refusal with the context of the question.
TEST(HostKeyAnswer, RefusalsCloseTheConnection)
{
    struct {
        SeatPromptResult spr;
        bool cert;
        const char *event;
        bool fatal;
    } cases[] = {
        {seat_prompt_result(SPRK_USER_ABORT), false, "User aborted at host key verification",
         false},
        {prompt_result_abort_static("Host key not in manually configured list"), false,
         "Host key not in manually configured list", true},
        {seat_prompt_result(SPRK_ANSWERED), true,
         "Accepting certified host key anyway based on cache", false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.event);
        SshHarness h;
        h.start();
        h.send("SSH-2.0-Peer_1.0\r\n");
        h.pump();
        bool gone = hostkey_check_answered(h.ssh(), c.spr, c.cert);
        h.pump();
        EXPECT_EQ(gone, c.spr.kind != SPRK_ANSWERED);
        EXPECT_TRUE(h.lp.has(c.event));
        EXPECT_EQ(backend_connected(h.be), !gone);
        EXPECT_EQ(h.seat.fatal.size(), c.fatal ? 1u : 0u);
    }
    SshHarness h;
    h.start();
    h.send("SSH-2.0-Peer_1.0\r\n");
    h.pump();
    EXPECT_FALSE(hostkey_check_answered(h.ssh(), seat_prompt_result(SPRK_ANSWERED), false));
    EXPECT_FALSE(h.lp.has("Accepting certified host key anyway based on cache"));
}

// The first exchange names the server's other host-key types we hold no key for.
TEST_F(HostKeyVerify, LogsUncachedTypes)
{
    ssh_key *key = hostkeys::load("host_ed25519.pub");
    store(HOST, PORT, "host_ed25519.pub", ssh_key_cache_id(key));
    tree234 *cas = applicable_cas(conf, HOST, PORT);
    int one[] = {0}, two[] = {0, 1};
    const char *first = ssh2_hostkey_rows[0].alg->ssh_id, *second = ssh2_hostkey_rows[1].alg->ssh_id;
    bool by_cache;
    HostKeyCheckParams p = {.logctx = logctx, .seat = &seat.seat, .conf = conf, .host = HOST,
                            .port = PORT, .key = key, .host_cas = cas, .uncached_rows = one,
                            .n_uncached = 1};
    EXPECT_EQ(hostkey_check_first(&p, &by_cache, nullptr, nullptr).kind, SPRK_ANSWERED);
    EXPECT_TRUE(lp.has(std::string("Server also has ") + first + " host key, but we don't know it"));
    p.uncached_rows = two;
    p.n_uncached = 2;
    EXPECT_EQ(hostkey_check_first(&p, &by_cache, nullptr, nullptr).kind, SPRK_ANSWERED);
    EXPECT_TRUE(lp.has(std::string("Server also has ") + first + "/" + second +
                       " host keys, but we don't know any of them"));
    kexinit_host_ca_tree_free(cas);
    ssh_key_free(key);
}

// An SSH-1 style call: no key object, only fingerprints; the manual list compares them.
TEST_F(HostKeyVerify, WithoutKeyObjectOnlyFingerprintsCount)
{
    ssh_key *key = hostkeys::load("host_ed25519.pub");
    char **fps = key_all_fingerprints(key);
    char keystr[] = "0x23,0x45";
    set_manual(Manual::Blob, "host_ed25519.pub");
    SeatPromptResult r = ssh_verify_host_key(&seat.seat, conf, HOST, PORT, nullptr, "rsa", keystr,
                                             "disp", fps, 0, nullptr, nullptr);
    EXPECT_EQ(r.kind, SPRK_SW_ABORT);
    set_manual(Manual::Md5, "host_ed25519.pub");
    r = ssh_verify_host_key(&seat.seat, conf, HOST, PORT, nullptr, "rsa", keystr, "disp", fps, 0,
                            nullptr, nullptr);
    EXPECT_EQ(r.kind, SPRK_ANSWERED);
    fingerprints_free(fps);
    ssh_key_free(key);
}

TEST(KexQuestions, WeakAlgorithmAndTerrapinTexts)
{
    const struct {
        const char *golden, *algtype, *algname;
        int kind;
    } cases[] = {
        {"weak_kex", "key-exchange algorithm", "diffie-hellman-group1-sha1",
         WEAK_CRYPTO_BELOW_DIVIDER},
        {"terrapin", "client-to-server cipher", "ChaCha20-Poly1305", WEAK_CRYPTO_TERRAPIN},
        {"terrapin_avoidable", "server-to-client cipher", "ChaCha20-Poly1305",
         WEAK_CRYPTO_TERRAPIN_AVOIDABLE},
    };
    for (auto &c : cases) {
        RecSeat seat;
        seat.seat.vt = &question_seat_vt;
        seat.question_answer = [](const RecQuestion &) {
            return seat_prompt_result(SPRK_USER_ABORT);
        };
        int ctx;
        SeatPromptResult r = weak_crypto_question(&seat.seat, c.algtype, c.algname, nullptr,
                                                  &ctx, c.kind);
        EXPECT_EQ(r.kind, SPRK_USER_ABORT);
        ASSERT_EQ(seat.questions.size(), 1u);
        EXPECT_EQ(seat.questions[0].slot, "weak_crypto");
        EXPECT_EQ(seat.questions[0].ctx, &ctx);
        expect_golden(c.golden, seat.questions[0].lines());
    }
    EXPECT_DEATH(weak_crypto_text(&test_descriptions, "cipher", "x", 3), "unknown kind");
}

TEST(KexQuestions, WeakStoredHostKeyText)
{
    RecSeat seat;
    seat.seat.vt = &question_seat_vt;
    const char *better[] = {"ssh-ed25519", "ecdsa-sha2-nistp256"};
    SeatPromptResult r = weak_hostkey_question(&seat.seat, "ssh-dss", better, 2, nullptr, nullptr);
    EXPECT_EQ(r.kind, SPRK_PENDING);
    ASSERT_EQ(seat.questions.size(), 1u);
    EXPECT_EQ(seat.questions[0].slot, "weak_hostkey");
    expect_golden("weak_hostkey", seat.questions[0].lines());
}

TEST(TransientHostKeyCache, OneKeyPerAlgorithm)
{
    ssh_key *a = hostkeys::load("host_ed25519.pub"), *b = hostkeys::load("other_host.pub"),
            *cert = hostkeys::load("cert_valid.pub");
    ssh_transient_hostkey_cache *thc = thc_new();
    EXPECT_FALSE(thc_nonempty(thc));
    EXPECT_FALSE(thc_matches(thc, a));
    thc_add(thc, a);
    EXPECT_TRUE(thc_nonempty(thc));
    EXPECT_TRUE(thc_has_alg(thc, ssh_key_alg(a)));
    EXPECT_TRUE(ssh_transient_hostkey_cache_has(thc, ssh_key_alg(a)));
    EXPECT_FALSE(thc_has_alg(thc, ssh_key_alg(cert)));
    EXPECT_TRUE(thc_matches(thc, a));
    EXPECT_FALSE(thc_matches(thc, b));
    // A second key of the same algorithm replaces the first.
    thc_add(thc, b);
    EXPECT_TRUE(thc_matches(thc, b));
    EXPECT_FALSE(thc_matches(thc, a));
    thc_add(thc, cert);
    EXPECT_TRUE(thc_matches(thc, cert));
    EXPECT_TRUE(thc_matches(thc, b));
    thc_free(thc);
    EXPECT_FALSE(ssh_transient_hostkey_cache_has(nullptr, ssh_key_alg(a)));
    ssh_key_free(a);
    ssh_key_free(b);
    ssh_key_free(cert);
}

}  // namespace
