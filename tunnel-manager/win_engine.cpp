// The hop engine over Win32: each tool is created suspended, put into the kill-on-close job
// object and then resumed, so that even a tool that ends at once cannot escape the job; a
// reader thread per tool owns the output pipe's read end and a duplicate of the process
// handle, and posts the output and the exit code to the window.
#include "tunnel-manager/win_engine.h"

#include <string>

// The engine's hold on one tool. win_tool_start makes it and win_tool_terminate closes both
// handles and frees it; the reader thread has its own process handle, so it can outlive this
// struct.
struct ToolProcess {
    HANDLE process;
    HANDLE input;  // the write end of the tool's standard input
};

namespace {

constexpr DWORD READ_BLOCK = 4096;

struct WinSide {
    HWND window;
    HANDLE job;  // null when it could not be made
};

// Owned by the reader thread once that thread exists: it closes both handles and deletes the
// struct. The hop and generation are copied unchanged into each chunk and into the exit notice.
struct ReaderParam {
    HANDLE pipe;
    HANDLE process;
    HWND window;
    int hop;
    uint32_t generation;
};

// Runs until the pipe reports its end, which needs every write end to be closed. The exit code is
// posted only after the pipe is drained, so the notice follows the tool's last output in the
// window's queue.
DWORD WINAPI hop_reader_thread(void *arg)
{
    ReaderParam *p = static_cast<ReaderParam *>(arg);
    char buf[READ_BLOCK];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(p->pipe, buf, READ_BLOCK, &n, nullptr) || n == 0)
            break;
        // Out of memory loses this chunk only.
        OutputChunk *c = output_chunk_new(p->hop, p->generation, buf, n);
        // A successful post hands the chunk to win_engine_dispatch; only a failed one leaves it to
        // be freed here.
        if (c && !PostMessageW(p->window, WM_TUNNEL_OUTPUT, 0, reinterpret_cast<LPARAM>(c)))
            output_chunk_free(c);
    }
    CloseHandle(p->pipe);
    // A tool can close its output and go on running. Without the wait, the exit code read below
    // could be the "still active" value.
    WaitForSingleObject(p->process, INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(p->process, &code))
        code = 0;
    CloseHandle(p->process);
    ExitNotice *x = exit_notice_new(p->hop, p->generation, code);
    if (x && !PostMessageW(p->window, WM_TUNNEL_EXIT, 0, reinterpret_cast<LPARAM>(x)))
        exit_notice_free(x);
    delete p;
    return 0;
}

// Returns null on failure, and the tools then run without a job. The handle is not inheritable, so
// no tool keeps the job alive after win_release closes it.
HANDLE kill_on_close_job()
{
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job)
        return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof(info))) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

WinSide *side(void *ctx)
{
    return static_cast<WinSide *>(ctx);
}

uint64_t win_now_ms(void *)
{
    return GetTickCount64();
}

void win_timer_set(void *ctx, unsigned id, unsigned ms)
{
    // With no callback given, the timer arrives as WM_TIMER in the window procedure and goes from
    // there to win_engine_dispatch. Setting an id that is already running restarts it with the new
    // interval.
    SetTimer(side(ctx)->window, id, ms, nullptr);
}

void win_timer_kill(void *ctx, unsigned id)
{
    KillTimer(side(ctx)->window, id);
}

// Takes over the pipe on every path, while the process handle stays with the caller. The duplicate
// carries just the rights to wait and to query the exit code.
void start_reader(WinSide *s, HANDLE pipe, HANDLE process, int hop, uint32_t generation)
{
    HANDLE dup = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &dup,
                         SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0)) {
        CloseHandle(pipe);
        return;
    }
    ReaderParam *p = new ReaderParam{pipe, dup, s->window, hop, generation};
    HANDLE thread = CreateThread(nullptr, 0, hop_reader_thread, p, 0, nullptr);
    if (thread) {
        // This gives up the handle only; the thread runs on and cleans up after itself.
        CloseHandle(thread);
        return;
    }
    CloseHandle(dup);
    CloseHandle(pipe);
    delete p;
}

