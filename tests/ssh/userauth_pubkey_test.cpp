// Public-key authentication against a scripted server: the key file and embedded key, the
// signature over the request, RSA with SHA-2, the passphrase loop, certificates, and the
// signature forms of buggy servers.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "crypto/key_lookup.h"
#include "crypto/ssh_key.h"
#include "keyfiles/keyfile.h"
#include "tests/ssh/userauth_harness.h"

namespace {

const std::string privdir = std::string(VT_TEST_DATA_DIR) + "/ssh/keys/private/";
const std::string certdir = std::string(VT_TEST_DATA_DIR) + "/ssh/userauth/";

bool contains(const std::string &hay, const std::string &needle)
{
    return hay.find(needle) != std::string::npos;
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The algorithm name and the public blob as one publickey request carries them.
struct Offer {
    std::string alg, blob;
};

// Reads one publickey request and checks each field in wire order. With signed_request set, both
// out pointers must be non-null, since they are written without a check; for a plain offer they
// can be left out.
Offer expect_offer(UaHarness &h, bool signed_request, std::string *signature = nullptr,
                   std::string *signed_body = nullptr)
{
    ClientPacket p = h.next();
    EXPECT_EQ(p.type, SSH2_MSG_USERAUTH_REQUEST);
    BodyReader r{p.body};
    EXPECT_EQ(r.str(), "alice");
    EXPECT_EQ(r.str(), "ssh-connection");
    EXPECT_EQ(r.str(), "publickey");
    EXPECT_EQ(r.boolean(), signed_request);
    // Braces fix the evaluation order from left to right, so the first string read becomes alg and
    // the second blob. Ordinary function arguments would not promise this.
    Offer o{r.str(), r.str()};
    if (signed_request) {
        // The signature covers the request up to, but not including, the signature field, so the
        // position is taken before that field is read. The body lacks the packet type, which is
        // signed too and is put back in front.
        size_t before_sig = r.pos;
        *signature = r.str();
        *signed_body = std::string(1, char(SSH2_MSG_USERAUTH_REQUEST)) + p.body.substr(0, before_sig);
    }
    EXPECT_TRUE(r.done());
    return o;
}

// The signature verifies under the key of the blob with the algorithm of the name.
bool verifies(const std::string &alg, const std::string &blob, const std::string &sig,
              const std::string &data)
{
    const key_alg *ka = find_pubkey_alg_by_name(ptrlen_make(alg.data(), alg.size()));
    if (!ka)
        return false;
    // An unknown algorithm name or a blob that gives no key counts as a failed verification, so a
    // caller sees false and not a crash on a null key.
    ssh_key *key = ssh_key_new_pub(ka, ptrlen_make(blob.data(), blob.size()));
    if (!key)
        return false;
    bool ok = ssh_key_verify(key, ptrlen_make(sig.data(), sig.size()),
                             ptrlen_make(data.data(), data.size()));
    ssh_key_free(key);
    return ok;
}

// The full login with the configured key: offer, PK_OK, signed request.
struct KeyLogin {
    // The unsigned offer and the signed request are kept apart so that tests can check that both
    // name the same key and algorithm.
    Offer offer, signed_offer;
    // sig is the signature as sent, and data is rebuilt here from what the server saw, so the two
    // can be checked against each other.
    std::string sig, data;
};
// Leaves the layer waiting for the server's verdict on the signature; the caller goes on with
// success or failure. The configured key has to be usable, or the first expected offer does not
// come.
KeyLogin key_login(UaHarness &h, bool bare_session_id = false)
{
    KeyLogin k;
    h.expect_none();
    h.failure("publickey,password");
    k.offer = expect_offer(h, false);
    // The acceptance repeats the algorithm and blob of the offer, and only after it does the
    // client send the signed request.
    h.server_packet(SSH2_MSG_USERAUTH_PK_OK, ua_str(k.offer.alg) + ua_str(k.offer.blob));
    std::string body;
    k.signed_offer = expect_offer(h, true, &k.sig, &body);
    // The signed data begins with the session identifier. The normal form is a string with its
    // length in front; the form for the buggy server leaves the length out.
    k.data = (bare_session_id ? std::string() : ua_str("")) + body;
    return k;
}

TEST(UserauthPubkey, KeyFileLoginSignsTheRequest)
{
    // The two flags say which SHA-2 signatures the server takes. With both set the RSA key signs
    // as rsa-sha2-512, with only the first as rsa-sha2-256, and with neither as ssh-rsa. The other
    // key types have one name each.
    const struct {
        const char *file;
        bool sha256, sha512;
        const char *alg;
    } cases[] = {
        {"ed25519.v3none.vkf", false, false, "ssh-ed25519"},
        {"ecdsa256.v3none.vkf", false, false, "ecdsa-sha2-nistp256"},
        {"rsa2048.v3none.vkf", true, true, "rsa-sha2-512"},
        {"rsa2048.v3none.vkf", true, false, "rsa-sha2-256"},
        {"rsa2048.v2none.vkf", false, false, "ssh-rsa"},
    };
    for (auto &c : cases) {
        UaOptions o;
        o.keyfile = privdir + c.file;
        o.sha256_ok = c.sha256;
        o.sha512_ok = c.sha512;
        UaHarness h(o);
        KeyLogin k = key_login(h);
        EXPECT_EQ(k.offer.alg, c.alg) << c.file;
        EXPECT_EQ(k.signed_offer.alg, c.alg);
        EXPECT_EQ(k.signed_offer.blob, k.offer.blob);
        // The name in the request has to match the hash really used: verification runs with the
        // expected algorithm, so a SHA-1 signature under a SHA-2 name would fail here.
        EXPECT_TRUE(verifies(c.alg, k.offer.blob, k.sig, k.data)) << c.file << " " << c.alg;
        EXPECT_TRUE(h.lp.has("Offered public key"));
        EXPECT_TRUE(h.lp.has("Offer of public key accepted"));
        EXPECT_TRUE(h.lp.has("Sent public key signature"));
        h.success();
        EXPECT_TRUE(h.handed_over());
    }
}

TEST(UserauthPubkey, EmbeddedKeyIsReadFromTheProfileText)
{
    UaOptions o;
    // The key text itself goes into the options and no key file is set, so the login can only
    // succeed through the embedded copy.
    o.keytext = read_file(privdir + "ed25519.v3none.vkf");
    UaHarness h(o);
    KeyLogin k = key_login(h);
    EXPECT_TRUE(h.lp.has("Reading private key embedded in session profile"));
    EXPECT_TRUE(verifies("ssh-ed25519", k.offer.blob, k.sig, k.data));
}

TEST(UserauthPubkey, SignatureWithBareSessionIdForTheBuggyServer)
{
    UaOptions o;
    o.keyfile = privdir + "ed25519.v3none.vkf";
    // The flag must be in the options before the harness starts, and key_login is told to rebuild
    // the signed data in the matching form.
    o.remote_bugs = SSH2_BUG_PK_SESSION_ID;
    UaHarness h(o);
    KeyLogin k = key_login(h, true);
    EXPECT_TRUE(verifies("ssh-ed25519", k.offer.blob, k.sig, k.data));
}

TEST(UserauthPubkey, WrongPassphraseAsksAgain)
{
    // An empty answer counts as a given passphrase too.
    Answers a{{{"wrong"}, {""}, {"correct horse"}}};
    UaOptions o;
    o.keyfile = privdir + "ed25519.v3id.vkf";
    o.answers = &a;
    UaHarness h(o);
    KeyLogin k = key_login(h);
    EXPECT_TRUE(verifies("ssh-ed25519", k.offer.blob, k.sig, k.data));
    // Three dialogues for three answer sets: "wrong" and the empty answer each fail, and the third
    // opens the key. That also makes exactly two failures to look for in the output below.
    ASSERT_EQ(a.seen.size(), 3u);
    EXPECT_EQ(a.seen[0].name, "SSH key passphrase");
    EXPECT_EQ(a.seen[0].prompts[0], "Passphrase for key \"ed25519 key\": ");
    // The passphrase only opens the local key and is not sent to the server, so the prompt is not
    // marked as one for the server or as the main login.
    EXPECT_FALSE(a.seen[0].for_server);
    EXPECT_FALSE(a.seen[0].main_login);
    EXPECT_FALSE(a.seen[0].utf8);
    std::string e = h.err();
    size_t first = e.find("Wrong passphrase\r\n");
    ASSERT_NE(first, std::string::npos);
    // Searching again from one past the first hit proves a second message, one for each bad
    // answer.
    EXPECT_NE(e.find("Wrong passphrase\r\n", first + 1), std::string::npos);
}

TEST(UserauthPubkey, AbandonedPassphraseDisconnects)
{
    // The list holds no answer set at all, so the first dialogue is given up. A list with one
    // empty set would instead answer a dialogue that has no prompts.
    Answers a{{}};
    UaOptions o;
    o.keyfile = privdir + "ed25519.v3id.vkf";
    o.answers = &a;
    UaHarness h(o);
    h.expect_none();
    h.failure("publickey");
    // The unsigned offer goes out before any passphrase is asked for, as it needs only the public
    // half. The prompt comes after the server accepts the key.
    Offer offer = expect_offer(h, false);
    h.server_packet(SSH2_MSG_USERAUTH_PK_OK, ua_str(offer.alg) + ua_str(offer.blob));
    ClientPacket d = h.next();
    ASSERT_EQ(d.type, SSH2_MSG_DISCONNECT);
    BodyReader r{d.body};
    // Giving up at a prompt ends with reason 13, the same code as for an abandoned password
    // prompt.
    EXPECT_EQ(r.u32(), 13u);
    EXPECT_TRUE(h.lp.has("User aborted at passphrase prompt"));
}

TEST(UserauthPubkey, RefusedKeyFallsThroughToPassword)
{
    Answers a{{{"pw"}}};
    UaOptions o;
    o.keyfile = privdir + "ed25519.v3none.vkf";
    o.answers = &a;
    UaHarness h(o);
    h.expect_none();
    h.failure("publickey,password");
    expect_offer(h, false);
    // This failure answers the offer, not a signature, so the key counts as refused and the next
    // method in the list is tried.
    h.failure("publickey,password");
    EXPECT_TRUE(contains(h.err(), "Server refused our key\r\n"));
    EXPECT_TRUE(h.lp.has("Server refused our key"));
    ClientPacket p = h.next();
    BodyReader r{p.body};
    // The user name and the service name are skipped to reach the method name.
    r.str();
    r.str();
    EXPECT_EQ(r.str(), "password");
}

TEST(UserauthPubkey, RefusedSignatureIsReported)
{
    UaOptions o;
    o.keyfile = privdir + "ed25519.v3none.vkf";
    UaHarness h(o);
    key_login(h);
    // Here the failure follows a signature for a key the server had just accepted, which gets its
    // own message instead of "Server refused our key".
    h.failure("publickey");
    EXPECT_TRUE(contains(h.err(), "Server refused public-key signature despite accepting key!\r\n"));
}

TEST(UserauthPubkey, FilesThatGiveNoUsableKey)
{
    // log is matched as a prefix, because the reason after the bracket can vary, as for the
    // missing file. A null print means that the printed output is not checked for that case.
    const struct {
        std::string file;
        const char *log;
        const char *print;
    } cases[] = {
        {privdir + "src_ed25519.pub", "Key file contains public key only", nullptr},
        {privdir + "src_ed25519", "Unable to use this key file (OpenSSH SSH-2 private key (new format))",
         "Unable to use key file \""},
        {privdir + "missing.vkf", "Unable to use this key file (", "Unable to use key file \""},
    };
    for (auto &c : cases) {
        Answers a{{{"pw"}}};
        UaOptions o;
        o.keyfile = c.file;
        o.answers = &a;
        UaHarness h(o);
        // The key file is read as the layer starts, so the log line is there before the server has
        // answered anything.
        EXPECT_TRUE(h.lp.has("Reading key file \"" + c.file + "\"")) << c.file;
        EXPECT_TRUE(h.lp.has_prefix(c.log)) << c.file;
        if (c.print)
            EXPECT_TRUE(contains(h.err(), c.print)) << c.file;
        h.expect_none();
        h.failure("publickey,password");
        // The server lists publickey, but with no usable key the first request after "none" is
        // already the password one.
        ClientPacket p = h.next();
        BodyReader r{p.body};
        r.str();
        r.str();
        EXPECT_EQ(r.str(), "password") << c.file;
    }
}

// ---- certificates ----

TEST(UserauthPubkey, CertificateIsSentInPlaceOfItsKey)
{
    UaOptions o;
    o.keyfile = privdir + "ed25519.v3none.vkf";
    o.certfile = certdir + "ed25519-cert.pub";
    UaHarness h(o);
    KeyLogin k = key_login(h);
    std::string cert = public_blob(o.certfile);
    EXPECT_EQ(k.offer.alg, "ssh-ed25519-cert-v01@openssh.com");
    EXPECT_EQ(k.offer.blob, cert);
    EXPECT_EQ(k.signed_offer.blob, cert);
    // A certificate replaces the blob and the name in the request, yet the signature is made by
    // the plain key. It is therefore verified under the base public key and the plain algorithm
    // name.
    EXPECT_TRUE(verifies("ssh-ed25519", public_blob(privdir + "src_ed25519.pub"), k.sig, k.data));
    EXPECT_TRUE(h.lp.has("Reading certificate file \"" + o.certfile + "\""));
    int sending = 0;
    for (auto &e : h.lp.events)
        sending += e == "Sending public key with certificate from \"" + o.certfile + "\"";
    // key_login makes the client send two requests with the certificate, an offer and a signed
    // one, but the event is logged once.
    EXPECT_EQ(sending, 1);
}

TEST(UserauthPubkey, RsaCertificateNamesFollowTheSignatureAndTheBug)
{
    // Both rounds use the same key, certificate and SHA-2 flags. Only the bug flag differs, so it
    // alone explains the change from the SHA-2 certificate name to the ssh-rsa one.
    for (bool bug : {false, true}) {
        UaOptions o;
        o.keyfile = privdir + "rsa2048.v3none.vkf";
        o.certfile = certdir + "rsa2048-cert.pub";
        o.sha256_ok = o.sha512_ok = true;
        o.remote_bugs = bug ? SSH2_BUG_RSA_SHA2_CERT_USERAUTH : 0;
        UaHarness h(o);
        KeyLogin k = key_login(h);
        EXPECT_EQ(k.offer.alg, bug ? "ssh-rsa-cert-v01@openssh.com"
                                   : "rsa-sha2-512-cert-v01@openssh.com");
        // The signature keeps its SHA-2 form either way.
        EXPECT_TRUE(verifies("rsa-sha2-512", public_blob(privdir + "src_rsa2048.pub"), k.sig,
                             k.data));
    }
}

TEST(UserauthPubkey, MismatchedCertificateIsReportedOncePerKey)
{
    UaOptions o;
    o.keyfile = privdir + "rsa2048.v3none.vkf";
    o.certfile = certdir + "ed25519-cert.pub";
    UaHarness h(o);
    KeyLogin k = key_login(h);
    // An RSA key with an Ed25519 certificate falls back to the plain key, and with no SHA-2 flags
    // set its name is ssh-rsa. The login goes on.
    EXPECT_EQ(k.offer.alg, "ssh-rsa");
    std::string reason = "Not substituting certificate \"" + o.certfile +
                         "\" for public key: base public key does not match certificate";
    int logged = 0;
    for (auto &e : h.lp.events)
        logged += e == reason;
    // The mismatch holds for both the offer and the signed request, but is reported only the first
    // time, in the log and on the screen alike.
    EXPECT_EQ(logged, 1);
    std::string printed = "Unable to use certificate \"" + o.certfile + "\" with public key \"" +
                          o.keyfile + "\": base public key does not match certificate\r\n";
    size_t at = h.err().find(printed);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(h.err().find(printed, at + 1), std::string::npos);
}

TEST(UserauthPubkey, CertificateFilesThatCannotBeUsed)
{
    // One file is a plain public key and the other a private key. Each gets its own reason, and
    // both are rejected at the start, before any packet is exchanged.
    const struct {
        std::string file, reason;
    } cases[] = {
        {privdir + "src_ed25519.pub", "key type 'ssh-ed25519' is not a certificate"},
        {privdir + "ed25519.v3none.vkf", "Vantu SSH-2 private key"},
    };
    for (auto &c : cases) {
        UaOptions o;
        o.certfile = c.file;
        UaHarness h(o);
        EXPECT_TRUE(h.lp.has_prefix("Unable to use this certificate file (" + c.reason)) << c.file;
        EXPECT_TRUE(contains(h.err(), "Unable to use certificate file \"" + c.file + "\" (" + c.reason))
            << h.err();
    }
}

// ---- the RSA padding form ----

TEST(UserauthPubkey, RsaSignatureIsPaddedForTheBuggyServer)
{
    // The explicit length keeps the leading zero byte of the modulus, which a plain C string would
    // lose. That zero is not significant, so the five bytes stand for a four-byte modulus.
    std::string pub = ua_str("ssh-rsa") + ua_str("\x01\x00\x01") +
                      ua_str(std::string("\x00\xc1\xc2\xc3\xc4", 5));
    std::string sig = ua_str("ssh-rsa") + ua_str("\xaa\xbb");
    // The padding goes in only when the flag is set, the key is RSA, its modulus can be read and
    // the signature is shorter. In the first case two bytes aa bb grow to 00 00 aa bb. The others,
    // in order, lack the flag, have another key type, are already four bytes long, or have a blob
    // cut inside the modulus, and are written unchanged.
    const struct {
        int bugs;
        std::string pub, sig, want;
    } cases[] = {
        {SSH2_BUG_RSA_PADDING, pub, sig,
         ua_str(ua_str("ssh-rsa") + ua_u32(4) + std::string("\0\0\xaa\xbb", 4))},
        {0, pub, sig, ua_str(sig)},
        {SSH2_BUG_RSA_PADDING, ua_str("ssh-ed25519") + ua_str("k"), sig, ua_str(sig)},
        {SSH2_BUG_RSA_PADDING, pub, ua_str("ssh-rsa") + ua_str("\xa1\xa2\xa3\xa4"),
         ua_str(ua_str("ssh-rsa") + ua_str("\xa1\xa2\xa3\xa4"))},
        {SSH2_BUG_RSA_PADDING, pub.substr(0, pub.size() - 2), sig, ua_str(sig)},
    };
    for (auto &c : cases) {
        Filename *none = filename_from_str("");
        // The layer is built without a harness or a connection, as writing a signature needs only
        // the bug flags, set before the call.
        PacketProtocolLayer *ppl = ssh2_userauth_new(
            nullptr, "h", 22, "h", none, "", none, false, false, false, "u", false, false, false,
            false, false, nullptr, "");
        filename_free(none);
        ppl->remote_bugs = c.bugs;
        strbuf *out = strbuf_new();
        ssh2_userauth_put_signature(userauth_of(ppl), &out->sink,
                                    ptrlen_make(c.pub.data(), c.pub.size()),
                                    ptrlen_make(c.sig.data(), c.sig.size()));
        // The expected bytes contain zeros, so the comparison uses the buffer's length and not a
        // terminator.
        EXPECT_EQ(std::string(out->s, out->len), c.want);
        strbuf_free(out);
        ssh_ppl_free(ppl);
    }
}

}  // namespace
