/*
 * Supplies the engine's tests with transports and a worker host under their control. The pipe
 * transport moves bytes between the engine and a child process, or a loopback socket on Windows,
 * through an output queue and an input buffer, and pipe_transport_pump is where waiting happens.
 * The fake transport passes each sent packet to a script that appends replies to its input. The
 * host records what the engine posts and answers its questions from a prepared list. Start or
 * initialise a transport before handing its function table to the engine.
 */
#include "tests/sftp/sftp_harness.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>

#include "utils/charset.h"

namespace {

// The cast holds only while the function table is the first member of the struct. The fake
// transport and the host depend on the same layout.
PipeTransport *pipe_of(SftpTransport *t)
{
    return reinterpret_cast<PipeTransport *>(t);
}

// Writes until the queue is empty or the descriptor takes no more, and keeps the rest for the next
// send or pump. If 100000 bytes are queued and 65536 are accepted, 34464 stay. A full pipe and a
// failed write are treated alike, as the end of the connection is noticed on the reading side.
void pipe_flush(PipeTransport *p)
{
    while (!p->queue.empty()) {
#ifdef _WIN32
        int w = ::send(p->sock, p->queue.data(), static_cast<int>(p->queue.size()), 0);
#else
        ssize_t w = write(p->to_child, p->queue.data(), p->queue.size());
#endif
        if (w <= 0)
            return;
        p->queue.erase(0, static_cast<size_t>(w));
    }
}

void pipe_send(SftpTransport *t, const void *data, size_t len)
{
    PipeTransport *p = pipe_of(t);
    // New data goes behind what is still waiting, which keeps the packets in order.
    p->queue.append(static_cast<const char *>(data), len);
    pipe_flush(p);
}

// Waits until n bytes are there and then takes exactly n; on false nothing is taken. The pump also
// sends queued output, so the wait cannot lock up with a server that is itself waiting for the
// rest of a request.
bool pipe_recv(SftpTransport *t, void *buffer, size_t n)
{
    PipeTransport *p = pipe_of(t);
    while (p->input.size() - p->taken < n) {
        // Checked only when the buffer is too short, so bytes that came before the end of the
        // stream are still delivered.
        if (p->ended)
            return false;
        pipe_transport_pump(p, -1);
    }
    std::memcpy(buffer, p->input.data() + p->taken, n);
    p->taken += n;
    // Taken bytes are dropped in bulk, not on every read.
    if (p->taken == p->input.size() || p->taken >= (1u << 20)) {
        // Erasing from the front moves all remaining bytes, which would be costly for every small
        // read of a full buffer.
        p->input.erase(0, p->taken);
        p->taken = 0;
    }
    return true;
}

size_t pipe_backlog(SftpTransport *t)
{
    return pipe_of(t)->queue.size();
}

// Takes each call as one whole packet, because scripts look for type and id at fixed offsets. The
// script runs inside the send, after the packet has been recorded.
void fake_send(SftpTransport *t, const void *data, size_t len)
{
    auto *f = reinterpret_cast<FakeTransport *>(t);
    std::string pkt(static_cast<const char *>(data), len);
    f->sent.push_back(pkt);
    if (f->on_packet)
        f->on_packet(f, pkt);
}

// Never waits: there is nobody to add input later, so too few bytes count at once as the end of
// the connection.
bool fake_recv(SftpTransport *t, void *buffer, size_t n)
{
    auto *f = reinterpret_cast<FakeTransport *>(t);
    if (f->input.size() < n)
        return false;
    std::memcpy(buffer, f->input.data(), n);
    f->input.erase(0, n);
    return true;
}

size_t fake_backlog(SftpTransport *t)
{
    return reinterpret_cast<FakeTransport *>(t)->backlog;
}

TestHost *host_of(WorkerHost *w)
{
    return reinterpret_cast<TestHost *>(w);
}

std::string narrow(const std::u16string &w)
{
    return wide_to_utf8(w);
}

// Stands in for the window's message handler. The texts of log and fatal messages are owned here
// and deleted once copied, while listings are kept until test_host_clear. A message it does not
// know returns false with its payload untouched.
bool host_post(WorkerHost *w, unsigned msg, uintptr_t wparam, void *payload)
{
    TestHost *h = host_of(w);
    switch (msg) {
      case MSG_LOG: {
        auto *text = static_cast<std::u16string *>(payload);
        h->log.emplace_back(static_cast<int>(wparam), narrow(*text));
        delete text;
        return true;
      }
      case MSG_FATAL: {
        auto *text = static_cast<std::u16string *>(payload);
        h->fatal = narrow(*text);
        delete text;
        return true;
      }
      case MSG_PROGRESS: {
        ProgressBlock pb;
        progress_snapshot(&pb);  // as the window does
        // The comparison is for equality after counting up, so 5 cancels on the fifth post, and 0
        // or -1 never cancels.
        if (++h->progress_posts == h->cancel_after_progress)
            h->cancel = true;
        return true;
      }
      case MSG_LISTING:
        h->listings.push_back(static_cast<ListingResult *>(payload));
        return true;
      default:
        return false;
    }
}

// Records a copy of the question, then gives the next prepared answer. When none is left the
// answer is cancel, so an unexpected question ends the job instead of overwriting something.
intptr_t host_send(WorkerHost *w, unsigned msg, void *payload)
{
    TestHost *h = host_of(w);
    if (msg != MSG_OVERWRITE)
        return 0;
    h->questions.push_back(*static_cast<OverwriteQuestion *>(payload));
    if (h->overwrite_answers.empty())
        return OVERWRITE_CANCEL;
    int a = h->overwrite_answers.front();
    h->overwrite_answers.erase(h->overwrite_answers.begin());
    return a;
}

// A fake_tick of 0 selects the real clock. Any other value moves 200 ms per call: starting from 1
// the engine sees 201, 401, 601.
uint64_t host_tick(WorkerHost *w)
{
    TestHost *h = host_of(w);
    if (h->fake_tick)
        return h->fake_tick += 200;
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

bool host_cancelled(WorkerHost *w)
{
    return host_of(w)->cancel;
}

// The wait is limited to 1000 ms, so the worker gets control back even when the server is silent.
void host_wait_network(WorkerHost *w)
{
    TestHost *h = host_of(w);
    h->network_waits++;
    if (h->pipe)
        pipe_transport_pump(h->pipe, 1000);
}

}  // namespace

#ifdef _WIN32
bool socket_transport_start(PipeTransport *p, int port)
{
    p->vt = SftpTransport{.send = pipe_send, .recv = pipe_recv, .backlog = pipe_backlog};
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
        return false;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        closesocket(s);
        return false;
    }
    u_long on = 1;
    // Set only after connect, which may therefore block until the connection stands. Sending and
    // the pump's read loop rely on calls that return when nothing can be moved.
    ioctlsocket(s, FIONBIO, &on);
    p->sock = s;
    return true;
}

