/*
 * Drives another program's windows from the test process. A Program is first started or attached,
 * which fills its process handle; its main window is then found by process id and class and
 * remembered for later calls. Waiting is done by polling with a time limit, and queries that need
 * an answer are sent with a timeout so that a hung program cannot block the test, while actions
 * that may open a modal box are posted. Messages whose pointers the system does not carry across
 * processes go through Remote, a buffer inside the other program. Screen contents come back
 * through a file the program writes on request.
 */
#include "tests/windows/win/peers/window_driver.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace windrv {

std::string narrow(const std::wstring &w)
{
    // With length -1 the count includes the terminator: L"ab" gives 3 and a string of 2. The
    // second call writes its terminator onto the one the string already has. A failed conversion
    // gives 0 and so an empty string.
    int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1)
        WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
    return s;
}

std::wstring widen(const std::string &s)
{
    // Same counting as in narrow(), here in UTF-16 units: the terminator is counted and then taken
    // off for the string's size.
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
    // For a window of another process this reads the caption the system keeps and sends no
    // message, so it does not wait for that program. The contents of an edit field are not
    // available this way; control_text() asks for those with WM_GETTEXT.
    int n = GetWindowTextW(hwnd, buf, 4096);
    return narrow(std::wstring(buf, static_cast<size_t>(n > 0 ? n : 0)));
}

std::string class_of(HWND hwnd)
{
    wchar_t buf[256];
    int n = GetClassNameW(hwnd, buf, 256);
    return narrow(std::wstring(buf, static_cast<size_t>(n > 0 ? n : 0)));
}

// Carries the wanted process id into the enumeration callback and the matching windows out of it.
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
    // TRUE keeps the enumeration going; FALSE would stop it at this window.
    return TRUE;
}

// Lists top-level windows, hidden ones included, as they are at this moment. Callers filter by
// class and visibility and call again while they wait.
std::vector<HWND> windows_of(DWORD pid)
{
    Search s{pid, {}};
    EnumWindows(collect, reinterpret_cast<LPARAM>(&s));
    return s.found;
}

}  // namespace

std::string program_path(const std::string &name)
{
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring p(self, n);
    // The program is expected in the folder of the test executable: "C:\t\tests.exe" gives "C:\t\"
    // followed by the name.
    return narrow(p.substr(0, p.find_last_of(L'\\') + 1) + widen(name));
}

std::string scratch_dir()
{
    char tmp[MAX_PATH];
    GetTempPathA(MAX_PATH, tmp);
    // GetTempPathA ends its result with a backslash, so none is added. The process id keeps test
    // processes that run at the same time apart.
    std::string dir = std::string(tmp) + "vt-window-tests-" + std::to_string(GetCurrentProcessId());
    // Runs on every call; from the second on the folder exists already, the call fails, and that
    // is harmless.
    CreateDirectoryA(dir.c_str(), nullptr);
    return dir;
}

bool Program::start(const std::string &args, const std::string &dump_path,
                    const std::string &exe, const std::string &cwd)
{
    dump_path_ = dump_path;
    // Set in this process and inherited by the child, so it has to come before CreateProcessW. A
    // null value removes the variable, which keeps the path of an earlier Program out of a run
    // without a dump.
    SetEnvironmentVariableW(L"VANTULR_TEST_SCREEN",
                            dump_path.empty() ? nullptr : widen(dump_path).c_str());
    // The program's path is quoted here, but the arguments are added as they are; callers put
    // their own quotes around paths with blanks.
    std::wstring cmd = L"\"" + widen(exe.empty() ? program_path() : exe) + L"\" " + widen(args);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    std::wstring dir = widen(cwd);
    // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
    // constant.
    return CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          cwd.empty() ? nullptr : dir.c_str(), &si, &pi_) != 0;
}

bool Program::attach(const std::string &cls, DWORD timeout_ms)
{
    DWORD end = GetTickCount() + timeout_ms;
    for (;;) {
        // The search goes by class over the windows of all processes, and the process is derived
        // from the window found.
        HWND w = FindWindowW(widen(cls).c_str(), nullptr);
        if (w && IsWindowVisible(w)) {
            DWORD pid = 0;
            GetWindowThreadProcessId(w, &pid);
            HANDLE h = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
            if (!h)
                return false;
            // From here on the Program behaves like a started one: the destructor also ends an
            // attached process that is still running.
            pi_.hProcess = h;
            pi_.dwProcessId = pid;
            cls_ = cls;
            hwnd_ = w;
            return true;
        }
        // The signed difference stays right when the tick count wraps: with end at 5 and the clock
        // at 0xFFFFFFF0 it is 21, so the wait goes on.
        if (static_cast<int32_t>(end - GetTickCount()) <= 0)
            return false;
        Sleep(50);
    }
}

