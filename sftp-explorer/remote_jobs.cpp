// The remote pane's jobs: list, new folder, rename, delete, permissions and drag-out expansion.
#include "sftp-explorer/transfer.h"
#include "utils/memory.h"

namespace {

// Octal 07777: the nine rwx bits with setuid, setgid and sticky, without the file type bits above
// them.
constexpr uint32_t SFTP_MODE_BITS = 0xFFF;

void log_folder_error(const std::string &path, const std::string &error)
{
    worker_log(LOG_ERROR, "Cannot read folder %s: %s", path.c_str(),
               error.empty() ? "unknown error" : error.c_str());
}

const char *plural(unsigned n)
{
    return n == 1 ? "" : "s";
}

}  // namespace

// Posts one result whether the listing worked or failed, so the pane gets an answer either way.
// The server resolves the path first, and the pane receives that resolved path; if this fails, it
// gets the requested one back with the error.
void list_folder_job(Job *job)
{
    auto *result = new ListingResult{};
    SftpRequest *req = sftp_req_realpath(job->remote_folder.c_str());
    SftpPacket *pkt = wait_reply(req);
    char *canonical = sftp_reply_realpath(pkt, req);
    if (!canonical) {
        result->path = job->remote_folder;
        const char *e = sftp_last_error();
        result->error = utf8_to_wide(std::string(e ? e : "unknown error"));
        result->has_error = true;
    } else {
        result->path = canonical;
        mem_free(canonical);
        std::vector<RemoteEntry> entries;
        std::string error;
        if (!remote_read_folder(result->path, &entries, &error)) {
            result->error = utf8_to_wide(error);
            result->has_error = true;
        } else {
            std::vector<bool> folders;
            std::vector<SftpAttrs> resolved;
            resolve_links(result->path, entries, &folders, &resolved);
            for (size_t i = 0; i < entries.size(); i++) {
                const SftpAttrs &own = entries[i].attrs;
                bool link = attrs_is_link(own);
                // For a link, the size, the time and the folder flag describe the target, so a
                // link to a folder can be treated as a folder. The permissions stay those of the
                // link's own entry.
                const SftpAttrs &a = link ? resolved[i] : own;
                result->entries.push_back(ListingEntry{
                    .name = entries[i].name,
                    .wide_name = utf8_to_wide(entries[i].name),
                    .size = a.size,
                    .mtime = a.mtime,
                    .permissions = own.permissions,
                    .has_size = (a.flags & SSH_FILEXFER_ATTR_SIZE) != 0,
                    .has_mtime = (a.flags & SSH_FILEXFER_ATTR_ACMODTIME) != 0,
                    .has_permissions = (own.flags & SSH_FILEXFER_ATTR_PERMISSIONS) != 0,
                    .is_folder = link ? folders[i] : attrs_is_folder(own),
                    .is_link = link,
                });
            }
        }
    }
    WorkerHost *host = worker_host();
    // A successful post hands result to the receiver, so it must not be touched afterwards; only a
    // failed post leaves it to be freed here.
    if (!host->post(host, MSG_LISTING, 0, result))
        listing_free(result);
}

// Success is logged but does not raise tally->done; only failures are counted.
void mkdir_job(Job *job, TransferTally *tally)
{
    std::string path = remote_join(job->remote_folder, job->name);
    if (remote_op(sftp_req_mkdir(path.c_str(), nullptr), sftp_reply_ok, "Cannot create folder", path))
        worker_log(LOG_INFO, "Created folder %s", path.c_str());
    else
        tally->errors++;
}

void rename_job(Job *job, TransferTally *tally)
{
    // Only the first item is renamed. The new name is joined to the same folder as the old one.
    if (job->items.empty())
        return;
    std::string from = remote_join(job->remote_folder, job->items[0].remote_name);
    std::string to = remote_join(job->remote_folder, job->name);
    if (remote_op(sftp_req_rename(from.c_str(), to.c_str()), sftp_reply_ok, "Cannot rename", from))
        worker_log(LOG_INFO, "Renamed %s \xe2\x86\x92 %s", from.c_str(), to.c_str());
    else
        tally->errors++;
}

