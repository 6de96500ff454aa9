// Agent keys in user authentication, with Debian's ssh-agent holding the fixture keys: the key
// list, the window of keys to try, offers, signatures by the agent and RSA sign flags.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "crypto/key_lookup.h"
#include "crypto/ssh_key.h"
#include "keyfiles/keyfile.h"
#include "tests/common/missing.h"
#include "tests/ssh/userauth_harness.h"

namespace {

// Ends with a slash because the tests append bare file names to it.
const std::string privdir = std::string(VT_TEST_DATA_DIR) + "/ssh/keys/private/";

// ssh-agent on a private socket holding the given OpenSSH key files, stopped by pid.
struct FixtureAgent {
    // dir stays empty until mkdtemp succeeds, and the destructor reads that as nothing to remove.
    std::string dir, sock;
    // The destructor signals only a pid above 0. Passing -1 to kill would signal every process the
    // user may reach.
    pid_t pid = -1;
    bool ok = false;

    // An early return leaves ok false, which NEED_AGENT turns into a skipped test body. ok becomes
    // true only when the one ssh-add call has loaded the whole list, in the order given. The tests
    // rely on that order for key numbers.
    explicit FixtureAgent(std::initializer_list<const char *> keys)
    {
        if (std::system("command -v ssh-agent >/dev/null && command -v ssh-add >/dev/null") != 0)
            return;
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a string constant.
        char tmpl[] = "/tmp/vt-ua-agent-XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        dir = tmpl;
        sock = dir + "/sock";
        pid = fork();
        if (pid == 0) {
            // With -D the agent stays in the foreground and does not fork again, so pid is the
            // agent itself and the destructor's kill and waitpid reach it.
            execlp("ssh-agent", "ssh-agent", "-D", "-a", sock.c_str(), static_cast<char *>(nullptr));
            // Reached only when exec fails. _exit keeps the child from running the parent's exit
            // handlers or flushing its copied output buffers.
            _exit(127);
        }
        // The agent creates its socket some time after the fork, so poll for it: 200 tries of 10
        // ms, about 2 seconds at most.
        for (int i = 0; i < 200 && access(sock.c_str(), F_OK) != 0; i++)
            usleep(10000);
        // Set in the test process itself, so that both ssh-add and the client code under test
        // inherit or read it.
        setenv("SSH_AUTH_SOCK", sock.c_str(), 1);
        std::string add = "ssh-add -q";
        for (const char *k : keys) {
            // ssh-add refuses key files that others may read.
            std::string copy = dir + "/" + k;
            add += " " + copy;
            std::system(("cp " + privdir + k + " " + copy + " && chmod 600 " + copy).c_str());
        }
        ok = std::system((add + " 2>/dev/null").c_str()) == 0;
    }
    ~FixtureAgent()
    {
        unsetenv("SSH_AUTH_SOCK");
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (!dir.empty())
            std::system(("rm -rf " + dir).c_str());
    }
};

// For a method other than "publickey" only method is filled. sig and signed_data stay empty unless
// has_sig is set.
struct Request {
    std::string method, alg, blob, sig, signed_data;
    bool has_sig = false;
};

// Takes the client's next packet and checks that it is an authentication request. The two fields
// skipped first are the user name and the service.
Request read_request(UaHarness &h)
{
    ClientPacket p = h.next();
    EXPECT_EQ(p.type, SSH2_MSG_USERAUTH_REQUEST);
    BodyReader r{p.body};
    r.str();
    r.str();
    Request q;
    q.method = r.str();
    if (q.method != "publickey")
        return q;
    q.has_sig = r.boolean();
    q.alg = r.str();
    q.blob = r.str();
    if (q.has_sig) {
        // Rebuilds the bytes the signature covers: a string in the session identifier's place, the
        // type byte that ClientPacket split off, then the body up to r.pos. This must run before
        // sig is read, while r.pos still stands right after the blob.
        q.signed_data = ua_str("") + char(SSH2_MSG_USERAUTH_REQUEST) + p.body.substr(0, r.pos);
        q.sig = r.str();
    }
    EXPECT_TRUE(r.done());
    return q;
}

// Checks the signature with the public key from the request's own blob, so callers compare that
// blob with the fixture file separately. A blob that does not parse counts as a failed check.
bool verifies(const Request &q, const char *alg)
{
    const key_alg *ka = find_pubkey_alg_by_cstr(alg);
    ssh_key *key = ssh_key_new_pub(ka, ptrlen_make(q.blob.data(), q.blob.size()));
    if (!key)
        return false;
    bool ok = ssh_key_verify(key, ptrlen_make(q.sig.data(), q.sig.size()),
                             ptrlen_make(q.signed_data.data(), q.signed_data.size()));
    ssh_key_free(key);
    return ok;
}

// The return leaves the calling test, so this works only directly in a test body. The agent's
// destructor still cleans up.
#define NEED_AGENT(agent)                                                    \
    if (!(agent).ok) {                                                       \
        VT_MISSING("ssh-agent and ssh-add (openssh-client)");                \
        return;                                                              \
    }

TEST(UserauthAgent, EveryAgentKeyIsOfferedAndTheAgentSigns)
{
    FixtureAgent agent({"src_ed25519", "src_rsa2048"});
    NEED_AGENT(agent);
    UaOptions o;
    o.tryagent = true;
    // Makes the RSA key go out as "rsa-sha2-512". The next test leaves both flags off and gets
    // "ssh-rsa" for the same key.
    o.sha256_ok = o.sha512_ok = true;
    UaHarness h(o);
    EXPECT_TRUE(h.lp.has("Mavrent is running. Requesting keys."));
    EXPECT_TRUE(h.lp.has("Mavrent has 2 SSH-2 keys"));
    h.expect_none();
    h.failure("publickey");
    Request first = read_request(h);
    EXPECT_EQ(first.alg, "ssh-ed25519");
    EXPECT_FALSE(first.has_sig);
    EXPECT_TRUE(h.lp.has("Trying Mavrent key #0"));
    h.failure("publickey");
    // An agent key's refusal is only logged.
    EXPECT_TRUE(h.lp.has("Server refused our key"));
    EXPECT_EQ(h.err().find("Server refused our key"), std::string::npos);
    Request second = read_request(h);
    EXPECT_EQ(second.alg, "rsa-sha2-512");
    EXPECT_EQ(second.blob, public_blob(privdir + "src_rsa2048.pub"));
    // Accepting the offer repeats its algorithm and blob. Only then does the client send a second
    // request for the same key, this time signed.
    h.server_packet(SSH2_MSG_USERAUTH_PK_OK, ua_str(second.alg) + ua_str(second.blob));
    Request signed_req = read_request(h);
    ASSERT_TRUE(signed_req.has_sig);
    EXPECT_TRUE(h.lp.has("Sending Mavrent's response"));
    EXPECT_TRUE(verifies(signed_req, "rsa-sha2-512"));
    h.success();
    EXPECT_TRUE(h.handed_over());
}

// A public key file has nothing to sign with, so it only picks the matching agent key. The RSA key
// was added second and the numbers start at 0, hence #1.
TEST(UserauthAgent, PublicOnlyKeyFileOffersOnlyItsAgentKey)
{
    FixtureAgent agent({"src_ed25519", "src_rsa2048"});
    NEED_AGENT(agent);
    // Declared before the harness, whose seat keeps a pointer to it.
    Answers a{{{"pw"}}};
    UaOptions o;
    o.tryagent = true;
    o.keyfile = privdir + "src_rsa2048.pub";
    o.answers = &a;
    UaHarness h(o);
    EXPECT_TRUE(h.lp.has("Mavrent key #1 matches configured key file"));
    h.expect_none();
    h.failure("publickey,password");
    Request offer = read_request(h);
    EXPECT_EQ(offer.alg, "ssh-rsa");
    EXPECT_EQ(offer.blob, public_blob(privdir + "src_rsa2048.pub"));
    h.failure("publickey,password");
    // No other agent key and no passphrase: the password comes next.
    EXPECT_EQ(read_request(h).method, "password");
    // A single prompt list in total shows that no passphrase was asked for before the password.
    ASSERT_EQ(a.seen.size(), 1u);
    EXPECT_EQ(a.seen[0].name, "SSH password");
}

// The file's key is ECDSA while the agent holds only Ed25519, so the offer's algorithm shows that
// it came from the file.
TEST(UserauthAgent, KeyFileNotInTheAgentOffersNoAgentKey)
{
    FixtureAgent agent({"src_ed25519"});
    NEED_AGENT(agent);
    UaOptions o;
    o.tryagent = true;
    o.keyfile = privdir + "ecdsa256.v3none.vkf";
    UaHarness h(o);
    EXPECT_TRUE(h.lp.has("Configured key file not in Mavrent"));
    h.expect_none();
    h.failure("publickey");
    Request offer = read_request(h);
    EXPECT_EQ(offer.alg, "ecdsa-sha2-nistp256");
    EXPECT_FALSE(h.lp.has_prefix("Trying Mavrent key"));
}

}  // namespace

#endif
