// The version exchange through the back end: our line, finding the server's line, the
// version choice and the server-bug table.
#include <gtest/gtest.h>

#include <string>

#include "tests/ssh/ssh_harness.h"

namespace {

// The comparison is byte for byte, so the CR LF ending is checked too; our SSH-1 lines in
// VersionChoice end in a bare LF.
const char OUR_SSH2_LINE[] = "SSH-2.0-Vantu_Larimon_1.0\r\n";

// What was sent up to the end of our greeting line; packets may follow it.
std::string greeting_of(const std::string &sent)
{
    // The newline stays in the result, so a wrong line ending shows up in the comparison. With no
    // newline the whole text comes back, and an unfinished line then differs from the expected
    // one.
    size_t end = sent.find('\n');
    return end == std::string::npos ? sent : sent.substr(0, end + 1);
}

TEST(SshVerstring, Ssh2LineGoesOutBeforeAnythingArrives)
{
    SshHarness h;
    h.start();
    ASSERT_EQ(h.init_error, "");
    h.pump();
    // The whole buffer is compared, without greeting_of, so the test also fails if a packet
    // follows our line before the server has said anything.
    EXPECT_EQ(h.server.received, OUR_SSH2_LINE);
    EXPECT_TRUE(h.lp.has("We claim version: SSH-2.0-Vantu_Larimon_1.0"));
}

TEST(SshVerstring, DropStartSendsOnlyAfterTheServersLine)
{
    SshHarness h;
    // The value 0 forces the workaround on, as in the rows of ServerBugTable with setting 0. It is
    // set before start so that our line is held back from the beginning.
    conf_set_int(h.conf, CONF_BugDropStart, 0);
    h.start();
    h.pump();
    EXPECT_EQ(h.server.received, "");
    h.send("SSH-2.0-OpenSSH_9.2\r\n");
    h.pump();
    EXPECT_EQ(greeting_of(h.server.received), OUR_SSH2_LINE);
}

// The server's greeting in pieces of every size that matters.
TEST(SshVerstring, SplitDelivery)
{
    // The second line agrees with "SSH-" for two characters, differs at the third and ends in a
    // bare LF. Both leading lines have to be passed over before the real greeting is found.
    const std::string greeting = "banner one\r\nSSX-2.0 is no greeting\nSSH-2.0-OpenSSH_9.2p1 Debian-2\r\n";
    // Chunk 1 cuts inside the "SSH-" prefix and between CR and LF; 1024 and 1025 exceed the
    // greeting, which then fits in a single piece.
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{1024}, size_t{1025}}) {
        SshHarness h;
        h.start();
        h.pair.b->chunk = chunk;
        h.send(greeting);
        h.pump();
        EXPECT_TRUE(h.lp.has("Remote version: SSH-2.0-OpenSSH_9.2p1 Debian-2")) << chunk;
        EXPECT_TRUE(h.lp.has("Using SSH protocol version 2")) << chunk;
        EXPECT_TRUE(h.seat.fatal.empty()) << chunk;
    }
}

TEST(SshVerstring, LineLengthLimit)
{
    // A line of 1024 bytes, CR LF included, is accepted and one byte more is fatal. With chunk
    // 1024 the longer line first arrives without its LF, so the limit has to hold across
    // deliveries.
    for (size_t total : {size_t{1024}, size_t{1025}}) {
        for (size_t chunk : {size_t{1}, size_t{1024}, size_t{1025}}) {
            SshHarness h;
            h.start();
            h.pair.b->chunk = chunk;
            std::string line = "SSH-2.0-";
            // The prefix takes 8 bytes and the ending 2, so a total of 1024 needs 1014 filler
            // characters and 1025 needs 1015.
            line += std::string(total - line.size() - 2, 'x');
            line += "\r\n";
            ASSERT_EQ(line.size(), total);
            h.send(line);
            h.pump();
            if (total == 1024) {
                EXPECT_TRUE(h.seat.fatal.empty()) << chunk;
                EXPECT_TRUE(h.lp.has("Using SSH protocol version 2")) << chunk;
            } else {
                ASSERT_EQ(h.seat.fatal.size(), 1u) << chunk;
                EXPECT_EQ(h.seat.fatal[0], "Remote SSH greeting was overlong");
                // The log quotes the first 256 characters of the line: the 8 of the prefix and 248
                // of filler, then the dots.
                EXPECT_TRUE(h.lp.has("Remote version begins: \"SSH-2.0-" + std::string(248, 'x') + "...\""))
                    << chunk;
            }
        }
    }
}

