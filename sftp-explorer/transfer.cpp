// Request-and-wait, conversions, folder reading, link resolution, downloads and uploads.
#include "sftp-explorer/transfer.h"

#include <cinttypes>
#include <cstdio>
#include <memory>

#include "utils/callback.h"
#include "utils/charset.h"
#include "utils/memory.h"

// Moves files and folder trees between the local file system and an SFTP server, one file at a
// time. A job hands each item to download_item or upload_item, which recurse through folders and
// pass single files to download_file or upload_file. Simple requests go through wait_reply, while
// link resolution and file data keep several requests outstanding and match the replies
// themselves. Results gather in one TransferTally, whose policy and cancelled flag carry over from
// item to item. All local access goes through local_fs, which must be set first; protocol
// breakdowns end in worker_fatal.
const char TEXT_NO_REPLY[] = "Did not receive an SFTP response packet from the server.";
const char TEXT_BAD_REPLY[] = "Unable to understand an SFTP response packet from the server.";

namespace {

// Stored as a bare pointer and never freed here, so the object must outlive its use by the
// transfers.
LocalFs *local_fs;

// 1 January 1970 expressed as a FILETIME, which counts 100-nanosecond units from 1601; that is
// 11644473600 seconds.
constexpr uint64_t FILETIME_UNIX_EPOCH = 116444736000000000ULL;
constexpr uint64_t FILETIME_PER_SECOND = 10000000ULL;
constexpr size_t FORMAT_SIZE_MAX = 63;

struct PacketFree {
    void operator()(SftpPacket *p) const { sftp_packet_free(p); }
};
// Covers exits where the handle was not closed remotely. Normal paths call release() and pass the
// pointer to remote_close, so this deleter does not run on it as well.
struct HandleFree {
    void operator()(SftpHandle *h) const { sftp_handle_free(h); }
};
struct TransferFree {
    void operator()(SftpTransfer *t) const { sftp_transfer_free(t); }
};
using HandlePtr = std::unique_ptr<SftpHandle, HandleFree>;
using TransferPtr = std::unique_ptr<SftpTransfer, TransferFree>;

// For log lines: an unpaired surrogate shows as U+FFFD.
std::string u8(const std::u16string &s)
{
    char *text = ::wide_to_utf8(s.c_str());
    std::string out(text);
    mem_free(text);
    return out;
}

// Reads shared last-error state, so call it before another request is sent and decoded; callers
// save the text before closing or removing anything.
const char *error_or_unknown()
{
    const char *e = sftp_last_error();
    return e ? e : "unknown error";
}

void log_remote_error(const char *what, const std::string &path, const std::string &error)
{
    worker_log(LOG_ERROR, "%s %s: %s", what, path.c_str(), error.empty() ? "unknown error" : error.c_str());
}

// An open local file, closed when it goes out of scope; a temporary one is deleted too unless
// it was kept. A fatal unwind thus leaves no partial file behind.
struct LocalFileGuard {
    LocalFile *file = nullptr;
    std::u16string delete_path;
    ~LocalFileGuard()
    {
        // Closing precedes removal because a file that is still open may refuse to be deleted.
        close();
        if (!delete_path.empty())
            local_fs->remove(local_fs, delete_path);
    }
    void close()
    {
        if (file)
            local_fs->close(local_fs, file);
        // Clearing the pointer makes close() repeatable: transfers call it explicitly and the
        // destructor calls it again.
        file = nullptr;
    }
};

// A new file beside target, named so that it cannot clash.
unsigned create_temporary(const std::u16string &target, std::u16string *temp, LocalFile **file)
{
    // Shared by all calls, so a retry or a later file moves on to a fresh number instead of trying
    // the same name again.
    static unsigned counter;
    std::u16string base = path_base_name(target);
    // Keeps the trailing separator: for "D:\x\a.bin" the base is "a.bin", the folder is "D:\x\",
    // and the first name tried is "D:\x\~.vt1.part".
    std::u16string folder = target.substr(0, target.size() - base.size());
    for (int attempt = 0; attempt < 1000; attempt++) {
        char suffix[32];
        std::snprintf(suffix, sizeof(suffix), ".vt%u.part", ++counter);
        *temp = folder + u"~" + utf8_to_wide(std::string(suffix));
        unsigned err = local_fs->create_new(local_fs, *temp, file);
        // Only a name clash is worth another attempt; success (0) and every other error go
        // straight back to the caller.
        if (err != local_fs->exists)
            return err;
    }
    return local_fs->exists;
}

}  // namespace

