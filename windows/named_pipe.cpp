/*
 * Connects to and listens on local named pipes, presenting both as sockets. The client opens the
 * pipe, waits while it is busy, and accepts it only if the current user owns it. The listener
 * keeps one pipe instance waiting for a client; when its event fires, accept_loop hands the
 * connected instance to the plug, makes a new one and waits again. Set-up failures still give the
 * caller a listener socket, with its error text set, so the caller must check that text and close
 * the socket in either case.
 */
#include <aclapi.h>

#include <cstring>

#include "proxy/network.h"
#include "utils/fatal.h"
#include "utils/handlewait.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "windows/handle_io.h"
#include "windows/winsys.h"

namespace {

using GetSecurityInfoFn = DWORD(WINAPI *)(HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID *,
                                          PSID *, PACL *, PACL *, PSECURITY_DESCRIPTOR *);
using EqualSidFn = BOOL(WINAPI *)(PSID, PSID);
GetSecurityInfoFn p_GetSecurityInfo;
EqualSidFn p_EqualSid;

// Looks the functions up once; a failed lookup is remembered as well, and the client then refuses
// to connect.
bool owner_functions()
{
    static bool tried;
    if (!tried) {
        tried = true;
        if (HMODULE advapi = load_system_dll("advapi32.dll")) {
            p_GetSecurityInfo = reinterpret_cast<GetSecurityInfoFn>(
                reinterpret_cast<void *>(GetProcAddress(advapi, "GetSecurityInfo")));
            p_EqualSid = reinterpret_cast<EqualSidFn>(
                reinterpret_cast<void *>(GetProcAddress(advapi, "EqualSid")));
        }
    }
    return p_GetSecurityInfo && p_EqualSid;
}

void check_pipe_name(const char *pipename)
{
    VT_ASSERT(strncmp(pipename, "\\\\.\\pipe\\", 9) == 0);
    VT_ASSERT(strchr(pipename + 9, '\\') == NULL);
}

struct NamedPipeListener {
    PSECURITY_DESCRIPTOR security_descriptor;
    PACL access_list;
    char *pipename;
    HANDLE pipehandle;
    OVERLAPPED connect_ov;
    HandleWait *callback_handle;
    Plug *plug;
    char *error;
    Socket sock;
};

// Each instance serves one client. The first asks for FILE_FLAG_FIRST_PIPE_INSTANCE, so creation
// fails when the name is already in use; later ones join the name this listener holds.
HANDLE create_instance(NamedPipeListener *ps, bool first)
{
    SECURITY_ATTRIBUTES sa = {};
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = ps->security_descriptor;
    sa.bInheritHandle = FALSE;
    return CreateNamedPipeA(ps->pipename,
                            PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                                (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                            PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, &sa);
}

Socket *named_pipe_accept(void *ctx, Plug *plug)
{
    HANDLE conn = static_cast<HANDLE>(ctx);
    return make_handle_socket(conn, conn, nullptr, nullptr, 0, plug, true);
}

// got_one says that a wait has just completed on the current instance, so the first pass skips
// ConnectNamedPipe. Returning means a connect is pending and connected_callback will continue;
// leaving the loop means listening has failed, which is logged.
void accept_loop(NamedPipeListener *ps, bool got_one)
{
    DWORD err = 0;
    while (true) {
        if (!got_one) {
            ResetEvent(ps->connect_ov.hEvent);
            if (ConnectNamedPipe(ps->pipehandle, &ps->connect_ov)) {
                err = 0;
            } else {
                err = GetLastError();
                if (err == ERROR_IO_PENDING)
                    return;
            }
            // ERROR_PIPE_CONNECTED is a success: the client arrived between the creation of the
            // instance and this call.
            if (err != 0 && err != ERROR_PIPE_CONNECTED)
                break;
        }
        got_one = false;

        HANDLE conn = ps->pipehandle;
        // The plug may take this handle over; with the field cleared, np_close cannot close it as
        // well.
        ps->pipehandle = INVALID_HANDLE_VALUE;
        // A true result means the plug declined the connection, so the handle is still ours to
        // close.
        if (plug_accepting(ps->plug, named_pipe_accept, conn))
            CloseHandle(conn);

        ps->pipehandle = create_instance(ps, false);
        if (ps->pipehandle == INVALID_HANDLE_VALUE) {
            err = GetLastError();
            break;
        }
    }

    SockAddr *addr = sk_namedpipe_addr(ps->pipename);
    char *msg = str_printf("Error while listening to named pipe: %s", windows_error_text(err));
    plug_log(ps->plug, &ps->sock, PLUG_LOG_FAILED, addr, 0, msg, static_cast<int>(err));
    mem_free(msg);
    sk_addr_free(addr);
}

void connected_callback(void *ctx)
{
    NamedPipeListener *ps = static_cast<NamedPipeListener *>(ctx);
    accept_loop(ps, true);
}

Plug *np_plug(Socket *s, Plug *p)
{
    NamedPipeListener *ps = VT_CONTAINER_OF(s, NamedPipeListener, sock);
    Plug *old = ps->plug;
    if (p)
        ps->plug = p;
    return old;
}

void np_close(Socket *s)
{
    NamedPipeListener *ps = VT_CONTAINER_OF(s, NamedPipeListener, sock);
    // The wait is removed before its event is closed, and the pending connect is cancelled before
    // the pipe goes.
    if (ps->callback_handle)
        delete_handle_wait(ps->callback_handle);
    if (ps->pipehandle != INVALID_HANDLE_VALUE) {
        CancelIo(ps->pipehandle);
        CloseHandle(ps->pipehandle);
    }
    if (ps->connect_ov.hEvent)
        CloseHandle(ps->connect_ov.hEvent);
    mem_free(ps->error);
    mem_free(ps->pipename);
    if (ps->security_descriptor)
        LocalFree(ps->security_descriptor);
    if (ps->access_list)
        LocalFree(ps->access_list);
    mem_free(ps);
}

const char *np_socket_error(Socket *s)
{
    return VT_CONTAINER_OF(s, NamedPipeListener, sock)->error;
}

SocketEndpointInfo *np_endpoint_info(Socket *, bool)
{
    return nullptr;
}

// A listener carries no data, so the operations left null must not be called on it.
const SocketVtable NamedPipeListener_sockvt = {
    np_plug, np_close, nullptr, nullptr, nullptr, nullptr, np_socket_error, np_endpoint_info,
};

}  // namespace

HANDLE connect_to_named_pipe(const char *pipename, char **err)
{
    check_pipe_name(pipename);
    HANDLE h;
    while (true) {
        h = CreateFileA(pipename, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED, nullptr);
        if (h != INVALID_HANDLE_VALUE)
            break;
        DWORD e = GetLastError();
        if (e == ERROR_PIPE_BUSY) {
            // All instances are taken. After the wait another client may still get in first, so
            // the open is tried again from the top.
            if (!WaitNamedPipeA(pipename, NMPWAIT_USE_DEFAULT_WAIT)) {
                *err = str_printf("Error waiting for named pipe '%s': %s", pipename,
                                  windows_error_text(GetLastError()));
                return INVALID_HANDLE_VALUE;
            }
            continue;
        }
        *err = str_printf("Unable to open named pipe '%s': %s", pipename, windows_error_text(e));
        return INVALID_HANDLE_VALUE;
    }

    PSID us = user_sid_get();
    if (!us) {
        DWORD e = GetLastError();
        CloseHandle(h);
        *err = str_printf("Unable to get user SID: %s", windows_error_text(e));
        return INVALID_HANDLE_VALUE;
    }
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // Without the functions the check cannot be made, and that counts as a failure rather than a
    // pass.
    DWORD r = owner_functions()
                  ? p_GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                      nullptr, nullptr, nullptr, &sd)
                  : ERROR_PROC_NOT_FOUND;
    if (r != ERROR_SUCCESS) {
        CloseHandle(h);
        *err = str_printf("Unable to get named pipe security information: %s", windows_error_text(r));
        return INVALID_HANDLE_VALUE;
    }
    // owner points into sd, so sd is freed after the comparison.
    if (!owner || !p_EqualSid(owner, us)) {
        CloseHandle(h);
        LocalFree(sd);
        *err = str_printf("Owner of named pipe '%s' is not us", pipename);
        return INVALID_HANDLE_VALUE;
    }
    LocalFree(sd);
    return h;
}

