// The terminal program under Wine as an SSH terminal against sshd: a command's output on the
// screen, its exit status in the SSH log, the window closing as CloseOnExit says; the command
// line's -L and -D carrying data to an echo server.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <algorithm>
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
                        int close_on_exit)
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

bool wait_log_has(const std::string &path, const std::string &text, DWORD timeout_ms)
{
    for (DWORD waited = 0; waited < timeout_ms; waited += 100) {
        if (read_all(path).find(text) != std::string::npos)
            return true;
        Sleep(100);
    }
    return false;
}

struct Winsock {
    Winsock()
    {
        WSADATA d;
        WSAStartup(MAKEWORD(2, 2), &d);
    }
    ~Winsock() { WSACleanup(); }
};

struct Conn {
    SOCKET s = INVALID_SOCKET;
    ~Conn()
    {
        if (s != INVALID_SOCKET)
            closesocket(s);
    }
};

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int free_port()
{
    Conn c;
    c.s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    int len = sizeof(a);
    if (bind(c.s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        getsockname(c.s, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

bool connect_to(Conn &c, int port)
{
    c.s = socket(AF_INET, SOCK_STREAM, 0);
    DWORD ms = 20000;
    setsockopt(c.s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&ms), sizeof(ms));
    sockaddr_in a = loopback(port);
    return connect(c.s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
}

bool send_all(Conn &c, const std::string &data)
{
    for (size_t done = 0; done < data.size();) {
        int n = send(c.s, data.data() + done, static_cast<int>(data.size() - done), 0);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string recv_exactly(Conn &c, size_t len)
{
    std::string got;
    char buf[16384];
    while (got.size() < len) {
        int n = recv(c.s, buf, static_cast<int>(std::min(sizeof(buf), len - got.size())), 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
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

TEST(SshWindow, LocalAndDynamicForwardingCarryData)
{
    NEED_ENV(port, "VT_SSHD_PORT");
    NEED_ENV(key, "VT_SSHD_KEY");
    NEED_ENV(hostkey, "VT_SSHD_HOSTKEY");
    NEED_ENV(echo_text, "VT_ECHO_PORT");
    Winsock ws;
    int echo = std::atoi(echo_text), lport = free_port(), dport = free_port();
    ASSERT_TRUE(lport && dport);
    std::string log = scratch_dir() + "\\ssh-forward.log";
    std::remove(log.c_str());
    std::string profile = ssh_profile("ssh-forward", port, "sleep 60", 2);
    Program p;
    ASSERT_TRUE(p.start("-load \"" + profile + "\" -i \"" + key + "\" -hostkey " + hostkey +
                        " -sshlog \"" + log + "\" -L " + std::to_string(lport) + ":127.0.0.1:" +
                        echo_text + " -D " + std::to_string(dport)));
    ASSERT_TRUE(wait_log_has(log, "Started a shell/command", 40000))
        << read_all(log) << p.windows_summary();
    std::string data;
    for (int i = 0; data.size() < 200000; i++)
        data += "line " + std::to_string(i) + " through the tunnel\n";
    {
        Conn c;
        ASSERT_TRUE(connect_to(c, lport));
        ASSERT_TRUE(send_all(c, data));
        EXPECT_EQ(recv_exactly(c, data.size()), data);
    }
    {
        // SOCKS 5 without authentication, then a connect to the echo server by address.
        Conn c;
        ASSERT_TRUE(connect_to(c, dport));
        ASSERT_TRUE(send_all(c, std::string("\x05\x01\x00", 3)));
        EXPECT_EQ(recv_exactly(c, 2), std::string("\x05\x00", 2));
        std::string req("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
        req += static_cast<char>(echo >> 8);
        req += static_cast<char>(echo & 0xff);
        ASSERT_TRUE(send_all(c, req));
        std::string reply = recv_exactly(c, 10);
        ASSERT_EQ(reply.size(), 10u);
        EXPECT_EQ(reply.substr(0, 2), std::string("\x05\x00", 2));
        ASSERT_TRUE(send_all(c, data));
        EXPECT_EQ(recv_exactly(c, data.size()), data);
    }
    std::string text = read_all(log);
    EXPECT_NE(text.find("Local port " + std::to_string(lport) + " forwarding to 127.0.0.1:" +
                        echo_text), std::string::npos)
        << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
    EXPECT_NE(text.find("Local port " + std::to_string(dport) + " SOCKS dynamic forwarding"),
              std::string::npos);
}
