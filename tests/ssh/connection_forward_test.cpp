// The connection layer's remote forwardings against a scripted server: requested at the start,
// cancelled by a new setting even while the server's reply is awaited, dropped when refused, and
// server opens only for the ports in force.
#include <gtest/gtest.h>

#include <string>

#include "ssh/ssh_msg.h"
#include "tests/ssh/userauth_harness.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"

namespace {

struct FwdConnHarness : UaHarness {
    void set(const std::vector<std::pair<std::string, std::string>> &fwds)
    {
        while (const char *k = conf_get_str_nth_subkey(conf, CONF_PortForwardings, 0)) {
            std::string key = k;
            conf_del_str_str(conf, CONF_PortForwardings, key.c_str());
        }
        for (auto &[k, v] : fwds)
            conf_set_str_str(conf, CONF_PortForwardings, k.c_str(), v.c_str());
        backend_reconfig(be, conf);
        pump();
    }
    // The next global request: "TYPE want-reply HOST:PORT".
    std::string global_request()
    {
        ClientPacket p = next();
        if (p.type != SSH2_MSG_GLOBAL_REQUEST)
            return "type " + std::to_string(p.type);
        BodyReader r{p.body};
        std::string type = r.str();
        bool want_reply = r.boolean();
        std::string host = r.str();
        uint32_t port = r.u32();
        EXPECT_TRUE(r.done());
        return type + (want_reply ? " reply " : " ") + host + ":" + std::to_string(port);
    }
    // A server's forwarded-tcpip open: the client's answer type.
    int forwarded_open(uint32_t port)
    {
        server_packet(SSH2_MSG_CHANNEL_OPEN, ua_str("forwarded-tcpip") + ua_u32(50) + ua_u32(1000) +
                                                 ua_u32(1000) + ua_str("localhost") + ua_u32(port) +
                                                 ua_str("10.9.8.7") + ua_u32(4000));
        return next().type;
    }
};

TEST(ConnectionForwarding, RemoteForwardingsFollowTheSettingAndTheReplies)
{
    FwdConnHarness h;
    // Before the session starts the setting is only kept.
    h.set({{"R9000", "127.0.0.1:22"}, {"R9001", "127.0.0.1:23"}});
    h.expect_none();
    h.success();
    EXPECT_EQ(h.global_request(), "tcpip-forward reply localhost:9000");
    EXPECT_EQ(h.global_request(), "tcpip-forward reply localhost:9001");
    EXPECT_EQ(h.next().type, SSH2_MSG_CHANNEL_OPEN);
    EXPECT_TRUE(h.lp.has("Requesting remote port 9000 forward to 127.0.0.1:22"));

    // 9000 goes while the server's reply to it is still awaited.
    h.set({{"R9001", "127.0.0.1:23"}});
    EXPECT_EQ(h.global_request(), "cancel-tcpip-forward localhost:9000");
    EXPECT_TRUE(h.lp.has("Cancelling remote port forwarding from 9000 to 127.0.0.1:22"));
    EXPECT_EQ(h.forwarded_open(9000), SSH2_MSG_CHANNEL_OPEN_FAILURE);
    h.server_packet(SSH2_MSG_REQUEST_SUCCESS, "");
    h.server_packet(SSH2_MSG_REQUEST_FAILURE, "");
    EXPECT_FALSE(h.lp.has_prefix("Remote port forwarding from 9000"));
    EXPECT_TRUE(h.lp.has("Remote port forwarding from 9001 refused"));
    EXPECT_EQ(h.forwarded_open(9001), SSH2_MSG_CHANNEL_OPEN_FAILURE);
    EXPECT_TRUE(h.lp.has("Rejected channel open: Remote port is not recognised"));

    // The refused one is gone from the manager too: the same setting asks for it again.
    h.lp.events.clear();
    h.set({{"R9001", "127.0.0.1:23"}});
    EXPECT_EQ(h.global_request(), "tcpip-forward reply localhost:9001");
    EXPECT_EQ(h.lp.events, std::vector<std::string>{"Requesting remote port 9001 forward to 127.0.0.1:23"});
    h.server_packet(SSH2_MSG_REQUEST_SUCCESS, "");
    EXPECT_TRUE(h.lp.has("Remote port forwarding from 9001 enabled"));
    EXPECT_TRUE(h.useat.fatal.empty());
}

}  // namespace
