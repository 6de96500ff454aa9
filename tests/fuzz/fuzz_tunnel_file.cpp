// Any bytes as a tunnel configuration file. What loads saves, and loads again to the same hops.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "tunnel-manager/tunnel_model.h"
#include "tunnel-manager/tunnel_text.h"

// Writes the input to a scratch file, loads it as a tunnel, saves that to a second file and loads
// it back to compare the two. Loading has to succeed for any bytes, so malformed content must
// still give a valid tunnel, not an error.
#define REQUIRE(c) do { if (!(c)) std::abort(); } while (0)

namespace {

// The process id keeps parallel fuzzing processes from overwriting each other's files.
std::string scratch(const char *name)
{
    const char *t = std::getenv("TMPDIR");
    return std::string(t && *t ? t : "/tmp") + "/vt-fuzz-tunnel-" + std::to_string(getpid()) + name;
}

// Widens byte by byte without decoding, so the scratch path has to be ASCII.
std::u16string wide(const std::string &s)
{
    return std::u16string(s.begin(), s.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string in = scratch(".in"), out = scratch(".out");
    {
        // The enclosing block closes the stream, which flushes the bytes before the file is
        // loaded.
        std::ofstream f(in, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    }
    Tunnel t, back;
    tunnel_init(&t);
    tunnel_init(&back);
    char16_t msg[1024];
    REQUIRE(tunnel_load(&t, wide(in).c_str(), msg, 1024));
    REQUIRE(t.hop_count >= 0 && t.hop_count <= TUNNEL_MAX_HOPS);
    REQUIRE(!t.hop_count || !t.hops[0].via_previous);
    REQUIRE(tunnel_save(&t, wide(out).c_str(), msg, 1024));
    REQUIRE(tunnel_load(&back, wide(out).c_str(), msg, 1024));
    REQUIRE(back.hop_count == t.hop_count && back.auto_reconnect == t.auto_reconnect);
    for (int i = 0; i < t.hop_count; i++) {
        const Hop &a = t.hops[i], &b = back.hops[i];
        REQUIRE(a.port >= 0 && a.port <= 65535 && a.port == b.port);
        REQUIRE(a.via_previous == b.via_previous);
        REQUIRE(!a.via_previous || (a.jump_port >= 1 && a.jump_port <= 65535));
        // Forwards may be lost in the round trip but never gained, whereas the hop count has to
        // match exactly.
        REQUIRE(b.forward_count <= a.forward_count);
    }
    tunnel_free(&t);
    tunnel_free(&back);
    return 0;
}
