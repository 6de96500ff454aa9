// Test seams of the SFTP client and the transfer engine: a pipe transport to a child server,
// a scripted in-memory server, and a WorkerHost that records what the worker posts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ssh/sftp.h"
#include "sftp-explorer/local_fs.h"
#include "sftp-explorer/worker.h"

// A child SFTP server on non-blocking pipes with a send queue of its own; on Windows a
// non-blocking loopback socket to a server a wrapper started.
struct PipeTransport {
    SftpTransport vt;
#ifdef _WIN32
    uintptr_t sock = ~uintptr_t(0);
#else
    pid_t pid = -1;
    int to_child = -1, from_child = -1;
#endif
    std::string queue;  // bytes not yet written to the child
    std::string input;  // bytes read; those from taken on are not yet taken
    size_t taken = 0;
    bool ended = false;
};
#ifdef _WIN32
// Connects to a server listening on 127.0.0.1:port.
bool socket_transport_start(PipeTransport *p, int port);
#else
// argv[0] is the server program; stderr goes to log_path.
bool pipe_transport_start(PipeTransport *p, const std::vector<std::string> &argv,
                          const std::string &log_path);
#endif
// One wait for the pipes or socket (at most timeout_ms), then whatever can be written and read.
void pipe_transport_pump(PipeTransport *p, int timeout_ms);
void pipe_transport_stop(PipeTransport *p);

// The scripted server: every sent packet goes to on_packet, which may queue reply bytes.
struct FakeTransport {
    SftpTransport vt;
    std::string input;
    std::vector<std::string> sent;  // whole packets, length included
    std::function<void(FakeTransport *, const std::string &pkt)> on_packet;
    size_t backlog = 0;
};
void fake_transport_init(FakeTransport *f);

// Packet builders for the fake.
std::string pkt_u32(uint32_t v);
std::string pkt_u64(uint64_t v);
std::string pkt_str(const std::string &s);
std::string pkt_frame(int type, const std::string &body);
std::string pkt_status(uint32_t id, uint32_t code);
uint32_t pkt_id(const std::string &pkt);  // id of a sent packet
int pkt_type(const std::string &pkt);

struct TestHost {
    WorkerHost vt;
    std::vector<std::pair<int, std::string>> log;  // level, UTF-8 text
    std::vector<int> overwrite_answers;             // consumed in order; empty: cancel
    std::vector<OverwriteQuestion> questions;
    int cancel_after_progress = -1;                 // posts of MSG_PROGRESS before cancel
    int progress_posts = 0;
    bool cancel = false;
    std::string fatal;
    std::vector<ListingResult *> listings;
    PipeTransport *pipe = nullptr;                  // pumped by wait_network
    int network_waits = 0;
    uint64_t fake_tick = 0;                         // 0: the real clock
};
void test_host_init(TestHost *h);
void test_host_clear(TestHost *h);
bool test_host_logged(const TestHost *h, const std::string &text);
std::string test_host_dump(const TestHost *h);

// The platform's LocalFs.
inline LocalFs *test_local_fs()
{
#ifdef _WIN32
    return local_fs_win32();
#else
    return local_fs_posix();
#endif
}
