// Windows system services: system libraries, message boxes, error texts, security
// descriptors, named mutexes, user names, the process command line.
#pragma once

#include <cstdio>

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <ctime>

#include "utils/cmdarg.h"
#include "utils/filename_file.h"

// Library search restricted to the system folder and the user directories, when available.
void dll_search_path_harden();
// Loads name from the system folder by full path; null on failure.
HMODULE load_system_dll(const char *name);
const char *system_directory_get();
// Fills os_major, os_minor, os_platform once (-1, -1, 2 when the query fails).
void os_version_probe();
extern int os_major, os_minor, os_platform;

// Every message box of the programs goes through here. Texts are UTF-8 or in the ANSI code
// page; a non-zero help context adds a Help button when help is available. Returns the button.
int message_box(HWND owner, const char *text, const char *caption, unsigned style, bool utf8,
                int helpctx);
// Tests answer boxes with this instead of showing them: it gets the converted texts and the
// final style and returns the button. Null shows real boxes again.
using MessageBoxAnswerFn = int (*)(const wchar_t *text, const wchar_t *caption, unsigned style);
void message_box_set_answerer(MessageBoxAnswerFn fn);
// Help for message boxes: fn opens a topic; set by the help module when a help file exists.
using MessageBoxHelpFn = void (*)(const char *topic);
void message_box_set_help(MessageBoxHelpFn fn);
const char *message_box_help_topic(int helpctx);
// The fatal-error box ("Vantu Larimon Fatal Error"), then exit status 1.
[[noreturn]] void fatal_message_box(const char *text);

// "Error %d: %s" with the system's text; cached, not to be freed.
const char *windows_error_text(DWORD code);

PSID user_sid_get();
bool security_api_load();
// A descriptor owned by the user granting mask to the user alone. Free both with LocalFree.
bool private_security_descriptor_make(DWORD mask, PSECURITY_DESCRIPTOR *psd, PACL *acl,
                                      char **error);
// Keeps other processes out of this one; a failure ends the program.
void process_acl_restrict();
bool process_acl_is_restricted();

// Creates or opens the mutex with a private descriptor and waits for it at most timeout_ms;
// null with an error.
HANDLE named_mutex_lock(const char *name, char **error, DWORD timeout_ms = INFINITE);
void named_mutex_unlock(HANDLE mutex);

// The user's name, or null; the caller frees it.
char *user_name_get();

// 64 lower-case hex digits naming the text for this user and logon session.
char *protected_name_hash(const char *text);
// The agent's pipe name for this user; the caller frees it.
char *agent_pipe_name();

// The process command line, split into arguments.
struct CmdlineArgList {
    CmdlineArg **args;  // ended by a null entry
    size_t nargs, argsize;
    wchar_t *cmdline;        // the process's own command-line buffer
    struct CmdlineWords *words;  // its words, the program name first
};
CmdlineArgList *cmdarg_list_from_process();
CmdlineArg *cmdarg_add_text(CmdlineArgList *list, const char *ansi);
void cmdarg_list_free(CmdlineArgList *list);

// filename_fopen (by the UTF-16 path) and file_exists_nonempty (neither a directory nor a
// device, and not empty) are implemented in file_helpers.cpp.

// The local time; tm_yday is -1 (not computed), tm_isdst 0.
void local_time_get(struct tm *out);
