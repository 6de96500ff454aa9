// The back end's core: target host and port, reporters, deferred failures, flow control.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "ssh/sharing.h"
#include "ssh/ssh.h"
#include "tests/ssh/ssh_harness.h"

// The sharing layer's answers as a test sets them, put in front of the real functions at link
// time (tests/ssh/CMakeLists.txt); unset, the real ones answer.
static struct SharingAnswer {
    // While this is false both wrappers call the real functions. The object is shared by all tests
    // in the program, so a test that sets it has to reset it afterwards.
    bool set = false;
    bool offering = false;
    int downstreams = 0;
    bool asked_upstream = false, asked_downstream = false;  // the roles the last call saw
} sharing_answer;

extern "C" {
// With the linker's wrap option, calls to a symbol go to its __wrap_ name and __real_ reaches the
// original. The names contain the mangled parameter types, so a changed signature needs new names
// here; extern "C" keeps them from being mangled a second time.
Socket *__real__Z11share_setupPKciP4ConfP10LogContextP4PlugPP12SharingState(
    const char *, int, Conf *, LogContext *, Plug *, SharingState **);
int __real__Z23share_count_downstreamsP12SharingState(SharingState *);

Socket *__wrap__Z11share_setupPKciP4ConfP10LogContextP4PlugPP12SharingState(
    const char *host, int port, Conf *conf, LogContext *logctx, Plug *plug, SharingState **state)
{
    if (!sharing_answer.set)
        return __real__Z11share_setupPKciP4ConfP10LogContextP4PlugPP12SharingState(
            host, port, conf, logctx, plug, state);
    // Recorded from the Conf that the back end passes in, which may differ from the one the test
    // filled.
    sharing_answer.asked_upstream = conf_get_bool(conf, CONF_ConnectionSharingUpstream);
    sharing_answer.asked_downstream = conf_get_bool(conf, CONF_ConnectionSharingDownstream);
    *state = sharing_answer.offering ? share_state_new("", logctx) : nullptr;
    // No socket is returned whether or not sharing is offered; only *state tells the two apart.
    return nullptr;
}
int __wrap__Z23share_count_downstreamsP12SharingState(SharingState *state)
{
    return sharing_answer.set ? sharing_answer.downstreams
                              : __real__Z23share_count_downstreamsP12SharingState(state);
}
}

