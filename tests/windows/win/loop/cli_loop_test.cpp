// The windowless event loop under Wine: passes against socat peers on loopback ports.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proxy/network.h"
#include "tests/common/missing.h"
#include "utils/callback.h"
#include "utils/conf_values.h"
#include "utils/timing.h"
#include "windows/cli_loop.h"
#include "windows/eventloop_win.h"
#include "windows/net_lib.h"

namespace {

int peer_port(const char *name)
{
    const char *v = std::getenv(name);
    return v ? std::atoi(v) : 0;
}

// Deliveries as (socket, event word), in the order they ran; then, when forwarding, the
// network layer handles them as it would.
std::vector<std::pair<SOCKET, LPARAM>> delivered;
bool forward;
void record_delivery(WPARAM s, LPARAM event)
{
    delivered.emplace_back(static_cast<SOCKET>(s), event);
    if (forward)
        select_result(s, event);
}

struct Pass {
    HANDLE extra;
    int index = -1;
};
bool pass_pre(void *ctx, const HANDLE **extra, int *count)
{
    Pass *p = static_cast<Pass *>(ctx);
    *extra = &p->extra;
    *count = 1;
    return true;
}
bool pass_post(void *ctx, int index)
{
    static_cast<Pass *>(ctx)->index = index;
    return false;
}

// What the network layer handed up: received bytes, and "<closed>" at the end.
struct NullPlug {
    Plug plug;
    std::string seen;
};
void np_log(Plug *, Socket *, int, SockAddr *, int, const char *, int) {}
void np_closing(Plug *p, int, const char *)
{
    reinterpret_cast<NullPlug *>(p)->seen += "<closed>";
}
void np_receive(Plug *p, int, const char *data, size_t len)
{
    reinterpret_cast<NullPlug *>(p)->seen.append(data, len);
}
void np_sent(Plug *, size_t) {}
const PlugVtable null_plug_vt = {
    .log = np_log, .closing = np_closing, .receive = np_receive, .sent = np_sent};

void tick_fn(void *, uint32_t) {}

class CliLoop : public ::testing::Test {
protected:
    HANDLE never = nullptr;
    NullPlug plug{{&null_plug_vt}};

    static void SetUpTestSuite()
    {
        if (!sk_initialised())
            sk_init();
        cli_loop_install();
    }
    std::vector<Socket *> opened;