// Works depth first, since rmdir needs an empty folder. Each removed file, link and folder counts
// once: a folder with two files adds 3 to done. A failure shows at each level above it: if a/b/f
// cannot be deleted, f, b and a each add an error, because neither folder becomes empty.
void remote_delete(const std::string &path, bool is_folder, TransferTally *tally, int depth)
{
    if (transfer_cancelled(tally))
        return;
    bool ok;
    // The limit bounds the recursion: a folder nested deeper is not opened.
    if (is_folder && depth <= TRANSFER_MAX_DEPTH) {
        std::vector<RemoteEntry> entries;
        std::string error;
        if (!remote_read_folder(path, &entries, &error)) {
            log_folder_error(path, error);
            tally->errors++;
            return;
        }
        for (const RemoteEntry &e : entries) {
            if (transfer_cancelled(tally))
                break;
            // The entry's own attributes: a link is removed, never followed.
            remote_delete(remote_join(path, e.name), attrs_is_folder(e.attrs), tally, depth + 1);
        }
        // After a cancel the folder may still hold entries; an rmdir now would fail and count as
        // an error the user did not cause.
        if (tally->cancelled)
            return;
        ok = remote_op(sftp_req_rmdir(path.c_str()), sftp_reply_ok, "Cannot delete folder", path);
    } else {
        ok = remote_op(sftp_req_remove(path.c_str()), sftp_reply_ok, "Cannot delete", path);
    }
    if (ok)
        tally->done++;
    else
        tally->errors++;
}

void delete_job(Job *job, TransferTally *tally)
{
    for (const JobItem &item : job->items) {
        if (transfer_cancelled(tally))
            break;
        remote_delete(remote_join(job->remote_folder, item.remote_name), item.is_folder, tally, 0);
    }
    // Silent when nothing was deleted. The count includes everything inside the folders, not just
    // the selected items.
    if (tally->done)
        worker_log(LOG_INFO, "Deleted %u remote item%s", tally->done, plural(tally->done));
}

// Changes one item by the job's masks. With known false the passed permissions are ignored and
// asked from the server, at the price of one more request.
void chmod_one(Job *job, const std::string &path, bool known, uint32_t permissions,
               TransferTally *tally)
{
    if (!known) {
        SftpAttrs attrs;
        // A reply without permissions is an error too: the masks need the old bits, and working
        // from 0 would wipe the ones the user left alone.
        if (!remote_stat(path, &attrs) || !(attrs.flags & SSH_FILEXFER_ATTR_PERMISSIONS)) {
            const char *e = sftp_last_error();
            worker_log(LOG_ERROR, "Cannot read permissions of %s: %s", path.c_str(),
                       e ? e : "unknown error");
            tally->errors++;
            return;
        }
        permissions = attrs.permissions;
    }
    uint32_t old = permissions & SFTP_MODE_BITS;
    // Clearing comes first, so a bit in both masks ends up set. Old 0644 with clear 0077 and set
    // 0100 becomes 0600, then 0700.
    uint32_t mode = (old & ~job->clear_mask) | job->set_mask;
    if (mode == old)
        return;  // nothing to change: nothing sent, nothing counted
    // The flags tell the server which fields count, so the zeros for size, owner and times change
    // nothing.
    SftpAttrs set{.flags = SSH_FILEXFER_ATTR_PERMISSIONS, .size = 0, .uid = 0, .gid = 0,
                  .permissions = mode, .atime = 0, .mtime = 0};
    if (remote_op(sftp_req_setstat(path.c_str(), &set), sftp_reply_ok, "Cannot change permissions of",
                  path))
        tally->done++;
    else
        tally->errors++;
}

// Handles only what is inside path; the caller has already dealt with path itself.
void chmod_tree(Job *job, const std::string &path, TransferTally *tally, int depth)
{
    if (depth > TRANSFER_MAX_DEPTH) {
        worker_log(LOG_ERROR, "Folder nesting too deep, skipped: %s", path.c_str());
        tally->errors++;
        return;
    }
    std::vector<RemoteEntry> entries;
    std::string error;
    if (!remote_read_folder(path, &entries, &error)) {
        log_folder_error(path, error);
        tally->errors++;
        return;
    }
    for (const RemoteEntry &e : entries) {
        if (transfer_cancelled(tally))
            return;
        // Changing permissions through a link can reach its target, which may lie outside the
        // tree, and following links could loop.
        if (attrs_is_link(e.attrs))
            continue;
        std::string child = remote_join(path, e.name);
        // The listing usually brings the permissions along, which saves a request for each entry.
        bool known = e.attrs.flags & SSH_FILEXFER_ATTR_PERMISSIONS;
        if (attrs_is_folder(e.attrs)) {
            // With apply_to_folders off, the folder keeps its permissions but is still entered, so
            // the files below it are reached.
            if (job->apply_to_folders)
                chmod_one(job, child, known, e.attrs.permissions, tally);
            chmod_tree(job, child, tally, depth + 1);
        } else if (job->apply_to_files) {
            chmod_one(job, child, known, e.attrs.permissions, tally);
        }
    }
}

