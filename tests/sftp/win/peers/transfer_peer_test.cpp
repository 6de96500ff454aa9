// The transfer table under Wine: downloads and uploads with the Win32 LocalFs over a loopback
// socket to sftp-server (started behind socat by tests/sftp/with-sftp-peer.sh).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "sftp-explorer/transfer.h"
#include "tests/common/missing.h"
#include "tests/sftp/sftp_harness.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_all(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_all(const fs::path &p, const std::string &s)
{
    // A name such as tree/sub/deeper/c needs its whole chain of folders before the stream can
    // create the file.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}
// The same size and seed give the same bytes on each run. Each number drawn from the generator
// supplies one byte, its low eight bits.
std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(rng());
    return s;
}
std::u16string w(const fs::path &p)
{
    return utf8_to_wide(p.string());
}
// Every regular file under root: relative path (with '/') to contents.
std::map<std::string, std::string> files_of(const fs::path &root)
{
    // The map sorts by path, so two trees compare equal whatever order their folders were read in.
    // Folders themselves leave no entry, so an empty one goes unnoticed.
    std::map<std::string, std::string> m;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file())
            m[fs::relative(it->path(), root).generic_string()] = read_all(it->path());
    return m;
}
long long mtime_seconds(const fs::path &p)
{
    auto t = fs::last_write_time(p).time_since_epoch();
    // Whole seconds are compared because SFTP carries file times in seconds. The clock's epoch is
    // its own, so these numbers mean something only next to each other.
    return std::chrono::duration_cast<std::chrono::seconds>(t).count();
}

struct File {
    const char *remote;  // under the case's remote folder
    const char *local;   // the name it gets locally
    size_t size;
    // The test does not write premade files and does not use their size.
    bool premade;  // made by the wrapper: holds its name, has the time of premade/stamp
};

struct TransferCase {
    const char *name;
    // For a folder case this is the top folder, and each remote path in files begins with it.
    const char *item;  // the job's item in the remote folder
    bool is_folder;
    std::vector<File> files;
};

// FileOfManyReads is 4194304 + 12345 = 4206649 bytes, so its end falls on no round block size. In
// HostileNames the local name differs from the remote one: device names such as AUX and con get a
// leading underscore, while a colon, a backslash, a trailing dot or a control character is
// replaced by one.
const TransferCase cases[] = {
    {"OneSmallFile", "small.txt", false, {{"small.txt", "small.txt", 100}}},
    {"EmptyFile", "zero", false, {{"zero", "zero", 0}}},
    {"FileOfManyReads", "big.bin", false, {{"big.bin", "big.bin", (4u << 20) + 12345}}},
    {"Tree", "tree", true,
     {{"tree/a.txt", "tree/a.txt", 5000},
      {"tree/sub/b.bin", "tree/sub/b.bin", 70000},
      {"tree/sub/deeper/c", "tree/sub/deeper/c", 1}}},
    {"HostileNames", "hostile", true,
     {{"hostile/AUX.txt", "hostile/_AUX.txt", 0, true},
      {"hostile/con", "hostile/_con", 0, true},
      {"hostile/a:b", "hostile/a_b", 0, true},
      {"hostile/x\\y", "hostile/x_y", 0, true},
      {"hostile/trail.", "hostile/trail_", 0, true},
      {"hostile/c\x01", "hostile/c_", 0, true}}},
};

struct PeerTransfer : ::testing::TestWithParam<TransferCase> {
    PipeTransport sock;
    TestHost host;
    // Wine's drive Z: is the Unix root, so remote "/r/Tree" and remote_top "Z:/r/Tree" are one
    // folder. Test files are written and checked through remote_top, while jobs are given remote.
    fs::path remote_top;  // the server's folder, as this program sees it
    std::string remote;   // the case's folder, as the server sees it
    fs::path local;
    bool connected = false;