    void SetUp() override
    {
        never = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        delivered.clear();
        forward = false;
        winsel_set_select_result(record_delivery);
        while (run_toplevel_callback()) {
        }
    }
    void TearDown() override
    {
        expire_timer_context(this);
        for (Socket *s : opened)
            sk_close(s);
        while (run_toplevel_callback()) {
        }
        winsel_set_select_result(nullptr);
        CloseHandle(never);
    }
    // One pass; the wall time it took in ms.
    DWORD pass(Pass *p)
    {
        DWORD t0 = GetTickCount();
        cli_event_loop(pass_pre, pass_post, p);
        return GetTickCount() - t0;
    }
    // A connection through the network layer, and its socket handle (the one new in the tree).
    SOCKET connect_to(int port, NullPlug *to = nullptr)
    {
        std::vector<SOCKET> before = sockets();
        char *canonical = nullptr;
        SockAddr *addr = sk_namelookup("127.0.0.1", &canonical, ADDRFAMILY_IPV4);
        std::free(canonical);
        opened.push_back(sk_new(addr, port, false, false, false, false, &(to ? to : &plug)->plug));
        for (SOCKET s : sockets())
            if (std::find(before.begin(), before.end(), s) == before.end())
                return s;
        ADD_FAILURE() << "no new socket";
        return INVALID_SOCKET;
    }
    static std::vector<SOCKET> sockets()
    {
        std::vector<SOCKET> list;
        int state;
        for (SOCKET s = socket_walk_first(&state); s != INVALID_SOCKET; s = socket_walk_next(&state))
            list.push_back(s);
        return list;
    }
    // Passes until pred holds or the time is up.
    template <class F>
    bool pass_until(F pred, DWORD limit_ms = 5000)
    {
        DWORD t0 = GetTickCount();
        while (!pred()) {
            if (GetTickCount() - t0 > limit_ms)
                return false;
            schedule_timer(100, tick_fn, this);  // no pass waits for ever
            Pass p{never};
            pass(&p);
        }
        return true;
    }
};

int ran;
void count_callback(void *)
{
    ran++;
}

TEST_F(CliLoop, QueuedCallbackDoesNotBlock)
{
    ran = 0;
    queue_toplevel_callback(count_callback, nullptr);
    queue_toplevel_callback(count_callback, nullptr);
    Pass p{never};
    EXPECT_LT(pass(&p), 200u);
    EXPECT_EQ(ran, 1);  // one callback a pass
    EXPECT_EQ(p.index, 1);
    EXPECT_LT(pass(&p), 200u);
    EXPECT_EQ(ran, 2);
}

TEST_F(CliLoop, IdlePassWaitsWithoutCpu)
{
    HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::thread later([wake] {
        Sleep(5000);
        SetEvent(wake);
    });
    FILETIME c, e, k0, u0, k1, u1;
    GetThreadTimes(GetCurrentThread(), &c, &e, &k0, &u0);
    Pass p{wake};
    DWORD took = pass(&p);
    GetThreadTimes(GetCurrentThread(), &c, &e, &k1, &u1);
    later.join();
    CloseHandle(wake);
    auto ticks = [](FILETIME f) { return (uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    uint64_t cpu_100ns = ticks(k1) - ticks(k0) + ticks(u1) - ticks(u0);
    EXPECT_GE(took, 4900u);
    EXPECT_EQ(p.index, 0);
    EXPECT_LT(cpu_100ns, 500000u) << "the idle wait used CPU";
}

bool timer_ran;
void timer_fn(void *, uint32_t)
{
    timer_ran = true;
}

TEST_F(CliLoop, TimerEndsAnIdlePass)
{
    timer_ran = false;
    int ctx;
    schedule_timer(500, timer_fn, &ctx);
    Pass p{never};
    DWORD took = pass(&p);  // the wait ends when the timer is due
    EXPECT_GE(took, 450u);
    EXPECT_LT(took, 1000u);
    EXPECT_EQ(p.index, 1);
    // The next pass runs it before it waits (here for a handle already signalled). The wait may
    // end a tick before the timer is due, so let it fall due first.
    Sleep(50);
    SetEvent(never);
    pass(&p);
    EXPECT_TRUE(timer_ran);
    EXPECT_EQ(p.index, 0);
    expire_timer_context(&ctx);
}

TEST_F(CliLoop, ReadComesBeforeClose)
{
    int port = peer_port("VT_PEER_BYE");
    if (!port) {
        VT_MISSING("no socat peers (run under with-loop-peers.sh)");
        return;
    }
    forward = true;
    SOCKET h = connect_to(port);
    Sleep(500);  // the line and the close have arrived before the first wait
    ASSERT_TRUE(pass_until([&] { return plug.seen.find("<closed>") != std::string::npos; }));
    EXPECT_EQ(plug.seen, "bye\n<closed>");
    int read_at = -1, close_at = -1;
    for (size_t i = 0; i < delivered.size(); i++) {
        if (delivered[i].first != h)
            continue;
        if (LOWORD(delivered[i].second) == FD_READ && read_at < 0)
            read_at = static_cast<int>(i);
        if (LOWORD(delivered[i].second) == FD_CLOSE)
            close_at = static_cast<int>(i);
    }
    EXPECT_GE(read_at, 0);
    EXPECT_GT(close_at, read_at);
}

TEST_F(CliLoop, RefusedConnectionReportsItsError)
{
    int port = peer_port("VT_PEER_REFUSED");
    if (!port) {
        VT_MISSING("no socat peers (run under with-loop-peers.sh)");
        return;
    }
    SOCKET h = connect_to(port);
    ASSERT_TRUE(pass_until([&] { return !delivered.empty(); }));
    EXPECT_EQ(delivered[0].first, h);
    EXPECT_EQ(LOWORD(delivered[0].second), FD_CONNECT);
    EXPECT_EQ(HIWORD(delivered[0].second), WSAECONNREFUSED);
}

// Closing a socket drops its queued deliveries and keeps the others' in order.
TEST_F(CliLoop, ClosingDropsOnlyItsDeliveries)
{
    int port = peer_port("VT_PEER_ECHO");
    if (!port) {
        VT_MISSING("no socat peers (run under with-loop-peers.sh)");
        return;
    }
    SOCKET ha = connect_to(port);
    SOCKET hb = connect_to(port);
    ASSERT_NE(ha, hb);
    winsel_queue_event(ha, FD_READ);
    winsel_queue_event(hb, FD_READ);
    winsel_queue_event(ha, FD_WRITE);
    winsel_queue_event(hb, FD_CLOSE);
    sk_close(opened[0]);
    opened.erase(opened.begin());
    while (run_toplevel_callback()) {
    }
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0], std::make_pair(hb, LPARAM(FD_READ)));
    EXPECT_EQ(delivered[1], std::make_pair(hb, LPARAM(FD_CLOSE)));
}

TEST_F(CliLoop, FailedRegistrationGivesTheErrorText)
{
    const char *e = explorer_do_select(INVALID_SOCKET, true);
    ASSERT_NE(e, nullptr);
    EXPECT_STRNE(e, "");
}

}  // namespace
