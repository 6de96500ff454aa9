// The agent client's framing: replies gathered from pieces, the shared block's reply, and (on
// the host) queries to Debian's ssh-agent and to a fake agent on a Unix socket.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ssh/agent.h"
#include "tests/common/missing.h"
#if !defined(_WIN32)
#include "tests/ssh/real_agent.h"
#endif
#include "utils/marshal.h"
#include "utils/strbuf.h"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "crypto/ec_keys.h"
#include "crypto/rsa.h"
#include "crypto/ssh_key.h"
#include "utils/base64.h"
#endif

namespace {

// Puts a four-byte big-endian length before the body; 262144 becomes 00 04 00 00. The length is a
// separate argument so that a case can announce more or less than it supplies.
std::string frame(uint32_t len, const std::string &body)
{
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8)
        s.push_back(static_cast<char>((len >> shift) & 0xFF));
    return s + body;
}

// announced goes into the length field and body_bytes is what really follows it; a difference
// between them makes the truncated and oversized cases.
struct GatherCase {
    const char *what;
    uint32_t announced;
    size_t body_bytes;
    size_t trailing;  // bytes after the message in the same stream
    AgentReplyState want;
};

// The limit applies to the announced length without its four-byte prefix, so 262144 passes and
// 262145 does not. The refused cases supply just 16 bytes because the length alone must decide.
const GatherCase gather_cases[] = {
    {"empty message", 0, 0, 0, AGENT_REPLY_DONE},
    {"one type byte", 1, 1, 0, AGENT_REPLY_DONE},
    {"bytes after the message are left", 5, 5, 3, AGENT_REPLY_DONE},
    {"the largest length", 262144, 262144, 0, AGENT_REPLY_DONE},
    {"one above the largest", 262145, 16, 0, AGENT_REPLY_TOO_LONG},
    {"all bits set", 0xFFFFFFFF, 16, 0, AGENT_REPLY_TOO_LONG},
    {"cut short", 10, 9, 0, AGENT_REPLY_MORE},
};

// Feeds the stream in pieces until the state is no longer AGENT_REPLY_MORE. taken advances by what
// was used, not by what was offered, so it shows where the message ended inside a piece.
AgentReplyState gather(const std::string &stream, size_t piece, strbuf *buf, size_t *taken)
{
    AgentReplyState st = AGENT_REPLY_MORE;
    *taken = 0;
    while (*taken < stream.size() && st == AGENT_REPLY_MORE) {
        size_t n = std::min(piece, stream.size() - *taken), used;
        st = agent_reply_gather(buf, stream.data() + *taken, n, &used);
        *taken += used;
    }
    return st;
}

TEST(AgentFraming, GatherWholeAndByteByByte)
{
    for (const GatherCase &c : gather_cases) {
        std::string stream = frame(c.announced, std::string(c.body_bytes, '\x0c')) +
                             std::string(c.trailing, 'x');
        // Single bytes split the length field itself. 1023 leaves an uneven last piece: the
        // largest stream, 262148 bytes, is 256 full pieces and 260 bytes.
        for (size_t piece : {stream.size(), size_t{1}, size_t{1023}}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
            strbuf *buf = strbuf_new_secret();
            size_t taken;
            EXPECT_EQ(gather(stream, piece, buf, &taken), c.want);
            if (c.want == AGENT_REPLY_DONE) {
                // The buffer keeps the length prefix. For the case with trailing bytes, 5
                // announced gives 9 in the buffer and 9 taken from a stream of 12.
                EXPECT_EQ(buf->len, 4 + size_t{c.announced});
                EXPECT_EQ(taken, stream.size() - c.trailing);
                EXPECT_EQ(std::string(buf->s, buf->len), stream.substr(0, buf->len));
            }
            if (c.want == AGENT_REPLY_TOO_LONG) {
                EXPECT_EQ(buf->len, 4u);  // refused before the buffer grew
            }
            strbuf_free(buf);
        }
    }
}

