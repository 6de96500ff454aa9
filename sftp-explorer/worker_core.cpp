// The worker: connection set-up, one job at a time, and the channel transport.
#include "sftp-explorer/worker_core.h"

#include <atomic>

#include "logging/logging.h"
#include "proxy/backend.h"
#include "sftp-explorer/explorer_seat.h"
#include "sftp-explorer/transfer.h"
#include "ssh/sftp.h"
#include "utils/bufchain.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/memory.h"
#include "utils/str.h"

// Connects to the SFTP server, then takes jobs off a linked queue and runs them one after another
// on the worker thread. Calls from the job bodies go through core_host, which forwards to the
// platform's host and adds the cancel flag and the check for a pending fatal error. SFTP bytes
// leave through the back end and arrive in the received-data queue, which channel_recv drains
// while it runs loop passes. worker_core_prepare has to run before worker_main. A fatal error
// unwinds as WorkerFatal to worker_main, which settles the job in hand and frees the connection.
const BackendVtable *const explorer_backends[] = {&ssh_backend, &sshconn_backend, nullptr};

namespace {

WorkerHost *platform;
// Its signal stays null: finish_job and worker_main signal through platform directly.
WorkerHost core_host;
const BackendVtable *const *backend_list = explorer_backends;
Backend *backend;
LogContext *logctx;

// Guarded by worker_lock. Both are null when the queue is empty.
Job *queue_head, *queue_tail;
std::atomic<bool> busy, cancel, shared_connection;

bool fatal_pending;
std::string fatal_text;

const char TEXT_CLOSED[] = "The SSH connection was closed.";

// Turns a stored report into the exception. It is called after a loop pass has returned, or on
// entry to the channel, so the throw does not cross the loop's frames.
void check_fatal()
{
    if (fatal_pending)
        worker_fatal(fatal_text);
}

bool core_post(WorkerHost *, unsigned msg, uintptr_t wparam, void *payload)
{
    return platform->post(platform, msg, wparam, payload);
}
intptr_t core_send(WorkerHost *, unsigned msg, void *payload)
{
    return platform->send(platform, msg, payload);
}
uint64_t core_tick(WorkerHost *)
{
    return platform->tick(platform);
}
bool core_cancelled(WorkerHost *)
{
    return cancel.load();
}
void core_wait_network(WorkerHost *)
{
    platform->wait_network(platform);
    check_fatal();
}
void core_wait_job(WorkerHost *)
{
    platform->wait_job(platform);
    check_fatal();
}
void core_wake(WorkerHost *)
{
    platform->wake(platform);
}

// The SFTP channel: bytes out through the back end, bytes in from the seat's queue.
// A fatal report that came while a job body ran a callback of its own ends the worker at its
// next use of the channel.
void channel_send(SftpTransport *, const void *data, size_t len)
{
    check_fatal();
    backend->vt->send(backend, static_cast<const char *>(data), len);
}

// Returns once all n bytes are in, or throws. With n = 9 and 4 bytes queued, it takes 4, moves out
// on by 4 and waits for the other 5.
bool channel_recv(SftpTransport *, void *buffer, size_t n)
{
    check_fatal();
    bufchain *rd = worker_received_data();
    char *out = static_cast<char *>(buffer);
    while (n > 0) {
        while (bufchain_size(rd) == 0) {
            // Tested just when the queue is empty, so data that arrived before the connection
            // closed is still delivered.
            if (backend_exitcode(backend) >= 0)
                worker_fatal(TEXT_CLOSED);
            core_wait_network(&core_host);
        }
        size_t got = bufchain_take(rd, out, n);
        out += got;
        n -= got;
    }
    return true;
}

size_t channel_backlog(SftpTransport *)
{
    return backend_sendbuffer(backend);
}

SftpTransport channel = {.send = channel_send, .recv = channel_recv, .backlog = channel_backlog};

const BackendVtable *find_backend(int protocol)
{
    for (const BackendVtable *const *b = backend_list; *b; b++)
        if ((*b)->protocol == protocol)
            return *b;
    return nullptr;
}

void post_connected(const std::string &home)
{
    char *text = str_dup(home.c_str());
    // A refused post leaves the text with this function.
    if (!platform->post(platform, MSG_CONNECTED, 0, text))
        mem_free(text);
}

void worker_connect(Conf *conf)
{
    const BackendVtable *vt = find_backend(PROT_SSH);
    VT_ASSERT(vt);
    conf_prepare_for_sftp(conf);
    std::string host = conf_get_str(conf, CONF_HostName);
    int port = conf_get_int(conf, CONF_PortNumber);
    if (host.empty())
        worker_fatal("No host name to connect to.");
    conf_share_as_downstream(conf);
    // With no upstream to join, sharing is switched off before backend_init reads the
    // configuration.
    if (!vt->test_for_upstream || !vt->test_for_upstream(host.c_str(), port, conf)) {
        conf_set_bool(conf, CONF_ConnectionSharing, false);
        worker_log(LOG_INFO, "No shared connection found - opening a new SSH connection");
    }
    logctx = log_new(&explorer_log_policy, conf);
    char *real_host = nullptr;
    char *error = backend_init(vt, &explorer_seat, &backend, logctx, conf, host.c_str(), port,
                               &real_host, false, conf_get_bool(conf, CONF_TCPKeepalives));
    mem_free(real_host);
    if (error) {
        // Copied first because worker_fatal throws, which would skip a later mem_free.
        std::string text = error;
        mem_free(error);
        worker_fatal(text);
    }
    // A fatal report made during backend_init was merely stored; it has to surface before the loop
    // below starts waiting.
    check_fatal();
    while (!backend->vt->sendok(backend)) {
        if (backend_exitcode(backend) >= 0)
            worker_fatal("The SSH connection could not be established.");
        core_wait_network(&core_host);
    }
    // Set before sftp_init so that the SFTP layer has a channel to talk through.
    sftp_set_transport(&channel);
    if (!sftp_init()) {
        const char *e = sftp_last_error();
        worker_fatal(std::string("Unable to start SFTP: ") + (e ? e : ""));
    }
    SftpRequest *req = sftp_req_realpath(".");
    SftpPacket *pkt = wait_reply(req);
    char *home = sftp_reply_realpath(pkt, req);
    // When the server gives no home path, the window is told "/".
    post_connected(home ? home : "/");
    mem_free(home);
}

Job *take_job()
{
    std::lock_guard<std::mutex> hold(worker_lock());
    Job *job = queue_head;
    if (job) {
        queue_head = job->next;
        // When the last job leaves, the tail must be cleared too, or the next job_enqueue would
        // link its job behind the one taken here and the queue head would stay null.
        if (!queue_head)
            queue_tail = nullptr;
        busy.store(true);
    }
    return job;
}

void run_job(Job *job, TransferTally *tally)
{
    switch (job->type) {
      case JOB_LIST:
        list_folder_job(job);
        break;
      case JOB_DOWNLOAD:
        download_job(job, tally);
        break;
      case JOB_UPLOAD:
        upload_job(job, tally);
        break;
      case JOB_MKDIR:
        mkdir_job(job, tally);
        break;
      case JOB_DELETE:
        delete_job(job, tally);
        break;
      case JOB_RENAME:
        rename_job(job, tally);
        break;
      case JOB_EXPAND:
        expand_job(job, tally);
        break;
      case JOB_FETCH:
        // A fetch puts no overwrite question to the user; its outcome travels back in job->failed.
        tally->policy = POLICY_OVERWRITE_ALL;
        tally->quiet = true;
        if (!download_file(job->remote_folder, job->local_folder, tally))
            job->failed = true;
        break;
      case JOB_CHMOD:
        chmod_job(job, tally);
        break;
      default:
        break;
    }
}

// Gives the job away, so the caller must not touch it afterwards. A job with a done event stays
// the window's to free, any other goes with MSG_JOB_DONE.
void finish_job(Job *job, bool cancelled)
{
    progress_set_inactive();
    {
        std::lock_guard<std::mutex> hold(worker_lock());
        // Stored before the signal or message goes out, so a window reacting to it sees busy false
        // unless another job is already queued.
        busy.store(queue_head != nullptr);
    }
    if (job->done_event) {
        // Written before the signal, because the waiting window may free the job as soon as the
        // event is set.
        if (cancelled)
            job->failed = true;
        platform->signal(platform, job->done_event);
        return;
    }
    if (!platform->post(platform, MSG_JOB_DONE, cancelled ? 1 : 0, job))
        job_free(job);
}

}  // namespace

