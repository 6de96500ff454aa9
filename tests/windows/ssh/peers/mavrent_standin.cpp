// Stand-in for the agent Mavrent: serves the agent's pipe (owner-only) and/or its window, and
// relays each request over loopback TCP to a real agent (socat in front of ssh-agent).
// Usage: mavrent_standin MODE RELAY_PORT [FAULT]
//   MODE: pipe, window or both.  FAULT: none, silent (no answer), length:N (a reply announcing
//   N bytes), slow:MS (answer after MS milliseconds).
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "windows/winsys.h"

namespace {

// The request limit: a pipe request's body may have up to this many bytes, while through the
// window the four length bytes count too, so a body there has at most 262140.
constexpr size_t BLOCK_SIZE = 262144;
// BLOCK_SIZE less the four length bytes, so a header and the longest copied reply body fill the
// block exactly: 4 + 262140 = 262144.
constexpr size_t BLOCK_REPLY_MAX = 262140;
constexpr ULONG_PTR COPYDATA_ID = 0x804E50BA;

// Set by main before a serving thread starts and only read afterwards, like the fault settings
// below, so the threads need no lock.
int relay_port;
enum Fault { FAULT_NONE, FAULT_SILENT, FAULT_LENGTH, FAULT_SLOW } fault = FAULT_NONE;
// Bytes to announce for FAULT_LENGTH, milliseconds to wait for FAULT_SLOW; the other modes do not
// read it.
unsigned long fault_value;

// Most significant byte first: 00 00 01 02 gives 258. Each byte is widened before its shift, as a
// plain unsigned char would become a signed int and a top byte of 0x80 or more would reach the
// sign bit.
uint32_t be32(const unsigned char *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void put_be32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// A stream socket may hand over a block in pieces, so this loops until n bytes are in. A closed
// connection or an error gives false; n of 0 succeeds without touching the socket.
bool recv_all(SOCKET s, unsigned char *p, size_t n)
{
    while (n > 0) {
        int got = recv(s, reinterpret_cast<char *>(p), static_cast<int>(n), 0);
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// The real agent's reply to one request (both framed), or empty.
std::string relay(const std::string &request)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<u_short>(relay_port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
        send(s, request.data(), static_cast<int>(request.size()), 0) ==
            static_cast<int>(request.size())) {
        unsigned char head[4];
        if (recv_all(s, head, 4)) {
            // The body's size comes from the relay's own header. A length of 0 makes an empty
            // body, and the reply is then just the four header bytes, which is not the empty
            // string that means failure.
            std::string body(be32(head), '\0');
            if (recv_all(s, reinterpret_cast<unsigned char *>(body.data()), body.size()))
                reply = std::string(reinterpret_cast<char *>(head), 4) + body;
        }
    }
    closesocket(s);
    return reply;
}

// The reply the fault mode gives to a request: empty for no answer.
std::string answer(const std::string &request)
{
    // An empty answer makes the pipe side close the connection and the window side return 0.
    if (fault == FAULT_SILENT)
        return "";
    if (fault == FAULT_SLOW)
        Sleep(static_cast<DWORD>(fault_value));
    // The relay is not contacted. With length:5 the reply is 00 00 00 05 followed by 05 and four
    // zero bytes; with length:0 it is the header alone.
    if (fault == FAULT_LENGTH) {
        std::string reply(4 + fault_value, '\0');
        put_be32(reinterpret_cast<unsigned char *>(reply.data()), static_cast<uint32_t>(fault_value));
        if (fault_value > 0)
            reply[4] = 5;  // SSH_AGENT_FAILURE
        return reply;
    }
    return relay(request);
}

bool pipe_read(HANDLE h, unsigned char *p, size_t n)
{
    while (n > 0) {
        DWORD got = 0;
        if (!ReadFile(h, p, static_cast<DWORD>(n), &got, nullptr) || got == 0)
            return false;
        p += got;
        n -= got;
    }
    return true;
}

// Runs on a thread of its own and owns h. One client may send many requests, answered in order; a
// read or write failure, an oversized length or an empty answer ends the connection.
void serve_pipe_client(HANDLE h)
{
    while (true) {
        unsigned char head[4];
        if (!pipe_read(h, head, 4))
            break;
        uint32_t len = be32(head);
        // Checked before the buffer grows, so an announced length cannot make it larger than 4 +
        // BLOCK_SIZE.
        if (len > BLOCK_SIZE)
            break;
        std::string request(reinterpret_cast<char *>(head), 4);
        request.resize(4 + len);
        if (!pipe_read(h, reinterpret_cast<unsigned char *>(request.data()) + 4, len))
            break;
        std::string reply = answer(request);
        if (reply.empty())
            break;
        DWORD done = 0;
        if (!WriteFile(h, reply.data(), static_cast<DWORD>(reply.size()), &done, nullptr))
            break;
    }
    // Waits until the client has read the last reply, since disconnecting discards whatever is
    // still unread in the pipe.
    FlushFileBuffers(h);
    DisconnectNamedPipe(h);
    CloseHandle(h);
}

void serve_pipe()
{
    char *name = agent_pipe_name();
    PSECURITY_DESCRIPTOR sd;
    PACL acl;
    char *error = nullptr;
    if (!private_security_descriptor_make(GENERIC_READ | GENERIC_WRITE, &sd, &acl, &error)) {
        std::fprintf(stderr, "mavrent stand-in: %s\n", error);
        std::exit(2);
    }
    SECURITY_ATTRIBUTES sa = {sizeof sa, sd, FALSE};
    while (true) {
        // Each client gets a new pipe instance with the same descriptor. Byte mode keeps no
        // message boundaries, so requests are told apart by their length prefix.
        HANDLE h = CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX,
                                    PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                        PIPE_REJECT_REMOTE_CLIENTS,
                                    PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, &sa);
        if (h == INVALID_HANDLE_VALUE) {
            std::fprintf(stderr, "mavrent stand-in: CreateNamedPipe failed: %lu\n", GetLastError());
            std::exit(2);
        }
        // A client may connect between the creation and this call. ConnectNamedPipe then fails
        // with ERROR_PIPE_CONNECTED, although the instance is ready to serve.
        if (ConnectNamedPipe(h, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED)
            std::thread(serve_pipe_client, h).detach();
        else
            CloseHandle(h);
    }
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg != WM_COPYDATA)
        return DefWindowProcA(hwnd, msg, wp, lp);
    auto *cds = reinterpret_cast<COPYDATASTRUCT *>(lp);
    // The empty case is tested first because cbData - 1 would wrap around. The final NUL is what
    // lets the data be used as a C string for the mapping's name.
    if (cds->dwData != COPYDATA_ID || cds->cbData == 0 ||
        static_cast<const char *>(cds->lpData)[cds->cbData - 1] != '\0')
        return 0;
    HANDLE map = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, static_cast<const char *>(cds->lpData));
    if (!map)
        return 0;
    auto *block = static_cast<unsigned char *>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    LRESULT result = 0;
    if (block) {
        uint32_t len = be32(block);
        // Keeps header and body within the block: 4 + len is at most 262144.
        if (len <= BLOCK_SIZE - 4) {
            std::string reply = answer(std::string(reinterpret_cast<char *>(block), 4 + len));
            if (!reply.empty()) {
                // A faulty length is written as announced; the bytes stop at the block's end.
                size_t n = reply.size() < 4 + BLOCK_REPLY_MAX ? reply.size() : 4 + BLOCK_REPLY_MAX;
                // With length:300000 the reply has 300004 bytes, of which 262144 are copied; the
                // header still says 300000.
                std::memcpy(block, reply.data(), n);
                result = 1;
            }
        }
        UnmapViewOfFile(block);
    }
    CloseHandle(map);
    return result;
}

// Creates the window and runs its message loop on one thread, as Windows delivers a window's
// messages to the thread that created it. A slow answer therefore holds up the requests behind it.
void serve_window()
{
    WNDCLASSA wc = {};
    wc.lpfnWndProc = window_proc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "Mavrent";
    RegisterClassA(&wc);
    HWND hwnd = CreateWindowA("Mavrent", "Mavrent", 0, 0, 0, 0, 0, nullptr, nullptr,
                              wc.hInstance, nullptr);
    if (!hwnd) {
        std::fprintf(stderr, "mavrent stand-in: CreateWindow failed: %lu\n", GetLastError());
        std::exit(2);
    }
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: mavrent_standin pipe|window|both RELAY_PORT [FAULT]\n");
        return 2;
    }
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    std::string mode = argv[1];
    relay_port = std::atoi(argv[2]);
    std::string f = argc > 3 ? argv[3] : "none";
    if (f == "silent") {
        fault = FAULT_SILENT;
    } else if (f.rfind("length:", 0) == 0) {
        fault = FAULT_LENGTH;
        // Skips the seven characters of "length:". A fault word that matches none of the forms
        // leaves FAULT_NONE, so requests go to the relay.
        fault_value = std::strtoul(f.c_str() + 7, nullptr, 10);
    } else if (f.rfind("slow:", 0) == 0) {
        fault = FAULT_SLOW;
        fault_value = std::strtoul(f.c_str() + 5, nullptr, 10);
    }
    if (mode == "pipe") {
        serve_pipe();
    } else if (mode == "window") {
        serve_window();
    } else {
        // The pipe loop does not return, so it gets a thread while the window's message loop keeps
        // main.
        std::thread(serve_pipe).detach();
        serve_window();
    }
    return 0;
}