void pipe_transport_pump(PipeTransport *p, int timeout_ms)
{
    fd_set rd, wr;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_SET(static_cast<SOCKET>(p->sock), &rd);
    // A socket with room to send is ready at once, so asking about it with an empty queue would
    // turn the wait into a busy loop.
    if (!p->queue.empty())
        FD_SET(static_cast<SOCKET>(p->sock), &wr);
    // 1500 ms become 1 s and 500000 µs. A negative timeout passes no limit at all.
    timeval tv{.tv_sec = timeout_ms / 1000, .tv_usec = (timeout_ms % 1000) * 1000};
    int r = select(0, &rd, &wr, nullptr, timeout_ms < 0 ? nullptr : &tv);
    if (r <= 0)
        return;
    if (FD_ISSET(static_cast<SOCKET>(p->sock), &wr))
        pipe_flush(p);
    if (FD_ISSET(static_cast<SOCKET>(p->sock), &rd)) {
        char buf[65536];
        for (;;) {
            int got = recv(static_cast<SOCKET>(p->sock), buf, sizeof(buf), 0);
            if (got > 0) {
                p->input.append(buf, static_cast<size_t>(got));
                continue;
            }
            // WSAEWOULDBLOCK only means that everything received so far has been read. A closed
            // connection or another error ends the stream.
            if (got == 0 || WSAGetLastError() != WSAEWOULDBLOCK)
                p->ended = true;
            break;
        }
    }
}

void pipe_transport_stop(PipeTransport *p)
{
    if (p->sock != static_cast<uintptr_t>(INVALID_SOCKET))
        closesocket(static_cast<SOCKET>(p->sock));
    p->sock = static_cast<uintptr_t>(INVALID_SOCKET);
}

#else
// Runs argv[0] with its stdin and stdout on two pipes and its stderr in log_path. A program that
// cannot be run still gives true here; it shows up as an ended stream on the first read.
bool pipe_transport_start(PipeTransport *p, const std::vector<std::string> &argv,
                          const std::string &log_path)
{
    p->vt = SftpTransport{.send = pipe_send, .recv = pipe_recv, .backlog = pipe_backlog};
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the server. Holding the write end of its
    // own stdin, it would never see the end of input. The copies made by dup2 do not inherit the
    // flag and stay open.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        return false;
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        int err = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0)
            dup2(err, 2);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Leaves without running the exit handlers or flushing the buffers copied from the test
        // process.
        _exit(127);
    }
    // With its own copy of the child's write end open, the parent would never read an end of file
    // when the server exits.
    close(in[0]);
    close(out[1]);
    p->pid = pid;
    p->to_child = in[1];
    p->from_child = out[0];
    fcntl(p->to_child, F_SETFL, O_NONBLOCK);
    fcntl(p->from_child, F_SETFL, O_NONBLOCK);
    // Writing to a server that has gone then fails with an error instead of killing the test
    // process. The setting holds for the whole process.
    signal(SIGPIPE, SIG_IGN);
    return true;
}

