// SFTP packets, request bookkeeping, reply decoders, the error state and session start.
#include "ssh/sftp.h"

#include <cstring>
#include <memory>

#include "utils/memory.h"
#include "utils/tree234.h"

namespace {

// Speaks the client side of SFTP over the installed SftpTransport. A request function takes an
// unused id from the request tree, builds and sends a packet, and returns the request for the
// caller to register. A reply is read by sftp_recv_packet, paired with its request by
// sftp_match_reply, and passed to a decoder that reads the rest and reports failures through the
// shared error state. Transport, tree and error are single variables without locking, so they
// serve one session at a time. The transport must be set first, and sftp_init comes before any
// request.
SftpTransport *sftp_transport;
// Outstanding requests ordered by id. Null until the first sftp_alloc_request and again after
// sftp_requests_clear.
tree234 *sftp_requests;
// Only the pointer is kept, so the text must outlive its use; the callers here pass string
// literals.
const char *sftp_error_text;
// The server's status code, or -1 for an error found on this side.
int sftp_error_status;

// The write callback behind every put_ call on a packet; it finds the packet from the sink
// embedded in it.
void sftp_packet_append(ByteSink *sink, const void *data, size_t len)
{
    SftpPacket *pkt = SINK_OWNER(SftpPacket, sink);
    // Comparing with the room left avoids a sum that could wrap. The limit keeps the body length
    // within the four bytes of the length field.
    VT_ASSERT(len <= SFTP_OUT_PACKET_MAX - pkt->length);
    if (pkt->capacity - pkt->length < len)
        mem_grow(pkt->data, pkt->capacity, pkt->length, len);
    std::memcpy(pkt->data + pkt->length, data, len);
    pkt->length += len;
}

// Fills in the length at the front, high byte first and not counting itself, so it must run after
// the last field is written. An INIT packet has 4 + 1 + 4 = 9 bytes and gets 00 00 00 05.
void sftp_packet_seal(SftpPacket *pkt)
{
    uint64_t body = pkt->length - 4;
    pkt->data[0] = static_cast<unsigned char>(body >> 24);
    pkt->data[1] = static_cast<unsigned char>(body >> 16);
    pkt->data[2] = static_cast<unsigned char>(body >> 8);
    pkt->data[3] = static_cast<unsigned char>(body);
    if (pkt->length > 4)
        pkt->data[4] = static_cast<unsigned char>(pkt->type);
}

SftpPacket *sftp_packet_alloc()
{
    SftpPacket *pkt = mem_new_array<SftpPacket>(1);
    *pkt = SftpPacket{
        .data = nullptr,
        .length = 0,
        .capacity = 0,
        .type = 0,
        .sink = {.write = sftp_packet_append, .writefmtv = nullptr},
        .src = {},
    };
    return pkt;
}

// Leaves src just after the type byte. An empty body has no type and fails.
bool sftp_packet_parse(SftpPacket *pkt)
{
    byte_source_init(&pkt->src, ptrlen_make(pkt->data, pkt->length));
    pkt->type = get_byte(&pkt->src);
    return get_err(&pkt->src) == SOURCE_OK;
}

// Only the id is compared, so a key with just the id filled in is enough for a search.
int sftp_reqfind(void *av, void *bv)
{
    uint32_t a = static_cast<SftpRequest *>(av)->id, b = static_cast<SftpRequest *>(bv)->id;
    return a < b ? -1 : a > b ? 1 : 0;
}

// Puts the id directly after the type, where the server expects it in every request but INIT.
SftpPacket *sftp_request_packet(int type, SftpRequest *req)
{
    SftpPacket *pkt = sftp_packet_new(type);
    put_uint32(&pkt->sink, req->id);
    return pkt;
}

SftpRequest *sftp_send_path(int type, const char *path)
{
    SftpRequest *req = sftp_alloc_request();
    SftpPacket *pkt = sftp_request_packet(type, req);
    put_string_cstr(&pkt->sink, path);
    sftp_send_packet(pkt);
    return req;
}

SftpRequest *sftp_send_handle(int type, const SftpHandle *handle)
{
    SftpRequest *req = sftp_alloc_request();
    SftpPacket *pkt = sftp_request_packet(type, req);
    // The length is passed explicitly because a handle is opaque bytes and may contain zeros.
    put_string(&pkt->sink, handle->data, handle->len);
    sftp_send_packet(pkt);
    return req;
}

// Stands in for a null attrs: with flags 0 only the flags word is sent.
const SftpAttrs sftp_no_attrs = {};

// A copy of a string field, NUL-terminated.
char *sftp_strdup(ptrlen pl)
{
    char *s = mem_new_array<char>(pl.len + 1);
    std::memcpy(s, pl.ptr, pl.len);
    s[pl.len] = 0;
    return s;
}

// For decoders. sftp_match_reply has already taken the request out of the tree, so only its memory
// is left to free.
void sftp_free_both(SftpPacket *pkt, SftpRequest *req)
{
    sftp_packet_free(pkt);
    mem_free(req);
}

// Indexed by the status code, so the order must follow the SSH_FX_ values.
const char *const sftp_status_texts[] = {
    "unexpected OK response",    // SSH_FX_OK
    "end of file",               // SSH_FX_EOF
    "no such file or directory", // SSH_FX_NO_SUCH_FILE
    "permission denied",         // SSH_FX_PERMISSION_DENIED
    "failure",                   // SSH_FX_FAILURE
    "bad message",               // SSH_FX_BAD_MESSAGE
    "no connection",             // SSH_FX_NO_CONNECTION
    "connection lost",           // SSH_FX_CONNECTION_LOST
    "operation unsupported",     // SSH_FX_OP_UNSUPPORTED
};
constexpr int SFTP_STATUS_TEXTS = sizeof(sftp_status_texts) / sizeof(sftp_status_texts[0]);

}  // namespace

