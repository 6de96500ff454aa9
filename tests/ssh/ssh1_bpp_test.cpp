// The SSH-1 packet layer: a client back end over the in-memory pair against a standalone
// packet layer as the server end, an independent Python codec as the oracle, the malformed
// inputs with their texts, and the attack detector.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "crypto/cipher.h"
#include "crypto/crc32.h"
#include "logging/logging.h"
#include "ssh/ssh1_crcda.h"
#include "ssh/ssh_msg.h"
#include "tests/common/missing.h"
#include "tests/ssh/crcda_craft.h"
#include "tests/ssh/ssh_harness.h"

namespace {

using Packet = std::pair<int, std::string>;

// Records into the test's list, which outlives the layer.
struct ScriptLayer {
    // The vtable callbacks cast the PacketProtocolLayer pointer straight back to ScriptLayer, so
    // this has to stay the first member.
    PacketProtocolLayer ppl;
    std::vector<Packet> &got;
};
// Pairs with the new in Ssh1Pair's constructor. The test never deletes the layer itself once it is
// installed.
void script_free(PacketProtocolLayer *ppl) { delete reinterpret_cast<ScriptLayer *>(ppl); }
void script_process(PacketProtocolLayer *ppl)
{
    ScriptLayer *s = reinterpret_cast<ScriptLayer *>(ppl);
    // Empties the whole queue on each call. What is left after the type is copied into a string,
    // so nothing recorded points into the packet.
    while (PktIn *p = pq_pop(ppl->in_pq)) {
        ptrlen rest = get_rest(&p->src);
        s->got.emplace_back(p->type, std::string(ptrlen_chars(rest), rest.len));
    }
}
bool script_specials(PacketProtocolLayer *, SpecialAddFn, void *) { return false; }
const PplVtable script_vt = {
    .free = script_free,
    .process_queue = script_process,
    .get_specials = script_specials,
    .special_cmd = nullfunc,
    .reconfigure = nullfunc,
    .queued_data_size = ssh_ppl_default_queued_data_size,
    .final_output = nullfunc,
    .name = nullptr,
};

struct Ssh1Cipher {
    const cipher_alg *alg;  // null: no cipher
    const char *oracle;     // the oracle's name for it
};
// MalformedInputGivesItsText picks entries by index (0 none, 1 3des, 2 des, 3 blowfish), so a new
// cipher goes at the end.
const Ssh1Cipher ssh1_ciphers[] = {
    {nullptr, "none"},
    {&ssh_3des_ssh1, "3des"},
    {&ssh_des, "des"},
    {&ssh_blowfish_ssh1, "blowfish"},
};

// A fixed key shared by both ends and, in hex, by the oracle. Byte i is i * 37 + 11 modulo 256:
// 11, 48, 85 and so on, with byte 7 wrapping from 270 to 14. No two of the 32 bytes are equal.
std::string session_key()
{
    std::string k(32, '\0');
    for (int i = 0; i < 32; i++)
        k[i] = static_cast<char>(i * 37 + 11);
    return k;
}

std::string hex(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The loop variable is unsigned so that bytes from 0x80 up do not turn into negative indexes
    // into digits.
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Repeatable test data that differs by seed. The i * 31 part alone would repeat every 256 bytes;
// the XOR with i >> 7 makes offsets 0 and 256 differ, and the sequence as a whole repeats after
// 32768 bytes.
std::string pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 31 + seed * 17) ^ (i >> 7));
    return s;
}

// Most significant byte first, as the packet length, the check and the string lengths are sent:
// 262 becomes 00 00 01 06.
std::string be32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++)
        s[i] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}

