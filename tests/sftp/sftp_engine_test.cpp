// The transfer engine and the remote folder jobs against a real sftp-server over pipes, and
// the engine's conversions as tables.
#include <gtest/gtest.h>

#ifdef _WIN32
// The child server, its signals and POSIX trees are the host's; under Wine the transfer table
// runs over a loopback socket instead (tests/sftp/win/peers).
TEST(Engine, ChildServerCasesRunOnTheHost)
{
    GTEST_SKIP() << "no child process on pipes under Wine; win_sftp_peer_tests runs the transfer table";
}
#else

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "sftp-explorer/transfer.h"
#include "tests/common/missing.h"
#include "tests/sftp/sftp_harness.h"

namespace fs = std::filesystem;

namespace {

const char SFTP_SERVER[] = "/usr/lib/openssh/sftp-server";
const char GE_SERVER[] = "/usr/libexec/gesftpserver";

std::string read_all(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// The stream is a temporary, destroyed at the end of the statement, so the bytes are written and
// the file closed before the next line runs. An existing file is truncated.
void write_all(const fs::path &p, const std::string &s)
{
    std::ofstream(p, std::ios::binary) << s;
}
// The same n and seed give the same bytes, so a failure can be repeated. Only whole 8-byte words
// are filled and the last n % 8 bytes stay zero: n = 67 gives 64 random bytes and three NULs.
std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t v = rng();
        std::memcpy(&s[i], &v, 8);
    }
    return s;
}
// The engine takes local paths as UTF-16 and remote paths as plain byte strings, so the tests wrap
// only the local ones in this.
std::u16string w(const fs::path &p)
{
    return utf8_to_wide(p.string());
}
// Every file under root, relative path to contents; links as "->target".
std::map<std::string, std::string> tree_of(const fs::path &root)
{
    std::map<std::string, std::string> m;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), root).string();
        // Links are tested first because is_regular_file follows them: a link to a file would
        // otherwise be recorded with its target's contents. The iterator does not descend into
        // linked folders by default, so a link cycle cannot trap the walk.
        if (it->is_symlink())
            m[rel] = "->" + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file())
            m[rel] = read_all(it->path());
        else
            m[rel + "/"] = "";
    }
    return m;
}

// Fixture that runs the engine in the test's own thread against a server process. SetUp makes a
// remote and a local folder side by side and installs the recording host, then each test calls
// start() to launch the server and open the session. Since the "remote" side is a folder on the
// same disk, tests prepare and check it directly through the file system and use the engine only
// for the step under test.
struct Engine : ::testing::Test {
    PipeTransport pipe;
    TestHost host;
    TransferTally tally{};
    fs::path root, remote, local;

    // Starts the server and opens the session. Only the OpenSSH server gets options: logging to
    // stderr at the most detailed level, which ends up in server.log for tests to search, and
    // remote as its starting folder. A failed ASSERT here leaves this helper, not the calling
    // test.
    void start(std::vector<std::string> extra = {}, const char *server = SFTP_SERVER)
    {
        if (access(server, X_OK) != 0) {
            VT_MISSING(std::string(server) + " is not installed");
            return;
        }
        std::vector<std::string> argv = {server};
        if (std::string(server) == SFTP_SERVER) {
            argv.insert(argv.end(), {"-e", "-l", "DEBUG3", "-d", remote.string()});
            argv.insert(argv.end(), extra.begin(), extra.end());
        }
        ASSERT_TRUE(pipe_transport_start(&pipe, argv, (root / "server.log").string()));
        // The transport has to be in place before sftp_init, which talks to the server through it.
        sftp_set_transport(&pipe.vt);
        ASSERT_TRUE(sftp_init()) << sftp_last_error();
        running = true;
    }
    bool running = false;

