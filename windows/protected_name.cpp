#include <winsock2.h>
#include <windows.h>
#include <dpapi.h>

#include <cstring>

#include "crypto/hash.h"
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
        looked_up = true;
        if (HMODULE crypt32 = load_system_dll("crypt32.dll"))
            fn = reinterpret_cast<CryptProtectMemoryFn>(
                reinterpret_cast<void *>(GetProcAddress(crypt32, "CryptProtectMemory")));
    }
    return fn;
}

}  // namespace

char *protected_name_hash(const char *text)
{
    // At least one zero byte follows the text, and the length is a multiple of the cipher block.
    size_t len = std::strlen(text);
    size_t buflen = (len + 16) & ~static_cast<size_t>(15);
    unsigned char *buf = mem_new_array<unsigned char>(buflen);
    std::memset(buf, 0, buflen);
    std::memcpy(buf, text, len);
    if (CryptProtectMemoryFn protect = crypt_protect_memory())
        protect(buf, static_cast<DWORD>(buflen), CRYPTPROTECTMEMORY_CROSS_PROCESS);

    ssh_hash *h = hash_start(&ssh_sha256);
    put_string(h->sink, buf, buflen);
    unsigned char digest[32];
    hash_finish(h, digest);
    mem_wipe_free(buf, buflen);

    char *hex = mem_new_array<char>(65);
    for (int i = 0; i < 32; i++)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

char *agent_pipe_name()
{
    char *user = user_name_get();
    char *suffix = protected_name_hash("Mavrent");
    char *name = str_printf("\\\\.\\pipe\\mavrent.%s.%s", user ? user : "", suffix);
    mem_free(user);
    mem_free(suffix);
    return name;
}
