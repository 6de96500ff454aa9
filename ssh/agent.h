// The agent client: requests to the external agent Mavrent, through its named pipe or its
// window, and a byte stream to its pipe. Messages are framed as uint32 length, then type and body.
#pragma once

#include <cstddef>
#include <cstdint>

struct Channel;
struct Plug;
struct SshChannel;
struct Socket;
struct strbuf;

// The largest agent message, the size of the window's shared block, and the largest length a
// pipe reply may announce after its prefix.
constexpr size_t AGENT_MAX_MSGLEN = 262144;
// The largest length a reply in the window's shared block may announce after its prefix.
constexpr size_t AGENT_BLOCK_REPLY_MAX = 262140;
// The largest length a forwarded request may announce after its prefix.
constexpr size_t AGENT_FORWARD_REQUEST_MAX = 262140;

enum : unsigned char {
    SSH_AGENT_FAILURE = 5,
    SSH_AGENT_SUCCESS = 6,
    SSH2_AGENTC_REQUEST_IDENTITIES = 11,
    SSH2_AGENT_IDENTITIES_ANSWER = 12,
    SSH2_AGENTC_SIGN_REQUEST = 13,
    SSH2_AGENT_SIGN_RESPONSE = 14,
};

struct AgentPendingQuery;

// A reply is the whole message, length prefix included, in a secret buffer that the receiver
// frees; null when the agent did not answer.
using AgentQueryCallback = void (*)(void *ctx, strbuf *reply);

bool agent_exists();
// request was made by strbuf_new_length_prefixed; its prefix is filled here and the caller keeps
// it. The result is null when the answer (or its absence) is in *reply at once; with a callback
// it may instead be a pending query that later calls callback and leaves *reply alone.
AgentPendingQuery *agent_query(strbuf *request, strbuf **reply, AgentQueryCallback callback,
                               void *ctx);
// The callback is not called.
void agent_query_cancel(AgentPendingQuery *q);
// The agent's pipe as a byte stream; on failure an error socket with the reason.
Socket *agent_stream_connect(Plug *plug);

// The local end of a forwarded agent channel that passes its messages to agent_query one at a
// time.
Channel *agentf_channel_new(SshChannel *sc);

// Gathering a reply read in pieces: data is taken up to the end of one message.
enum AgentReplyState {
    AGENT_REPLY_MORE,   // incomplete: feed more
    AGENT_REPLY_DONE,   // buf holds the whole message
    AGENT_REPLY_TOO_LONG,
};
// Appends from data to buf, which holds what came before; *used is what was taken.
AgentReplyState agent_reply_gather(strbuf *buf, const void *data, size_t len, size_t *used);
// The reply in a shared block of AGENT_MAX_MSGLEN bytes: its whole size (prefix included), or 0
// when the announced length is 0 or above AGENT_BLOCK_REPLY_MAX.
size_t agent_block_reply_size(const unsigned char *block);
