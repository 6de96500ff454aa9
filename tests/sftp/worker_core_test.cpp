// The worker end to end on the host: its thread runs the connection set-up and the job loop
// over real sockets. The SSH engine's place is taken by the raw back end under the SSH
// protocol number, connected to sftp-server behind socat on a loopback port.
#include <gtest/gtest.h>

#ifdef _WIN32
// Everything below the #else needs POSIX sockets, /proc and posix_spawn, so a Windows build keeps
// one test under the suite's name that reports itself as skipped.
TEST(WorkerCore, RunsOnTheHost)
{
    GTEST_SKIP() << "the Windows worker runs under the worker harness (sftp_worker_live)";
}
#else

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "proxy/backend.h"
#include "settings/settings_conf.h"
#include "sftp-explorer/explorer_seat.h"
#include "sftp-explorer/transfer.h"
#include "sftp-explorer/worker_core.h"
#include "tests/common/missing.h"
#include "tests/ssh/posix_net.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/memory.h"

// POSIX leaves this declaration to the program. Peer::start passes it on so that socat runs with
// the test's own environment.
extern char **environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// have_peers checks this path and server() builds its command from it, so the binary checked is
// the one run.
const char SFTP_SERVER[] = "/usr/lib/openssh/sftp-server";

// Binding with port 0 (sa is zeroed) makes the kernel choose a free port, which getsockname then
// reads back. The socket is closed again so that socat can bind the same number.
int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}

