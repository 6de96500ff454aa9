// Authentication plug-in stand-in: follows a script of expected and sent frames on standard
// input and output, as tests/ssh/fixtures/authplugin.py does (the same scripts, the same
// grammar; see there). Usage: authplugin_standin SCRIPT. A mismatch exits with status 3.
#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Lets scripts name message types by word; the number is the first byte of the message body.
const std::map<std::string, int> types = {
    {"PLUGIN_INIT", 1}, {"PLUGIN_INIT_RESPONSE", 2}, {"PLUGIN_PROTOCOL", 3},
    {"PLUGIN_PROTOCOL_ACCEPT", 4}, {"PLUGIN_PROTOCOL_REJECT", 5}, {"PLUGIN_AUTH_SUCCESS", 6},
    {"PLUGIN_AUTH_FAILURE", 7}, {"PLUGIN_INIT_FAILURE", 8}, {"PLUGIN_KI_SERVER_REQUEST", 20},
    {"PLUGIN_KI_SERVER_RESPONSE", 21}, {"PLUGIN_KI_USER_REQUEST", 22},
    {"PLUGIN_KI_USER_RESPONSE", 23},
};

// Goes to standard error because standard output carries the frames. It does not return, so the
// checks that call it need no return of their own.
[[noreturn]] void fail(const std::string &msg)
{
    std::fprintf(stderr, "authplugin stand-in: %s\n", msg.c_str());
    std::exit(3);
}

// Script words are split at blanks, so a space inside a value is written \s: a\sb becomes "a b".
// After a backslash, any character other than s, n or r stands for itself; a lone backslash at the
// end is kept.
std::string unescape(const std::string &t)
{
    std::string out;
    for (size_t i = 0; i < t.size(); i++) {
        if (t[i] == '\\' && i + 1 < t.size()) {
            char c = t[++i];
            out += c == 's' ? ' ' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
        } else {
            out += t[i];
        }
    }
    return out;
}

// Most significant byte first: 300 becomes 00 00 01 2C.
void put32(std::string &s, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        s += static_cast<char>((v >> shift) & 0xFF);
}

// The caller makes sure that four bytes are present at pos. The cast to unsigned char keeps a byte
// of 0x80 or more from being sign-extended over the bytes already gathered.
uint32_t get32(const std::string &s, size_t pos)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++)
        v = (v << 8) | static_cast<unsigned char>(s[pos + i]);
    return v;
}

// A word not in the table is read as a number, so a script can use types that have no name.
int type_of(const std::string &w)
{
    auto it = types.find(w);
    return it != types.end() ? it->second : std::atoi(w.c_str());
}

// Gathers n bytes however the pipe splits them. False means that input ended first; out then
// already has its full size, so its contents must not be used.
bool read_exact(std::string &out, size_t n)
{
    out.resize(n);
    size_t got = 0;
    while (got < n) {
        size_t r = std::fread(&out[got], 1, n - got, stdin);
        if (r == 0)
            return false;
        got += r;
    }
    return true;
}

// Walks the body field by field with pos. A value of "*" takes anything of that type, and "rest"
// accepts whatever remains; without it every byte must be accounted for.
void check(const std::string &body, const std::vector<std::string> &fields)
{
    size_t pos = 0;
    for (const std::string &f : fields) {
        // A field without a colon, such as "rest", becomes both kind and value, because npos + 1
        // wraps to 0.
        std::string kind = f.substr(0, f.find(':')), value = f.substr(f.find(':') + 1);
        if (kind == "rest")
            return;
        if (kind == "u32" || kind == "bool") {
            size_t size = kind == "u32" ? 4 : 1;
            if (pos + size > body.size())
                fail("message too short for " + f);
            uint32_t got = size == 4 ? get32(body, pos) : static_cast<unsigned char>(body[pos]);
            pos += size;
            if (value != "*" && got != std::strtoul(value.c_str(), nullptr, 10))
                fail(f + ": got " + std::to_string(got));
        } else if (kind == "str") {
            if (pos + 4 > body.size())
                fail("message too short for " + f);
            uint32_t n = get32(body, pos);
            if (pos + 4 + n > body.size())
                fail("message too short for " + f);
            std::string got = body.substr(pos + 4, n);
            // Steps over the length and the text: "ab" takes 4 + 2 = 6 bytes.
            pos += 4 + n;
            if (value != "*" && got != unescape(value))
                fail(f + ": got " + got);
        }
    }
    if (pos != body.size())
        fail(std::to_string(body.size() - pos) + " bytes left in the message");
}