// Client back end after an SSH-1 version exchange, with a recording layer; and the server's end.
struct Ssh1Pair {
    std::vector<Packet> got;  // what the client's layer was given; outlives the back end
    SshHarness h;
    // Owned by this struct and freed in the destructor; the client's packet layer belongs to the
    // back end.
    BinaryPacketProtocol *server = nullptr;
    // s_in holds client bytes waiting to be decoded by the server end; s_out holds what the server
    // end has encoded and server_bytes has not yet taken.
    bufchain s_in, s_out;
    PacketLogSettings pls{};
    size_t taken = 0;  // bytes of h.server.received already fed to the server end

    explicit Ssh1Pair(const std::string &packet_log = "")
    {
        bufchain_init_empty(&s_in);
        bufchain_init_empty(&s_out);
        // The settings have to be in place before h.start() below, since that is where the back
        // end is started with them.
        conf_set_int(h.conf, CONF_SshProt, 0);
        if (!packet_log.empty()) {
            FilenamePtr fn(filename_from_utf8(packet_log.c_str()));
            conf_set_filename(h.conf, CONF_LogFileName, fn.get());
            conf_set_int(h.conf, CONF_LogType, LGTYP_PACKETS);
        }
        h.start();
        // The version line has to be exchanged before the recording layer goes in, because the
        // tests want the SSH-1 packet layer that follows it as client().
        h.send("SSH-1.5-Peer_1.0\n");
        h.pump();
        // The reference to got is bound here. From ssh_install_base_layer on, the layer is
        // released through script_free.
        ScriptLayer *layer = new ScriptLayer{{}, got};
        ssh_ppl_init(&layer->ppl, &script_vt);
        ssh_install_base_layer(h.ssh(), &layer->ppl);
        h.pump();
        server = ssh1_bpp_new(nullptr);
        server->in_raw = &s_in;
        server->out_raw = &s_out;
        server->pls = &pls;
        // Skips the client's own version line, so the server end, which knows nothing of version
        // strings, starts at the first binary packet. If no newline had arrived, npos + 1 would
        // wrap to 0 and nothing would be skipped.
        taken = h.server.received.find('\n') + 1;
    }
    ~Ssh1Pair()
    {
        // The server end goes first because it holds pointers to both buffers and to pls.
        ssh_bpp_free(server);
        bufchain_clear(&s_in);
        bufchain_clear(&s_out);
    }
    BinaryPacketProtocol *client() { return ssh_current_bpp(h.ssh()); }

    // Both ends change over together, so this must be called with no packet in flight: one encoded
    // before the call and decoded after it would be read with the wrong state. A null alg is not
    // passed here; callers skip the call for the "none" entry.
    void start_cipher(const cipher_alg *alg)
    {
        std::string k = session_key();
        const unsigned char *key = reinterpret_cast<const unsigned char *>(k.data());
        ssh1_bpp_start_cipher(client(), alg, key);
        ssh1_bpp_start_cipher(server, alg, key);
    }
    // The server end's packet as bytes, not yet sent.
    std::string server_bytes(int type, const std::string &payload)
    {
        // Encoding moves the server end's cipher chaining and compression state forward, so the
        // results must reach the client in the order they were made, each of them once.
        PktOut *p = ssh_bpp_new_pktout(server, type);
        put_data(p, payload.data(), payload.size());
        pq_push(&server->out_pq, p);
        ssh_bpp_handle_output(server);
        // Takes everything in s_out, leaving it empty so that the next call returns its own packet
        // alone.
        std::string bytes(bufchain_size(&s_out), '\0');
        bufchain_fetch_consume(&s_out, bytes.data(), bytes.size());
        return bytes;
    }
    void to_client(const std::string &bytes)
    {
        h.send(bytes);
        h.pump();
    }
    // The packet goes through the client's real output queue. The bytes end up in
    // h.server.received and stay there until client_bytes or server_receive asks for them.
    void client_send(int type, const std::string &payload)
    {
        PktOut *p = ssh_bpp_new_pktout(client(), type);
        put_data(p, payload.data(), payload.size());
        pq_push(&client()->out_pq, p);
        h.pump();
    }
    // What the client wrote since last asked.
    std::string client_bytes()
    {
        std::string fresh = h.server.received.substr(taken);
        // The harness buffer is never trimmed; moving this mark is what keeps a later call from
        // returning the same bytes again.
        taken = h.server.received.size();
        return fresh;
    }
    // Decodes everything the client wrote since the last call. It shares the taken mark with
    // client_bytes, so bytes fetched through that one never reach the server end.
    std::vector<Packet> server_receive()
    {
        std::string fresh = client_bytes();
        bufchain_add(&s_in, fresh.data(), fresh.size());
        ssh_bpp_handle_input(server);
        std::vector<Packet> out;
        while (PktIn *p = pq_pop(&server->in_pq)) {
            ptrlen rest = get_rest(&p->src);
            out.emplace_back(p->type, std::string(ptrlen_chars(rest), rest.len));
        }
        return out;
    }
    // Compression asked for by the client, granted by the server.
    void start_compression()
    {
        client_send(SSH1_CMSG_REQUEST_COMPRESSION, be32(6));
        auto req = server_receive();
        // A failed ASSERT returns from this helper alone; the calling test carries on.
        ASSERT_EQ(req.size(), 1u);
        EXPECT_EQ(req[0].first, SSH1_CMSG_REQUEST_COMPRESSION);
        to_client(server_bytes(SSH1_SMSG_SUCCESS, ""));
        // Must follow the encoding of SUCCESS. Switched on earlier, the server end would compress
        // the answer itself, while the client starts inflating only after it has read that answer.
        ssh1_bpp_enable_compression(server);
    }
};

