// The engine against a scripted server that breaks the protocol mid-transfer: the worker ends
// with the fatal text, no partial local file is left and an overwritten file is unchanged.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "sftp-explorer/transfer.h"
#include "tests/sftp/sftp_harness.h"

namespace fs = std::filesystem;

namespace {

// WRONG_ID answers with an id that no request has, FOREIGN_REQUEST with the id of a real request
// that is not part of the transfer, and NO_MORE_REPLIES falls silent.
enum Breakage { WRONG_ID, NO_MORE_REPLIES, FOREIGN_REQUEST };

struct FatalCase {
    const char *what;
    Breakage breakage;
    const char *fatal;
};

// Fixture that puts a scripted server in place of a real one. No process and no thread is
// involved: each packet the engine sends runs the script at once, and the reply lies in the input
// before the engine looks for it.
struct ScriptedDownload : ::testing::TestWithParam<FatalCase> {
    FakeTransport fake;
    TestHost host;
    fs::path dir;
    int reads = 0;

    void SetUp() override
    {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        // Names of parameterised tests contain slashes, which would turn into nested folders.
        for (char &c : name)
            if (c == '/')
                c = '_';
        dir = fs::path(VT_SFTP_SCRATCH) / name;
        fs::remove_all(dir);
        fs::create_directories(dir);
        fake_transport_init(&fake);
        sftp_set_transport(&fake.vt);
        test_host_init(&host);
        transfer_set_local_fs(test_local_fs());
    }
    // A transfer that ends in a fatal error can leave requests registered, and the foreign one is
    // never finished. The list outlives the test, so it must be emptied for the next.
    void TearDown() override { sftp_requests_clear(); }

    // A server that serves a 1 MiB file and breaks on the fifth READ.
    void serve(Breakage breakage)
    {
        // The breakage is captured by value because the script runs long after serve has returned.
        fake.on_packet = [this, breakage](FakeTransport *f, const std::string &p) {
            uint32_t id = pkt_id(p);
            // The fields must follow the order the protocol gives the flag bits: the flags, then
            // the size, then the permissions. 0100644 marks a regular file.
            std::string attrs = pkt_u32(SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_PERMISSIONS) +
                                pkt_u64(1 << 20) + pkt_u32(0100644);
            switch (pkt_type(p)) {
              case SSH_FXP_STAT:
                f->input += pkt_frame(SSH_FXP_ATTRS, pkt_u32(id) + attrs);
                break;
              case SSH_FXP_OPEN:
                f->input += pkt_frame(SSH_FXP_HANDLE, pkt_u32(id) + pkt_str("h1"));
                break;
              case SSH_FXP_READ:
                // Four blocks of 32768 bytes are served first, 128 KiB of the 1 MiB promised, so
                // the break comes with data already written and the file still incomplete.
                if (++reads == 5) {
                    if (breakage == WRONG_ID)
                        f->input += pkt_frame(SSH_FXP_DATA, pkt_u32(id + 1000) + pkt_str("x"));
                    else if (breakage == FOREIGN_REQUEST)
                        f->input += pkt_frame(SSH_FXP_DATA, pkt_u32(foreign) + pkt_str("x"));
                    // The fifth READ never gets its proper reply; the bad packet takes its place.
                    if (breakage != NO_MORE_REPLIES)
                        return;
                }
                // Silence also covers the READs after the fifth, which may already be on their
                // way.
                if (reads >= 5 && breakage == NO_MORE_REPLIES)
                    return;
                f->input += pkt_frame(SSH_FXP_DATA, pkt_u32(id) + pkt_str(std::string(32768, 'n')));
                break;
              default:
                f->input += pkt_status(id, SSH_FX_OK);
            }
        };
    }
    // The script reads this when the fifth READ arrives, so it has to be set before the download
    // starts.
    uint32_t foreign = 0;
};

TEST_P(ScriptedDownload, FatalLeavesNoPartialFileAndOldFileUnchanged)
{
    const FatalCase &c = GetParam();
    // A registered request of no transfer, whose id the server then answers.
    if (c.breakage == FOREIGN_REQUEST) {
        SftpRequest *other = sftp_req_stat("/other");
        sftp_request_register(other);
        foreign = other->id;
    }
    serve(c.breakage);
    std::ofstream(dir / "file") << "old contents";
    // The target exists, so without this policy the engine would ask. The host has no answers
    // prepared and would cancel, and the transfer would end before the break.
    TransferTally tally{.policy = POLICY_OVERWRITE_ALL, .quiet = false, .cancelled = false,
                        .errors = 0, .done = 0, .skipped = 0};
    auto start = std::chrono::steady_clock::now();
    bool fatal = false;
    try {
        download_file("/file", utf8_to_wide((dir / "file").string()), &tally);
    } catch (const WorkerFatal &f) {
        fatal = true;
        EXPECT_EQ(f.text, c.fatal);
    }
    EXPECT_TRUE(fatal);
    // The fatal error must come from the bad or missing packet at once, not after some waiting
    // period.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // The text has to reach the window as a posted message as well as the exception.
    EXPECT_EQ(host.fatal, c.fatal);
    std::ifstream in(dir / "file");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old contents");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// The test names come from a function because gtest does not allow the spaces in the descriptions.
INSTANTIATE_TEST_SUITE_P(
    Breakages, ScriptedDownload,
    ::testing::Values(
        FatalCase{"wrong id", WRONG_ID, "Unable to understand an SFTP response packet from the server."},
        FatalCase{"foreign request", FOREIGN_REQUEST,
                  "Unable to understand an SFTP response packet from the server."},
        FatalCase{"no more replies", NO_MORE_REPLIES, "Did not receive an SFTP response packet from the server."}),
    [](const auto &info) { return std::string(info.param.breakage == WRONG_ID ? "WrongId"
                                              : info.param.breakage == FOREIGN_REQUEST ? "ForeignRequest"
                                                                                     : "NoMoreReplies"); });

// Needs no parameter and so uses TEST_F on the same fixture. A name that cannot be converted
// spoils only its own item: the job returns normally with one error.
TEST_F(ScriptedDownload, UnconvertibleUploadNameIsAnItemError)
{
    serve(WRONG_ID);
    Job *job = job_new(JOB_UPLOAD);
    job->remote_folder = "/up";
    std::u16string bad = u"/tmp/a";
    // A low surrogate without a high one before it has no UTF-8 form, so no remote name can be
    // made from it.
    bad.push_back(char16_t(0xDC00));
    job_add_item(job, nullptr, bad.c_str(), false);
    TransferTally tally{};
    upload_job(job, &tally);
    EXPECT_EQ(tally.errors, 1u);
    ASSERT_EQ(host.log.size(), 1u);
    EXPECT_EQ(host.log[0].first, LOG_ERROR);
    // rfind with position 0 tests for a prefix. The rest of the line, with the unconvertible
    // character, is left open.
    EXPECT_EQ(host.log[0].second.rfind("Cannot read /tmp/a", 0), 0u) << host.log[0].second;
    EXPECT_TRUE(fake.sent.empty());  // nothing reached the server
    job_free(job);
}

}  // namespace
