// Relays each loopback TCP connection on PORT to a new client connection of the named pipe
// PIPE, so a script on the host can talk to a sharing upstream as a raw downstream.
// Usage: share_bridge PIPE PORT
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

struct Link {
    SOCKET sock;
    HANDLE pipe;
};

bool pipe_io(HANDLE pipe, bool write, char *buf, DWORD len, DWORD *done)
{
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BOOL ok = write ? WriteFile(pipe, buf, len, nullptr, &ov) : ReadFile(pipe, buf, len, nullptr, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING)
        ok = TRUE;
    ok = ok && GetOverlappedResult(pipe, &ov, done, TRUE);
    CloseHandle(ov.hEvent);
    return ok;
}

// Socket to pipe; at the socket's end the pipe's pending read is cancelled.
void upward(Link *l)
{
    char buf[16384];
    for (;;) {
        int n = recv(l->sock, buf, sizeof buf, 0);
        DWORD done = 0;
        if (n <= 0 || !pipe_io(l->pipe, true, buf, (DWORD)n, &done))
            break;
    }
    CancelIoEx(l->pipe, nullptr);
}

void downward(Link *l)
{
    char buf[16384];
    DWORD n = 0;
    while (pipe_io(l->pipe, false, buf, sizeof buf, &n) && n > 0)
        if (send(l->sock, buf, (int)n, 0) != (int)n)
            break;
    shutdown(l->sock, SD_BOTH);
}

void relay(SOCKET sock, std::wstring name)
{
    Link l{sock, CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr)};
    if (l.pipe == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "share_bridge: pipe: error %lu\n", GetLastError());
        closesocket(sock);
        return;
    }
    std::thread up(upward, &l);
    downward(&l);
    up.join();
    CloseHandle(l.pipe);
    closesocket(sock);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: share_bridge PIPE PORT\n");
        return 2;
    }
    std::wstring name(argv[1], argv[1] + std::strlen(argv[1]));
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    SOCKET ls = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((u_short)std::atoi(argv[2]));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, (sockaddr *)&a, sizeof a) != 0 || listen(ls, 4) != 0) {
        std::fprintf(stderr, "share_bridge: listen: error %d\n", WSAGetLastError());
        return 1;
    }
    for (;;) {
        SOCKET s = accept(ls, nullptr, nullptr);
        if (s == INVALID_SOCKET)
            return 1;
        std::thread(relay, s, name).detach();
    }
}