// The transport is not copied or owned and must stay alive while packets are exchanged.
void sftp_set_transport(SftpTransport *t)
{
    sftp_transport = t;
}
void sftp_send_bytes(const void *data, size_t len)
{
    sftp_transport->send(sftp_transport, data, len);
}
bool sftp_recv_bytes(void *buffer, size_t n)
{
    return sftp_transport->recv(sftp_transport, buffer, n);
}
size_t sftp_send_backlog()
{
    return sftp_transport->backlog(sftp_transport);
}

void sftp_set_error(const char *text, int status)
{
    sftp_error_text = text;
    sftp_error_status = status;
}
const char *sftp_last_error()
{
    return sftp_error_text;
}
int sftp_last_status()
{
    return sftp_error_status;
}

SftpPacket *sftp_packet_new(int type)
{
    SftpPacket *pkt = sftp_packet_alloc();
    pkt->type = type;
    // Holds the place of the length until sftp_packet_seal knows it.
    put_uint32(&pkt->sink, 0);
    put_byte(&pkt->sink, static_cast<unsigned char>(type));
    return pkt;
}

void sftp_packet_free(SftpPacket *pkt)
{
    if (!pkt)
        return;
    mem_free(pkt->data);
    mem_free(pkt);
}

// Consumes the packet; the caller must not use it afterwards.
void sftp_send_packet(SftpPacket *pkt)
{
    sftp_packet_seal(pkt);
    sftp_send_bytes(pkt->data, pkt->length);
    sftp_packet_free(pkt);
}

// Null means that the stream ended, the length was over the limit or the body was empty. No error
// text is set here; sftp_match_reply and sftp_init do that when they get the null.
SftpPacket *sftp_recv_packet()
{
    unsigned char lenbuf[4];
    if (!sftp_recv_bytes(lenbuf, 4))
        return nullptr;
    uint32_t len = (uint32_t(lenbuf[0]) << 24) | (uint32_t(lenbuf[1]) << 16) |
                   (uint32_t(lenbuf[2]) << 8) | lenbuf[3];
    // Checked before allocating, since the length is whatever the server sent.
    if (len > SFTP_PACKET_MAX)
        return nullptr;
    // Freed also when the transport ends the worker by an exception mid-packet.
    std::unique_ptr<SftpPacket, void (*)(SftpPacket *)> pkt(sftp_packet_alloc(), sftp_packet_free);
    pkt->data = mem_new_array<unsigned char>(len);
    pkt->capacity = pkt->length = len;
    if (!sftp_recv_bytes(pkt->data, len) || !sftp_packet_parse(pkt.get()))
        return nullptr;
    return pkt.release();
}

