/*
 * Takes and releases a named mutex that processes can share, created with a private security
 * descriptor; a null result comes with an error text.
 */
#include "windows/winsys.h"

#include "utils/memory.h"
#include "utils/str.h"

HANDLE named_mutex_lock(const char *name, char **error, DWORD timeout_ms)
{
    PSECURITY_DESCRIPTOR sd;
    PACL acl;
    *error = nullptr;
    if (!private_security_descriptor_make(MUTEX_ALL_ACCESS, &sd, &acl, error))
        return nullptr;
    SECURITY_ATTRIBUTES sa = {};
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = sd;
    sa.bInheritHandle = FALSE;
    // Not owned at creation: the name may already exist, and the wait below is what takes
    // ownership.
    HANDLE mutex = CreateMutexA(&sa, FALSE, name);
    // Read at once, since the LocalFree calls may change it.
    DWORD err = GetLastError();
    LocalFree(sd);
    LocalFree(acl);
    if (!mutex) {
        *error = str_printf("CreateMutex(\"%s\") failed: %s", name, windows_error_text(err));
        return nullptr;
    }
    // An abandoned mutex is ours all the same.
    if (WaitForSingleObject(mutex, timeout_ms) == WAIT_TIMEOUT) {
        CloseHandle(mutex);
        *error = str_printf("Waiting for mutex \"%s\" timed out", name);
        return nullptr;
    }
    return mutex;
}

void named_mutex_unlock(HANDLE mutex)
{
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}