    void SetUp() override
    {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Each test has its own folder, named suite.test. It is emptied before the run and not
        // after, so files and server.log stay on disk to explain a failure.
        root = fs::path(VT_SFTP_SCRATCH) / (std::string(info->test_suite_name()) + "." + info->name());
        fs::remove_all(root);
        remote = root / "remote";
        local = root / "local";
        fs::create_directories(remote);
        fs::create_directories(local);
        test_host_init(&host);
        // Without the pipe host_wait_network returns at once and pumps nothing, so the engine's
        // waits would bring in no replies.
        host.pipe = &pipe;
        transfer_set_local_fs(local_fs_posix());
        progress_reset(0);
    }
    void TearDown() override
    {
        pipe_transport_stop(&pipe);
        sftp_requests_clear();
        test_host_clear(&host);
    }
    // Runs a job body as the worker does; a fatal error ends it.
    template <class F>
    bool run(F body)
    {
        // False means that the engine threw WorkerFatal. Any other exception passes through and
        // fails the test with its own message. Ordinary item errors do not show here but in the
        // tally.
        try {
            body();
            return true;
        } catch (const WorkerFatal &) {
            return false;
        }
    }
    // The caller owns the job and hands it to job_free. The local folder is the same for all jobs,
    // while items, new names and permission masks are added by each test.
    Job *job(int type, const std::string &remote_folder)
    {
        Job *j = job_new(type);
        j->remote_folder = remote_folder;
        j->local_folder = w(local);
        return j;
    }
    std::string log() { return test_host_dump(&host); }
};

// Takes one small file through create, upload, rename, chmod, download, listing and delete, each
// step working on what the one before left behind. At the end the server's own log shows which
// request types really reached it.
TEST_F(Engine, EveryRequestType)
{
    start();
    write_all(local / "f.txt", "hello");
    TransferTally t{};
    Job *mk = job(JOB_MKDIR, "/" + remote.string().substr(1));
    mk->name = "dir";
    ASSERT_TRUE(run([&] { mkdir_job(mk, &t); }));
    EXPECT_TRUE(fs::is_directory(remote / "dir")) << log();
    ASSERT_TRUE(run([&] { upload_file(w(local / "f.txt"), (remote / "dir/f.txt").string(), &t); }));
    EXPECT_EQ(read_all(remote / "dir/f.txt"), "hello");
    Job *rn = job(JOB_RENAME, (remote / "dir").string());
    // The name field holds the new name and the item the old one.
    rn->name = "g.txt";
    job_add_item(rn, "f.txt", nullptr, false);
    ASSERT_TRUE(run([&] { rename_job(rn, &t); }));
    EXPECT_TRUE(fs::exists(remote / "dir/g.txt"));
    Job *ch = job(JOB_CHMOD, (remote / "dir").string());
    // These masks give 0600 from any starting permissions. With 0644, clearing 0177 leaves 0600
    // and setting 0600 changes nothing more; with 0400, clearing leaves 0400 and setting adds the
    // owner's write bit.
    ch->set_mask = 0600;
    ch->clear_mask = 0177;
    job_add_item(ch, "g.txt", nullptr, false);
    ASSERT_TRUE(run([&] { chmod_job(ch, &t); }));
    EXPECT_EQ(fs::status(remote / "dir/g.txt").permissions() & fs::perms::mask, fs::perms(0600));
    ASSERT_TRUE(run([&] { download_file((remote / "dir/g.txt").string(), w(local / "back.txt"), &t); }));
    EXPECT_EQ(read_all(local / "back.txt"), "hello");
    // The path goes in with a trailing ".." and has to come back resolved, as the plain remote
    // folder.
    Job *ls = job(JOB_LIST, (remote / "dir/..").string());
    ASSERT_TRUE(run([&] { list_folder_job(ls); }));
    ASSERT_EQ(host.listings.size(), 1u);
    EXPECT_EQ(host.listings[0]->path, remote.string());
    ASSERT_EQ(host.listings[0]->entries.size(), 1u);
    EXPECT_TRUE(host.listings[0]->entries[0].is_folder);
    Job *del = job(JOB_DELETE, remote.string());
    job_add_item(del, "dir", nullptr, true);
    TransferTally dt{};
    ASSERT_TRUE(run([&] { delete_job(del, &dt); }));
    EXPECT_FALSE(fs::exists(remote / "dir"));
    EXPECT_EQ(t.errors, 0u) << log();
    EXPECT_TRUE(test_host_logged(&host, "Created folder "));
    // The two items are g.txt and the folder that held it.
    EXPECT_TRUE(test_host_logged(&host, "Deleted 2 remote items"));
    std::string server = read_all(root / "server.log");
    // The pattern fixes both ends of the request name. Without the character class after it "open"
    // would be satisfied by "opendir", and without the "request N: " prefix "stat" would be
    // satisfied by "fsetstat".
    for (const char *req : {"open", "close", "read", "write", "setstat", "fsetstat", "opendir",
                            "readdir", "remove", "mkdir", "rmdir", "realpath", "stat", "rename"})
        EXPECT_TRUE(std::regex_search(server, std::regex(std::string("request [0-9]+: ") + req + "[ \r]")))
            << req;
    for (Job *j : {mk, rn, ch, ls, del})
        job_free(j);
}