    void SetUp() override
    {
        const char *port = std::getenv("VT_PEER_SFTP");
        const char *root = std::getenv("VT_PEER_SFTP_ROOT");
        // Returning here leaves connected false, so TearDown does not stop a transport that was
        // never started.
        if (!port || !root) {
            VT_MISSING("no sftp-server peer (socat and /usr/lib/openssh/sftp-server are needed)");
            return;
        }
        std::string name = GetParam().name;
        remote = std::string(root) + "/" + name;
        remote_top = fs::path("Z:" + remote);
        local = fs::current_path() / "sftp-local" / name;
        // Leftovers of an earlier run would bring up overwrite questions and extra files in the
        // comparisons.
        fs::remove_all(remote_top);
        fs::remove_all(local);
        // Uploads go to "back", apart from the files that were downloaded.
        fs::create_directories(remote_top / "back");
        fs::create_directories(local);
        test_host_init(&host);
        host.pipe = &sock;
        transfer_set_local_fs(local_fs_win32());
        progress_reset(0);
        ASSERT_TRUE(socket_transport_start(&sock, std::atoi(port)));
        // Set before sftp_init, so the transport is also stopped when the protocol's start fails.
        connected = true;
        sftp_set_transport(&sock.vt);
        ASSERT_TRUE(sftp_init()) << sftp_last_error();
    }
    void TearDown() override
    {
        if (connected)
            pipe_transport_stop(&sock);
        sftp_requests_clear();
        test_host_clear(&host);
    }
    // Turns a WorkerFatal thrown by the job code into a test failure with its text. Callers wrap
    // it in ASSERT_TRUE, because the checks after a broken job would mean nothing.
    template <class F>
    bool run(F body)
    {
        try {
            body();
            return true;
        } catch (const WorkerFatal &f) {
            ADD_FAILURE() << "fatal: " << f.text;
            return false;
        }
    }
    std::string log() { return test_host_dump(&host); }
};

TEST_P(PeerTransfer, DownAndUpByteIdenticalWithTimes)
{
    const TransferCase &c = GetParam();
    unsigned seed = 1;
    bool premade = false;
    for (const File &f : c.files) {
        if (f.premade) {
            premade = true;
            continue;
        }
        // Each file gets its own seed, so contents that ended up under the wrong name do not
        // match.
        write_all(remote_top / f.remote, random_bytes(f.size, seed++));
        // Thirty hours back, a file that merely kept the time of its download cannot pass the time
        // check.
        fs::last_write_time(remote_top / f.remote, fs::last_write_time(remote_top / f.remote) - std::chrono::hours(30));
    }
    // Premade cases leave the folder made by SetUp and use the shared "premade" one. Only its
    // "back" folder is emptied, since the other files are not made here.
    if (premade) {
        remote = std::string(std::getenv("VT_PEER_SFTP_ROOT")) + "/premade";
        remote_top = fs::path("Z:" + remote);
        fs::remove_all(remote_top / "back");
        fs::create_directories(remote_top / "back");
    }

    TransferTally down{};
    Job *dl = job_new(JOB_DOWNLOAD);
    dl->remote_folder = remote;
    dl->local_folder = w(local);
    // A download names its item by the remote name and passes null for the local path; the upload
    // below does the reverse.
    job_add_item(dl, c.item, nullptr, c.is_folder);
    // The summary runs along with the job because the "Download finished: " line is looked for
    // further down.
    ASSERT_TRUE(run([&] { download_job(dl, &down); transfer_summary(false, &down, 0); }));
    EXPECT_EQ(down.errors, 0u) << log();
    // Only files count: Tree must give 3, although it also creates three folders.
    EXPECT_EQ(down.done, c.files.size()) << log();
    for (const File &f : c.files) {
        if (f.premade) {
            std::string name = f.remote;
            // The file holds its original name: local hostile/_AUX.txt must contain "AUX.txt".
            // This shows that each renamed file came from the right source.
            EXPECT_EQ(read_all(local / f.local), name.substr(name.find('/') + 1)) << f.local;
            EXPECT_EQ(mtime_seconds(local / f.local), mtime_seconds(remote_top / "stamp")) << f.local;
            continue;
        }
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of random bytes.
        EXPECT_TRUE(read_all(local / f.local) == read_all(remote_top / f.remote)) << f.local;
        EXPECT_EQ(mtime_seconds(local / f.local), mtime_seconds(remote_top / f.remote)) << f.local;
    }
    EXPECT_TRUE(test_host_logged(&host, "Download finished: ")) << log();
    for (auto &e : fs::recursive_directory_iterator(local))  // no temporary file left
        EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();

    TransferTally up{};
    Job *ul = job_new(JOB_UPLOAD);
    // The copies just downloaded are sent back, so the result is compared with the local files. In
    // HostileNames they return under their changed names, such as _AUX.txt.
    ul->remote_folder = remote + "/back";
    ul->local_folder = w(local);
    job_add_item(ul, nullptr, w(local / c.item).c_str(), c.is_folder);
    ASSERT_TRUE(run([&] { upload_job(ul, &up); }));
    EXPECT_EQ(up.errors, 0u) << log();
    fs::path item = local / c.item;
    if (c.is_folder) {
        EXPECT_TRUE(files_of(remote_top / "back" / c.item) == files_of(item));
    } else {
        EXPECT_TRUE(read_all(remote_top / "back" / c.item) == read_all(item));
        EXPECT_EQ(mtime_seconds(remote_top / "back" / c.item), mtime_seconds(item));
    }
    job_free(dl);
    job_free(ul);
}