// 3 and 4, like 11 and 12, sit on either side of a padding step. Type byte and check add five, so
// payload 3 gives length 8 and eight bytes of padding, while payload 4 gives length 9 and seven.
const size_t sizes[] = {0, 1, 3, 4, 11, 12, 100, 1000, 5000, 32768, 100000};

// One pair carries all the sizes in turn, both ways, so each packet also checks the cipher and
// compression state left behind by the one before it.
TEST(Ssh1Bpp, RoundTripEveryCipher)
{
    for (bool comp : {false, true}) {
        for (const Ssh1Cipher &c : ssh1_ciphers) {
            std::string name = std::string(c.oracle) + (comp ? " zlib" : "");
            Ssh1Pair t;
            if (c.alg)
                t.start_cipher(c.alg);
            if (comp)
                t.start_compression();
            // With compression on, the layer has already been given the SUCCESS answer, so the
            // data packets are counted from here.
            size_t before = t.got.size();
            for (size_t i = 0; i < std::size(sizes); i++) {
                std::string payload = pattern(sizes[i], static_cast<int>(i));
                t.to_client(t.server_bytes(SSH1_SMSG_STDOUT_DATA, payload));
                t.client_send(SSH1_CMSG_STDIN_DATA, payload);
                auto up = t.server_receive();
                ASSERT_EQ(up.size(), 1u) << name << " size " << sizes[i];
                EXPECT_EQ(up[0], Packet(SSH1_CMSG_STDIN_DATA, payload)) << name;
            }
            // The streamed message is evaluated only when the assertion fails, so fatal[0] is not
            // touched while the list is empty.
            ASSERT_TRUE(t.h.seat.fatal.empty()) << name << ": " << t.h.seat.fatal[0];
            ASSERT_EQ(t.got.size() - before, std::size(sizes)) << name;
            for (size_t i = 0; i < std::size(sizes); i++)
                EXPECT_EQ(t.got[before + i],
                          Packet(SSH1_SMSG_STDOUT_DATA, pattern(sizes[i], static_cast<int>(i))))
                    << name;
        }
    }
}

