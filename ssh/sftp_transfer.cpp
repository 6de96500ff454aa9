// Pipelined SFTP downloads (READs in flight, data out in offset order) and uploads (WRITEs
// gated on the send backlog).
#include <cstring>

#include "ssh/sftp.h"
#include "utils/memory.h"

namespace {

// Builds the state that downloads and uploads share. filesize starts at UINT64_MAX, meaning no end
// has been seen, so the first short READ can lower it and no data offset counts as past the end
// before then.
SftpTransfer *sftp_transfer_new(SftpHandle *handle, uint64_t offset)
{
    SftpTransfer *t = mem_new_array<SftpTransfer>(1);
    *t = SftpTransfer{
        .handle = handle,
        .offset = offset,
        .furthestdata = 0,
        .filesize = UINT64_MAX,
        .req_totalsize = 0,
        .req_maxsize = SFTP_INFLIGHT_LIMIT,
        .eof = false,
        .err = false,
        .head = nullptr,
        .tail = nullptr,
    };
    return t;
}

SftpChunk *sftp_chunk_append(SftpTransfer *t, uint64_t offset, int len, unsigned char *buffer)
{
    SftpChunk *c = mem_new_array<SftpChunk>(1);
    *c = SftpChunk{.buffer = buffer, .len = len, .retlen = 0, .state = SFTP_CHUNK_PENDING,
                   .offset = offset, .prev = t->tail, .next = nullptr};
    if (t->tail)
        t->tail->next = c;
    else
        t->head = c;
    t->tail = c;
    return c;
}

// Takes the chunk out of the list without freeing it or its buffer; both stay with the caller. It
// gives back c->len, the size asked for rather than retlen, because that is what was added to
// req_totalsize.
void sftp_chunk_unlink(SftpTransfer *t, SftpChunk *c)
{
    if (c->prev)
        c->prev->next = c->next;
    else
        t->head = c->next;
    if (c->next)
        c->next->prev = c->prev;
    else
        t->tail = c->prev;
    t->req_totalsize -= c->len;
}

// The request of a reply to this transfer, or null with the error set.
SftpRequest *sftp_transfer_match(SftpPacket *pkt, const char *foreign)
{
    SftpRequest *req = sftp_match_reply(pkt);
    if (!req)
        return nullptr;
    if (!sftp_request_userdata(req)) {
        // Not one of ours: the request is already out of the tree, so it goes.
        mem_free(req);
        sftp_set_error(foreign, -1);
        return nullptr;
    }
    return req;
}

}  // namespace

SftpTransfer *sftp_download_start(SftpHandle *handle, uint64_t offset)
{
    SftpTransfer *t = sftp_transfer_new(handle, offset);
    sftp_download_queue(t);
    return t;
}

// Keeps several READs outstanding by moving offset on a whole block per request without waiting
// for the answer. The budget is tested before each request, so req_totalsize can pass req_maxsize
// by less than one block. Room appears again only when chunks are unlinked, so this has to be
// called again after data has been taken.
void sftp_download_queue(SftpTransfer *t)
{
    while (t->req_totalsize < t->req_maxsize && !t->eof && !t->err) {
        SftpChunk *c = sftp_chunk_append(t, t->offset, SFTP_BLOCK,
                                         mem_new_array<unsigned char>(SFTP_BLOCK));
        SftpRequest *req = sftp_alloc_request();
        SftpPacket *pkt = sftp_packet_new(SSH_FXP_READ);
        put_uint32(&pkt->sink, req->id);
        put_string(&pkt->sink, t->handle->data, t->handle->len);
        put_uint64(&pkt->sink, c->offset);
        put_uint32(&pkt->sink, SFTP_BLOCK);
        sftp_send_packet(pkt);
        sftp_request_set_userdata(req, c);
        sftp_request_register(req);
        t->offset += SFTP_BLOCK;
        t->req_totalsize += SFTP_BLOCK;
    }
}