// socat serving one connection with the command.
struct Peer {
    // -1 stands for no child. stop() tests for a positive value and sets -1 again, so a second
    // call does nothing; kill with -1 would signal every process the user may signal.
    pid_t pid = -1;
    int port = 0;
    // Spawns socat and then polls up to 100 times, 20 ms apart, so a socat that does not come to
    // listen costs about 2 s. False means the spawn failed or the port stayed free.
    bool start(const std::string &command)
    {
        port = free_port();
        std::string listen = "TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr";
        // socat splits the command at spaces itself, with no shell between, so a path containing a
        // space would break into two arguments.
        std::string exec = "EXEC:" + command;
        const char *argv[] = {"socat", listen.c_str(), exec.c_str(), nullptr};
        if (posix_spawnp(&pid, "socat", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
            return false;
        for (int i = 0; i < 100; i++) {
            if (port_open_listening())
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // Without connecting (socat serves one connection): the port is taken once it listens.
    bool port_open_listening() const
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // With SO_REUSEADDR on both sockets, Linux refuses a second bind once one of them is
        // listening. The failed bind below therefore means that socat is ready for a connection,
        // not just that it has bound.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool taken = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0;
        // The probe must let go at once: when its bind succeeded, it holds the port that socat is
        // about to take.
        close(fd);
        return taken;
    }
    // Ends the served command (socat's child) and socat.
    void kill_session()
    {
        // Linux lists the children per thread. The main thread's id equals the process id, which
        // is why the id appears twice in the path.
        std::string id = std::to_string(pid);
        std::ifstream children("/proc/" + id + "/task/" + id + "/children");
        for (pid_t child; children >> child;)
            kill(child, SIGKILL);
    }
    void stop()
    {
        // The served command has to be killed while socat still lives, because its pid is found
        // through socat's /proc entry. waitpid then reaps socat so that no zombie stays behind for
        // the rest of the run.
        if (pid > 0) {
            kill_session();
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
};

// One recorded post. Texts are copied and their payloads released in nw_post; job and listing are
// kept as raw pointers, null for other messages, and freed in TearDown, so a test must not free
// them.
struct Posted {
    unsigned msg;
    uintptr_t wparam;
    std::string text;  // log, fatal and home texts, UTF-8 narrowed
    Job *job;
    ListingResult *listing;
};

std::string narrow(const std::u16string &w)
{
    return wide_to_utf8(w);
}

// The window's side: records posts, answers questions, runs the loop passes on the worker.
struct NativeWindow {
    // The worker is handed a pointer to this table, so the window must outlive the thread;
    // TearDown joins before the fixture is destroyed.
    WorkerHost vt;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Posted> posted;
    // What nw_send returns for MSG_OVERWRITE, so that no transfer stops to wait for a person.
    int overwrite_answer = OVERWRITE_ALL;
    std::vector<unsigned> refused;  // posts that fail, as to a window that has gone
};
// The callbacks ignore their WorkerHost argument and find the window here. SetUp points it at the
// current fixture before a worker starts.
NativeWindow *the_window;

// Runs on the worker's thread. A refused message returns false before the payload is touched,
// which leaves it with the worker; for a text, job or listing, true means that this side has taken
// it over. The refused list is read without the lock, so a test fills it before start().
bool nw_post(WorkerHost *, unsigned msg, uintptr_t wparam, void *payload)
{
    NativeWindow *w = the_window;
    if (std::find(w->refused.begin(), w->refused.end(), msg) != w->refused.end())
        return false;
    Posted p{msg, wparam, "", nullptr, nullptr};
    switch (msg) {
      case MSG_LOG:
      case MSG_FATAL: {
        auto *text = static_cast<std::u16string *>(payload);
        p.text = narrow(*text);
        delete text;
        break;
      }
      case MSG_CONNECTED:
        // The home folder arrives as a C string from the mem_ allocator, so it is released with
        // mem_free where the log texts above need delete.
        p.text = static_cast<char *>(payload);
        mem_free(payload);
        break;
      case MSG_JOB_DONE:
        p.job = static_cast<Job *>(payload);
        break;
      case MSG_LISTING:
        p.listing = static_cast<ListingResult *>(payload);
        break;
      case MSG_PROGRESS: {
        ProgressBlock snap;
        progress_snapshot(&snap);  // as the window does: the next post may come
        break;
      }
      default:
        break;
    }
    std::lock_guard<std::mutex> hold(w->lock);
    w->posted.push_back(p);
    w->changed.notify_all();
    return true;
}
// A question is answered at once on the asking thread. Messages other than MSG_OVERWRITE get 0.
intptr_t nw_send(WorkerHost *, unsigned msg, void *)
{
    return msg == MSG_OVERWRITE ? the_window->overwrite_answer : 0;
}
// The steady clock does not jump when the system time is set, so differences between ticks stay
// valid.
uint64_t nw_tick(WorkerHost *)
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}
void nw_wait_network(WorkerHost *)
{
    posix_net_run(200);
}
// Waiting for a job also runs the network. The wake hook does nothing in this host, so a waiting
// worker gets on when posix_net_run returns.
void nw_wait_job(WorkerHost *)
{
    posix_net_run(10);
}
void nw_nothing(WorkerHost *) {}
void nw_signal(WorkerHost *, void *) {}

// The raw back end under the SSH protocol number.
const BackendVtable *const *stand_in_engine()
{
    // The table is copied before its protocol number is changed, so raw_backend itself keeps its
    // own. Both the copy and the null-terminated list are static because the worker uses them long
    // after this function has returned.
    static BackendVtable raw_as_ssh = [] {
        BackendVtable vt = raw_backend;
        vt.protocol = PROT_SSH;
        return vt;
    }();
    static const BackendVtable *const list[] = {&raw_as_ssh, nullptr};
    return list;
}

std::string read_all(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_all(const fs::path &p, const std::string &s)
{
    // The temporary stream is closed at the end of the statement, so the whole file is written
    // before the function returns.
    std::ofstream(p, std::ios::binary) << s;
}
// Maps relative paths to contents. Directories get a trailing slash and an empty value, so an
// empty or missing folder shows up in a comparison: the tree of the first test gives "a.txt",
// "sub/" and "sub/b.bin".
std::map<std::string, std::string> tree_of(const fs::path &root)
{
    std::map<std::string, std::string> m;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), root).string();
        m[it->is_regular_file() ? rel : rel + "/"] = it->is_regular_file() ? read_all(it->path()) : "";
    }
    return m;
}

// Each test calls start(), waits for posts by message number and queues jobs from its own thread
// while the worker runs on another. What they share is window.posted, guarded by window.lock.
struct WorkerCore : ::testing::Test {
    NativeWindow window;
    Peer peer;
    std::thread worker;
    fs::path root, remote, local;

    void SetUp() override
    {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        // One folder per test name. It is emptied here and not in TearDown, so the files of a
        // failed test stay for inspection until the next run.
        root = fs::path(VT_SFTP_SCRATCH) / (std::string("worker.") + info->name());
        fs::remove_all(root);
        remote = root / "remote";
        local = root / "local";
        fs::create_directories(remote);
        fs::create_directories(local);
        the_window = &window;
        window.vt = WorkerHost{.post = nw_post, .send = nw_send, .tick = nw_tick,
                               .cancelled = nullptr, .wait_network = nw_wait_network,
                               .wait_job = nw_wait_job, .wake = nw_nothing, .signal = nw_signal};
        transfer_set_local_fs(local_fs_posix());
        worker_set_backends(stand_in_engine());
    }
    void TearDown() override
    {
        // The order matters: stopping the peer ends the session, which lets a worker still in its
        // loop finish, and the join would otherwise hang. After the join nothing else writes to
        // posted, so it is walked without the lock.
        peer.stop();
        if (worker.joinable())
            worker.join();
        for (Posted &p : window.posted) {
            if (p.job)
                job_free(p.job);
            if (p.listing)
                listing_free(p.listing);
        }
        sftp_requests_clear();
        worker_set_backends(nullptr);
    }

    bool have_peers()
    {
        return access(SFTP_SERVER, X_OK) == 0 && std::system("command -v socat >/dev/null") == 0;
    }
    // Starts the worker against the command behind socat (or host and port as given).
    void start(const std::string &command, const char *host = "127.0.0.1")
    {
        // ASSERT_TRUE leaves this helper but not the calling test, which then fails at its first
        // wait for a message.
        ASSERT_TRUE(peer.start(command));
        Conf *conf = conf_new();
        load_open_settings(nullptr, conf);
        // Host and port are set after load_open_settings so that the loaded settings cannot
        // replace them.
        conf_set_str(conf, CONF_HostName, host);
        conf_set_int(conf, CONF_PortNumber, peer.port);
        worker_core_prepare(&window.vt);
        // The thread owns conf from here and destroys it once worker_main has returned; the test
        // must not touch it after this point.
        worker = std::thread([conf] {
            worker_main(conf);
            conf_destroy(conf);
        });
    }
    std::string server(const std::string &extra = "") const
    {
        // -e sends the server's log to stderr, away from the protocol on stdout, and -d sets the
        // starting folder. The extra text needs its own leading space, as in " -P realpath".
        return std::string(SFTP_SERVER) + " -e -d " + remote.string() + extra;
    }
    // Waits until a message matches (index into posted), or -1 after the timeout.
    int wait_for(unsigned msg, std::chrono::milliseconds timeout = 20s, size_t from = 0)
    {
        std::unique_lock<std::mutex> hold(window.lock);
        int found = -1;
        // The predicate runs before the first sleep, so a message posted earlier is found at once,
        // and a timeout of 0 ms is a plain look at what has been recorded. Each wake-up scans
        // again from the given index.
        window.changed.wait_for(hold, timeout, [&] {
            for (size_t i = from; i < window.posted.size(); i++)
                if (window.posted[i].msg == msg) {
                    found = static_cast<int>(i);
                    return true;
                }
            return false;
        });
        return found;
    }
    // Matches the job's pointer and not just the message, so that other jobs finishing first do
    // not end the wait. The pointer stays valid because finished jobs are freed in TearDown.
    bool wait_done(Job *job, std::chrono::milliseconds timeout = 30s)
    {
        std::unique_lock<std::mutex> hold(window.lock);
        return window.changed.wait_for(hold, timeout, [&] {
            for (const Posted &p : window.posted)
                if (p.msg == MSG_JOB_DONE && p.job == job)
                    return true;
            return false;
        });
    }
    Posted at(int i)
    {
        // Returns a copy, since the worker may append and move the vector's storage as soon as the
        // lock is released. Indexes stay good because entries are not removed while a test runs.
        std::lock_guard<std::mutex> hold(window.lock);
        return window.posted[static_cast<size_t>(i)];
    }
    std::string dump()
    {
        std::lock_guard<std::mutex> hold(window.lock);
        std::string s;
        // Message numbers are printed relative to MSG_CONNECTED, which comes out as 1. The lock is
        // not recursive, so dump() must not be called with it held.
        for (const Posted &p : window.posted)
            s += std::to_string(p.msg - MSG_CONNECTED + 1) + " " + std::to_string(p.wparam) + " " +
                 p.text + "\n";
        return s;
    }
    // Once queued, the job belongs to the worker until it comes back with MSG_JOB_DONE.
    Job *job(int type, const std::string &remote_folder)
    {
        Job *j = job_new(type);
        j->remote_folder = remote_folder;
        j->local_folder = utf8_to_wide(local.string());
        return j;
    }
};

TEST_F(WorkerCore, ConnectsAndRunsJobsInOrder)
{
    if (!have_peers()) {
        VT_MISSING("sftp-server or socat is not installed");
        return;
    }
    fs::create_directories(local / "tree" / "sub");
    write_all(local / "tree" / "a.txt", "alpha");
    write_all(local / "tree" / "sub" / "b.bin", std::string(300000, 'b'));
    start(server());
    int connected = wait_for(MSG_CONNECTED);
    ASSERT_GE(connected, 0) << dump();
    // The server resolves symbolic links in its answer, so the expected path has to be canonical
    // too in case the scratch folder lies behind a link.
    EXPECT_EQ(at(connected).text, fs::canonical(remote).string());
    EXPECT_EQ(at(0).msg, MSG_LOG);
    EXPECT_EQ(at(0).text, "No shared connection found - opening a new SSH connection");
    EXPECT_FALSE(worker_shared_connection());

    Job *up = job(JOB_UPLOAD, fs::canonical(remote).string());
    job_add_item(up, nullptr, utf8_to_wide((local / "tree").string()).c_str(), true);
    job_enqueue(up);
    // Lists the folder that the upload just queued will create, so a listing that ran early could
    // not return the two entries, a.txt and sub.
    Job *list = job(JOB_LIST, fs::canonical(remote).string() + "/tree");
    job_enqueue(list);
    int listing = wait_for(MSG_LISTING);
    ASSERT_GE(listing, 0) << dump();
    int up_done = wait_for(MSG_JOB_DONE);
    ASSERT_GE(up_done, 0);
    // Indexes in posted follow the order of the posts, so comparing them compares the order of
    // events.
    EXPECT_LT(up_done, listing) << "the listing ran before the upload had finished";
    EXPECT_EQ(at(up_done).job, up);
    ListingResult *r = at(listing).listing;
    EXPECT_FALSE(r->has_error);
    EXPECT_EQ(r->entries.size(), 2u);

    fs::create_directories(local / "back");
    Job *down = job(JOB_DOWNLOAD, fs::canonical(remote).string());
    down->local_folder = utf8_to_wide((local / "back").string());
    job_add_item(down, "tree", nullptr, true);
    job_enqueue(down);
    ASSERT_TRUE(wait_done(down)) << dump();
    // The search starts one past the upload's entry and so finds the second finished job, which
    // has to be the listing and not the download.
    int list_done = wait_for(MSG_JOB_DONE, 1s, static_cast<size_t>(up_done) + 1);
    EXPECT_EQ(at(list_done).job, list);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both trees, 300000 bytes of b.bin
    // included, on a mismatch.
    EXPECT_TRUE(tree_of(local / "back" / "tree") == tree_of(local / "tree"));
    EXPECT_NE(dump().find("Download finished: 2 files"), std::string::npos) << dump();
    EXPECT_FALSE(worker_busy());
}

TEST_F(WorkerCore, RefusedRealpathStartsAtRoot)
{
    if (!have_peers()) {
        VT_MISSING("sftp-server or socat is not installed");
        return;
    }
    // -P makes sftp-server refuse the named request. The worker has to connect all the same and
    // report "/" as its home.
    start(server(" -P realpath"));
    int connected = wait_for(MSG_CONNECTED);
    ASSERT_GE(connected, 0) << dump();
    EXPECT_EQ(at(connected).text, "/");
}

// Killing the session mid-download ends the worker with a fatal text and leaves no file.
TEST_F(WorkerCore, LostSessionMidDownload)
{
    if (!have_peers()) {
        VT_MISSING("sftp-server or socat is not installed");
        return;
    }
    {
        // 64 blocks of 1 MiB make 64 MiB, meant to keep the transfer going when the session is
        // killed. The enclosing braces close the stream, so the file is complete before the server
        // starts.
        std::ofstream big(remote / "big.bin", std::ios::binary);
        std::string block(1 << 20, 'z');
        for (int i = 0; i < 64; i++)
            big << block;
    }
    start(server());
    ASSERT_GE(wait_for(MSG_CONNECTED), 0) << dump();
    Job *down = job(JOB_DOWNLOAD, fs::canonical(remote).string());
    job_add_item(down, "big.bin", nullptr, false);
    job_enqueue(down);
    // The first progress post proves that the transfer has begun; the short sleep then moves the
    // kill away from its very start.
    ASSERT_GE(wait_for(MSG_PROGRESS), 0) << dump();
    std::this_thread::sleep_for(100ms);
    auto killed = std::chrono::steady_clock::now();
    peer.kill_session();
    // The wait allows 5 s though the limit is 2 s, so a slow reaction is reported as slow and not
    // as a missing message.
    int fatal = wait_for(MSG_FATAL, 5s);
    ASSERT_GE(fatal, 0) << dump();
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 2s);
    std::string text = at(fatal).text;
    EXPECT_TRUE(text == "The server closed the SFTP connection." ||
                text == "The SSH connection was closed." || text.rfind("Network error: ", 0) == 0)
        << text;
    // The folder is checked after the join, when the worker can no longer be removing the partial
    // file. TearDown then finds the thread not joinable and skips its own join.
    worker.join();
    EXPECT_FALSE(worker_busy());
    for (auto &e : fs::directory_iterator(local))
        ADD_FAILURE() << "left behind: " << e.path();
}

// The same mid-upload: the fatal text comes from the network layer or the seat, not from a
// wait that found the back end gone.
TEST_F(WorkerCore, LostSessionMidUpload)
{
    if (!have_peers()) {
        VT_MISSING("sftp-server or socat is not installed");
        return;
    }
    {
        std::ofstream big(local / "big.bin", std::ios::binary);
        std::string block(1 << 20, 'u');
        for (int i = 0; i < 64; i++)
            big << block;
    }
    start(server());
    ASSERT_GE(wait_for(MSG_CONNECTED), 0) << dump();
    Job *up = job(JOB_UPLOAD, fs::canonical(remote).string());
    job_add_item(up, nullptr, utf8_to_wide((local / "big.bin").string()).c_str(), false);
    job_enqueue(up);
    ASSERT_GE(wait_for(MSG_PROGRESS), 0) << dump();
    std::this_thread::sleep_for(100ms);
    auto killed = std::chrono::steady_clock::now();
    peer.kill_session();
    int fatal = wait_for(MSG_FATAL, 5s);
    ASSERT_GE(fatal, 0) << dump();
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 2s);
    std::string text = at(fatal).text;
    EXPECT_TRUE(text == "The server closed the SFTP connection." ||
                text.rfind("Network error: ", 0) == 0)
        << text;
    worker.join();
    EXPECT_FALSE(worker_busy());
}

