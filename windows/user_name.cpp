/*
 * Finds the user's login name as a new string to free with mem_free, or null when no source gives
 * one. The user principal name from secur32 is tried first, with its function looked up once per
 * process, and GetUserNameA is the fallback.
 */
#include "windows/winsys.h"

#include <cstring>

#include "utils/memory.h"
#include "utils/str.h"

char *user_name_get()
{
    static bool looked_up;
    using GetUserNameExAFn = BOOLEAN(WINAPI *)(int, LPSTR, PULONG);
    static GetUserNameExAFn p_GetUserNameExA;
    if (!looked_up) {
        looked_up = true;
        if (HMODULE secur32 = load_system_dll("secur32.dll"))
            p_GetUserNameExA = reinterpret_cast<GetUserNameExAFn>(
                reinterpret_cast<void *>(GetProcAddress(secur32, "GetUserNameExA")));
    }
    if (p_GetUserNameExA) {
        ULONG size = 0;
        p_GetUserNameExA(8 /* NameUserPrincipal */, nullptr, &size);
        if (size) {
            char *name = mem_new_array<char>(size + 1);
            if (p_GetUserNameExA(8, name, &size)) {
                name[size] = '\0';
                if (char *at = std::strchr(name, '@'))
                    *at = '\0';
                return name;
            }
            mem_free(name);
        }
    }
    DWORD size = 0;
    GetUserNameA(nullptr, &size);  // the size query
    if (size == 0)
        size = 256;
    char *name = mem_new_array<char>(size + 1);
    if (GetUserNameA(name, &size))
        return name;
    mem_free(name);
    return nullptr;
}