Program::~Program()
{
    if (pi_.hProcess) {
        if (running()) {
            TerminateProcess(pi_.hProcess, 99);
            // TerminateProcess returns before the process is gone. The wait lets it release its
            // files before the next test uses them.
            WaitForSingleObject(pi_.hProcess, 5000);
        }
        CloseHandle(pi_.hProcess);
        CloseHandle(pi_.hThread);
    }
}

bool Program::running()
{
    // A zero timeout only looks at the state. A failed wait also counts as not running.
    return WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT;
}

HWND Program::find_main(bool visible, DWORD timeout_ms)
{
    DWORD start = GetTickCount();
    // A window found once is kept and not searched for again, so window() and any_window() share
    // the result. The unsigned difference stays right when the tick count wraps.
    while (!hwnd_ && GetTickCount() - start < timeout_ms) {
        for (HWND h : windows_of(pi_.dwProcessId))
            if (class_of(h) == cls_ && (!visible || IsWindowVisible(h)))
                hwnd_ = h;
        if (!hwnd_)
            Sleep(50);
    }
    return hwnd_;
}

HWND Program::window(DWORD timeout_ms)
{
    return find_main(true, timeout_ms);
}

HWND Program::any_window(DWORD timeout_ms)
{
    return find_main(false, timeout_ms);
}

void Program::command(int id)
{
    // Zero in the high word marks the command as coming from a menu. It is posted, so a modal box
    // opened by the command does not hold up the test.
    PostMessageW(window(), WM_COMMAND, MAKEWPARAM(id, 0), 0);
}

HWND Program::control(int id, HWND parent)
{
    // Without a parent the main window is used, visible or not. GetDlgItem looks at direct
    // children and gives null for an unknown id.
    return GetDlgItem(parent ? parent : any_window(), id);
}

std::string Program::control_text(int id, HWND parent)
{
    HWND c = control(id, parent);
    DWORD_PTR n = 0;
    if (!SendMessageTimeoutW(c, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &n))
        return {};
    // The length leaves out the terminator, hence one unit more. The system carries WM_GETTEXT
    // across processes, so a buffer of this process will do.
    std::wstring buf(n + 1, L'\0');
    DWORD_PTR got = 0;
    SendMessageTimeoutW(c, WM_GETTEXT, n + 1, reinterpret_cast<LPARAM>(buf.data()),
                        SMTO_ABORTIFHUNG, 5000, &got);
    buf.resize(got);
    return narrow(buf);
}

void Program::set_control_text(int id, const std::string &text, HWND parent)
{
    std::wstring w = widen(text);
    DWORD_PTR r = 0;
    SendMessageTimeoutW(control(id, parent), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(w.c_str()),
                        SMTO_ABORTIFHUNG, 5000, &r);
}

void Program::click(int id, HWND parent)
{
    DWORD_PTR r = 0;
    // Returns once the button has handled the click, so the result can be checked right away. A
    // button that opens a modal box would hold this for the full 5 seconds; post_click() is for
    // those.
    SendMessageTimeoutW(control(id, parent), BM_CLICK, 0, 0, SMTO_ABORTIFHUNG, 5000, &r);
}

void Program::post_click(int id, HWND parent)
{
    PostMessageW(control(id, parent), BM_CLICK, 0, 0);
}

bool Program::checked(int id, HWND parent)
{
    DWORD_PTR r = 0;
    SendMessageTimeoutW(control(id, parent), BM_GETCHECK, 0, 0, SMTO_ABORTIFHUNG, 5000, &r);
    // A box in the third, undetermined state counts as not checked, and so does one that gave no
    // answer.
    return r == BST_CHECKED;
}

bool Program::enabled(int id, HWND parent)
{
    return IsWindowEnabled(control(id, parent)) != 0;
}

