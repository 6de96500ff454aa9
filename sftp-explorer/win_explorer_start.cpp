/*
 * Runs the explorer's start-up on Win32: explorer_run sets up the process, reads the command line
 * into the configuration, has the caller's window steps build and fill the window, starts the
 * worker and stays in the message loop until it ends. A box chosen during the set-up ends the
 * start with that box's exit code before a window exists. The window placement travels between
 * Win32's structure and a text in the settings, and text that does not parse falls back to the
 * plain show command.
 */
#include "sftp-explorer/win_explorer_start.h"

#include <commctrl.h>
#include <objbase.h>
#include <shlobj.h>

#include <cstdlib>
#include <cstring>

#include "settings/ini_value.h"
#include "sftp-explorer/explorer_persist.h"
#include "utils/conf.h"
#include "utils/marshal.h"
#include "windows/net_lib.h"
#include "windows/winsys.h"

// The load and the save below copy between the two placement structures with memcpy, so their
// sizes must agree.
static_assert(sizeof(WINDOWPLACEMENT) == EXPLORER_PLACEMENT_BYTES);

bool explorer_read_handover(uint64_t mapping, uint64_t length, Conf *conf)
{
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(mapping));
    void *view = MapViewOfFile(h, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(length));
    if (!view)
        return false;
    ByteSource src;
    byte_source_init(&src, ptrlen_make(view, static_cast<size_t>(length)));
    bool ok = conf_deserialise(conf, &src);
    // The source reads straight from the view, so the view has to stay mapped until
    // conf_deserialise has returned.
    UnmapViewOfFile(view);
    CloseHandle(h);
    return ok;
}

const ExplorerCmdlineHooks explorer_win_hooks{process_acl_restrict, explorer_read_handover};

void explorer_show_box(HWND owner, ExplorerBox box, const std::string &arg)
{
    const ExplorerBoxText &t = explorer_box_text(box);
    unsigned icon = t.icon == ExplorerBoxIcon::Information ? MB_ICONINFORMATION : MB_ICONERROR;
    message_box(owner, explorer_box_message(box, arg).c_str(), EXPLORER_CAPTION, MB_OK | icon,
                false, 0);
}

int explorer_prologue(const char16_t *command_line, Conf *conf, ExplorerStart *start)
{
    // Comes before the calls below that may load DLLs.
    dll_search_path_harden();
    sk_init();
    // The shell functions and dialogs used later on this thread need COM in its single-threaded
    // form.
    OleInitialize(nullptr);
    INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES};
    InitCommonControlsEx(&icc);
    *start = explorer_start(command_line, conf, explorer_win_hooks);
    if (start->box == ExplorerBox::None)
        return EXPLORER_NO_EXIT;
    explorer_show_box(nullptr, start->box, start->box_argument);
    return explorer_box_text(start->box).exit_code;
}

std::u16string explorer_home_folder()
{
    wchar_t path[MAX_PATH];
    if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, SHGFP_TYPE_CURRENT, path)))
        return reinterpret_cast<const char16_t *>(path);
    return u"C:\\";
}

bool explorer_is_folder(const std::u16string &path)
{
    DWORD a = GetFileAttributesW(reinterpret_cast<const wchar_t *>(path.c_str()));
    // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so without the first
    // test a missing path would count as a folder.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool explorer_placement_load(uint32_t process_show, WINDOWPLACEMENT *out)
{
    char *text = ini_get_value(EXPLORER_SECTION, EXPLORER_KEY_PLACEMENT);
    ExplorerPlacement p{};
    bool ok = explorer_placement_parse(text, &p);
    std::free(text);
    if (!ok)
        return false;
    // The stored show command is weighed against the one this process was started with before it
    // reaches the window.
    p.show_command = explorer_placement_show(p.show_command, process_show);
    std::memcpy(out, &p, sizeof(*out));
    return true;
}

bool explorer_placement_save(HWND window)
{
    WINDOWPLACEMENT wp{};
    wp.length = sizeof(wp);
    if (!GetWindowPlacement(window, &wp))
        return false;
    ExplorerPlacement p{};
    std::memcpy(&p, &wp, sizeof(p));
    return ini_set_value(EXPLORER_SECTION, EXPLORER_KEY_PLACEMENT,
                         explorer_placement_text(p).c_str());
}

int explorer_run(const char16_t *command_line, int show, Conf *conf,
                 const ExplorerWindowSteps &steps)
{
    ExplorerStart start;
    int code = explorer_prologue(command_line, conf, &start);
    if (code != EXPLORER_NO_EXIT)
        return code;
    HWND window = steps.create_window(start);
    if (!window)
        return 1;
    // SetWindowPlacement also shows the window, so ShowWindow is needed just when no placement was
    // loaded.
    WINDOWPLACEMENT wp{};
    if (explorer_placement_load(static_cast<uint32_t>(show), &wp))
        SetWindowPlacement(window, &wp);
    else
        ShowWindow(window, show);
    steps.layout(window);
    ExplorerFolders folders =
        explorer_initial_folders(start.profile_path, explorer_home_folder(), explorer_is_folder);
    if (!folders.local_gone.empty())
        steps.log(window, explorer_format(EXPLORER_LOG_LOCAL_GONE, folders.local_gone));
    steps.open_folders(window, folders);
    steps.log(window, explorer_format(EXPLORER_LOG_CONNECTING, start.target_text));
    steps.update_status(window);
    // Started after open_folders has kept the remote folder, because the handler for a finished
    // connection reads it to choose the first listing.
    if (!steps.start_worker(conf, window)) {
        explorer_show_box(window, ExplorerBox::NoNetworkThread, "");
        return explorer_box_text(ExplorerBox::NoNetworkThread).exit_code;
    }
    steps.message_loop(window);
    steps.drag_folders_cleanup();
    return 0;
}
