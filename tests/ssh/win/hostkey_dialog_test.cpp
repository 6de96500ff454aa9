// The key exchange's questions on the Windows dialogs, answered by a driver thread, for an SSH
// back end connected over the Windows sockets to a loopback listener of the test: a new host key
// brings the host-key dialog, Accept stores the key in the scratch settings folder, Connect Once
// and Cancel store nothing, and Cancel closes the connection as the user's abort; the
// weak-algorithm question shows its golden text in a message box.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "logging/logging.h"
#include "proxy/backend.h"
#include "ssh/hostkey_verify.h"
#include "ssh/kex_questions.h"
#include "ssh/ssh_layers.h"
#include "tests/common/missing.h"
#include "tests/proxy/win/net_test_util.h"
#include "tests/ssh/hostkey_fixture.h"
#include "tests/ssh/ssh_harness.h"
#include "windows/win_frontend.h"

namespace {

SeatVtable dialog_seat_vt_make()
{
    SeatVtable vt = rec_seat_vt;
    vt.confirm_ssh_host_key = win_confirm_host_key;
    vt.confirm_weak_crypto_primitive = win_confirm_weak_crypto;
    vt.confirm_weak_cached_hostkey = win_confirm_weak_crypto;
    vt.prompt_descriptions = win_seat_prompt_descriptions;
    return vt;
}
const SeatVtable dialog_seat_vt = dialog_seat_vt_make();

std::string narrow(const wchar_t *w)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}

std::string window_text(HWND w)
{
    wchar_t buf[4000] = {};
    GetWindowTextW(w, buf, 4000);
    return narrow(buf);
}

// What the driver saw of the dialog it answered.
struct Seen {
    bool shown = false;
    std::string caption, text;
};

// Waits on another thread for a visible top-level window of the class (and caption, when
// given), records it and answers it with the command id.
class Driver {
public:
    Driver(const wchar_t *cls, const wchar_t *caption, int id, int text_id)
        : thread([=, this] {
              for (int i = 0; i < 1000 && !stop; i++) {
                  HWND w = FindWindowW(cls, caption);
                  if (w && IsWindowVisible(w)) {
                      seen.shown = true;
                      seen.caption = window_text(w);
                      if (HWND t = GetDlgItem(w, text_id))
                          seen.text = window_text(t);
                      PostMessageW(w, WM_COMMAND, static_cast<WPARAM>(id), 0);
                      return;
                  }
                  Sleep(20);
              }
          })
    {
    }
    ~Driver() { finish(); }
    const Seen &finish()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
        return seen;
    }

private:
    std::atomic<bool> stop{false};
    Seen seen;
    std::thread thread;
};

const char HOST[] = "127.0.0.1";
const int PORT = 2200;

// A loopback listener that greets each connection with a version line and keeps it.
struct GreetingServer {
    nettest::RecPlug listener;
    Socket *lsock = nullptr;
    std::vector<nettest::RecPlug *> conns;
    int port = 0;
    GreetingServer()
    {
        listener.on_accept = [this](nettest::RecPlug *, AcceptConstructor c, void *ctx) {
            auto *conn = new nettest::RecPlug();
            conn->sock = c(ctx, conn->p());
            conns.push_back(conn);
            sk_set_frozen(conn->sock, false);
            sk_write(conn->sock, "SSH-2.0-Peer_1.0\r\n", 18);
            return 0;
        };
        lsock = sk_newlistener("127.0.0.1", 0, listener.p(), true, nullptr, 1);
        if (!sk_socket_error(lsock)) {
            SocketEndpointInfo *pi = sk_endpoint_info(lsock, false);
            port = pi ? pi->port : 0;
            peer_info_free(pi);
        }
    }
    ~GreetingServer()
    {
        for (nettest::RecPlug *c : conns) {
            sk_close(c->sock);
            delete c;
        }
        sk_close(lsock);
    }
};

// The SSH back end connected over the Windows sockets to a loopback port, with a seat whose
// questions go to the Windows dialogs.
struct WinSsh {
    RecSeat seat;
    RecLogPolicy lp;
    Conf *conf = ssh_test_conf();
    LogContext *logctx = nullptr;
    Backend *be = nullptr;
    char *realhost = nullptr;
    explicit WinSsh(int port)
    {
        seat.seat.vt = &dialog_seat_vt;
        logctx = log_new(&lp.lp, conf);
        char *err = backend_init(&ssh_backend, &seat.seat, &be, logctx, conf, "127.0.0.1", port,
                                 &realhost, true, false);
        EXPECT_EQ(err, nullptr);
        mem_free(err);
    }
    ~WinSsh()
    {
        if (be)
            backend_free(be);
        while (run_toplevel_callback()) {
        }
        log_free(logctx);
        conf_destroy(conf);
        mem_free(realhost);
    }
    Ssh *ssh() const { return ssh_from_backend(be); }
    bool logged(const std::string &part) const
    {
        for (const std::string &e : lp.events)
            if (e.find(part) != std::string::npos)
                return true;
        return false;
    }
    bool wait_for(const std::string &part, DWORD ms = 20000)
    {
        return nettest::pump(ms, [&] { return logged(part); });
    }
    void pump() { nettest::pump(200, [] { return false; }); }
};