namespace {

// A buffer inside the program's address space for messages that carry pointers.
class Remote {
public:
    Remote(HANDLE process, size_t size)
        : process_(process),
          mem_(VirtualAllocEx(process, nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE))
    {
    }
    ~Remote()
    {
        if (mem_)
            VirtualFreeEx(process_, mem_, 0, MEM_RELEASE);
    }
    // The address is valid in the other process; here it may be passed in messages or to put() and
    // text(), but not dereferenced.
    void *at(size_t offset) const { return static_cast<char *>(mem_) + offset; }
    void put(size_t offset, const void *data, size_t n)
    {
        WriteProcessMemory(process_, at(offset), data, n, nullptr);
    }
    std::wstring text(size_t offset, size_t units)
    {
        std::wstring w(units, L'\0');
        ReadProcessMemory(process_, at(offset), w.data(), units * sizeof(wchar_t), nullptr);
        // The whole range is read and then cut at the first null, with the search limited to the
        // range in case there is none.
        w.resize(wcsnlen(w.c_str(), units));
        return w;
    }

private:
    HANDLE process_;
    void *mem_;
};

constexpr size_t REMOTE_TEXT_UNITS = 4096;
constexpr UINT LIST_GETITEMCOUNT = 0x1000 + 4;   // LVM_GETITEMCOUNT
constexpr UINT LIST_SETITEMSTATE = 0x1000 + 43;  // LVM_SETITEMSTATE
constexpr UINT LIST_GETITEMTEXTW = 0x1000 + 115;  // LVM_GETITEMTEXTW
constexpr UINT LIST_GETNEXTITEM = 0x1000 + 12;  // LVM_GETNEXTITEM
constexpr UINT STATUS_GETTEXTW = WM_USER + 13;    // SB_GETTEXTW

// The leading fields of LVITEMW.
struct ListItem {
    // The fields must keep the order and sizes of LVITEMW, because the control reads these bytes
    // directly. With pointer-sized members among them, the test and the program have to be built
    // for the same word size.
    UINT mask;
    int item;
    int sub_item;
    UINT state;
    UINT state_mask;
    LPWSTR text;
    int text_max;
    int image;
    LPARAM param;
    int indent;
    int group_id;
    UINT columns;
    PUINT col_fmt;
    int col_count;
    int group;
};

}  // namespace

std::string Program::status_part(int status_id, int part)
{
    // SB_GETTEXTW lies above WM_USER, where the system does not translate pointers, so the status
    // bar has to write into memory of its own process.
    Remote r(pi_.hProcess, REMOTE_TEXT_UNITS * sizeof(wchar_t));
    DWORD_PTR res = 0;
    SendMessageTimeoutW(control(status_id, nullptr), STATUS_GETTEXTW, part,
                        reinterpret_cast<LPARAM>(r.at(0)), SMTO_ABORTIFHUNG, 5000, &res);
    return narrow(r.text(0, REMOTE_TEXT_UNITS));
}

int Program::list_rows(int list_id, HWND parent)
{
    DWORD_PTR n = 0;
    SendMessageTimeoutW(control(list_id, parent), LIST_GETITEMCOUNT, 0, 0, SMTO_ABORTIFHUNG, 5000,
                        &n);
    return static_cast<int>(n);
}

std::string Program::list_cell(int list_id, int row, int column, HWND parent)
{
    // One block holds the item at offset 0 and the text right behind it, at sizeof(ListItem).
    Remote r(pi_.hProcess, sizeof(ListItem) + REMOTE_TEXT_UNITS * sizeof(wchar_t));
    ListItem it = {};
    it.sub_item = column;
    // An address in the program's memory, since the list view follows it there. The row travels in
    // the message's wParam, so the item field stays 0.
    it.text = static_cast<LPWSTR>(r.at(sizeof(ListItem)));
    it.text_max = REMOTE_TEXT_UNITS;
    r.put(0, &it, sizeof it);
    DWORD_PTR res = 0;
    SendMessageTimeoutW(control(list_id, parent), LIST_GETITEMTEXTW, row,
                        reinterpret_cast<LPARAM>(r.at(0)), SMTO_ABORTIFHUNG, 5000, &res);
    return narrow(r.text(sizeof(ListItem), REMOTE_TEXT_UNITS));
}

void Program::list_select(int list_id, int row, HWND parent)
{
    Remote r(pi_.hProcess, sizeof(ListItem));
    ListItem it = {};
    // Equal state and mask switch both bits on for this row and leave other rows as they are in a
    // list with multiple selection.
    it.state = it.state_mask = 0x3;  // LVIS_FOCUSED | LVIS_SELECTED
    r.put(0, &it, sizeof it);
    DWORD_PTR res = 0;
    SendMessageTimeoutW(control(list_id, parent), LIST_SETITEMSTATE, row,
                        reinterpret_cast<LPARAM>(r.at(0)), SMTO_ABORTIFHUNG, 5000, &res);
}