// Writes the form that check() reads. "rest" describes only what may be received, so here it ends
// in the failure below.
std::string encode(const std::vector<std::string> &fields)
{
    std::string out;
    for (const std::string &f : fields) {
        std::string kind = f.substr(0, f.find(':')), value = f.substr(f.find(':') + 1);
        if (kind == "u32") {
            put32(out, static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10)));
        } else if (kind == "bool") {
            out += static_cast<char>(std::atoi(value.c_str()));
        } else if (kind == "str") {
            std::string s = unescape(value);
            put32(out, static_cast<uint32_t>(s.size()));
            out += s;
        } else {
            fail("bad field " + f);
        }
    }
    return out;
}

// Flushed at once, since the other side may be waiting for this frame while the script goes on to
// wait for its reply.
void write_out(const std::string &s)
{
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        fail("usage: authplugin_standin SCRIPT");
    // In text mode Windows would turn each byte 10 sent into CR LF, fold CR LF on input and take
    // 0x1A as the end, any of which would corrupt binary frames.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    std::ifstream script(argv[1]);
    if (!script)
        fail(std::string("cannot read ") + argv[1]);
    std::string line;
    while (std::getline(script, line)) {
        // Comments are cut before any unescaping, so a value cannot contain '#', not even after a
        // backslash.
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;)
            w.push_back(x);
        if (w.empty())
            continue;
        // Fields start at the third word. The size test keeps begin() + 2 from passing the end on
        // a one-word line such as "exit".
        std::vector<std::string> fields(w.size() > 2 ? w.begin() + 2 : w.end(), w.end());
        if (w[0] == "expect") {
            std::string head, msg;
            if (!read_exact(head, 4))
                fail("end of input, expected " + w[1]);
            uint32_t n = get32(head, 0);
            // The length counts the type byte, so 0 is never valid, and msg[0] exists from here
            // on.
            if (n == 0 || !read_exact(msg, n))
                fail("short message, expected " + w[1]);
            if (static_cast<unsigned char>(msg[0]) != type_of(w[1]))
                fail("got type " + std::to_string(static_cast<unsigned char>(msg[0])) +
                     ", expected " + w[1]);
            check(msg.substr(1), fields);
        } else if (w[0] == "send") {
            // The type byte comes first and is counted: PLUGIN_PROTOCOL_REJECT without fields goes
            // out as 00 00 00 01 05.
            std::string body = std::string(1, static_cast<char>(type_of(w[1]))) + encode(fields);
            std::string frame;
            put32(frame, static_cast<uint32_t>(body.size()));
            write_out(frame + body);
        } else if (w[0] == "sendraw") {
            std::string bytes;
            // Two hex digits make a byte and an odd last digit is ignored. No length is added, so
            // a script can send malformed frames.
            for (size_t i = 0; i + 1 < w[1].size(); i += 2)
                bytes += static_cast<char>(std::strtoul(w[1].substr(i, 2).c_str(), nullptr, 16));
            write_out(bytes);
        } else if (w[0] == "exit") {
            // Leaves at once, without waiting for the other side to close its end.
            return 0;
        } else {
            fail("bad script line: " + line);
        }
    }
    char buf[4096];
    // Once the script is done, input is read and dropped until the other side closes it, so the
    // process does not vanish while the peer is still writing.
    while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
    }
    return 0;
}