// Sends 64 MiB down and back up and compares contents and modification times after each direction.
TEST_F(Engine, BigFileDownAndUpByteIdenticalWithTimes)
{
    start();
    std::string data = random_bytes(64u << 20, 7);
    write_all(remote / "big.bin", data);
    // Two days in the past, so a copy that merely got the time of its writing cannot pass for one
    // whose time was carried over.
    fs::last_write_time(remote / "big.bin", fs::file_time_type::clock::now() - std::chrono::hours(48));
    Job *dl = job(JOB_DOWNLOAD, remote.string());
    job_add_item(dl, "big.bin", nullptr, false);
    ASSERT_TRUE(run([&] { download_job(dl, &tally); transfer_summary(false, &tally, 0); }));
    EXPECT_TRUE(read_all(local / "big.bin") == data);
    struct stat a, b;
    stat((remote / "big.bin").c_str(), &a);
    stat((local / "big.bin").c_str(), &b);
    EXPECT_EQ(a.st_mtime, b.st_mtime);
    // 64 << 20 bytes are shown as 64.0 MB. The expected text stops before the duration, which
    // differs from run to run.
    EXPECT_TRUE(test_host_logged(&host, "Download finished: 1 file, 64.0 MB in ")) << log();

    TransferTally up{};
    fs::create_directories(remote / "up");
    Job *ul = job(JOB_UPLOAD, (remote / "up").string());
    job_add_item(ul, nullptr, w(local / "big.bin").c_str(), false);
    ASSERT_TRUE(run([&] { upload_job(ul, &up); }));
    EXPECT_TRUE(read_all(remote / "up/big.bin") == data);
    // Only a is read again. b still holds the times of the local file, which was the source of
    // this upload.
    stat((remote / "up/big.bin").c_str(), &a);
    EXPECT_EQ(a.st_mtime, b.st_mtime);
    EXPECT_EQ(up.errors, 0u) << log();
    job_free(dl);
    job_free(ul);
}

// A tree with links, hostile names and a thousand files.
void make_tree(const fs::path &top)
{
    fs::create_directories(top / "sub/deeper");
    // Size and seed both depend on i, from 64 bytes for f0 to 1063 for f999, so contents landing
    // under the wrong name are noticed.
    for (int i = 0; i < 1000; i++)
        write_all(top / "sub" / ("f" + std::to_string(i)), random_bytes(64 + i, i));
    write_all(top / "sub/deeper/x", "x");
    // Names that Linux accepts and Windows does not take as they are: two reserved device names,
    // one of them with an extension, a colon, a backslash, a trailing dot and a control character.
    for (const char *name : {"AUX.txt", "con", "a:b", "x\\y", "trail.", "c\x01"})
        write_all(top / name, name);
    // 255 bytes is the longest name usual Linux file systems allow, so a temporary name made by
    // adding a suffix to it would not fit.
    write_all(top / std::string(255, 'n'), "long");
    // The four links cover a folder, a file, a missing target and the folder that holds the link
    // itself. Following the last one would never end.
    fs::create_symlink("sub", top / "link-dir");
    fs::create_symlink("AUX.txt", top / "link-file");
    fs::create_symlink("nowhere", top / "dangling");
    fs::create_symlink(".", top / "loop");
}

