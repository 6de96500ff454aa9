// Job records, the progress record with its coalescing, log and fatal posting, conversions.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "ssh/sftp.h"
#include "sftp-explorer/worker.h"
#include "utils/charset.h"
#include "utils/memory.h"

namespace {

// Holds the progress record shared by worker and window, and builds the heap records and texts
// that are posted between them. The worker updates the progress under the mutex and posts
// MSG_PROGRESS without data; the window then fetches a copy with progress_snapshot.
// progress_posted keeps at most one such message outstanding. Log and fatal texts are converted to
// wide strings that the receiver frees, or that are deleted here when the post is refused.
// worker_set_host must have run before anything here posts or asks for the time.
WorkerHost *the_host;
std::mutex worker_mutex;
ProgressBlock progress;
uint64_t progress_last_post;
std::atomic<bool> progress_posted;

void progress_post(uint64_t now)
{
    progress_last_post = now;
    // exchange returns the old value, so a message still waiting to be handled suppresses another.
    // If the post fails the flag goes back down, as otherwise no progress message would be sent
    // again.
    if (!progress_posted.exchange(true) && !the_host->post(the_host, MSG_PROGRESS, 0, nullptr))
        progress_posted.store(false);
}

}  // namespace

std::mutex &worker_lock()
{
    return worker_mutex;
}

void worker_set_host(WorkerHost *host)
{
    the_host = host;
}
WorkerHost *worker_host()
{
    return the_host;
}

Job *job_new(int type)
{
    Job *job = new Job{};
    job->type = type;
    return job;
}

void job_add_item(Job *job, const char *remote_name, const char16_t *local_path, bool is_folder)
{
    job->items.push_back(JobItem{.remote_name = remote_name ? remote_name : "",
                                 .local_path = local_path ? local_path : u"",
                                 .is_folder = is_folder});
}

void job_add_expanded(Job *job, const std::string &relative_path, bool is_folder,
                      const SftpAttrs *attrs)
{
    ExpandedEntry e{.relative_path = relative_path, .size = 0, .mtime = 0, .has_size = false,
                    .has_mtime = false, .is_folder = is_folder};
    // Without attributes, or without the matching flag, a value stays 0 and its has_ field false,
    // so an unknown size can be told from an empty file.
    if (attrs) {
        e.has_size = attrs->flags & SSH_FILEXFER_ATTR_SIZE;
        e.size = e.has_size ? attrs->size : 0;
        e.has_mtime = attrs->flags & SSH_FILEXFER_ATTR_ACMODTIME;
        e.mtime = e.has_mtime ? attrs->mtime : 0;
    }
    job->expanded.push_back(e);
}

void job_free(Job *job)
{
    delete job;
}

void listing_free(ListingResult *result)
{
    delete result;
}

void worker_fatal(const std::string &text)
{
    auto *wide = new std::u16string(utf8_to_wide(text));
    // Posted before the throw, so the window gets the text however far the stack unwinds.
    if (!the_host->post(the_host, MSG_FATAL, 0, wide))
        delete wide;
    throw WorkerFatal{text};
}

void worker_log(int level, const char *fmt, ...)
{
    va_list ap, ap2;
    va_start(ap, fmt);
    // The measuring call uses up ap, so the second formatting needs its own copy.
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string text;
    if (n < 0) {
        text = fmt;  // formatting failed: the format itself
    } else {
        // Room for the terminating null that vsnprintf writes. For "3 jobs", n is 6: the buffer
        // grows to 7 and is then cut back to 6.
        text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), fmt, ap2);
        text.resize(static_cast<size_t>(n));
    }
    va_end(ap2);
    auto *wide = new std::u16string(utf8_to_wide(text));
    if (!the_host->post(the_host, MSG_LOG, static_cast<uintptr_t>(level), wide))
        delete wide;
}

void progress_reset(uint64_t start_tick)
{
    std::lock_guard<std::mutex> hold(worker_mutex);
    progress = ProgressBlock{};
    progress.job_start_tick = start_tick;
}

void progress_start_file(const std::u16string &name, bool is_upload, uint64_t size, bool size_known)
{
    {
        std::lock_guard<std::mutex> hold(worker_mutex);
        progress.active = true;
        progress.is_upload = is_upload;
        progress.file_name = name.substr(0, PROGRESS_NAME_MAX);
        progress.file_size = size;
        progress.size_known = size_known;
        // Just the file's count restarts; job_bytes runs on across files until progress_reset.
        progress.file_bytes = 0;
    }
    progress_post(the_host->tick(the_host));
}

void progress_add_bytes(uint64_t n)
{
    {
        std::lock_guard<std::mutex> hold(worker_mutex);
        progress.file_bytes += n;
        progress.job_bytes += n;
    }
    uint64_t now = the_host->tick(the_host);
    // Limits the message rate: after a post at tick 1000, bytes added at 1060 are counted
    // silently, and those at 1100 post again.
    if (now - progress_last_post >= PROGRESS_POST_INTERVAL_MS)
        progress_post(now);
}

// Posts whatever the interval, so the last bytes of a file are not left unreported.
void progress_file_done()
{
    progress_post(the_host->tick(the_host));
}

void progress_snapshot(ProgressBlock *copy)
{
    // Lowered before the copy is made. An update that comes after the copy can then post a new
    // message; lowering it afterwards could swallow that update.
    progress_posted.store(false);
    std::lock_guard<std::mutex> hold(worker_mutex);
    *copy = progress;
}

void progress_set_inactive()
{
    std::lock_guard<std::mutex> hold(worker_mutex);
    progress.active = false;
}

uint64_t progress_job_bytes()
{
    std::lock_guard<std::mutex> hold(worker_mutex);
    return progress.job_bytes;
}

std::u16string utf8_to_wide(const std::string &text)
{
    ByteSource src = byte_source_of(ptrlen_make(text.data(), text.size()));
    std::u16string out;
    while (get_avail(&src) > 0) {
        // Two units, since a character above U+FFFF becomes a surrogate pair.
        char16_t units[2];
        int err = 0;
        size_t n = get_utf8_char_utf16(&src, units, &err);
        // One bad sequence discards what was decoded so far and converts the whole text bytewise:
        // the bytes 41 E9 become U+0041 U+00E9.
        if (err) {
            // Not UTF-8: each byte stands for its own Latin-1 character.
            out.clear();
            for (unsigned char c : text)
                out.push_back(c);
            return out;
        }
        out.append(units, n);
    }
    return out;
}

std::string wide_to_utf8(const std::u16string &text, bool *ok)
{
    for (size_t i = 0; i < text.size(); i++) {
        char16_t c = text[i];
        // A high surrogate with a low one behind it is skipped as a pair, so D83D DE00 passes;
        // either of them alone is rejected below.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            i++;
        } else if (c >= 0xD800 && c < 0xE000) {
            if (ok)
                *ok = false;
            return std::string();
        }
    }
    // The result is a heap string, copied and then released with mem_free.
    char *s = ::wide_to_utf8(text.c_str());
    std::string out(s);
    mem_free(s);
    if (ok)
        *ok = true;
    return out;
}