// Picks the lowest unused id and enters the request in the tree, still unregistered. Ids can
// therefore be reused as soon as a reply has been matched.
SftpRequest *sftp_alloc_request()
{
    if (!sftp_requests)
        sftp_requests = create234(sftp_reqfind);
    // The longest run at the start of the tree whose ids are 256 + position.
    int low = -1, high = count234(sftp_requests);
    // Ids are distinct and start at 256, so once one is out of step all later ones are too, which
    // allows a binary search. With 256, 257 and 259 in use, mid 1 matches and low becomes 1, mid 2
    // finds 259 instead of 258 and high becomes 2, and the new id is 1 + 1 + 256 = 258.
    while (high - low > 1) {
        int mid = (low + high) / 2;
        auto *r = static_cast<SftpRequest *>(index234(sftp_requests, mid));
        if (r->id == static_cast<uint32_t>(mid) + SFTP_FIRST_ID)
            low = mid;
        else
            high = mid;
    }
    SftpRequest *req = mem_new_array<SftpRequest>(1);
    *req = SftpRequest{.id = static_cast<uint32_t>(low + 1) + SFTP_FIRST_ID, .registered = false,
                       .userdata = nullptr};
    VT_ASSERT(add234(sftp_requests, req) == req);
    return req;
}

// Until this is called, sftp_match_reply treats a reply to the request as a mismatch.
void sftp_request_register(SftpRequest *req)
{
    req->registered = true;
}
void sftp_request_set_userdata(SftpRequest *req, void *userdata)
{
    req->userdata = userdata;
}
void *sftp_request_userdata(SftpRequest *req)
{
    return req->userdata;
}

// Finds the request a reply belongs to and removes it from the tree. The packet is not freed on
// any path, so after a null result it is still the caller's.
SftpRequest *sftp_match_reply(SftpPacket *pkt)
{
    if (!pkt) {
        sftp_set_error("did not receive a valid SFTP packet\n", -1);
        return nullptr;
    }
    // Moves src past the id, which is where the decoders start reading.
    uint32_t id = get_uint32(&pkt->src);
    if (get_err(&pkt->src)) {
        sftp_set_error("did not receive a valid SFTP packet\n", -1);
        return nullptr;
    }
    SftpRequest key = {.id = id, .registered = false, .userdata = nullptr};
    auto *req = sftp_requests ? static_cast<SftpRequest *>(find234(sftp_requests, &key, nullptr))
                              : nullptr;
    if (!req || !req->registered) {
        sftp_set_error("request ID mismatch\n", -1);
        return nullptr;
    }
    // Frees the id for reuse; the request's memory now belongs to the caller, and normally a
    // decoder frees it.
    del234(sftp_requests, req);
    return req;
}

void sftp_request_free(SftpRequest *req)
{
    if (sftp_requests)
        del234(sftp_requests, req);
    mem_free(req);
}

void sftp_requests_clear()
{
    if (!sftp_requests)
        return;
    // Frees the requests themselves; whatever userdata points to is left alone.
    while (void *req = delpos234(sftp_requests, 0))
        mem_free(req);
    destroy234(sftp_requests);
    sftp_requests = nullptr;
}

SftpRequest *sftp_req_open(const char *path, uint32_t pflags, const SftpAttrs *attrs)
{
    SftpRequest *req = sftp_alloc_request();
    SftpPacket *pkt = sftp_request_packet(SSH_FXP_OPEN, req);
    put_string_cstr(&pkt->sink, path);
    put_uint32(&pkt->sink, pflags);
    sftp_attrs_put(&pkt->sink, attrs ? attrs : &sftp_no_attrs);
    sftp_send_packet(pkt);
    return req;
}

// The handle's bytes are copied into the packet and sent before the handle is freed, so the order
// matters. The handle is gone whatever the server answers.
SftpRequest *sftp_req_close(SftpHandle *handle)
{
    SftpRequest *req = sftp_send_handle(SSH_FXP_CLOSE, handle);
    sftp_handle_free(handle);
    return req;
}

