// A relay between standard input/output and a loopback TCP port, used as a local proxy command
// by the network tests. Other modes: "--emit N" writes N bytes to standard output and exits;
// "--lines" writes two lines to standard output and one to standard error.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

SOCKET sock;

DWORD WINAPI stdin_to_socket(void *)
{
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    static char buf[1 << 18];
    DWORD got;
    while (ReadFile(in, buf, sizeof buf, &got, nullptr) && got > 0) {
        for (DWORD off = 0; off < got;) {
            int n = send(sock, buf + off, static_cast<int>(got - off), 0);
            if (n <= 0)
                return 1;
            off += static_cast<DWORD>(n);
        }
    }
    shutdown(sock, SD_SEND);
    return 0;
}

int write_all(HANDLE h, const char *data, DWORD len)
{
    while (len) {
        DWORD done;
        if (!WriteFile(h, data, len, &done, nullptr))
            return 1;
        data += done;
        len -= done;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (argc == 3 && !std::strcmp(argv[1], "--emit")) {
        long n = std::atol(argv[2]);
        static char block[4096];
        std::memset(block, 'e', sizeof block);
        while (n > 0) {
            DWORD k = n > 4096 ? 4096 : static_cast<DWORD>(n);
            if (write_all(out, block, k))
                return 1;
            n -= k;
        }
        return 0;
    }
    if (argc == 2 && !std::strcmp(argv[1], "--lines")) {
        write_all(out, "first\r\nsecond\n", 14);
        write_all(GetStdHandle(STD_ERROR_HANDLE), "complaint\n", 10);
        return 3;
    }
    if (argc != 2)
        return 2;

    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<u_short>(std::atoi(argv[1])));
    if (connect(sock, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return 1;
    HANDLE t = CreateThread(nullptr, 0, stdin_to_socket, nullptr, 0, nullptr);
    static char buf[1 << 18];
    int n;
    while ((n = recv(sock, buf, sizeof buf, 0)) > 0)
        if (write_all(out, buf, static_cast<DWORD>(n)))
            break;
    CloseHandle(out);
    WaitForSingleObject(t, 30000);
    closesocket(sock);
    return 0;
}