// The greeting server's connection, past the version exchange.
struct GreetedSsh : GreetingServer, WinSsh {
    GreetedSsh() : WinSsh(GreetingServer::port) { wait_for("Remote version: SSH-2.0-Peer_1.0"); }
};

class HostKeyDialog : public hostkeys::Store {
protected:
    void SetUp() override
    {
        Store::SetUp();
        nettest::loop_init();
    }
};

TEST_F(HostKeyDialog, AnswersStoreOnlyOnAccept)
{
    const struct {
        int id;
        int kind;
        bool stored;
    } cases[] = {
        {IDC_HK_ONCE, SPRK_ANSWERED, false},
        {IDCANCEL, SPRK_USER_ABORT, false},
        {IDC_HK_ACCEPT, SPRK_ANSWERED, true},
    };
    ssh_key *key = hostkeys::load("host_ed25519.pub");
    ASSERT_NE(key, nullptr);
    char *cache_str = ssh_key_cache_str(key);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        GreetedSsh h;
        tree234 *cas = applicable_cas(h.conf, HOST, PORT);
        HostKeyCheckParams p = {.logctx = h.logctx, .seat = &h.seat.seat, .conf = h.conf,
                                .host = HOST, .port = PORT, .key = key, .host_cas = cas,
                                .uncached_rows = nullptr, .n_uncached = 0};
        bool by_cache = true;
        Driver driver(L"VantuHostKeyDialog", nullptr, c.id, 100);
        SeatPromptResult r = hostkey_check_first(&p, &by_cache, nullptr, nullptr);
        const Seen &seen = driver.finish();
        kexinit_host_ca_tree_free(cas);

        EXPECT_TRUE(seen.shown);
        EXPECT_EQ(seen.caption, "Vantu Larimon Security Alert");
        EXPECT_NE(seen.text.find("The host key is not cached for this server:"),
                  std::string::npos);
        EXPECT_NE(seen.text.find("127.0.0.1 (port 2200)"), std::string::npos);
        EXPECT_NE(seen.text.find("press \"Connect Once\""), std::string::npos);
        EXPECT_NE(seen.text.find(hostkeys::keygen_fingerprint("host_ed25519.pub", 1)),
                  std::string::npos);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(check_stored_host_key(HOST, PORT, ssh_key_cache_id(key), cache_str),
                  c.stored ? HOSTKEY_MATCH : HOSTKEY_ABSENT);

        bool gone = hostkey_check_answered(h.ssh(), r, by_cache);
        h.pump();
        EXPECT_EQ(gone, c.kind != SPRK_ANSWERED);
        EXPECT_EQ(backend_connected(h.be), !gone);
        EXPECT_EQ(h.lp.has("User aborted at host key verification"), c.kind == SPRK_USER_ABORT);
    }
    // The stored key is accepted without a dialog.
    GreetedSsh h;
    tree234 *cas = applicable_cas(h.conf, HOST, PORT);
    HostKeyCheckParams p = {.logctx = h.logctx, .seat = &h.seat.seat, .conf = h.conf,
                            .host = HOST, .port = PORT, .key = key, .host_cas = cas,
                            .uncached_rows = nullptr, .n_uncached = 0};
    bool by_cache;
    EXPECT_EQ(hostkey_check_first(&p, &by_cache, nullptr, nullptr).kind, SPRK_ANSWERED);
    kexinit_host_ca_tree_free(cas);
    mem_free(cache_str);
    ssh_key_free(key);
}

// The golden text of the question (with the Windows seat's answer wordings), as the message box
// joins it: paragraphs and emphasised lines, a blank line between them.
std::string joined_golden(const std::string &name)
{
    std::ifstream f(std::string(VT_TEST_DATA_DIR) + "/ssh/questions/" + name + ".txt");
    std::string line, out;
    while (std::getline(f, line))
        if (line.rfind("0 ", 0) == 0 || line.rfind("1 ", 0) == 0)
            out += (out.empty() ? "" : "\r\n\r\n") + line.substr(2);
    return out;
}