void transfer_set_local_fs(LocalFs *fs)
{
    local_fs = fs;
}
LocalFs *transfer_local_fs()
{
    return local_fs;
}

// Registers req and blocks until a packet arrives, which must answer exactly this request. It
// therefore may not be called while other requests are outstanding, as their replies would count
// as a mismatch. The caller receives the packet and passes it with req to a decoder.
SftpPacket *wait_reply(SftpRequest *req)
{
    sftp_request_register(req);
    SftpPacket *pkt = sftp_recv_packet();
    if (!pkt)
        worker_fatal(TEXT_NO_REPLY);
    SftpRequest *match = sftp_match_reply(pkt);
    if (match != req) {
        sftp_packet_free(pkt);
        // A reply may belong to a different registered request; that one is released here, while a
        // null match means that no request was found.
        if (match)
            mem_free(match);
        worker_fatal(TEXT_BAD_REPLY);
    }
    return pkt;
}

// Sends one request and lets the given decoder judge its reply. Failure is logged here with what
// and path, so callers only need to update their tally.
bool remote_op(SftpRequest *req, bool (*decoder)(SftpPacket *, SftpRequest *), const char *what,
               const std::string &path)
{
    SftpPacket *pkt = wait_reply(req);
    if (decoder(pkt, req))
        return true;
    worker_log(LOG_ERROR, "%s %s: %s", what, path.c_str(), error_or_unknown());
    return false;
}

// Returns false without logging, because callers use it to probe for targets that may not exist;
// attrs is meaningful only after true.
bool remote_stat(const std::string &path, SftpAttrs *attrs)
{
    SftpRequest *req = sftp_req_stat(path.c_str());
    SftpPacket *pkt = wait_reply(req);
    return sftp_reply_attrs(pkt, req, attrs);
}

// Gives up the handle, so callers pass a released pointer. Uploads check the result because a
// failed close means the file cannot be counted as stored; downloads ignore it.
bool remote_close(SftpHandle *handle)
{
    SftpRequest *req = sftp_req_close(handle);
    SftpPacket *pkt = wait_reply(req);
    return sftp_reply_close(pkt, req);
}

