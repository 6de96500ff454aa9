// The hop engine run for real under its test host with the tool stand-in and socat peers: the
// start order of a chain, bytes through both relays, a lost hop and its dependant, a held jump
// port, a remembered password replayed, and no tool left when the host ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "settings/ini.h"
#include "tests/tunnel/tunnel_fixture.h"
#include "tests/tunnel/win/tunnel_net.h"
#include "tunnel-manager/tunnel_model.h"
#include "tunnel-manager/tunnel_text.h"

using namespace tunnel_test;
namespace fs = std::filesystem;

namespace {

// One record of the stand-in's transcript: "pid ms what".
struct Record {
    unsigned long pid;
    unsigned long long ms;
    std::string what;
};

// A test fills t and the scenario and dialog files, then calls start_host, which saves t and runs
// the host on it. From then on test and host meet only through files in dir: the test polls
// host.log and transcript.txt for expected lines. Changes to t after the start do not reach the
// running host.
class EngineHost : public ScratchTest {
protected:
    Tunnel t;
    PROCESS_INFORMATION host{};

    void SetUp() override
    {
        ScratchTest::SetUp();
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        // This comes before the loop that may skip the test: TearDown runs after a skip too, and
        // it passes t to tunnel_free.
        tunnel_init(&t);
        for (const char *exe : {VT_TARKO_EXE, VT_TUNNEL_HOST_EXE}) {
            if (!fs::exists(exe))
                GTEST_SKIP() << exe << " was not built";
            fs::copy_file(exe, dir / fs::path(exe).filename());
        }
        write("vantulr.ini", "");
        write("dialogs.txt", "");
        // The host gets a copy of this process's environment when it is created, so both variables
        // must be set before start_host.
        SetEnvironmentVariableW(L"VT_TARKO_SCENARIO", (dir / "scenario.txt").wstring().c_str());
        SetEnvironmentVariableW(L"VT_TARKO_LOG", (dir / "transcript.txt").wstring().c_str());
    }
    void TearDown() override
    {
        // The host runs from dir and has it as its working directory, so it has to end before the
        // base class finishes with the folder.
        stop_host();
        tunnel_free(&t);
        ScratchTest::TearDown();
    }

    Hop &add_hop(const char *host_name, bool via = false, int jump_port = 0)
    {
        Hop &h = t.hops[t.hop_count++];
        hop_init(&h);
        text_copy(h.host, u16(host_name), TEXT_SHORT);
        h.via_previous = via;
        h.jump_port = jump_port;
        return h;
    }
    void add_local(Hop &h, int listen, const char *dest)
    {
        Forward f{};
        f.type = ForwardType::Local;
        text_copy(f.listen, u"127.0.0.1:" + text_number(listen), TEXT_SHORT);
        text_copy(f.destination, u16(dest), TEXT_SHORT);
        hop_add_forward(&h, &f);
    }

    void start_host()
    {
        char16_t msg[1024];
        ASSERT_TRUE(tunnel_save(&t, path("t.vtunnel").c_str(), msg, 1024)) << u8(msg);
        std::wstring exe = (dir / "tunnel_host.exe").wstring();
        // CreateProcessW may write to the command line, hence the modifiable string. The file
        // names are relative because the working directory is dir.
        std::wstring line = L"\"" + exe + L"\" t.vtunnel host.log dialogs.txt";
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        ASSERT_TRUE(CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   dir.wstring().c_str(), &si, &host));
    }
    void stop_host()
    {
        // A second call does nothing, as the handles are cleared at the end. TearDown relies on
        // this after tests that stopped the host themselves.
        if (!host.hProcess)
            return;
        TerminateProcess(host.hProcess, 9);
        // TerminateProcess returns before the process is gone, so the wait is needed before files
        // are reused.
        WaitForSingleObject(host.hProcess, 10000);
        CloseHandle(host.hProcess);
        CloseHandle(host.hThread);
        host = {};
    }