TEST(WeakCryptoDialog, ShowsTheGoldenTextAndTakesTheAnswer)
{
    const struct {
        int id, kind;
    } cases[] = {{IDYES, SPRK_ANSWERED}, {IDNO, SPRK_USER_ABORT}};
    for (const auto &c : cases) {
        RecSeat seat;
        seat.seat.vt = &dialog_seat_vt;
        // 0xFFFF: the message box's text control.
        Driver driver(L"#32770", L"Vantu Larimon Security Alert", c.id, 0xFFFF);
        SeatPromptResult r = weak_crypto_question(&seat.seat, "key-exchange algorithm",
                                                  "diffie-hellman-group1-sha1", nullptr, nullptr,
                                                  WEAK_CRYPTO_BELOW_DIVIDER);
        const Seen &seen = driver.finish();
        EXPECT_TRUE(seen.shown);
        EXPECT_EQ(seen.text, joined_golden("weak_kex_windows"));
        EXPECT_EQ(r.kind, c.kind);
    }
}

int peer_port(const char *name)
{
    const char *v = std::getenv(name);
    return v ? std::atoi(v) : 0;
}

const char KEYS_IN[] = " inbound encryption";

// A real server's new host key brings the dialog during the key exchange; the answer decides
// whether the exchange goes on and whether the key is stored.
TEST_F(HostKeyDialog, LiveServerNewKey)
{
    int port = peer_port("VT_PEER_SSHD");
    if (!port) {
        VT_MISSING("sshd on the loopback (tests/ssh/socat-peers.sh)");
        return;
    }
    ssh_key *key = hostkeys::load("host_ed25519.pub");
    ASSERT_NE(key, nullptr);
    char *cache_str = ssh_key_cache_str(key);
    const struct {
        int id;
        bool stored;
        const char *ending;
    } cases[] = {
        {IDC_HK_ONCE, false, KEYS_IN},
        {IDCANCEL, false, "User aborted at host key verification"},
        {IDC_HK_ACCEPT, true, KEYS_IN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        Driver driver(L"VantuHostKeyDialog", nullptr, c.id, 100);
        WinSsh h(port);
        EXPECT_TRUE(h.wait_for(c.ending)) << c.ending;
        const Seen &seen = driver.finish();
        EXPECT_TRUE(seen.shown);
        EXPECT_EQ(seen.caption, "Vantu Larimon Security Alert");
        EXPECT_NE(seen.text.find("The host key is not cached for this server:"),
                  std::string::npos);
        EXPECT_NE(seen.text.find("127.0.0.1 (port " + std::to_string(port) + ")"),
                  std::string::npos);
        EXPECT_NE(seen.text.find(hostkeys::keygen_fingerprint("host_ed25519.pub", 1)),
                  std::string::npos);
        EXPECT_EQ(check_stored_host_key("127.0.0.1", port, ssh_key_cache_id(key), cache_str),
                  c.stored ? HOSTKEY_MATCH : HOSTKEY_ABSENT);
        EXPECT_EQ(backend_connected(h.be), c.id != IDCANCEL);
    }
    // Stored now: the next connection asks nothing.
    WinSsh h(port);
    EXPECT_TRUE(h.wait_for(KEYS_IN));
    EXPECT_EQ(FindWindowW(L"VantuHostKeyDialog", nullptr), nullptr);
    mem_free(cache_str);
    ssh_key_free(key);
}

// A server that has only diffie-hellman-group1-sha1 (below the warning line by default) brings
// the weak-algorithm message box with the golden text before the exchange.
TEST_F(HostKeyDialog, LiveServerWeakKeyExchange)
{
    int port = peer_port("VT_PEER_SSHD_GROUP1");
    if (!port) {
        VT_MISSING("sshd with diffie-hellman-group1-sha1 on the loopback (tests/ssh/socat-peers.sh)");
        return;
    }
    const struct {
        int id;
        const char *ending;
    } cases[] = {
        {IDNO, "User aborted at kex warning"},
        {IDYES, KEYS_IN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        Driver weak(L"#32770", L"Vantu Larimon Security Alert", c.id, 0xFFFF);
        // The host-key question follows an accepted warning.
        Driver hostkey(L"VantuHostKeyDialog", nullptr, IDC_HK_ONCE, 100);
        WinSsh h(port);
        EXPECT_TRUE(h.wait_for(c.ending)) << c.ending;
        const Seen &seen = weak.finish();
        EXPECT_TRUE(seen.shown);
        EXPECT_EQ(seen.text, joined_golden("weak_kex_windows"));
        EXPECT_EQ(hostkey.finish().shown, c.id == IDYES);
        if (c.id == IDYES) {
            EXPECT_TRUE(h.logged("Doing Diffie-Hellman key exchange using 1024-bit modulus"));
        }
    }
}

}  // namespace
