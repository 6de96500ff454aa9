// Debian's ssh-agent for the host tests: started on a private socket named by SSH_AUTH_SOCK,
// with an Ed25519 and an RSA key.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "utils/base64.h"
#include "utils/strbuf.h"

namespace real_agent {

// Runs a throwaway ssh-agent for a test. start() makes a temporary directory, forks the agent on a
// socket there, points SSH_AUTH_SOCK at it and loads two new keys; the destructor stops the
// process and removes the directory. public_blob() reads the key files that start() left, so it
// needs a successful start() first.
inline std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Debian's ssh-agent on a private socket with an Ed25519 and an RSA key, stopped by pid.
struct RealAgent {
    std::string dir, sock;
    pid_t pid = -1;
    std::string old_sock;
    bool had_old = false;

    bool start()
    {
        char tmpl[] = "/tmp/vt-agent-XXXXXX";
        if (!mkdtemp(tmpl))
            return false;
        dir = tmpl;
        sock = dir + "/agent.sock";
        // command -v prints a line per tool found, so a missing one makes the count 2 and start()
        // gives up before forking.
        if (run("for t in ssh-agent ssh-add ssh-keygen; do command -v $t; done | wc -l") != "3\n")
            return false;
        pid = fork();
        if (pid == 0) {
            freopen("/dev/null", "w", stdout);
            // -D keeps the agent in the foreground, so pid is the agent itself and the
            // destructor's kill and waitpid reach it.
            execlp("ssh-agent", "ssh-agent", "-D", "-a", sock.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        if (const char *old = std::getenv("SSH_AUTH_SOCK")) {
            had_old = true;
            old_sock = old;
        }
        setenv("SSH_AUTH_SOCK", sock.c_str(), 1);
        // Polls for the socket for up to 100 times 20 ms, two seconds.
        for (int i = 0; i < 100 && access(sock.c_str(), F_OK) != 0; i++)
            usleep(20000);
        run("ssh-keygen -q -t ed25519 -N '' -C ed-key -f " + dir + "/ed >/dev/null 2>&1");
        run("ssh-keygen -q -t rsa -b 2048 -N '' -C rsa-key -f " + dir + "/rsa >/dev/null 2>&1");
        run("SSH_AUTH_SOCK=" + sock + " ssh-add " + dir + "/ed " + dir + "/rsa >/dev/null 2>&1");
        return access(sock.c_str(), F_OK) == 0;
    }
    ~RealAgent()
    {
        // pid is still -1 if fork failed or was not reached, and kill(-1) would signal every
        // process it may.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (had_old)
            setenv("SSH_AUTH_SOCK", old_sock.c_str(), 1);
        else
            unsetenv("SSH_AUTH_SOCK");
        if (!dir.empty())
            run("rm -rf " + dir);
    }
    std::string public_blob(const std::string &name)
    {
        std::istringstream line(read_file(dir + "/" + name + ".pub"));
        std::string alg, b64;
        line >> alg >> b64;
        strbuf *blob = base64_decode_strbuf(ptrlen_of(b64.c_str()));
        // Built with the length, since a key blob's length fields contain zero bytes.
        std::string s(blob->s, blob->len);
        strbuf_free(blob);
        return s;
    }
};

}  // namespace real_agent

using real_agent::RealAgent;
