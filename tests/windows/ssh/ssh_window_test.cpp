// The terminal program under Wine as an SSH terminal against sshd: a command's output on the
// screen, its exit status in the SSH log, the window closing as CloseOnExit says.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "settings/settings_conf.h"
#include "tests/common/missing.h"
#include "tests/ssh/win/mavrent_run.h"
#include "tests/windows/win/peers/window_driver.h"
#include "utils/backend_info.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/memory.h"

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
        VT_MISSING(name " not set: run under with_sshd.py")

std::string ssh_profile(const std::string &name, const char *port, const char *command,
                        int close_on_exit, bool agent_fwd = false, int x11_authtype = 0)
{
    Conf *conf = conf_new();
    load_open_settings(nullptr, conf);
    conf_set_int(conf, CONF_Protocol, PROT_SSH);
    conf_set_str(conf, CONF_HostName, "127.0.0.1");
    conf_set_int(conf, CONF_PortNumber, std::atoi(port));
    conf_set_str(conf, CONF_UserName, "vtsshuser");
    conf_set_str(conf, CONF_RemoteCommand, command);
    conf_set_int(conf, CONF_CloseOnExit, close_on_exit);
    conf_set_bool(conf, CONF_WarnOnClose, false);
    conf_set_bool(conf, CONF_AgentFwd, agent_fwd);
    if (x11_authtype) {
        conf_set_bool(conf, CONF_X11Forward, true);
        conf_set_str(conf, CONF_X11Display, env("VT_X11_DISPLAY"));
        conf_set_int(conf, CONF_X11AuthType, x11_authtype);
        Filename *fn = filename_from_str(env("VT_X11_AUTHFILE"));
        conf_set_filename(conf, CONF_X11AuthFile, fn);
        filename_free(fn);
    }
    std::string path = scratch_dir() + "\\" + name + ".vantu";
    char *err = save_settings(path.c_str(), conf);
    EXPECT_EQ(err, nullptr) << err;
    mem_free(err);
    conf_destroy(conf);
    return path;
}

std::string read_all(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

TEST(SshWindow, CommandOutputIsShownAndItsExitStatusLogged)
{
    NEED_ENV(port, "VT_SSHD_PORT");
    NEED_ENV(pwfile, "VT_SSHD_PWFILE");
    NEED_ENV(hostkey, "VT_SSHD_HOSTKEY");
    std::string log = scratch_dir() + "\\ssh-exit.log";
    // A log left by an earlier run would bring the question whether to overwrite it.
    std::remove(log.c_str());
    std::string profile = ssh_profile("ssh-exit", port, "echo $((6*7)); sleep 2; exit 3", 2);
    Program p;
    ASSERT_TRUE(p.start("-load \"" + profile + "\" -pwfile \"" + pwfile + "\" -hostkey " +
                            hostkey + " -sshlog \"" + log + "\"",
                        scratch_dir() + "\\ssh-exit.screen"));
    EXPECT_TRUE(p.screen_shows("42", 40000)) << p.screen_text() << p.windows_summary();
    // The window's own status is 0 when the remote end closed it; the remote status is logged.
    EXPECT_EQ(p.wait_exit(40000), 0) << p.windows_summary();
    std::string text = read_all(log);
    EXPECT_NE(text.find("Event Log: Session sent command exit status 3"), std::string::npos)
        << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
    EXPECT_NE(text.find("Event Log: All channels closed"), std::string::npos);
}

TEST(SshWindow, ForwardedAgentListsTheStandInsKeys)
{
    NEED_ENV(port, "VT_SSHD_PORT");
    NEED_ENV(pwfile, "VT_SSHD_PWFILE");
    NEED_ENV(hostkey, "VT_SSHD_HOSTKEY");
    NEED_ENV(relay, "VT_AGENT_RELAY");
    // The pipe is joined as a byte stream; with the window alone, messages go one at a time.
    for (const char *mode : {"pipe", "window"}) {
        SCOPED_TRACE(mode);
        Standin agent(mode);
        ASSERT_TRUE(agent.started && agent_exists());
        std::string name = std::string("ssh-agent-") + mode;
        std::string log = scratch_dir() + "\\" + name + ".log";
        std::remove(log.c_str());
        std::string profile = ssh_profile(
            name, port, "ssh-add -L | awk '{print \"key:\" $3}'; sleep 2", 2, true);
        Program p;
        ASSERT_TRUE(p.start("-load \"" + profile + "\" -pwfile \"" + pwfile + "\" -hostkey " +
                                hostkey + " -sshlog \"" + log + "\"",
                            scratch_dir() + "\\" + name + ".screen"));
        EXPECT_TRUE(p.screen_shows("key:rsa-key", 40000)) << p.screen_text();
        EXPECT_TRUE(p.screen_shows("key:ed-key", 1000)) << p.screen_text();
        EXPECT_EQ(p.wait_exit(40000), 0) << p.windows_summary();
        std::string text = read_all(log);
        EXPECT_NE(text.find("Event Log: Agent forwarding enabled"), std::string::npos);
        bool messages = text.find("Event Log: Agent-forwarding connection closed") != std::string::npos;
        EXPECT_EQ(messages, std::string(mode) == "window");
    }
}

TEST(SshWindow, RemoteXClientReachesTheLocalDisplay)
{
    NEED_ENV(port, "VT_SSHD_PORT");
    NEED_ENV(pwfile, "VT_SSHD_PWFILE");
    NEED_ENV(hostkey, "VT_SSHD_HOSTKEY");
    NEED_ENV(display, "VT_X11_DISPLAY");
    NEED_ENV(authfile, "VT_X11_AUTHFILE");
    for (int authtype : {1, 2}) {
        SCOPED_TRACE(authtype);
        std::string name = "ssh-x11-" + std::to_string(authtype);
        std::string log = scratch_dir() + "\\" + name + ".log";
        std::remove(log.c_str());
        std::string profile = ssh_profile(
            name, port, "xdpyinfo >/dev/null && echo display-$((40+2)); sleep 2", 2, false, authtype);
        Program p;
        ASSERT_TRUE(p.start("-load \"" + profile + "\" -pwfile \"" + pwfile + "\" -hostkey " +
                                hostkey + " -sshlog \"" + log + "\"",
                            scratch_dir() + "\\" + name + ".screen"));
        EXPECT_TRUE(p.screen_shows("display-42", 40000)) << p.screen_text();
        EXPECT_EQ(p.wait_exit(40000), 0) << p.windows_summary();
        std::string text = read_all(log);
        EXPECT_NE(text.find("Event Log: X11 forwarding enabled"), std::string::npos);
        EXPECT_NE(text.find("Event Log: Opened X11 forward channel"), std::string::npos);
    }
}