SftpRequest *sftp_req_opendir(const char *path)
{
    return sftp_send_path(SSH_FXP_OPENDIR, path);
}
SftpRequest *sftp_req_readdir(const SftpHandle *handle)
{
    return sftp_send_handle(SSH_FXP_READDIR, handle);
}
SftpRequest *sftp_req_remove(const char *path)
{
    return sftp_send_path(SSH_FXP_REMOVE, path);
}
SftpRequest *sftp_req_rmdir(const char *path)
{
    return sftp_send_path(SSH_FXP_RMDIR, path);
}
SftpRequest *sftp_req_realpath(const char *path)
{
    return sftp_send_path(SSH_FXP_REALPATH, path);
}
SftpRequest *sftp_req_stat(const char *path)
{
    return sftp_send_path(SSH_FXP_STAT, path);
}

SftpRequest *sftp_req_mkdir(const char *path, const SftpAttrs *attrs)
{
    SftpRequest *req = sftp_alloc_request();
    SftpPacket *pkt = sftp_request_packet(SSH_FXP_MKDIR, req);
    put_string_cstr(&pkt->sink, path);
    sftp_attrs_put(&pkt->sink, attrs ? attrs : &sftp_no_attrs);
    sftp_send_packet(pkt);
    return req;
}

SftpRequest *sftp_req_rename(const char *oldpath, const char *newpath)
{
    SftpRequest *req = sftp_alloc_request();
    SftpPacket *pkt = sftp_request_packet(SSH_FXP_RENAME, req);
    put_string_cstr(&pkt->sink, oldpath);
    put_string_cstr(&pkt->sink, newpath);
    sftp_send_packet(pkt);
    return req;
}

// Unlike open and mkdir, this has no default for attrs, which must not be null; the same holds for
// sftp_req_fsetstat.
SftpRequest *sftp_req_setstat(const char *path, const SftpAttrs *attrs)
{
    SftpRequest *req = sftp_alloc_request();
    SftpPacket *pkt = sftp_request_packet(SSH_FXP_SETSTAT, req);
    put_string_cstr(&pkt->sink, path);
    sftp_attrs_put(&pkt->sink, attrs);
    sftp_send_packet(pkt);
    return req;
}

SftpRequest *sftp_req_fsetstat(const SftpHandle *handle, const SftpAttrs *attrs)
{
    SftpRequest *req = sftp_alloc_request();
    SftpPacket *pkt = sftp_request_packet(SSH_FXP_FSETSTAT, req);
    put_string(&pkt->sink, handle->data, handle->len);
    sftp_attrs_put(&pkt->sink, attrs);
    sftp_send_packet(pkt);
    return req;
}

// Gives 1 for OK, 0 for end of file and -1 for anything else, including a malformed packet. The
// error state is set in every case, even for OK, and the packet stays with the caller.
int sftp_reply_status(SftpPacket *pkt)
{
    if (pkt->type != SSH_FXP_STATUS) {
        sftp_set_error("expected FXP_STATUS packet", -1);
        return -1;
    }
    uint32_t code = get_uint32(&pkt->src);
    if (get_err(&pkt->src)) {
        sftp_set_error("malformed FXP_STATUS packet", -1);
        return -1;
    }
    int status = static_cast<int>(code);
    // Codes beyond the table still keep their number in the status, only the text is generic.
    sftp_set_error(code < SFTP_STATUS_TEXTS ? sftp_status_texts[code] : "unknown error code", status);
    return code == SSH_FX_OK ? 1 : code == SSH_FX_EOF ? 0 : -1;
}

// End of file counts as failure here, since only a result of 1 passes.
bool sftp_reply_ok(SftpPacket *pkt, SftpRequest *req)
{
    bool ok = sftp_reply_status(pkt) == 1;
    sftp_free_both(pkt, req);
    return ok;
}

bool sftp_reply_close(SftpPacket *pkt, SftpRequest *req)
{
    return sftp_reply_ok(pkt, req);
}