TEST(SshVerstring, EndOfStreamBeforeTheLine)
{
    SshHarness h;
    h.start();
    h.send("SSH-2.0-Open");
    h.pump();
    // The text sent above has no line end and is pumped through before the close is reported. Even
    // PLUG_CLOSE_NORMAL then counts as unexpected, because the version exchange is incomplete.
    mem_report_close(h.pair.b, PLUG_CLOSE_NORMAL, nullptr);
    h.pump();
    ASSERT_EQ(h.seat.fatal.size(), 1u);
    EXPECT_EQ(h.seat.fatal[0], "Remote side unexpectedly closed network connection");
    EXPECT_EQ(backend_exitcode(h.be), 128);
}

TEST(SshVerstring, VersionChoice)
{
    // A server version of 1.99 offers both protocols, so the setting decides: 0 gives SSH-1.5 and
    // 3 gives SSH-2.0. In the SSH-1 rows our line follows the server down to 1.3 but stays at 1.5
    // for 1.99.
    const struct {
        int sshprot;  // 0 SSH-1, 3 SSH-2
        const char *server;
        const char *fatal;     // or null
        const char *our_line;  // what we sent, when the exchange went through
    } cases[] = {
        {0, "1.3", nullptr, "SSH-1.3-Vantu_Larimon_1.0\n"},
        {0, "1.5", nullptr, "SSH-1.5-Vantu_Larimon_1.0\n"},
        {0, "1.99", nullptr, "SSH-1.5-Vantu_Larimon_1.0\n"},
        {0, "2.0", "SSH protocol version 1 required by our configuration but not provided by remote", nullptr},
        {3, "1.3", "SSH protocol version 2 required by our configuration but remote only provides (old, insecure) SSH-1", nullptr},
        {3, "1.5", "SSH protocol version 2 required by our configuration but remote only provides (old, insecure) SSH-1", nullptr},
        {3, "1.99", nullptr, "SSH-2.0-Vantu_Larimon_1.0\r\n"},
        {3, "2.0", nullptr, "SSH-2.0-Vantu_Larimon_1.0\r\n"},
    };
    for (auto &c : cases) {
        SshHarness h;
        conf_set_int(h.conf, CONF_SshProt, c.sshprot);
        h.start();
        h.send(std::string("SSH-") + c.server + "-Peer_1.0\r\n");
        h.pump();
        std::string label = std::to_string(c.sshprot) + " vs " + c.server;
        if (c.fatal) {
            ASSERT_EQ(h.seat.fatal.size(), 1u) << label;
            EXPECT_EQ(h.seat.fatal[0], c.fatal) << label;
        } else {
            EXPECT_TRUE(h.seat.fatal.empty()) << label;
            EXPECT_EQ(greeting_of(h.server.received), c.our_line) << label;
            EXPECT_TRUE(h.lp.has(std::string("Using SSH protocol version ") +
                                 (c.sshprot == 0 ? "1" : "2")))
                << label;
        }
    }
}

struct BugCase {
    // Follows "SSH-2.0-" exactly as written, and a space can matter: "2.1 foo" has the HMAC bug,
    // "2.1" alone does not.
    const char *software;
    int conf_key;
    // 0 forces the bug on, 1 forces it off and 2 lets the software string decide: for OpenSSH_9.2,
    // CONF_BugIgnore2 is absent at 2 and present at 0.
    int setting;
    bool expect;
};

