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
                        int close_on_exit, bool warn_on_close = false)
{
    Conf *conf = conf_new();
    load_open_settings(nullptr, conf);
    conf_set_int(conf, CONF_Protocol, PROT_SSH);
    conf_set_str(conf, CONF_HostName, "127.0.0.1");
    conf_set_int(conf, CONF_PortNumber, std::atoi(port));
    conf_set_str(conf, CONF_UserName, "vtsshuser");
    conf_set_str(conf, CONF_RemoteCommand, command);
    conf_set_int(conf, CONF_CloseOnExit, close_on_exit);
    conf_set_bool(conf, CONF_WarnOnClose, warn_on_close);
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

TEST(SshWindow, SecondWindowReusesTheFirstWindowsConnection)
{
    NEED_ENV(port, "VT_SSHD_PORT");
    NEED_ENV(pwfile, "VT_SSHD_PWFILE");
    NEED_ENV(hostkey, "VT_SSHD_HOSTKEY");
    std::string up_log = scratch_dir() + "\\share-up.log", down_log = scratch_dir() + "\\share-down.log";
    std::remove(up_log.c_str());
    std::remove(down_log.c_str());
    std::string up_profile = ssh_profile("share-up", port, "echo up-$((6*7)); sleep 16", 2, true);
    std::string down_profile = ssh_profile("share-down", port, "echo down-$((7*8)); sleep 5", 2);
    Program up, down;
    ASSERT_TRUE(up.start("-load \"" + up_profile + "\" -share -pwfile \"" + pwfile + "\" -hostkey " +
                             hostkey + " -sshlog \"" + up_log + "\"",
                         scratch_dir() + "\\share-up.screen"));
    ASSERT_TRUE(up.screen_shows("up-42", 40000)) << up.screen_text() << up.windows_summary();
    // The second window joins without a password or host key of its own.
    ASSERT_TRUE(down.start("-load \"" + down_profile + "\" -share -sshlog \"" + down_log + "\"",
                           scratch_dir() + "\\share-down.screen"));
    EXPECT_TRUE(down.screen_shows("Reusing a shared connection to this server.", 40000))
        << down.screen_text() << down.windows_summary();
    EXPECT_TRUE(down.screen_shows("down-56", 40000)) << down.screen_text();
    // Closing the first window while the second uses its connection warns of it.
    PostMessageW(up.window(), WM_CLOSE, 0, 0);
    Box box = up.box("", 20000);
    EXPECT_NE(box.text.find("This will also close 1 downstream connection."), std::string::npos)
        << box.caption << ": " << box.text << up.windows_summary();
    if (box.hwnd)
        up.post_click(IDCANCEL, box.hwnd);
    EXPECT_EQ(down.wait_exit(40000), 0) << down.windows_summary();
    std::string text = read_all(down_log);
    EXPECT_NE(text.find("Using existing shared connection at \\\\.\\pipe\\vantu-connshare."),
              std::string::npos)
        << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
    EXPECT_EQ(up.wait_exit(40000), 0) << up.windows_summary();
    text = read_all(up_log);
    for (const char *want : {"Sharing this connection at \\\\.\\pipe\\vantu-connshare.",
                             "Connection sharing downstream #1: connected",
                             "Connection sharing downstream #1: disconnected"})
        EXPECT_NE(text.find(want), std::string::npos)
            << want << "\n" << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
}
