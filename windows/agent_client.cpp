// The agent client's transports: the agent's named pipe (synchronous, or read by a handle-input
// thread), and its window, which takes requests through a shared block named in WM_COPYDATA.
#include "ssh/agent.h"

#include <cstring>

#include "proxy/network.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"
#include "windows/agent_win.h"
#include "windows/handle_io.h"
#include "windows/winsys.h"

// One asynchronous pipe query in flight, from pipe_query until pipe_reply_ready or
// agent_query_cancel hands it to pending_end, which frees it. reply gathers partial reads and
// turns null once its buffer has passed to the callback.
struct AgentPendingQuery {
    HandleIO *reader;
    HANDLE pipe;
    strbuf *reply;  // secret
    AgentQueryCallback callback;
    void *ctx;
};

namespace {

constexpr ULONG_PTR AGENT_COPYDATA_ID = 0x804E50BA;
constexpr DWORD AGENT_READ_BLOCK = 1024;

// Goes from the window to its process, opens that process's token and compares the token's user
// SID with our own. A failure at any step counts as not ours.
bool window_owner_is_us(HWND hwnd)
{
    DWORD pid = 0;
    if (!GetWindowThreadProcessId(hwnd, &pid) || !pid)
        return false;
    PSID us = user_sid_get();
    if (!us)
        return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return false;
    bool ours = false;
    HANDLE token;
    if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
        DWORD size = 0;
        // This first call has no buffer and serves only to learn the size, since a TOKEN_USER is
        // followed by a SID of variable length.
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        if (size) {
            TOKEN_USER *user = static_cast<TOKEN_USER *>(mem_alloc(size, 1));
            if (GetTokenInformation(token, TokenUser, user, size, &size))
                ours = EqualSid(user->User.Sid, us) != FALSE;
            mem_free(user);
        }
        CloseHandle(token);
    }
    CloseHandle(process);
    return ours;
}

AgentWindowOwnerCheck owner_check = window_owner_is_us;

HWND agent_window()
{
    return FindWindowA("Mavrent", "Mavrent");
}

// One overlapped transfer on the pipe, waited for; false on failure.
bool pipe_io(HANDLE pipe, bool write, void *buf, DWORD len, DWORD *done)
{
    // The event and the OVERLAPPED live in this frame, so a pending transfer has to be waited out
    // before returning; ERROR_IO_PENDING means started, not failed.
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ov.hEvent)
        return false;
    BOOL ok = write ? WriteFile(pipe, buf, len, done, &ov) : ReadFile(pipe, buf, len, done, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING)
        ok = GetOverlappedResult(pipe, &ov, done, TRUE);
    CloseHandle(ov.hEvent);
    return ok != FALSE;
}

// Sends in chunks of at most 64 KiB and advances by what the pipe took: 150000 bytes go as 65536,
// 65536 and 18928 when each write completes in full. A write of nothing counts as failure, or the
// loop would never end.
bool pipe_write_all(HANDLE pipe, const unsigned char *data, size_t len)
{
    while (len > 0) {
        DWORD chunk = len > 0x10000 ? 0x10000 : static_cast<DWORD>(len), done = 0;
        if (!pipe_io(pipe, true, const_cast<unsigned char *>(data), chunk, &done) || done == 0)
            return false;
        data += done;
        len -= done;
    }
    return true;
}

// Blocks until agent_reply_gather reports a whole message. End of pipe, a read error or an
// overlong reply gives null; otherwise the caller owns the buffer. Both exits wipe the stack
// block, as it held reply bytes.
strbuf *pipe_read_reply(HANDLE pipe)
{
    strbuf *reply = strbuf_new_secret();
    unsigned char block[AGENT_READ_BLOCK];
    while (true) {
        DWORD got = 0;
        if (!pipe_io(pipe, false, block, sizeof block, &got) || got == 0)
            break;
        size_t used;
        AgentReplyState st = agent_reply_gather(reply, block, got, &used);
        if (st == AGENT_REPLY_DONE) {
            mem_wipe(block, sizeof block);
            return reply;
        }
        if (st == AGENT_REPLY_TOO_LONG)
            break;
    }
    mem_wipe(block, sizeof block);
    strbuf_free(reply);
    return nullptr;
}

// Shared end of a completed and a cancelled query. The reader is released while the pipe handle is
// still open, then outstanding I/O is cancelled before the close. q is gone afterwards.
void pending_end(AgentPendingQuery *q)
{
    handle_free(q->reader);
    CancelIoEx(q->pipe, nullptr);
    CloseHandle(q->pipe);
    if (q->reply)
        strbuf_free(q->reply);
    mem_free(q);
}

// Called with each piece read. It returns early while the message is incomplete; a full reply, an
// error, the end of input (len 0) or an overlong reply ends the query, and all but the first give
// the callback null.
size_t pipe_reply_ready(HandleIO *h, const void *data, size_t len, int err)
{
    AgentPendingQuery *q = static_cast<AgentPendingQuery *>(handle_get_privdata(h));
    strbuf *result = nullptr;
    if (!err && len > 0) {
        size_t used;
        AgentReplyState st = agent_reply_gather(q->reply, data, len, &used);
        if (st == AGENT_REPLY_MORE)
            return 0;
        if (st == AGENT_REPLY_DONE) {
            result = q->reply;
            q->reply = nullptr;
        }
    }
    // Copied out because pending_end frees q. The callback runs last, when the query no longer
    // exists, so it must not cancel it.
    AgentQueryCallback callback = q->callback;
    void *ctx = q->ctx;
    pending_end(q);
    callback(ctx, result);
    return 0;
}

