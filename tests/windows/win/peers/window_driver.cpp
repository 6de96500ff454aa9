#include "tests/windows/win/peers/window_driver.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace windrv {

std::string narrow(const std::wstring &w)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1)
        WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
    return s;
}

std::wstring widen(const std::string &s)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    std::wstring w(static_cast<size_t>(n > 0 ? n - 1 : 0), L'\0');
    if (n > 1)
        MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
    return w;
}

namespace {

std::string window_text(HWND hwnd)
{
    wchar_t buf[4096];
    int n = GetWindowTextW(hwnd, buf, 4096);
    return narrow(std::wstring(buf, static_cast<size_t>(n > 0 ? n : 0)));
}

std::string class_of(HWND hwnd)
{
    wchar_t buf[256];
    int n = GetClassNameW(hwnd, buf, 256);
    return narrow(std::wstring(buf, static_cast<size_t>(n > 0 ? n : 0)));
}

struct Search {
    DWORD pid;
    std::vector<HWND> found;
};

BOOL CALLBACK collect(HWND hwnd, LPARAM lp)
{
    Search *s = reinterpret_cast<Search *>(lp);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (pid == s->pid)
        s->found.push_back(hwnd);
    return TRUE;
}

std::vector<HWND> windows_of(DWORD pid)
{
    Search s{pid, {}};
    EnumWindows(collect, reinterpret_cast<LPARAM>(&s));
    return s.found;
}

}  // namespace

std::string program_path()
{
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring p(self, n);
    return narrow(p.substr(0, p.find_last_of(L'\\') + 1) + L"vantulr.exe");
}

std::string scratch_dir()
{
    char tmp[MAX_PATH];
    GetTempPathA(MAX_PATH, tmp);
    std::string dir = std::string(tmp) + "vt-window-tests-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(dir.c_str(), nullptr);
    return dir;
}

bool Program::start(const std::string &args, const std::string &dump_path,
                    const std::string &exe)
{
    dump_path_ = dump_path;
    SetEnvironmentVariableW(L"VANTULR_TEST_SCREEN",
                            dump_path.empty() ? nullptr : widen(dump_path).c_str());
    std::wstring cmd = L"\"" + widen(exe.empty() ? program_path() : exe) + L"\" " + widen(args);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    return CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                          &pi_) != 0;
}

Program::~Program()
{
    if (pi_.hProcess) {
        if (running()) {
            TerminateProcess(pi_.hProcess, 99);
            WaitForSingleObject(pi_.hProcess, 5000);
        }
        CloseHandle(pi_.hProcess);
        CloseHandle(pi_.hThread);
    }
}

bool Program::running()
{
    return WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT;
}

HWND Program::window(DWORD timeout_ms)
{
    DWORD start = GetTickCount();
    while (!hwnd_ && GetTickCount() - start < timeout_ms) {
        for (HWND h : windows_of(pi_.dwProcessId))
            if (class_of(h) == "Vantu Larimon" && IsWindowVisible(h))
                hwnd_ = h;
        if (!hwnd_)
            Sleep(50);
    }
    return hwnd_;
}

std::string Program::title()
{
    return window() ? window_text(hwnd_) : std::string();
}

bool Program::title_becomes(const std::string &expected, DWORD timeout_ms)
{
    DWORD start = GetTickCount();
    do {
        if (title() == expected)
            return true;
        Sleep(50);
    } while (GetTickCount() - start < timeout_ms);
    return false;
}

Box Program::box(const std::string &caption, DWORD timeout_ms)
{
    return dialog("#32770", caption, timeout_ms);
}

int Program::count(const std::string &cls)
{
    int n = 0;
    for (HWND h : windows_of(pi_.dwProcessId))
        n += class_of(h) == cls && IsWindowVisible(h);
    return n;
}

Box Program::dialog(const std::string &cls, const std::string &caption, DWORD timeout_ms)
{
    DWORD start = GetTickCount();
    do {
        for (HWND h : windows_of(pi_.dwProcessId)) {
            if (class_of(h) != cls || !IsWindowVisible(h))
                continue;
            Box b;
            b.hwnd = h;
            b.caption = window_text(h);
            wchar_t buf[4096];
            int n = GetDlgItemTextW(h, 0xFFFF, buf, 4096);
            b.text = narrow(std::wstring(buf, static_cast<size_t>(n > 0 ? n : 0)));
            if (caption.empty() || b.caption == caption)
                return b;
        }
        Sleep(50);
    } while (GetTickCount() - start < timeout_ms);
    return {};
}

std::string Program::windows_summary()
{
    std::ostringstream out;
    for (HWND h : windows_of(pi_.dwProcessId))
        out << "[" << class_of(h) << (IsWindowVisible(h) ? " visible" : "") << " \""
            << window_text(h) << "\" text \"" << [&] {
                   wchar_t buf[1024];
                   int n = GetDlgItemTextW(h, 0xFFFF, buf, 1024);
                   return narrow(std::wstring(buf, static_cast<size_t>(n > 0 ? n : 0)));
               }() << "\"] ";
    return out.str();
}

int Program::wait_exit(DWORD timeout_ms)
{
    if (WaitForSingleObject(pi_.hProcess, timeout_ms) != WAIT_OBJECT_0) {
        TerminateProcess(pi_.hProcess, 99);
        WaitForSingleObject(pi_.hProcess, 5000);
        return -1;
    }
    DWORD code = 0;
    GetExitCodeProcess(pi_.hProcess, &code);
    return static_cast<int>(code);
}

std::vector<std::string> Program::screen()
{
    std::vector<std::string> rows;
    if (!window() || dump_path_.empty())
        return rows;
    static UINT message = RegisterWindowMessageW(L"VantuLarimonTestScreenDump");
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutW(hwnd_, message, 0, 0, SMTO_ABORTIFHUNG, 5000, &result)) {
        std::fprintf(stderr, "dump: no answer (%lu)\n", GetLastError());
        return rows;
    }
    if (!result) {
        std::fprintf(stderr, "dump: refused\n");
        return rows;
    }
    std::ifstream in(dump_path_, std::ios::binary);
    std::string line;
    if (std::getline(in, line))
        size_ = line;
    while (std::getline(in, line))
        rows.push_back(line);
    return rows;
}

std::string Program::screen_text()
{
    std::vector<std::string> rows = screen();
    if (rows.empty())
        return "(no screen dump: " + std::to_string(GetLastError()) + ")";
    std::string out;
    for (const std::string &row : rows)
        out += row + "\n";
    return out;
}

bool Program::screen_shows(const std::string &text, DWORD timeout_ms)
{
    DWORD start = GetTickCount();
    do {
        for (const std::string &row : screen())
            if (row.find(text) != std::string::npos)
                return true;
        Sleep(100);
    } while (GetTickCount() - start < timeout_ms);
    return false;
}

bool Program::size_becomes(const std::string &expected, DWORD timeout_ms)
{
    DWORD start = GetTickCount();
    do {
        screen();
        if (size_ == expected)
            return true;
        Sleep(100);
    } while (GetTickCount() - start < timeout_ms);
    return false;
}

unsigned long long Program::cpu_time()
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(pi_.hProcess, &created, &exited, &kernel, &user))
        return 0;
    auto v = [](FILETIME f) {
        return (static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
    };
    return v(kernel) + v(user);
}

void press(const Box &box, int button)
{
    PostMessageW(box.hwnd, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
}

}  // namespace windrv
