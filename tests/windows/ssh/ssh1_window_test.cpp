// The terminal program under Wine as an SSH-1 terminal against the stand-in SSH-1 server: the
// login, the server's output on the screen, the session's end, and no connection sharing (a
// second program asking for an upstream under the window's name is told there is none).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "ssh/sharing.h"
#include "tests/common/missing.h"
#include "tests/windows/win/peers/window_driver.h"
#include "utils/backend_info.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"

using namespace windrv;

namespace {

const char *env(const char *name)
{
    const char *v = std::getenv(name);
    return v && *v ? v : nullptr;
}

#define NEED_ENV(var, name)                                  \
    const char *var = env(name);                             \
    if (!var)                                                \
        VT_MISSING(name " not set: run under with_ssh1_server.py")

std::string read_all(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The settings a second program would look for the window's shared connection with.
ConfPtr sharing_conf()
{
    ConfPtr owner{conf_new()};
    Conf *conf = owner.get();
    conf_set_int(conf, CONF_Protocol, PROT_SSH);
    conf_set_str(conf, CONF_UserName, "vtuser");
    conf_set_bool(conf, CONF_UserNameFromEnvironment, false);
    conf_set_bool(conf, CONF_ConnectionSharing, true);
    conf_set_bool(conf, CONF_ConnectionSharingUpstream, true);
    conf_set_bool(conf, CONF_ConnectionSharingDownstream, false);
    return owner;
}

}  // namespace

TEST(Ssh1Window, LogsInAndShowsTheServersOutputWithoutSharing)
{
    NEED_ENV(port, "VT_SSH1_PORT");
    NEED_ENV(pwfile, "VT_SSH1_PWFILE");
    NEED_ENV(hostkey, "VT_SSH1_HOSTKEY");
    NEED_ENV(record, "VT_SSH1_RECORD");
    std::string log = scratch_dir() + "\\ssh1.log";
    std::remove(log.c_str());
    Program p;
    ASSERT_TRUE(p.start(std::string("-1 -P ") + port + " -l vtuser -pwfile \"" + pwfile +
                            "\" -hostkey " + hostkey + " -share -sshlog \"" + log +
                            "\" 127.0.0.1",
                        scratch_dir() + "\\ssh1.screen"));
    EXPECT_TRUE(p.screen_shows("hello from the SSH-1 stand-in", 40000))
        << p.screen_text() << p.windows_summary();
    ConfPtr owner = sharing_conf();
    Conf *conf = owner.get();
    EXPECT_FALSE(share_test_for_upstream("127.0.0.1", std::atoi(port), conf));
    // The window had not ended yet, so the answer was about it.
    EXPECT_TRUE(p.running());
    EXPECT_EQ(p.wait_exit(40000), 0) << p.windows_summary();
    std::string text = read_all(log);
    EXPECT_NE(text.find("Using SSH protocol version 1"), std::string::npos) << text;
    EXPECT_NE(text.find("Server sent command exit status 0"), std::string::npos) << text;
    EXPECT_EQ(text.find("Sharing this connection at"), std::string::npos) << text;
    // The server saw the exit confirmation.
    EXPECT_NE(read_all(record).find("\"type\": 33"), std::string::npos);
    // With an upstream of our own under the same name the same question answers true.
    SharingState *state = nullptr;
    EXPECT_EQ(share_setup("127.0.0.1", std::atoi(port), conf, nullptr, nullptr, &state), nullptr);
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(share_test_for_upstream("127.0.0.1", std::atoi(port), conf));
    share_state_free(state);
}