namespace {

TEST(SshBackend, LogHostGivesTheTarget)
{
    // A log host replaces the port as well: "plain" gives 22 although the connection uses 2200.
    // "fe80::1" has several colons and no brackets, so it is taken whole, while "[fe80::1]:2200"
    // is split. With no log host the real target is used, its brackets removed and -1 turned into
    // 22.
    const struct {
        const char *loghost, *host;
        int port;
        const char *want_host;
        int want_port;
    } cases[] = {
        {"host:2022", "real", 22, "host", 2022},  {"host:", "real", 22, "host", 22},
        {"fe80::1", "real", 22, "fe80::1", 22},   {"[fe80::1]:2200", "real", 22, "fe80::1", 2200},
        {"plain", "real", 2200, "plain", 22},     {"", "[::1]", 2200, "::1", 2200},
        {"", "real", -1, "real", 22},
    };
    for (auto &c : cases) {
        Conf *conf = ssh_test_conf();
        conf_set_str(conf, CONF_LogHost, c.loghost);
        char *host = nullptr;
        int port = 0;
        ssh_target_host_port(conf, c.host, c.port, &host, &port);
        EXPECT_STREQ(host, c.want_host) << c.loghost;
        EXPECT_EQ(port, c.want_port) << c.loghost;
        mem_free(host);
        conf_destroy(conf);
    }
}

// A back end whose stack is built (stand-in layers above the SSH-2 packet layer).
struct LiveSsh : SshHarness {
    // The back end learns the protocol from the peer's version line, so the layers exist only
    // after it has been sent and pumped through.
    LiveSsh()
    {
        start();
        send("SSH-2.0-Peer_1.0\r\n");
        pump();
    }
};

TEST(SshBackend, ReporterTable)
{
    using Reporter = SshGone (*)(Ssh *, const char *, ...);
    // Protocol and remote failures give 128 and a fatal message but no exit notice. A local
    // failure gives both. A close by the peer or the user gives 0 and an exit notice without a
    // fatal message.
    const struct {
        Reporter fn;
        int exitcode;
        bool fatal;
        int exits, disconnects;
    } cases[] = {
        {ssh_fail_protocol, 128, true, 0, 1},
        {ssh_peer_closed, 0, false, 1, 1},
        {ssh_fail_remote, 128, true, 0, 1},
        {ssh_fail_local, 128, true, 1, 1},
        {ssh_close_by_user, 0, false, 1, 1},
    };
    for (auto &c : cases) {
        LiveSsh h;
        // -1 means that the session has not ended yet.
        EXPECT_EQ(backend_exitcode(h.be), -1);
        c.fn(h.ssh(), "ended %d", 7).done();
        h.pump();
        EXPECT_EQ(backend_exitcode(h.be), c.exitcode);
        EXPECT_TRUE(h.lp.has("ended 7"));
        EXPECT_EQ(h.seat.fatal.size(), c.fatal ? 1u : 0u);
        EXPECT_EQ(h.seat.count("exit"), c.exits);
        EXPECT_EQ(h.seat.count("disconnect"), c.disconnects);
        EXPECT_FALSE(backend_connected(h.be));
        // The server's close afterwards only tears down what is left.
        mem_report_close(h.pair.b, PLUG_CLOSE_NORMAL, nullptr);
        h.pump();
        EXPECT_EQ(h.seat.fatal.size(), c.fatal ? 1u : 0u);
        EXPECT_EQ(backend_exitcode(h.be), c.exitcode);
    }
}

TEST(SshBackend, ProtocolFailureSendsADisconnect)
{
    LiveSsh h;
    // Marks where the earlier traffic ends, so that only what the failure itself sends is
    // searched.
    size_t before = h.server.received.size();
    ssh_fail_protocol(h.ssh(), "%s", "bad thing").done();
    h.pump();
    std::string sent = h.server.received.substr(before);
    EXPECT_NE(sent.find("bad thing"), std::string::npos);
    // Guards the index below: the type follows four length bytes and one padding length byte.
    ASSERT_GT(sent.size(), 5u);
    EXPECT_EQ(sent[5], 1);  // SSH2_MSG_DISCONNECT, in clear before any keys
}

TEST(SshBackend, DeferredFailuresShowOnlyTheFirst)
{
    LiveSsh h;
    ssh_fail_local_later(h.ssh(), "first %s", "one");
    ssh_fail_local_later(h.ssh(), "second");
    // The deferred form only queues the failure, so nothing may reach the seat until the callbacks
    // run in pump.
    EXPECT_TRUE(h.seat.fatal.empty());
    h.pump();
    ASSERT_EQ(h.seat.fatal.size(), 1u);
    EXPECT_EQ(h.seat.fatal[0], "first one");
}

TEST(SshBackend, PeerCloseReportedTwiceIsActedOnOnce)
{
    LiveSsh h;
    h.pair.b->close_reports = 2;
    mem_report_close(h.pair.b, PLUG_CLOSE_NORMAL, nullptr);
    h.pump();
    ASSERT_EQ(h.seat.fatal.size(), 1u);
    // Unlike ssh_peer_closed in the table above, a close that nobody announced is shown as a fatal
    // error.
    EXPECT_EQ(h.seat.fatal[0], "Remote side unexpectedly closed network connection");
    EXPECT_EQ(h.seat.count("disconnect"), 1);
}

TEST(SshBackend, SocketErrorWaitsForTheBytesBeforeIt)
{
    LiveSsh h;
    // The length 12 covers the padding length byte, the type byte and the ten bytes of padding
    // added next. The explicit size 6 keeps the leading zero bytes in the string.
    std::string raw("\x00\x00\x00\x0c\x0a\x02", 6);  // an IGNORE packet, then the error
    raw += std::string(10, 'p');
    h.send(raw);
    // The bytes arrive, then the error, in the same pass.
    mem_deliver(h.pair.b);
    // Reported straight to the client's plug, before any callback has had a chance to handle the
    // delivered bytes.
    plug_closing(h.pair.b->peer->plug, PLUG_CLOSE_ERROR, "Network error: Connection reset by peer");
    h.pump();
    ASSERT_EQ(h.seat.fatal.size(), 1u);
    EXPECT_EQ(h.seat.fatal[0], "Network error: Connection reset by peer");
}

TEST(SshBackend, BacklogThresholdThrottlesAbove32768)
{
    // The limit itself is still free: 32768 bytes report 0, and 32769 report all 32769, not just
    // the one byte over.
    for (size_t n : {size_t{32768}, size_t{32769}}) {
        LiveSsh h;
        std::string bytes(n, 'z');
        // Put directly into the raw output, past the packet formatting, so that the backlog is
        // exactly n bytes.
        bufchain_add(ssh_current_bpp(h.ssh())->out_raw, bytes.data(), bytes.size());
        run_all_callbacks();  // written, not delivered: all of it is backlog
        EXPECT_EQ(backend_sendbuffer(h.be), n == 32768 ? 0u : n) << n;
    }
}

TEST(SshBackend, CloseWarnTextCountsDownstreams)
{
    const struct {
        bool offering;
        int downstreams;
        const char *want;  // null: no warning
    } cases[] = {
        {false, 0, nullptr},
        {false, 3, nullptr},  // not shared upstream: downstreams are not ours
        {true, 0, nullptr},
        {true, 1, "This will also close 1 downstream connection."},
        {true, 2, "This will also close 2 downstream connections."},
        {true, 17, "This will also close 17 downstream connections."},
    };
    // Both back ends have to supply the warning and word it alike.
    for (const BackendVtable *vt : {&ssh_backend, &sshconn_backend}) {
        ASSERT_NE(vt->close_warn_text, nullptr);
        for (auto &c : cases) {
            // Assigned before the harness starts, because share_setup is called during the start.
            // Writing the whole object also clears the roles recorded for the case before.
            sharing_answer = {.set = true, .offering = c.offering, .downstreams = c.downstreams};
            SshHarness h;
            h.start(vt);
            char *text = vt->close_warn_text(h.be);
            // EXPECT_STREQ takes two null pointers as equal, so the cases without a warning need
            // no branch of their own.
            EXPECT_STREQ(text, c.want) << vt->id << " " << c.offering << " " << c.downstreams;
            mem_free(text);
        }
    }
    sharing_answer = {};
}

// SSH-1 never serves as an upstream (it cannot greet a downstream); SSH-1 still tries to join
// an SSH-2 upstream as a downstream.
TEST(SshBackend, SharingRolesByProtocol)
{
    const struct {
        int prot;
        bool upstream, downstream;
    } cases[] = {{3, true, true}, {0, false, true}};
    for (auto &c : cases) {
        sharing_answer = {.set = true};
        SshHarness h;
        // All three settings are on in both cases, so a role that arrives as false was turned off
        // by the back end.
        conf_set_bool(h.conf, CONF_ConnectionSharing, true);
        conf_set_bool(h.conf, CONF_ConnectionSharingUpstream, true);
        conf_set_bool(h.conf, CONF_ConnectionSharingDownstream, true);
        conf_set_int(h.conf, CONF_SshProt, c.prot);
        h.start();
        EXPECT_EQ(sharing_answer.asked_upstream, c.upstream) << c.prot;
        EXPECT_EQ(sharing_answer.asked_downstream, c.downstream) << c.prot;
        // The role is withheld only in what share_setup sees; the caller's Conf keeps its setting.
        EXPECT_TRUE(conf_get_bool(h.conf, CONF_ConnectionSharingUpstream));
    }
    sharing_answer = {};
}

#if !defined(_WIN32)
// The same with the real sharing layer: the back end listens as upstream on its pipe and real
// downstreams connect to it.
TEST(SshBackend, CloseWarnTextCountsRealDownstreams)
{
    // An array and not a literal pointer, because mkdtemp writes the chosen name over the X
    // characters.
    char dir[] = "/tmp/vt-share-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // A private directory keeps the pipes and locks apart from those of other running programs. It
    // has to be set before the back end starts listening.
    setenv("VT_PIPE_DIR", dir, 1);
    const struct {
        int downstreams;
        const char *want;
    } cases[] = {
        {0, nullptr},
        {1, "This will also close 1 downstream connection."},
        {2, "This will also close 2 downstream connections."},
    };
    for (auto &c : cases) {
        SshHarness h;
        conf_set_bool(h.conf, CONF_ConnectionSharing, true);
        conf_set_bool(h.conf, CONF_ConnectionSharingUpstream, true);
        // Off, so that this back end can only listen and never joins another one as a downstream.
        conf_set_bool(h.conf, CONF_ConnectionSharingDownstream, false);
        h.start();
        ASSERT_TRUE(h.lp.has_prefix("Sharing this connection at \\\\.\\pipe\\vantu-connshare."));
        char *base = share_base_name("testhost", 22, h.conf);
        char *pipe = share_pipe_name(base);
        // Two ends, the largest count in the table; a case with more downstreams would need a
        // longer array.
        ServerEnd ends[2] = {{{&server_end_vt}, {}, {}}, {{&server_end_vt}, {}, {}}};
        std::vector<Socket *> socks;
        for (int i = 0; i < c.downstreams; i++)
            socks.push_back(new_named_pipe_client(pipe, &ends[i].plug));
        // A connection is counted only once the event loop has handled it. The wait stops after 50
        // passes, and a count still too low then shows up as a wrong text.
        for (int i = 0; i < 50 && share_count_downstreams(ssh_connshare_state(h.ssh())) <
                                      c.downstreams; i++)
            posix_net_run(10);
        char *text = ssh_backend.close_warn_text(h.be);
        EXPECT_STREQ(text, c.want) << c.downstreams;
        mem_free(text);
        for (Socket *sk : socks)
            sk_close(sk);
        mem_free(pipe);
        mem_free(base);
    }
    unsetenv("VT_PIPE_DIR");
    std::filesystem::remove_all(dir);  // the mutex's lock file
}

// Another process that holds the sharing mutex and hangs delays a new connection by the wait
// limit only: it goes on without sharing and says why.
TEST(SshBackend, HeldSharingMutexIsWaitedForAtMostTheLimit)
{
    char dir[] = "/tmp/vt-share-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    setenv("VT_PIPE_DIR", dir, 1);
    SshHarness h;
    conf_set_bool(h.conf, CONF_ConnectionSharing, true);
    conf_set_bool(h.conf, CONF_ConnectionSharingUpstream, true);
    conf_set_bool(h.conf, CONF_ConnectionSharingDownstream, true);
    // Built from the same host, port and Conf that the start uses, so both sides compete for the
    // same mutex.
    char *base = share_base_name("testhost", 22, h.conf);
    char *name = share_mutex_name(base);
    char *error = nullptr;
    // Held by a child process, as a hung instance would hold it; the probe waits until it is.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child holds the lock and sleeps until it is killed. _exit leaves without running the
    // parent's exit handlers or flushing its copied output buffers.
    if (child == 0) {
        if (share_mutex_lock(name, 60000, &error))
            pause();
        _exit(1);
    }
    for (int i = 0; i < 200; i++) {
        // A wait of 0 returns at once: null means the child has the lock. Otherwise the probe got
        // it first and must release it, or the child could never take it. 200 tries of 10 ms allow
        // about two seconds.
        void *probe = share_mutex_lock(name, 0, &error);
        if (!probe)
            break;
        share_mutex_unlock(probe);
        usleep(10000);
    }
    mem_free(error);
    auto t0 = std::chrono::steady_clock::now();
    h.start();
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Killed and reaped before the checks, so that a failing one leaves no process behind.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // The half second below the limit and the five seconds above it allow for coarse timing and a
    // busy machine.
    EXPECT_GE(waited, SHARE_MUTEX_WAIT_MS / 1000.0 - 0.5);
    EXPECT_LT(waited, SHARE_MUTEX_WAIT_MS / 1000.0 + 5);
    EXPECT_TRUE(h.lp.has("Could not set up connection sharing: Waiting for mutex \"" +
                         std::string(name) + "\" timed out"))
        << (h.lp.events.empty() ? "" : h.lp.events.back());
    EXPECT_EQ(ssh_connshare_state(h.ssh()), nullptr);
    EXPECT_EQ(h.init_error, "");  // connecting went on alone
    mem_free(name);
    mem_free(base);
    unsetenv("VT_PIPE_DIR");
    std::filesystem::remove_all(dir);
}
#endif

TEST(SshBackend, SpecialsBeforeTheStackAreNone)
{
    // Started but sent no version line, so the protocol is still unknown and no layer exists that
    // could offer specials.
    SshHarness h;
    h.start();
    EXPECT_EQ(backend_get_specials(h.be), nullptr);
    EXPECT_EQ(backend_cfg_info(h.be), 2);  // chosen when connecting
}

}  // namespace