// Downloads the tree of awkward names and links, then uploads its plain part again. Names that
// Windows refuses must arrive changed but with their contents intact, as each of these files
// contains its own original name.
TEST_F(Engine, TreeDownloadAndUpload)
{
    start();
    make_tree(remote / "tree");
    Job *dl = job(JOB_DOWNLOAD, remote.string());
    job_add_item(dl, "tree", nullptr, true);
    ASSERT_TRUE(run([&] { download_job(dl, &tally); }));
    fs::path got = local / "tree";
    EXPECT_EQ(read_all(got / "_AUX.txt"), "AUX.txt");
    EXPECT_EQ(read_all(got / "_con"), "con");
    EXPECT_EQ(read_all(got / "a_b"), "a:b");
    EXPECT_EQ(read_all(got / "x_y"), "x\\y");
    EXPECT_EQ(read_all(got / "trail_"), "trail.");
    EXPECT_EQ(read_all(got / "c_"), std::string("c\x01"));
    EXPECT_EQ(read_all(got / std::string(255, 'n')), "long");
    EXPECT_EQ(read_all(got / "link-file"), "AUX.txt");  // a link to a file comes as a file
    EXPECT_FALSE(fs::exists(got / "link-dir"));
    EXPECT_FALSE(fs::exists(got / "loop"));
    // The engine joins local paths with backslashes even when the files lie on a POSIX disk, so
    // the logged path mixes both separators.
    EXPECT_TRUE(test_host_logged(&host, "Skipped link to folder: " + local.string() + "\\tree\\link-dir")) << log();
    EXPECT_TRUE(test_host_logged(&host, "dangling: no such file or directory")) << log();
    EXPECT_EQ(tally.errors, 1u);  // the dangling link
    // The two skips are link-dir and loop. A link to a folder counts as skipped, not as an error.
    EXPECT_EQ(tally.skipped, 2u);
    // Only sub can be compared as a whole: its names need no change and it has no links, while the
    // top folder differs by design.
    auto want = tree_of(remote / "tree" / "sub");
    EXPECT_TRUE(tree_of(got / "sub") == want);
    for (auto &e : fs::directory_iterator(got))  // no temporary file left
        EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos);

    TransferTally up{};
    fs::create_directories(remote / "back");
    Job *ul = job(JOB_UPLOAD, (remote / "back").string());
    job_add_item(ul, nullptr, w(got / "sub").c_str(), true);
    ASSERT_TRUE(run([&] { upload_job(ul, &up); }));
    EXPECT_EQ(up.errors, 0u) << log();
    EXPECT_TRUE(tree_of(remote / "back/sub") == want);
    // 1000 numbered files and deeper/x. The folders sub and deeper are not counted.
    EXPECT_EQ(up.done, 1001u);
    job_free(dl);
    job_free(ul);
}

// Each level has a single subfolder, so the descent reaches the limit at one place only. That is
// why exactly one error is expected, and the job itself still ends normally.
TEST_F(Engine, NestingDepthLimit)
{
    start();
    fs::path p = remote / "d";
    for (int i = 0; i < 66; i++)
        p /= "n";
    fs::create_directories(p);
    Job *dl = job(JOB_DOWNLOAD, remote.string());
    job_add_item(dl, "d", nullptr, true);
    ASSERT_TRUE(run([&] { download_job(dl, &tally); }));
    EXPECT_TRUE(test_host_logged(&host, "Folder nesting too deep, skipped: ")) << log();
    EXPECT_EQ(tally.errors, 1u);
    job_free(dl);
}

