// Starting other processes from the terminal window: a new session, a duplicate of this one
// (its configuration handed over in an inheritable file mapping), and the SFTP explorer.
#include "windows/wingui.h"

#include <cstring>
#include <cwchar>

#include "proxy/backend.h"
#include "utils/backend_info.h"
#include "settings/settings_conf.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"
#include "windows/winsys.h"

namespace {

// An inheritable mapping holding the serialised configuration; null when it cannot be made.
HANDLE conf_mapping_make(Conf *conf, DWORD *size_out)
{
    strbuf *serialised = strbuf_new();
    conf_serialise(serialised, conf);
    // The exact length travels beside the mapping, because a mapped view is made of whole pages
    // and does not show where the data ends.
    DWORD size = static_cast<DWORD>(serialised->len);
    SECURITY_ATTRIBUTES sa = {};
    sa.nLength = sizeof sa;
    // Lets a child process inherit the handle, which is how the configuration reaches it.
    sa.bInheritHandle = TRUE;
    // INVALID_HANDLE_VALUE asks for memory backed by the paging file, so the configuration is not
    // written to a file of its own.
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, size,
                                        nullptr);
    if (mapping) {
        void *view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, size);
        if (view) {
            std::memcpy(view, serialised->s, size);
            UnmapViewOfFile(view);
        } else {
            // A mapping that could not be filled is closed, so callers get either a complete one
            // or null. A mapping that is returned is theirs to close.
            CloseHandle(mapping);
            mapping = nullptr;
        }
    }
    strbuf_free(serialised);
    *size_out = size;
    return mapping;
}

}  // namespace

// Without duplicate the new process gets no configuration and conf is not used. With it, the child
// inherits a mapping and finds the handle value and the size on its command line.
void launch_new_session(bool duplicate, Conf *conf)
{
    char module[2048];
    DWORD n = GetModuleFileNameA(nullptr, module, sizeof module - 1);
    // A path that is too long is cut off by Windows, and older systems do not terminate it, so the
    // terminator is always written here.
    module[n < sizeof module ? n : sizeof module - 1] = '\0';
    // Tells the new process on its command line that this one runs with a restricted access list.
    const char *restricted = process_acl_is_restricted() ? "&R" : "";

    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!duplicate) {
        char *cmdline = str_printf("vantu%s%s", *restricted ? " " : "", restricted);
        if (CreateProcessA(module, cmdline, nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS,
                           nullptr, nullptr, &si, &pi)) {
            // Closing these handles does not end the child; it only gives up this process's hold
            // on it.
            CloseHandle(pi.hProcess);
            CloseHandle(pi.hThread);
        }
        mem_free(cmdline);
        return;
    }

    DWORD size;
    HANDLE mapping = conf_mapping_make(conf, &size);
    if (!mapping)
        return;
    // The command line has the form vantu &R&handle:size, with &R only if restricted. An inherited
    // handle has the same value in the child, so the number can be used there as it is.
    char *cmdline = str_printf("vantu %s&%p:%u", restricted, static_cast<void *>(mapping),
                               static_cast<unsigned>(size));
    if (CreateProcessA(module, cmdline, nullptr, nullptr, TRUE, NORMAL_PRIORITY_CLASS, nullptr,
                       nullptr, &si, &pi)) {
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    mem_free(cmdline);
    // Must come after CreateProcess. The child then has its own handle, which keeps the mapping
    // alive; if the start failed, this frees it.
    CloseHandle(mapping);
}

void launch_sftp_explorer(WinGuiSeat *wgs)
{
    if (conf_get_int(wgs->conf, CONF_Protocol) != PROT_SSH)
        return;
    wchar_t path[MAX_PATH + 1];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A result of MAX_PATH or more means the path was cut off, so no neighbouring file can be
    // derived from it.
    if (n == 0 || n >= MAX_PATH)
        return;
    path[n] = L'\0';
    wchar_t *slash = std::wcsrchr(path, L'\\');
    wchar_t *base = slash ? slash + 1 : path;
    const wchar_t exe[] = L"vantulr-sftp.exe";
    // The program name has 16 characters, so the folder part may have up to 243: 243 + 16 = 259
    // still leaves room for the terminator.
    if ((base - path) + std::wcslen(exe) >= MAX_PATH)
        return;
    std::wcscpy(base, exe);

    DWORD attrs = GetFileAttributesW(path);
    // A folder with the program's name counts as not found.
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        char *text = str_printf("The SFTP Explorer (vantulr-sftp.exe) was not found.\n\n"
                                "It has to be in the same folder as %s.", appname);
        char *caption = str_printf("%s Error", appname);
        message_box(wgs->term_hwnd, text, caption, MB_ICONERROR | MB_OK, false, 0);
        mem_free(caption);
        mem_free(text);
        return;
    }

    DWORD size;
    HANDLE mapping = conf_mapping_make(wgs->conf, &size);
    if (!mapping)
        return;
    const wchar_t *restricted = process_acl_is_restricted() ? L"&R" : L"";
    const char *profile = get_current_profile_path();
    wchar_t *wprofile = nullptr;
    size_t plen = 0;
    if (profile && *profile) {
        // With a length of -1 the result includes the terminator, so the array needs no extra
        // element.
        int wn = MultiByteToWideChar(CP_UTF8, 0, profile, -1, nullptr, 0);
        wprofile = mem_new_array<wchar_t>(static_cast<size_t>(wn));
        MultiByteToWideChar(CP_UTF8, 0, profile, -1, wprofile, wn);
        plen = std::wcslen(wprofile);
    }
    // The 128 extra characters hold the fixed parts: program name, restriction mark, handle, size,
    // quotes and terminator.
    size_t cap = plen + 128;
    wchar_t *cmdline = mem_new_array<wchar_t>(cap);
    // The profile path is put in quotes because it may contain spaces, and is left out together
    // with its quotes if there is none. The text is built in an array of its own because
    // CreateProcessW may write to its command line.
    std::swprintf(cmdline, cap, L"vantulr-sftp %ls&%p:%u%ls%ls%ls", restricted,
                  static_cast<void *>(mapping), static_cast<unsigned>(size),
                  wprofile ? L" \"" : L"", wprofile ? wprofile : L"", wprofile ? L"\"" : L"");
    cmdline[cap - 1] = L'\0';

    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (CreateProcessW(path, cmdline, nullptr, nullptr, TRUE, NORMAL_PRIORITY_CLASS, nullptr,
                       nullptr, &si, &pi)) {
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    } else {
        char *text = str_printf("Unable to start the SFTP Explorer: %s",
                                windows_error_text(GetLastError()));
        char *caption = str_printf("%s Error", appname);
        message_box(wgs->term_hwnd, text, caption, MB_ICONERROR | MB_OK, false, 0);
        mem_free(caption);
        mem_free(text);
    }
    mem_free(cmdline);
    mem_free(wprofile);
    // Runs after success and failure alike; a child that started holds its own inherited handle.
    CloseHandle(mapping);
}
