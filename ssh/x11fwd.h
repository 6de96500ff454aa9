// X11 forwarding: the fake authorisations the server is given in place of the display's own,
// and the local end of each forwarded X11 connection.
#pragma once

#include <cstdint>

struct Channel;
struct SshChannel;
struct X11DisplayInfo;
struct tree234;
struct ssh_sharing_connstate;
struct share_channel;

constexpr int X11_FAKE_DATA_LEN = 16;
constexpr int X11_XDM_BLOCK_LEN = 8;
constexpr int X11_XDM_DATA_LEN = 24;
// How far an XDM-AUTHORIZATION-1 time stamp may be from our clock, in seconds.
constexpr int64_t X11_XDM_WINDOW = 1200;
// The window the server gets on an X11 channel that may yet be handed to a downstream.
constexpr unsigned X11_SHARED_SETUP_WINDOW = 128;

struct X11FakeAuth {
    int proto;  // X11_MIT or X11_XDM
    unsigned char data[X11_FAKE_DATA_LEN];  // XDM: cookie 0..7, zero, DES key 9..15
    int datalen;
    char *protoname;
    char *datastring;  // lower-case hex of data
    unsigned char *xdm_firstblock;  // XDM: the cookie encrypted with the key
    tree234 *xdm_seen;  // XDM: replay records
    X11DisplayInfo *disp;  // owned; null for a downstream's
    ssh_sharing_connstate *share_cs;
    share_channel *share_chan;
};

// The tree of fake authorisations: add to it with x11_fake_auth_new, free entries with
// x11_fake_auth_free.
tree234 *x11_fake_auth_tree_new();
void x11_fake_auth_tree_free(tree234 *auths);
// A new fake authorisation of type X11_MIT or X11_XDM (any other type is taken as X11_MIT),
// unique in auths and added to it.
X11FakeAuth *x11_fake_auth_new(tree234 *auths, int type);
void x11_fake_auth_free(X11FakeAuth *auth);

// The error text (new) for a presented authorisation, or null with the match in *matched.
// peer_ip is the originator's IPv4 address; peer_port is -1 when it is not known.
char *x11_check_authorisation(unsigned peer_ip, int peer_port, tree234 *auths,
                              const char *protoname, const unsigned char *data, int datalen,
                              X11FakeAuth **matched);

// The local end of a forwarded X11 connection; peer_addr may be null.
Channel *x11_channel_new(tree234 *auths, SshChannel *sc, const char *peer_addr, int peer_port,
                         bool sharing_possible);
