// What the packet log hides of SSH-1 packets: session data when asked, passwords, responses
// and the X11 cookie.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/logging.h"
#include "ssh/ssh_layers.h"
#include "ssh/ssh_msg.h"

namespace {

// Runs ssh1_packet_log_blanks over a table of packets and compares the ranges it asks the log to
// hide. The two small builders put payloads together in wire form, so the expected offsets can be
// counted by hand. Each row chooses the log settings, the direction and the packet type, and lists
// the ranges wanted, where an empty list means the packet is logged in full.
std::string be32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++)
        s[i] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}

// The length takes four bytes, so the text begins at offset 4: str("hello") has its contents at 4,
// length 5.
std::string str(const std::string &s)
{
    return be32(static_cast<uint32_t>(s.size())) + s;
}

struct BlankCase {
    const char *what;
    // Rows give these three in this order, as bare true and false values.
    bool omit_data, omit_passwords, outgoing;
    int type;
    std::string payload;
    std::vector<LogBlank> want;
};

bool operator==(const LogBlank &a, const LogBlank &b)
{
    return a.offset == b.offset && a.len == b.len && a.type == b.type;
}

// Session data loses only its contents and keeps its length field, so an empty string still yields
// a blank of length 0. Passwords and responses are hidden with their length field: "secret" gives
// 4 + 6 = 10 bytes from offset 0. A string that declares more bytes than the payload holds yields
// no blank.
TEST(Ssh1Log, BlanksTable)
{
    // The cookie starts at 26: 4 + 18 for the protocol name, then 4 for its own length field.
    std::string x11 = str("MIT-MAGIC-COOKIE-1") + str("0123456789abcdef") + be32(0);
    const BlankCase cases[] = {
        {"stdin data", true, false, true, SSH1_CMSG_STDIN_DATA, str("hello"), {{4, 5, PKTLOG_OMIT}}},
        {"stdout data", true, false, false, SSH1_SMSG_STDOUT_DATA, str("abc"), {{4, 3, PKTLOG_OMIT}}},
        {"stderr data", true, false, false, SSH1_SMSG_STDERR_DATA, str(""), {{4, 0, PKTLOG_OMIT}}},
        {"channel data", true, false, false, SSH1_MSG_CHANNEL_DATA, be32(7) + str("xyz"),
         {{8, 3, PKTLOG_OMIT}}},
        {"channel data, short", true, false, false, SSH1_MSG_CHANNEL_DATA, be32(7) + be32(9) + "x", {}},
        {"data kept", false, true, true, SSH1_CMSG_STDIN_DATA, str("hello"), {}},
        {"password", false, true, true, SSH1_CMSG_AUTH_PASSWORD, str("secret"), {{0, 10, PKTLOG_BLANK}}},
        {"TIS response", false, true, true, SSH1_CMSG_AUTH_TIS_RESPONSE, str("resp"),
         {{0, 8, PKTLOG_BLANK}}},
        {"CryptoCard response", false, true, true, SSH1_CMSG_AUTH_CCARD_RESPONSE, str("r"),
         {{0, 5, PKTLOG_BLANK}}},
        {"incoming password type", false, true, false, SSH1_CMSG_AUTH_PASSWORD, str("secret"), {}},
        {"password kept", true, false, true, SSH1_CMSG_AUTH_PASSWORD, str("secret"), {}},
        {"X11 cookie", false, true, true, SSH1_CMSG_X11_REQUEST_FORWARDING, x11,
         {{26, 16, PKTLOG_BLANK}}},
        {"X11, short", false, true, true, SSH1_CMSG_X11_REQUEST_FORWARDING, str("MIT") + be32(99), {}},
        {"other type", true, true, true, SSH1_MSG_IGNORE, str("pad"), {}},
    };
    for (const BlankCase &c : cases) {
        PacketLogSettings pls{};
        pls.omit_data = c.omit_data;
        pls.omit_passwords = c.omit_passwords;
        LogBlank blanks[4];
        int n = ssh1_packet_log_blanks(blanks, &pls, c.type, c.outgoing,
                                       ptrlen_make(c.payload.data(), c.payload.size()));
        // Stops here on a wrong count, because the loop below indexes want by the returned number.
        ASSERT_EQ(static_cast<size_t>(n), c.want.size()) << c.what;
        for (int i = 0; i < n; i++)
            EXPECT_TRUE(blanks[i] == c.want[i]) << c.what << ": " << blanks[i].offset << "+"
                                                << blanks[i].len << " kind " << blanks[i].type;
    }
}

}  // namespace
