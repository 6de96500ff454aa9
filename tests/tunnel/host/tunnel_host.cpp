// A small host of the hop engine for the Windows tests and benchmarks: a hidden window runs a
// tunnel file's hops, the log, balloons, status changes and dialogs go to a log file, and the
// dialogs are answered from a script, one line a dialog:
//   answer TEXT      OK with the text, "remember" left on
//   forget TEXT      OK with the text, "remember" switched off
//   accept | once | cancel   the host-key or yes/no dialog; "cancel" also cancels a prompt
// A dialog with the script used up is cancelled. Each dialog keeps the message loop running for
// a while, as a modal dialog does.
// Usage: tunnel_host FILE.vtunnel LOG.txt [DIALOGS.txt]
// The reference of the chain-start benchmark, the tool started directly with its standard
// handles on pipes: tunnel_host -spawn TOOL ARGS prints "start MS" (the tick before the start),
// waits for the tool's first output and ends it.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <deque>
#include <string>

#include "tunnel-manager/tunnel_engine.h"
#include "tunnel-manager/tunnel_model.h"
#include "tunnel-manager/tunnel_text.h"
#include "tunnel-manager/win_engine.h"

namespace {

constexpr DWORD DIALOG_MS = 100;

struct Host {
    HANDLE log = INVALID_HANDLE_VALUE;
    std::deque<std::string> script;
    TunnelEngine *engine = nullptr;
    std::u16string status[TUNNEL_MAX_HOPS];
    std::u16string tunnel;
};

Host host;

std::string u8(const char16_t *s)
{
    return wide_to_utf8(s ? s : u"");
}

void record(const std::string &what)
{
    std::string line = std::to_string(GetTickCount64()) + " " + what + "\r\n";
    DWORD n;
    WriteFile(host.log, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
}

// What a modal dialog does while it is open: the window's messages go on.
void pump_for(DWORD ms)
{
    ULONGLONG end = GetTickCount64() + ms;
    for (ULONGLONG now = GetTickCount64(); now < end; now = GetTickCount64()) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(end - now), QS_ALLINPUT);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
}

std::string next_step()
{
    if (host.script.empty())
        return "cancel";
    std::string s = host.script.front();
    host.script.pop_front();
    return s;
}

void log_add(void *, int hop, TunnelLogLevel level, const char16_t *text)
{
    record("log " + std::to_string(hop) + " " + std::to_string(level) + " " + u8(text));
}

void tray_balloon(void *, bool warning, const char16_t *text)
{
    record(std::string("balloon ") + (warning ? "warning " : "info ") + u8(text));
}

void window_refresh(void *)
{
    if (!host.engine)
        return;
    for (int i = 0; i < TUNNEL_MAX_HOPS; i++) {
        std::u16string s = hop_status_text(host.engine, i);
        if (s != host.status[i]) {
            host.status[i] = s;
            record("status " + std::to_string(i) + " " + u8(s.c_str()));
        }
    }
    int up = 0, count = 0;
    std::u16string s = tunnel_state_text(tunnel_state(host.engine, &up, &count));
    s += u" " + text_number(up) + u"/" + text_number(count);
    if (s != host.tunnel) {
        host.tunnel = s;
        record("tunnel " + u8(s.c_str()));
    }
}

void window_show(void *) {}

bool prompt_dialog(void *, const char16_t *label, const char16_t *prompt, bool echo,
                   char16_t *answer, size_t size, bool *remember)
{
    record("dialog prompt " + u8(label) + "|" + u8(prompt) + "|echo=" + (echo ? "1" : "0"));
    pump_for(DIALOG_MS);
    std::string step = next_step();
    size_t sp = step.find(' ');
    std::string verb = step.substr(0, sp);
    if (verb != "answer" && verb != "forget")
        return false;
    std::u16string text = utf8_to_wide(step.data() + sp + 1, step.size() - sp - 1);
    text_copy(answer, text, size);
    *remember = verb == "answer";
    return true;
}

HostkeyChoice hostkey_dialog(void *, const char16_t *label, const char16_t *text,
                             const char16_t *prompt, bool hostkey)
{
    record("dialog " + std::string(hostkey ? "hostkey " : "yesno ") + u8(label) + "|" + u8(prompt) +
           "|" + std::to_string(text_len(text)));
    pump_for(DIALOG_MS);
    std::string step = next_step();
    return step == "accept" ? HostkeyChoice::Accept
           : step == "once" ? HostkeyChoice::Once
                            : HostkeyChoice::Cancel;
}

const TunnelWindowOps WINDOW = {
    .log_add = log_add,
    .tray_balloon = tray_balloon,
    .window_refresh = window_refresh,
    .window_show = window_show,
    .prompt_dialog = prompt_dialog,
    .hostkey_dialog = hostkey_dialog,
};

LRESULT CALLBACK window_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    if (win_engine_dispatch(host.engine, msg, wp, lp))
        return 0;
    if (msg == WM_DESTROY) {
        engine_shutdown(host.engine);
        host.engine = nullptr;
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(w, msg, wp, lp);
}

void read_script(const wchar_t *path)
{
    FILE *f = _wfopen(path, L"rb");
    if (!f)
        return;
    char line[1024];
    while (std::fgets(line, sizeof(line), f)) {
        std::string s = line;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        if (!s.empty())
            host.script.push_back(s);
    }
    std::fclose(f);
}

int spawn(const wchar_t *tool, const wchar_t *args)
{
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE out_read, out_write, in_read, in_write;
    if (!CreatePipe(&out_read, &out_write, &sa, 0) || !CreatePipe(&in_read, &in_write, &sa, 0))
        return 3;
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_read;
    si.hStdOutput = out_write;
    si.hStdError = out_write;
    std::wstring line = L"\"" + std::wstring(tool) + L"\" " + args;
    PROCESS_INFORMATION pi{};
    ULONGLONG start = GetTickCount64();
    if (!CreateProcessW(tool, line.data(), nullptr, nullptr, TRUE,
                        CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS, nullptr, nullptr, &si, &pi))
        return 3;
    CloseHandle(in_read);
    CloseHandle(out_write);
    char c;
    DWORD n = 0;
    ReadFile(out_read, &c, 1, &n, nullptr);
    std::printf("start %llu\n", static_cast<unsigned long long>(start));
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 5000);
    return 0;
}

}  // namespace

int main()
{
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argc >= 4 && std::wstring(argv[1]) == L"-spawn")
        return spawn(argv[2], argv[3]);
    if (argc < 3)
        return 2;
    host.log = CreateFileW(argv[2], FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, 0, nullptr);
    if (host.log == INVALID_HANDLE_VALUE)
        return 2;
    if (argc > 3)
        read_script(argv[3]);
    Tunnel t;
    tunnel_init(&t);
    char16_t msg[1024];
    if (!tunnel_load(&t, reinterpret_cast<const char16_t *>(argv[1]), msg, 1024)) {
        record("load failed " + u8(msg));
        return 1;
    }
    WNDCLASSW wc{};
    wc.lpfnWndProc = window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"VtTunnelHost";
    RegisterClassW(&wc);
    HWND w = CreateWindowW(L"VtTunnelHost", L"tunnel host", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                           nullptr, nullptr, wc.hInstance, nullptr);
    host.engine = win_engine_init(w, &WINDOW, nullptr);
    record("ready " + std::to_string(GetCurrentProcessId()));
    tunnel_connect(host.engine, &t);
    tunnel_free(&t);
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    return 0;
}
