// The tunnel record (a chain of at most eight hops, each a run of the external tool with its
// forwardings), its configuration file, and the three values read from a session profile.
#pragma once

#include <cstddef>

inline constexpr int TUNNEL_MAX_HOPS = 8;
inline constexpr size_t TEXT_SHORT = 256;  // up to 255 units
inline constexpr size_t TEXT_LONG = 1024;  // up to 1023 units
inline constexpr int JUMP_PORT_DEFAULT = 2222;
inline constexpr int PORT_DEFAULT = 22;

enum class ForwardType : char16_t {
    Local = u'L',
    Remote = u'R',
    Dynamic = u'D',
};

struct Forward {
    ForwardType type;
    char16_t listen[TEXT_SHORT];       // "[address:]port"
    char16_t destination[TEXT_SHORT];  // "host:port", empty for Dynamic
    char16_t comment[TEXT_SHORT];
};

struct Hop {
    char16_t name[TEXT_SHORT];
    char16_t profile[TEXT_LONG];
    char16_t host[TEXT_SHORT];
    int port;  // 0: not set
    char16_t user[TEXT_SHORT];
    char16_t key_file[TEXT_LONG];
    bool via_previous;
    int jump_port;
    char16_t extra[TEXT_LONG];
    Forward *forwards;  // owned; capacity 8 at the first append, then doubled
    int forward_count;
    int forward_capacity;
};

struct Tunnel {
    bool auto_reconnect;
    char16_t tool_path[TEXT_LONG];
    Hop hops[TUNNEL_MAX_HOPS];
    int hop_count;
};

struct ProfileTarget {
    char16_t host[TEXT_SHORT];
    int port;
    char16_t user[TEXT_SHORT];
};

void tunnel_init(Tunnel *t);
void tunnel_free(Tunnel *t);
void tunnel_copy(Tunnel *dst, const Tunnel *src);
void hop_init(Hop *h);
void hop_free(Hop *h);
void hop_copy(Hop *dst, const Hop *src);
void hop_add_forward(Hop *h, const Forward *f);
void hop_remove_forward(Hop *h, int index);

// On failure the message holds the error and the tunnel is untouched; on success it holds a
// warning or is empty.
bool tunnel_load(Tunnel *t, const char16_t *path, char16_t *msg, size_t msg_size);
bool tunnel_save(const Tunnel *t, const char16_t *path, char16_t *msg, size_t msg_size);

// "type|listen|destination|comment"; valid when listen is not empty.
bool forward_parse(const char16_t *text, Forward *f);
void forward_format(const Forward *f, char16_t *out, size_t size);
// The port of "[address:]port" in 1..65535, or -1.
int port_parse(const char16_t *text);

bool profile_read(const char16_t *path, ProfileTarget *target);
// The host, port and user the hop really uses; each output may be null.
void hop_effective_target(const Hop *h, char16_t *host, size_t host_size, int *port,
                          char16_t *user, size_t user_size);
void hop_target_text(const Hop *h, char16_t *out, size_t size);
