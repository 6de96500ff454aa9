// A scripted SSH-2 server in memory for the transport tests: its own packet layer on the far
// end of the harness's socket pair, the server half of an elliptic-curve or hybrid exchange,
// and hooks to misbehave.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "proxy/backend.h"
#include "ssh/transport2_internal.h"
#include "tests/ssh/ssh_harness.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/bufchain.h"

struct cipher_alg;
struct compression_alg;
struct kex_alg;
struct mac_alg;
struct ssh_key;

struct FakeServer {
    SshHarness h;
    BinaryPacketProtocol *bpp = nullptr;
    bufchain in, out;
    PacketLogSettings pls{};
    TransferStats stats{};
    size_t taken = 0;
    std::string client_version, server_version = "SSH-2.0-FakeServer_1.0";
    std::string client_kexinit, server_kexinit;  // type byte first
    unsigned char session_id[64];
    size_t session_id_len = 0;
    int exchanges = 0;
    std::vector<int> received;  // types of every packet the client sent

    // The server's choices, written into its KEXINIT.
    const kex_alg *kex;
    std::string kex_names = "curve25519-sha256,kex-strict-s-v00@openssh.com";
    std::string hostkey_names = "ssh-ed25519";
    std::string cipher_names = "aes128-ctr";
    std::string mac_names = "hmac-sha2-256";
    const cipher_alg *cipher;
    const mac_alg *mac;
    ssh_key *hostkey;  // owned
    unsigned sign_flags = 0;
    // Run before the server's KEXINIT (step 0) and before each later packet of the exchange
    // (its type); may send packets of its own.
    std::function<void(FakeServer &, int step)> before;
    // Takes a client packet in place of the script when it returns true.
    std::function<bool(FakeServer &, PktIn *)> on_packet;
    // Runs after the script has handled a client packet of this type.
    std::function<void(FakeServer &, int type)> after_packet;
    std::string comp_names = "none";
    const compression_alg *comp;
    bool comp_delayed = false;
    // Changes the exchange reply's payload (after the type byte).
    std::function<void(std::string &)> edit_reply;
    bool answer_service = true;

    FakeServer();
    ~FakeServer();
    // Connects, sends the version line and the KEXINIT.
    void start();
    void send(int type, const std::string &payload);
    // Feeds what the client sent to the server's packet layer and answers it; repeats while
    // anything moves.
    void run();
    // Starts an exchange from the server's side.
    void send_kexinit();

private:
    void handle(PktIn *pkt);
    void install(bool outbound);
    std::string k_wire, exhash;
    bool strict = false;
};

// A connection to a fake server, run until nothing moves; questions are accepted.
struct KexRunner {
    FakeServer fs;
    explicit KexRunner(const std::function<void(FakeServer &)> &setup = {})
    {
        fs.h.seat.question_answer = [](const RecQuestion &) {
            return seat_prompt_result(SPRK_ANSWERED);
        };
        conf_set_str(fs.h.conf, CONF_RekeyBytes, "0");
        if (setup)
            setup(fs);
        fs.start();
        fs.run();
    }
    Ssh2Transport *transport()
    {
        return VT_CONTAINER_OF(*ssh_base_layer_slot(fs.h.ssh()), Ssh2Transport, ppl);
    }
    bool service_accepted() { return fs.h.seat.fatal.empty() && transport()->higher_layer_ok; }
    std::string fatal() { return fs.h.seat.fatal.empty() ? "" : fs.h.seat.fatal[0]; }
    void special(int code, int arg = 0)
    {
        backend_special(fs.h.be, code, arg);
        fs.run();
    }
};

// The secret key of RFC 8032's first Ed25519 test vector, made into a host key.
ssh_key *fake_server_ed25519_key(int which = 0);