// Replies may come in any order: the request's userdata leads to the chunk, which stays in the
// list for sftp_download_take. Returns 1 for data and for end of file, -1 on failure,
// SFTP_NO_MATCH for a foreign reply.
int sftp_download_reply(SftpTransfer *t, SftpPacket *pkt)
{
    SftpRequest *req = sftp_transfer_match(pkt, "request ID is not part of the current download");
    if (!req)
        return SFTP_NO_MATCH;
    auto *c = static_cast<SftpChunk *>(sftp_request_userdata(req));
    mem_free(req);

    if (pkt->type == SSH_FXP_DATA) {
        ptrlen data = get_string(&pkt->src);
        if (get_err(&pkt->src) || get_avail(&pkt->src)) {
            sftp_set_error("READ returned malformed SSH_FXP_DATA packet", -1);
            c->retlen = -1;
        } else if (data.len > static_cast<size_t>(c->len)) {
            sftp_set_error("READ returned more bytes than requested", -1);
            c->retlen = -1;
        } else {
            std::memcpy(c->buffer, data.ptr, data.len);
            c->retlen = static_cast<int>(data.len);
        }
    } else {
        sftp_reply_status(pkt);
        c->retlen = -1;
    }
    sftp_packet_free(pkt);

    // An EOF status and an empty DATA packet both end the download normally. The chunk completes
    // with zero bytes, so it is later handed out as an empty buffer.
    if ((c->retlen < 0 && sftp_last_status() == SSH_FX_EOF) || c->retlen == 0) {
        t->eof = true;
        c->retlen = 0;
        c->state = SFTP_CHUNK_COMPLETE;
    } else if (c->retlen < 0) {
        t->err = true;
        c->state = SFTP_CHUNK_FAILED;
        return -1;
    } else {
        c->state = SFTP_CHUNK_COMPLETE;
    }

    // Data past a short read means the server skipped bytes: all unsigned 64-bit.
    if (c->retlen > 0 && c->offset > t->furthestdata)
        t->furthestdata = c->offset;
    // Each short chunk lowers the known end of the file. With a block of 100, a chunk at 200 that
    // returns 30 bytes sets filesize to 230; data in the chunk at 300 then makes furthestdata 300
    // and the transfer fails, whichever reply came first.
    if (c->retlen < c->len) {
        uint64_t end = c->offset + static_cast<uint64_t>(c->retlen);
        if (end < t->filesize)
            t->filesize = end;
    }
    if (t->furthestdata > t->filesize) {
        sftp_set_error("received a short buffer from FXP_READ, but not at EOF", -1);
        t->err = true;
        return -1;
    }
    return 1;
}

// Looks only at the head, so a finished chunk behind a pending one waits and data leaves in offset
// order. On true the caller owns the buffer, and len may be 0.
bool sftp_download_take(SftpTransfer *t, unsigned char **buffer, int *len)
{
    while (t->head && t->head->state != SFTP_CHUNK_PENDING) {
        SftpChunk *c = t->head;
        sftp_chunk_unlink(t, c);
        if (c->state == SFTP_CHUNK_COMPLETE) {
            *buffer = c->buffer;
            *len = c->retlen;
            mem_free(c);
            return true;
        }
        mem_free(c->buffer);  // a failed chunk is never handed out
        mem_free(c);
    }
    return false;
}

SftpTransfer *sftp_upload_start(SftpHandle *handle, uint64_t offset)
{
    SftpTransfer *t = sftp_transfer_new(handle, offset);
    t->eof = true;  // so that done means no WRITE outstanding
    return t;
}

bool sftp_upload_ready()
{
    return sftp_send_backlog() == 0;
}

// The chunk keeps no data of its own, only the length for the accounting. The backlog isn't tested
// here; callers ask sftp_upload_ready first.
void sftp_upload_chunk(SftpTransfer *t, const void *data, int len)
{
    SftpChunk *c = sftp_chunk_append(t, t->offset, len, nullptr);
    SftpRequest *req = sftp_alloc_request();
    SftpPacket *pkt = sftp_packet_new(SSH_FXP_WRITE);
    put_uint32(&pkt->sink, req->id);
    put_string(&pkt->sink, t->handle->data, t->handle->len);
    put_uint64(&pkt->sink, c->offset);
    put_string(&pkt->sink, data, static_cast<size_t>(len));
    sftp_send_packet(pkt);
    sftp_request_set_userdata(req, c);
    sftp_request_register(req);
    t->offset += static_cast<uint64_t>(len);
    t->req_totalsize += len;
}

// Frees the chunk whatever the status. A refused WRITE returns -1 without setting err, so ending
// the transfer is left to the caller.
int sftp_upload_reply(SftpTransfer *t, SftpPacket *pkt)
{
    SftpRequest *req = sftp_transfer_match(pkt, "request ID is not part of the current upload");
    if (!req)
        return SFTP_NO_MATCH;
    auto *c = static_cast<SftpChunk *>(sftp_request_userdata(req));
    mem_free(req);
    int status = sftp_reply_status(pkt);
    sftp_packet_free(pkt);
    sftp_chunk_unlink(t, c);
    mem_free(c);
    return status == 1 ? 1 : -1;
}

// Even after an error the list must drain: pending requests still need their replies, and download
// chunks must be taken.
bool sftp_transfer_done(SftpTransfer *t)
{
    return (t->eof || t->err) && !t->head;
}

// Stops sftp_download_queue from sending more READs; those in flight are still answered as usual.
void sftp_transfer_stop(SftpTransfer *t)
{
    t->err = true;
}

void sftp_transfer_free(SftpTransfer *t)
{
    while (SftpChunk *c = t->head) {
        t->head = c->next;
        mem_free(c->buffer);
        mem_free(c);
    }
    mem_free(t);
}
