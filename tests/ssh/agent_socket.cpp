// The agent client for the native tests: the agent is the Unix socket named by SSH_AUTH_SOCK,
// asked synchronously (a query with a callback is answered at once as well), or joined as a
// stream.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "proxy/network.h"
#include "ssh/agent.h"
#include "tests/ssh/posix_net.h"
#include "utils/strbuf.h"

namespace {

int agent_connect()
{
    const char *path = std::getenv("SSH_AUTH_SOCK");
    if (!path || !*path || std::strlen(path) >= sizeof(sockaddr_un{}.sun_path))
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool write_all(int fd, const unsigned char *p, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

strbuf *read_reply(int fd)
{
    strbuf *reply = strbuf_new_secret();
    unsigned char block[1024];
    while (true) {
        ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        size_t used;
        AgentReplyState st = agent_reply_gather(reply, block, static_cast<size_t>(n), &used);
        if (st == AGENT_REPLY_DONE)
            return reply;
        if (st == AGENT_REPLY_TOO_LONG)
            break;
    }
    strbuf_free(reply);
    return nullptr;
}

}  // namespace

bool agent_exists()
{
    int fd = agent_connect();
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

AgentPendingQuery *agent_query(strbuf *request, strbuf **reply, AgentQueryCallback, void *)
{
    strbuf_finish_length_prefix(request);
    *reply = nullptr;
    int fd = agent_connect();
    if (fd < 0)
        return nullptr;
    if (write_all(fd, request->u, request->len))
        *reply = read_reply(fd);
    close(fd);
    return nullptr;
}

void agent_query_cancel(AgentPendingQuery *) {}

// The agent as a byte stream, unless VT_AGENT_MESSAGES is set: then, as for an agent reached
// through its window only, there is none.
Socket *agent_stream_connect(Plug *plug)
{
    if (std::getenv("VT_AGENT_MESSAGES"))
        return new_error_socket_fmt(plug, "no agent stream in this test");
    int fd = agent_connect();
    if (fd < 0)
        return new_error_socket_fmt(plug, "no agent socket");
    return posix_net_socket_of_fd(fd, plug);
}
