// The user-authentication layer over the back end's SSH-2 packet layer (still without keys),
// talking to a scripted server: the test sends server packets and reads the client's.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keyfiles/keyfile.h"
#include "ssh/ssh2_userauth.h"
#include "ssh/ssh_msg.h"
#include "tests/ssh/ssh_harness.h"
#include "utils/conf.h"
#include "utils/strbuf.h"
#include "utils/stripctrl.h"

// A packet as the server saw it: type and payload after the type byte.
struct ClientPacket {
    int type;
    std::string body;
};

// Big-endian SSH encodings for building server packets.
inline std::string ua_u32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++)
        s[i] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}
inline std::string ua_str(const std::string &s)
{
    return ua_u32(static_cast<uint32_t>(s.size())) + s;
}
inline std::string ua_bool(bool b)
{
    return std::string(1, b ? '\1' : '\0');
}

// The blob of a one-line or RFC 4716 public-key file.
inline std::string public_blob(const std::string &path)
{
    Filename *fn = filename_from_str(path.c_str());
    strbuf *blob = strbuf_new();
    const char *error = nullptr;
    EXPECT_TRUE(keyfile_load_public(fn, nullptr, &blob->sink, nullptr, &error)) << path;
    std::string s(blob->s, blob->len);
    strbuf_free(blob);
    filename_free(fn);
    return s;
}

// Reads SSH fields out of a client packet body.
struct BodyReader {
    std::string body;
    size_t pos = 0;
    bool bad = false;
    uint32_t u32()
    {
        if (pos + 4 > body.size()) {
            bad = true;
            return 0;
        }
        uint32_t v = 0;
        for (int i = 0; i < 4; i++)
            v = v << 8 | static_cast<unsigned char>(body[pos++]);
        return v;
    }
    std::string str()
    {
        uint32_t n = u32();
        if (bad || pos + n > body.size()) {
            bad = true;
            return "";
        }
        std::string s = body.substr(pos, n);
        pos += n;
        return s;
    }
    bool boolean()
    {
        if (pos >= body.size()) {
            bad = true;
            return false;
        }
        return body[pos++] != 0;
    }
    bool done() const { return !bad && pos == body.size(); }
};

// What a prompt list asked.
struct PromptsSeen {
    std::string name, instruction;
    bool show_name, show_instruction, for_server, from_server, main_login, utf8;
    std::vector<std::string> prompts;
};

// Answers every prompt list with the given texts, in order, one list after another; past
// the last list the user aborts.
struct Answers {
    std::vector<std::vector<std::string>> lists;
    size_t next = 0;
    std::vector<PromptsSeen> seen;
    SeatPromptResult answer(Prompts *p)
    {
        PromptsSeen ps{p->name ? p->name : "", p->instruction ? p->instruction : "",
                       p->show_name, p->show_instruction, p->for_server, p->texts_from_server,
                       p->main_login, p->wants_utf8, {}};
        for (size_t i = 0; i < p->n_prompts; i++)
            ps.prompts.push_back(p->prompts[i]->prompt);
        seen.push_back(ps);
        if (next >= lists.size())
            return seat_prompt_result(SPRK_USER_ABORT);
        auto &l = lists[next++];
        for (size_t i = 0; i < p->n_prompts && i < l.size(); i++)
            prompt_set_result_text(p->prompts[i], l[i].c_str());
        return seat_prompt_result(SPRK_ANSWERED);
    }
    void attach(RecSeat &seat)
    {
        seat.answer = [this](Prompts *p) { return answer(p); };
    }
};

struct UaOptions {
    std::string keyfile, keytext, certfile;
    const char *username = "alice";
    bool tryagent = false;
    bool try_gssapi = false, try_gssapi_kex = false, gssapi_fwd = false;
    SshGssState *gss = nullptr;
    std::string auth_plugin;
    bool show_banner = true, notrivialauth = false, change_username = false, try_ki = true;
    bool seat_filters = true, seat_verbose = false, seat_interactive = true;
    int remote_bugs = 0;
    bool sha256_ok = false, sha512_ok = false;
    Answers *answers = nullptr;
};

// The recording seat, with a locale control-character filter when asked for.
struct UaSeat : RecSeat {
    bool filters = true, verbose = false, interactive = true;
};
inline SeatVtable ua_seat_vt_make()
{
    SeatVtable vt = rec_seat_vt_make();
    vt.stripctrl_new = [](Seat *s, ByteSink *next, int) -> ByteSink * {
        return static_cast<UaSeat *>(rs_of(s))->filters ? stripctrl_new(next, false, 0) : nullptr;
    };
    vt.verbose = [](Seat *s) { return static_cast<UaSeat *>(rs_of(s))->verbose; };
    vt.interactive = [](Seat *s) { return static_cast<UaSeat *>(rs_of(s))->interactive; };
    return vt;
}
inline const SeatVtable ua_seat_vt = ua_seat_vt_make();

struct UaHarness : SshHarness {
    UaSeat useat;
    bufchain user_input;
    ConnectionLayer *cl = nullptr;
    size_t read_pos = 0;
    std::vector<ClientPacket> sent;  // every client packet after its version line
    size_t next_unread = 0;

