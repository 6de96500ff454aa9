// The tool stand-in run for real: its script, answers from standard input, relayed bytes, a
// port it cannot bind, the transcript, and a temporary profile copy it records.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "crypto/hash.h"
#include "tests/common/missing.h"
#include "settings/ini.h"
#include "tests/tunnel/tunnel_fixture.h"
#include "tests/tunnel/win/tunnel_net.h"
#include "tunnel-manager/temp_profile.h"
#include "tunnel-manager/tunnel_platform.h"
#include "tunnel-manager/tunnel_text.h"

using namespace tunnel_test;
namespace fs = std::filesystem;

namespace {

// Each start connects the tool to two pipes: say writes to its standard input, and wait_for
// collects standard output and error in output. The script and the transcript go through files in
// dir, named in the environment before the start.
class TarkoRun : public ScratchTest {
protected:
    fs::path tool;
    PROCESS_INFORMATION pi{};
    HANDLE to_tool = nullptr, from_tool = nullptr;
    std::string output;

    void SetUp() override
    {
        ScratchTest::SetUp();
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        fs::path source = VT_TARKO_EXE;
        if (!fs::exists(source))
            GTEST_SKIP() << "the stand-in was not built";
        tool = dir / "tarko.exe";
        fs::copy_file(source, tool);
        write("vantulr.ini", "");
        write("scenario.txt", "");
        SetEnvironmentVariableW(L"VT_TARKO_SCENARIO", (dir / "scenario.txt").wstring().c_str());
        SetEnvironmentVariableW(L"VT_TARKO_LOG", (dir / "log.txt").wstring().c_str());
    }
    void TearDown() override
    {
        // The handles are null when the test was skipped or has released them itself, so each is
        // checked before it is closed.
        if (pi.hProcess) {
            TerminateProcess(pi.hProcess, 9);
            WaitForSingleObject(pi.hProcess, 5000);
            CloseHandle(pi.hProcess);
            CloseHandle(pi.hThread);
        }
        if (to_tool)
            CloseHandle(to_tool);
        if (from_tool)
            CloseHandle(from_tool);
        ScratchTest::TearDown();
    }
    void start(const std::wstring &args)
    {
        SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
        HANDLE in_r, in_w, out_r, out_w;
        ASSERT_TRUE(CreatePipe(&in_r, &in_w, &sa, 0));
        ASSERT_TRUE(CreatePipe(&out_r, &out_w, &sa, 0));
        // The pipes are created inheritable for the tool's sake, but this side's ends must not be
        // passed on. If the tool held in_w, closing to_tool would never end its standard input,
        // which a test below relies on.
        SetHandleInformation(in_w, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = in_r;
        si.hStdOutput = out_w;
        si.hStdError = out_w;
        std::wstring line = L"\"" + tool.wstring() + L"\" " + args;
        ASSERT_TRUE(CreateProcessW(tool.wstring().c_str(), line.data(), nullptr, nullptr, TRUE,
                                   CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS, nullptr,
                                   dir.wstring().c_str(), &si, &pi));
        // The tool has its own copies now. With out_w still open here, the pipe would not break
        // when the tool ends, and wait_for could notice that only by its time limit.
        CloseHandle(in_r);
        CloseHandle(out_w);
        to_tool = in_w;
        from_tool = out_r;
    }
    // Reads until the output ends with the text (or holds it, for whole lines).
    bool wait_for(const std::string &text, int ms = 10000)
    {
        ULONGLONG end = GetTickCount64() + ms;
        // The search covers all output since the start, so a text split over two reads is found,
        // and so is one that arrived earlier. Peeking first keeps ReadFile from blocking: it asks
        // only for bytes already there.
        while (output.find(text) == std::string::npos) {
            DWORD avail = 0;
            // This fails once the tool has ended and its output is used up, so the wait stops
            // early.
            if (!PeekNamedPipe(from_tool, nullptr, 0, nullptr, &avail, nullptr))
                return false;
            if (avail == 0) {
                if (GetTickCount64() > end)
                    return false;
                Sleep(10);
                continue;
            }
            std::string buf(avail, '\0');
            DWORD n = 0;
            ReadFile(from_tool, buf.data(), avail, &n, nullptr);
            output.append(buf.data(), n);
        }
        return true;
    }
    bool wait_for_log(const std::string &text)
    {
        // 500 rounds of 10 ms give the tool about 5 s.
        for (int i = 0; i < 500; i++) {
            if (read("log.txt").find(text) != std::string::npos)
                return true;
            Sleep(10);
        }
        return false;
    }
    void say(const std::string &line)
    {
        DWORD n;
        WriteFile(to_tool, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
    }
};

TEST_F(TarkoRun, DefaultScriptInOrderWithAnswers)
{
    NEED_PEERS();
    Peer target(true);
    int l = free_port(), d = free_port();
    write("scenario.txt", "[*]\ncrlf\n[gw]\nmap gw " + std::to_string(target.port) +
                              "\nhostkey new\npassword right\n");
    start(L"-ssh -v -N -P 22 -l alice -L 127.0.0.1:" + std::to_wstring(l) + L":db:3306 -D " +
          std::to_wstring(d) + L" -C gw");
    ASSERT_TRUE(wait_for("Store key in cache? (y/n, Return cancels connection, i for more info) "))
        << output;
    // The prompt ends in a blank with no line end after it, so a reader that waits for whole lines
    // would never see it.
    EXPECT_EQ(output.back(), ' ');
    say("y\n");
    ASSERT_TRUE(wait_for("alice@gw's password: ")) << output;
    say("wrong\n");
    ASSERT_TRUE(wait_for("Access denied\r\nalice@gw's password: ")) << output;
    say("right\n");
    // The listener is printed as it was given: with its address for -L here, as a bare port for -D
    // below. The line ends are CR LF because the scenario says crlf.
    std::string fwd = "Local port 127.0.0.1:" + std::to_string(l) + " forwarding to db:3306\r\n";
    std::string socks = "Local port " + std::to_string(d) + " SOCKS dynamic forwarding\r\n";
    ASSERT_TRUE(wait_for(socks)) << output;
    const std::string expected =
        "Looking up host \"gw\" for SSH connection\r\nWe claim version: SSH-2.0-FakeTarko\r\n"
        "Connecting to 127.0.0.1 port " + std::to_string(target.port) + "\r\nConnected to 127.0.0.1\r\n"
        "Server version: SSH-2.0-fake\r\nThe host key is not cached for this server:\r\n"
        "  gw (port 22)\r\n";
    EXPECT_EQ(output.substr(0, expected.size()), expected);
    size_t granted = output.find("Using username \"alice\".\r\n");
    ASSERT_NE(granted, std::string::npos);
    EXPECT_NE(output.find("Access granted\r\n" + fwd + socks), std::string::npos) << output;
    // Standard input ends; the tool carries on.
    CloseHandle(to_tool);
    // Cleared so that TearDown does not close the handle a second time.
    to_tool = nullptr;
    // A timeout is the wanted result: the tool is still running half a second after its input
    // ended.
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 500), static_cast<DWORD>(WAIT_TIMEOUT));
    TerminateProcess(pi.hProcess, 7);
    WaitForSingleObject(pi.hProcess, 5000);
    std::string log = read("log.txt");
    std::string pid = std::to_string(pi.dwProcessId) + " ";
    // The numbers count from the tool itself as 0: -ssh is 1, -P and its value are 4 and 5, -L
    // starts at 8, -D at 10, which leaves 12 for -C and 13 for gw.
    for (std::string field : {"cmdline \"", "argv 0 ", "argv 1 -ssh", "argv 12 -C", "argv 13 gw",
                              "answer y", "answer wrong", "answer right", "listen L 127.0.0.1:",
                              "listen D "}) {
        SCOPED_TRACE(field);
        EXPECT_NE(log.find(pid), std::string::npos);
        EXPECT_NE(log.find(field), std::string::npos) << log;
    }
}

TEST_F(TarkoRun, RelaysBothWaysAndReportsAHeldPort)
{
    NEED_PEERS();
    Peer target(true), echo(false);
    int held_port = peer_port("VT_PEER_HOLD");
    if (!held_port)
        VT_MISSING("socat port holder not started (run through tests/tunnel/socat-peers.sh)");
    int l = free_port();
    // The section [nothing] does not match the host gw, so its drop must be ignored. The tool has
    // to follow the step under [*] and end with code 3.
    write("scenario.txt", "[*]\nmap gw " + std::to_string(target.port) + "\nmap db " +
                              std::to_string(echo.port) + "\nstep exit 3\n[nothing]\nstep drop\n");
    start(L"-ssh -v -N -L " + std::to_wstring(l) + L":db:3306 -L 127.0.0.1:" +
          std::to_wstring(held_port) + L":db:1 gw");
    ASSERT_TRUE(wait_for("Local port 127.0.0.1:" + std::to_string(held_port) +
                         " forwarding to db:1 failed: Network error: Address already in use\n"))
        << output;
    // One listener that cannot be opened does not stop the other: this one is reported as
    // forwarding all the same.
    EXPECT_NE(output.find("Local port " + std::to_string(l) + " forwarding to db:3306\n"),
              std::string::npos);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 5000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, 3u);
    EXPECT_NE(read("log.txt").find("exit 3"), std::string::npos);
}

