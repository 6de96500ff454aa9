// SFTP over pipes to a child sftp-server: download and upload of 1 GiB, the client's CPU time
// of the download, and listing a folder of 10 000 files and one of 1 000 links to them. The references (bench/refs/sftp) run
// OpenSSH's sftp against the same server.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "sftp-explorer/transfer.h"
#include "tests/sftp/sftp_harness.h"

namespace fs = std::filesystem;

namespace {

const char SERVER[] = "/usr/lib/openssh/sftp-server";
// 1 073 741 824 bytes, a whole multiple of the 1 MiB block in make_big, so 1024 writes land
// exactly on it. The size checks after each transfer rely on that.
constexpr uint64_t BIG = 1ull << 30;

fs::path top()
{
    return fs::path(VT_BENCH_SCRATCH) / "ours";
}

// A file that already has the full size is kept for later runs. One cut short by an interrupted
// run fails the size test and is written again from the start.
void make_big(const fs::path &p)
{
    if (fs::exists(p) && fs::file_size(p) == BIG)
        return;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    std::string block(1 << 20, '\0');
    // The low byte of i * 131 + 7 runs 7, 138, 13 and so on. As 131 is odd, each stretch of 256
    // bytes holds every byte value once, so the file is not just zeros.
    for (size_t i = 0; i < block.size(); i++)
        block[i] = static_cast<char>(i * 131 + 7);
    for (uint64_t n = 0; n < BIG; n += block.size())
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

void make_many(const fs::path &folder)
{
    // f9999 is created last, so finding it means an earlier run got through the whole loop.
    if (fs::exists(folder / "f9999"))
        return;
    fs::create_directories(folder);
    for (int i = 0; i < 10000; i++)
        std::ofstream(folder / ("f" + std::to_string(i))) << i;
}

// Links to the first 1 000 files of make_many's folder.
void make_links(const fs::path &folder, const fs::path &many)
{
    make_many(many);
    // l999 is the last link made. is_symlink looks at the link itself and not at its target.
    if (fs::is_symlink(folder / "l999"))
        return;
    fs::create_directories(folder);
    for (int i = 0; i < 1000; i++) {
        fs::path link = folder / ("l" + std::to_string(i));
        // A run that stopped halfway leaves some links behind, and create_symlink throws when the
        // name is taken.
        if (!fs::is_symlink(link))
            fs::create_symlink(many / ("f" + std::to_string(i)), link);
    }
}

// User and system time of this process with all its threads. RUSAGE_SELF leaves out child
// processes, so the work of sftp-server is not counted.
double cpu_seconds()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A server process and a client connected to it, for as long as the object lives. The constructor
// can return early, so callers test ok before using it. The transport and the request list are set
// through calls that name no session, so two of these must not be alive at once.
struct Session {
    PipeTransport pipe;
    TestHost host;
    bool ok = false;
    explicit Session(benchmark::State &state)
    {
        if (access(SERVER, X_OK) != 0) {
            state.SkipWithError("sftp-server is not installed");
            return;
        }
        test_host_init(&host);
        host.pipe = &pipe;
        transfer_set_local_fs(local_fs_posix());
        progress_reset(0);
        fs::path remote = top() / "remote";
        fs::create_directories(remote);
        if (!pipe_transport_start(&pipe, {SERVER, "-d", remote.string()}, (top() / "server.log").string())) {
            state.SkipWithError("cannot start sftp-server");
            return;
        }
        // sftp_init exchanges the first messages with the server, so the transport has to be in
        // place before it.
        sftp_set_transport(&pipe.vt);
        ok = sftp_init();
        if (!ok)
            state.SkipWithError("sftp_init failed");
    }
    ~Session()
    {
        pipe_transport_stop(&pipe);
        sftp_requests_clear();
        test_host_clear(&host);
    }
};

// One download of the 1 GiB file; wall and client CPU seconds.
bool download_once(benchmark::State &state, double *wall, double *cpu)
{
    Session s(state);
    if (!s.ok)
        return false;
    fs::path local = top() / "local";
    // Removing the last copy makes each round create its file anew instead of overwriting one.
    // This happens before the clocks are read.
    fs::remove_all(local);
    fs::create_directories(local);
    TransferTally tally{.policy = POLICY_OVERWRITE_ALL, .quiet = true, .cancelled = false,
                        .errors = 0, .done = 0, .skipped = 0};
    double c0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    bool done = download_file((top() / "remote/big").string(), utf8_to_wide((local / "big").string()), &tally);
    *wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    *cpu = cpu_seconds() - c0;
    // file_size throws for a missing file, so it is asked only once the transfer has reported
    // success. The size then catches a download that ended short.
    if (!done || fs::file_size(local / "big") != BIG) {
        state.SkipWithError("download failed");
        return false;
    }
    return true;
}

void sftp_pipe_download(benchmark::State &state)
{
    make_big(top() / "remote/big");
    for (auto _ : state) {
        double wall, cpu;
        if (!download_once(state, &wall, &cpu))
            return;
        // Only the transfer itself is handed over as the round's time; starting the server and
        // clearing the folder stay out of it.
        state.SetIterationTime(wall);
    }
    state.SetBytesProcessed(static_cast<int64_t>(BIG * state.iterations()));
}

void sftp_pipe_download_cpu(benchmark::State &state)
{
    make_big(top() / "remote/big");
    for (auto _ : state) {
        double wall, cpu;
        if (!download_once(state, &wall, &cpu))
            return;
        // CPU seconds stand in for the round's time here, so the time column of this benchmark
        // shows processor use and not elapsed time.
        state.SetIterationTime(cpu);
    }
}

void sftp_pipe_upload(benchmark::State &state)
{
    // Kept beside the "local" folder and not in it, because download_once deletes that folder.
    make_big(top() / "local-big");
    for (auto _ : state) {
        Session s(state);
        if (!s.ok)
            return;
        fs::remove(top() / "remote/up");
        TransferTally tally{.policy = POLICY_OVERWRITE_ALL, .quiet = true, .cancelled = false,
                            .errors = 0, .done = 0, .skipped = 0};
        auto t0 = std::chrono::steady_clock::now();
        bool done = upload_file(utf8_to_wide((top() / "local-big").string()), (top() / "remote/up").string(), &tally);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        // The server writes to this machine's own disk, so the uploaded file can be measured
        // directly.
        if (!done || fs::file_size(top() / "remote/up") != BIG) {
            state.SkipWithError("upload failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(BIG * state.iterations()));
}

// Each round lists through a new Session, so nothing the client or server remembers from the round
// before can shorten it.
void list_bench(benchmark::State &state, const fs::path &folder)
{
    for (auto _ : state) {
        Session s(state);
        if (!s.ok)
            return;
        Job *job = job_new(JOB_LIST);
        job->remote_folder = folder.string();
        auto t0 = std::chrono::steady_clock::now();
        list_folder_job(job);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        // The host is new with the Session, so exactly one listing must have arrived. The job is
        // freed before the result is acted on, so the early return leaves nothing behind.
        bool listed = s.host.listings.size() == 1;
        job_free(job);
        if (!listed) {
            state.SkipWithError("listing failed");
            return;
        }
    }
}

void sftp_pipe_list_10k(benchmark::State &state)
{
    make_many(top() / "remote/many");
    list_bench(state, top() / "remote/many");
}

void sftp_pipe_list_1k_links(benchmark::State &state)
{
    make_links(top() / "remote/links", top() / "remote/many");
    list_bench(state, top() / "remote/links");
}

}  // namespace

// UseManualTime makes the library take the times given to SetIterationTime. The fixed count keeps
// it from repeating a 1 GiB transfer until it is satisfied with the total time.
BENCHMARK(sftp_pipe_download)->Name("sftp_pipe_download/ours")->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(sftp_pipe_upload)->Name("sftp_pipe_upload/ours")->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(sftp_pipe_download_cpu)->Name("sftp_pipe_download_cpu/ours")->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);
BENCHMARK(sftp_pipe_list_10k)->Name("sftp_pipe_list_10k/ours")->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(sftp_pipe_list_1k_links)->Name("sftp_pipe_list_1k_links/ours")->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
