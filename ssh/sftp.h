// SFTP version 3 client: packets, requests, reply decoders, the error state and the pipelined
// transfers. No I/O of its own: bytes go through the installed SftpTransport.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include "utils/marshal.h"

enum : int {
    SSH_FXP_INIT = 1,
    SSH_FXP_VERSION = 2,
    SSH_FXP_OPEN = 3,
    SSH_FXP_CLOSE = 4,
    SSH_FXP_READ = 5,
    SSH_FXP_WRITE = 6,
    SSH_FXP_SETSTAT = 9,
    SSH_FXP_FSETSTAT = 10,
    SSH_FXP_OPENDIR = 11,
    SSH_FXP_READDIR = 12,
    SSH_FXP_REMOVE = 13,
    SSH_FXP_MKDIR = 14,
    SSH_FXP_RMDIR = 15,
    SSH_FXP_REALPATH = 16,
    SSH_FXP_STAT = 17,
    SSH_FXP_RENAME = 18,
    SSH_FXP_STATUS = 101,
    SSH_FXP_HANDLE = 102,
    SSH_FXP_DATA = 103,
    SSH_FXP_NAME = 104,
    SSH_FXP_ATTRS = 105,
};

enum : int {
    SSH_FX_OK = 0,
    SSH_FX_EOF = 1,
    SSH_FX_NO_SUCH_FILE = 2,
    SSH_FX_PERMISSION_DENIED = 3,
    SSH_FX_FAILURE = 4,
    SSH_FX_BAD_MESSAGE = 5,
    SSH_FX_NO_CONNECTION = 6,
    SSH_FX_CONNECTION_LOST = 7,
    SSH_FX_OP_UNSUPPORTED = 8,
};

enum : uint32_t {
    SSH_FILEXFER_ATTR_SIZE = 0x1,
    SSH_FILEXFER_ATTR_UIDGID = 0x2,
    SSH_FILEXFER_ATTR_PERMISSIONS = 0x4,
    SSH_FILEXFER_ATTR_ACMODTIME = 0x8,
    SSH_FILEXFER_ATTR_EXTENDED = 0x80000000,
};

enum : uint32_t {
    SSH_FXF_READ = 0x1,
    SSH_FXF_WRITE = 0x2,
    SSH_FXF_CREAT = 0x8,
    SSH_FXF_TRUNC = 0x10,
};

constexpr uint32_t SFTP_PROTO_VERSION = 3;
constexpr size_t SFTP_PACKET_MAX = 1048576;         // longest packet received
constexpr uint64_t SFTP_OUT_PACKET_MAX = 0xFFFFFFFF;  // longest packet sent
constexpr uint32_t SFTP_FIRST_ID = 256;
constexpr int SFTP_BLOCK = 32768;                   // one READ or WRITE
constexpr int SFTP_INFLIGHT_LIMIT = 1048576;        // READ bytes in flight
constexpr int SFTP_NO_MATCH = INT_MIN;              // a transfer reply matched no request of it

// The byte stream under the protocol: the worker's channel in the product, pipes or a fake in
// the tests. recv fills exactly n bytes, or returns false when the stream has ended.
struct SftpTransport {
    void (*send)(SftpTransport *t, const void *data, size_t len);
    bool (*recv)(SftpTransport *t, void *buffer, size_t n);
    size_t (*backlog)(SftpTransport *t);
};
void sftp_set_transport(SftpTransport *t);
void sftp_send_bytes(const void *data, size_t len);
bool sftp_recv_bytes(void *buffer, size_t n);
size_t sftp_send_backlog();

struct SftpAttrs {
    uint32_t flags;
    uint64_t size;
    uint32_t uid, gid;
    uint32_t permissions;
    uint32_t atime, mtime;
};

struct SftpPacket {
    unsigned char *data;
    size_t length;    // outgoing: bytes written; incoming: bytes of the body after the length
    size_t capacity;
    int type;
    ByteSink sink;    // outgoing
    ByteSource src;   // incoming, positioned after the type byte
};

struct SftpRequest {
    uint32_t id;
    bool registered;
    void *userdata;
};

struct SftpHandle {
    char *data;  // NUL-terminated copy
    size_t len;
};

struct SftpName {
    char *filename;
    char *longname;
    SftpAttrs attrs;
};
struct SftpNameList {
    size_t count;
    SftpName *names;
};

