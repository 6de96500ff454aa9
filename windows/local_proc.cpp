/*
 * Runs a local command with its three standard streams on pipes and presents the result as a
 * socket, and reports a process's exit through the handle-wait system. The starter makes the
 * pipes, launches the command and hands our ends to a deferred handle socket; when asked, it also
 * wraps the process handle in a watcher. The watcher owns that handle from then on and reports the
 * exit at most once.
 */
#include <cstring>
#include <initializer_list>

#include "proxy/network.h"
#include "utils/handlewait.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "windows/handle_io.h"
#include "windows/winsys.h"

struct ProcessWatcher {
    HANDLE process;
    HandleWait *wait;
    ProcessWatcherFn callback;
    void *ctx;
};

namespace {

void watcher_fired(void *vctx)
{
    ProcessWatcher *pw = static_cast<ProcessWatcher *>(vctx);
    DWORD code;
    if (!GetExitCodeProcess(pw->process, &code))
        return;
    // The wait refers to the process handle, so it goes before the handle is closed. Clearing both
    // fields keeps process_watcher_free from releasing them again.
    delete_handle_wait(pw->wait);
    pw->wait = nullptr;
    CloseHandle(pw->process);
    pw->process = INVALID_HANDLE_VALUE;
    // The callback comes last, and pw is not touched after it.
    if (pw->callback)
        pw->callback(pw->ctx, 0, code);
}

}  // namespace

ProcessWatcher *process_watcher_new(HANDLE process)
{
    ProcessWatcher *pw = mem_new_array<ProcessWatcher>(1);
    pw->process = process;
    pw->callback = nullptr;
    pw->ctx = nullptr;
    pw->wait = add_handle_wait(process, watcher_fired, pw);
    return pw;
}

// An exit noticed while no callback is set is not replayed to one set later.
void process_watcher_set_callback(ProcessWatcher *pw, ProcessWatcherFn fn, void *ctx)
{
    pw->callback = fn;
    pw->ctx = ctx;
}

void process_watcher_free(ProcessWatcher *pw)
{
    if (pw->wait)
        delete_handle_wait(pw->wait);
    if (pw->process != INVALID_HANDLE_VALUE)
        CloseHandle(pw->process);
    mem_free(pw);
}

char *start_piped_process(Socket *deferred, const char *cmd, ProcessWatcher **watcher)
{
    SECURITY_ATTRIBUTES sa = {};
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = nullptr;
    sa.bInheritHandle = TRUE;

    HANDLE out_r = nullptr, out_w = nullptr, in_r = nullptr, in_w = nullptr, err_r = nullptr,
           err_w = nullptr;
    auto close_all = [&] {
        for (HANDLE h : {out_r, out_w, in_r, in_w, err_r, err_w})
            if (h)
                CloseHandle(h);
    };
    if (!CreatePipe(&out_r, &out_w, &sa, 0) || !CreatePipe(&in_r, &in_w, &sa, 0) ||
        !CreatePipe(&err_r, &err_w, &sa, 0)) {
        DWORD e = GetLastError();
        close_all();
        return str_printf("Unable to create pipes for proxy command: %s", windows_error_text(e));
    }
    // The child must not inherit our ends: a copy of in_w in the child would keep its own stdin
    // from ever reaching end of file.
    SetHandleInformation(in_w, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_r;
    si.hStdOutput = out_w;
    si.hStdError = err_w;
    PROCESS_INFORMATION pi = {};
    char *cmdline = str_dup(cmd);
    BOOL started = CreateProcessA(nullptr, cmdline, nullptr, nullptr, TRUE,
                                  CREATE_NO_WINDOW | NORMAL_PRIORITY_CLASS, nullptr, nullptr, &si,
                                  &pi);
    // Read before the buffer is wiped, since later calls may change the last error.
    DWORD start_error = started ? 0 : GetLastError();
    str_wipe_free(cmdline);
    // A process that did not start has no handles and no exit to wait for: report the reason.
    if (!started) {
        close_all();
        return str_printf("Unable to start local command: %s", windows_error_text(start_error));
    }

    CloseHandle(pi.hThread);
    if (watcher)
        *watcher = process_watcher_new(pi.hProcess);
    else
        CloseHandle(pi.hProcess);
    // The child holds its own copies now. With ours left open, out_r and err_r would never report
    // end of file after the child exits.
    CloseHandle(in_r);
    CloseHandle(out_w);
    CloseHandle(err_w);
    setup_handle_socket(deferred, in_w, out_r, err_r, false);
    return nullptr;
}

Socket *platform_start_subprocess(const char *cmd, Plug *plug, const char *stderr_prefix,
                                  ProcessWatcher **watcher)
{
    SockAddr *addr = sk_nonamelookup("<local command>");
    Socket *s = make_deferred_handle_socket(null_deferred_opener(), addr, 0, plug);
    char *err = start_piped_process(s, cmd, watcher);
    if (!err) {
        handle_socket_set_psb_prefix(s, stderr_prefix);
        return s;
    }
    sk_close(s);
    Socket *es = new_error_socket_fmt(plug, "%s", err);
    mem_free(err);
    return es;
}
