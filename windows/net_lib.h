// The socket library, loaded at run time from the system folder: its functions are reached
// only through these pointers (null when the library lacks one).
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#define VT_WINSOCK_FUNCTIONS(X) \
    X(WSAAsyncSelect) X(WSAEventSelect) X(select) X(WSAGetLastError) X(WSAEnumNetworkEvents) \
    X(WSAStartup) X(WSACleanup) X(closesocket) X(ntohl) X(htonl) X(htons) X(ntohs) \
    X(gethostname) X(gethostbyname) X(getservbyname) X(inet_addr) X(inet_ntoa) X(inet_ntop) \
    X(connect) X(bind) X(setsockopt) X(socket) X(listen) X(send) X(shutdown) X(ioctlsocket) \
    X(accept) X(getpeername) X(getsockname) X(recv) X(WSAIoctl)

#define VT_WINSOCK_DECLARE(name) extern decltype(&::name) p_##name;
VT_WINSOCK_FUNCTIONS(VT_WINSOCK_DECLARE)
extern decltype(&::getaddrinfo) p_getaddrinfo;
extern decltype(&::freeaddrinfo) p_freeaddrinfo;
extern decltype(&::getnameinfo) p_getnameinfo;
extern decltype(&::WSAAddressToStringA) p_WSAAddressToStringA;
#undef VT_WINSOCK_DECLARE

// Loads and starts the library; failures end the program. Called once at start-up.
void sk_init();
// Closes every socket's handle and unloads the library.
void sk_cleanup();
// True once sk_init has run.
bool sk_initialised();

// The network layer's event handler: the low 16 bits of event are the FD_ event, the high 16
// bits its error code.
void select_result(WPARAM socket, LPARAM event);
// Binds every socket that is not frozen to the select hook again (after a modal box).
void sk_reselect_all();

// The select hook through which sockets are bound to an event loop, and the notice of a closed
// socket (so that its queued events are dropped). By default the window-message delivery.
using SelectHookFn = const char *(*)(SOCKET s, bool enable);
using SocketClosedFn = void (*)(SOCKET s);
void sk_set_select_hook(SelectHookFn select, SocketClosedFn closed);

// Walks the live network sockets by position: state starts with socket_walk_first.
SOCKET socket_walk_first(int *state);
SOCKET socket_walk_next(int *state);

// Wraps an accepted socket (the constructor a listener offers its plug).
struct Plug;
struct Socket;
Socket *sk_register(SOCKET s, Plug *plug);
bool ipv4_is_local_addr(struct in_addr addr);