// Posts that fail leave their payloads to the worker, which frees them (the leak check of
// the sanitizer build sees any it does not).
TEST_F(WorkerCore, UnpostedPayloadsAreFreed)
{
    if (!have_peers()) {
        VT_MISSING("sftp-server or socat is not installed");
        return;
    }
    // MSG_CONNECTED and MSG_LISTING still get through, as the test needs them to follow the
    // worker's progress.
    window.refused = {MSG_LOG, MSG_JOB_DONE};
    start(server());
    ASSERT_GE(wait_for(MSG_CONNECTED), 0) << dump();
    Job *mk = job(JOB_MKDIR, fs::canonical(remote).string());
    mk->name = "made";
    job_enqueue(mk);
    // With MSG_JOB_DONE refused, this second job serves as the marker: jobs run in order, so its
    // listing shows that the folder job is over.
    job_enqueue(job(JOB_LIST, fs::canonical(remote).string()));
    ASSERT_GE(wait_for(MSG_LISTING), 0) << dump();
    // The listing is posted while its job may still be finishing, so the busy state is polled for
    // up to 2 s.
    for (int i = 0; i < 100 && worker_busy(); i++)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(worker_busy());
    EXPECT_TRUE(fs::is_directory(remote / "made"));
    EXPECT_EQ(wait_for(MSG_LOG, 0ms), -1) << "a refused MSG_LOG was recorded";
}

