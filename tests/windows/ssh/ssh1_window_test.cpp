// The terminal program under Wine as an SSH-1 terminal against the stand-in SSH-1 server: the
// login, the server's output on the screen, the session's end, and no connection sharing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/common/missing.h"
#include "tests/windows/win/peers/window_driver.h"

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
    EXPECT_EQ(p.wait_exit(40000), 0) << p.windows_summary();
    std::string text = read_all(log);
    EXPECT_NE(text.find("Using SSH protocol version 1"), std::string::npos) << text;
    EXPECT_NE(text.find("Server sent command exit status 0"), std::string::npos) << text;
    EXPECT_EQ(text.find("Sharing this connection at"), std::string::npos) << text;
    // The server saw the exit confirmation.
    EXPECT_NE(read_all(record).find("\"type\": 33"), std::string::npos);
}