void chmod_job(Job *job, TransferTally *tally)
{
    for (const JobItem &item : job->items) {
        if (transfer_cancelled(tally))
            break;
        std::string path = remote_join(job->remote_folder, item.remote_name);
        // The selected item is changed whatever apply_to_files and apply_to_folders say; those two
        // apply only to what lies below it. Its permissions are unknown here, so they are asked
        // for.
        chmod_one(job, path, false, 0, tally);
        if (job->recursive && item.is_folder)
            chmod_tree(job, path, tally, 0);
    }
    // Written even when nothing changed. Items that already had the wanted mode are not in the
    // count, so it can be lower than the number selected.
    worker_log(tally->errors || tally->cancelled ? LOG_ERROR : LOG_INFO,
               "Changed permissions of %u remote item%s (set %04lo, cleared %04lo)%s%s", tally->done,
               plural(tally->done), static_cast<unsigned long>(job->set_mask),
               static_cast<unsigned long>(job->clear_mask), tally->cancelled ? " - cancelled" : "",
               tally->errors ? " - errors, see the messages above" : "");
}

// Builds a flat list for the drag-out, with names relative to the job's remote folder, such as
// "docs/a/b.txt".
void expand_job(Job *job, TransferTally *tally)
{
    for (const JobItem &item : job->items) {
        if (transfer_cancelled(tally))
            break;
        std::string path = remote_join(job->remote_folder, item.remote_name);
        SftpAttrs attrs;
        bool have = remote_stat(path, &attrs);
        if (have && attrs_is_folder(attrs)) {
            job_add_expanded(job, item.remote_name, true, &attrs);
            expand_tree(job, path, item.remote_name, tally, 0);
        } else {
            // An item whose attributes cannot be read is still listed, as a file without
            // attributes, instead of being dropped.
            job_add_expanded(job, item.remote_name, false, have ? &attrs : nullptr);
        }
    }
    // A cancelled expansion leaves the list incomplete, so the job is marked as failed. Errors in
    // single folders do not do this; they are only counted.
    if (tally->cancelled)
        job->failed = true;
}

void expand_tree(Job *job, const std::string &path, const std::string &relative,
                 TransferTally *tally, int depth)
{
    if (depth > TRANSFER_MAX_DEPTH) {
        worker_log(LOG_ERROR, "Folder nesting too deep, skipped: %s", path.c_str());
        tally->errors++;
        return;
    }
    std::vector<RemoteEntry> entries;
    std::string error;
    if (!remote_read_folder(path, &entries, &error)) {
        log_folder_error(path, error);
        tally->errors++;
        return;
    }
    std::vector<bool> folders;
    std::vector<SftpAttrs> resolved;
    // The attributes in a listing describe the link itself, so the targets are looked up before
    // files and folders are told apart.
    resolve_links(path, entries, &folders, &resolved);
    for (size_t i = 0; i < entries.size(); i++) {
        if (transfer_cancelled(tally))
            return;
        std::string rel = relative + "/" + entries[i].name;
        // Links to folders are not entered, since one that points back up would repeat the tree
        // until the depth limit. They count as skipped, not as errors.
        if (folders[i] && attrs_is_link(entries[i].attrs)) {
            worker_log(LOG_INFO, "Skipped link to folder: %s", rel.c_str());
            tally->skipped++;
        } else if (folders[i]) {
            // The folder is added before its contents, so a reader of the list meets each parent
            // first.
            job_add_expanded(job, rel, true, &entries[i].attrs);
            expand_tree(job, remote_join(path, entries[i].name), rel, tally, depth + 1);
        } else {
            // For a link to a file, these are the attributes of the target, which is what a
            // download would deliver.
            job_add_expanded(job, rel, false, &resolved[i]);
        }
    }
}