    int count_in(const std::string &file, const std::string &text)
    {
        std::string s = read(file);
        int n = 0;
        for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1))
            n++;
        return n;
    }
    // Waits until the file holds the text n times.
    bool wait_in(const std::string &file, const std::string &text, int n = 1, int ms = 20000)
    {
        // The whole file is read again every 20 ms and counted from its start. To wait for a
        // line's second appearance pass n = 2; with n = 1 the earlier one would satisfy the wait
        // at once.
        for (ULONGLONG end = GetTickCount64() + ms; GetTickCount64() < end; Sleep(20))
            if (count_in(file, text) >= n)
                return true;
        return false;
    }
    std::vector<Record> transcript()
    {
        std::vector<Record> out;
        std::istringstream in(read("transcript.txt"));
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            std::istringstream f(line);
            Record r;
            f >> r.pid >> r.ms;
            // Reading the two numbers leaves the blank before the text in the stream, so the rest
            // of "12 34 exit 3" arrives as " exit 3" and loses its first character below.
            std::getline(f, r.what);
            if (!r.what.empty())
                r.what.erase(0, 1);
            out.push_back(r);
        }
        return out;
    }
    // The stand-ins started, in order: pid and raw command line.
    std::vector<Record> starts()
    {
        std::vector<Record> out;
        for (const Record &r : transcript())
            if (r.what.rfind("cmdline ", 0) == 0)
                out.push_back({r.pid, r.ms, r.what.substr(8)});
        return out;
    }
    const Record *find(unsigned long pid, const std::string &prefix)
    {
        // The list is static so that the returned pointer outlives the call. The next find
        // replaces it, so use a result before calling find again.
        static std::vector<Record> keep;
        keep = transcript();
        for (const Record &r : keep)
            if (r.pid == pid && r.what.rfind(prefix, 0) == 0)
                return &r;
        return nullptr;
    }
    static bool running(unsigned long pid)
    {
        HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
        if (!h)
            return false;
        // A process that has ended can still be opened while someone holds a handle to it. A wait
        // of 0 ms tells the two apart: it times out only while the process runs.
        bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
        CloseHandle(h);
        return alive;
    }
    // Ends the host and checks that the job took every stand-in with it.
    void expect_no_tool_after_host()
    {
        // The list must not be empty, or the loop below would check nothing and pass.
        std::vector<Record> started = starts();
        ASSERT_FALSE(started.empty());
        stop_host();
        for (const Record &r : started) {
            bool gone = false;
            // Windows ends the tools on its own time after the host, so each gets up to 250 * 20
            // ms = 5 s.
            for (int i = 0; i < 250 && !gone; i++, Sleep(20))
                gone = !running(r.pid);
            EXPECT_TRUE(gone) << "stand-in " << r.pid << " still runs";
        }
    }
    // The tool as the engine writes it: a path without blanks is not quoted.
    std::string tool_path() const { return (dir / "tarko.exe").string(); }
};

// Hop 1 (direct, with a forwarding to the echo peer) and hop 2 through it, whose forwarding's
// destination is hop 1's listener: bytes go through both relays.
TEST_F(EngineHost, ChainStartsInOrderRelaysAndComesBack)
{
    NEED_PEERS();
    Peer ssh(true), echo(false);
    int jump = free_port(), inner = free_port(), outer = free_port();
    // The names lead to local ports. Bytes sent to outer enter hop 2's tool, leave for mid:1,
    // which is hop 1's listener inner, and go on from hop 1's tool to echo:7, the echo peer. They
    // come back the same way.
    write("scenario.txt", "[*]\nmap gw1 " + std::to_string(ssh.port) + "\nmap gw2 " +
                              std::to_string(ssh.port) + "\nmap echo " + std::to_string(echo.port) +
                              "\nmap mid " + std::to_string(inner) + "\n");
    Hop &first = add_hop("gw1");
    add_local(first, inner, "echo:7");
    Hop &second = add_hop("gw2", true, jump);
    add_local(second, outer, "mid:1");
    start_host();
    // In the host's log lines the first number is the hop counted from 0, with -1 for the whole
    // tunnel.
    ASSERT_TRUE(wait_in("host.log", "log -1 2 Tunnel is up (2/2 hops).")) << read("host.log");

    std::vector<Record> started = starts();
    ASSERT_EQ(started.size(), 2u) << read("transcript.txt");
    std::string j = std::to_string(jump);
    EXPECT_EQ(started[0].what, tool_path() + " -ssh -v -N -L 127.0.0.1:" +
                                   std::to_string(inner) + ":echo:7 -L 127.0.0.1:" + j +
                                   ":gw2:22 gw1");
    EXPECT_EQ(started[1].what, tool_path() + " -ssh -v -N -P " + j + " -L 127.0.0.1:" +
                                   std::to_string(outer) + ":mid:1 127.0.0.1");
    // Hop 2's tool starts only after hop 1's forwarding line for it.
    const Record *jump_line = find(started[0].pid, "listen L 127.0.0.1:" + j + " ok");
    ASSERT_NE(jump_line, nullptr) << read("transcript.txt");
    // The times are unsigned: a start before the listener would wrap to a huge difference and
    // break the next check as well.
    EXPECT_GE(started[1].ms, jump_line->ms);
    EXPECT_LT(started[1].ms - jump_line->ms, 1000u);

    RoundTrip r = echo_round_trip(outer, 16u << 20);
    EXPECT_FALSE(r.failed);
    EXPECT_FALSE(r.stalled);
    EXPECT_EQ(r.sent, 16u << 20);
    EXPECT_EQ(r.got, 16u << 20);
    EXPECT_TRUE(r.same);
    EXPECT_NE(find(started[1].pid, "relay 127.0.0.1:" + std::to_string(outer) + " mid:1"), nullptr);
    EXPECT_NE(find(started[0].pid, "relay 127.0.0.1:" + std::to_string(inner) + " echo:7"),
              nullptr);

    // Hop 1's tool is killed: hop 2 stops, and both come back.
    HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, started[0].pid);
    ASSERT_NE(h, nullptr);
    TerminateProcess(h, 5);
    CloseHandle(h);
    ASSERT_TRUE(wait_in("host.log", "log 0 2 Reconnecting in 3 s (attempt 1).")) << read("host.log");
    EXPECT_EQ(count_in("host.log", "log 1 0 Stopped: the hop it goes through is down"), 1);
    // The first of the two lines dates from the initial start, when hop 2 also had to wait; the
    // second follows the lost hop. The same goes for the second "Tunnel is up" below.
    EXPECT_TRUE(wait_in("host.log", "status 1 Waiting for hop 1", 2));
    ASSERT_TRUE(wait_in("host.log", "log -1 2 Tunnel is up (2/2 hops).", 2)) << read("host.log");
    // Two starts for the first run and two after the kill: hop 2's tool is replaced as well,
    // though only hop 1's was ended.
    EXPECT_EQ(starts().size(), 4u);
    expect_no_tool_after_host();
}