// 64 MiB through a -L listener to an echo peer and back, both ways hashed.
TEST_F(TarkoRun, RelaysSixtyFourMebibytes)
{
    NEED_PEERS();
    Peer target(true), echo(false);
    int l = free_port();
    write("scenario.txt", "[gw]\nmap gw " + std::to_string(target.port) + "\nmap db " +
                              std::to_string(echo.port) + "\n");
    start(L"-ssh -v -N -L " + std::to_wstring(l) + L":db:3306 gw");
    // The listener must be open before the round trip connects. The line end right after the
    // destination matters: a failed listener prints " failed:" there and would not match.
    ASSERT_TRUE(wait_for("forwarding to db:3306\n")) << output;
    RoundTrip r = echo_round_trip(l, 64u << 20);
    EXPECT_FALSE(r.failed);
    EXPECT_FALSE(r.stalled) << "no bytes either way for 30 s; sent " << r.sent << ", received "
                            << r.got;
    EXPECT_EQ(r.sent, 64u << 20);
    EXPECT_EQ(r.got, 64u << 20);
    EXPECT_TRUE(r.same);
}

// The copy is recorded, and after the first output and the clean-up it is gone and "Recent
// Profiles" is as before; recorded after the first output, the list is left alone.
TEST_F(TarkoRun, TemporaryProfileRecordedAndRestored)
{
    NEED_PEERS();
    // The two rounds differ in when the tool records the profile: before its first output, so that
    // the clean-up can undo it, or after, when the clean-up has already run.
    for (bool after : {false, true}) {
        SCOPED_TRACE(after ? "after" : "before");
        Peer target(true);
        // Emptied for the second round, so that wait_for_log cannot find a record left by the
        // first.
        write("log.txt", "");
        write("p.vantu", "HostName=orig\r\n[Vantu Session]\r\nPortNumber=22\r\n");
        write("scenario.txt", std::string("[*]\nmap 127.0.0.1:2300 ") + std::to_string(target.port) +
                                  (after ? "\nrecent after\n" : "\n"));
        IniDocument *doc = ini_open(true);
        ini_clear_section(doc, RECENT_PROFILES_SECTION, true);
        ini_set(doc, RECENT_PROFILES_SECTION, "Profile1", "C:\\x\\first.vantu");
        ASSERT_TRUE(ini_save(doc));
        ini_close(doc);
        ProfileCopy rt{};
        // The list has to be saved before the tool starts, because the clean-up compares with or
        // returns to this state. The same rt also receives the path of the copy.
        recent_profiles_save(&rt);
        char16_t msg[1024];
        ASSERT_TRUE(temp_profile_write(path("p.vantu").c_str(), u"127.0.0.1", 2300, rt.temp_profile,
                                       TEXT_LONG, 1, msg, 1024)) << u8(msg);
        fs::path copy(std::u16string(rt.temp_profile));
        start(L"-ssh -v -N -load \"" + copy.wstring() + L"\"");
        // The first line of output is the signal that the copy is no longer needed. The wait for
        // "Access granted" after the clean-up shows that the tool carries on without the file.
        ASSERT_TRUE(wait_for("\n")) << output;
        temp_profile_cleanup(&rt);
        EXPECT_FALSE(fs::exists(copy));
        ASSERT_TRUE(wait_for("Access granted\n")) << output;
        // Without this wait the settings could be read before the tool has written its entry.
        if (after)
            ASSERT_TRUE(wait_for_log("recent recorded"));
        EXPECT_NE(output.find("Connecting to 127.0.0.1 port " + std::to_string(target.port)),
                  std::string::npos);
        doc = ini_open(false);
        const char *k, *v;
        ASSERT_TRUE(ini_enum_key(doc, RECENT_PROFILES_SECTION, 0, &k, &v));
        // Here the entry was added after the clean-up, so the copy's path stays first in the list
        // although the file is gone.
        if (after) {
            EXPECT_TRUE(text_equal_nocase(utf8_to_wide(v, strlen(v)), copy.u16string())) << v;
        } else {
            EXPECT_STREQ(v, "C:\\x\\first.vantu");
            EXPECT_FALSE(ini_enum_key(doc, RECENT_PROFILES_SECTION, 1, &k, &v));
        }
        ini_close(doc);
        // The second round starts another tool in the same fixture, and start overwrites the
        // handles, so all are released here. The output is emptied too, or the wait for the first
        // line would succeed on old text.
        TerminateProcess(pi.hProcess, 9);
        WaitForSingleObject(pi.hProcess, 5000);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        pi = {};
        CloseHandle(to_tool);
        CloseHandle(from_tool);
        to_tool = from_tool = nullptr;
        output.clear();
    }
}

}  // namespace
