// The worker's records that the job bodies use (jobs, listings, questions, progress) and the
// WorkerHost seam through which they reach the window, the clock and the network.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

enum JobType : int {
    JOB_LIST = 0,
    JOB_DOWNLOAD = 1,
    JOB_UPLOAD = 2,
    JOB_MKDIR = 3,
    JOB_DELETE = 4,
    JOB_RENAME = 5,
    JOB_EXPAND = 6,
    JOB_FETCH = 7,
    JOB_CHMOD = 8,
};

enum WorkerMessage : unsigned {
    MSG_CONNECTED = 0x8001,
    MSG_LISTING = 0x8002,
    MSG_LOG = 0x8003,
    MSG_PROGRESS = 0x8004,
    MSG_JOB_DONE = 0x8005,
    MSG_FATAL = 0x8006,
    MSG_OVERWRITE = 0x8007,
    MSG_PROMPTS = 0x8008,
    MSG_QUESTION = 0x8009,
};

enum LogLevel : int { LOG_INFO = 0, LOG_ERROR = 1, LOG_EVENT = 2 };

enum OverwriteAnswer : int {
    OVERWRITE_YES = 1,
    OVERWRITE_SKIP = 2,
    OVERWRITE_ALL = 3,
    OVERWRITE_SKIP_ALL = 4,
    OVERWRITE_CANCEL = 5,
};
enum OverwritePolicy : int { POLICY_ASK = 0, POLICY_OVERWRITE_ALL = 3, POLICY_SKIP_ALL = 4 };

struct SftpAttrs;

struct JobItem {
    std::string remote_name;
    std::u16string local_path;
    bool is_folder;
};

struct ExpandedEntry {
    std::string relative_path;
    uint64_t size;
    uint32_t mtime;
    bool has_size, has_mtime, is_folder;
};

struct Job {
    int type;
    std::string remote_folder;
    std::u16string local_folder;
    std::string name;
    std::vector<JobItem> items;
    bool refresh_remote_after, refresh_local_after;
    uint32_t set_mask, clear_mask;
    bool recursive, apply_to_files, apply_to_folders;
    void *done_event;  // synchronous jobs: set when done (the window frees the job)
    bool failed;
    std::vector<ExpandedEntry> expanded;
    Job *next;  // link in the queue
};

Job *job_new(int type);
void job_add_item(Job *job, const char *remote_name, const char16_t *local_path, bool is_folder);
void job_add_expanded(Job *job, const std::string &relative_path, bool is_folder,
                      const SftpAttrs *attrs);
void job_free(Job *job);

struct ListingEntry {
    std::string name;
    std::u16string wide_name;
    uint64_t size;
    uint32_t mtime;
    uint32_t permissions;
    bool has_size, has_mtime, has_permissions, is_folder, is_link;
};

struct ListingResult {
    std::string path;
    std::vector<ListingEntry> entries;
    std::u16string error;
    bool has_error;
};
void listing_free(ListingResult *result);

struct OverwriteQuestion {
    std::u16string name;
    bool is_upload;
    uint64_t new_size, existing_size;
    bool new_size_known, existing_size_known;
};

struct TransferTally {
    int policy;  // OverwritePolicy
    bool quiet;
    bool cancelled;
    unsigned errors, done, skipped;
};

constexpr size_t PROGRESS_NAME_MAX = 259;
constexpr uint64_t PROGRESS_POST_INTERVAL_MS = 100;

struct ProgressBlock {
    bool active, is_upload;
    std::u16string file_name;
    uint64_t file_bytes, file_size;
    bool size_known;
    uint64_t job_bytes;
    uint64_t job_start_tick;
};

// What the job bodies need of the worker's surroundings. post hands the payload over (the
// receiver frees it) and returns false when it could not be posted; send blocks for an answer.
struct WorkerHost {
    bool (*post)(WorkerHost *host, unsigned msg, uintptr_t wparam, void *payload);
    intptr_t (*send)(WorkerHost *host, unsigned msg, void *payload);
    uint64_t (*tick)(WorkerHost *host);
    bool (*cancelled)(WorkerHost *host);
    // One pass of the worker loop: returns when the network has moved (or timers ran).
    void (*wait_network)(WorkerHost *host);
    // The same pass that also ends when a job is queued (the job event as the extra handle).
    void (*wait_job)(WorkerHost *host);
    // Wakes wait_job: called under no lock by job_enqueue, on the window thread.
    void (*wake)(WorkerHost *host);
    // Sets a synchronous job's done event.
    void (*signal)(WorkerHost *host, void *event);
};
void worker_set_host(WorkerHost *host);
// The one lock of the job queue and the progress record; never held while calling out.
std::mutex &worker_lock();
WorkerHost *worker_host();

// The one exception worker_fatal throws; only the worker's top catches it.
struct WorkerFatal {
    std::string text;
};
[[noreturn]] void worker_fatal(const std::string &text);

// Posts MSG_LOG with the UTF-8 message converted to wide text.
void worker_log(int level, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Progress record, shared with the window.
void progress_reset(uint64_t start_tick);
void progress_start_file(const std::u16string &name, bool is_upload, uint64_t size, bool size_known);
void progress_add_bytes(uint64_t n);
void progress_file_done();
void progress_snapshot(ProgressBlock *copy);
void progress_set_inactive();
uint64_t progress_job_bytes();

// Text conversions: invalid UTF-8 falls back to Latin-1; a wide text with an unpaired
// surrogate cannot be converted (ok false, empty result).
std::u16string utf8_to_wide(const std::string &text);
std::string wide_to_utf8(const std::u16string &text, bool *ok = nullptr);
