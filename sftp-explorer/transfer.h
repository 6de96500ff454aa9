// The transfer engine: request-and-wait, conversions, the folder reader, link resolution and
// recursive downloads and uploads. Runs on the worker thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ssh/sftp.h"
#include "sftp-explorer/local_fs.h"
#include "sftp-explorer/worker.h"

// Gives the worker's jobs what they need to read, copy, change and expand remote trees, in layers:
// single requests, then folder reading and link resolution, then work on one item, then whole
// jobs. Remote paths are std::string and local ones std::u16string, so a name needs converting
// when it crosses from one side to the other. Functions that walk a tree take a depth and a
// TransferTally pointer, which lets one tally follow a job through the recursion.
constexpr int TRANSFER_MAX_DEPTH = 64;
// The type sits in the top four bits of a mode, so mask first and then compare for equality:
// 0x41ED & 0xF000 is 0x4000, a folder. Testing the 0x4000 bit alone would also accept 0xC000, a
// different type that contains that bit.
constexpr uint32_t SFTP_MODE_TYPE_MASK = 0xF000;
constexpr uint32_t SFTP_MODE_FOLDER = 0x4000;
constexpr uint32_t SFTP_MODE_LINK = 0xA000;

extern const char TEXT_NO_REPLY[];
extern const char TEXT_BAD_REPLY[];

void transfer_set_local_fs(LocalFs *fs);
LocalFs *transfer_local_fs();

SftpPacket *wait_reply(SftpRequest *req);
bool remote_op(SftpRequest *req, bool (*decoder)(SftpPacket *, SftpRequest *), const char *what,
               const std::string &path);
bool remote_stat(const std::string &path, SftpAttrs *attrs);
bool remote_close(SftpHandle *handle);

std::string remote_join(const std::string &folder, const std::string &name);
std::u16string local_join(const std::u16string &folder, const std::u16string &name);
std::u16string path_base_name(const std::u16string &path);
// FILETIME counts 100 ns steps from 1601 and Unix time counts seconds from 1970, so
// 116444736000000000 matches second 0. Unsigned 32-bit seconds have no room for times before 1970
// or after early 2106, and fractions of a second are lost.
uint32_t filetime_to_unix(uint64_t ft);
uint64_t unix_to_filetime(uint32_t seconds);
bool attrs_is_folder(const SftpAttrs &attrs);
bool attrs_is_link(const SftpAttrs &attrs);
std::u16string local_name_from_remote(const std::string &name);
std::string format_size(uint64_t bytes);
void log_system_error(const char *what, const std::u16string &path, unsigned code);

struct RemoteEntry {
    std::string name;
    SftpAttrs attrs;
};
bool remote_read_folder(const std::string &path, std::vector<RemoteEntry> *entries,
                        std::string *error);
// The entries are const, so what is learnt about links comes back in the two vectors and not in
// the listing itself.
void resolve_links(const std::string &folder, const std::vector<RemoteEntry> &entries,
                   std::vector<bool> *is_folder, std::vector<SftpAttrs> *attrs_copy);

// Each size has its own known flag, because zero is a valid size and cannot stand for a missing
// one.
bool ask_overwrite(TransferTally *tally, const std::u16string &name, bool is_upload,
                   bool new_known, uint64_t new_size, bool existing_known, uint64_t existing_size);
bool transfer_cancelled(TransferTally *tally);

void download_item(const std::string &remote, const std::u16string &local, bool is_folder,
                   TransferTally *tally, int depth);
bool download_file(const std::string &remote, const std::u16string &local, TransferTally *tally);
void upload_item(const std::u16string &local, const std::string &remote, TransferTally *tally,
                 int depth);
bool upload_file(const std::u16string &local, const std::string &remote, TransferTally *tally);

void download_job(Job *job, TransferTally *tally);
void upload_job(Job *job, TransferTally *tally);
void transfer_summary(bool is_upload, const TransferTally *tally, uint64_t start_tick);

// Jobs of the remote pane.
void list_folder_job(Job *job);
void mkdir_job(Job *job, TransferTally *tally);
void rename_job(Job *job, TransferTally *tally);
void delete_job(Job *job, TransferTally *tally);
void remote_delete(const std::string &path, bool is_folder, TransferTally *tally, int depth);
void chmod_one(Job *job, const std::string &path, bool known, uint32_t permissions,
               TransferTally *tally);
void chmod_tree(Job *job, const std::string &path, TransferTally *tally, int depth);
void chmod_job(Job *job, TransferTally *tally);
void expand_job(Job *job, TransferTally *tally);
void expand_tree(Job *job, const std::string &path, const std::string &relative,
                 TransferTally *tally, int depth);