    explicit UaHarness(const UaOptions &o = {})
    {
        useat.filters = o.seat_filters;
        useat.verbose = o.seat_verbose;
        useat.interactive = o.seat_interactive;
        useat.seat.vt = &ua_seat_vt;
        if (o.answers)
            o.answers->attach(useat);
        bufchain_init_empty(&user_input);
        start_with(&useat.seat);
        send("SSH-2.0-Peer_1.0\r\n");
        pump();
        Ssh *s = ssh();
        PacketProtocolLayer *old_base = *ssh_base_layer_slot(s);
        PacketProtocolLayer *conn = ssh2_connection_new(s, false, conf, "SSH-2.0-Peer_1.0",
                                                        &user_input, &cl);
        Filename *keyfile = filename_from_str(o.keyfile.c_str());
        Filename *cert = filename_from_str(o.certfile.c_str());
        PacketProtocolLayer *ua = ssh2_userauth_new(
            conn, "testhost", 22, "testhost.example", keyfile, o.keytext.c_str(), cert,
            o.show_banner, o.tryagent, o.notrivialauth, o.username, o.change_username, o.try_ki,
            o.try_gssapi, o.try_gssapi_kex, o.gssapi_fwd, o.gss, o.auth_plugin.c_str());
        filename_free(keyfile);
        filename_free(cert);
        for (PacketProtocolLayer *ppl : {ua, conn}) {
            ppl->seat = old_base->seat;
            ppl->interactor = old_base->interactor;
            ppl->logctx = old_base->logctx;
            ppl->remote_bugs = o.remote_bugs;
        }
        BinaryPacketProtocol *bpp = ssh_current_bpp(s);
        bpp->ext_info_rsa_sha256_ok = o.sha256_ok;
        bpp->ext_info_rsa_sha512_ok = o.sha512_ok;
        ssh_install_base_layer(s, ua, cl);
        pump();
    }
    // The back end goes before the seat it talks to.
    ~UaHarness()
    {
        if (be)
            backend_free(be);
        be = nullptr;
        run_all_callbacks();
        bufchain_clear(&user_input);
    }

    void start_with(Seat *seat_ptr)
    {
        logctx = log_new(&lp.lp, conf);
        posix_net_set_connector(connect, this);
        char *err = backend_init(&ssh_backend, seat_ptr, &be, logctx, conf, "testhost", 22,
                                 &realhost, true, false);
        posix_net_set_connector(nullptr, nullptr);
        if (err) {
            init_error = err;
            mem_free(err);
        }
    }

#if !defined(_WIN32)
    // Runs the event loop too (for a plug-in's process) until cond holds or 10 s pass.
    template <class F>
    bool pump_until(F cond)
    {
        for (int i = 0; i < 500; i++) {
            pump();
            if (cond())
                return true;
            posix_net_run(20);
        }
        return false;
    }
#endif

    // A server packet in the clear, padded to a multiple of 8.
    void server_packet(int type, const std::string &body)
    {
        std::string payload = std::string(1, static_cast<char>(type)) + body;
        size_t pad = 8 - (5 + payload.size()) % 8;
        if (pad < 4)
            pad += 8;
        std::string pkt = ua_u32(static_cast<uint32_t>(1 + payload.size() + pad));
        pkt += static_cast<char>(pad);
        pkt += payload + std::string(pad, '\0');
        send(pkt);
        pump();
    }
    void failure(const std::string &methods, bool partial = false)
    {
        server_packet(SSH2_MSG_USERAUTH_FAILURE, ua_str(methods) + ua_bool(partial));
    }
    void success() { server_packet(SSH2_MSG_USERAUTH_SUCCESS, ""); }
    void banner(const std::string &text)
    {
        server_packet(SSH2_MSG_USERAUTH_BANNER, ua_str(text) + ua_str(""));
    }

    // Splits what the client sent into packets; the wire length of each is kept for the
    // padding checks.
    std::vector<size_t> wire_lengths;
    void parse_sent()
    {
        const std::string &r = server.received;
        if (read_pos == 0) {
            size_t eol = r.find("\r\n");
            if (eol == std::string::npos)
                return;
            read_pos = eol + 2;
        }
        while (read_pos + 5 <= r.size()) {
            BodyReader br{r.substr(read_pos, 4)};
            uint32_t len = br.u32();
            if (read_pos + 4 + len > r.size())
                break;
            unsigned pad = static_cast<unsigned char>(r[read_pos + 4]);
            std::string payload = r.substr(read_pos + 5, len - 1 - pad);
            sent.push_back({static_cast<unsigned char>(payload[0]), payload.substr(1)});
            wire_lengths.push_back(4 + len);
            read_pos += 4 + len;
        }
    }
    // The next client packet that is neither the key exchange's nor padding; type -1 when none.
    ClientPacket next()
    {
        parse_sent();
        while (next_unread < sent.size()) {
            ClientPacket &p = sent[next_unread++];
            if (p.type != SSH2_MSG_KEXINIT && p.type != SSH2_MSG_IGNORE)
                return p;
        }
        return {-1, ""};
    }
    // The bytes of the IGNORE packets sent right before the last packet next() returned.
    size_t padding_before_last() const
    {
        size_t total = 0;
        for (size_t i = next_unread - 1; i-- > 0 && sent[i].type == SSH2_MSG_IGNORE;)
            total += wire_lengths[i];
        return total;
    }
    size_t wire_length_of_last() const { return wire_lengths[next_unread - 1]; }

    // The "none" request and the server's first answer.
    void expect_none()
    {
        ClientPacket p = next();
        ASSERT_EQ(p.type, SSH2_MSG_USERAUTH_REQUEST);
        BodyReader r{p.body};
        EXPECT_EQ(r.str(), useat_username());
        EXPECT_EQ(r.str(), "ssh-connection");
        EXPECT_EQ(r.str(), "none");
        EXPECT_TRUE(r.done());
    }
    std::string username_seen = "alice";
    std::string useat_username() const { return username_seen; }

    bool handed_over()
    {
        PacketProtocolLayer *base = *ssh_base_layer_slot(ssh());
        return base && base->vt->name && std::string(base->vt->name) == "ssh-connection";
    }
    const std::string &err() const { return useat.errout; }
};