// A server that sends what nobody asked for ends the worker above the unread-bytes limit.
TEST_F(WorkerCore, FloodIsFatal)
{
    if (!have_peers()) {
        VT_MISSING("sftp-server or socat is not installed");
        return;
    }
    // The script takes sftp-server's place behind socat, which executes it directly, so it needs
    // its execute permission.
    start(std::string(VT_TEST_SOURCE_DIR) + "/sftp/flood_server.py");
    ASSERT_GE(wait_for(MSG_CONNECTED), 0) << dump();
    int fatal = wait_for(MSG_FATAL, 30s);
    ASSERT_GE(fatal, 0) << dump();
    EXPECT_EQ(at(fatal).text, "Unable to understand an SFTP response packet from the server.");
    worker.join();
    // Read after the join, because the worker's thread uses this buffer while it runs. The buffer
    // lives outside the fixture, so it is emptied here for the tests that follow.
    EXPECT_LE(bufchain_size(worker_received_data()), RECEIVED_DATA_MAX);
    bufchain_clear(worker_received_data());
}

TEST_F(WorkerCore, SetUpFailures)
{
    if (!have_peers()) {
        VT_MISSING("sftp-server or socat is not installed");
        return;
    }
    // A host of blanks alone has to count as no host. The failure comes before any connection, so
    // socat is still listening when TearDown stops it.
    start(server(), " \t");
    int fatal = wait_for(MSG_FATAL);
    ASSERT_GE(fatal, 0) << dump();
    EXPECT_EQ(at(fatal).text, "No host name to connect to.");
    worker.join();
}

}  // namespace

#endif
