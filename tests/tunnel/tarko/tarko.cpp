// Test stand-in for the external SSH tool: it takes the tunnel manager's arguments, prints the
// lines of a login in the tool's wording, reads answers from standard input, opens the
// forwardings and relays plain TCP through them. No SSH is spoken. Behaviour comes from the
// scenario file named by VT_TARKO_SCENARIO; a transcript goes to the file named by VT_TARKO_LOG.
//
// Scenario file: "[*]" or "[target]" sections (target: host, host:port or the profile's file
// name), applied in order when they match; keys:
//   map NAME PORT       connect to 127.0.0.1:PORT for the target or destination NAME
//   crlf                line ends CRLF instead of LF
//   hostkey new|changed|certified|weak   print that host-key block and ask
//   login               ask "login as: " when no user is given
//   password TEXT       ask for a password until TEXT is given
//   passphrase TEXT     with -i, ask for the key's passphrase until TEXT is given
//   fatal nomethods|batch|usekey   end with that error (exit code 1) before the login
//   recent after        record the profile a second after the first output
//   forwards before|omit
//   step drop|exit N|sleep MS   after the forwardings, in order
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "settings/ini.h"

namespace {

struct Listen {
    char type;  // L, R or D
    std::string listen, destination;
};

// Filled once by load_scenario before the first output and only read afterwards, which is why the
// accept threads can use the map without a lock. An empty string means the matching prompt or
// error does not occur. When several sections match, later single values replace earlier ones,
// while map and steps keep growing.
struct Scenario {
    std::vector<std::pair<std::string, int>> map;
    bool crlf = false;
    std::string hostkey;
    bool login = false;
    std::string password;
    std::string passphrase;
    std::string fatal;
    bool recent_after = false;
    std::string forwards;
    std::vector<std::string> steps;
};

std::string log_path;
std::string eol = "\n";
HANDLE out_handle;
HANDLE in_handle;
Scenario scenario;

// With length -1 the count n includes the closing zero: "abc" gives n = 4 and a string of 3. The
// second call writes that zero onto the string's own terminator. A failed conversion gives n = 0
// and so an empty string.
std::string narrow(const wchar_t *w, UINT cp = CP_UTF8)
{
    int n = WideCharToMultiByte(cp, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? n - 1 : 0, '\0');
    if (n > 1)
        WideCharToMultiByte(cp, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}

std::wstring widen(const std::string &s, UINT cp)
{
    int n = MultiByteToWideChar(cp, 0, s.c_str(), -1, nullptr, 0);
    std::wstring w(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1)
        MultiByteToWideChar(cp, 0, s.c_str(), -1, w.data(), n);
    return w;
}

// Opened, appended and closed for each record. Append access puts every write at the current end,
// and the share flags let several running tools write to one file. It is also called from the
// accept threads, so a record has to stay one single WriteFile.
void transcript(const std::string &line)
{
    if (log_path.empty())
        return;
    HANDLE h = CreateFileW(widen(log_path, CP_UTF8).c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return;
    // The process id tells apart the tools that share a transcript, and the tick count gives the
    // order of events across them.
    std::string rec = std::to_string(GetCurrentProcessId()) + " " + std::to_string(GetTickCount64()) +
                      " " + line + "\r\n";
    DWORD n;
    WriteFile(h, rec.data(), static_cast<DWORD>(rec.size()), &n, nullptr);
    CloseHandle(h);
}

void raw_write(const std::string &s)
{
    DWORD n;
    WriteFile(out_handle, s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

void record_profile_if_due(bool after_output);

// A line in the ANSI code page, straight to the handle.
void print(const std::string &line)
{
    // Of the two calls around the write, at most one acts: this one when the profile is recorded
    // before the first output, the later one when the scenario says "recent after".
    record_profile_if_due(false);
    // Text is UTF-8 inside the program and goes through UTF-16 to reach the ANSI code page. The
    // line end is appended after the conversion.
    raw_write(narrow(widen(line, CP_UTF8).c_str(), CP_ACP) + eol);
    record_profile_if_due(true);
}

// Like print but without a line end, so a reader that waits for complete lines would never see the
// question.
void prompt(const std::string &text)
{
    record_profile_if_due(false);
    raw_write(narrow(widen(text, CP_UTF8).c_str(), CP_ACP));
    record_profile_if_due(true);
}

// One answer line from standard input without its line end; false at its end.
bool answer(std::string *line)
{
    line->clear();
    for (;;) {
        // Reading single bytes takes nothing beyond the line end, so the next answer is still in
        // the pipe for the next call. A last line without a line end counts as end of input: the
        // result is false and nothing is logged.
        char c;
        DWORD n = 0;
        if (!ReadFile(in_handle, &c, 1, &n, nullptr) || n == 0)
            return false;
        if (c == '\n')
            break;
        if (c != '\r')
            *line += c;
    }
    transcript("answer " + *line);
    return true;
}

// ExitProcess also ends the accept and relay threads, so the listening ports and relayed
// connections go away together with the process.
[[noreturn]] void finish(int code)
{
    transcript("exit " + std::to_string(code));
    ExitProcess(static_cast<UINT>(code));
}

// The end of standard input does not end the tool.
[[noreturn]] void idle_forever()
{
    // Keeps the process alive so that its accept and relay threads go on working. From here the
    // tool ends only when something outside terminates it.
    for (;;)
        Sleep(60000);
}

std::string profile_path;
std::wstring profile_full;
// Starts as true so that a run without -load never touches the recent list; main sets it to false
// once a profile is given.
bool profile_recorded = true;

// Moves the loaded profile to the front of the list. With entries A and B and B loaded, the
// section becomes Profile1=B, Profile2=A. The old entries are collected before the section is
// cleared, since they are read from the same document.
void record_profile()
{
    IniDocument *doc = ini_open(true);
    std::vector<std::string> list = {narrow(profile_full.c_str())};
    const char *k, *v;
    for (int i = 0; ini_enum_key(doc, "Recent Profiles", i, &k, &v); i++) {
        // The comparison ignores letter case, so the same path written differently is not listed
        // twice.
        bool same = CompareStringOrdinal(widen(v, CP_UTF8).c_str(), -1, profile_full.c_str(), -1,
                                         TRUE) == CSTR_EQUAL;
        // The limit of 16 includes the new first entry, so a full list loses its last one.
        if (!same && list.size() < 16)
            list.push_back(v);
    }
    ini_clear_section(doc, "Recent Profiles", true);
    for (size_t i = 0; i < list.size(); i++)
        ini_set(doc, "Recent Profiles", ("Profile" + std::to_string(i + 1)).c_str(), list[i].c_str());
    bool ok = ini_save(doc);
    ini_close(doc);
    transcript(std::string("recent ") + (ok ? "recorded" : "failed"));
}

void record_profile_if_due(bool after_output)
{
    // Both conditions matter: the first makes the recording happen once per run, the second picks
    // the side of the write. With recent_after false the call before the first output passes; with
    // it true, the call after that output does.
    if (profile_recorded || after_output != scenario.recent_after)
        return;
    profile_recorded = true;
    // Recorded later than the manager's clean-up after the first output.
    if (after_output)
        Sleep(1000);
    record_profile();
}

// Empty strings and port 0 mean "not in the profile", which lets main fall back to its own
// defaults.
struct ProfileValues {
    std::string host, user;
    int port = 0;
};

// Keys before the first header count as session keys.
ProfileValues read_profile(const std::wstring &path)
{
    ProfileValues p;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return p;
    // At most 1 MiB of the file is looked at. If the read fails, n stays 0, the text becomes empty
    // and the result has no values.
    std::string bytes(1 << 20, '\0');
    DWORD n = 0;
    ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    CloseHandle(h);
    bytes.resize(n);
    bool session = true;
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t lf = bytes.find('\n', pos);
        // The last line may lack a line end: it then runs to the end of the text, and pos moves to
        // the end so that the loop stops.
        std::string line = bytes.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
        pos = lf == std::string::npos ? bytes.size() : lf + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (!line.empty() && line[0] == '[') {
            // Compares the 15 characters of the header without regard to letter case. Any other
            // header switches session off, so a HostName under another section is ignored.
            session = _strnicmp(line.c_str(), "[Vantu Session]", 15) == 0;
            continue;
        }
        size_t eq = line.find('=');
        if (!session || eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (_stricmp(key.c_str(), "HostName") == 0) {
            // The last "@" separates user and host, so a user name may contain one itself:
            // "a@b@gw" gives user "a@b" and host "gw".
            size_t at = value.rfind('@');
            if (at != std::string::npos) {
                p.user = value.substr(0, at);
                value = value.substr(at + 1);
            }
            p.host = value;
        } else if (_stricmp(key.c_str(), "PortNumber") == 0) {
            p.port = std::atoi(value.c_str());
        } else if (_stricmp(key.c_str(), "UserName") == 0 && !value.empty()) {
            // An empty UserName does not erase a user taken from HostName. Between two non-empty
            // sources the later line in the file wins.
            p.user = value;
        }
    }
    return p;
}

void load_scenario(const std::vector<std::string> &targets)
{
    char buf[1024];
    DWORD n = GetEnvironmentVariableA("VT_TARKO_SCENARIO", buf, sizeof(buf));
    // When the buffer is too small, the call returns the size it needs and not a length, so such a
    // value counts as unset. The scenario then keeps its defaults: no prompts, no mappings,
    // forwardings after the login.
    if (n == 0 || n >= sizeof(buf))
        return;
    FILE *f = std::fopen(buf, "rb");
    if (!f)
        return;
    // Lines before the first header apply to every target.
    bool on = true;
    char line[1024];
    while (std::fgets(line, sizeof(line), f)) {
        std::string s = line;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        if (s.empty() || s[0] == '#')
            continue;
        if (s[0] == '[') {
            std::string name = s.substr(1, s.find(']') - 1);
            // A header starts a new decision and does not add to the last one: "*" always matches,
            // any other name has to equal one of the targets, ignoring letter case.
            on = name == "*";
            for (const std::string &t : targets)
                on = on || _stricmp(t.c_str(), name.c_str()) == 0;
            continue;
        }
        if (!on)
            continue;
        // Only the first space separates key and value, so "password two words" expects the answer
        // "two words".
        size_t sp = s.find(' ');
        std::string key = s.substr(0, sp), value = sp == std::string::npos ? "" : s.substr(sp + 1);
        if (key == "map") {
            // The port follows the last space: "map db:3306 40001" maps the name "db:3306" to port
            // 40001.
            size_t p = value.rfind(' ');
            scenario.map.emplace_back(value.substr(0, p), std::atoi(value.c_str() + p + 1));
        } else if (key == "crlf") {
            scenario.crlf = true;
        } else if (key == "hostkey") {
            scenario.hostkey = value;
        } else if (key == "login") {
            scenario.login = true;
        } else if (key == "password") {
            scenario.password = value;
        } else if (key == "passphrase") {
            scenario.passphrase = value;
        } else if (key == "fatal") {
            scenario.fatal = value;
        } else if (key == "recent") {
            scenario.recent_after = value == "after";
        } else if (key == "forwards") {
            scenario.forwards = value;
        } else if (key == "step") {
            scenario.steps.push_back(value);
        }
    }
    std::fclose(f);
}

// Where a name connects: its mapping, else the name and port themselves.
bool resolve(const std::string &host, int port, sockaddr_in *addr)
{
    std::memset(addr, 0, sizeof(*addr));
    addr->sin_family = AF_INET;
    // The first matching entry in file order wins. An entry may name the host alone, which covers
    // all its ports, or "host:port", which covers one; put the narrower entry first when both
    // exist.
    for (auto &[name, mapped] : scenario.map) {
        if (_stricmp(name.c_str(), host.c_str()) == 0 ||
            _stricmp(name.c_str(), (host + ":" + std::to_string(port)).c_str()) == 0) {
            addr->sin_port = htons(static_cast<u_short>(mapped));
            addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            return true;
        }
    }
    addr->sin_port = htons(static_cast<u_short>(port));
    return inet_pton(AF_INET, host.c_str(), &addr->sin_addr) == 1;
}

// host:port with an optional [bracketed] host.
void split_host_port(const std::string &text, std::string *host, int *port)
{
    // Searching from the right keeps an IPv6 address whole: "[fe80::1]:22" splits into "[fe80::1]"
    // and 22, and the brackets come off below. Text without a colon, such as "1080", is a port on
    // 127.0.0.1.
    size_t colon = text.rfind(':');
    *host = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
    *port = std::atoi(text.c_str() + (colon == std::string::npos ? 0 : colon + 1));
    if (host->size() >= 2 && host->front() == '[' && host->back() == ']')
        *host = host->substr(1, host->size() - 2);
    // Reached by text such as ":8080", where a colon is present but no host stands before it.
    if (host->empty())
        *host = "127.0.0.1";
}

// Both directions of one relayed connection on one thread: non-blocking sockets under
// select, a buffer a direction, short writes kept and retried.
struct Relay {
    // The creator passes both sockets to relay_loop, which closes them; nobody else may use them
    // after the thread has started.
    SOCKET a, b;
};

// The bytes from sent up to len still have to go out. A length of 0 means the buffer is free and
// the direction may read again. The flag eof records that the source has ended, shut that this end
// was passed on to the receiver.
struct Direction {
    SOCKET from, to;
    char buf[65536];
    int len = 0, sent = 0;
    bool eof = false, shut = false;
};

// Reads into an empty buffer; false when the socket failed.
bool relay_read(Direction &d)
{
    // Called only while len is 0, so the whole buffer is free and no pending bytes are
    // overwritten.
    int n = recv(d.from, d.buf, sizeof(d.buf), 0);
    if (n > 0) {
        d.len = n;
        d.sent = 0;
        return true;
    }
    if (n == 0) {
        d.eof = true;
        return true;
    }
    // A socket that has nothing to read after all is no error; the loop goes back to select.
    return WSAGetLastError() == WSAEWOULDBLOCK;
}

bool relay_write(Direction &d)
{
    // With len 1000 and 600 bytes accepted, sent becomes 600 and the next call offers the
    // remaining 400. Only then do both counters return to 0 and allow reading, so a slow receiver
    // holds back its sender and no data piles up.
    int n = send(d.to, d.buf + d.sent, d.len - d.sent, 0);
    if (n > 0) {
        d.sent += n;
        if (d.sent == d.len)
            d.len = d.sent = 0;
        return true;
    }
    return n < 0 && WSAGetLastError() == WSAEWOULDBLOCK;
}

DWORD WINAPI relay_loop(void *arg)
{
    // Takes over the heap object from accept_loop: the sockets are copied and the object is freed
    // at once, whatever way the loop ends.
    Relay r = *static_cast<Relay *>(arg);
    delete static_cast<Relay *>(arg);
    u_long on = 1;
    // On a blocking socket a large send could wait for a slow receiver and stall the other
    // direction, which shares this thread.
    ioctlsocket(r.a, FIONBIO, &on);
    ioctlsocket(r.b, FIONBIO, &on);
    Direction there, back;
    there.from = back.to = r.a;
    there.to = back.from = r.b;
    Direction *dirs[2] = {&there, &back};
    for (;;) {
        fd_set rd, wr;
        FD_ZERO(&rd);
        FD_ZERO(&wr);
        bool open = false;
        for (Direction *d : dirs) {
            // The end of a direction is passed on only once its buffer is empty, otherwise the
            // last bytes would be lost. Shutting down just the sending side lets a client that has
            // finished its request still receive the reply.
            if (d->len == 0 && d->eof && !d->shut) {
                shutdown(d->to, SD_SEND);
                d->shut = true;
            }
            if (d->shut)
                continue;
            open = true;
            // Each direction waits for one thing at a time: room to write while it holds data, new
            // data otherwise. Asking for both would wake the loop for sockets it cannot serve yet.
            if (d->len > 0)
                FD_SET(d->to, &wr);
            else
                FD_SET(d->from, &rd);
        }
        // The loop ends normally when both directions are shut. That check has to come before
        // select, which fails on Windows when all its sets are empty.
        if (!open || select(0, &rd, &wr, nullptr, nullptr) <= 0)
            break;
        bool ok = true;
        for (Direction *d : dirs) {
            if (d->shut)
                continue;
            if (d->len > 0 && FD_ISSET(d->to, &wr))
                ok = ok && relay_write(*d);
            else if (d->len == 0 && FD_ISSET(d->from, &rd))
                ok = ok && relay_read(*d);
        }
        if (!ok)
            break;
    }
    // A failure in one direction closes both sockets, so neither peer keeps waiting on a
    // half-working connection.
    closesocket(r.a);
    closesocket(r.b);
    return 0;
}

struct Listener {
    SOCKET sock;
    // A copy of its own, so the thread does not depend on the vector that main walks through.
    Listen fwd;
};

DWORD WINAPI accept_loop(void *arg)
{
    Listener *l = static_cast<Listener *>(arg);
    for (;;) {
        SOCKET c = accept(l->sock, nullptr, nullptr);
        if (c == INVALID_SOCKET)
            return 0;
        // A dynamic forwarding has a port that accepts connections, but no SOCKS exchange follows:
        // each one is closed straight away.
        if (l->fwd.type == 'D') {
            closesocket(c);
            continue;
        }
        std::string host;
        int port;
        // The destination is looked up again for every connection and goes through the scenario's
        // map, so "db:3306" can lead to a port opened by the test.
        split_host_port(l->fwd.destination, &host, &port);
        sockaddr_in addr;
        SOCKET d = socket(AF_INET, SOCK_STREAM, 0);
        // The connect blocks this loop, and further clients wait in the backlog meanwhile. On
        // failure only this client is closed; the listener stays.
        if (!resolve(host, port, &addr) ||
            connect(d, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
            transcript("relay failed " + l->fwd.destination);
            closesocket(d);
            closesocket(c);
            continue;
        }
        transcript("relay " + l->fwd.listen + " " + l->fwd.destination);
        // Closing the handle does not stop the thread, it only gives up the reference to it. The
        // relay thread owns both sockets from here on.
        CloseHandle(CreateThread(nullptr, 0, relay_loop, new Relay{c, d}, 0, nullptr));
    }
}

bool open_listener(const Listen &f)
{
    std::string host;
    int port;
    split_host_port(f.listen, &host, &port);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    // A listening host that is no IPv4 address in digits, "localhost" for example, falls back to
    // the loopback address.
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    BOOL exclusive = TRUE;
    // Has to be set before bind. It keeps another socket from sharing the port by way of
    // SO_REUSEADDR, so two tools on one port lead to a visible failure.
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char *>(&exclusive), sizeof(exclusive));
    // Done on the calling thread, so the port is already accepting, or known to have failed, when
    // the status line is printed.
    if (bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(s, 16) != 0) {
        closesocket(s);
        return false;
    }
    CloseHandle(CreateThread(nullptr, 0, accept_loop, new Listener{s, f}, 0, nullptr));
    return true;
}

void forwarding_lines(const std::vector<Listen> &listens)
{
    for (const Listen &f : listens) {
        // A remote forwarding only gets its line; no socket is opened, as the listening side would
        // be at the server.
        if (f.type == 'R') {
            print("Remote port forwarding from " + f.listen + " enabled");
            continue;
        }
        // A port that cannot be opened changes the wording of its line, but the remaining
        // forwardings are still tried and the tool keeps running.
        bool ok = open_listener(f);
        transcript("listen " + std::string(1, f.type) + " " + f.listen + (ok ? " ok" : " failed"));
        std::string text = f.type == 'D' ? "Local port " + f.listen + " SOCKS dynamic forwarding"
                                         : "Local port " + f.listen + " forwarding to " + f.destination;
        print(ok ? text : text + " failed: Network error: Address already in use");
    }
}

void host_key_block(const std::string &host, int port)
{
    const std::string fp = "ssh-ed25519 255 SHA256:4Q0bXq7mYwq8m0b8rH5bqYt1cH2tq0m3nGXvKXl0d3Q";
    std::string ask = "Store key in cache? (y/n, Return cancels connection, i for more info) ";
    // The "weak" block asks about an algorithm and shows no fingerprint. The other kinds share the
    // text below and differ in the heading; only "changed" also replaces the question.
    if (scenario.hostkey == "weak") {
        print("The first key-exchange algorithm supported by the server is diffie-hellman-group1-sha1, which is below the configured warning threshold.");
        ask = "Continue with connection? (y/n) ";
    } else {
        if (scenario.hostkey == "changed") {
            print("WARNING - POTENTIAL SECURITY BREACH!");
            print("The host key does not match the one Vantu has cached for this server:");
            ask = "Update cached key? (y/n, Return cancels connection, i for more info) ";
        } else if (scenario.hostkey == "certified") {
            print("This server presented a certified host key:");
        } else {
            print("The host key is not cached for this server:");
        }
        print("  " + host + " (port " + std::to_string(port) + ")");
        print("You have no guarantee that the server is the computer you think it is.");
        print("The server's ssh-ed25519 key fingerprint is:");
        print("  " + fp);
        print("If you trust this host, enter \"y\" to add the key to Vantu's cache and carry on connecting.");
        print("If you want to carry on connecting just once, without adding the key to the cache, enter \"n\".");
        print("If you do not trust this host, press Return to abandon the connection.");
    }
    prompt(ask);
    std::string a;
    // Both "y" and "n" carry on, since "n" only declines to store the key. An empty line, other
    // text or the end of input abandons the connection with exit code 1.
    if (!answer(&a) || (a != "y" && a != "n")) {
        print("Connection abandoned.");
        finish(1);
    }
}

}  // namespace

int main()
{
    out_handle = GetStdHandle(STD_OUTPUT_HANDLE);
    in_handle = GetStdHandle(STD_INPUT_HANDLE);
    char buf[1024];
    // The log path comes first, because the raw command line is the first thing to be recorded.
    DWORD n = GetEnvironmentVariableA("VT_TARKO_LOG", buf, sizeof(buf));
    if (n > 0 && n < sizeof(buf))
        log_path = buf;
    const wchar_t *raw = GetCommandLineW();
    transcript("cmdline " + narrow(raw));
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(raw, &argc);
    std::vector<std::string> args;
    // Recording the raw line and also the split words lets a test see whether the quoting survived
    // as intended.
    for (int i = 0; i < argc; i++) {
        args.push_back(narrow(argv[i]));
        transcript("argv " + std::to_string(i) + " " + args.back());
    }
    std::string host, user, key_file;
    int port = 0;
    std::vector<Listen> listens;
    for (size_t i = 1; i < args.size(); i++) {
        const std::string &a = args[i];
        bool more = i + 1 < args.size();
        // An option that takes a value counts only if a word follows it. As the last word it
        // reaches the branch for plain words, which skips it because of its dash, as it does
        // "-ssh", "-v" and "-N".
        if ((a == "-P" || a == "-l" || a == "-i" || a == "-load" || a == "-L" || a == "-R" ||
             a == "-D") && more) {
            const std::string &v = args[++i];
            if (a == "-P")
                port = std::atoi(v.c_str());
            else if (a == "-l")
                user = v;
            else if (a == "-i")
                key_file = v;
            else if (a == "-load")
                profile_path = v;
            else if (a == "-D")
                listens.push_back({'D', v, ""});
            else {
                // The destination starts after the second-to-last colon outside brackets.
                std::vector<size_t> colons;
                int depth = 0;
                for (size_t j = 0; j < v.size(); j++) {
                    depth += v[j] == '[' ? 1 : v[j] == ']' ? -1 : 0;
                    if (v[j] == ':' && depth <= 0)
                        colons.push_back(j);
                }
                // With fewer than two such colons there is no destination to split off, and the
                // value adds no forwarding.
                if (colons.size() >= 2)
                    listens.push_back({a[1], v.substr(0, colons[colons.size() - 2]),
                                       v.substr(colons[colons.size() - 2] + 1)});
            }
        } else if (!a.empty() && a[0] != '-') {
            host = a;
        }
    }
    std::vector<std::string> targets;
    if (!profile_path.empty()) {
        wchar_t full[MAX_PATH * 2];
        std::wstring wp = widen(profile_path, CP_UTF8);
        DWORD len = GetFullPathNameW(wp.c_str(), MAX_PATH * 2, full, nullptr);
        // A length of 0 is a failure, and one at or above the buffer size means the path did not
        // fit; the path as given is used in both cases.
        profile_full = len && len < MAX_PATH * 2 ? full : wp;
        profile_recorded = false;
        ProfileValues p = read_profile(profile_full);
        // The command line takes precedence: the profile fills in only what is still empty or 0.
        if (host.empty())
            host = p.host;
        if (user.empty())
            user = p.user;
        if (port == 0)
            port = p.port;
        // Without a folder in the path, find_last_of gives npos and adding 1 wraps to 0, so the
        // whole text is the file name.
        std::string base = profile_path.substr(profile_path.find_last_of("\\/") + 1);
        targets.push_back(base);
    }
    if (port == 0)
        port = 22;
    targets.push_back(host);
    targets.push_back(host + ":" + std::to_string(port));
    // Has to run before the first print, which depends on the line end and on the moment chosen
    // for recording the profile. It needs the final host and port, since they select the sections.
    load_scenario(targets);
    eol = scenario.crlf ? "\r\n" : "\n";
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);

    print("Looking up host \"" + host + "\" for SSH connection");
    print("We claim version: SSH-2.0-FakeTarko");
    sockaddr_in addr;
    bool resolved = resolve(host, port, &addr);
    char ip[64] = "0.0.0.0";
    inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof(ip));
    print(std::string("Connecting to ") + ip + " port " + std::to_string(ntohs(addr.sin_port)));
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (!resolved || connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        print(resolved ? "FATAL ERROR: Network error: Connection refused"
                       : "FATAL ERROR: Network error: Host does not exist");
        finish(1);
    }
    std::string version;
    // Waits for the server to speak first and takes single bytes up to the line end, at most 255
    // characters. Through a chain of tools this proves that the relays before it carry data. The
    // socket then stays open until the process ends.
    for (char c; version.size() < 255 && recv(s, &c, 1, 0) == 1 && c != '\n';)
        if (c != '\r')
            version += c;
    if (version.rfind("SSH-2.0-", 0) != 0) {
        print("FATAL ERROR: Remote side unexpectedly closed network connection");
        finish(1);
    }
    print(std::string("Connected to ") + ip);
    print("Server version: " + version);
    if (!scenario.hostkey.empty())
        host_key_block(host, port);
    if (scenario.fatal == "nomethods") {
        print("FATAL ERROR: No supported authentication methods available (server sent: publickey)");
        finish(1);
    }
    if (scenario.fatal == "batch") {
        print("FATAL ERROR: Cannot confirm a host key in batch mode");
        finish(1);
    }
    // Asked only when neither the command line nor the profile gave a user. The answer is then
    // used in the password prompt too.
    if (user.empty() && scenario.login) {
        prompt("login as: ");
        if (!answer(&user))
            idle_forever();
    }
    if (!user.empty())
        print("Using username \"" + user + "\".");
    if (!key_file.empty()) {
        // Only the existence of the key file is checked; its content is never read.
        if (GetFileAttributesW(widen(key_file, CP_UTF8).c_str()) == INVALID_FILE_ATTRIBUTES) {
            print("Unable to load key file \"" + key_file + "\" (unable to open file)");
            finish(1);
        }
        if (scenario.fatal == "usekey") {
            print("Unable to use key file \"" + key_file + "\" (not a private key)");
            finish(1);
        }
        print("Authenticating with public key \"test key\"");
        // Skipped without a passphrase in the scenario. Otherwise it asks until the answer fits,
        // with no limit on the attempts.
        while (!scenario.passphrase.empty()) {
            prompt("Passphrase for key \"test key\": ");
            std::string a;
            if (!answer(&a))
                idle_forever();
            if (a == scenario.passphrase)
                break;
            print("Wrong passphrase");
        }
    }
    if (!scenario.password.empty()) {
        for (;;) {
            prompt(user + "@" + host + "'s password: ");
            std::string a;
            if (!answer(&a))
                idle_forever();
            if (a == scenario.password)
                break;
            print("Access denied");
        }
    }
    // With "before" the forwarding lines precede the login message, and with "omit" neither this
    // call nor the later one runs. The ports are then not opened either.
    if (scenario.forwards == "before")
        forwarding_lines(listens);
    // One line in two writes, for the reader's reassembly.
    record_profile_if_due(false);
    // The pause makes it likely that the reader gets "Access gra" and "nted" in separate reads. As
    // print is bypassed here, the calls that record the profile are repeated around the writes.
    raw_write("Access gra");
    Sleep(50);
    raw_write("nted" + eol);
    record_profile_if_due(true);
    if (scenario.forwards.empty())
        forwarding_lines(listens);
    for (const std::string &step : scenario.steps) {
        if (step == "drop") {
            print("Server unexpectedly closed network connection");
            finish(1);
        } else if (step.rfind("exit", 0) == 0) {
            // The number starts after the 4 letters, and atoi skips the blank: "exit 3" ends with
            // code 3, a bare "exit" with 0. Steps after it are not reached.
            finish(std::atoi(step.c_str() + 4));
        } else if (step.rfind("sleep", 0) == 0) {
            Sleep(static_cast<DWORD>(std::atoi(step.c_str() + 5)));
        }
    }
    // With no step that ends the tool, it stays up like a live session and its forwardings keep
    // relaying.
    idle_forever();
}