void Program::list_select_only(int list_id, int row, HWND parent)
{
    Remote r(pi_.hProcess, sizeof(ListItem));
    ListItem it = {};
    // With the state left at 0 the mask switches both bits off, and row -1 stands for all rows.
    // This has to come before list_select(), or it would clear the new selection too.
    it.state_mask = 0x3;
    r.put(0, &it, sizeof it);
    DWORD_PTR res = 0;
    SendMessageTimeoutW(control(list_id, parent), LIST_SETITEMSTATE, static_cast<WPARAM>(-1),
                        reinterpret_cast<LPARAM>(r.at(0)), SMTO_ABORTIFHUNG, 5000, &res);
    list_select(list_id, row, parent);
}

int Program::list_find(int list_id, const std::string &text, HWND parent)
{
    // Compares the whole text of the first column and returns the first match, or -1. The row
    // count is read once, so the list should be at rest.
    int n = list_rows(list_id, parent);
    for (int row = 0; row < n; row++)
        if (list_cell(list_id, row, 0, parent) == text)
            return row;
    return -1;
}

int Program::list_selected(int list_id, HWND parent, int after)
{
    DWORD_PTR r = 0;
    SendMessageTimeoutW(control(list_id, parent), LIST_GETNEXTITEM, static_cast<WPARAM>(after),
                        0x2 /* LVNI_SELECTED */, SMTO_ABORTIFHUNG, 5000, &r);
    // The search starts behind the given row, and -1 starts at the top. Passing each result back
    // in walks a multiple selection until -1 comes back.
    return static_cast<int>(static_cast<LRESULT>(r));
}

std::vector<std::string> Program::list_box_lines(int id, HWND parent)
{
    // The system carries a list box's texts across processes itself: the buffer is ours.
    HWND c = control(id, parent);
    DWORD_PTR n = 0;
    SendMessageTimeoutW(c, LB_GETCOUNT, 0, 0, SMTO_ABORTIFHUNG, 5000, &n);
    std::vector<std::string> lines;
    for (DWORD_PTR i = 0; i < n; i++) {
        DWORD_PTR len = 0;
        SendMessageTimeoutW(c, LB_GETTEXTLEN, i, 0, SMTO_ABORTIFHUNG, 5000, &len);
        std::wstring text(len + 1, L'\0');
        DWORD_PTR got = 0;
        SendMessageTimeoutW(c, LB_GETTEXT, i, reinterpret_cast<LPARAM>(text.data()),
                            SMTO_ABORTIFHUNG, 5000, &got);
        // An error is reported as -1, which is a huge number when unsigned: with len 3, a got of 3
        // keeps the text and an error leaves it empty.
        text.resize(got <= len ? got : 0);
        lines.push_back(narrow(text));
    }
    return lines;
}

void Program::post_key(int id, WPARAM vk, HWND parent)
{
    HWND c = control(id, parent);
    PostMessageW(c, WM_KEYDOWN, vk, 1);
    // The low bits are a repeat count of 1. Bits 30 and 31 say that the key was down before and is
    // now being released, as in a real key-up message.
    PostMessageW(c, WM_KEYUP, vk, 1 | (1u << 30) | (1u << 31));
}

namespace {

struct ChildTexts {
    std::vector<std::pair<HWND, std::string>> found;
};

BOOL CALLBACK collect_child(HWND hwnd, LPARAM lp)
{
    reinterpret_cast<ChildTexts *>(lp)->found.emplace_back(hwnd, window_text(hwnd));
    return TRUE;
}

ChildTexts children_of(HWND parent)
{
    ChildTexts t;
    // Descends into children of children as well, unlike control(), which sees direct children.
    EnumChildWindows(parent, collect_child, reinterpret_cast<LPARAM>(&t));
    return t;
}

}  // namespace

HWND Program::child_with_text(HWND parent, const std::string &text)
{
    for (const auto &[hwnd, t] : children_of(parent).found)
        if (t == text)
            return hwnd;
    return nullptr;
}

std::string Program::child_texts(HWND parent)
{
    std::string all;
    for (const auto &[hwnd, t] : children_of(parent).found)
        all += t + "\n";
    return all;
}

HWND Program::child_of_class(const std::string &cls, HWND parent)
{
    // Finds the first direct child of the class; the main window is the parent unless another is
    // given.
    return FindWindowExW(parent ? parent : window(), nullptr, widen(cls).c_str(), nullptr);
}

std::string Program::title()
{
    return window() ? window_text(hwnd_) : std::string();
}

bool Program::title_becomes(const std::string &expected, DWORD timeout_ms)
{
    DWORD start = GetTickCount();
    // The check comes before the clock is looked at, so even a timeout of 0 tests the title once.
    do {
        if (title() == expected)
            return true;
        Sleep(50);
    } while (GetTickCount() - start < timeout_ms);
    return false;
}