// The wire length of each packet: 4 + length + 8 - length mod 8.
TEST(Ssh1Bpp, PaddingIsOneToEight)
{
    for (size_t n = 0; n < 16; n++) {
        Ssh1Pair t;
        t.client_send(SSH1_MSG_IGNORE, std::string(n, 'x'));
        std::string bytes = t.client_bytes();
        // The length word counts the type byte, the payload and four check bytes, but neither
        // itself nor the padding. n = 2 gives length 7 and one byte of padding, 12 bytes on the
        // wire; n = 3 gives length 8 and eight bytes, 20 on the wire.
        size_t len = n + 5;
        ASSERT_EQ(bytes.size(), 4 + len + 8 - len % 8) << n;
        EXPECT_EQ(bytes.substr(0, 4), be32(static_cast<uint32_t>(len)));
    }
}

// While compression is asked for, nothing else goes out; a refusal sends the rest plain.
TEST(Ssh1Bpp, OutputWaitsForTheCompressionAnswer)
{
    for (int answer : {SSH1_SMSG_SUCCESS, SSH1_SMSG_FAILURE}) {
        Ssh1Pair t;
        t.start_cipher(&ssh_3des_ssh1);
        // Pushed by hand rather than with client_send, which would pump at once. This way the
        // request and the data packet sit in the queue together when the client first runs.
        PktOut *p = ssh_bpp_new_pktout(t.client(), SSH1_CMSG_REQUEST_COMPRESSION);
        put_uint32(p, 6);
        pq_push(&t.client()->out_pq, p);
        t.client_send(SSH1_CMSG_STDIN_DATA, "held");
        auto first = t.server_receive();
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(first[0].first, SSH1_CMSG_REQUEST_COMPRESSION);
        t.to_client(t.server_bytes(answer, ""));
        // The held packet was encoded after the answer arrived, so after SUCCESS it is compressed
        // and the server end must be switched before server_receive reads it. After FAILURE it
        // came plain.
        if (answer == SSH1_SMSG_SUCCESS)
            ssh1_bpp_enable_compression(t.server);
        auto rest = t.server_receive();
        ASSERT_EQ(rest.size(), 1u) << answer;
        EXPECT_EQ(rest[0], Packet(SSH1_CMSG_STDIN_DATA, "held"));
        EXPECT_EQ(t.h.lp.has("Started zlib (RFC1950) compression"), answer == SSH1_SMSG_SUCCESS);
        ASSERT_EQ(t.got.size(), 1u);
        EXPECT_EQ(t.got[0].first, answer);
    }
}

TEST(Ssh1Bpp, CipherStartIsLogged)
{
    const std::pair<const cipher_alg *, const char *> cases[] = {
        {&ssh_3des_ssh1, "Initialised triple-DES inner-CBC encryption"},
        {&ssh_des, "Initialised single-DES CBC encryption"},
        {&ssh_blowfish_ssh1, "Initialised Blowfish-256 CBC encryption"},
    };
    for (auto &c : cases) {
        Ssh1Pair t;
        t.start_cipher(c.first);
        EXPECT_TRUE(t.h.lp.has(c.second)) << c.second;
    }
}

// Our DISCONNECT carries the reason as a string.
TEST(Ssh1Bpp, QueuedDisconnectCarriesTheReason)
{
    Ssh1Pair t;
    t.start_cipher(&ssh_3des_ssh1);
    ssh_bpp_queue_disconnect(t.client(), "Session finished", 11);
    t.h.pump();
    auto up = t.server_receive();
    ASSERT_EQ(up.size(), 1u);
    // The 11 passed above does not appear in the packet: the payload is the string length, 16, and
    // the text.
    EXPECT_EQ(up[0], Packet(SSH1_MSG_DISCONNECT, be32(16) + "Session finished"));
}