TEST(AgentFraming, SharedBlockReply)
{
    // Here the size returned includes the prefix and must fit the block: 262140 + 4 is exactly
    // 262144, while 262141 gives 0. Unlike the stream framing above, an announced length of 0 also
    // yields 0, which stands for no reply.
    struct {
        uint32_t announced;
        size_t size;
    } cases[] = {{0, 0}, {1, 5}, {262140, 262144}, {262141, 0}, {262144, 0}, {0xFFFFFFFF, 0}};
    std::vector<unsigned char> block(AGENT_MAX_MSGLEN);
    for (auto c : cases) {
        std::string head = frame(c.announced, "");
        std::copy(head.begin(), head.end(), block.begin());
        EXPECT_EQ(agent_block_reply_size(block.data()), c.size) << c.announced;
    }
}

#if !defined(_WIN32)

// Sends a body without its length, which the prefixed buffer adds. The null result expected from
// agent_query means that the query is already complete, so reply can be used at once. It may be
// null; otherwise the caller frees it.
strbuf *ask(const std::string &body)
{
    strbuf *req = strbuf_new_length_prefixed();
    put_data(req, body.data(), body.size());
    strbuf *reply = nullptr;
    EXPECT_EQ(agent_query(req, &reply, nullptr, nullptr), nullptr);
    strbuf_free(req);
    return reply;
}

TEST(AgentClient, IdentitiesAndSignaturesOfDebianAgent)
{
    RealAgent agent;
    if (!agent.start())
        VT_MISSING("ssh-agent, ssh-add and ssh-keygen (openssh-client)");
    ASSERT_TRUE(agent_exists());

    strbuf *reply = ask(std::string(1, static_cast<char>(SSH2_AGENTC_REQUEST_IDENTITIES)));
    ASSERT_NE(reply, nullptr);
    ByteSource src = byte_source_of(ptrlen_of(reply));
    // The length field does not count its own four bytes.
    EXPECT_EQ(get_uint32(&src), reply->len - 4);
    EXPECT_EQ(get_byte(&src), SSH2_AGENT_IDENTITIES_ANSWER);
    // An assertion that ends the test, because the loop and the indexes below rely on exactly two
    // keys.
    ASSERT_EQ(get_uint32(&src), 2u);
    std::vector<std::string> blobs, comments;
    for (int i = 0; i < 2; i++) {
        // Both values point into reply, so they are copied into strings before it is freed. The
        // blob is read first, as it comes first in the answer.
        ptrlen b = get_string(&src), c = get_string(&src);
        blobs.emplace_back(static_cast<const char *>(b.ptr), b.len);
        comments.emplace_back(static_cast<const char *>(c.ptr), c.len);
    }
    // A read error sticks to the source, so one check after the last read covers all those before
    // it.
    EXPECT_EQ(get_err(&src), SOURCE_OK);
    EXPECT_EQ(get_avail(&src), 0u);
    strbuf_free(reply);
    EXPECT_EQ(blobs[0], agent.public_blob("ed"));
    EXPECT_EQ(comments[0], "ed-key");
    EXPECT_EQ(blobs[1], agent.public_blob("rsa"));

    // The RSA key is used twice: the flags choose the hash, and the signature's own name has to
    // show that the agent followed them. The key index refers to blobs, 0 for ed and 1 for rsa.
    struct {
        size_t key;
        const key_alg *alg;
        unsigned flags;
        const char *sig_name;
    } signs[] = {{0, &ssh_ed25519, 0, "ssh-ed25519"},
                 {1, &ssh_rsa_sha512, SSH_AGENT_RSA_SHA2_512, "rsa-sha2-512"},
                 {1, &ssh_rsa_sha256, SSH_AGENT_RSA_SHA2_256, "rsa-sha2-256"}};
    const std::string data = "session id and userauth request";
    for (auto &s : signs) {
        SCOPED_TRACE(s.sig_name);
        strbuf *body = strbuf_new();
        put_byte(body, SSH2_AGENTC_SIGN_REQUEST);
        put_string(body, blobs[s.key].data(), blobs[s.key].size());
        put_string(body, data.data(), data.size());
        put_uint32(body, s.flags);
        reply = ask(std::string(body->s, body->len));
        strbuf_free(body);
        ASSERT_NE(reply, nullptr);
        src = byte_source_of(ptrlen_of(reply));
        get_uint32(&src);
        EXPECT_EQ(get_byte(&src), SSH2_AGENT_SIGN_RESPONSE);
        ptrlen sig = get_string(&src);
        EXPECT_EQ(get_avail(&src), 0u);
        // The signature is itself a framed structure that begins with the algorithm name.
        // ssh_key_verify below takes it whole, name included, and as it points into reply, reply
        // is freed last.
        ByteSource sigsrc = byte_source_of(sig);
        EXPECT_TRUE(ptrlen_equal_str(get_string(&sigsrc), s.sig_name));
        ptrlen blob = ptrlen_make(blobs[s.key].data(), blobs[s.key].size());
        ssh_key *key = ssh_key_new_pub(s.alg, blob);
        ASSERT_NE(key, nullptr);
        EXPECT_TRUE(ssh_key_verify(key, sig, ptrlen_make(data.data(), data.size())));
        ssh_key_free(key);
        strbuf_free(reply);
    }
}