// Takes over the job and appends it. On an empty queue, A becomes both head and tail; adding B
// then sets A's next to B and moves the tail to B.
void job_enqueue(Job *job)
{
    job->next = nullptr;
    {
        std::lock_guard<std::mutex> hold(worker_lock());
        if (queue_tail)
            queue_tail->next = job;
        else
            queue_head = job;
        queue_tail = job;
    }
    platform->wake(platform);
}

// Merely raises a flag that job bodies poll through the host. worker_main clears it as a job
// starts, so a cancel made while idle does not reach the next job.
void worker_cancel()
{
    cancel.store(true);
}

bool worker_busy()
{
    return busy.load();
}

bool worker_shared_connection()
{
    return shared_connection.load();
}

void worker_set_shared_connection()
{
    shared_connection.store(true);
}

void worker_fatal_later(const char *text)
{
    // The first report wins; later ones do not replace its text.
    if (fatal_pending)
        return;
    fatal_pending = true;
    fatal_text = text ? text : "";
}

bool worker_fatal_pending()
{
    return fatal_pending;
}

Backend *worker_backend()
{
    return backend;
}

void worker_set_backends(const BackendVtable *const *list)
{
    backend_list = list ? list : explorer_backends;
}

void worker_core_prepare(WorkerHost *p)
{
    platform = p;
    core_host = WorkerHost{.post = core_post, .send = core_send, .tick = core_tick,
                           .cancelled = core_cancelled, .wait_network = core_wait_network,
                           .wait_job = core_wait_job, .wake = core_wake, .signal = nullptr};
    worker_set_host(&core_host);
    bufchain_clear(worker_received_data());
    fatal_pending = false;
    fatal_text.clear();
    cancel.store(false);
    shared_connection.store(false);
    // Stays true until worker_connect returns or its failure has been handled.
    busy.store(true);
}