// An "overwrite all" answer must spare the rest of the same job its questions and must not carry
// over to the next job.
TEST_F(Engine, OverwriteAllHoldsForOneJob)
{
    start();
    for (const char *n : {"a", "b", "c"}) {
        write_all(remote / n, std::string("new ") + n);
        write_all(local / n, "old");
    }
    auto download_all = [&](TransferTally *t) {
        Job *dl = job(JOB_DOWNLOAD, remote.string());
        for (const char *n : {"a", "b", "c"})
            job_add_item(dl, n, nullptr, false);
        EXPECT_TRUE(run([&] { download_job(dl, t); }));
        job_free(dl);
    };
    // The answers are used up in item order: a is skipped, b is answered with "all", and c is
    // overwritten without a question. Three clashes therefore give two questions.
    host.overwrite_answers = {OVERWRITE_SKIP, OVERWRITE_ALL};
    download_all(&tally);
    EXPECT_EQ(host.questions.size(), 2u);
    EXPECT_EQ(read_all(local / "a"), "old");
    EXPECT_EQ(read_all(local / "b"), "new b");
    EXPECT_EQ(read_all(local / "c"), "new c");
    // "old" has 3 bytes and "new a" has 5.
    EXPECT_EQ(host.questions[0].existing_size, 3u);
    EXPECT_EQ(host.questions[0].new_size, 5u);
    TransferTally next{};
    // The second job, with a fresh tally, is cancelled at its first question, which brings the
    // total to 2 + 1 = 3 and leaves a as it was.
    host.overwrite_answers = {OVERWRITE_CANCEL};
    download_all(&next);
    EXPECT_EQ(host.questions.size(), 3u);  // the next job asks again
    EXPECT_TRUE(next.cancelled);
    EXPECT_EQ(read_all(local / "a"), "old");
}

// Cancels in the middle of a download over an existing file. The user has agreed to overwrite, yet
// the old contents must survive because the new file never became complete.
TEST_F(Engine, CancelledDownloadKeepsOldFileAndLeavesNothing)
{
    start();
    write_all(remote / "big", random_bytes(8u << 20, 3));
    write_all(local / "big", "previous");
    host.overwrite_answers = {OVERWRITE_YES};
    // The host sets its cancel flag on the fifth progress post. The fake clock moves 200 ms at
    // each reading, so posts that depend on elapsed time come early however fast the disk is.
    host.cancel_after_progress = 5;
    host.fake_tick = 1;
    Job *dl = job(JOB_DOWNLOAD, remote.string());
    job_add_item(dl, "big", nullptr, false);
    ASSERT_TRUE(run([&] { download_job(dl, &tally); transfer_summary(false, &tally, 0); }));
    EXPECT_TRUE(tally.cancelled);
    // A cancel is the user's choice and is kept apart from errors in the tally.
    EXPECT_EQ(tally.errors, 0u);
    EXPECT_EQ(read_all(local / "big"), "previous");
    // The single entry is the old file, so the temporary one was removed too.
    EXPECT_EQ(std::distance(fs::directory_iterator(local), fs::directory_iterator()), 1);
    EXPECT_TRUE(test_host_logged(&host, "Download cancelled: 0 files")) << log();
    job_free(dl);
}

// Cancels an upload to a name that did not exist before. The part already written to the server
// has to be deleted again, since a truncated file there would look like a finished one.
TEST_F(Engine, CancelledUploadRemovesRemoteFile)
{
    start();
    write_all(local / "big", random_bytes(8u << 20, 4));
    host.cancel_after_progress = 5;
    host.fake_tick = 1;
    ASSERT_TRUE(run([&] { upload_file(w(local / "big"), (remote / "big").string(), &tally); }));
    EXPECT_TRUE(tally.cancelled);
    EXPECT_FALSE(fs::exists(remote / "big"));
}