TEST_F(EngineHost, HeldJumpPortFailsTheHop)
{
    NEED_PEERS();
    int held = peer_port("VT_PEER_HOLD");
    if (!held)
        VT_MISSING("no port holder (run through tests/tunnel/socat-peers.sh)");
    Peer ssh(true);
    write("scenario.txt", "[*]\nmap gw1 " + std::to_string(ssh.port) + "\n");
    // Without this the hop could be started again, and the counts of exactly one below would not
    // hold.
    t.auto_reconnect = false;
    add_hop("gw1");
    // The port is set on hop 2, but hop 1's tool has to listen on it, so hop 1 is the one that
    // fails. Hop 2 gets no tool and stays waiting, which is why gw2 needs no map line.
    add_hop("gw2", true, held);
    start_host();
    std::string p = std::to_string(held);
    ASSERT_TRUE(wait_in("host.log", "status 0 Failed: local port " + p + " not available"))
        << read("host.log");
    EXPECT_EQ(count_in("host.log", "log 0 3 Local port " + p +
                                       " for hop 2 could not be opened (in use by another "
                                       "program, e.g. an old tunnel?)."),
              1);
    EXPECT_EQ(count_in("host.log", "balloon warning Hop 1 failed: local port " + p +
                                       " not available"),
              1);
    EXPECT_EQ(starts().size(), 1u);
    EXPECT_EQ(count_in("host.log", "status 1 Waiting for hop 1"), 1);
}

TEST_F(EngineHost, RememberedPasswordReplayedOnReconnect)
{
    NEED_PEERS();
    Peer ssh(true);
    write("scenario.txt", "[*]\nmap gw1 " + std::to_string(ssh.port) +
                              "\n[gw1]\npassword s3cret\nstep sleep 300\nstep drop\n");
    // There is one answer for two logins. The transcript must still show the password twice, so
    // the second must come from the host's memory, without a second dialog.
    write("dialogs.txt", "answer s3cret\n");
    text_copy(add_hop("gw1").user, u"alice", TEXT_SHORT);
    start_host();
    ASSERT_TRUE(wait_in("transcript.txt", "answer s3cret", 2)) << read("host.log");
    EXPECT_EQ(count_in("host.log", "dialog prompt 1|alice@gw1's password:|echo=0"), 1)
        << read("host.log");
    EXPECT_EQ(count_in("host.log", "log 0 0 (answered with the remembered input)"), 1);
    // Each connection is dropped again after its login, so this line may appear more than once by
    // now.
    EXPECT_GE(count_in("host.log", "log 0 2 Reconnecting in 3 s (attempt 1)."), 1);
    expect_no_tool_after_host();
}