// Queued jobs come first; with none left, it checks that the connection is alive and then waits
// for a wake or network activity.
void worker_main(Conf *conf)
{
    // Declared outside the try block so the handler can tell whether a job was in hand.
    Job *running = nullptr;
    try {
        worker_connect(conf);
        busy.store(false);
        for (;;) {
            if ((running = take_job())) {
                uint64_t start = core_tick(&core_host);
                cancel.store(false);
                progress_reset(start);
                TransferTally tally{};
                run_job(running, &tally);
                if (running->type == JOB_DOWNLOAD || running->type == JOB_UPLOAD)
                    transfer_summary(running->type == JOB_UPLOAD, &tally, start);
                Job *done = running;
                // Cleared before finish_job gives the job away, so that the handler cannot signal
                // or free it a second time.
                running = nullptr;
                finish_job(done, tally.cancelled);
                continue;
            }
            if (backend_exitcode(backend) >= 0)
                worker_fatal(TEXT_CLOSED);
            core_wait_job(&core_host);
        }
    } catch (const WorkerFatal &) {
        // The job in hand goes no further: a waiting window learns it failed, any other
        // job is dropped (no MSG_JOB_DONE follows a fatal error).
        progress_set_inactive();
        if (running && running->done_event) {
            running->failed = true;
            platform->signal(platform, running->done_event);
        } else if (running) {
            job_free(running);
        }
        // Nothing of the engine is on the stack here: the connection can go.
        if (backend)
            backend_free(backend);
        backend = nullptr;
        if (logctx)
            log_free(logctx);
        logctx = nullptr;
        sftp_requests_clear();
        busy.store(false);
    }
}