Socket *new_named_pipe_client(const char *pipename, Plug *plug)
{
    char *err = nullptr;
    HANDLE h = connect_to_named_pipe(pipename, &err);
    if (h == INVALID_HANDLE_VALUE)
        return new_error_socket_consume_string(plug, err);
    return make_handle_socket(h, h, nullptr, nullptr, 0, plug, true);
}

Socket *new_named_pipe_listener(const char *pipename, Plug *plug)
{
    check_pipe_name(pipename);
    NamedPipeListener *ps = mem_new_array<NamedPipeListener>(1);
    std::memset(ps, 0, sizeof *ps);
    ps->sock.vt = &NamedPipeListener_sockvt;
    ps->plug = plug;
    ps->pipename = str_dup(pipename);
    // Zero is not the empty value for this field: np_close tests for INVALID_HANDLE_VALUE, also
    // after an early return below.
    ps->pipehandle = INVALID_HANDLE_VALUE;

    if (!private_security_descriptor_make(GENERIC_READ | GENERIC_WRITE, &ps->security_descriptor,
                                          &ps->access_list, &ps->error))
        return &ps->sock;

    ps->pipehandle = create_instance(ps, true);
    if (ps->pipehandle == INVALID_HANDLE_VALUE) {
        ps->error = str_printf("unable to create named pipe '%s': %s", pipename,
                               windows_error_text(GetLastError()));
        return &ps->sock;
    }
    // Manual reset: it stays signalled until accept_loop resets it before the next connect.
    ps->connect_ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ps->callback_handle = add_handle_wait(ps->connect_ov.hEvent, connected_callback, ps);
    accept_loop(ps, false);
    return &ps->sock;
}