// The packet log shows both directions by their names, with the password blanked.
TEST(Ssh1Bpp, PacketLogBlanksThePassword)
{
    std::filesystem::path file = std::filesystem::temp_directory_path() / "vt_ssh1_packets.log";
    // The file name is fixed, so a log left by an earlier run is removed before it can mix with
    // this one.
    std::filesystem::remove(file);
    std::string path = file.string();
    {
        // The inner scope destroys the pair, and the back end with it, before the log file is
        // opened for reading.
        Ssh1Pair t(path);
        t.start_cipher(&ssh_blowfish_ssh1);
        t.client_send(SSH1_CMSG_AUTH_PASSWORD, be32(10) + "hunter2-pw");
        t.to_client(t.server_bytes(SSH1_SMSG_SUCCESS, ""));
        ASSERT_TRUE(t.h.seat.fatal.empty());
        log_flush(t.h.logctx);
    }
    FILE *f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::string log;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
        log.append(buf, n);
    std::fclose(f);
    std::filesystem::remove(file);
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
    EXPECT_EQ(log.find("68 75 6e"), std::string::npos) << log;  // "hun" in hex
    // Finding both packet names shows that the packets really were logged, so the password's
    // absence above does not merely come from an empty file.
    EXPECT_NE(log.find("SSH1_CMSG_AUTH_PASSWORD"), std::string::npos) << log;
    EXPECT_NE(log.find("SSH1_SMSG_SUCCESS"), std::string::npos) << log;
    EXPECT_NE(log.find("XX XX XX XX"), std::string::npos) << log;
}

// ---- the Python oracle ----

#ifdef _WIN32
#define REQUIRE_ORACLE() GTEST_SKIP() << "the Python oracle runs on the host tree"
#else
const char *const oracle_python = "/usr/bin/python3";

std::string oracle_path()
{
    return std::string(VT_TEST_DATA_DIR) + "/../ssh/ssh1_packet_oracle.py";
}

// The exit status is zero only if the interpreter runs and both modules can be imported, so one
// command covers all three needs.
bool have_oracle()
{
    std::string cmd = std::string(oracle_python) +
                      " -c 'import zlib, cryptography' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

#define REQUIRE_ORACLE()                                                                      \
    do {                                                                                      \
        if (!have_oracle())                                                                   \
            VT_MISSING(std::string(oracle_python) + " with zlib and cryptography is missing"); \
    } while (0)
#endif

// The plain format exchanged with the oracle: a length that counts the type byte, the type, then
// the payload. Type 18 with payload "ab" becomes 00 00 00 03 12 61 62.
std::string framed(const std::vector<Packet> &ps)
{
    std::string s;
    for (const Packet &p : ps)
        s += be32(static_cast<uint32_t>(p.second.size() + 1)) + static_cast<char>(p.first) + p.second;
    return s;
}

std::vector<Packet> unframed(const std::string &s)
{
    std::vector<Packet> ps;
    size_t pos = 0;
    while (pos + 4 <= s.size()) {
        const unsigned char *u = reinterpret_cast<const unsigned char *>(s.data() + pos);
        size_t n = (size_t(u[0]) << 24) | (size_t(u[1]) << 16) | (size_t(u[2]) << 8) | u[3];
        // A record holds at least its type byte. Stopping at zero also keeps n - 1 below from
        // wrapping round.
        if (n == 0)
            break;
        // The cast keeps types above 127 from coming out negative and failing to match.
        ps.emplace_back(static_cast<unsigned char>(s[pos + 4]), s.substr(pos + 5, n - 1));
        pos += 4 + n;
    }
    return ps;
}

#ifndef _WIN32
std::string run_oracle(const std::string &args, const std::string &in)
{
    // popen gives a pipe in one direction, so the input goes through a file and the output through
    // the pipe. mkstemp writes the final name over the X's, which is why this is a writable array.
    char inpath[] = "/tmp/vt_ssh1_inXXXXXX";
    int fd = mkstemp(inpath);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, in.data(), in.size()), static_cast<ssize_t>(in.size()));
    close(fd);
    std::string cmd = std::string(oracle_python) + " " + oracle_path() + " " + args + " <" + inpath;
    FILE *f = popen(cmd.c_str(), "r");
    EXPECT_NE(f, nullptr);
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    // The output has been read to its end by now, so pclose just collects the exit status; an
    // oracle that fails part way is reported here even if it printed something.
    EXPECT_EQ(pclose(f), 0) << cmd;
    unlink(inpath);
    return out;
}
#else
// Lets the oracle tests compile on this platform; REQUIRE_ORACLE skips them before the call is
// reached.
std::string run_oracle(const std::string &, const std::string &)
{
    return "";
}
#endif