// Neither item has data to send, so the folder and the file exist on the server only if they are
// created for their own sake and not as a side effect of the first block.
TEST_F(Engine, EmptyFileAndEmptyFolderUpload)
{
    start();
    fs::create_directories(local / "empty");
    write_all(local / "zero", "");
    Job *ul = job(JOB_UPLOAD, remote.string());
    job_add_item(ul, nullptr, w(local / "empty").c_str(), true);
    job_add_item(ul, nullptr, w(local / "zero").c_str(), false);
    ASSERT_TRUE(run([&] { upload_job(ul, &tally); }));
    EXPECT_TRUE(fs::is_directory(remote / "empty"));
    EXPECT_EQ(fs::file_size(remote / "zero"), 0u);
    EXPECT_TRUE(test_host_logged(&host, "(0 bytes)")) << log();
    EXPECT_EQ(tally.errors, 0u);
    job_free(ul);
}

// The server is told with -P to deny some requests, and each body must turn the refusal into one
// error line and one counted error without ending the worker.
TEST_F(Engine, ErrorLinesOfRefusedRequests)
{
    write_all(remote / "r", "r");
    start({"-P", "remove,rename,setstat,open"});
    struct Case {
        std::function<void(TransferTally *)> body;
        // Null for the folder listing, whose failure is reported inside the ListingResult and
        // checked after the loop.
        const char *line;
    } cases[] = {
        {[&](TransferTally *t) { download_file((remote / "r").string(), w(local / "r"), t); },
         "Cannot open "},
        {[&](TransferTally *t) { remote_delete((remote / "r").string(), false, t, 0); },
         ": permission denied"},
        {[&](TransferTally *t) {
             Job *j = job(JOB_LIST, (remote / "missing").string());
             list_folder_job(j);
             job_free(j);
         }, nullptr},
    };
    for (const Case &c : cases) {
        TransferTally t{};
        // Cleared for each case, so that a line logged by an earlier one cannot satisfy a later
        // one.
        host.log.clear();
        ASSERT_TRUE(run([&] { c.body(&t); }));
        if (c.line) {
            EXPECT_EQ(t.errors, 1u);
            EXPECT_TRUE(test_host_logged(&host, c.line)) << log();
        }
    }
    ASSERT_EQ(host.listings.size(), 1u);
    EXPECT_EQ(host.listings[0]->error, u"no such file or directory");
    EXPECT_EQ(host.listings[0]->path, (remote / "missing").string());
    EXPECT_TRUE(host.listings[0]->entries.empty());
    // The refused open must not leave an empty local file behind.
    EXPECT_FALSE(fs::exists(local / "r"));
}

// Runs expand, chmod and delete on a folder that ends up holding the files 1 and 2 and the link
// 3l, which points outside the folder to keep.
TEST_F(Engine, DeleteChmodExpand)
{
    start();
    fs::create_directories(remote / "d");
    for (const char *n : {"1", "2", "3"})
        write_all(remote / "d" / n, n);
    write_all(remote / "keep", "k");
    fs::permissions(remote / "keep", fs::perms(0644));
    fs::create_symlink("../keep", remote / "d" / "3l");
    fs::remove(remote / "d" / "3");

    Job *ex = job(JOB_EXPAND, remote.string());
    job_add_item(ex, "d", nullptr, true);
    ASSERT_TRUE(run([&] { expand_job(ex, &tally); }));
    // The folder itself and its three entries. The folder must come first, while the order of the
    // entries depends on the server and is not checked.
    ASSERT_EQ(ex->expanded.size(), 4u);
    EXPECT_EQ(ex->expanded[0].relative_path, "d");
    EXPECT_TRUE(ex->expanded[0].is_folder);
    for (size_t i = 1; i < 4; i++)
        EXPECT_EQ(ex->expanded[i].relative_path.substr(0, 2), "d/");

    Job *ch = job(JOB_CHMOD, remote.string());
    // The file already has 0644 and no bit is to be cleared, so the new mode equals the old one
    // and the item is not counted as changed.
    ch->set_mask = 0644;
    job_add_item(ch, "keep", nullptr, false);
    ASSERT_TRUE(run([&] { chmod_job(ch, &tally); }));
    EXPECT_EQ(read_all(root / "server.log").find(": setstat\r\n"), std::string::npos);
    EXPECT_TRUE(test_host_logged(&host, "Changed permissions of 0 remote items (set 0644, cleared 0000)"))
        << log();

    TransferTally del{};
    Job *dj = job(JOB_DELETE, remote.string());
    job_add_item(dj, "d", nullptr, true);
    ASSERT_TRUE(run([&] { delete_job(dj, &del); }));
    // 1, 2, the link 3l and the folder d.
    EXPECT_TRUE(test_host_logged(&host, "Deleted 4 remote items")) << log();
    EXPECT_FALSE(fs::exists(remote / "d"));
    EXPECT_EQ(read_all(remote / "keep"), "k");  // the link went, not its target
    for (Job *j : {ex, ch, dj})
        job_free(j);
}

