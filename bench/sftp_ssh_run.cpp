// One SFTP transfer through the explorer's worker over the SSH engine on the host's sockets, for
// the figures bench/refs/sftp_ssh takes against OpenSSH's sftp with the same server:
//   sftp_ssh_run HOST PORT USER download REMOTE_FOLDER NAME LOCAL_FOLDER
//   sftp_ssh_run HOST PORT USER upload REMOTE_FOLDER LOCAL_FILE
// VT_BENCH_KEY names a private key file to offer; a password asked for comes from
// VT_BENCH_PASSWORD; an unknown host key is accepted once. Exits 0 when
// the job ran without errors.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "proxy/backend.h"
#include "settings/settings_conf.h"
#include "sftp-explorer/explorer_seat.h"
#include "sftp-explorer/transfer.h"
#include "sftp-explorer/worker_core.h"
#include "tests/ssh/posix_net.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/memory.h"
#include "utils/prompts.h"

namespace {

std::mutex lock;
std::condition_variable changed;
bool connected, done, fatal;
unsigned errors;

void note(bool *flag)
{
    std::lock_guard<std::mutex> hold(lock);
    *flag = true;
    changed.notify_all();
}

bool run_post(WorkerHost *, unsigned msg, uintptr_t, void *payload)
{
    switch (msg) {
      case MSG_CONNECTED:
        mem_free(payload);
        note(&connected);
        break;
      case MSG_LOG: {
        auto *text = static_cast<std::u16string *>(payload);
        if (text->find(u"rror") != std::u16string::npos)
            errors++;
        delete text;
        break;
      }
      case MSG_FATAL: {
        auto *text = static_cast<std::u16string *>(payload);
        std::fprintf(stderr, "fatal: %s\n", wide_to_utf8(*text).c_str());
        delete text;
        note(&fatal);
        break;
      }
      case MSG_LISTING:
        listing_free(static_cast<ListingResult *>(payload));
        break;
      case MSG_JOB_DONE:
        job_free(static_cast<Job *>(payload));
        note(&done);
        break;
      default:
        break;
    }
    return true;
}

intptr_t run_send(WorkerHost *, unsigned msg, void *payload)
{
    if (msg == MSG_QUESTION)
        return ANSWER_NO;  // connect without storing the key
    if (msg == MSG_PROMPTS) {
        auto *p = static_cast<Prompts *>(payload);
        const char *password = std::getenv("VT_BENCH_PASSWORD");
        for (size_t i = 0; i < p->n_prompts; i++)
            prompt_set_result_text(p->prompts[i], password ? password : "");
        return 1;
    }
    return msg == MSG_OVERWRITE ? OVERWRITE_ALL : 0;
}

uint64_t run_tick(WorkerHost *)
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}
void run_wait_network(WorkerHost *)
{
    posix_net_run(200);
}
void run_wait_job(WorkerHost *)
{
    posix_net_run(10);
}
void run_nothing(WorkerHost *) {}
void run_signal(WorkerHost *, void *) {}

WorkerHost run_host = {.post = run_post, .send = run_send, .tick = run_tick, .cancelled = nullptr,
                       .wait_network = run_wait_network, .wait_job = run_wait_job,
                       .wake = run_nothing, .signal = run_signal};

bool wait_for(bool *flag)
{
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return *flag || fatal; });
    return *flag;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 7) {
        std::fprintf(stderr, "usage: sftp_ssh_run HOST PORT USER download|upload ...\n");
        return 2;
    }
    std::string mode = argv[4];
    Conf *conf = conf_new();
    load_open_settings(nullptr, conf);
    conf_set_str(conf, CONF_HostName, argv[1]);
    conf_set_int(conf, CONF_PortNumber, std::atoi(argv[2]));
    conf_set_str(conf, CONF_UserName, argv[3]);
    if (const char *key = std::getenv("VT_BENCH_KEY")) {
        Filename *fn = filename_from_str(key);
        conf_set_filename(conf, CONF_PublicKeyFile, fn);
        filename_free(fn);
    }
    transfer_set_local_fs(local_fs_posix());
    worker_core_prepare(&run_host);
    std::thread([conf] { worker_main(conf); }).detach();
    if (!wait_for(&connected))
        return 1;

    Job *job = job_new(mode == "upload" ? JOB_UPLOAD : JOB_DOWNLOAD);
    job->remote_folder = argv[5];
    if (mode == "upload") {
        job_add_item(job, nullptr, utf8_to_wide(argv[6]).c_str(), false);
    } else {
        if (argc < 8)
            return 2;
        job->local_folder = utf8_to_wide(argv[7]);
        job_add_item(job, argv[6], nullptr, false);
    }
    job_enqueue(job);
    bool ok = wait_for(&done) && errors == 0;
    std::fflush(nullptr);
    // As the explorer closes: the worker thread is not waited for.
    std::_Exit(ok ? 0 : 1);
}