// Stand-in scenarios end to end: each gives the lines the host must log.
TEST_F(EngineHost, ScenariosThroughTheEngine)
{
    NEED_PEERS();
    Peer ssh(true);
    struct Case {
        std::string scenario, dialogs;
        bool key;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"passphrase pp\n", "answer wrong\nanswer pp\n", true,
         {"dialog prompt 1|Passphrase for key \"test key\":|echo=0", "log 0 3 Wrong passphrase",
          "status 0 Connected"}},
        {"fatal nomethods\n", "", false,
         {"log 0 3 Not reconnecting (this error needs your attention). Use Connect to try again.",
          "status 0 Failed: FATAL ERROR: No supported authentication methods availa"}},
        {"hostkey changed\n", "cancel\n", false,
         {"dialog hostkey 1|Update cached key? (y/n, Return cancels connection, i for more info)|",
          "log 0 3 Cancelled by user.", "status 0 Failed: cancelled"}},
        {"hostkey weak\nlogin\n", "accept\nanswer bob\n", false,
         {"dialog yesno 1|Continue with connection? (y/n)|", "dialog prompt 1|login as:|echo=1",
          "log 0 2 Using username \"bob\".", "status 0 Connected"}},
    };
    write("key.ppk", "not read");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.scenario);
        write("scenario.txt", "[*]\nmap gw1 " + std::to_string(ssh.port) + "\n" + c.scenario);
        write("dialogs.txt", c.dialogs);
        // Lines left from the case before would satisfy the waits: "status 0 Connected" is
        // expected in more than one case.
        write("host.log", "");
        tunnel_free(&t);
        tunnel_init(&t);
        Hop &h = add_hop("gw1");
        if (c.key)
            text_copy(h.key_file, path("key.ppk"), TEXT_LONG);
        start_host();
        for (const std::string &line : c.lines)
            EXPECT_TRUE(wait_in("host.log", line)) << line << "\n" << read("host.log");
        // The host must end inside the loop, since the next round rewrites its files and
        // start_host overwrites the handles.
        stop_host();
    }
}

// A hop through the previous one with a session profile runs on a temporary copy: the copy is
// gone once the tool has printed, and "Recent Profiles" is as before.
TEST_F(EngineHost, ProfileCopyRemovedAndRecentProfilesRestored)
{
    NEED_PEERS();
    Peer ssh(true);
    write("scenario.txt", "[*]\nmap gw1 " + std::to_string(ssh.port) + "\nmap gw2 " +
                              std::to_string(ssh.port) + "\n");
    // The hop itself is added with an empty host, so the target gw2 can only come from this
    // profile.
    write("p.vantu", "[Vantu Session]\r\nHostName=gw2\r\nPortNumber=22\r\n");
    IniDocument *doc = ini_open(true);
    ini_set(doc, "Recent Profiles", "Profile1", "C:\\x\\first.vantu");
    ASSERT_TRUE(ini_save(doc));
    ini_close(doc);
    add_hop("gw1");
    Hop &h = add_hop("", true, free_port());
    text_copy(h.profile, path("p.vantu"), TEXT_LONG);
    start_host();
    ASSERT_TRUE(wait_in("host.log", "log -1 2 Tunnel is up (2/2 hops).")) << read("host.log");
    std::vector<Record> started = starts();
    ASSERT_EQ(started.size(), 2u);
    const std::string &line = started[1].what;
    size_t at = line.find(" -load ");
    ASSERT_NE(at, std::string::npos) << line;
    // " -load " is 7 characters long, so the path starts at at + 7 and runs up to " -P ", which
    // the engine writes after it.
    std::string copy = line.substr(at + 7, line.find(" -P ") - at - 7);
    EXPECT_NE(copy.find("vantulr-tunnel-"), std::string::npos) << copy;
    // The tool must really have added the copy to the list; otherwise the unchanged list below
    // would prove nothing about restoring it.
    EXPECT_NE(find(started[1].pid, "recent recorded"), nullptr) << read("transcript.txt");
    EXPECT_FALSE(fs::exists(copy)) << copy;
    doc = ini_open(false);
    const char *k, *v;
    ASSERT_TRUE(ini_enum_key(doc, "Recent Profiles", 0, &k, &v));
    EXPECT_STREQ(v, "C:\\x\\first.vantu");
    EXPECT_FALSE(ini_enum_key(doc, "Recent Profiles", 1, &k, &v));
    ini_close(doc);
}

}  // namespace
