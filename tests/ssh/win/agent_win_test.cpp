// The agent client under Wine against the Mavrent stand-in, in pipe mode and in window mode,
// relaying to Debian's ssh-agent (started by tests/ssh/agent-peers.sh), and its fault modes.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/ec_keys.h"
#include "crypto/ssh_key.h"
#include "proxy/network.h"
#include "ssh/agent.h"
#include "tests/common/missing.h"
#include "tests/ssh/win/mavrent_run.h"
#include "tests/ssh/win/peer_path.h"
#include "utils/base64.h"
#include "utils/callback.h"
#include "utils/handlewait.h"
#include "utils/marshal.h"
#include "utils/strbuf.h"
#include "windows/agent_win.h"
#include "windows/handle_io.h"

namespace {

// Both variables are needed. read_pub_blob uses VT_AGENT_DIR without checking it, so a test has to
// ask here first.
bool have_relay()
{
    return std::getenv("VT_AGENT_RELAY") && std::getenv("VT_AGENT_DIR");
}

std::string read_pub_blob(const std::string &name)
{
    // Wine maps drive Z: to the Unix root, so the Unix path in VT_AGENT_DIR opens behind that
    // prefix. The second word of the file is the base64 key blob, the part that gets decoded.
    std::ifstream f("Z:" + std::string(std::getenv("VT_AGENT_DIR")) + "/" + name + ".pub");
    std::string alg, b64;
    f >> alg >> b64;
    strbuf *blob = base64_decode_strbuf(ptrlen_of(b64.c_str()));
    std::string s(blob->s, blob->len);
    strbuf_free(blob);
    return s;
}

strbuf *request(const std::string &body)
{
    // The length prefix is not filled in yet. agent_query takes the buffer like this, but raw
    // stream use needs strbuf_finish_length_prefix first, as in StreamToThePipe. The caller frees
    // it.
    strbuf *req = strbuf_new_length_prefixed();
    put_data(req, body.data(), body.size());
    return req;
}

strbuf *ask(const std::string &body)
{
    strbuf *req = request(body);
    strbuf *reply = nullptr;
    // Without a callback the query is synchronous and leaves no pending query behind. The reply
    // stays null when the agent gives none; otherwise the caller has to free it.
    EXPECT_EQ(agent_query(req, &reply, nullptr, nullptr), nullptr);
    strbuf_free(req);
    return reply;
}

const std::string identities(1, static_cast<char>(SSH2_AGENTC_REQUEST_IDENTITIES));

std::vector<std::string> identity_blobs(strbuf *reply)
{
    std::vector<std::string> blobs;
    ByteSource src = byte_source_of(ptrlen_of(reply));
    get_uint32(&src);
    if (get_byte(&src) != SSH2_AGENT_IDENTITIES_ANSWER)
        return blobs;
    // The count comes from the agent, so get_err also ends the loop if the reply runs out before n
    // entries have been read.
    uint32_t n = get_uint32(&src);
    for (uint32_t i = 0; i < n && !get_err(&src); i++) {
        ptrlen b = get_string(&src);
        get_string(&src);
        blobs.emplace_back(static_cast<const char *>(b.ptr), b.len);
    }
    EXPECT_EQ(get_avail(&src), 0u);
    return blobs;
}

// Ed25519 signature by the agent, checked with our own verifier.
void expect_signature(const std::string &blob)
{
    const std::string data = "data to be signed";
    strbuf *body = strbuf_new();
    put_byte(body, SSH2_AGENTC_SIGN_REQUEST);
    put_string(body, blob.data(), blob.size());
    put_string(body, data.data(), data.size());
    put_uint32(body, 0);
    strbuf *reply = ask(std::string(body->s, body->len));
    strbuf_free(body);
    ASSERT_NE(reply, nullptr);
    ByteSource src = byte_source_of(ptrlen_of(reply));
    get_uint32(&src);
    EXPECT_EQ(get_byte(&src), SSH2_AGENT_SIGN_RESPONSE);
    // sig points into reply, which is why reply is freed after the verification.
    ptrlen sig = get_string(&src);
    ssh_key *key = ssh_key_new_pub(&ssh_ed25519, ptrlen_make(blob.data(), blob.size()));
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(ssh_key_verify(key, sig, ptrlen_make(data.data(), data.size())));
    ssh_key_free(key);
    strbuf_free(reply);
}

// Runs handle waits and callbacks until done or ms pass.
void pump_until(const bool &done, DWORD ms)
{
    // Unsigned subtraction keeps the elapsed time right when the tick count wraps: from 0xFFFFFF00
    // to 0x00000100 is 0x200, or 512 ms.
    DWORD start = GetTickCount();
    while (!done && GetTickCount() - start < ms) {
        HandleWaitList *list = get_handle_wait_list();
        // Returns after 50 ms at the latest, so that done and the time limit are looked at again.
        // A result below nhandles names a signalled handle; nhandles itself means waiting
        // messages, and a timeout gives a larger value.
        DWORD r = MsgWaitForMultipleObjects(static_cast<DWORD>(list->hwl.nhandles),
                                            list->hwl.handles, FALSE, 50, QS_ALLINPUT);
        if (r < WAIT_OBJECT_0 + static_cast<DWORD>(list->hwl.nhandles))
            handle_wait_activate(list, static_cast<int>(r - WAIT_OBJECT_0));
        free_handle_wait_list(list);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
        while (run_toplevel_callback()) {
        }
    }
}

// The query holds this object's address as its context, so the object must stay in place until the
// answer has come or the query is cancelled. Freeing reply is left to the test.
struct AsyncAnswer {
    bool called = false;
    strbuf *reply = nullptr;
    static void done(void *ctx, strbuf *reply)
    {
        auto *a = static_cast<AsyncAnswer *>(ctx);
        a->called = true;
        a->reply = reply;
    }
    // Asks for the identities with a callback; the pending query (none: answered at once).
    AgentPendingQuery *ask_identities()
    {
        strbuf *req = request(identities);
        strbuf *now = nullptr;
        AgentPendingQuery *q = agent_query(req, &now, done, this);
        strbuf_free(req);
        EXPECT_EQ(now, nullptr);
        return q;
    }
};

TEST(AgentWin, NoAgent)
{
    EXPECT_FALSE(agent_exists());
    EXPECT_EQ(ask(identities), nullptr);
}

TEST(AgentWin, RealAgentThroughPipeAndWindow)
{
    if (!have_relay())
        VT_MISSING("ssh-agent and socat behind tests/ssh/agent-peers.sh");
    std::string ed = read_pub_blob("ed"), rsa = read_pub_blob("rsa");
    for (const char *mode : {"pipe", "window"}) {
        SCOPED_TRACE(mode);
        MavrentStandin agent(mode);
        ASSERT_TRUE(agent.started);
        ASSERT_TRUE(agent_exists());
        strbuf *reply = ask(identities);
        ASSERT_NE(reply, nullptr);
        // The order counts as well as the content: the Ed25519 key has to come before the RSA one.
        EXPECT_EQ(identity_blobs(reply), (std::vector<std::string>{ed, rsa}));
        strbuf_free(reply);
        expect_signature(ed);
    }
}

TEST(AgentWin, AsynchronousPipeQueryAndCancel)
{
    if (!have_relay())
        VT_MISSING("ssh-agent and socat behind tests/ssh/agent-peers.sh");
    // Taken before the first query, so the comparison at the end shows whether the finished and
    // the cancelled query both gave back their handles.
    int live = handle_io_live_count();
    {
        MavrentStandin agent("pipe");
        ASSERT_TRUE(agent.started);
        AsyncAnswer a;
        ASSERT_NE(a.ask_identities(), nullptr);
        pump_until(a.called, 10000);
        ASSERT_TRUE(a.called);
        ASSERT_NE(a.reply, nullptr);
        EXPECT_EQ(identity_blobs(a.reply).size(), 2u);
        strbuf_free(a.reply);
    }
    {
        MavrentStandin agent("pipe", "slow:3000");
        ASSERT_TRUE(agent.started);
        AsyncAnswer a;
        AgentPendingQuery *q = a.ask_identities();
        ASSERT_NE(q, nullptr);
        pump_until(a.called, 300);
        // From here on done must not run: it would write into a, which goes out of scope with this
        // block. The pumping that follows gives a late call the chance to show itself.
        agent_query_cancel(q);
        pump_until(a.called, 500);
        EXPECT_FALSE(a.called);
    }
    bool never = false;
    // never stays false, so each call pumps for its full 100 ms and the count gets about five
    // seconds to return to its starting value.
    for (int i = 0; i < 50 && handle_io_live_count() != live; i++)
        pump_until(never, 100);
    EXPECT_EQ(handle_io_live_count(), live);
}

TEST(AgentWin, FaultModes)
{
    if (!have_relay())
        VT_MISSING("ssh-agent and socat behind tests/ssh/agent-peers.sh");
    // The modes draw the limit differently. In window mode the 4-byte prefix counts, so 262140 + 4
    // = 262144 passes and 262141 fails; in pipe mode the body alone counts, so 262144 passes,
    // 262148 bytes in all, and 262145 fails. A zero length is refused by the window but yields the
    // bare prefix through the pipe.
    struct {
        const char *mode, *fault;
        // 1 is a marker and not a size: a genuine answer is expected, and its two identities are
        // counted instead.
        size_t reply_size;  // 0: no reply
    } cases[] = {
        {"pipe", "silent", 0},
        {"window", "silent", 0},
        {"window", "length:0", 0},
        {"window", "length:262140", 262144},
        {"window", "length:262141", 0},
        {"pipe", "length:0", 4},
        {"pipe", "length:262144", 262148},
        {"pipe", "length:262145", 0},
        {"pipe", "slow:1500", 1},
        {"window", "slow:1500", 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.fault);
        MavrentStandin agent(c.mode, c.fault);
        ASSERT_TRUE(agent.started);
        strbuf *reply = ask(identities);
        if (c.reply_size == 0) {
            EXPECT_EQ(reply, nullptr);
        } else {
            ASSERT_NE(reply, nullptr);
            if (c.reply_size > 1)
                EXPECT_EQ(reply->len, c.reply_size);
            else
                EXPECT_EQ(identity_blobs(reply).size(), 2u);
        }
        if (reply)
            strbuf_free(reply);
    }
}

// Declared ahead because StreamPlug points to the table, while the table's lambdas need the
// complete StreamPlug.
extern const PlugVtable stream_plug_vt;
struct StreamPlug {
    // Has to stay the first member, since the callbacks cast the Plug pointer they get straight to
    // StreamPlug.
    Plug plug{&stream_plug_vt};
    std::string got;
    bool closed = false;
    // Both answers are in when the bytes are twice the first message.
    bool two_messages() const
    {
        if (got.size() < 4)
            return false;
        ByteSource src = byte_source_of(ptrlen_make(got.data(), 4));
        // Relies on both answers being equally long: a first length field of 100 calls for 2 * (4
        // + 100) = 208 bytes.
        return got.size() >= 2 * (4 + size_t{get_uint32(&src)});
    }
};
const PlugVtable stream_plug_vt = {
    .log = [](Plug *, Socket *, int, SockAddr *, int, const char *, int) {},
    .closing = [](Plug *p, int, const char *) { reinterpret_cast<StreamPlug *>(p)->closed = true; },
    .receive = [](Plug *p, int, const char *data, size_t len) {
        reinterpret_cast<StreamPlug *>(p)->got.append(data, len);
    },
    .sent = [](Plug *, size_t) {},
    .accepting = nullptr,
};

// The agent's pipe as a byte stream: two requests back to back, two answers in order.
TEST(AgentWin, StreamToThePipe)
{
    if (!have_relay())
        VT_MISSING("ssh-agent and socat behind tests/ssh/agent-peers.sh");
    {
        StreamPlug p;
        // With no agent running, the connect still returns a socket that carries the error, and it
        // has to be closed like a working one.
        Socket *s = agent_stream_connect(&p.plug);
        ASSERT_NE(sk_socket_error(s), nullptr);
        EXPECT_EQ(std::string(sk_socket_error(s)).rfind("Unable to open named pipe '\\\\.\\pipe\\mavrent.", 0), 0u)
            << sk_socket_error(s);
        sk_close(s);
    }
    MavrentStandin agent("pipe");
    ASSERT_TRUE(agent.started);
    StreamPlug p;
    Socket *s = agent_stream_connect(&p.plug);
    ASSERT_EQ(sk_socket_error(s), nullptr);
    strbuf *req = request(identities);
    strbuf_finish_length_prefix(req);
    std::string two = std::string(req->s, req->len) + std::string(req->s, req->len);
    strbuf_free(req);
    sk_write(s, two.data(), two.size());
    bool done = false;
    for (DWORD start = GetTickCount(); !done && GetTickCount() - start < 10000;) {
        // No callback changes done here, so each call pumps for a full 50 ms before the received
        // bytes are measured again.
        pump_until(done, 50);
        done = p.two_messages();
    }
    ASSERT_TRUE(done) << p.got.size();
    size_t half = p.got.size() / 2;
    EXPECT_EQ(p.got.substr(0, half), p.got.substr(half));
    strbuf *one = strbuf_from_ptrlen(ptrlen_make(p.got.data(), half));
    EXPECT_EQ(identity_blobs(one).size(), 2u);
    strbuf_free(one);
    sk_close(s);
    bool never = false;
    pump_until(never, 200);
}

bool not_ours(HWND)
{
    return false;
}

TEST(AgentWin, WindowOfAnotherUserGetsNothing)
{
    if (!have_relay())
        VT_MISSING("ssh-agent and socat behind tests/ssh/agent-peers.sh");
    MavrentStandin agent("window");
    ASSERT_TRUE(agent.started);
    // The replacement stays in force until it is reset, so the null below also matters to later
    // tests. The check in between is an EXPECT, which carries on after a failure, so the reset is
    // still reached.
    agent_set_window_owner_check(not_ours);
    EXPECT_EQ(ask(identities), nullptr);
    agent_set_window_owner_check(nullptr);
    strbuf *reply = ask(identities);
    EXPECT_NE(reply, nullptr);
    if (reply)
        strbuf_free(reply);
}

}  // namespace