// Packets.
SftpPacket *sftp_packet_new(int type);
void sftp_packet_free(SftpPacket *pkt);
void sftp_send_packet(SftpPacket *pkt);
SftpPacket *sftp_recv_packet();

// Requests; each builds, sends and returns its request (registered later by the caller).
SftpRequest *sftp_req_open(const char *path, uint32_t pflags, const SftpAttrs *attrs);
SftpRequest *sftp_req_close(SftpHandle *handle);  // frees the handle
SftpRequest *sftp_req_opendir(const char *path);
SftpRequest *sftp_req_readdir(const SftpHandle *handle);
SftpRequest *sftp_req_remove(const char *path);
SftpRequest *sftp_req_mkdir(const char *path, const SftpAttrs *attrs);
SftpRequest *sftp_req_rmdir(const char *path);
SftpRequest *sftp_req_realpath(const char *path);
SftpRequest *sftp_req_stat(const char *path);
SftpRequest *sftp_req_rename(const char *oldpath, const char *newpath);
SftpRequest *sftp_req_setstat(const char *path, const SftpAttrs *attrs);
SftpRequest *sftp_req_fsetstat(const SftpHandle *handle, const SftpAttrs *attrs);

SftpRequest *sftp_alloc_request();
void sftp_request_register(SftpRequest *req);
void sftp_request_set_userdata(SftpRequest *req, void *userdata);
void *sftp_request_userdata(SftpRequest *req);
SftpRequest *sftp_match_reply(SftpPacket *pkt);
// Frees a request that will get no reply, and the outstanding-request tree when it empties:
// for a session being thrown away.
void sftp_request_free(SftpRequest *req);
void sftp_requests_clear();

// Decoders: all but sftp_reply_status free the packet and the request.
int sftp_reply_status(SftpPacket *pkt);
bool sftp_reply_ok(SftpPacket *pkt, SftpRequest *req);
bool sftp_reply_close(SftpPacket *pkt, SftpRequest *req);
SftpHandle *sftp_reply_handle(SftpPacket *pkt, SftpRequest *req);
SftpNameList *sftp_reply_names(SftpPacket *pkt, SftpRequest *req);
char *sftp_reply_realpath(SftpPacket *pkt, SftpRequest *req);  // free with mem_free
bool sftp_reply_attrs(SftpPacket *pkt, SftpRequest *req, SftpAttrs *attrs);

const char *sftp_last_error();
int sftp_last_status();

bool sftp_init();

void sftp_handle_free(SftpHandle *handle);
SftpName *sftp_name_dup(const SftpName *name);
void sftp_name_free(SftpName *name);
void sftp_names_free(SftpNameList *names);
void sftp_attrs_put(ByteSink *bs, const SftpAttrs *attrs);
void sftp_attrs_get(ByteSource *src, SftpAttrs *attrs);

// Pipelined transfers.
struct SftpChunk {
    unsigned char *buffer;
    int len;       // requested
    int retlen;    // returned
    int state;     // SFTP_CHUNK_*
    uint64_t offset;
    SftpChunk *prev, *next;
};
enum : int { SFTP_CHUNK_FAILED = -1, SFTP_CHUNK_PENDING = 0, SFTP_CHUNK_COMPLETE = 1 };

struct SftpTransfer {
    SftpHandle *handle;  // not owned
    uint64_t offset;
    uint64_t furthestdata;
    uint64_t filesize;
    int req_totalsize;
    int req_maxsize;
    bool eof, err;
    SftpChunk *head, *tail;
};

SftpTransfer *sftp_download_start(SftpHandle *handle, uint64_t offset);
void sftp_download_queue(SftpTransfer *t);
int sftp_download_reply(SftpTransfer *t, SftpPacket *pkt);
bool sftp_download_take(SftpTransfer *t, unsigned char **buffer, int *len);
SftpTransfer *sftp_upload_start(SftpHandle *handle, uint64_t offset);
bool sftp_upload_ready();
void sftp_upload_chunk(SftpTransfer *t, const void *data, int len);
int sftp_upload_reply(SftpTransfer *t, SftpPacket *pkt);
bool sftp_transfer_done(SftpTransfer *t);
void sftp_transfer_stop(SftpTransfer *t);
void sftp_transfer_free(SftpTransfer *t);

// Internal to the client's files.
void sftp_set_error(const char *text, int status);
