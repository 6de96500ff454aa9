// The SFTP client against the scripted server: ids, decoders and their texts, session start
// and the download pipeline's edge cases.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "tests/sftp/sftp_harness.h"
#include "utils/memory.h"

namespace {

// Installs a new scripted transport for each test. A test puts reply bytes into fake.input, the
// client reads them through sftp_recv_packet, and what the client sends is found in fake.sent. The
// request table and the last error live outside the fixture, so they can carry over between the
// cases of one test.
struct FakeServer : ::testing::Test {
    FakeTransport fake;
    void SetUp() override
    {
        fake_transport_init(&fake);
        sftp_set_transport(&fake.vt);
    }
    // Leftover requests would keep their ids taken, and the next test could not count on 256 being
    // the first one.
    void TearDown() override { sftp_requests_clear(); }

    // Sends a STAT, feeds reply, and returns the packet and its matched request.
    SftpPacket *reply_to(const std::string &reply_body_after_id, int type, SftpRequest **req)
    {
        *req = sftp_req_stat("/x");
        // Registration must come before matching, because sftp_match_reply does not find a request
        // that was only built.
        sftp_request_register(*req);
        fake.input += pkt_frame(type, pkt_u32((*req)->id) + reply_body_after_id);
        SftpPacket *pkt = sftp_recv_packet();
        EXPECT_EQ(sftp_match_reply(pkt), *req);
        return pkt;
    }
};

TEST_F(FakeServer, NextIdIsLowestUnused)
{
    // Ids start at 256 and a freed one is used again before the range grows: with 256 to 259 taken
    // and 258 freed, the next two are 258 and 260.
    EXPECT_EQ(sftp_alloc_request()->id, 256u);
    SftpRequest *r257 = sftp_alloc_request();
    SftpRequest *r258 = sftp_alloc_request();
    SftpRequest *r259 = sftp_alloc_request();
    EXPECT_EQ(r257->id, 257u);
    EXPECT_EQ(r259->id, 259u);
    sftp_request_free(r258);
    EXPECT_EQ(sftp_alloc_request()->id, 258u);
    EXPECT_EQ(sftp_alloc_request()->id, 260u);
}

TEST_F(FakeServer, StatusCodes)
{
    // The result is 1 for OK, 0 for end of file and -1 for everything else. Codes above 8 share
    // one text, but sftp_last_status keeps the number received.
    struct Case {
        uint32_t code;
        int result;
        const char *text;
    } cases[] = {
        {0, 1, "unexpected OK response"}, {1, 0, "end of file"},
        {2, -1, "no such file or directory"}, {3, -1, "permission denied"},
        {4, -1, "failure"}, {5, -1, "bad message"}, {6, -1, "no connection"},
        {7, -1, "connection lost"}, {8, -1, "operation unsupported"},
        {9, -1, "unknown error code"}, {0xFFFFFFFF, -1, "unknown error code"},
    };
    for (const Case &c : cases) {
        SftpRequest *req;
        SftpPacket *pkt = reply_to(pkt_u32(c.code), SSH_FXP_STATUS, &req);
        EXPECT_EQ(sftp_reply_status(pkt), c.result) << c.code;
        EXPECT_STREQ(sftp_last_error(), c.text);
        // The cast turns 0xFFFFFFFF into -1, the same value that sftp_last_status gives when no
        // status code could be read.
        EXPECT_EQ(sftp_last_status(), static_cast<int>(c.code));
        sftp_packet_free(pkt);
        mem_free(req);
    }
}

TEST_F(FakeServer, DecoderFailures)
{
    // Each body follows the request id. The decoders also accept a status packet in place of their
    // own type and then report its text, as "handle as status" shows. A name entry takes at least
    // 12 bytes, two empty strings of 4 and attribute flags of 4, so a count of 2 is refused with
    // 23 bytes left and accepted with 24.
    struct Case {
        const char *what;
        int type;
        std::string body;
        int decoder;  // 0 status, 1 handle, 2 names, 3 realpath, 4 attrs
        const char *text;
    } cases[] = {
        {"status of another type", SSH_FXP_HANDLE, pkt_str("h"), 0, "expected FXP_STATUS packet"},
        {"status without code", SSH_FXP_STATUS, "", 0, "malformed FXP_STATUS packet"},
        {"handle truncated", SSH_FXP_HANDLE, pkt_u32(5) + "ab", 1, "received malformed FXP_HANDLE"},
        {"handle as status", SSH_FXP_STATUS, pkt_u32(3), 1, "permission denied"},
        {"name count above rest/12", SSH_FXP_NAME, pkt_u32(2) + std::string(23, '\0'), 2,
         "malformed FXP_NAME packet"},
        {"two smallest entries", SSH_FXP_NAME, pkt_u32(2) + std::string(24, '\0') +
                                                     "", 2, ""},
        {"name without count", SSH_FXP_NAME, "", 2, "malformed FXP_NAME packet"},
        {"realpath count 2", SSH_FXP_NAME, pkt_u32(2), 3, "REALPATH did not return name count of 1\n"},
        {"realpath no name", SSH_FXP_NAME, pkt_u32(1) + pkt_u32(9), 3,
         "REALPATH returned malformed FXP_NAME\n"},
        {"attrs truncated", SSH_FXP_ATTRS, pkt_u32(SSH_FILEXFER_ATTR_SIZE) + pkt_u32(0), 4,
         "malformed SSH_FXP_ATTRS packet"},
        {"attrs extended truncated", SSH_FXP_ATTRS,
         pkt_u32(SSH_FILEXFER_ATTR_EXTENDED) + pkt_u32(3) + pkt_str("a") + pkt_str("b"), 4,
         "malformed SSH_FXP_ATTRS packet"},
        {"attrs as status", SSH_FXP_STATUS, pkt_u32(2), 4, "no such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SftpRequest *req;
        SftpPacket *pkt = reply_to(c.body, c.type, &req);
        SftpAttrs attrs;
        switch (c.decoder) {
          case 0:
            EXPECT_EQ(sftp_reply_status(pkt), -1);
            // sftp_reply_status is given only the packet, so both objects are freed here. The
            // other decoders receive the request as well, and the test frees neither after calling
            // them.
            sftp_packet_free(pkt);
            mem_free(req);
            break;
          case 1:
            EXPECT_EQ(sftp_reply_handle(pkt, req), nullptr);
            break;
          case 2: {
            SftpNameList *names = sftp_reply_names(pkt, req);
            // Two empty entries fit exactly in 24 bytes.
            if (!*c.text) {
                ASSERT_NE(names, nullptr);
                EXPECT_EQ(names->count, 2u);
                sftp_names_free(names);
                // Goes on to the next table entry, past the error text check below, since a
                // successful decode has no text to compare.
                continue;
            }
            EXPECT_EQ(names, nullptr);
            break;
          }
          case 3:
            EXPECT_EQ(sftp_reply_realpath(pkt, req), nullptr);
            break;
          case 4:
            EXPECT_FALSE(sftp_reply_attrs(pkt, req, &attrs));
            break;
        }
        EXPECT_STREQ(sftp_last_error(), c.text);
    }
}

TEST_F(FakeServer, AttrsExtendedPairsAreSkipped)
{
    // The flags announce size, permissions and extended data, and the values must follow in that
    // order: 8 bytes, 4 bytes, then a pair count with its strings.
    std::string body = pkt_u32(SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_PERMISSIONS |
                               SSH_FILEXFER_ATTR_EXTENDED) +
                       pkt_u64(1536) + pkt_u32(0100644) + pkt_u32(1) + pkt_str("t") + pkt_str("d");
    SftpRequest *req;
    SftpPacket *pkt = reply_to(body, SSH_FXP_ATTRS, &req);
    SftpAttrs attrs;
    ASSERT_TRUE(sftp_reply_attrs(pkt, req, &attrs));
    EXPECT_EQ(attrs.size, 1536u);
    EXPECT_EQ(attrs.permissions, 0100644u);

    // A truncated pair list stops the attribute reader without anything further.
    std::string cut = pkt_u32(SSH_FILEXFER_ATTR_EXTENDED) + pkt_u32(1000) + pkt_str("t");
    // Reads straight from a buffer without a packet. The count claims 1000 pairs but only half of
    // one follows, so the reader has to stop at the end of the data and not trust the count. The
    // string cut must outlive src, which is built on its memory.
    ByteSource src = byte_source_of(ptrlen_make(cut.data(), cut.size()));
    sftp_attrs_get(&src, &attrs);
    EXPECT_EQ(attrs.flags, SSH_FILEXFER_ATTR_EXTENDED);
}

TEST_F(FakeServer, MatchFailures)
{
    // Building a request gives it an id, yet a reply to that id still counts as a mismatch until
    // it is registered.
    SftpRequest *req = sftp_req_stat("/x");  // not registered yet
    fake.input += pkt_status(req->id, 0);
    SftpPacket *pkt = sftp_recv_packet();
    EXPECT_EQ(sftp_match_reply(pkt), nullptr);
    EXPECT_STREQ(sftp_last_error(), "request ID mismatch\n");
    sftp_packet_free(pkt);

    fake.input += pkt_status(999, 0);
    pkt = sftp_recv_packet();
    EXPECT_EQ(sftp_match_reply(pkt), nullptr);
    EXPECT_STREQ(sftp_last_error(), "request ID mismatch\n");
    sftp_packet_free(pkt);

    // Two bytes are too few for a 4-byte id, which gives a different error from an unknown id.
    fake.input += pkt_frame(SSH_FXP_STATUS, "ab");
    pkt = sftp_recv_packet();
    EXPECT_EQ(sftp_match_reply(pkt), nullptr);
    EXPECT_STREQ(sftp_last_error(), "did not receive a valid SFTP packet\n");
    EXPECT_EQ(sftp_last_status(), -1);
    sftp_packet_free(pkt);
    EXPECT_EQ(sftp_match_reply(nullptr), nullptr);
}

TEST_F(FakeServer, PacketLengthLimit)
{
    // The largest accepted length is 1048576 bytes, and one more is refused. Zero is refused as
    // well, since a packet needs at least its type byte.
    struct Case {
        uint32_t length;
        bool read;
    } cases[] = {{1048576, true}, {1048577, false}, {0, false}};
    for (const Case &c : cases) {
        // Assigned and not appended, because a refused packet leaves its body in the input.
        fake.input = pkt_u32(c.length) + std::string(c.length, '\x65');
        SftpPacket *pkt = sftp_recv_packet();
        EXPECT_EQ(pkt != nullptr, c.read) << c.length;
        if (c.read)
            EXPECT_EQ(pkt->length, c.length);
        // A refused length reads nothing past it.
        if (c.length == 1048577)
            EXPECT_EQ(fake.input.size(), c.length);
        // The packet is null after a refused length, so sftp_packet_free must accept null.
        sftp_packet_free(pkt);
    }
}

TEST_F(FakeServer, SessionStart)
{
    // Server versions up to 3 are accepted, even 0, and extension strings after the version do no
    // harm. A missing reply and an oversized length both end as "could not connect".
    struct Case {
        std::string reply;
        bool ok;
        const char *text;
    } cases[] = {
        {pkt_frame(SSH_FXP_VERSION, pkt_u32(3) + pkt_str("ext") + pkt_str("1")), true, nullptr},
        {pkt_frame(SSH_FXP_VERSION, pkt_u32(0)), true, nullptr},
        {pkt_frame(SSH_FXP_VERSION, pkt_u32(4)), false, "remote protocol is more advanced than we support"},
        {pkt_frame(SSH_FXP_VERSION, "ab"), false, "malformed FXP_VERSION packet"},
        {pkt_frame(SSH_FXP_STATUS, pkt_u32(3)), false, "did not receive FXP_VERSION"},
        {"", false, "could not connect"},
        {pkt_u32(1048577), false, "could not connect"},
    };
    for (const Case &c : cases) {
        // The last two cases expect the same text, so without this reset the second could pass on
        // the error left by the first.
        sftp_set_error(nullptr, 0);
        fake.sent.clear();
        fake.input = c.reply;
        EXPECT_EQ(sftp_init(), c.ok);
        ASSERT_EQ(fake.sent.size(), 1u);
        // Exactly one INIT packet offering version 3 goes out, whatever the server answers.
        EXPECT_EQ(fake.sent[0], pkt_frame(SSH_FXP_INIT, pkt_u32(3)));
        if (c.text)
            EXPECT_STREQ(sftp_last_error(), c.text);
    }
}

// The download pipeline with replies under the test's control.
struct Download : FakeServer {
    // READ packets in the order sent. Within one transfer, entry i asks for offset i * 32768, and
    // tests answer an entry by its index.
    std::vector<std::string> reads;
    // The handle must stay one byte long because offset_of counts on that. It points at a string
    // literal, so nothing may write to it or free it.
    SftpHandle handle{const_cast<char *>("h"), 1};
    void SetUp() override
    {
        // The base sets up the transport first, and only then can the packet hook be attached to
        // it.
        FakeServer::SetUp();
        fake.on_packet = [this](FakeTransport *, const std::string &p) {
            if (pkt_type(p) == SSH_FXP_READ)
                reads.push_back(p);
        };
    }
    static uint64_t offset_of(const std::string &p) // READ: id, string "h", offset
    {
        uint64_t v = 0;
        // The offset starts at byte 14, after the frame length (4), type (1), id (4), string
        // length (4) and "h" (1). It is 8 bytes, most significant first.
        for (int i = 14; i < 22; i++)
            v = (v << 8) | static_cast<unsigned char>(p[i]);
        return v;
    }
    // Answers a captured READ under its own id. The bytes may be fewer than requested, none, or
    // too many, as the test needs.
    void data(const std::string &read, const std::string &bytes)
    {
        fake.input += pkt_frame(SSH_FXP_DATA, pkt_u32(pkt_id(read)) + pkt_str(bytes));
    }
    int feed(SftpTransfer *t)
    {
        SftpPacket *pkt = sftp_recv_packet();
        int r = sftp_download_reply(t, pkt);
        // The packet is still the caller's only when the reply did not belong to the transfer.
        // After any other result it must not be freed here.
        if (r == SFTP_NO_MATCH)
            sftp_packet_free(pkt);
        return r;
    }
};

TEST_F(Download, ThirtyTwoReadsInFlightAndDataInOffsetOrder)
{
    SftpTransfer *t = sftp_download_start(&handle, 0);
    // 32 requests of 32768 bytes make a window of 1 MiB, asked for before any reply arrives.
    ASSERT_EQ(reads.size(), 32u);
    EXPECT_EQ(offset_of(reads[31]), 31u * 32768);
    // Replies in reverse order: nothing comes out until the first one is in.
    for (int i = 2; i >= 0; i--)
        data(reads[i], std::string(32768, static_cast<char>('a' + i)));
    unsigned char *buf;
    int len;
    EXPECT_EQ(feed(t), 1);
    EXPECT_EQ(feed(t), 1);
    // Blocks 2 and 1 are already in, but handing them out now would put them ahead of block 0.
    EXPECT_FALSE(sftp_download_take(t, &buf, &len));
    EXPECT_EQ(feed(t), 1);
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(sftp_download_take(t, &buf, &len));
        EXPECT_EQ(len, 32768);
        EXPECT_EQ(buf[0], 'a' + i);
        // A taken buffer belongs to the caller, who has to free it.
        mem_free(buf);
    }
    EXPECT_FALSE(sftp_download_take(t, &buf, &len));
    sftp_download_queue(t);
    // Three blocks were taken, so three new reads fill the window again: 32 + 3 = 35.
    EXPECT_EQ(reads.size(), 35u);
    sftp_transfer_free(t);
}

TEST_F(Download, EndOfFileByStatusOrEmptyData)
{
    for (int empty = 0; empty < 2; empty++) {
        reads.clear();
        SftpTransfer *t = sftp_download_start(&handle, 0);
        // A short block is allowed here because every later read reports end of file and brings no
        // data.
        data(reads[0], "tail");
        EXPECT_EQ(feed(t), 1);
        for (size_t i = 1; i < reads.size(); i++) {
            if (empty)
                data(reads[i], "");
            else
                fake.input += pkt_status(pkt_id(reads[i]), SSH_FX_EOF);
            EXPECT_EQ(feed(t), 1);
        }
        unsigned char *buf;
        int len;
        ASSERT_TRUE(sftp_download_take(t, &buf, &len));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), len), "tail");
        mem_free(buf);
        // Reads past the end may still come out as buffers of length 0. They need freeing like the
        // others, and the transfer counts as done once they have been drained.
        while (sftp_download_take(t, &buf, &len)) {
            EXPECT_EQ(len, 0);
            mem_free(buf);
        }
        EXPECT_TRUE(sftp_transfer_done(t));
        sftp_transfer_free(t);
        // Both rounds run inside one test, so TearDown comes too late to empty the table between
        // them.
        sftp_requests_clear();
    }
}

