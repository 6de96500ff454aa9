/*
 * Turns a display name into an address to connect to, finds the authorisation that fits it and
 * builds the packet that opens an X11 connection. x11_setup_display parses the name, obtains the
 * address and then has x11_read_xauthority fill in the authorisation fields; the address must be
 * in place first because entries are matched against it. x11_setup_packet takes the authorisation
 * as plain arguments and does not need the display structure. The caller releases a display with
 * x11_free_display, which also wipes the authorisation data.
 */
#include "proxy/x11.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "crypto/cipher.h"
#include "proxy/network.h"
#include "utils/conf.h"
#include "utils/marshal.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/filename_file.h"

namespace {

const char *x11_display_from_environment()
{
    const char *d = std::getenv("DISPLAY");
    // A DISPLAY that is set but empty counts as unset, which lets the caller fall back to ":0".
    return d && *d ? d : nullptr;
}

// Having no file configured, or one that cannot be opened, is not an error: the display simply
// keeps X11_NO_AUTH.
void x11_auth_from_settings(X11DisplayInfo *disp, Conf *conf)
{
    const Filename *fn = conf_get_filename(conf, CONF_X11AuthFile);
    if (filename_is_null(fn))
        return;
    std::FILE *fp = filename_fopen(fn, "rb");
    if (!fp)
        return;
    x11_read_xauthority(disp, fp);
    std::fclose(fp);
}

}  // namespace

const char *x11_auth_proto_name(int kind)
{
    switch (kind) {
    case X11_MIT: return "MIT-MAGIC-COOKIE-1";
    case X11_XDM: return "XDM-AUTHORIZATION-1";
    default: return "";
    }
}

int x11_auth_proto_index(const char *name)
{
    if (!std::strcmp(name, "MIT-MAGIC-COOKIE-1"))
        return X11_MIT;
    if (!std::strcmp(name, "XDM-AUTHORIZATION-1"))
        return X11_XDM;
    return -1;
}

// For example, "tcp/box:10.2" gives host "box", display 10, screen 2 and port 6010. Without a dot
// the screen is 0. On failure the result is null, *error holds a new text and nothing is left
// allocated for the display.
X11DisplayInfo *x11_setup_display(const char *display, Conf *conf, char **error)
{
    const char *name = display && *display ? display : x11_display_from_environment();
    if (!name)
        name = ":0";

    // The fields are zeroed before use, so x11_free_display can release a half-built display on
    // the error path.
    X11DisplayInfo *disp = mem_new_array<X11DisplayInfo>(1);
    *disp = X11DisplayInfo{};

    if (name[0] == '/') {
        disp->use_local_socket = true;
        disp->socket_path = str_dup(name);
        disp->display_number = -1;
    } else {
        const char *colon = hostname_find_last_char(name, ':');
        if (!colon) {
            *error = str_printf("display name '%s' has no ':number' suffix", name);
            mem_free(disp);
            return nullptr;
        }
        disp->display_number = std::atoi(colon + 1);
        const char *dot = std::strchr(colon + 1, '.');
        disp->screen_number = dot ? std::atoi(dot + 1) : 0;

        std::string before(name, static_cast<size_t>(colon - name));
        std::string host = before;
        size_t slash = before.find('/');
        if (slash != std::string::npos) {
            std::string protocol = before.substr(0, slash);
            host = before.substr(slash + 1);
            // Any other protocol word means TCP. A name without a slash, even plain ":0", is TCP
            // as well and gets "localhost" as its host below.
            disp->use_local_socket = protocol == "local" || protocol == "unix";
        }
        if (!host.empty())
            disp->host_name = str_dup(host.c_str());
    }

    if (!disp->use_local_socket) {
        if (!disp->host_name)
            disp->host_name = str_dup("localhost");
        disp->tcp_port = 6000 + disp->display_number;
        disp->addr = name_lookup(disp->host_name, disp->tcp_port, &disp->canonical_host, conf,
                                 0, nullptr, nullptr);
        // The message quotes host_name, so it has to be built before the display is freed.
        if (sk_addr_error(disp->addr)) {
            *error = str_printf("unable to resolve host name '%s' in display name",
                                disp->host_name);
            x11_free_display(disp);
            return nullptr;
        }
        if (sk_address_is_local(disp->addr)) {
            // A local socket would be preferred, but this platform has none to offer.
            SockAddr *ux = platform_get_x11_unix_address(nullptr, disp->display_number);
            sk_addr_free(ux);
        }
    } else {
        disp->addr = platform_get_x11_unix_address(disp->socket_path, disp->display_number);
        disp->canonical_host = disp->socket_path ? str_dup(disp->socket_path)
                                                 : str_printf("unix:%d", disp->display_number);
        disp->tcp_port = 0;
    }

    disp->auth_kind = X11_NO_AUTH;
    x11_auth_from_settings(disp, conf);
    return disp;
}

