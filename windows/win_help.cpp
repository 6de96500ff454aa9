// The HTML help viewer over "vantu.chm" beside the program.
#include <winsock2.h>
#include <windows.h>

#include "utils/memory.h"
#include "utils/str.h"
#include "windows/win_help.h"
#include "windows/win_frontend.h"
#include "windows/windlg.h"
#include "windows/winsys.h"

namespace {

// Opens topics of the help file beside the program through the system's HTML Help control, bound
// at run time. help_init finds the program's own path and help_init_at does the rest, installing
// the hooks for controls, message boxes and the frontend once both the control and the file are
// found. help_path is the shared state: while it is set, help is available and html_help is bound.
enum : UINT { HELP_DISPLAY_TOPIC = 0, HELP_CLOSE_ALL = 0x12 };
using HtmlHelpFn = HWND(WINAPI *)(HWND, LPCSTR, UINT, DWORD_PTR);

char *help_path;
HtmlHelpFn html_help;
bool help_opened;
bool help_initialised;
bool embedded_probed, embedded_found;

void launch_topic(HWND owner, const char *topic)
{
    // html_help is bound before help_path is ever set, so this one test also guards the call
    // through it below.
    if (!help_path)
        return;
    char *target = help_topic_target(help_path, topic);
    html_help(owner, target, HELP_DISPLAY_TOPIC, 0);
    mem_free(target);
    help_opened = true;
}

void message_box_topic(const char *topic)
{
    launch_topic(nullptr, topic);
}

int embedded_answer()
{
    return help_has_embedded() ? 1 : 0;
}

const FrontendHelp frontend_help = {help_available, embedded_answer, help_launch};

}  // namespace

void help_init()
{
    if (help_initialised)
        return;
    help_initialised = true;
    char program[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, program, MAX_PATH);
    // A result of MAX_PATH means the path was cut short, so it can't be used to look for a
    // neighbouring file.
    if (n == 0 || n >= MAX_PATH)
        return;
    help_init_at(program);
}

void help_init_at(const char *program_path)
{
    // Drops the earlier path and hooks first, so an early return below leaves help switched off.
    help_shutdown();
    static bool bound;
    // The control is looked up once per process; a failed attempt is not repeated on later calls.
    if (!bound) {
        bound = true;
        HMODULE lib = load_system_dll("hhctrl.ocx");
        if (lib)
            html_help = reinterpret_cast<HtmlHelpFn>(reinterpret_cast<void *>(GetProcAddress(lib, "HtmlHelpA")));
        if (!html_help && lib)
            FreeLibrary(lib);
    }
    if (!html_help)
        return;
    char *path = help_file_for_program(program_path);
    if (!path)
        return;
    DWORD attrs = GetFileAttributesA(path);
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        mem_free(path);
        return;
    }
    help_path = path;
    winctrl_set_help(help_launch);
    message_box_set_help(message_box_topic);
    win_frontend_set_help(&frontend_help);
}

bool help_available()
{
    return help_path != nullptr;
}

void help_launch(HWND owner, const char *topic)
{
    launch_topic(owner, topic);
}

void help_quit()
{
    if (help_opened && html_help)
        html_help(nullptr, nullptr, HELP_CLOSE_ALL, 0);
}

void help_shutdown()
{
    if (help_path) {
        winctrl_set_help(nullptr);
        message_box_set_help(nullptr);
        win_frontend_set_help(nullptr);
    }
    mem_free(help_path);
    help_path = nullptr;
}

bool help_has_embedded()
{
    if (!embedded_probed) {
        embedded_probed = true;
        embedded_found = FindResourceA(nullptr, MAKEINTRESOURCEA(2000), MAKEINTRESOURCEA(2000)) != nullptr;
    }
    return embedded_found;
}