TEST_F(Download, ShortReadBeforeLaterDataFails)
{
    SftpTransfer *t = sftp_download_start(&handle, 0);
    // Block 1 arrives full before block 0 turns out to hold only 5 bytes. That leaves a gap from 5
    // to 32768 with data after it, so the short block cannot be the end of the file and the
    // transfer fails.
    data(reads[1], std::string(32768, 'b'));
    EXPECT_EQ(feed(t), 1);
    data(reads[0], "short");
    EXPECT_EQ(feed(t), -1);
    EXPECT_STREQ(sftp_last_error(), "received a short buffer from FXP_READ, but not at EOF");
    EXPECT_TRUE(t->err);
    sftp_transfer_free(t);
}

TEST_F(Download, ReplyFailures)
{
    struct Case {
        const char *what;
        int result;
        const char *text;
    } cases[] = {
        {"unknown id", SFTP_NO_MATCH, "request ID mismatch\n"},
        {"foreign request", SFTP_NO_MATCH, "request ID is not part of the current download"},
        {"too much data", -1, "READ returned more bytes than requested"},
        {"malformed data", -1, "READ returned malformed SSH_FXP_DATA packet"},
        {"status 3", -1, "permission denied"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, reads[0] would still be a packet of the previous case's transfer.
        reads.clear();
        SftpTransfer *t = sftp_download_start(&handle, 0);
        std::string w(c.what);
        if (w == "unknown id") {
            fake.input += pkt_status(5000, 0);
        } else if (w == "foreign request") {
            // This request is registered, so the id lookup succeeds and the refusal comes from the
            // check that it belongs to this download.
            SftpRequest *other = sftp_req_stat("/x");
            sftp_request_register(other);
            fake.input += pkt_status(other->id, 0);
        } else if (w == "too much data") {
            // One byte more than the 32768 that were requested.
            data(reads[0], std::string(32769, 'x'));
        } else if (w == "malformed data") {
            // The string length claims 10 bytes but none follow.
            fake.input += pkt_frame(SSH_FXP_DATA, pkt_u32(pkt_id(reads[0])) + pkt_u32(10));
        } else {
            fake.input += pkt_status(pkt_id(reads[0]), 3);
        }
        EXPECT_EQ(feed(t), c.result);
        EXPECT_STREQ(sftp_last_error(), c.text);
        // Only the last case carries a server status, so only there is the code 3. The letter R
        // picks out the two "READ returned" texts, whose failures are found by the client and
        // leave -1.
        EXPECT_EQ(sftp_last_status(), c.result == SFTP_NO_MATCH || c.text[0] == 'R' ? -1 : 3);
        sftp_transfer_free(t);
        sftp_requests_clear();
    }
}

TEST_F(Download, UploadGateAndRepliesInAnyOrder)
{
    SftpTransfer *t = sftp_upload_start(&handle, 0);
    // With no write waiting for an answer, an upload counts as done, even before its first chunk.
    EXPECT_TRUE(sftp_transfer_done(t));
    // Unsent bytes in the transport hold the upload back until the backlog has drained.
    fake.backlog = 10;
    EXPECT_FALSE(sftp_upload_ready());
    fake.backlog = 0;
    EXPECT_TRUE(sftp_upload_ready());
    sftp_upload_chunk(t, "abc", 3);
    sftp_upload_chunk(t, "de", 2);
    EXPECT_FALSE(sftp_transfer_done(t));
    uint32_t first = pkt_id(fake.sent[0]), second = pkt_id(fake.sent[1]);
    // The replies come in reverse order, and the failing one belongs to the first chunk. Each is
    // matched by id, so the good reply still returns 1.
    fake.input += pkt_status(second, 0) + pkt_status(first, 4);
    EXPECT_EQ(sftp_upload_reply(t, sftp_recv_packet()), 1);
    EXPECT_EQ(sftp_upload_reply(t, sftp_recv_packet()), -1);
    EXPECT_STREQ(sftp_last_error(), "failure");
    // Done means that no reply is outstanding, not that the upload succeeded.
    EXPECT_TRUE(sftp_transfer_done(t));
    // The offset counts bytes as they are sent, 3 + 2, whether or not the server stored them.
    EXPECT_EQ(t->offset, 5u);
    sftp_transfer_free(t);
}

}  // namespace