void x11_free_display(X11DisplayInfo *disp)
{
    if (!disp)
        return;
    mem_free(disp->host_name);
    mem_free(disp->socket_path);
    mem_free(disp->canonical_host);
    if (disp->addr)
        sk_addr_free(disp->addr);
    if (disp->auth_data)
        mem_wipe_free(disp->auth_data, static_cast<size_t>(disp->auth_data_len));
    mem_free(disp);
}

// An entry fits when its display number is empty or equal to ours, its protocol is one of the two
// known ones and its address matches. An ideal match ends the search; any other match is kept only
// until a later one replaces it.
void x11_read_xauthority(X11DisplayInfo *disp, std::FILE *fp)
{
    const bool local_tcp = !disp->use_local_socket && disp->addr &&
                           sk_address_is_local(disp->addr);
    char *our_host = get_hostname();
    char display_text[16];
    std::snprintf(display_text, sizeof display_text, "%d", disp->display_number);

    // The largest entry is 2 + 4 * (2 + 65535) = 262150 bytes. Up to REFILL (262149) at least
    // 524300 - 262149 = 262151 bytes of buffer lie beyond pos, so an entry never straddles the
    // buffer's end; past REFILL the rest is moved down and topped up. Change one constant only
    // together with the other.
    constexpr size_t BUF = 524300, REFILL = 0x40005;
    unsigned char *buf = mem_new_array<unsigned char>(BUF);
    size_t len = std::fread(buf, 1, BUF, fp), pos = 0;

    for (;;) {
        if (pos > REFILL) {
            std::memmove(buf, buf + pos, len - pos);
            len -= pos;
            pos = 0;
            len += std::fread(buf + len, 1, BUF - len, fp);
        }
        ByteSource src = byte_source_of(ptrlen_make(buf + pos, len - pos));
        unsigned family = get_uint16(&src);
        ptrlen addr = get_data(&src, get_uint16(&src));
        ptrlen dispnum = get_data(&src, get_uint16(&src));
        ptrlen proto = get_data(&src, get_uint16(&src));
        ptrlen data = get_data(&src, get_uint16(&src));
        if (src.err)
            break;  // the data ended, maybe inside a truncated entry
        // Steps past the entry before judging it, so each continue below moves on to the next one.
        pos += src.pos;

        // A display given as a socket path has no number to compare, so no entry is taken for it.
        if (disp->display_number < 0)
            continue;
        if (dispnum.len && !ptrlen_equal_str(dispnum, display_text))
            continue;
        int kind = -1;
        if (ptrlen_equal_str(proto, "MIT-MAGIC-COOKIE-1"))
            kind = X11_MIT;
        else if (ptrlen_equal_str(proto, "XDM-AUTHORIZATION-1"))
            kind = X11_XDM;
        if (kind < 0)
            continue;

        // For a TCP display at a local address, an entry with the same IP address is only second
        // best: the search goes on for a family 256 entry that carries this machine's host name.
        // For a remote address the IP match is already ideal.
        bool match = false, ideal = false;
        if (family == 0 || family == 6) {
            int want = family == 0 ? ADDRESS_IPV4 : ADDRESS_IPV6;
            size_t n = family == 0 ? 4 : 16;
            if (!disp->use_local_socket && disp->addr && sk_addrtype(disp->addr) == want &&
                addr.len == n) {
                unsigned char ours[16];
                sk_addrcopy(disp->addr, ours);
                if (!std::memcmp(ours, addr.ptr, n)) {
                    match = true;
                    ideal = !local_tcp;
                }
            }
        } else if (family == 256) {
            if ((disp->use_local_socket || local_tcp) && our_host &&
                ptrlen_equal_str(addr, our_host)) {
                match = true;
                ideal = true;
            }
        }
        if (!match)
            continue;
        // An earlier, less than ideal match may be stored here; it is wiped before being replaced.
        if (disp->auth_data)
            mem_wipe_free(disp->auth_data, static_cast<size_t>(disp->auth_data_len));
        disp->auth_kind = kind;
        disp->auth_data_len = static_cast<int>(data.len);
        disp->auth_data = mem_new_array<unsigned char>(data.len);
        std::memcpy(disp->auth_data, data.ptr, data.len);
        if (ideal)
            break;
    }

    // The buffer has held the authorisation data of every entry read, not just the chosen one, so
    // all of it is wiped.
    mem_wipe_free(buf, BUF);
    mem_free(our_host);
}

