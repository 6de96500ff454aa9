// The message-based forwarded agent channel, with Debian's ssh-agent as the agent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ssh/agent.h"
#include "ssh/connection.h"
#include "tests/common/missing.h"
#include "tests/ssh/scripted_channel.h"

#if !defined(_WIN32)
#include "tests/ssh/real_agent.h"

namespace {

// Drives a forwarded agent channel through a scripted SSH channel and checks the bytes it writes
// back and its end of file. Requests are built as a four-byte big-endian length plus a body and
// handed to the channel's send; the collected output is then cut back into whole messages. The key
// listings come from a started RealAgent, while the last case points SSH_AUTH_SOCK at a missing
// path. The fixture gives each test a fresh channel.
std::string frame(uint32_t len, const std::string &body)
{
    std::string s;
    // len is taken as given and not checked against body, so a test can announce bytes that never
    // come. 262141 becomes 00 03 FF FD.
    for (int shift = 24; shift >= 0; shift -= 8)
        s.push_back(static_cast<char>((len >> shift) & 0xFF));
    return s + body;
}

const std::string list_request = frame(1, std::string(1, static_cast<char>(SSH2_AGENTC_REQUEST_IDENTITIES)));
const std::string failure = frame(1, std::string(1, static_cast<char>(SSH_AGENT_FAILURE)));

// The messages of a stream, each whole with its prefix; a partial tail is left in rest.
std::vector<std::string> messages(const std::string &stream, std::string *rest = nullptr)
{
    std::vector<std::string> out;
    size_t at = 0;
    // at grows only by messages found whole, so it never passes stream.size() and the unsigned
    // subtraction cannot wrap.
    while (stream.size() - at >= 4) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(stream.data()) + at;
        size_t len = size_t{p[0]} << 24 | size_t{p[1]} << 16 | size_t{p[2]} << 8 | p[3];
        if (stream.size() - at - 4 < len)
            break;
        out.push_back(stream.substr(at, 4 + len));
        at += 4 + len;
    }
    if (rest)
        *rest = stream.substr(at);
    return out;
}

// An identities answer listing two keys.
bool lists_two_keys(const std::string &msg)
{
    // The type is at offset 4 and the key count at 5 to 8. The explicit length 4 keeps the zero
    // bytes, at which a plain C string would end.
    return msg.size() > 9 && msg[4] == SSH2_AGENT_IDENTITIES_ANSWER && msg.substr(5, 4) == std::string("\0\0\0\2", 4);
}

struct AgentChannel : ::testing::Test {
    ScriptedChannel sc;
    void SetUp() override
    {
        sc.sc.vt = &scripted_channel_vt;
        sc.chan = agentf_channel_new(&sc.sc);
    }
    // Frees whatever sc.chan holds at the end, so a test that replaces the channel must free the
    // old one itself.
    void TearDown() override { sc.chan->vt->free(sc.chan); }
    size_t send(const std::string &bytes) { return sc.chan->vt->send(sc.chan, false, bytes.data(), bytes.size()); }
};

TEST_F(AgentChannel, RequestsBackToBackAndInPiecesAnsweredInOrder)
{
    RealAgent agent;
    if (!agent.start())
        VT_MISSING("ssh-agent, ssh-add and ssh-keygen (openssh-client)");
    // Two whole requests and the first byte of a third in one write, the rest a byte at a time.
    EXPECT_EQ(send(list_request + list_request + list_request.substr(0, 1)), 0u);
    ASSERT_EQ(messages(sc.out).size(), 2u);
    for (char b : list_request.substr(1))
        EXPECT_EQ(send(std::string(1, b)), 0u);
    std::string rest;
    std::vector<std::string> replies = messages(sc.out, &rest);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(rest, "");
    for (const std::string &r : replies)
        EXPECT_TRUE(lists_two_keys(r));
    EXPECT_EQ(sc.eofs, 0);
    // Held while input is not wanted; EOF follows the last answer.
    sc.chan->vt->set_input_wanted(sc.chan, false);
    send(list_request);
    sc.chan->vt->send_eof(sc.chan);
    EXPECT_EQ(messages(sc.out).size(), 3u);
    EXPECT_EQ(sc.eofs, 0);
    // This call itself must answer the held request and then send the EOF, as nothing runs between
    // it and the checks.
    sc.chan->vt->set_input_wanted(sc.chan, true);
    EXPECT_EQ(messages(sc.out).size(), 4u);
    EXPECT_EQ(sc.eofs, 1);
}

TEST_F(AgentChannel, OversizedRequestGetsFailureAndEofThenInputIsDropped)
{
    RealAgent agent;
    if (!agent.start())
        VT_MISSING("ssh-agent, ssh-add and ssh-keygen (openssh-client)");
    // 262140 is the largest length taken: it waits for its body.
    EXPECT_EQ(send(frame(262140, "")), 0u);
    EXPECT_EQ(sc.out, "");
    // The old channel still expects 262140 bytes and would take the next request as part of that
    // body.
    sc.chan->vt->free(sc.chan);
    sc.chan = agentf_channel_new(&sc.sc);

    // Only one byte of the second body is sent, so the refusal rests on the announced length
    // alone.
    send(list_request + frame(262141, "x"));
    ASSERT_EQ(messages(sc.out).size(), 2u);
    EXPECT_TRUE(lists_two_keys(messages(sc.out)[0]));
    EXPECT_EQ(messages(sc.out)[1], failure);
    EXPECT_EQ(sc.eofs, 1);
    std::string before = sc.out;
    EXPECT_EQ(send(list_request), 0u);
    sc.chan->vt->send_eof(sc.chan);
    sc.chan->vt->set_input_wanted(sc.chan, true);
    EXPECT_EQ(sc.out, before);
    EXPECT_EQ(sc.eofs, 1);
}

TEST_F(AgentChannel, EmptyMessageGetsFailureWithoutAskingTheAgent)
{
    RealAgent agent;
    if (!agent.start())
        VT_MISSING("ssh-agent, ssh-add and ssh-keygen (openssh-client)");
    send(frame(0, "") + list_request);
    std::vector<std::string> replies = messages(sc.out);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], failure);
    EXPECT_TRUE(lists_two_keys(replies[1]));
    EXPECT_EQ(sc.eofs, 0);
}

TEST_F(AgentChannel, NoAgentAnswersFailure)
{
    const char *old = std::getenv("SSH_AUTH_SOCK");
    // Copied, because setenv may invalidate the pointer getenv returned.
    std::string saved = old ? old : "";
    setenv("SSH_AUTH_SOCK", "/nonexistent/agent.sock", 1);
    send(list_request + list_request);
    EXPECT_EQ(sc.out, failure + failure);
    if (old)
        setenv("SSH_AUTH_SOCK", saved.c_str(), 1);
    else
        unsetenv("SSH_AUTH_SOCK");
}

}  // namespace

#endif
