/*
 * Runs the named pipe listener and client against real pipes, with both ends living in the test
 * process and driven by one event loop. In the exchange test the accept callback builds the
 * server-side connection while pump runs, so the client's bytes, the server's answer and its
 * delivery all pass through that loop. The other two tests take the paths where connecting fails:
 * a pipe whose owner is a different account, and a name with no pipe behind it. The client reports
 * such failures through the socket's error text, which stays readable until the socket is closed.
 */
#include <aclapi.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/proxy/win/net_test_util.h"
#include "utils/memory.h"
#include "windows/handle_io.h"
#include "windows/winsys.h"

using namespace nettest;

namespace {

// The process id keeps two concurrent runs of the tests from meeting on the same pipe name, and
// the tag separates the tests within one run.
std::string unique_pipe(const char *tag)
{
    return std::string("\\\\.\\pipe\\vantu-test-") + tag + "-" + std::to_string(GetCurrentProcessId());
}

TEST(NamedPipeTest, ServerAndClientExchangeData)
{
    loop_init();
    std::string name = unique_pipe("exchange");
    RecPlug server;
    RecPlug *conn = nullptr;
    Socket *conn_sock = nullptr;
    // Runs inside pump, once the loop sees the client. The captured conn and conn_sock are how the
    // test gets hold of the server side afterwards, and returning 0 reports the connection as
    // accepted.
    server.on_accept = [&](RecPlug *, AcceptConstructor c, void *ctx) {
        conn = new RecPlug();
        conn->on_receive = [](RecPlug *self, const char *data, size_t len) {
            std::string reply = "got:" + std::string(data, len);
            sk_write(self->sock, reply.data(), reply.size());
        };
        conn_sock = conn->sock = c(ctx, conn->p());
        return 0;
    };
    Socket *listener = new_named_pipe_listener(name.c_str(), server.p());
    ASSERT_EQ(sk_socket_error(listener), nullptr);

    RecPlug client;
    Socket *cs = new_named_pipe_client(name.c_str(), client.p());
    ASSERT_EQ(sk_socket_error(cs), nullptr);
    sk_write(cs, "hello", 5);
    // Nine bytes are the whole answer: four of "got:" and five of "hello". Waiting by size allows
    // for the answer arriving in pieces.
    EXPECT_TRUE(pump(10000, [&] { return client.received.size() >= 9; }));
    EXPECT_EQ(client.received, "got:hello");
    // The server side names the client process.
    SocketEndpointInfo *pi = conn_sock ? sk_endpoint_info(conn_sock, true) : nullptr;
    if (pi) {
        EXPECT_EQ(pi->addresstype, ADDRESS_LOCAL);
        EXPECT_EQ(std::string(pi->log_text), "process id " + std::to_string(GetCurrentProcessId()));
        peer_info_free(pi);
    }
    // A second client gets its own instance.
    RecPlug client2;
    Socket *cs2 = new_named_pipe_client(name.c_str(), client2.p());
    ASSERT_EQ(sk_socket_error(cs2), nullptr);
    sk_close(cs2);
    sk_close(cs);
    if (conn_sock)
        sk_close(conn_sock);
    // The socket holds a pointer to the plug inside conn, so conn is deleted after its socket is
    // closed.
    delete conn;
    sk_close(listener);
}

TEST(NamedPipeTest, PipeOwnedByAnotherUserIsRefused)
{
    loop_init();
    std::string name = unique_pipe("foreign");
    // A pipe whose owner is the well-known Everyone group, not the current user.
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorOwner(&sd, everyone, FALSE);
    // A DACL that is present but null grants access to everybody. Opening the pipe therefore
    // succeeds and the owner is the one thing left to refuse it for.
    SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
    SECURITY_ATTRIBUTES sa = {sizeof sa, &sd, FALSE};
    HANDLE pipe = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, &sa);
    // Windows may deny an ordinary account the right to name a foreign owner, in which case there
    // is nothing to test.
    if (pipe == INVALID_HANDLE_VALUE) {
        FreeSid(everyone);
        GTEST_SKIP() << "cannot create a pipe with a foreign owner here";
    }
    char *err = nullptr;
    HANDLE h = connect_to_named_pipe(name.c_str(), &err);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(std::string(err), "Owner of named pipe '" + name + "' is not us");
    mem_free(err);
    // The refused client had taken the first instance: offer a second.
    HANDLE pipe2 = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                    PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, &sa);
    ASSERT_NE(pipe2, INVALID_HANDLE_VALUE);

    RecPlug client;
    Socket *cs = new_named_pipe_client(name.c_str(), client.p());
    ASSERT_NE(sk_socket_error(cs), nullptr);
    EXPECT_EQ(std::string(sk_socket_error(cs)), "Owner of named pipe '" + name + "' is not us");
    sk_close(cs);
    CloseHandle(pipe2);
    CloseHandle(pipe);
    FreeSid(everyone);
}

TEST(NamedPipeTest, MissingPipeGivesTheOpenError)
{
    loop_init();
    std::string name = unique_pipe("missing");
    RecPlug client;
    Socket *cs = new_named_pipe_client(name.c_str(), client.p());
    ASSERT_NE(sk_socket_error(cs), nullptr);
    // Searching backwards from position 0 is a prefix test: the system's own error text follows
    // the colon and varies with the language.
    EXPECT_EQ(std::string(sk_socket_error(cs)).rfind("Unable to open named pipe '" + name + "': ", 0), 0u);
    sk_close(cs);
}

}  // namespace