// The case name becomes the end of the test's name, so it has to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Table, PeerTransfer, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Overwrite answers over an existing local file, and a missing remote file.
struct Answer {
    const char *name;
    int answer;
    bool replaced;
};
// A fixture type of its own lets this test be instantiated once instead of for each row of the
// table.
struct PeerOverwrite : PeerTransfer {};

TEST_P(PeerOverwrite, AnswersAndMissingFile)
{
    const Answer answers[] = {{"yes", OVERWRITE_YES, true}, {"skip", OVERWRITE_SKIP, false},
                              {"all", OVERWRITE_ALL, true}, {"cancel", OVERWRITE_CANCEL, false}};
    int n = 0;
    for (const Answer &a : answers) {
        // Each answer gets a new file and a new job. The counter is raised before the seed is
        // taken, so f0 is filled from seed 1.
        std::string name = std::string("f") + std::to_string(n++);
        std::string fresh = random_bytes(40000, static_cast<unsigned>(n));
        write_all(remote_top / name, fresh);
        write_all(local / name, "old contents");
        host.overwrite_answers = {a.answer};
        TransferTally t{};
        Job *dl = job_new(JOB_DOWNLOAD);
        dl->remote_folder = remote;
        dl->local_folder = w(local);
        job_add_item(dl, name.c_str(), nullptr, false);
        ASSERT_TRUE(run([&] { download_job(dl, &t); }));
        EXPECT_EQ(read_all(local / name), a.replaced ? fresh : std::string("old contents")) << a.name;
        // Skipping and cancelling leave the old file in place and do not count as errors.
        EXPECT_EQ(t.errors, 0u) << a.name << log();
        job_free(dl);
    }
    size_t count = 0;
    for (auto &e : fs::directory_iterator(local)) {
        EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
        count++;
    }
    // The files f0 to f3 and nothing else.
    EXPECT_EQ(count, 4u);

    TransferTally t{};
    Job *dl = job_new(JOB_DOWNLOAD);
    dl->remote_folder = remote;
    dl->local_folder = w(local);
    job_add_item(dl, "absent", nullptr, false);
    // A missing remote file is counted and logged without a WorkerFatal, and no empty local file
    // is left behind.
    ASSERT_TRUE(run([&] { download_job(dl, &t); }));
    EXPECT_EQ(t.errors, 1u);
    EXPECT_TRUE(test_host_logged(&host, "no such file or directory")) << log();
    EXPECT_FALSE(fs::exists(local / "absent"));
    job_free(dl);
}

// The body never reads its parameter; SetUp uses the case's name for the folders.
INSTANTIATE_TEST_SUITE_P(Once, PeerOverwrite, ::testing::Values(cases[0]),
                         [](const auto &) { return std::string("InSmallFileFolder"); });

}  // namespace
