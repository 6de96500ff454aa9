/*
 * Tests the Windows system layer against the live system: error texts, message boxes, DLL loading,
 * the user's SID, security descriptors, the named mutex and the command line. Message boxes are
 * answered by a hook, so no window waits for a click. Two tests start a helper program beside the
 * test executable and follow it through named events, because locking and hiding an argument only
 * show their effect between processes.
 */
#include <winsock2.h>
#include <windows.h>
#include <winternl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "utils/memory.h"
#include "utils/str.h"
#include "windows/winsys.h"

namespace {

TEST(WinsysTest, ErrorTextIsFormattedAndCached)
{
    const char *t = windows_error_text(2);
    ASSERT_TRUE(t);
    EXPECT_EQ(std::string(t).rfind("Error 2: ", 0), 0u) << t;
    EXPECT_GT(std::strlen(t), std::strlen("Error 2: "));
    // Compares pointers, not text: the second call must hand back the cached string, so a caller
    // must not free it.
    EXPECT_EQ(windows_error_text(2), t);
    EXPECT_NE(t[std::strlen(t) - 1], '\n');
}

// The hooks are plain functions without a context argument, so what they receive is kept in
// globals for the test to read.
std::wstring box_text, box_caption;
unsigned box_style;
int answer_box(const wchar_t *text, const wchar_t *caption, unsigned style)
{
    box_text = text;
    box_caption = caption;
    box_style = style;
    return IDNO;
}
std::string opened_topic;
void open_topic(const char *topic)
{
    opened_topic = topic;
}

TEST(WinsysTest, MessageBoxesGoThroughOneAnswerableFunction)
{
    message_box_set_answerer(answer_box);
    // The bytes C3 A9 are UTF-8 for one character and must reach the answerer as the single unit
    // U+00E9.
    EXPECT_EQ(message_box(nullptr, "caf\xc3\xa9?", "Vantu Larimon Warning", MB_YESNO, true, 1), IDNO);
    EXPECT_EQ(box_text, L"caf\u00e9?");
    EXPECT_EQ(box_caption, L"Vantu Larimon Warning");
    EXPECT_EQ(box_style, static_cast<unsigned>(MB_YESNO));  // no help available: no Help button
    message_box_set_help(open_topic);
    // MB_HELP needs both a help function and a topic for the last argument: 2 has one, 0 has none,
    // so the next call keeps plain MB_OK.
    message_box(nullptr, "x", "y", MB_OK, false, 2);
    EXPECT_EQ(box_style, static_cast<unsigned>(MB_OK | MB_HELP));
    message_box(nullptr, "x", "y", MB_OK, false, 0);
    EXPECT_EQ(box_style, static_cast<unsigned>(MB_OK));
    // Both hooks outlive the test, so they are cleared here; otherwise later message boxes would
    // still end up in these functions.
    message_box_set_help(nullptr);
    message_box_set_answerer(nullptr);
    EXPECT_STREQ(message_box_help_topic(1), "errors-hostkey-absent");
    EXPECT_STREQ(message_box_help_topic(5), "pgpkeys");
    EXPECT_STREQ(message_box_help_topic(6), "errors-cert-mismatch");
    EXPECT_EQ(message_box_help_topic(7), nullptr);
}

TEST(WinsysTest, SystemDirectoryAndDllLoading)
{
    const char *dir = system_directory_get();
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir, system_directory_get());
    HMODULE h = load_system_dll("advapi32.dll");
    EXPECT_TRUE(h);
    EXPECT_EQ(load_system_dll("no-such-library-here.dll"), nullptr);
    dll_search_path_harden();
    // os_major is read just below, so the probe has to run first.
    os_version_probe();
    EXPECT_GE(os_major, 5);
}

TEST(WinsysTest, UserNameAndSid)
{
    EXPECT_TRUE(security_api_load());
    EXPECT_TRUE(user_sid_get());
    EXPECT_TRUE(IsValidSid(user_sid_get()));
    char *name = user_name_get();
    ASSERT_TRUE(name);
    EXPECT_GT(std::strlen(name), 0u);
    // The name must come without a domain part, as in user@domain.
    EXPECT_EQ(std::strchr(name, '@'), nullptr);
    mem_free(name);
}

TEST(WinsysTest, PrivateDescriptorNamesTheUserAsOwner)
{
    PSECURITY_DESCRIPTOR sd;
    PACL acl;
    char *error = nullptr;
    ASSERT_TRUE(private_security_descriptor_make(MUTEX_ALL_ACCESS, &sd, &acl, &error)) << error;
    EXPECT_TRUE(IsValidSecurityDescriptor(sd));
    PSID owner;
    BOOL defaulted;
    ASSERT_TRUE(GetSecurityDescriptorOwner(sd, &owner, &defaulted));
    EXPECT_TRUE(EqualSid(owner, user_sid_get()));
    BOOL present;
    PACL dacl;
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    EXPECT_TRUE(present);
    // The descriptor points at the ACL instead of holding a copy, so the ACL must live as long as
    // the descriptor is used, and each needs its own LocalFree.
    EXPECT_EQ(dacl, acl);
    LocalFree(sd);
    LocalFree(acl);
}