ToolStartStatus win_tool_start(void *ctx, const char16_t *tool, const char16_t *command_line,
                               int hop, uint32_t generation, ToolProcess **process,
                               unsigned long *error)
{
    WinSide *s = side(ctx);
    // Makes both ends of each pipe inheritable; the engine's two ends are taken out again below.
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE out_read, out_write, in_read, in_write;
    if (!CreatePipe(&out_read, &out_write, &sa, 0)) {
        *error = GetLastError();
        return ToolStartStatus::PipeFailed;
    }
    if (!CreatePipe(&in_read, &in_write, &sa, 0)) {
        *error = GetLastError();
        CloseHandle(out_read);
        CloseHandle(out_write);
        return ToolStartStatus::PipeFailed;
    }
    // Tools started later must not hold the engine's ends open.
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    // If the tool inherited this end too, closing the engine's handle would never give the tool an
    // end of input.
    SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_read;
    si.hStdOutput = out_write;
    si.hStdError = out_write;
    // CreateProcessW may write into the command line, so it gets a buffer of its own instead of
    // the caller's text.
    std::wstring line(reinterpret_cast<const wchar_t *>(command_line));
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessW(reinterpret_cast<const wchar_t *>(tool), line.data(), nullptr,
                             nullptr, TRUE,
                             CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS | CREATE_SUSPENDED,
                             nullptr, nullptr, &si, &pi);
    // Saved at once, because the CloseHandle calls below could overwrite the error.
    DWORD e = GetLastError();
    CloseHandle(in_read);
    // The tool has its own copy by now. Keeping this one open would stop the reader from ever
    // seeing the end of the pipe.
    CloseHandle(out_write);
    if (!ok) {
        CloseHandle(out_read);
        CloseHandle(in_write);
        *error = e;
        return ToolStartStatus::CreateFailed;
    }
    if (s->job)
        AssignProcessToJobObject(s->job, pi.hProcess);
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    *process = new ToolProcess{pi.hProcess, in_write};
    start_reader(s, out_read, pi.hProcess, hop, generation);
    return ToolStartStatus::Ok;
}

// Frees the engine's side only. The reader thread still sees the pipe end and posts the exit
// notice, with code 1 if the tool was running until now.
void win_tool_terminate(void *, ToolProcess *p)
{
    TerminateProcess(p->process, 1);
    CloseHandle(p->process);
    CloseHandle(p->input);
    delete p;
}

// True only when all bytes went into the pipe. The call can block while the pipe is full and the
// tool does not read.
bool win_tool_write(void *, ToolProcess *p, const char *bytes, size_t count)
{
    DWORD written = 0;
    return WriteFile(p->input, bytes, static_cast<DWORD>(count), &written, nullptr) &&
           written == count;
}

void win_release(void *ctx)
{
    WinSide *s = side(ctx);
    // Kills every tool still in the job.
    if (s->job)
        CloseHandle(s->job);
    delete s;
}

const TunnelPlatformOps WIN_PLATFORM = {
    .now_ms = win_now_ms,
    .timer_set = win_timer_set,
    .timer_kill = win_timer_kill,
    .tool_start = win_tool_start,
    .tool_terminate = win_tool_terminate,
    .tool_write = win_tool_write,
    .release = win_release,
};

}  // namespace

TunnelEngine *win_engine_init(HWND window, const TunnelWindowOps *ops, void *window_ctx)
{
    WinSide *s = new WinSide{window, kill_on_close_job()};
    return engine_init(&WIN_PLATFORM, s, ops, window_ctx);
}

// Takes ownership of the lParam object. With a null engine, late messages are still consumed and
// their objects freed. Timer ids outside the engine's range return false, so the window can handle
// its own; the prompt ids run from TIMER_PROMPT_FIRST up to, but not including, TIMER_PROMPT_FIRST
// + TUNNEL_MAX_HOPS.
bool win_engine_dispatch(TunnelEngine *e, UINT msg, WPARAM wparam, LPARAM lparam)
{
    switch (msg) {
    case WM_TUNNEL_OUTPUT:
        if (e)
            hop_on_output(e, reinterpret_cast<OutputChunk *>(lparam));
        else
            output_chunk_free(reinterpret_cast<OutputChunk *>(lparam));
        return true;
    case WM_TUNNEL_EXIT:
        if (e)
            hop_on_exit(e, reinterpret_cast<ExitNotice *>(lparam));
        else
            exit_notice_free(reinterpret_cast<ExitNotice *>(lparam));
        return true;
    case WM_TIMER:
        if (wparam != TIMER_TUNNEL &&
            (wparam < TIMER_PROMPT_FIRST || wparam >= TIMER_PROMPT_FIRST + TUNNEL_MAX_HOPS))
            return false;
        if (e)
            engine_on_timer(e, static_cast<unsigned>(wparam));
        return true;
    }
    return false;
}