TEST(SshVerstring, ServerBugTable)
{
    // Several rows pair up around a version boundary, such as OpenSSH_6.6.1 with the channel
    // request bug and OpenSSH_6.7 without it. Moving a boundary in the matching flips one row of
    // its pair.
    const BugCase cases[] = {
        {"OpenSSH_9.2p1 Debian-2", CONF_BugChanReq, 2, false},
        {"OpenSSH_6.6.1", CONF_BugChanReq, 2, true},
        {"OpenSSH_6.7", CONF_BugChanReq, 2, false},
        {"OpenSSH_5.3", CONF_BugChanReq, 2, true},
        {"dropbear_0.48", CONF_BugChanReq, 2, true},
        {"dropbear_0.52", CONF_BugChanReq, 2, false},
        {"dropbear_2022.83", CONF_BugChanReq, 2, false},
        {"OpenSSH_7.4", CONF_BugRSASHA2CertUserauth, 2, true},
        {"OpenSSH_7.8", CONF_BugRSASHA2CertUserauth, 2, false},
        {"2.1.0 SSH Secure Shell", CONF_BugHMAC2, 2, true},
        {"2.1 VShell", CONF_BugHMAC2, 2, false},
        {"2.1 foo", CONF_BugHMAC2, 2, true},
        {"2.1", CONF_BugHMAC2, 2, false},
        {"2.0.10 F-Secure", CONF_BugDeriveKey2, 2, true},
        {"2.0.10 VShell", CONF_BugDeriveKey2, 2, false},
        {"OpenSSH_2.5.2", CONF_BugRekey2, 2, true},
        {"OpenSSH_2.5.4", CONF_BugRekey2, 2, false},
        {"OpenSSH_3.1", CONF_BugRSAPad2, 2, true},
        {"mod_sftp/0.9.8", CONF_BugRSAPad2, 2, true},
        {"mod_sftp/0.9.9", CONF_BugRSAPad2, 2, false},
        {"1.36_sshlib GlobalSCAPE", CONF_BugMaxPkt2, 2, true},
        {"OpenSSH_2.3.0", CONF_BugOldGex2, 2, true},
        {"OpenSSH_2.4", CONF_BugOldGex2, 2, false},
        {"OpenSSH_2.1", CONF_BugPKSessID2, 2, true},
        {"WeOnlyDo-2.1", CONF_BugRekey2, 2, true},
        {"OpenSSH_9.2", CONF_BugIgnore2, 2, false},
        {"OpenSSH_9.2", CONF_BugIgnore2, 0, true},
        {"OpenSSH_6.6", CONF_BugChanReq, 1, false},
        {"OpenSSH_9.2", CONF_BugWinadj, 0, true},
        {"OpenSSH_9.2", CONF_BugFilterKexinit, 0, true},
        {"", CONF_BugChanReq, 2, false},
    };
    const struct {
        int key;
        const char *text;
    } texts[] = {
        {CONF_BugChanReq, "We believe remote version has SSH-2 channel request bug"},
        {CONF_BugRSASHA2CertUserauth, "We believe remote version has SSH-2 RSA/SHA-2/certificate userauth bug"},
        {CONF_BugHMAC2, "We believe remote version has SSH-2 HMAC bug"},
        {CONF_BugDeriveKey2, "We believe remote version has SSH-2 key-derivation bug"},
        {CONF_BugRekey2, "We believe remote version has SSH-2 rekey bug"},
        {CONF_BugRSAPad2, "We believe remote version has SSH-2 RSA padding bug"},
        {CONF_BugMaxPkt2, "We believe remote version ignores SSH-2 maximum packet size"},
        {CONF_BugOldGex2, "We believe remote version has outdated SSH-2 GEX"},
        {CONF_BugPKSessID2, "We believe remote version has SSH-2 public-key-session-ID bug"},
        {CONF_BugIgnore2, "We believe remote version has SSH-2 ignore bug"},
        {CONF_BugWinadj, "We believe remote version has winadj bug"},
        {CONF_BugFilterKexinit, "We believe remote version requires us to filter our KEXINIT"},
    };
    for (const BugCase &c : cases) {
        SshHarness h;
        conf_set_int(h.conf, c.conf_key, c.setting);
        h.start();
        // An empty software string drops the dash as well, giving "SSH-2.0\r\n", a greeting with
        // nothing to match against.
        std::string line = std::string("SSH-2.0") + (*c.software ? "-" : "") + c.software + "\r\n";
        h.send(line);
        h.pump();
        const char *text = nullptr;
        for (auto &t : texts)
            if (t.key == c.conf_key)
                text = t.text;
        // A key with no entry in texts stops the test here, before the null pointer reaches has.
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(h.lp.has(text), c.expect) << c.software << " setting " << c.setting;
    }
}

}  // namespace