std::string helper_path()
{
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string p = path;
    // With no separator find_last_of gives npos, and npos + 1 wraps to 0, so the directory part is
    // simply empty.
    return p.substr(0, p.find_last_of("\\/") + 1) + "vt_core_helper.exe";
}

HANDLE start_helper(const std::string &args)
{
    // The quotes keep a program path with blanks together as one argument.
    std::string cmd = "\"" + helper_path() + "\" " + args;
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return nullptr;
    // Only the process handle is handed on; the caller waits on it and must close it.
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

TEST(WinsysTest, TwoProcessesSerialiseOnTheNamedMutex)
{
    const char *name = "VantuTestMutex.core";
    // Manual reset and not signalled at first. It exists before the child starts, so the child can
    // find it by name.
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "VantuTestMutex.ready");
    char *error = nullptr;
    // Taken before the child starts; otherwise the child could get the mutex first and the timeout
    // below would prove nothing.
    HANDLE m = named_mutex_lock(name, &error);
    ASSERT_TRUE(m) << error;
    HANDLE child = start_helper(std::string("mutex ") + name + " VantuTestMutex.ready");
    ASSERT_TRUE(child);
    // The child waits while this process holds the mutex.
    EXPECT_EQ(WaitForSingleObject(ready, 1500), static_cast<DWORD>(WAIT_TIMEOUT));
    // Once released, the child must signal the event and then exit by itself, which the next two
    // waits check in that order.
    named_mutex_unlock(m);
    EXPECT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(child, 10000), WAIT_OBJECT_0);
    // Starts at a value other than 0, so a failed GetExitCodeProcess cannot pass for success.
    DWORD code = 99;
    GetExitCodeProcess(child, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(child);
    CloseHandle(ready);
}

// The command line another process sees: read from the process's own parameter block.
std::wstring command_line_of(HANDLE process)
{
    using NtQueryInformationProcessFn = LONG(WINAPI *)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
    auto query = reinterpret_cast<NtQueryInformationProcessFn>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    PROCESS_BASIC_INFORMATION pbi;
    if (!query || query(process, ProcessBasicInformation, &pbi, sizeof pbi, nullptr) != 0)
        return L"(query failed)";
    PEB peb;
    RTL_USER_PROCESS_PARAMETERS params;
    SIZE_T got;
    // The pointers are addresses in the other process and cannot be followed here. Each stage is
    // copied over to find the next: the PEB, the parameters, then the text itself.
    if (!ReadProcessMemory(process, pbi.PebBaseAddress, &peb, sizeof peb, &got) ||
        !ReadProcessMemory(process, peb.ProcessParameters, &params, sizeof params, &got))
        return L"(read failed)";
    // Length counts bytes and leaves out any NUL, so the string gets half that many characters.
    std::wstring line(params.CommandLine.Length / sizeof(wchar_t), L'\0');
    if (!ReadProcessMemory(process, params.CommandLine.Buffer, line.data(), params.CommandLine.Length, &got))
        return L"(read failed)";
    return line;
}

TEST(WinsysTest, CmdargWipeHidesThePasswordFromOtherProcesses)
{
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "VantuTestWipe.ready");
    HANDLE child = start_helper("wipe VantuTestWipe.ready -pw  s3cr3t-pass  tail");
    ASSERT_TRUE(child);
    ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
    // Read after the event and before TerminateProcess: the child's memory must still exist.
    std::wstring line = command_line_of(child);
    TerminateProcess(child, 0);
    CloseHandle(child);
    CloseHandle(ready);
    EXPECT_EQ(line.find(L"s3cr3t"), std::wstring::npos);
    size_t pw = line.find(L"-pw");
    // The two blanks before the password stay, its 11 characters and the two blanks after it are
    // overwritten, giving 15 blanks with the tail still in its old place.
    ASSERT_NE(pw, std::wstring::npos);
    // Exactly the argument and the blanks after it became spaces.
    EXPECT_EQ(line.substr(pw), L"-pw" + std::wstring(2 + 11 + 2, L' ') + L"tail");
}

TEST(WinsysTest, CmdargListOfThisProcessAndAddedArguments)
{
    CmdlineArgList *list = cmdarg_list_from_process();
    CmdlineArg *added = cmdarg_add_text(list, "extra");
    // An added argument has no place in the process's command line, which the index -1 records;
    // that is why wiping it below changes nothing.
    EXPECT_EQ(added->index, -1);
    EXPECT_STREQ(cmdarg_text(added), "extra");
    EXPECT_STREQ(cmdarg_utf8(added), "extra");
    // The array stays null-terminated after an addition.
    EXPECT_EQ(list->args[list->nargs], nullptr);
    EXPECT_EQ(cmdarg_text(nullptr), nullptr);
    cmdarg_wipe(added);  // an added argument is left alone
    EXPECT_STREQ(cmdarg_text(added), "extra");
    cmdarg_wipe(nullptr);
    cmdarg_list_free(list);
}

TEST(WinsysTest, LocalTime)
{
    struct tm t;
    local_time_get(&t);
    // tm_year counts from 1900, so 120 means 2020.
    EXPECT_GE(t.tm_year, 120);
    EXPECT_GE(t.tm_mon, 0);
    EXPECT_LE(t.tm_mon, 11);
    EXPECT_EQ(t.tm_yday, -1);
    EXPECT_EQ(t.tm_isdst, 0);
}

}  // namespace