std::vector<Packet> oracle_packets()
{
    std::vector<Packet> ps;
    // The type alternates between STDOUT_DATA and the next number, so a lost or misread type byte
    // shows up as well as a damaged payload.
    for (size_t i = 0; i < std::size(sizes); i++)
        ps.emplace_back(SSH1_SMSG_STDOUT_DATA + static_cast<int>(i % 2), pattern(sizes[i], static_cast<int>(i)));
    return ps;
}

// The oracle decodes our client's stream, and our client the oracle's; with compression the
// request and its answer go plain first.
TEST(Ssh1Bpp, OracleReadsAndWritesEveryCipher)
{
    REQUIRE_ORACLE();
    std::string key = hex(session_key());
    for (bool comp : {false, true}) {
        for (const Ssh1Cipher &c : ssh1_ciphers) {
            std::string args = std::string(c.oracle) + " " + key + (comp ? " 1" : " all");
            Ssh1Pair t;
            if (c.alg)
                t.start_cipher(c.alg);
            t.client_bytes();
            std::vector<Packet> ps = oracle_packets();
            std::vector<Packet> up = ps, down = ps;
            if (comp) {
                up.insert(up.begin(), Packet(SSH1_CMSG_REQUEST_COMPRESSION, be32(6)));
                down.insert(down.begin(), Packet(SSH1_SMSG_SUCCESS, ""));
                // The request has to be out before the oracle's SUCCESS arrives. Its bytes are
                // left unread until the oracle decodes the whole client stream below, which is why
                // up begins with it.
                t.client_send(up[0].first, up[0].second);
            }
            // The answer and the compressed packets behind it arrive in one write, so the client
            // has to begin inflating between two packets of the same input.
            t.to_client(run_oracle("write " + args, framed(down)));
            ASSERT_TRUE(t.h.seat.fatal.empty()) << args << ": " << t.h.seat.fatal[0];
            EXPECT_TRUE(t.got == down) << args << ": " << t.got.size() << " packets";
            EXPECT_EQ(t.h.lp.has("Started zlib (RFC1950) compression"), comp);

            for (const Packet &p : ps)
                t.client_send(p.first, p.second);
            std::vector<Packet> read = unframed(run_oracle("read " + args, t.client_bytes()));
            EXPECT_TRUE(read == up) << args << ": " << read.size() << " packets";
        }
    }
}

// A compressed packet that inflates past the largest packet is refused, not grown without end.
TEST(Ssh1Bpp, InflateStopsAtTheLargestPacket)
{
    REQUIRE_ORACLE();
    std::string key = hex(session_key());
    // n counts the type byte, so the payload is n - 1 bytes. 262144 is the last size accepted and
    // 262145 the first refused.
    for (size_t n : {262144 - 1, 262144, 262144 + 1}) {
        Ssh1Pair t;
        t.client_send(SSH1_CMSG_REQUEST_COMPRESSION, be32(6));
        // A long run of one byte deflates to very little, so the length on the wire stays small
        // and it is the inflated size that meets the limit.
        std::vector<Packet> down = {{SSH1_SMSG_SUCCESS, ""}, {SSH1_SMSG_STDOUT_DATA, std::string(n - 1, 'z')}};
        t.to_client(run_oracle("write none " + key + " 1", framed(down)));
        if (n <= 262144) {
            ASSERT_TRUE(t.h.seat.fatal.empty()) << n << ": " << t.h.seat.fatal[0];
            ASSERT_EQ(t.got.size(), 2u);
            EXPECT_EQ(t.got[1].second.size(), n - 1);
        } else {
            ASSERT_EQ(t.h.seat.fatal.size(), 1u) << n;
            EXPECT_EQ(t.h.seat.fatal[0], "Zlib decompression encountered invalid data");
        }
    }
}