// Any other packet type goes through sftp_reply_status for its error text. A status of OK also
// gives null, because a handle was due, and leaves "unexpected OK response".
SftpHandle *sftp_reply_handle(SftpPacket *pkt, SftpRequest *req)
{
    SftpHandle *handle = nullptr;
    if (pkt->type == SSH_FXP_HANDLE) {
        ptrlen h = get_string(&pkt->src);
        // Bytes left over after the handle make the packet malformed too.
        if (get_err(&pkt->src) || get_avail(&pkt->src)) {
            sftp_set_error("received malformed FXP_HANDLE", -1);
        } else {
            handle = mem_new_array<SftpHandle>(1);
            *handle = SftpHandle{.data = sftp_strdup(h), .len = h.len};
        }
    } else {
        sftp_reply_status(pkt);
    }
    sftp_free_both(pkt, req);
    return handle;
}

// Returns a list the caller frees with sftp_names_free, or null. End of a directory arrives as a
// status packet, so a null with sftp_last_status equal to SSH_FX_EOF is the normal end of a
// listing.
SftpNameList *sftp_reply_names(SftpPacket *pkt, SftpRequest *req)
{
    SftpNameList *list = nullptr;
    if (pkt->type == SSH_FXP_NAME) {
        uint32_t count = get_uint32(&pkt->src);
        // 12 bytes: two empty strings and empty attributes, the smallest entry.
        if (get_err(&pkt->src) || count > get_avail(&pkt->src) / 12) {
            sftp_set_error("malformed FXP_NAME packet", -1);
        } else {
            list = mem_new_array<SftpNameList>(1);
            list->count = 0;
            // The check above ties count to the bytes received, so a false count cannot force a
            // huge allocation: 24 bytes left allow at most 2 entries.
            list->names = mem_new_array<SftpName>(count);
            for (uint32_t i = 0; i < count; i++) {
                SftpName *n = &list->names[i];
                n->filename = sftp_strdup(get_string(&pkt->src));
                n->longname = sftp_strdup(get_string(&pkt->src));
                sftp_attrs_get(&pkt->src, &n->attrs);
                // Raised only after the entry is filled, so sftp_names_free touches no
                // uninitialised pointers.
                list->count++;
            }
            // One check after the loop covers all its reads, and leftover bytes are refused as
            // well.
            if (get_err(&pkt->src) || get_avail(&pkt->src)) {
                sftp_names_free(list);
                list = nullptr;
                sftp_set_error("malformed FXP_NAME packet", -1);
            }
        }
    } else {
        sftp_reply_status(pkt);
    }
    sftp_free_both(pkt, req);
    return list;
}

// Only the first string is used. The long name and attributes after it stay unread, so there is no
// check for leftover bytes.
char *sftp_reply_realpath(SftpPacket *pkt, SftpRequest *req)
{
    char *path = nullptr;
    if (pkt->type == SSH_FXP_NAME) {
        uint32_t count = get_uint32(&pkt->src);
        if (get_err(&pkt->src) || count != 1) {
            sftp_set_error("REALPATH did not return name count of 1\n", -1);
        } else {
            ptrlen name = get_string(&pkt->src);
            if (get_err(&pkt->src))
                sftp_set_error("REALPATH returned malformed FXP_NAME\n", -1);
            else
                path = sftp_strdup(name);
        }
    } else {
        sftp_reply_status(pkt);
    }
    sftp_free_both(pkt, req);
    return path;
}

// For an ATTRS packet the output is overwritten even when false is returned; for other types it is
// untouched.
bool sftp_reply_attrs(SftpPacket *pkt, SftpRequest *req, SftpAttrs *attrs)
{
    bool ok = false;
    if (pkt->type == SSH_FXP_ATTRS) {
        sftp_attrs_get(&pkt->src, attrs);
        if (get_err(&pkt->src) || get_avail(&pkt->src))
            sftp_set_error("malformed SSH_FXP_ATTRS packet", -1);
        else
            ok = true;
    } else {
        sftp_reply_status(pkt);
    }
    sftp_free_both(pkt, req);
    return ok;
}

