// The worker's core on any platform: the job queue and shared flags, the connection set-up,
// the job loop and the SFTP channel's transport. The platform side supplies a WorkerHost whose
// post and send reach the window, whose tick is the system's, whose wait_network and wait_job
// run one event-loop pass, and whose wake sets the job event.
#pragma once

#include "sftp-explorer/worker.h"

struct Backend;
struct BackendVtable;
struct Conf;

// Window side.
void job_enqueue(Job *job);
void worker_cancel();
bool worker_busy();
bool worker_shared_connection();

// Busy from before the thread starts until the connection is up.
void worker_core_prepare(WorkerHost *platform);
// The explorer's back ends: ssh, then ssh-connection.
extern const BackendVtable *const explorer_backends[];
// The back ends the worker picks the SSH one from (null-terminated; null: explorer_backends).
void worker_set_backends(const BackendVtable *const *list);
// The worker thread's body: connects, then runs jobs until a fatal error ends it.
void worker_main(Conf *conf);

// Worker side.
void worker_set_shared_connection();
// A fatal condition reported from inside the engine or the network layer: the worker ends
// with its text once the running loop pass has returned, so the unwind never crosses their
// frames.
void worker_fatal_later(const char *text);
bool worker_fatal_pending();
Backend *worker_backend();
