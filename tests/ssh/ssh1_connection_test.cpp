// The SSH-1 connection layer and the main channel against a scripted server in memory, over the
// SSH-1 packet layer without a cipher: the request order, input chunks, the output throttle,
// the session's end, channels and their close handshake, remote forwardings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ssh/connection.h"
#include "ssh/ssh1_connection.h"
#include "ssh/ssh_msg.h"
#include "tests/ssh/ssh1_harness.h"
#include "utils/str.h"

namespace {

// The connection layer in place of login, with the protocol flags login gives it.
struct Ssh1ConnHarness : Ssh1Harness {
    // The connection layer is given this buffer's address, not a copy, so it has to stay valid
    // until the back end is gone.
    bufchain user_input;
    ConnectionLayer *cl = nullptr;

    // Starts the usual SSH-1 stack, builds a connection layer with the seat, interactor and log
    // context of the current base layer, and installs it as the new base. The constructor call
    // fills in cl, which the tests then use to call the layer directly.
    explicit Ssh1ConnHarness(bool tty = true) : Ssh1Harness(tty)
    {
        bufchain_init_empty(&user_input);
        Ssh *s = ssh();
        PacketProtocolLayer *old_base = *ssh_base_layer_slot(s);
        PacketProtocolLayer *conn = ssh1_connection_new(s, conf, &user_input, &cl);
        conn->seat = old_base->seat;
        conn->interactor = old_base->interactor;
        conn->logctx = old_base->logctx;
        ssh1_connection_set_flags(conn, 1, 0);
        ssh_install_base_layer(s, conn, cl);
        pump();
    }
    // Runs before the base destructor. The back end is freed while user_input still exists, and be
    // is set to null so that the base destructor does not free it a second time. Pending callbacks
    // run before the buffer is cleared.
    ~Ssh1ConnHarness()
    {
        if (be)
            backend_free(be);
        be = nullptr;
        run_all_callbacks();
        bufchain_clear(&user_input);
    }
    // Adding to the buffer is not enough: the layer is told through got_user_input, and the pump
    // then carries the resulting packets to the server's side.
    void type_in(const std::string &text)
    {
        bufchain_add(&user_input, text.data(), text.size());
        cl->vt->got_user_input(cl);
        pump();
    }
};

// A local end that records what reaches it.
struct TestChan {
    // The layer only sees this member; tc_of gets from it back to the whole record. It stays first
    // because the tests initialise it by position.
    Channel chan;
    std::string got;
    bool confirmed = false, failed = false, eof = false, freed = false;
    // Points to a bool outside the record and must be set before the layer can free the channel,
    // since the free hook writes through it without a null check.
    bool *freed_flag = nullptr;
    // What the send hook returns to the layer as the amount still waiting locally.
    size_t backlog = 0;
};
TestChan *tc_of(Channel *c)
{
    return VT_CONTAINER_OF(c, TestChan, chan);
}
// Hooks not assigned here stay null, so a test that takes the layer down a new path may have to
// add one. The free hook only sets a flag, because the tests keep their TestChan on the stack.
ChannelVtable test_chan_vt_make()
{
    ChannelVtable vt{};
    vt.free = [](Channel *c) { *tc_of(c)->freed_flag = true; };
    vt.open_confirmation = [](Channel *c) { tc_of(c)->confirmed = true; };
    vt.open_failed = [](Channel *c, const char *) { tc_of(c)->failed = true; };
    vt.send = [](Channel *c, bool, const void *d, size_t n) {
        tc_of(c)->got.append(static_cast<const char *>(d), n);
        return tc_of(c)->backlog;
    };
    vt.send_eof = [](Channel *c) { tc_of(c)->eof = true; };
    vt.set_input_wanted = [](Channel *, bool) {};
    vt.log_close_msg = [](Channel *) { return str_dup("Test channel closed"); };
    vt.want_close = chan_default_want_close;
    return vt;
}
const ChannelVtable test_chan_vt = test_chan_vt_make();

// Two requests go out but only one SUCCESS comes back, and it completes both: starting the shell
// has no reply of its own and merely waits its turn behind the pty request. A further reply
// therefore matches nothing and is fatal.
TEST(Ssh1Connection, ThePtyAnswerComesInOrderAndTheShellAtOnce)
{
    Ssh1ConnHarness h;
    run_all_callbacks();
    h.pump();
    ClientPacket pty = h.next();
    ASSERT_EQ(pty.type, SSH1_CMSG_REQUEST_PTY);
    BodyReader r{pty.body};
    // Reads past the leading string so that the next two numbers are the height and the width.
    r.str();
    // Each declarator is evaluated in full before the next, so the two reads happen in packet
    // order.
    int height = static_cast<int>(r.u32()), width = static_cast<int>(r.u32());
    EXPECT_EQ(height, conf_get_int(h.conf, CONF_TermHeight));
    EXPECT_EQ(width, conf_get_int(h.conf, CONF_TermWidth));
    EXPECT_EQ(h.next().type, SSH1_CMSG_EXEC_SHELL);
    // The shell is answered only behind the pty request.
    EXPECT_FALSE(h.lp.has("Started a shell/command"));
    h.server_packet(SSH1_SMSG_SUCCESS, "");
    EXPECT_TRUE(h.lp.has("Allocated pty"));
    EXPECT_TRUE(h.lp.has("Started a shell/command"));
    // Nothing is outstanding now.
    h.server_packet(SSH1_SMSG_FAILURE, "");
    ASSERT_EQ(h.useat.fatal.size(), 1u);
    EXPECT_EQ(h.useat.fatal[0], "Received SSH1_SMSG_FAILURE with no outstanding request");
}

// Without a tty there is no pty request, so the shell request is the first and only packet. 1300
// bytes of input then split into 512 + 512 + 276.
TEST(Ssh1Connection, InputGoesInChunksOf512AndTheSessionEndsAfterTheExitStatus)
{
    Ssh1ConnHarness h(false);
    run_all_callbacks();
    h.pump();
    EXPECT_EQ(h.types(), (std::vector<int>{SSH1_CMSG_EXEC_SHELL}));
    h.type_in(std::string(1300, 'x'));
    std::vector<uint32_t> sizes;
    // The loop also consumes the packet that ends it; here that is the -1 marker for nothing left,
    // so no real packet is lost.
    for (ClientPacket p = h.next(); p.type == SSH1_CMSG_STDIN_DATA; p = h.next())
        sizes.push_back(BodyReader{p.body}.u32());
    EXPECT_EQ(sizes, (std::vector<uint32_t>{512, 512, 276}));
    h.server_packet(SSH1_SMSG_STDOUT_DATA, ua_str("out"));
    h.server_packet(SSH1_SMSG_STDERR_DATA, ua_str("err"));
    EXPECT_EQ(h.useat.output, "out");
    EXPECT_EQ(h.useat.errout, "err");
    h.server_packet(SSH1_SMSG_EXITSTATUS, ua_u32(5));
    EXPECT_TRUE(h.lp.has("Server sent command exit status 5"));
    EXPECT_EQ(h.types(), (std::vector<int>{SSH1_CMSG_EXIT_CONFIRMATION}));
    EXPECT_EQ(backend_exitcode(h.be), 5);
}

TEST(Ssh1Connection, OutputBeyond32768HoldsTheInputUntilTheBacklogFalls)
{
    const struct {
        size_t backlog;
        bool frozen;
    } cases[] = {{32768, false}, {32769, true}};
    for (auto &c : cases) {
        Ssh1ConnHarness h(false);
        run_all_callbacks();
        // Set before the data packet, because the layer decides whether to freeze while it handles
        // that packet.
        h.useat.backlog = c.backlog;
        h.server_packet(SSH1_SMSG_STDOUT_DATA, ua_str("x"));
        EXPECT_EQ(h.frozen(), c.frozen) << c.backlog;
        h.cl->vt->stdout_unthrottle(h.cl, 32768);
        EXPECT_EQ(h.frozen(), c.frozen) << c.backlog;  // resumes only below 32,768
        h.cl->vt->stdout_unthrottle(h.cl, 32767);
        EXPECT_FALSE(h.frozen()) << c.backlog;
    }
}

// The channel is freed only once CLOSE and CLOSE_CONFIRMATION have each gone both ways. Either
// side's CLOSE ends just its own direction, so data from the server is still delivered after ours.
TEST(Ssh1Connection, AChannelOpenedByUsClosesByTheFourFlagHandshake)
{
    Ssh1ConnHarness h(false);
    run_all_callbacks();
    // Drops the start-up packets so that the next one read is the port open.
    h.types();
    bool freed = false;
    TestChan tc{{&test_chan_vt, 0}};
    tc.freed_flag = &freed;
    SshChannel *sc = h.cl->vt->open_for_forwarding(h.cl, "dest.example", 80, "test", nullptr,
                                                   &tc.chan);
    h.pump();
    ClientPacket open = h.next();
    ASSERT_EQ(open.type, SSH1_MSG_PORT_OPEN);
    BodyReader r{open.body};
    uint32_t localid = r.u32();
    EXPECT_EQ(r.str(), "dest.example");
    EXPECT_EQ(r.u32(), 80u);
    EXPECT_TRUE(r.done());
    // An EOF before the confirmation waits for it.
    sc->vt->write_eof(sc);
    h.pump();
    EXPECT_EQ(h.next().type, -1);
    // The body holds our channel number, then the server's. From here the client's messages carry
    // 77 and the server's carry localid.
    h.server_packet(SSH1_MSG_CHANNEL_OPEN_CONFIRMATION, ua_u32(localid) + ua_u32(77));
    EXPECT_TRUE(tc.confirmed);
    ClientPacket close = h.next();
    EXPECT_EQ(close.type, SSH1_MSG_CHANNEL_CLOSE);
    EXPECT_EQ(BodyReader{close.body}.u32(), 77u);
    h.server_packet(SSH1_MSG_CHANNEL_DATA, ua_u32(localid) + ua_str("late"));
    EXPECT_EQ(tc.got, "late");
    h.server_packet(SSH1_MSG_CHANNEL_CLOSE, ua_u32(localid));
    EXPECT_TRUE(tc.eof);
    EXPECT_EQ(h.next().type, SSH1_MSG_CHANNEL_CLOSE_CONFIRMATION);
    EXPECT_FALSE(freed);
    h.server_packet(SSH1_MSG_CHANNEL_CLOSE_CONFIRMATION, ua_u32(localid));
    EXPECT_TRUE(freed);
    EXPECT_TRUE(h.lp.has("Test channel closed"));
    EXPECT_TRUE(h.useat.fatal.empty());
}

// Each case opens one channel, which gets number 256 as the first in a fresh harness, and sends a
// message its state forbids. The messages are compared exactly, including the newline that ends
// the first one.
TEST(Ssh1Connection, ChannelMessagesTheStateDoesNotAllowEndTheConnection)
{
    const struct {
        int type;
        std::string rest;  // after the channel number
        bool confirm_first;
        std::string want;
    } cases[] = {
        {SSH1_MSG_CHANNEL_CLOSE_CONFIRMATION, "", true,
         "Received CHANNEL_CLOSE_CONFIRMATION for channel 256 for which we never sent "
         "CHANNEL_CLOSE\n"},
        {SSH1_MSG_CHANNEL_DATA, ua_str("x"), false,
         "Received SSH1_MSG_CHANNEL_DATA for half-open channel 256"},
        {SSH1_MSG_CHANNEL_OPEN_CONFIRMATION, ua_u32(9), true,
         "Received SSH1_MSG_CHANNEL_OPEN_CONFIRMATION for open channel 256"},
    };
    for (auto &c : cases) {
        Ssh1ConnHarness h(false);
        run_all_callbacks();
        bool freed = false;
        TestChan tc{{&test_chan_vt, 0}};
        tc.freed_flag = &freed;
        h.cl->vt->open_for_forwarding(h.cl, "d", 1, "test", nullptr, &tc.chan);
        h.pump();
        // Takes the channel from half-open to open before the message under test.
        if (c.confirm_first)
            h.server_packet(SSH1_MSG_CHANNEL_OPEN_CONFIRMATION, ua_u32(256) + ua_u32(9));
        h.server_packet(c.type, ua_u32(256) + c.rest);
        ASSERT_EQ(h.useat.fatal.size(), 1u) << c.type;
        EXPECT_EQ(h.useat.fatal[0], c.want);
    }
    Ssh1ConnHarness h(false);
    h.server_packet(SSH1_MSG_CHANNEL_CLOSE, ua_u32(300));
    ASSERT_EQ(h.useat.fatal.size(), 1u);
    EXPECT_EQ(h.useat.fatal[0], "Received SSH1_MSG_CHANNEL_CLOSE for nonexistent channel 300");
}

// The numbers 4, 5 and 6 are the server's own channel numbers. Each refusal must carry the number
// from its open, in order, and the connection must survive.
TEST(Ssh1Connection, ServerOpensWithoutALocalEndAreRefused)
{
    Ssh1ConnHarness h(false);
    run_all_callbacks();
    h.types();
    h.server_packet(SSH1_SMSG_X11_OPEN, ua_u32(4));
    EXPECT_TRUE(h.lp.has("Rejected X11 connect request"));
    h.server_packet(SSH1_MSG_PORT_OPEN, ua_u32(5) + ua_str("somewhere") + ua_u32(22));
    EXPECT_TRUE(h.lp.has("Rejected remote port open request for somewhere:22"));
    h.server_packet(SSH1_SMSG_AGENT_OPEN, ua_u32(6));
    std::vector<uint32_t> refused;
    for (ClientPacket p = h.next(); p.type != -1; p = h.next()) {
        EXPECT_EQ(p.type, SSH1_MSG_CHANNEL_OPEN_FAILURE);
        refused.push_back(BodyReader{p.body}.u32());
    }
    EXPECT_EQ(refused, (std::vector<uint32_t>{4, 5, 6}));
    EXPECT_TRUE(h.useat.fatal.empty());
}

// A removed remote forwarding no longer takes the server's opens, and a reply that comes
// after the removal finds the record still there to free.
TEST(Ssh1Connection, ARemovedRemoteForwardingRefusesOpensAndOutlivesItsReply)
{
    for (bool success : {true, false}) {
        Ssh1ConnHarness h(false);
        run_all_callbacks();
        h.types();
        RemoteForward *rpf = h.cl->vt->rportfwd_alloc(h.cl, "", 8022, "inner", 22, 0,
                                                      "8022 -> inner:22", nullptr, nullptr);
        ASSERT_NE(rpf, nullptr);
        // The listening port differs but the destination is the same. A server's PORT_OPEN names
        // only the destination, so two forwardings to inner:22 could not be told apart, and the
        // second is turned down.
        EXPECT_EQ(h.cl->vt->rportfwd_alloc(h.cl, "", 8023, "inner", 22, 0, "dup", nullptr,
                                           nullptr),
                  nullptr);
        h.pump();
        ClientPacket req = h.next();
        ASSERT_EQ(req.type, SSH1_CMSG_PORT_FORWARD_REQUEST);
        BodyReader r{req.body};
        EXPECT_EQ(r.u32(), 8022u);
        EXPECT_EQ(r.str(), "inner");
        EXPECT_EQ(r.u32(), 22u);
        EXPECT_TRUE(r.done());
        // Accepted although the forwarding request has not been answered yet.
        h.server_packet(SSH1_MSG_PORT_OPEN, ua_u32(3) + ua_str("inner") + ua_u32(22));
        EXPECT_TRUE(h.lp.has("Received remote port open request for inner:22"));
        // Removed while its request is still outstanding, so the reply sent next arrives for a
        // forwarding that is no longer in use.
        h.cl->vt->rportfwd_remove(h.cl, rpf);
        h.server_packet(success ? SSH1_SMSG_SUCCESS : SSH1_SMSG_FAILURE, "");
        h.server_packet(SSH1_MSG_PORT_OPEN, ua_u32(4) + ua_str("inner") + ua_u32(22));
        EXPECT_TRUE(h.lp.has("Rejected remote port open request for inner:22"));
        EXPECT_FALSE(h.lp.has("Remote port forwarding from 8022 -> inner:22 enabled"));
        EXPECT_TRUE(h.useat.fatal.empty());
    }
}

}  // namespace