// ---- malformed input ----

struct BadCase {
    const char *what;
    const Ssh1Cipher *cipher;
    // Called after the cipher has started, so bytes taken from server_bytes are already enciphered
    // when they are altered.
    std::string (*make)(Ssh1Pair &t);
    const char *fatal;
};

std::string flip_check_bit(Ssh1Pair &t)
{
    std::string b = t.server_bytes(SSH1_SMSG_STDOUT_DATA, pattern(30, 2));
    // The last byte belongs to the check. Without a cipher just the check changes; with one, the
    // whole last block deciphers wrongly.
    b[b.size() - 1] ^= 1;
    return b;
}

std::string flip_body_bit(Ssh1Pair &t)
{
    std::string b = t.server_bytes(SSH1_SMSG_STDOUT_DATA, pattern(30, 2));
    // A payload of 30 gives length 35 and five bytes of padding, so past the length word the type
    // is at offset 5 and offset 9 is the fourth payload byte. Under a cipher the damage spreads
    // over its block.
    b[4 + 9] ^= 0x10;
    return b;
}

TEST(Ssh1Bpp, MalformedInputGivesItsText)
{
    // The length word travels in clear, so these cases need no valid ciphertext. An empty payload
    // already has length 5, which makes 4 too short, and 262145 is one above the largest. Three of
    // them send the length word alone, so the refusal cannot wait for a body.
    const char *range = "Out-of-range packet length from remote suggests data stream corruption";
    const BadCase cases[] = {
        {"length 0", &ssh1_ciphers[0], [](Ssh1Pair &) { return be32(0); }, range},
        {"length 4", &ssh1_ciphers[0], [](Ssh1Pair &) { return be32(4) + std::string(4, 'x'); }, range},
        {"length 262145", &ssh1_ciphers[1], [](Ssh1Pair &) { return be32(262145); }, range},
        {"length 2^32-1", &ssh1_ciphers[1], [](Ssh1Pair &) { return be32(0xFFFFFFFFu); }, range},
        {"check flipped", &ssh1_ciphers[0], flip_check_bit, "Incorrect CRC received on packet"},
        {"body flipped", &ssh1_ciphers[0], flip_body_bit, "Incorrect CRC received on packet"},
        {"3des body flipped", &ssh1_ciphers[1], flip_body_bit, "Incorrect CRC received on packet"},
        {"des check flipped", &ssh1_ciphers[2], flip_check_bit, "Incorrect CRC received on packet"},
        {"blowfish body flipped", &ssh1_ciphers[3], flip_body_bit, "Incorrect CRC received on packet"},
        {"cancelling equal blocks", &ssh1_ciphers[1],
         [](Ssh1Pair &) {
             // Length 316 takes four bytes of padding, making 320 bytes, exactly the 40 blocks of
             // eight supplied. The two cases after this one use the same length: other repeated
             // blocks, or no cipher, give the plain check error instead.
             return be32(8 * 40 - 4) + crcda_blocks(40, crcda_kernel(40), 1);
         },
         "Network attack (CRC compensation) detected!"},
        {"equal blocks that do not cancel", &ssh1_ciphers[1],
         [](Ssh1Pair &) { return be32(8 * 40 - 4) + crcda_blocks(40, 0x3, 1); },
         "Incorrect CRC received on packet"},
        {"cancelling blocks, no cipher", &ssh1_ciphers[0],
         [](Ssh1Pair &) {
             return be32(8 * 40 - 4) + crcda_blocks(40, crcda_kernel(40), 1);
         },
         "Incorrect CRC received on packet"},
    };
    for (const BadCase &c : cases) {
        Ssh1Pair t;
        if (c.cipher->alg)
            t.start_cipher(c.cipher->alg);
        t.to_client(c.make(t));
        // Exactly one message is expected, so a second report while the connection is being torn
        // down would fail the test too.
        ASSERT_EQ(t.h.seat.fatal.size(), 1u) << c.what;
        EXPECT_EQ(t.h.seat.fatal[0], c.fatal) << c.what;
        EXPECT_EQ(backend_exitcode(t.h.be), 128) << c.what;
    }
}