// The pipe query: true when it gave an answer or a pending query; false to try the window.
bool pipe_query(strbuf *request, strbuf **reply, AgentQueryCallback callback, void *ctx,
                AgentPendingQuery **pending)
{
    char *name = agent_pipe_name();
    char *err = nullptr;
    HANDLE pipe = connect_to_named_pipe(name, &err);
    mem_free(name);
    mem_free(err);
    if (pipe == INVALID_HANDLE_VALUE)
        return false;
    if (!pipe_write_all(pipe, request->u, request->len)) {
        CloseHandle(pipe);
        return false;
    }
    if (callback) {
        AgentPendingQuery *q = mem_new_array<AgentPendingQuery>(1);
        q->pipe = pipe;
        q->reply = strbuf_new_secret();
        q->callback = callback;
        q->ctx = ctx;
        q->reader = handle_input_new(pipe, pipe_reply_ready, q, HIO_OVERLAPPED);
        *pending = q;
        return true;
    }
    *reply = pipe_read_reply(pipe);
    CloseHandle(pipe);
    return *reply != nullptr;
}

strbuf *window_query(strbuf *request)
{
    // The request is copied into a block created with AGENT_MAX_MSGLEN bytes, so a longer one has
    // to be refused first.
    if (request->len > AGENT_MAX_MSGLEN)
        return nullptr;
    HWND hwnd = agent_window();
    if (!hwnd || !owner_check(hwnd))
        return nullptr;

    // The block is owned by the user; its access list is the user's default one.
    SECURITY_DESCRIPTOR sd;
    SECURITY_ATTRIBUTES sa = {};
    SECURITY_ATTRIBUTES *psa = nullptr;
    if (security_api_load() && user_sid_get() &&
        InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) &&
        SetSecurityDescriptorOwner(&sd, user_sid_get(), FALSE)) {
        sa.nLength = sizeof sa;
        sa.bInheritHandle = TRUE;
        sa.lpSecurityDescriptor = &sd;
        psa = &sa;
    }

    char *mapname = str_printf("MavrentRequest%08x", static_cast<unsigned>(GetCurrentThreadId()));
    strbuf *reply = nullptr;
    HANDLE map = CreateFileMappingA(INVALID_HANDLE_VALUE, psa, PAGE_READWRITE, 0,
                                    static_cast<DWORD>(AGENT_MAX_MSGLEN), mapname);
    if (map) {
        auto *block = static_cast<unsigned char *>(MapViewOfFile(map, FILE_MAP_WRITE, 0, 0, 0));
        if (block) {
            std::memcpy(block, request->u, request->len);
            COPYDATASTRUCT cds;
            cds.dwData = AGENT_COPYDATA_ID;
            cds.cbData = static_cast<DWORD>(strlen(mapname) + 1);
            cds.lpData = mapname;
            // SendMessageA returns only after the window has handled the message, so the reply,
            // written over the request in the same block, can be read straight away.
            LRESULT id = SendMessageA(hwnd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds));
            if (id > 0) {
                if (size_t size = agent_block_reply_size(block)) {
                    reply = strbuf_new_secret();
                    put_data(reply, block, size);
                }
            }
            mem_wipe(block, AGENT_MAX_MSGLEN);
            UnmapViewOfFile(block);
        }
        CloseHandle(map);
    }
    mem_free(mapname);
    return reply;
}

}  // namespace

void agent_set_window_owner_check(AgentWindowOwnerCheck check)
{
    owner_check = check ? check : window_owner_is_us;
}

bool agent_exists()
{
    char *name = agent_pipe_name();
    WIN32_FIND_DATAA fd;
    HANDLE found = FindFirstFileA(name, &fd);
    bool pipe = found != INVALID_HANDLE_VALUE;
    if (pipe) {
        FindClose(found);
    } else if (GetLastError() == ERROR_BAD_DEV_TYPE) {
        // Where pipes cannot be searched for (Wine), a pipe that is there is free or busy.
        pipe = WaitNamedPipeA(name, 1) || GetLastError() == ERROR_SEM_TIMEOUT;
    }
    mem_free(name);
    return pipe || agent_window() != nullptr;
}

// Tries the pipe, then the window. A non-null result means the callback will deliver the answer
// unless the query is cancelled; null means the query is over and *reply holds the answer, or null
// on failure. The window path is synchronous, so the callback is not called there even when one
// was given.
AgentPendingQuery *agent_query(strbuf *request, strbuf **reply, AgentQueryCallback callback,
                               void *ctx)
{
    strbuf_finish_length_prefix(request);
    *reply = nullptr;
    AgentPendingQuery *pending = nullptr;
    if (pipe_query(request, reply, callback, ctx, &pending))
        return pending;
    *reply = window_query(request);
    return nullptr;
}

void agent_query_cancel(AgentPendingQuery *q)
{
    pending_end(q);
}

Socket *agent_stream_connect(Plug *plug)
{
    char *name = agent_pipe_name();
    Socket *s = new_named_pipe_client(name, plug);
    mem_free(name);
    return s;
}