// User and system time of all threads of this process. The server is a child process and is not
// included, so the figure shows the engine's cost alone: 1 s + 0 s and 500000 + 250000 µs give
// 1.75.
double cpu_seconds()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// While the server is frozen the worker must sleep in its wait and not poll in a loop. A spinning
// thread would use close to 3 s of processor time in the 3 s measured; the limit is 0.05 s. 32 MiB
// keeps the transfer going well past the first progress post.
TEST_F(Engine, StoppedServerCostsNoCpu)
{
    start();
    std::string data = random_bytes(32u << 20, 9);
    write_all(remote / "big", data);
    write_all(local / "up", data);
    for (int upload = 0; upload < 2; upload++) {
        SCOPED_TRACE(upload ? "upload" : "download");
        std::atomic<double> used{-1};
        host.cancel_after_progress = -1;
        // After the first progress post, stop the server for 3 s and measure our CPU meanwhile.
        std::thread stopper([&] {
            while (host.progress_posts == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            kill(pipe.pid, SIGSTOP);
            // Leaves time to use up what was already in the pipes, so that this last real work
            // falls before the first sample.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            double before = cpu_seconds();
            std::this_thread::sleep_for(std::chrono::seconds(3));
            used = cpu_seconds() - before;
            kill(pipe.pid, SIGCONT);
        });
        TransferTally t{};
        ASSERT_TRUE(run([&] {
            if (upload)
                upload_file(w(local / "up"), (remote / "up").string(), &t);
            else
                download_file((remote / "big").string(), w(local / "big"), &t);
        }));
        // The thread writes the measurement, so it has to end before the value is read. The
        // contents are compared too, since the transfer must pick up cleanly after SIGCONT.
        stopper.join();
        EXPECT_LT(used.load(), 0.05);
        EXPECT_TRUE(read_all(upload ? remote / "up" : local / "big") == data);
        // The stopper of the next round waits for this counter to leave 0. With the old count it
        // would freeze the server before the upload had begun.
        host.progress_posts = 0;
    }
}

// Repeats the tree download with a different server, so that the engine does not come to depend on
// habits of OpenSSH. Besides the untouched subtree, one changed name is checked.
TEST_F(Engine, SecondServerImplementation)
{
    if (access(GE_SERVER, X_OK) != 0) {
        VT_MISSING("gesftpserver is not installed");
        return;
    }
    start({}, GE_SERVER);
    make_tree(remote / "tree");
    Job *dl = job(JOB_DOWNLOAD, remote.string());
    job_add_item(dl, "tree", nullptr, true);
    ASSERT_TRUE(run([&] { download_job(dl, &tally); }));
    EXPECT_TRUE(tree_of(local / "tree/sub") == tree_of(remote / "tree/sub")) << log();
    EXPECT_EQ(read_all(local / "tree/_AUX.txt"), "AUX.txt");
    job_free(dl);
}

}  // namespace

#endif