// A compressed body that does not inflate.
TEST(Ssh1Bpp, BadCompressedDataIsFatal)
{
    Ssh1Pair t;
    t.start_compression();
    // A plain packet whose body is not a deflate stream, with a correct check.
    std::string body = std::string(7, 'p') + std::string("\xff\xff\xff\xff\xff", 5);
    // Length 9 is five body bytes and the check, which calls for seven bytes of padding. The check
    // covers padding and body; were it wrong, the packet would be refused for that and never reach
    // the inflater.
    t.to_client(be32(9) + body + be32(crc32_span(ptrlen_make(body.data(), body.size()))));
    ASSERT_EQ(t.h.seat.fatal.size(), 1u);
    EXPECT_EQ(t.h.seat.fatal[0], "Zlib decompression encountered invalid data");
}

// The largest packet passes the detector's bound and arrives whole, in every cipher.
TEST(Ssh1Bpp, LargestPacketPasses)
{
    for (const Ssh1Cipher &c : ssh1_ciphers) {
        Ssh1Pair t;
        if (c.alg)
            t.start_cipher(c.alg);
        // Type byte and check supply the other five bytes. The length 262144 is a multiple of
        // eight, so the padding is the full eight bytes.
        std::string payload = pattern(262144 - 5, 4);
        std::string bytes = t.server_bytes(SSH1_SMSG_STDOUT_DATA, payload);
        EXPECT_EQ(bytes.substr(0, 4), be32(262144));
        EXPECT_EQ(bytes.size(), 4u + 262144 + 8);
        t.to_client(bytes);
        ASSERT_TRUE(t.h.seat.fatal.empty()) << c.oracle << ": " << t.h.seat.fatal[0];
        ASSERT_EQ(t.got.size(), 1u) << c.oracle;
        EXPECT_EQ(t.got[0].second, payload);
    }
}

// A packet just before the end reaches the layer before the end is reported, with its text.
TEST(Ssh1Bpp, EndOfInputAfterAPacket)
{
    for (bool expected : {false, true}) {
        Ssh1Pair t;
        t.start_cipher(&ssh_blowfish_ssh1);
        t.client()->expect_close = expected;
        // Sent without a pump, unlike to_client, so the packet and the close are both waiting when
        // the client next runs. The explicit 7 is needed because the literal starts with zero
        // bytes, which would otherwise end the string at once.
        t.h.send(t.server_bytes(SSH1_MSG_DISCONNECT, std::string("\0\0\0\3bye", 7)));
        mem_report_close(t.h.pair.b, PLUG_CLOSE_NORMAL, nullptr);
        t.h.pump();
        ASSERT_EQ(t.got.size(), 1u) << expected;
        EXPECT_EQ(t.got[0].first, SSH1_MSG_DISCONNECT);
        // expect_close decides how the end is reported: silently when set, as a fatal error when
        // not. The packet is delivered in both cases.
        if (expected) {
            EXPECT_TRUE(t.h.seat.fatal.empty());
        } else {
            ASSERT_EQ(t.h.seat.fatal.size(), 1u);
            EXPECT_EQ(t.h.seat.fatal[0], "Remote side unexpectedly closed network connection");
        }
    }
}

}  // namespace
