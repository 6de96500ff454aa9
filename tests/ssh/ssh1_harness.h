// The SSH-1 stack of the back end talking to a scripted server in memory, without a cipher:
// the test sends server packets in the SSH-1 framing and reads the client's.
#pragma once

#include <string>
#include <vector>

#include "crypto/crc32.h"
#include "ssh/ssh_msg.h"
#include "tests/ssh/userauth_harness.h"

struct Ssh1Harness : SshHarness {
    UaSeat useat;
    size_t read_pos = 0;
    std::vector<ClientPacket> sent;
    size_t next_unread = 0;

    // The back end up to the server's version line: the SSH-1 login layer waits for the keys.
    // setup changes the configuration before the back end starts.
    explicit Ssh1Harness(bool tty = true, void (*setup)(Conf *) = nullptr)
    {
        conf_set_int(conf, CONF_SshProt, 0);
        conf_set_bool(conf, CONF_NoPTY, !tty);
        if (setup)
            setup(conf);
        useat.seat.vt = &ua_seat_vt;
        logctx = log_new(&lp.lp, conf);
        posix_net_set_connector(connect, this);
        char *err = backend_init(&ssh_backend, &useat.seat, &be, logctx, conf, "testhost", 22,
                                 &realhost, true, false);
        posix_net_set_connector(nullptr, nullptr);
        mem_free(err);
        send("SSH-1.5-Peer_1.0\n");
        pump();
    }
    ~Ssh1Harness()
    {
        if (be)
            backend_free(be);
        be = nullptr;
        run_all_callbacks();
    }

    // A server packet in the SSH-1 framing, in clear.
    void server_packet(int type, const std::string &body)
    {
        std::string data = std::string(1, static_cast<char>(type)) + body;
        size_t length = data.size() + 4;
        std::string covered = std::string(8 - length % 8, '\0') + data;
        uint32_t crc = crc32_span(ptrlen_make(covered.data(), covered.size()));
        send(ua_u32(static_cast<uint32_t>(length)) + covered + ua_u32(crc));
        pump();
    }
    void parse_sent()
    {
        const std::string &r = server.received;
        if (read_pos == 0) {
            size_t eol = r.find('\n');
            if (eol == std::string::npos)
                return;
            read_pos = eol + 1;
        }
        while (read_pos + 4 <= r.size()) {
            BodyReader br{r.substr(read_pos, 4)};
            uint32_t len = br.u32();
            size_t pad = 8 - len % 8;
            if (read_pos + 4 + pad + len > r.size())
                break;
            std::string data = r.substr(read_pos + 4 + pad, len - 4);
            sent.push_back({static_cast<unsigned char>(data[0]), data.substr(1)});
            read_pos += 4 + pad + len;
        }
    }
    ClientPacket next()
    {
        parse_sent();
        return next_unread < sent.size() ? sent[next_unread++] : ClientPacket{-1, ""};
    }
    std::vector<int> types()
    {
        std::vector<int> t;
        for (ClientPacket p = next(); p.type != -1; p = next())
            t.push_back(p.type);
        return t;
    }
    bool frozen() const { return pair.a->frozen; }
};
