/*
 * Loads the Winsock library at run time and fills the p_ pointers through which the network layer
 * calls it. sk_init picks a library, resolves each function by name, negotiates a protocol version
 * and creates the socket tree; a second call returns at once while the layer is up. sk_cleanup
 * undoes this in reverse, closing the sockets while the library is still loaded. The remaining
 * functions turn error codes into text and look up the host name and service ports.
 */
#include "windows/net_lib.h"

#include "proxy/network.h"
#include "utils/str.h"
#include "windows/winsys.h"

#define VT_WINSOCK_DEFINE(name) decltype(&::name) p_##name;
VT_WINSOCK_FUNCTIONS(VT_WINSOCK_DEFINE)
decltype(&::getaddrinfo) p_getaddrinfo;
decltype(&::freeaddrinfo) p_freeaddrinfo;
decltype(&::getnameinfo) p_getnameinfo;
decltype(&::WSAAddressToStringA) p_WSAAddressToStringA;

namespace {

// winsock2_module is the same handle as winsock_module, or null when only wsock32.dll could be
// loaded.
HMODULE winsock_module, winsock2_module, wship6_module;
WSADATA wsadata;
bool initialised;

// A missing module or export leaves the pointer null, so callers can test optional functions
// before use.
template <class T>
void resolve(T &ptr, HMODULE module, const char *name)
{
    ptr = module ? reinterpret_cast<T>(reinterpret_cast<void *>(GetProcAddress(module, name)))
                 : nullptr;
}

// WSAStartup may succeed yet offer another version. The low byte of wVersion is the major number
// and only that is compared: a request for 2.2 answered with 1.1 has low byte 1, not 2, so the
// start is undone with WSACleanup and sk_init tries the next version.
bool try_startup(WORD version, BYTE want_low)
{
    if (p_WSAStartup(version, &wsadata) != 0)
        return false;
    if (LOBYTE(wsadata.wVersion) == want_low)
        return true;
    if (p_WSACleanup)
        p_WSACleanup();
    return false;
}

}  // namespace

void net_sockets_close_all();  // windows/net_socket.cpp
void net_sockets_tree_create();

bool sk_initialised()
{
    return initialised;
}

void sk_init()
{
    if (initialised)
        return;
    winsock_module = winsock2_module = load_system_dll("ws2_32.dll");
    if (!winsock_module) {
        winsock_module = load_system_dll("wsock32.dll");
        if (!winsock_module)
            fatal_message_box("Unable to load any WinSock library");
    }

    // The three address functions come from one module, so that a list made by getaddrinfo is
    // released by its own library's freeaddrinfo. If neither library has them, all three stay
    // null.
    if (GetProcAddress(winsock_module, "getaddrinfo")) {
        resolve(p_getaddrinfo, winsock_module, "getaddrinfo");
        resolve(p_freeaddrinfo, winsock_module, "freeaddrinfo");
        resolve(p_getnameinfo, winsock_module, "getnameinfo");
    } else {
        wship6_module = load_system_dll("wship6.dll");
        resolve(p_getaddrinfo, wship6_module, "getaddrinfo");
        resolve(p_freeaddrinfo, wship6_module, "freeaddrinfo");
        resolve(p_getnameinfo, wship6_module, "getnameinfo");
    }
    resolve(p_WSAAddressToStringA, winsock2_module, "WSAAddressToStringA");
#define VT_WINSOCK_RESOLVE(name) resolve(p_##name, winsock_module, #name);
    // Expands to one resolve call per listed function, for example resolve(p_send, winsock_module,
    // "send").
    VT_WINSOCK_FUNCTIONS(VT_WINSOCK_RESOLVE)
#undef VT_WINSOCK_RESOLVE

    if (!p_WSAStartup ||
        !(try_startup(MAKEWORD(2, 2), 2) || try_startup(MAKEWORD(2, 0), 2) ||
          try_startup(MAKEWORD(1, 1), 1)))
        fatal_message_box("Unable to initialise WinSock");
    net_sockets_tree_create();
    initialised = true;
}

void sk_cleanup()
{
    if (!initialised)
        return;
    // Must come before WSACleanup and FreeLibrary, because it still calls closesocket through the
    // loaded library.
    net_sockets_close_all();
    if (p_WSACleanup)
        p_WSACleanup();
    // Freed once only, since winsock2_module is never a separate load.
    if (winsock_module)
        FreeLibrary(winsock_module);
    if (wship6_module)
        FreeLibrary(wship6_module);
    winsock_module = winsock2_module = wship6_module = nullptr;
    initialised = false;
}

// Codes that are not in the table go to windows_error_text.
const char *winsock_error_string(int code)
{
    switch (code) {
    case 10004: return "Network error: Interrupted function call";
    case 10013: return "Network error: Permission denied";
    case 10014: return "Network error: Bad address";
    case 10022: return "Network error: Invalid argument";
    case 10024: return "Network error: Too many open files";
    case 10035: return "Network error: Resource temporarily unavailable";
    case 10036: return "Network error: Operation now in progress";
    case 10037: return "Network error: Operation already in progress";
    case 10038: return "Network error: Socket operation on non-socket";
    case 10039: return "Network error: Destination address required";
    case 10040: return "Network error: Message too long";
    case 10041: return "Network error: Protocol wrong type for socket";
    case 10042: return "Network error: Bad protocol option";
    case 10043: return "Network error: Protocol not supported";
    case 10044: return "Network error: Socket type not supported";
    case 10045: return "Network error: Operation not supported";
    case 10046: return "Network error: Protocol family not supported";
    case 10047: return "Network error: Address family not supported by protocol family";
    case 10048: return "Network error: Address already in use";
    case 10049: return "Network error: Cannot assign requested address";
    case 10050: return "Network error: Network is down";
    case 10051: return "Network error: Network is unreachable";
    case 10052: return "Network error: Network dropped connection on reset";
    case 10053: return "Network error: Software caused connection abort";
    case 10054: return "Network error: Connection reset by peer";
    case 10055: return "Network error: No buffer space available";
    case 10056: return "Network error: Socket is already connected";
    case 10057: return "Network error: Socket is not connected";
    case 10058: return "Network error: Cannot send after socket shutdown";
    case 10060: return "Network error: Connection timed out";
    case 10061: return "Network error: Connection refused";
    case 10064: return "Network error: Host is down";
    case 10065: return "Network error: No route to host";
    case 10067: return "Network error: Too many processes";
    case 10101: return "Network error: Graceful shutdown in progress";
    default: return windows_error_text(static_cast<DWORD>(code));
    }
}

// Returns a new copy that the caller owns, or null when the function is missing or fails.
char *get_hostname()
{
    char buf[256];
    if (!p_gethostname || p_gethostname(buf, sizeof buf) != 0)
        return nullptr;
    // Ensures an end to the string whatever the call left in the last byte.
    buf[sizeof buf - 1] = '\0';
    return str_dup(buf);
}

// Returns the port in host order, or 0 when the name is unknown. The null protocol matches any; a
// service on port 22 is stored as bytes 0 and 22, which ntohs turns into 22.
int net_service_lookup(const char *name)
{
    struct servent *se = p_getservbyname ? p_getservbyname(name, nullptr) : nullptr;
    return se ? p_ntohs(static_cast<u_short>(se->s_port)) : 0;
}