// A fake agent on a Unix socket: one connection, the scripted bytes in pieces of one byte.
struct FakeAgent {
    std::string dir, sock;
    int listener = -1;
    std::thread thread;

    // The socket is listening and SSH_AUTH_SOCK is set before the constructor returns, so a client
    // can connect straight away; the backlog holds it until the thread accepts. The answer is
    // captured by value because the thread may outlast the argument.
    explicit FakeAgent(const std::string &answer)
    {
        // mkdtemp writes the final name into its argument, so this has to be a writable array and
        // not a literal.
        char tmpl[] = "/tmp/vt-fake-agent-XXXXXX";
        dir = mkdtemp(tmpl);
        sock = dir + "/sock";
        listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        std::strcpy(sa.sun_path, sock.c_str());
        bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        listen(listener, 1);
        setenv("SSH_AUTH_SOCK", sock.c_str(), 1);
        thread = std::thread([this, answer] {
            int fd = accept(listener, nullptr, nullptr);
            char req[64];
            (void)!read(fd, req, sizeof req);
            // The first 64 bytes go out singly, which splits the length and the start of the body;
            // the rest follows in one call to keep the large cases quick. MSG_NOSIGNAL matters
            // when the client has refused the length and closed: without it SIGPIPE would end the
            // test program.
            for (size_t i = 0; i < answer.size() && i < 64; i++)
                (void)!send(fd, answer.data() + i, 1, MSG_NOSIGNAL);
            if (answer.size() > 64)
                (void)!send(fd, answer.data() + 64, answer.size() - 64, MSG_NOSIGNAL);
            close(fd);
        });
    }
    ~FakeAgent()
    {
        // The thread ends after serving one connection, so each FakeAgent needs a query or this
        // join waits in accept for good. The socket file is removed before its folder because
        // rmdir takes only an empty one.
        thread.join();
        close(listener);
        unsetenv("SSH_AUTH_SOCK");
        unlink(sock.c_str());
        rmdir(dir.c_str());
    }
};

// A failure answer and an empty message still count as replies and come back byte for byte, prefix
// included. A refused length, or a connection closed before the message is complete, gives a null
// reply.
TEST(AgentClient, FakeAgentRepliesInPieces)
{
    struct {
        const char *what;
        std::string answer;
        bool replied;
    } cases[] = {
        {"failure", frame(1, "\x05"), true},
        {"length 0", frame(0, ""), true},
        {"the largest", frame(262144, std::string(262144, '\x0e')), true},
        {"one above the largest", frame(262145, std::string(262145, '\x0e')), false},
        {"closed while incomplete", frame(9, "\x0e\x00"), false},
        {"no answer", "", false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for every case, so each query gets its own socket and the destructor has
        // joined the thread and cleared SSH_AUTH_SOCK before the next one.
        FakeAgent fake(c.answer);
        strbuf *reply = ask(std::string(1, static_cast<char>(SSH2_AGENTC_REQUEST_IDENTITIES)));
        EXPECT_EQ(reply != nullptr, c.replied);
        if (reply) {
            EXPECT_EQ(std::string(reply->s, reply->len), c.answer);
            strbuf_free(reply);
        }
    }
}

#endif

}  // namespace
