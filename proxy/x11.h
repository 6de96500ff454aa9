// X11 displays: where the local display is and which authorisation it expects (from the X
// authority file), and the connection set-up packet that carries that authorisation.
#pragma once

#include <cstdio>

struct Conf;
struct Filename;
struct SockAddr;

enum : int {
    X11_NO_AUTH = 0,
    X11_MIT = 1,  // MIT-MAGIC-COOKIE-1
    X11_XDM = 2,  // XDM-AUTHORIZATION-1
};

struct X11DisplayInfo {
    char *host_name;        // null for a local socket
    int display_number;     // -1 for a display given as a socket path
    int screen_number;
    char *socket_path;      // a display name that starts with '/'
    bool use_local_socket;
    SockAddr *addr;         // owned
    int tcp_port;           // 6000 + display number for TCP, else 0
    char *canonical_host;
    int auth_kind;
    unsigned char *auth_data;  // wiped when freed
    int auth_data_len;
};

// The display named by display, or DISPLAY, or ":0". Null with a new text in *error.
X11DisplayInfo *x11_setup_display(const char *display, Conf *conf, char **error);
void x11_free_display(X11DisplayInfo *disp);
// Reads the authorisation for disp from an X authority file; nothing when none fits.
void x11_read_xauthority(X11DisplayInfo *disp, std::FILE *fp);

// The protocol names by kind ("" for none); 1, 2 or -1 for a name.
const char *x11_auth_proto_name(int kind);
int x11_auth_proto_index(const char *name);

// The connection set-up packet (new buffer of *out_len bytes).
unsigned char *x11_setup_packet(char byte_order, int proto_major, int proto_minor, int auth_kind,
                                const unsigned char *auth_data, int auth_data_len,
                                const char *peer_ip, int peer_port, int *out_len);

// len/2 bytes from pairs of hex digits (a trailing odd digit is ignored).
unsigned char *hex_to_bytes(const char *text, int *out_len);
// "a.b.c.d" into a 32-bit value with a in the top byte; false for null or fewer numbers.
bool parse_ipv4(const char *text, unsigned *out);
