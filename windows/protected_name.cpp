/*
 * Builds the agent's pipe name from the user name and a hash of a fixed text. The hash comes from
 * share_hash_text, which is handed a callback that encrypts a buffer in place with
 * CryptProtectMemory.
 */
#include <winsock2.h>
#include <windows.h>
#include <dpapi.h>

#include <cstring>

#include "ssh/sharing.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "windows/winsys.h"

namespace {

using CryptProtectMemoryFn = BOOL(WINAPI *)(LPVOID, DWORD, DWORD);

CryptProtectMemoryFn crypt_protect_memory()
{
    static bool looked_up = false;
    static CryptProtectMemoryFn fn = nullptr;
    if (!looked_up) {
        // Set before the load, so a missing library or function is looked up just once and fn
        // stays null.
        looked_up = true;
        if (HMODULE crypt32 = load_system_dll("crypt32.dll"))
            fn = reinterpret_cast<CryptProtectMemoryFn>(
                reinterpret_cast<void *>(GetProcAddress(crypt32, "CryptProtectMemory")));
    }
    return fn;
}

void protect_cross_process(unsigned char *buf, size_t len)
{
    // The cross-process flag lets another process decrypt the memory. Without the function the
    // buffer stays as it was.
    if (CryptProtectMemoryFn protect = crypt_protect_memory())
        protect(buf, static_cast<DWORD>(len), CRYPTPROTECTMEMORY_CROSS_PROCESS);
}

}  // namespace

char *protected_name_hash(const char *text)
{
    return share_hash_text(text, protect_cross_process);
}

// The caller owns the returned string. A null user name leaves its part empty.
char *agent_pipe_name()
{
    char *user = user_name_get();
    char *suffix = protected_name_hash("Mavrent");
    char *name = str_printf("\\\\.\\pipe\\mavrent.%s.%s", user ? user : "", suffix);
    mem_free(user);
    mem_free(suffix);
    return name;
}