bool parse_ipv4(const char *text, unsigned *out)
{
    if (!text)
        return false;
    int a[4];
    if (std::sscanf(text, "%d.%d.%d.%d", &a[0], &a[1], &a[2], &a[3]) < 4)
        return false;
    *out = (static_cast<unsigned>(a[0] & 0xFF) << 24) | (static_cast<unsigned>(a[1] & 0xFF) << 16) |
           (static_cast<unsigned>(a[2] & 0xFF) << 8) | static_cast<unsigned>(a[3] & 0xFF);
    return true;
}

// "0aff3" gives the two bytes 0x0a and 0xff. A pair that does not start with a hex digit, such as
// "zz", becomes 0 and is not reported. The caller owns the buffer.
unsigned char *hex_to_bytes(const char *text, int *out_len)
{
    size_t n = std::strlen(text) / 2;
    unsigned char *out = mem_new_array<unsigned char>(n);
    for (size_t i = 0; i < n; i++) {
        char pair[3] = {text[2 * i], text[2 * i + 1], 0};
        out[i] = static_cast<unsigned char>(std::strtoul(pair, nullptr, 16));
    }
    *out_len = static_cast<int>(n);
    return out;
}

// The layout is a 12-byte header, the protocol name and the data, the latter two each padded to a
// multiple of four. MIT with 16 bytes of data takes 12 + 20 + 16 = 48 bytes. XDM data of any
// length but 16 is left out, though the protocol name is still sent.
unsigned char *x11_setup_packet(char byte_order, int proto_major, int proto_minor, int auth_kind,
                                const unsigned char *auth_data, int auth_data_len,
                                const char *peer_ip, int peer_port, int *out_len)
{
    const char *name = x11_auth_proto_name(auth_kind);
    unsigned char block[24];
    const unsigned char *data = nullptr;
    size_t datalen = 0;
    if (auth_kind == X11_MIT) {
        data = auth_data;
        datalen = static_cast<size_t>(auth_data_len);
    } else if (auth_kind == X11_XDM && auth_data_len == 16) {
        // The block holds 8 bytes of authorisation data, 4 of IP address, 2 of port, 4 of time and
        // 6 zero bytes. These numbers go in high byte first whatever byte_order says. A peer
        // address that does not parse counts as 0.
        std::memset(block, 0, sizeof block);
        std::memcpy(block, auth_data, 8);
        unsigned ip = 0;
        if (!parse_ipv4(peer_ip, &ip))
            ip = 0;
        uint32_t t = static_cast<uint32_t>(std::time(nullptr));
        unsigned char *p = block + 8;
        for (int shift = 24; shift >= 0; shift -= 8)
            *p++ = static_cast<unsigned char>(ip >> shift);
        *p++ = static_cast<unsigned char>(peer_port >> 8);
        *p++ = static_cast<unsigned char>(peer_port);
        for (int shift = 24; shift >= 0; shift -= 8)
            *p++ = static_cast<unsigned char>(t >> shift);
        // The first 8 bytes went into the block and byte 8 is skipped, which leaves the last seven
        // of the 16 as the key.
        des_xdm_encrypt(auth_data + 9, block, 24);
        data = block;
        datalen = 24;
    }

    size_t namelen = std::strlen(name);
    // Rounds up to a multiple of four: 18 becomes 20, and 24 stays 24. The header carries the
    // unpadded lengths.
    size_t namepad = (namelen + 3) & ~size_t(3), datapad = (datalen + 3) & ~size_t(3);
    size_t total = 12 + namepad + datapad;
    unsigned char *pkt = mem_new_array<unsigned char>(total);
    std::memset(pkt, 0, total);
    pkt[0] = static_cast<unsigned char>(byte_order);
    // 'B' writes the high byte first; any other byte_order writes the low byte first.
    auto put16 = [&](size_t at, unsigned v) {
        if (byte_order == 'B') {
            pkt[at] = static_cast<unsigned char>(v >> 8);
            pkt[at + 1] = static_cast<unsigned char>(v);
        } else {
            pkt[at] = static_cast<unsigned char>(v);
            pkt[at + 1] = static_cast<unsigned char>(v >> 8);
        }
    };
    put16(2, static_cast<unsigned>(proto_major));
    put16(4, static_cast<unsigned>(proto_minor));
    put16(6, static_cast<unsigned>(namelen));
    put16(8, static_cast<unsigned>(datalen));
    std::memcpy(pkt + 12, name, namelen);
    if (datalen)
        std::memcpy(pkt + 12 + namepad, data, datalen);
    // data may point into block, so the wipe has to follow the copy into the packet.
    mem_wipe(block, sizeof block);
    *out_len = static_cast<int>(total);
    return pkt;
}
