// The terminal program under Wine as an SSH terminal against sshd: a command's output on the
// screen, its exit status in the SSH log, the window closing as CloseOnExit says; logins with
// a key held by the Mavrent stand-in and through the authentication plug-in stand-in.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "settings/settings_conf.h"
#include "settings/storage.h"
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

// Run under with_sshd.py, which names the user in VT_SSHD_USER.
std::string ssh_profile(const std::string &name, const char *port, const char *command,
                        int close_on_exit, const std::string &plugin = "")
{
    Conf *conf = conf_new();
    load_open_settings(nullptr, conf);
    conf_set_int(conf, CONF_Protocol, PROT_SSH);
    conf_set_str(conf, CONF_HostName, "127.0.0.1");
    conf_set_int(conf, CONF_PortNumber, std::atoi(port));
    const char *user = env("VT_SSHD_USER");
    conf_set_str(conf, CONF_UserName, user ? user : "");
    conf_set_str(conf, CONF_RemoteCommand, command);
    conf_set_int(conf, CONF_CloseOnExit, close_on_exit);
    conf_set_bool(conf, CONF_WarnOnClose, false);
    conf_set_str(conf, CONF_AuthPlugin, plugin.c_str());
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

std::string log_tail(const std::string &text)
{
    return text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
}

// A login without a password file: the command's output shows that it succeeded.
struct Login {
    std::string log;
    Program p;

    Login(const std::string &name, const char *port, const char *hostkey,
          const std::string &plugin = "")
    {
        log = scratch_dir() + "\\" + name + ".log";
        std::remove(log.c_str());
        std::string profile = ssh_profile(name, port, "echo $((6*7)); sleep 1", 2, plugin);
        // Not on the recent list: a plug-in named by it is asked about.
        remove_recent_profile(profile.c_str());
        started = p.start("-load \"" + profile + "\" -hostkey " + hostkey + " -sshlog \"" + log +
                              "\"",
                          scratch_dir() + "\\" + name + ".screen");
    }
    bool started = false;
};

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

TEST(SshWindow, KeyHeldByMavrentLogsIn)
{
    NEED_ENV(port, "VT_SSHD_PORT");
    NEED_ENV(hostkey, "VT_SSHD_HOSTKEY");
    NEED_ENV(relay, "VT_AGENT_RELAY");
    for (const char *mode : {"pipe", "window"}) {
        SCOPED_TRACE(mode);
        MavrentStandin agent(mode);
        ASSERT_TRUE(agent.started && agent_exists());
        Login l(std::string("ssh-agent-") + mode, port, hostkey);
        ASSERT_TRUE(l.started);
        EXPECT_TRUE(l.p.screen_shows("42", 40000)) << l.p.screen_text() << l.p.windows_summary();
        EXPECT_EQ(l.p.wait_exit(40000), 0) << l.p.windows_summary();
        std::string text = read_all(l.log);
        EXPECT_NE(text.find("Event Log: Mavrent has 1 SSH-2 key"), std::string::npos)
            << log_tail(text);
        EXPECT_NE(text.find("Event Log: Sending Mavrent's response"), std::string::npos);
        EXPECT_NE(text.find("Event Log: Access granted"), std::string::npos);
        EXPECT_EQ(text.find("password"), std::string::npos) << log_tail(text);
    }
}

TEST(SshWindow, PluginAnswersKeyboardInteractive)
{
    NEED_ENV(port, "VT_SSHD_PAM_PORT");
    NEED_ENV(hostkey, "VT_SSHD_HOSTKEY");
    NEED_ENV(script, "VT_PLUGIN_SCRIPT");
    std::string plugin = "\"" + program_path("authplugin_standin.exe") + "\" \"" + script + "\"";
    Login l("ssh-plugin", port, hostkey, plugin);
    ASSERT_TRUE(l.started);
    Box ask = l.p.box("Vantu Larimon Security Alert");
    ASSERT_NE(ask.hwnd, nullptr) << l.p.windows_summary();
    EXPECT_NE(ask.text.find("As the authentication plugin: " + plugin), std::string::npos)
        << ask.text;
    press(ask, IDYES);
    EXPECT_TRUE(l.p.screen_shows("42", 40000)) << l.p.screen_text() << l.p.windows_summary();
    EXPECT_EQ(l.p.wait_exit(40000), 0) << l.p.windows_summary();
    std::string text = read_all(l.log);
    EXPECT_NE(text.find("Event Log: Started authentication plugin: " + plugin), std::string::npos)
        << log_tail(text);
    EXPECT_NE(text.find("Event Log: Authentication plugin agreed to help with "
                        "keyboard-interactive"),
              std::string::npos);
    EXPECT_NE(text.find("Event Log: Access granted"), std::string::npos);
}