void pipe_transport_pump(PipeTransport *p, int timeout_ms)
{
    pollfd fds[2] = {{.fd = p->from_child, .events = POLLIN, .revents = 0},
                     {.fd = p->to_child, .events = POLLOUT, .revents = 0}};
    // The writing end is watched only while something is queued. An empty pipe is always writable,
    // and poll would return at once instead of sleeping.
    int n = p->queue.empty() ? 1 : 2;
    int r = poll(fds, n, timeout_ms);
    if (r <= 0)
        return;
    if (n == 2 && fds[1].revents)
        pipe_flush(p);
    // Any event counts, a hang-up too, because only reading to the end drains the last bytes and
    // finds the 0 that marks the end.
    if (fds[0].revents) {
        char buf[65536];
        for (;;) {
            ssize_t got = read(p->from_child, buf, sizeof(buf));
            if (got > 0) {
                p->input.append(buf, static_cast<size_t>(got));
                continue;
            }
            if (got == 0)
                p->ended = true;
            break;
        }
    }
}

void pipe_transport_stop(PipeTransport *p)
{
    if (p->to_child >= 0)
        close(p->to_child);
    if (p->from_child >= 0)
        close(p->from_child);
    if (p->pid > 0) {
        // A server left frozen by SIGSTOP would not act on SIGTERM, and waitpid would wait for it
        // without end.
        kill(p->pid, SIGCONT);
        kill(p->pid, SIGTERM);
        waitpid(p->pid, nullptr, 0);
    }
    // Back to the unused state, so that a second stop does nothing.
    p->pid = -1;
    p->to_child = p->from_child = -1;
}

#endif

void fake_transport_init(FakeTransport *f)
{
    f->vt = SftpTransport{.send = fake_send, .recv = fake_recv, .backlog = fake_backlog};
}

// Most significant byte first, as the protocol has it: the shifts are 24, 16, 8 and 0, so
// 0x01020304 becomes 01 02 03 04.
std::string pkt_u32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++)
        s[i] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}
std::string pkt_u64(uint64_t v)
{
    return pkt_u32(static_cast<uint32_t>(v >> 32)) + pkt_u32(static_cast<uint32_t>(v));
}
// A length and then the bytes, with no terminator: "h1" becomes 00 00 00 02 68 31.
std::string pkt_str(const std::string &s)
{
    return pkt_u32(static_cast<uint32_t>(s.size())) + s;
}
// The length counts the type byte and the body but not itself, so a body of 19 bytes is announced
// as 20.
std::string pkt_frame(int type, const std::string &body)
{
    return pkt_u32(static_cast<uint32_t>(body.size() + 1)) + std::string(1, static_cast<char>(type)) + body;
}
std::string pkt_status(uint32_t id, uint32_t code)
{
    return pkt_frame(SSH_FXP_STATUS, pkt_u32(id) + pkt_u32(code) + pkt_str("msg") + pkt_str(""));
}
// The id follows four length bytes and one type byte, so the packet needs at least nine bytes. The
// cast to unsigned char stops a byte such as 0x80 from spreading its sign over the upper bits.
uint32_t pkt_id(const std::string &pkt)
{
    uint32_t v = 0;
    for (int i = 5; i < 9; i++)
        v = (v << 8) | static_cast<unsigned char>(pkt[i]);
    return v;
}
int pkt_type(const std::string &pkt)
{
    return static_cast<unsigned char>(pkt[4]);
}

// The job queue hooks stay null because tests call the job bodies directly. The engine keeps using
// this host through its address, so it must live as long as the jobs run.
void test_host_init(TestHost *h)
{
    h->vt = WorkerHost{.post = host_post, .send = host_send, .tick = host_tick,
                       .cancelled = host_cancelled, .wait_network = host_wait_network,
                       .wait_job = nullptr, .wake = nullptr, .signal = nullptr};
    worker_set_host(&h->vt);
}

void test_host_clear(TestHost *h)
{
    for (ListingResult *r : h->listings)
        listing_free(r);
    h->listings.clear();
}

// Finds the text anywhere in a single line, whatever its level; a text spanning two lines is not
// found.
bool test_host_logged(const TestHost *h, const std::string &text)
{
    for (const auto &line : h->log)
        if (line.second.find(text) != std::string::npos)
            return true;
    return false;
}

std::string test_host_dump(const TestHost *h)
{
    std::string s;
    for (const auto &line : h->log)
        s += std::to_string(line.first) + " " + line.second + "\n";
    return s;
}
