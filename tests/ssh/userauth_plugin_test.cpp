// User authentication with the authentication plug-in: the user name it sets, and a
// keyboard-interactive attempt it drives with prompts of its own, then one it declines. The
// plug-in is the scripted stand-in, started as a real process.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <string>

#include "tests/ssh/userauth_harness.h"

namespace {

const std::string script_dir = std::string(VT_TEST_DATA_DIR) + "/ssh/authplugin/";
const std::string standin = std::string(VT_TEST_DATA_DIR) + "/../ssh/fixtures/authplugin.py";

// The body has three empty strings, a count of one, then the prompt with its echo flag off.
std::string info_request(const std::string &prompt)
{
    return ua_str("") + ua_str("") + ua_str("") + ua_u32(1) + ua_str(prompt) + ua_bool(false);
}

TEST(UserauthPlugin, PluginDrivesOneAttemptAndDeclinesTheNext)
{
    // One set is used per prompt dialogue, in order: the first two answer the plug-in's own
    // dialogues, with one prompt and then two, and "pw3" answers the server in the second attempt.
    Answers a{{{"answer1"}, {"answer1", "answer2"}, {"pw3"}}};
    UaOptions o;
    o.auth_plugin = "python3 " + standin + " " + script_dir + "drive_ki.script";
    o.answers = &a;
    UaHarness h(o);
    ASSERT_TRUE(h.pump_until([&] { return h.lp.has("Authentication plugin set username 'vtplug'"); }))
        << h.err();
    // The name comes from the plug-in here, so the expected name must be changed before the "none"
    // request is checked.
    h.username_seen = "vtplug";
    h.expect_none();
    h.failure("keyboard-interactive");
    ASSERT_TRUE(h.pump_until(
        [&] { return h.lp.has("Authentication plugin agreed to help with keyboard-interactive"); }));
    BodyReader r;
    ClientPacket req = h.next();
    EXPECT_EQ(req.type, SSH2_MSG_USERAUTH_REQUEST);
    h.server_packet(SSH2_MSG_USERAUTH_INFO_REQUEST, info_request("Password: "));
    ClientPacket resp;
    // The reply waits on a separate process. A type of -1 means no packet yet, so the loop keeps
    // polling and leaves the first real packet in resp.
    ASSERT_TRUE(h.pump_until([&] { return (resp = h.next()).type != -1; })) << h.err();
    EXPECT_EQ(resp.type, SSH2_MSG_USERAUTH_INFO_RESPONSE);
    // The server receives the plug-in's answer. What the user typed, "answer1" and "answer2", goes
    // to the plug-in only.
    EXPECT_EQ(resp.body, ua_u32(1) + ua_str("plugin-password"));
    ASSERT_EQ(a.seen.size(), 2u);
    EXPECT_EQ(a.seen[0].name, "| Helper");
    // Prompts from the plug-in are not the main login prompt, unlike the server's own prompt,
    // which is checked as seen[2] below.
    EXPECT_FALSE(a.seen[0].main_login);
    EXPECT_EQ(a.seen[1].name, "Communication with authentication plugin");
    EXPECT_TRUE(h.err().find("Keyboard-interactive authentication prompts from plugin:") !=
                std::string::npos);
    h.failure("keyboard-interactive");
    EXPECT_TRUE(h.err().find("End of keyboard-interactive prompts from plugin") !=
                std::string::npos);
    // The next attempt: the plug-in declines and the server's prompt reaches the user.
    ClientPacket again;
    ASSERT_TRUE(h.pump_until([&] { return (again = h.next()).type != -1; })) << h.err();
    EXPECT_EQ(again.type, SSH2_MSG_USERAUTH_REQUEST);
    ASSERT_TRUE(h.pump_until(
        [&] { return h.lp.has("Authentication plugin declined to help with keyboard-interactive"); }))
        << h.err();
    h.server_packet(SSH2_MSG_USERAUTH_INFO_REQUEST, info_request("Password: "));
    ClientPacket last;
    ASSERT_TRUE(h.pump_until([&] { return (last = h.next()).type != -1; }));
    EXPECT_EQ(last.body, ua_u32(1) + ua_str("pw3"));
    // Two dialogues had been seen after the first attempt, so index 2 is the one the server's
    // request caused.
    EXPECT_TRUE(a.seen[2].main_login);
    h.success();
    EXPECT_TRUE(h.handed_over());
    EXPECT_TRUE(h.useat.fatal.empty());
}

TEST(UserauthPlugin, PluginThatFailsToInitialiseIsDropped)
{
    Answers a{{{"pw"}}};
    UaOptions o;
    o.auth_plugin = "python3 " + standin + " " + script_dir + "init_failure.script";
    o.answers = &a;
    UaHarness h(o);
    ASSERT_TRUE(h.pump_until([&] {
        return h.err().find("Authentication plugin failed to initialise:") != std::string::npos;
    }));
    h.expect_none();
    h.failure("keyboard-interactive,password");
    // With the plug-in dropped there is no process to wait for, so the packets are read directly,
    // without pumping.
    ClientPacket ki = h.next();
    EXPECT_EQ(ki.type, SSH2_MSG_USERAUTH_REQUEST);
    // No plug-in to offer it to: the server drives.
    h.server_packet(SSH2_MSG_USERAUTH_INFO_REQUEST, info_request("Password: "));
    EXPECT_EQ(h.next().body, ua_u32(1) + ua_str("pw"));
}

}  // namespace

#endif