// Adds a slash only where one is needed: "/" and "a" give "/a", "/home" and "a" give "/home/a",
// and an empty folder leaves the name relative.
std::string remote_join(const std::string &folder, const std::string &name)
{
    if (folder.empty())
        return name;
    if (folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

// Accepts either separator at the end of folder, so the root "C:\" does not gain a second
// backslash.
std::u16string local_join(const std::u16string &folder, const std::u16string &name)
{
    if (folder.empty() || folder.back() == u'\\' || folder.back() == u'/')
        return folder + name;
    return folder + u"\\" + name;
}

// Cuts after the last separator of either kind. A path without one is returned whole, and one
// ending in a separator yields an empty name.
std::u16string path_base_name(const std::u16string &path)
{
    size_t cut = path.find_last_of(u"\\/");
    return cut == std::u16string::npos ? path : path.substr(cut + 1);
}

uint32_t filetime_to_unix(uint64_t ft)
{
    // Earlier times have no unsigned Unix value; without this test the subtraction below would
    // wrap round to a huge number.
    if (ft < FILETIME_UNIX_EPOCH)
        return 0;
    return static_cast<uint32_t>(ft / FILETIME_PER_SECOND - FILETIME_UNIX_EPOCH / FILETIME_PER_SECOND);
}

// The epoch quotient is 64-bit, so the addition and multiplication cannot overflow for any 32-bit
// input. One second gives (1 + 11644473600) * 10000000 = 116444736010000000.
uint64_t unix_to_filetime(uint32_t seconds)
{
    return (seconds + FILETIME_UNIX_EPOCH / FILETIME_PER_SECOND) * FILETIME_PER_SECOND;
}

// Compares the whole type field, not single bits. If the server sent no permissions, this and
// attrs_is_link are both false, and the entry is handled as a plain file.
bool attrs_is_folder(const SftpAttrs &attrs)
{
    return (attrs.flags & SSH_FILEXFER_ATTR_PERMISSIONS) &&
           (attrs.permissions & SFTP_MODE_TYPE_MASK) == SFTP_MODE_FOLDER;
}

bool attrs_is_link(const SftpAttrs &attrs)
{
    return (attrs.flags & SSH_FILEXFER_ATTR_PERMISSIONS) &&
           (attrs.permissions & SFTP_MODE_TYPE_MASK) == SFTP_MODE_LINK;
}

// Turns a server name into one Windows accepts as a single path component. Separators, wildcards
// and control characters become '_', so a name cannot reach into another folder. Distinct names
// can end up equal, such as "a:b" and "a?b", both "a_b"; the second then meets the normal
// overwrite question.
std::u16string local_name_from_remote(const std::string &name)
{
    static const char *const devices[] = {
        "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
        "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
    };
    std::u16string w = utf8_to_wide(name);
    for (char16_t &c : w)
        if (c < 32 || std::u16string_view(u"<>:\"/\\|?*").find(c) != std::u16string_view::npos)
            c = u'_';
    // Windows drops trailing dots and spaces, so each is replaced. This runs before the device
    // check: "CON." becomes "CON_", which no longer matches a device.
    for (size_t i = w.size(); i > 0 && (w[i - 1] == u'.' || w[i - 1] == u' '); i--)
        w[i - 1] = u'_';
    for (const char *dev : devices) {
        size_t n = std::char_traits<char>::length(dev);
        // A device name is reserved with an extension too, so the match must end at the string's
        // end or at a dot: "con.txt" becomes "_con.txt", while "console" stays as it is.
        if (w.size() < n || (w.size() > n && w[n] != u'.'))
            continue;
        bool same = true;
        for (size_t i = 0; i < n && same; i++) {
            char16_t c = w[i] >= u'a' && w[i] <= u'z' ? char16_t(w[i] - 32) : w[i];
            same = c == static_cast<char16_t>(dev[i]);
        }
        if (same)
            return u"_" + w;
    }
    return w;
}

std::string format_size(uint64_t bytes)
{
    char buf[FORMAT_SIZE_MAX + 1];
    if (bytes < 1024)
        std::snprintf(buf, sizeof(buf), "%u bytes", static_cast<unsigned>(bytes));
    else if (bytes <= 0xFFFFF)
        std::snprintf(buf, sizeof(buf), "%.1f KB", static_cast<double>(bytes) / 1024);
    else if (bytes <= 0x3FFFFFFF)
        std::snprintf(buf, sizeof(buf), "%.1f MB", static_cast<double>(bytes) / (1 << 20));
    else
        std::snprintf(buf, sizeof(buf), "%.2f GB", static_cast<double>(bytes) / (1 << 30));
    return buf;
}

void log_system_error(const char *what, const std::u16string &path, unsigned code)
{
    std::string text = local_fs->error_text(local_fs, code);
    // System messages often end in a line break, which would split the log entry.
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    worker_log(LOG_ERROR, "%s %s: %s", what, u8(path).c_str(), text.c_str());
}

// Opens the folder, then repeats READDIR until the server reports the end. On failure entries is
// left empty and error is filled, so a partial listing is never returned; nothing is logged here.
bool remote_read_folder(const std::string &path, std::vector<RemoteEntry> *entries,
                        std::string *error)
{
    entries->clear();
    SftpRequest *req = sftp_req_opendir(path.c_str());
    SftpPacket *pkt = wait_reply(req);
    HandlePtr handle(sftp_reply_handle(pkt, req));
    if (!handle) {
        *error = error_or_unknown();
        return false;
    }
    bool ok = true;
    for (;;) {
        req = sftp_req_readdir(handle.get());
        pkt = wait_reply(req);
        SftpNameList *names = sftp_reply_names(pkt, req);
        if (!names) {
            // End of file is the normal finish; any other status is a failure. The error text is
            // taken now because the close below has a reply of its own.
            if (sftp_last_status() != SSH_FX_EOF) {
                *error = error_or_unknown();
                ok = false;
            }
            break;
        }
        size_t count = names->count;
        for (size_t i = 0; i < count; i++) {
            std::string name = names->names[i].filename;
            // The dot entries would make a recursive download loop or climb upwards, and a slash
            // would make the name a path instead of an entry of this folder.
            if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
                continue;
            entries->push_back(RemoteEntry{.name = name, .attrs = names->names[i].attrs});
        }
        sftp_names_free(names);
        // An empty batch ends the listing, so a server that keeps sending them cannot hold the
        // loop forever.
        if (count == 0)
            break;
    }
    remote_close(handle.release());
    if (!ok)
        entries->clear();
    return ok;
}

// Decides for each entry whether it leads to a folder. Entries that are not links are settled from
// the listing; each link gets a STAT, which follows it to its target. A link that cannot be
// resolved counts as no folder and keeps its own attributes in attrs_copy, which may be null.
void resolve_links(const std::string &folder, const std::vector<RemoteEntry> &entries,
                   std::vector<bool> *is_folder, std::vector<SftpAttrs> *attrs_copy)
{
    is_folder->assign(entries.size(), false);
    if (attrs_copy)
        attrs_copy->resize(entries.size());
    size_t sent = 0;
    for (size_t i = 0; i < entries.size(); i++) {
        (*is_folder)[i] = attrs_is_folder(entries[i].attrs);
        if (attrs_copy)
            (*attrs_copy)[i] = entries[i].attrs;
        if (attrs_is_link(entries[i].attrs)) {
            SftpRequest *req = sftp_req_stat(remote_join(folder, entries[i].name).c_str());
            // Replies can arrive in any order, so the request carries its entry's index. It is
            // stored plus one: entry 0 becomes 1, and a null value stays free to mean that no
            // index was set.
            sftp_request_set_userdata(req, reinterpret_cast<void *>(i + 1));
            sftp_request_register(req);
            sent++;
            (*is_folder)[i] = false;
        }
    }
    // Every STAT is out before the first reply is read.
    for (size_t k = 0; k < sent; k++) {
        SftpPacket *pkt = sftp_recv_packet();
        if (!pkt)
            worker_fatal(TEXT_NO_REPLY);
        SftpRequest *req = sftp_match_reply(pkt);
        if (!req) {
            sftp_packet_free(pkt);
            worker_fatal(TEXT_BAD_REPLY);
        }
        // Must be read before sftp_reply_attrs receives the request for decoding.
        size_t pos = reinterpret_cast<uintptr_t>(sftp_request_userdata(req));
        SftpAttrs target;
        if (sftp_reply_attrs(pkt, req, &target) && pos >= 1 && pos <= entries.size()) {
            (*is_folder)[pos - 1] = attrs_is_folder(target);
            if (attrs_copy)
                (*attrs_copy)[pos - 1] = target;
        }
    }
}

// Polls the host and latches the answer: once cancelled is set, by the host or by the overwrite
// question, it stays set for the whole tally.
bool transfer_cancelled(TransferTally *tally)
{
    WorkerHost *host = worker_host();
    if (host->cancelled(host))
        tally->cancelled = true;
    return tally->cancelled;
}

// Returns true only if the file may be replaced. The "all" answers are stored in the tally's
// policy, so later files are decided without asking; skipped files are counted here, and callers
// simply return.
bool ask_overwrite(TransferTally *tally, const std::u16string &name, bool is_upload,
                   bool new_known, uint64_t new_size, bool existing_known, uint64_t existing_size)
{
    if (tally->policy == POLICY_OVERWRITE_ALL)
        return true;
    if (tally->policy == POLICY_SKIP_ALL) {
        tally->skipped++;
        return false;
    }
    OverwriteQuestion q{.name = name, .is_upload = is_upload, .new_size = new_size,
                        .existing_size = existing_size, .new_size_known = new_known,
                        .existing_size_known = existing_known};
    WorkerHost *host = worker_host();
    switch (host->send(host, MSG_OVERWRITE, &q)) {
      case OVERWRITE_YES:
        return true;
      case OVERWRITE_SKIP:
        tally->skipped++;
        return false;
      case OVERWRITE_ALL:
        tally->policy = POLICY_OVERWRITE_ALL;
        return true;
      case OVERWRITE_SKIP_ALL:
        tally->policy = POLICY_SKIP_ALL;
        tally->skipped++;
        return false;
      // Any other answer cancels the whole job, not just this file.
      default:
        tally->cancelled = true;
        return false;
    }
}

// Handles one file or a whole tree. Failures are logged and counted, and the walk goes on with the
// remaining items; only cancellation stops it. The first item has depth 0, and each folder level
// adds one.
void download_item(const std::string &remote, const std::u16string &local, bool is_folder,
                   TransferTally *tally, int depth)
{
    if (transfer_cancelled(tally))
        return;
    if (!is_folder) {
        download_file(remote, local, tally);
        return;
    }
    if (depth > TRANSFER_MAX_DEPTH) {
        worker_log(LOG_ERROR, "Folder nesting too deep, skipped: %s", u8(local).c_str());
        tally->errors++;
        return;
    }
    LocalStat st;
    unsigned err = local_fs->stat(local_fs, local, &st);
    // A failed stat is taken to mean that the folder is absent; if the cause was something else,
    // creating it normally fails too and reports the reason.
    if (err) {
        err = local_fs->make_folder(local_fs, local);
        if (err) {
            log_system_error("Cannot create folder", local, err);
            tally->errors++;
            return;
        }
    } else if (!st.is_folder) {
        worker_log(LOG_ERROR, "Cannot download folder to %s: a file of that name exists",
                   u8(local).c_str());
        tally->errors++;
        return;
    }
    std::vector<RemoteEntry> entries;
    std::string error;
    if (!remote_read_folder(remote, &entries, &error)) {
        log_remote_error("Cannot read folder", remote, error);
        tally->errors++;
        return;
    }
    std::vector<bool> folders;
    resolve_links(remote, entries, &folders, nullptr);
    for (size_t i = 0; i < entries.size(); i++) {
        if (transfer_cancelled(tally))
            return;
        std::string rchild = remote_join(remote, entries[i].name);
        std::u16string lchild = local_join(local, local_name_from_remote(entries[i].name));
        // Not following links to folders keeps a link that points to its own parent from
        // recursing. Links to files are downloaded like files.
        if (folders[i] && attrs_is_link(entries[i].attrs)) {
            worker_log(LOG_INFO, "Skipped link to folder: %s", u8(lchild).c_str());
            tally->skipped++;
        } else {
            download_item(rchild, lchild, folders[i], tally, depth + 1);
        }
    }
}

// Fetches one file through a pipeline of READs into a temporary file. The existing target stays
// untouched until the data is complete, the times are set and the file is closed. Returns true
// only after the replacement; a skipped or cancelled file gives false without counting as an
// error.
bool download_file(const std::string &remote, const std::u16string &local, TransferTally *tally)
{
    SftpAttrs attrs;
    bool have_attrs = remote_stat(remote, &attrs);
    bool size_known = have_attrs && (attrs.flags & SSH_FILEXFER_ATTR_SIZE);
    uint64_t size = size_known ? attrs.size : 0;

    LocalStat st;
    if (local_fs->stat(local_fs, local, &st) == 0) {
        if (st.is_folder) {
            worker_log(LOG_ERROR, "Cannot download to %s: a folder of that name exists",
                       u8(local).c_str());
            tally->errors++;
            return false;
        }
        if (!ask_overwrite(tally, local, false, size_known, size, true, st.size))
            return false;
    }

    SftpRequest *req = sftp_req_open(remote.c_str(), SSH_FXF_READ, nullptr);
    SftpPacket *pkt = wait_reply(req);
    HandlePtr handle(sftp_reply_handle(pkt, req));
    if (!handle) {
        worker_log(LOG_ERROR, "Cannot open %s: %s", remote.c_str(), error_or_unknown());
        tally->errors++;
        return false;
    }

    // The data goes to a temporary file that replaces the target only when it is complete.
    LocalFileGuard out;
    std::u16string temp;
    unsigned err = create_temporary(local, &temp, &out.file);
    if (err) {
        log_system_error("Cannot create", local, err);
        remote_close(handle.release());
        tally->errors++;
        return false;
    }
    // Set only after creation succeeded, so the guard never deletes a file this call did not
    // create.
    out.delete_path = temp;

    progress_start_file(path_base_name(local), false, size, size_known);

    bool writing = true;
    unsigned write_err = 0;
    std::string read_error;
    TransferPtr t(sftp_download_start(handle.get(), 0));
    while (!sftp_transfer_done(t.get())) {
        // Stopping does not leave the loop: replies to READs already sent must still be collected,
        // or the next wait_reply would receive them. The writing flag is then false, and their
        // data is discarded.
        if (writing && transfer_cancelled(tally)) {
            sftp_transfer_stop(t.get());
            writing = false;
        }
        sftp_download_queue(t.get());
        // With nothing left outstanding after queueing, waiting for a packet would block without a
        // reply to come.
        if (sftp_transfer_done(t.get()))
            break;
        pkt = sftp_recv_packet();
        if (!pkt)
            worker_fatal(TEXT_NO_REPLY);
        int r = sftp_download_reply(t.get(), pkt);
        if (r == SFTP_NO_MATCH) {
            // A reply that answers none of our READs: the session cannot be trusted further.
            sftp_packet_free(pkt);
            worker_fatal(TEXT_BAD_REPLY);
        }
        if (r < 1 && writing) {
            writing = false;
            if (!tally->cancelled)
                read_error = error_or_unknown();
        }
        unsigned char *buf;
        int len;
        // One reply can release several buffers. Each must be taken and freed even when its data
        // is no longer wanted.
        while (sftp_download_take(t.get(), &buf, &len)) {
            if (writing && len > 0) {
                write_err = local_fs->write(local_fs, out.file, buf, static_cast<size_t>(len));
                if (write_err) {
                    sftp_transfer_stop(t.get());
                    writing = false;
                } else {
                    progress_add_bytes(static_cast<uint64_t>(len));
                }
            }
            mem_free(buf);
        }
    }
    t.reset();
    // Times go on while the file is still open, after the last write, which would otherwise change
    // the modification time again.
    if (writing && have_attrs && (attrs.flags & SSH_FILEXFER_ATTR_ACMODTIME))
        local_fs->set_times(local_fs, out.file, unix_to_filetime(attrs.atime),
                            unix_to_filetime(attrs.mtime));
    // The file must be closed before it is renamed over the target.
    out.close();
    remote_close(handle.release());

    if (writing) {
        err = local_fs->replace(local_fs, temp, local);
        if (err) {
            log_system_error("Cannot create", local, err);
            tally->errors++;
            return false;
        }
        // The temporary name is gone after the replacement, so the guard has nothing to delete. On
        // the failure paths it stays set, and the partial file is removed.
        out.delete_path.clear();
    } else {
        if (write_err)
            log_system_error("Error writing", local, write_err);
        else if (!tally->cancelled)
            worker_log(LOG_ERROR, "Error reading %s: %s", remote.c_str(),
                       read_error.empty() ? "unknown error" : read_error.c_str());
        // Cancellation is the user's choice and is reported by the summary, so it adds no error.
        if (!tally->cancelled)
            tally->errors++;
        return false;
    }
    if (!tally->quiet)
        worker_log(LOG_INFO, "Downloaded %s \xe2\x86\x92 %s (%s)", remote.c_str(), u8(local).c_str(),
                   format_size(size).c_str());
    tally->done++;
    progress_file_done();
    return true;
}

// Mirrors download_item, but learns from a local stat whether the item is a folder. Errors in one
// child do not stop its siblings.
void upload_item(const std::u16string &local, const std::string &remote, TransferTally *tally,
                 int depth)
{
    if (transfer_cancelled(tally))
        return;
    LocalStat st;
    unsigned err = local_fs->stat(local_fs, local, &st);
    if (err) {
        log_system_error("Cannot read", local, err);
        tally->errors++;
        return;
    }
    if (!st.is_folder) {
        upload_file(local, remote, tally);
        return;
    }
    if (depth > TRANSFER_MAX_DEPTH) {
        worker_log(LOG_ERROR, "Folder nesting too deep, skipped: %s", u8(local).c_str());
        tally->errors++;
        return;
    }
    SftpAttrs attrs;
    // An existing remote folder is reused, so uploads can merge into it. Otherwise mkdir is tried,
    // and its failure is logged by remote_op.
    if (!(remote_stat(remote, &attrs) && attrs_is_folder(attrs)) &&
        !remote_op(sftp_req_mkdir(remote.c_str(), nullptr), sftp_reply_ok, "Cannot create folder",
                   remote)) {
        tally->errors++;
        return;
    }
    std::vector<LocalEntry> entries;
    err = local_fs->list(local_fs, local, &entries);
    if (err) {
        // A listing that finds nothing counts as an empty folder, not as an error.
        if (err != local_fs->not_found) {
            log_system_error("Cannot read folder", local, err);
            tally->errors++;
        }
        return;
    }
    for (const LocalEntry &e : entries) {
        if (e.name == u"." || e.name == u"..")
            continue;
        std::u16string child = local_join(local, e.name);
        if (e.is_folder && e.is_link) {
            worker_log(LOG_INFO, "Skipped link to folder: %s", u8(child).c_str());
            tally->skipped++;
        } else {
            bool ok;
            std::string name = wide_to_utf8(e.name, &ok);
            // A name that has no valid UTF-8 form is refused; sending a substitute would create a
            // different name on the server.
            if (!ok) {
                log_system_error("Cannot read", child, local_fs->bad_name);
                tally->errors++;
            } else {
                upload_item(child, remote_join(remote, name), tally, depth + 1);
            }
        }
        if (transfer_cancelled(tally))
            return;
    }
}

// Streams one file in blocks while collecting WRITE replies. Unlike a download it writes straight
// to the target, so any failure or cancellation after the open removes the remote file. Returns
// true only once the close has also succeeded.
bool upload_file(const std::u16string &local, const std::string &remote, TransferTally *tally)
{
    LocalStat st;
    unsigned err = local_fs->stat(local_fs, local, &st);
    if (err) {
        log_system_error("Cannot read", local, err);
        tally->errors++;
        return false;
    }
    SftpAttrs rattrs;
    if (remote_stat(remote, &rattrs)) {
        if (attrs_is_folder(rattrs)) {
            worker_log(LOG_ERROR, "Cannot upload to %s: a folder of that name exists", remote.c_str());
            tally->errors++;
            return false;
        }
        bool rknown = rattrs.flags & SSH_FILEXFER_ATTR_SIZE;
        // The server may leave out the size, so the question is told whether the existing size is
        // known.
        if (!ask_overwrite(tally, utf8_to_wide(remote), true, true, st.size, rknown,
                           rknown ? rattrs.size : 0))
            return false;
    }
    LocalFileGuard in;
    err = local_fs->open_read(local_fs, local, &in.file);
    if (err) {
        log_system_error("Cannot open", local, err);
        tally->errors++;
        return false;
    }
    SftpAttrs none{};
    SftpRequest *req = sftp_req_open(remote.c_str(), SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_TRUNC,
                                     &none);
    SftpPacket *pkt = wait_reply(req);
    HandlePtr handle(sftp_reply_handle(pkt, req));
    if (!handle) {
        worker_log(LOG_ERROR, "Cannot create %s: %s", remote.c_str(), error_or_unknown());
        tally->errors++;
        return false;
    }
    progress_start_file(path_base_name(local), true, st.size, true);

    std::unique_ptr<unsigned char[]> buffer(new unsigned char[SFTP_BLOCK]);
    TransferPtr t(sftp_upload_start(handle.get(), 0));
    WorkerHost *host = worker_host();
    bool stopped = false, at_end = false;
    unsigned read_err = 0;
    std::string write_error;
    for (;;) {
        // After the end or a stop, the loop only drains: it leaves once no WRITE is unanswered,
        // which keeps stray replies away from the requests that follow.
        if (stopped || at_end) {
            if (sftp_transfer_done(t.get()))
                break;
        }
        if (!stopped && transfer_cancelled(tally)) {
            stopped = true;
        }
        // Fills the pipeline as long as the connection accepts data. A read of zero bytes with no
        // error marks the end of the file.
        while (!stopped && !at_end && sftp_upload_ready()) {
            size_t got = 0;
            read_err = local_fs->read(local_fs, in.file, buffer.get(), SFTP_BLOCK, &got);
            if (read_err) {
                stopped = true;
            } else if (got == 0) {
                at_end = true;
            } else {
                sftp_upload_chunk(t.get(), buffer.get(), static_cast<int>(got));
                progress_add_bytes(got);
            }
        }
        // Pending callbacks may let the backlog drain, so they run before anything blocks, and the
        // loop then tries to send again.
        if (!stopped && !at_end && toplevel_callback_pending()) {
            run_toplevel_callback();
            continue;
        }
        if (sftp_transfer_done(t.get())) {
            // Nothing outstanding, the backlog not yet drained: wait for the network.
            if (!stopped && !at_end)
                host->wait_network(host);
            continue;
        }
        pkt = sftp_recv_packet();
        if (!pkt)
            worker_fatal(TEXT_NO_REPLY);
        int r = sftp_upload_reply(t.get(), pkt);
        if (r == SFTP_NO_MATCH) {
            sftp_packet_free(pkt);
            worker_fatal(TEXT_BAD_REPLY);
        }
        // Only the first failure is kept; replies drained afterwards must not replace its text.
        if (r != 1 && !stopped) {
            write_error = error_or_unknown();
            stopped = true;
        }
    }
    t.reset();
    buffer.reset();
    in.close();

    if (!stopped) {
        SftpAttrs times{.flags = SSH_FILEXFER_ATTR_ACMODTIME, .size = 0, .uid = 0, .gid = 0,
                        .permissions = 0, .atime = filetime_to_unix(st.atime),
                        .mtime = filetime_to_unix(st.mtime)};
        req = sftp_req_fsetstat(handle.get(), &times);
        pkt = wait_reply(req);
        // The result is ignored: the data has arrived, and a server that refuses to set times does
        // not make the upload fail.
        sftp_reply_ok(pkt, req);
    }
    bool closed = remote_close(handle.release());
    if (closed && !stopped) {
        worker_log(LOG_INFO, "Uploaded %s \xe2\x86\x92 %s (%s)", u8(local).c_str(), remote.c_str(),
                   format_size(st.size).c_str());
        tally->done++;
        progress_file_done();
        return true;
    }
    // Not stopped at this point means that the close itself failed. Its text must be saved before
    // the remove request below brings a new reply.
    if (!stopped)
        write_error = error_or_unknown();
    // Opening with TRUNC already discarded any earlier content, so what remains is a partial file.
    req = sftp_req_remove(remote.c_str());
    pkt = wait_reply(req);
    sftp_reply_ok(pkt, req);
    if (read_err)
        log_system_error("Error reading", local, read_err);
    else if (!tally->cancelled)
        worker_log(LOG_ERROR, "Error writing %s: %s", remote.c_str(),
                   write_error.empty() ? "unknown error" : write_error.c_str());
    if (!tally->cancelled)
        tally->errors++;
    return false;
}

// Takes is_folder from the job, so a link chosen directly as a folder is entered; only links found
// inside a folder are skipped.
void download_job(Job *job, TransferTally *tally)
{
    for (const JobItem &item : job->items) {
        if (transfer_cancelled(tally))
            break;
        download_item(remote_join(job->remote_folder, item.remote_name),
                      local_join(job->local_folder, local_name_from_remote(item.remote_name)),
                      item.is_folder, tally, 0);
    }
}

// An item whose name cannot be converted is counted as an error, and the loop continues with the
// next one.
void upload_job(Job *job, TransferTally *tally)
{
    for (const JobItem &item : job->items) {
        if (transfer_cancelled(tally))
            break;
        bool ok;
        std::string name = wide_to_utf8(path_base_name(item.local_path), &ok);
        if (!ok) {
            log_system_error("Cannot read", item.local_path, local_fs->bad_name);
            tally->errors++;
            continue;
        }
        upload_item(item.local_path, remote_join(job->remote_folder, name), tally, 0);
    }
}

// Logs one closing line. Cancellation takes precedence over errors in the wording, and either one
// raises the line to error level.
void transfer_summary(bool is_upload, const TransferTally *tally, uint64_t start_tick)
{
    WorkerHost *host = worker_host();
    uint64_t elapsed = host->tick(host) - start_tick;
    uint64_t total = progress_job_bytes();
    // Ticks are milliseconds: 5000000 bytes in 2000 ticks give 2500000 per second, shown as "2.4
    // MB/s". With zero elapsed time the total is used, which avoids dividing by zero.
    uint64_t rate = elapsed ? total * 1000 / elapsed : total;
    const char *state = tally->cancelled ? "cancelled" : tally->errors ? "finished with errors" : "finished";
    worker_log(tally->errors || tally->cancelled ? LOG_ERROR : LOG_INFO,
               "%s %s: %u file%s, %s in %.1f s (%s/s)%s%s", is_upload ? "Upload" : "Download", state,
               tally->done, tally->done == 1 ? "" : "s", format_size(total).c_str(),
               static_cast<double>(elapsed) / 1000, format_size(rate).c_str(),
               tally->skipped ? ", some files skipped" : "",
               tally->errors ? " - see the messages above" : "");
}