Box Program::box(const std::string &caption, DWORD timeout_ms)
{
    // "#32770" is the window class the system gives to dialogs and message boxes.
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
            // 0xFFFF is the id of the text in a message box. In a dialog without such a control
            // the text stays empty.
            int n = GetDlgItemTextW(h, 0xFFFF, buf, 4096);
            b.text = narrow(std::wstring(buf, static_cast<size_t>(n > 0 ? n : 0)));
            if (caption.empty() || b.caption == caption)
                return b;
        }
        Sleep(50);
    } while (GetTickCount() - start < timeout_ms);
    // The empty Box is the sign of a timeout; callers test its hwnd for null before they use it.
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
        // -1 marks a program that had to be killed, which keeps it apart from the exit codes 0 and
        // 1 the tests expect.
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
    // The system gives the same number for this name to every process that registers it, so it
    // need not be a shared constant.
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
    // Read only after the program has answered with a non-zero result; without that answer an old
    // file could be taken for the present screen.
    std::ifstream in(dump_path_, std::ios::binary);
    std::string line;
    // The first line is the size, such as "100x30", and is kept in size_ for size(); the lines
    // after it are the rows.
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
        // A fresh dump is requested in each round. The text has to lie within one row, so text
        // wrapped over two rows is not found.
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
        // Called for its side effect, the new size_; the rows are dropped.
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
        // The two halves form one count of 100 ns units: high 1 and low 0 make 4294967296. Kernel
        // and user time are added, so both kinds of work count.
        return (static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
    };
    return v(kernel) + v(user);
}

namespace {

// The 32-bit pixels of a w x h bitmap selected into dc.
std::vector<DWORD> pixels_of(HDC dc, HBITMAP bmp, int w, int h)
{
    BITMAPINFO bmi{};
    bmi.bmiHeader.biSize = sizeof(bmi.bmiHeader);
    bmi.bmiHeader.biWidth = w;
    // A negative height asks for the rows from top to bottom.
    bmi.bmiHeader.biHeight = -h;
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = 32;
    bmi.bmiHeader.biCompression = BI_RGB;
    std::vector<DWORD> px(static_cast<size_t>(w) * h);
    GetDIBits(dc, bmp, 0, static_cast<UINT>(h), px.data(), &bmi, DIB_RGB_COLORS);
    for (DWORD &p : px)
        p &= 0xFFFFFF;
    return px;
}

}  // namespace

bool Program::shows_icon(int id, LPCWSTR system_icon, HWND parent)
{
    HWND c = control(id, parent);
    RECT r;
    if (!c || !GetClientRect(c, &r) || r.right <= 0 || r.bottom <= 0)
        return false;
    int w = r.right, h = r.bottom;
    POINT at{0, 0};
    ClientToScreen(c, &at);
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    HBITMAP shown = CreateCompatibleBitmap(screen, w, h);
    HBITMAP drawn = CreateCompatibleBitmap(screen, w, h);
    HGDIOBJ old = SelectObject(mem, shown);
    // Copies what is on the screen at the control's place, so the control must be uncovered there
    // for the comparison to hold.
    BitBlt(mem, 0, 0, w, h, screen, at.x, at.y, SRCCOPY);
    SelectObject(mem, drawn);
    RECT all{0, 0, w, h};
    // The reference icon is drawn over the dialog's face colour, because that colour shows through
    // the icon's transparent parts in the real control.
    FillRect(mem, &all, GetSysColorBrush(COLOR_BTNFACE));
    DrawIconEx(mem, 0, 0, LoadIconW(nullptr, system_icon), w, h, 0, nullptr, DI_NORMAL);
    // GetDIBits needs bitmaps that are not selected into a device context. Selecting drawn already
    // released shown, and this releases drawn.
    SelectObject(mem, old);
    bool same = pixels_of(mem, shown, w, h) == pixels_of(mem, drawn, w, h);
    DeleteObject(shown);
    DeleteObject(drawn);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    return same;
}

int Program::default_button(HWND dialog)
{
    DWORD_PTR r = 0;
    SendMessageTimeoutW(dialog, DM_GETDEFID, 0, 0, SMTO_ABORTIFHUNG, 5000, &r);
    // The high word tells whether the dialog has a default button at all; without one, or without
    // an answer, the result is 0.
    return HIWORD(r) == DC_HASDEFID ? LOWORD(r) : 0;
}

void press(const Box &box, int button)
{
    // The message a dialog gets when the button is clicked. It is posted, so the box may still be
    // open when this returns and callers have to wait for the effect.
    PostMessageW(box.hwnd, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
}

}  // namespace windrv