// INIT and VERSION carry no request id, so the exchange uses neither the request tree nor
// sftp_match_reply. It must be the first traffic, as it takes the next packet to be the version.
bool sftp_init()
{
    SftpPacket *init = sftp_packet_new(SSH_FXP_INIT);
    put_uint32(&init->sink, SFTP_PROTO_VERSION);
    sftp_send_packet(init);

    SftpPacket *pkt = sftp_recv_packet();
    if (!pkt) {
        sftp_set_error("could not connect", -1);
        return false;
    }
    bool ok = false;
    if (pkt->type != SSH_FXP_VERSION) {
        sftp_set_error("did not receive FXP_VERSION", -1);
    } else {
        // A lower version than ours is accepted; only a higher one ends the session start.
        uint32_t version = get_uint32(&pkt->src);
        if (get_err(&pkt->src))
            sftp_set_error("malformed FXP_VERSION packet", -1);
        else if (version > SFTP_PROTO_VERSION)
            sftp_set_error("remote protocol is more advanced than we support", -1);
        else
            ok = true;  // extension pairs after the version are ignored
    }
    sftp_packet_free(pkt);
    return ok;
}

void sftp_handle_free(SftpHandle *handle)
{
    if (!handle)
        return;
    mem_free(handle->data);
    mem_free(handle);
}

// Copies the strings too, so the result outlives the list it came from. Free it with
// sftp_name_free.
SftpName *sftp_name_dup(const SftpName *name)
{
    SftpName *copy = mem_new_array<SftpName>(1);
    *copy = SftpName{.filename = sftp_strdup(ptrlen_of(name->filename)),
                     .longname = sftp_strdup(ptrlen_of(name->longname)),
                     .attrs = name->attrs};
    return copy;
}

void sftp_name_free(SftpName *name)
{
    mem_free(name->filename);
    mem_free(name->longname);
    mem_free(name);
}

// The entries lie inside one array, so their strings are freed here one by one; sftp_name_free
// would also try to free the entry itself.
void sftp_names_free(SftpNameList *names)
{
    if (!names)
        return;
    for (size_t i = 0; i < names->count; i++) {
        mem_free(names->names[i].filename);
        mem_free(names->names[i].longname);
    }
    mem_free(names->names);
    mem_free(names);
}

void sftp_attrs_put(ByteSink *bs, const SftpAttrs *attrs)
{
    // The extended bit is dropped because no pairs are written; leaving it set would make the
    // server look for them. The remaining flags decide which fields follow, in this fixed order.
    uint32_t flags = attrs->flags & ~SSH_FILEXFER_ATTR_EXTENDED;
    put_uint32(bs, flags);
    if (flags & SSH_FILEXFER_ATTR_SIZE)
        put_uint64(bs, attrs->size);
    if (flags & SSH_FILEXFER_ATTR_UIDGID) {
        put_uint32(bs, attrs->uid);
        put_uint32(bs, attrs->gid);
    }
    if (flags & SSH_FILEXFER_ATTR_PERMISSIONS)
        put_uint32(bs, attrs->permissions);
    if (flags & SSH_FILEXFER_ATTR_ACMODTIME) {
        put_uint32(bs, attrs->atime);
        put_uint32(bs, attrs->mtime);
    }
}

// Fields whose flag is absent come out as zero. Truncation shows only in the source's error state,
// which the caller must check. The extended bit stays in flags although its pairs are dropped.
void sftp_attrs_get(ByteSource *src, SftpAttrs *attrs)
{
    *attrs = SftpAttrs{};
    attrs->flags = get_uint32(src);
    if (attrs->flags & SSH_FILEXFER_ATTR_SIZE)
        attrs->size = get_uint64(src);
    if (attrs->flags & SSH_FILEXFER_ATTR_UIDGID) {
        attrs->uid = get_uint32(src);
        attrs->gid = get_uint32(src);
    }
    if (attrs->flags & SSH_FILEXFER_ATTR_PERMISSIONS)
        attrs->permissions = get_uint32(src);
    if (attrs->flags & SSH_FILEXFER_ATTR_ACMODTIME) {
        attrs->atime = get_uint32(src);
        attrs->mtime = get_uint32(src);
    }
    if (attrs->flags & SSH_FILEXFER_ATTR_EXTENDED) {
        uint32_t count = get_uint32(src);
        // The pairs are read and dropped; a truncated list stops at the end of the data.
        for (uint32_t i = 0; i < count && !get_err(src); i++) {
            get_string(src);
            get_string(src);
        }
    }
}
