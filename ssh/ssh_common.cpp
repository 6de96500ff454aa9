/*
 * Shared helpers for the SSH-1 and SSH-2 protocol layers, with no state kept between calls. The
 * largest part carries terminal modes: stored settings and the seat's answers become numbers in a
 * set indexed by opcode, which is then written as an opcode stream for either protocol version,
 * and an SSH-2 stream can be parsed back into such a set. The rest stands alone: comma-separated
 * name lists, choice of a free channel number, names for message types, and the SSH-1 session
 * identifier.
 */
#include "ssh/ssh_common.h"

#include <cstdlib>
#include <cstring>

#include "crypto/hash.h"
#include "crypto/rsa.h"
#include "ssh/ssh_msg.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/memory.h"
#include "utils/seat.h"
#include "utils/str.h"
#include "utils/strbuf.h"
#include "utils/tree234.h"

// The name is the key looked up in the configuration, the number is both the wire opcode and the
// index into a TerminalModeSet, and the type picks which text parser applies. Every opcode here
// lies between 1 and 93, so SSH-1 sends each of these with a one-byte argument.
const TerminalModeInfo ssh_ttymodes[] = {
    {"INTR", 1, TTYMODE_CHAR},     {"QUIT", 2, TTYMODE_CHAR},     {"ERASE", 3, TTYMODE_CHAR},
    {"KILL", 4, TTYMODE_CHAR},     {"EOF", 5, TTYMODE_CHAR},      {"EOL", 6, TTYMODE_CHAR},
    {"EOL2", 7, TTYMODE_CHAR},     {"START", 8, TTYMODE_CHAR},    {"STOP", 9, TTYMODE_CHAR},
    {"SUSP", 10, TTYMODE_CHAR},    {"DSUSP", 11, TTYMODE_CHAR},   {"REPRINT", 12, TTYMODE_CHAR},
    {"WERASE", 13, TTYMODE_CHAR},  {"LNEXT", 14, TTYMODE_CHAR},   {"FLUSH", 15, TTYMODE_CHAR},
    {"SWTCH", 16, TTYMODE_CHAR},   {"STATUS", 17, TTYMODE_CHAR},  {"DISCARD", 18, TTYMODE_CHAR},
    {"IGNPAR", 30, TTYMODE_BOOL},  {"PARMRK", 31, TTYMODE_BOOL},  {"INPCK", 32, TTYMODE_BOOL},
    {"ISTRIP", 33, TTYMODE_BOOL},  {"INLCR", 34, TTYMODE_BOOL},   {"IGNCR", 35, TTYMODE_BOOL},
    {"ICRNL", 36, TTYMODE_BOOL},   {"IUCLC", 37, TTYMODE_BOOL},   {"IXON", 38, TTYMODE_BOOL},
    {"IXANY", 39, TTYMODE_BOOL},   {"IXOFF", 40, TTYMODE_BOOL},   {"IMAXBEL", 41, TTYMODE_BOOL},
    {"IUTF8", 42, TTYMODE_BOOL},   {"ISIG", 50, TTYMODE_BOOL},    {"ICANON", 51, TTYMODE_BOOL},
    {"XCASE", 52, TTYMODE_BOOL},   {"ECHO", 53, TTYMODE_BOOL},    {"ECHOE", 54, TTYMODE_BOOL},
    {"ECHOK", 55, TTYMODE_BOOL},   {"ECHONL", 56, TTYMODE_BOOL},  {"NOFLSH", 57, TTYMODE_BOOL},
    {"TOSTOP", 58, TTYMODE_BOOL},  {"IEXTEN", 59, TTYMODE_BOOL},  {"ECHOCTL", 60, TTYMODE_BOOL},
    {"ECHOKE", 61, TTYMODE_BOOL},  {"PENDIN", 62, TTYMODE_BOOL},  {"OPOST", 70, TTYMODE_BOOL},
    {"OLCUC", 71, TTYMODE_BOOL},   {"ONLCR", 72, TTYMODE_BOOL},   {"OCRNL", 73, TTYMODE_BOOL},
    {"ONOCR", 74, TTYMODE_BOOL},   {"ONLRET", 75, TTYMODE_BOOL},  {"CS7", 90, TTYMODE_BOOL},
    {"CS8", 91, TTYMODE_BOOL},     {"PARENB", 92, TTYMODE_BOOL},  {"PARODD", 93, TTYMODE_BOOL},
};
const size_t ssh_ttymodes_count = sizeof(ssh_ttymodes) / sizeof(ssh_ttymodes[0]);
// Adding or removing a row breaks the build until this number is changed to match.
static_assert(sizeof(ssh_ttymodes) / sizeof(ssh_ttymodes[0]) == 54);

namespace {

// Line speeds have different opcodes in the two protocol versions, so the mode set holds them
// under indices of its own and they are translated to and from these values at the wire.
enum : int {
    SSH1_TTY_OP_ISPEED = 192,
    SSH1_TTY_OP_OSPEED = 193,
    SSH2_TTY_OP_ISPEED = 128,
    SSH2_TTY_OP_OSPEED = 129,
    SSH2_TTY_OP_LIMIT = 160,  // opcodes from here on stop the decoder
};

// Turns the text of a control-character setting into its number. Caret notation is tried first;
// when the parser leaves end null, the first character of the text stands for itself.
uint32_t ttymode_char_value(const char *text)
{
    if (!*text)
        return 255;  // the character is disabled
    const char *end = nullptr;
    unsigned char c = parse_caret_char(text, &end);
    if (!end)
        c = static_cast<unsigned char>(*text);
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
}

// Folds only A to Z, so the result does not depend on the locale.
bool ascii_equal_nocase(const char *a, const char *b)
{
    for (; *a && *b; a++, b++) {
        unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z')
            x += 32;
        if (y >= 'A' && y <= 'Z')
            y += 32;
        if (x != y)
            return false;
    }
    // The loop stops when either string ends, so this is true only if both ended together: "on"
    // against "one" compares a terminator with 'e' and fails.
    return *a == *b;
}

uint32_t ttymode_bool_value(const char *text)
{
    static const char *const yes[] = {"yes", "on", "true", "+"};
    static const char *const no[] = {"no", "off", "false", "-"};
    for (const char *w : yes)
        if (ascii_equal_nocase(text, w))
            return 1;
    for (const char *w : no)
        if (ascii_equal_nocase(text, w))
            return 0;
    // Text that is not one of the listed words is read as a number: "2" gives 1, while "0", an
    // empty string and an unknown word all give 0.
    return std::atoi(text) != 0;
}

}  // namespace

// Builds the mode set from the configuration, consulting the seat where a setting asks for it.
// Modes with no usable value keep have_mode false and are never sent, while the two speeds are
// always present.
TerminalModeSet ttymodes_from_conf(Seat *seat, Conf *conf)
{
    TerminalModeSet modes = {};
    for (size_t i = 0; i < ssh_ttymodes_count; i++) {
        const TerminalModeInfo *mode = &ssh_ttymodes[i];
        const char *sval = conf_get_str_str_opt(conf, CONF_TerminalModes, mode->name);
        if (!sval)
            continue;
        char *owned = nullptr;
        const char *val;
        // The first letter of the setting selects the source: 'A' asks the seat, and a null answer
        // omits the mode; 'V' uses the text after the letter, so "V^C" passes "^C" on. Any other
        // letter leaves the mode out.
        if (sval[0] == 'A') {
            owned = seat_get_ttymode(seat, mode->name);
            if (!owned)
                continue;
            val = owned;
        } else if (sval[0] == 'V') {
            val = sval + 1;
        } else {
            continue;
        }
        modes.mode_val[mode->opcode] =
            mode->type == TTYMODE_CHAR ? ttymode_char_value(val) : ttymode_bool_value(val);
        modes.have_mode[mode->opcode] = true;
        // val may point into owned, so the string must not be released until the conversion above
        // has finished.
        mem_free(owned);
    }

    // The speed string is output first, then input after a comma. A part that does not parse keeps
    // its default: "9600,19200" gives 9600 out and 19200 in, "9600" alone leaves input at 38400,
    // and text with no leading number leaves both at 38400.
    unsigned long ospeed = 38400, ispeed = 38400;
    const char *speed = conf_get_str(conf, CONF_TerminalSpeed);
    char *end;
    unsigned long v = std::strtoul(speed, &end, 10);
    if (end != speed) {
        ospeed = v;
        if (*end == ',') {
            const char *s2 = end + 1;
            v = std::strtoul(s2, &end, 10);
            if (end != s2)
                ispeed = v;
        }
    }
    modes.mode_val[TTYMODE_OSPEED] = static_cast<uint32_t>(ospeed);
    modes.mode_val[TTYMODE_ISPEED] = static_cast<uint32_t>(ispeed);
    modes.have_mode[TTYMODE_OSPEED] = modes.have_mode[TTYMODE_ISPEED] = true;
    return modes;
}

// Encodes the set in ascending index order, skipping absent modes, and ends with a zero opcode.
void ttymodes_write(ByteSink *bs, int ssh_version, TerminalModeSet modes)
{
    for (int i = 0; i < TTYMODE_LIMIT; i++) {
        if (!modes.have_mode[i])
            continue;
        int op = i;
        if (i == TTYMODE_ISPEED)
            op = ssh_version == 1 ? SSH1_TTY_OP_ISPEED : SSH2_TTY_OP_ISPEED;
        else if (i == TTYMODE_OSPEED)
            op = ssh_version == 1 ? SSH1_TTY_OP_OSPEED : SSH2_TTY_OP_OSPEED;
        put_byte(bs, static_cast<unsigned char>(op));
        // The argument size depends on the version. SSH-1 uses a single byte for opcodes 1 to 127
        // and 32 bits above that, so its speeds at 192 and 193 stay full width; SSH-2 always uses
        // 32 bits. INTR set to 3 thus takes two bytes in SSH-1 and five in SSH-2.
        if (ssh_version == 1 && op >= 1 && op <= 127)
            put_byte(bs, static_cast<unsigned char>(modes.mode_val[i]));
        else
            put_uint32(bs, modes.mode_val[i]);
    }
    // Opcode 0 marks the end of the list, and the decoder below stops on it.
    put_byte(bs, 0);
}

// Decodes an SSH-2 mode stream. It ends at opcode 0, at an opcode of 160 or more, or when the data
// runs out, and returns whatever was collected by then. Opcodes missing from the table above are
// still stored, and a repeated opcode keeps its last value.
TerminalModeSet ttymodes_read(ByteSource *src, int ssh_version)
{
    VT_ASSERT(ssh_version == 2);
    TerminalModeSet modes = {};
    while (get_avail(src) > 0) {
        unsigned op = get_byte(src);
        // Arguments can only be skipped when their size is known, so an opcode at or above the
        // limit has to end the parse.
        if (op == 0 || op >= SSH2_TTY_OP_LIMIT)
            break;
        int index = op == SSH2_TTY_OP_ISPEED   ? TTYMODE_ISPEED
                    : op == SSH2_TTY_OP_OSPEED ? TTYMODE_OSPEED
                                               : static_cast<int>(op);
        uint32_t val = get_uint32(src);
        // Checked before storing, so a mode whose argument was cut short is not recorded as
        // present.
        if (get_err(src))
            break;
        modes.have_mode[index] = true;
        modes.mode_val[index] = val;
    }
    return modes;
}

void commasep_add(strbuf *buf, const char *word)
{
    commasep_add_ptrlen(buf, ptrlen_of(word));
}

// The separator depends only on whether the buffer already holds bytes, so a list must start from
// an empty buffer. Adding "a" and then "b" gives "a,b".
void commasep_add_ptrlen(strbuf *buf, ptrlen word)
{
    if (buf->len)
        put_byte(buf, ',');
    put_data_ptrlen(&buf->sink, word);
}

// Takes the next word off the front of the list and moves the list past it. The word points into
// the list's own bytes, so it is usable only as long as they are. Empty words are never returned:
// ",,a,b" yields "a" leaving "b", then "b" leaving nothing, then false.
bool commasep_next_word(ptrlen *list, ptrlen *word)
{
    const char *p = ptrlen_chars(*list), *end = p + list->len;
    while (p < end && *p == ',')
        p++;
    // Only commas, or nothing, remained. The list is left empty so further calls also return
    // false, and word is not written.
    if (p == end) {
        *list = ptrlen_make(end, 0);
        return false;
    }
    const char *comma = static_cast<const char *>(std::memchr(p, ',', end - p));
    if (comma) {
        *word = ptrlen_make(p, comma - p);
        *list = ptrlen_make(comma + 1, end - comma - 1);
    } else {
        *word = ptrlen_make(p, end - p);
        *list = ptrlen_make(end, 0);
    }
    return true;
}

// Returns the lowest unused channel number from 256 up. The tree must be sorted by id with no
// duplicates and no id below 256, since the search relies on ids never falling behind their index.
// Nothing is reserved here: until the caller adds a channel with the result, another call returns
// the same number.
unsigned alloc_channel_id(tree234 *channels, size_t id_offset)
{
    const unsigned base = 256;
    // With ids 256, 257 and 259, index 1 holds 257 as expected, so lo becomes 2; index 2 holds 259
    // rather than 258, so hi becomes 2 and the answer is 258. An empty tree gives 256, and one
    // without gaps gives the number after its last id.
    int lo = 0, hi = count234(channels);
    // Elements before the first gap sit at index i with id i + base.
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        const char *elem = static_cast<const char *>(index234(channels, mid));
        uint32_t id;
        // The element type is unknown here, so the id is copied out as a 32-bit field at the
        // caller's byte offset.
        std::memcpy(&id, elem + id_offset, sizeof(id));
        if (id == static_cast<uint32_t>(mid) + base)
            lo = mid + 1;
        else
            hi = mid;
    }
    return static_cast<unsigned>(lo) + base;
}

// Looks the number up in a static table. Numbers in its gaps, such as 5, 26 and 38, give
// "unknown", so the result is never null and need not be freed.
const char *ssh1_message_name(int type)
{
    static const struct {
        int type;
        const char *name;
    } names[] = {
        {1, "SSH1_MSG_DISCONNECT"}, {2, "SSH1_SMSG_PUBLIC_KEY"}, {3, "SSH1_CMSG_SESSION_KEY"},
        {4, "SSH1_CMSG_USER"}, {6, "SSH1_CMSG_AUTH_RSA"}, {7, "SSH1_SMSG_AUTH_RSA_CHALLENGE"},
        {8, "SSH1_CMSG_AUTH_RSA_RESPONSE"}, {9, "SSH1_CMSG_AUTH_PASSWORD"},
        {10, "SSH1_CMSG_REQUEST_PTY"}, {11, "SSH1_CMSG_WINDOW_SIZE"}, {12, "SSH1_CMSG_EXEC_SHELL"},
        {13, "SSH1_CMSG_EXEC_CMD"}, {14, "SSH1_SMSG_SUCCESS"}, {15, "SSH1_SMSG_FAILURE"},
        {16, "SSH1_CMSG_STDIN_DATA"}, {17, "SSH1_SMSG_STDOUT_DATA"}, {18, "SSH1_SMSG_STDERR_DATA"},
        {19, "SSH1_CMSG_EOF"}, {20, "SSH1_SMSG_EXIT_STATUS"},
        {21, "SSH1_MSG_CHANNEL_OPEN_CONFIRMATION"}, {22, "SSH1_MSG_CHANNEL_OPEN_FAILURE"},
        {23, "SSH1_MSG_CHANNEL_DATA"}, {24, "SSH1_MSG_CHANNEL_CLOSE"},
        {25, "SSH1_MSG_CHANNEL_CLOSE_CONFIRMATION"}, {27, "SSH1_SMSG_X11_OPEN"},
        {28, "SSH1_CMSG_PORT_FORWARD_REQUEST"}, {29, "SSH1_MSG_PORT_OPEN"},
        {30, "SSH1_CMSG_AGENT_REQUEST_FORWARDING"}, {31, "SSH1_SMSG_AGENT_OPEN"},
        {32, "SSH1_MSG_IGNORE"}, {33, "SSH1_CMSG_EXIT_CONFIRMATION"},
        {34, "SSH1_CMSG_X11_REQUEST_FORWARDING"}, {35, "SSH1_CMSG_AUTH_RHOSTS_RSA"},
        {36, "SSH1_MSG_DEBUG"}, {37, "SSH1_CMSG_REQUEST_COMPRESSION"}, {39, "SSH1_CMSG_AUTH_TIS"},
        {40, "SSH1_SMSG_AUTH_TIS_CHALLENGE"}, {41, "SSH1_CMSG_AUTH_TIS_RESPONSE"},
        {70, "SSH1_CMSG_AUTH_CCARD"}, {71, "SSH1_SMSG_AUTH_CCARD_CHALLENGE"},
        {72, "SSH1_CMSG_AUTH_CCARD_RESPONSE"},
    };
    for (auto &n : names)
        if (n.type == type)
            return n.name;
    return "unknown";
}

// SSH-2 reuses numbers 30 to 41 between key-exchange methods and 60 to 66 between authentication
// methods, so the current contexts are needed to name them. Type 60 is a PK_OK under the
// public-key context but an INFO_REQUEST under the keyboard-interactive one.
const char *ssh2_message_name(int kexctx, int authctx, int type)
{
    // ctx_kind 0: always; 1: when the key-exchange context matches; 2: the authentication one.
    static const struct {
        int type, ctx_kind, ctx;
        const char *name;
    } names[] = {
        {1, 0, 0, "SSH2_MSG_DISCONNECT"}, {2, 0, 0, "SSH2_MSG_IGNORE"},
        {3, 0, 0, "SSH2_MSG_UNIMPLEMENTED"}, {4, 0, 0, "SSH2_MSG_DEBUG"},
        {5, 0, 0, "SSH2_MSG_SERVICE_REQUEST"}, {6, 0, 0, "SSH2_MSG_SERVICE_ACCEPT"},
        {7, 0, 0, "SSH2_MSG_EXT_INFO"}, {20, 0, 0, "SSH2_MSG_KEXINIT"}, {21, 0, 0, "SSH2_MSG_NEWKEYS"},
        {30, 1, SSH2_PKTCTX_DHGROUP, "SSH2_MSG_KEXDH_INIT"},
        {30, 1, SSH2_PKTCTX_DHGEX, "SSH2_MSG_KEX_DH_GEX_REQUEST_OLD"},
        {30, 1, SSH2_PKTCTX_ECDHKEX, "SSH2_MSG_KEX_ECDH_INIT"},
        {30, 1, SSH2_PKTCTX_HYBRIDKEX, "SSH2_MSG_KEX_HYBRID_INIT"},
        {30, 1, SSH2_PKTCTX_GSSKEX, "SSH2_MSG_KEXGSS_INIT"},
        {30, 1, SSH2_PKTCTX_RSAKEX, "SSH2_MSG_KEXRSA_PUBKEY"},
        {31, 1, SSH2_PKTCTX_DHGROUP, "SSH2_MSG_KEXDH_REPLY"},
        {31, 1, SSH2_PKTCTX_DHGEX, "SSH2_MSG_KEX_DH_GEX_GROUP"},
        {31, 1, SSH2_PKTCTX_ECDHKEX, "SSH2_MSG_KEX_ECDH_REPLY"},
        {31, 1, SSH2_PKTCTX_HYBRIDKEX, "SSH2_MSG_KEX_HYBRID_REPLY"},
        {31, 1, SSH2_PKTCTX_GSSKEX, "SSH2_MSG_KEXGSS_CONTINUE"},
        {31, 1, SSH2_PKTCTX_RSAKEX, "SSH2_MSG_KEXRSA_SECRET"},
        {32, 1, SSH2_PKTCTX_DHGEX, "SSH2_MSG_KEX_DH_GEX_INIT"},
        {32, 1, SSH2_PKTCTX_GSSKEX, "SSH2_MSG_KEXGSS_COMPLETE"},
        {32, 1, SSH2_PKTCTX_RSAKEX, "SSH2_MSG_KEXRSA_DONE"},
        {33, 1, SSH2_PKTCTX_DHGEX, "SSH2_MSG_KEX_DH_GEX_REPLY"},
        {33, 1, SSH2_PKTCTX_GSSKEX, "SSH2_MSG_KEXGSS_HOSTKEY"},
        {34, 1, SSH2_PKTCTX_DHGEX, "SSH2_MSG_KEX_DH_GEX_REQUEST"},
        {34, 1, SSH2_PKTCTX_GSSKEX, "SSH2_MSG_KEXGSS_ERROR"},
        {40, 1, SSH2_PKTCTX_GSSKEX, "SSH2_MSG_KEXGSS_GROUPREQ"},
        {41, 1, SSH2_PKTCTX_GSSKEX, "SSH2_MSG_KEXGSS_GROUP"},
        {50, 0, 0, "SSH2_MSG_USERAUTH_REQUEST"}, {51, 0, 0, "SSH2_MSG_USERAUTH_FAILURE"},
        {52, 0, 0, "SSH2_MSG_USERAUTH_SUCCESS"}, {53, 0, 0, "SSH2_MSG_USERAUTH_BANNER"},
        {60, 2, SSH2_PKTCTX_PUBLICKEY, "SSH2_MSG_USERAUTH_PK_OK"},
        {60, 2, SSH2_PKTCTX_PASSWORD, "SSH2_MSG_USERAUTH_PASSWD_CHANGEREQ"},
        {60, 2, SSH2_PKTCTX_GSSAPI, "SSH2_MSG_USERAUTH_GSSAPI_RESPONSE"},
        {60, 2, SSH2_PKTCTX_KBDINTER, "SSH2_MSG_USERAUTH_INFO_REQUEST"},
        {61, 2, SSH2_PKTCTX_GSSAPI, "SSH2_MSG_USERAUTH_GSSAPI_TOKEN"},
        {61, 2, SSH2_PKTCTX_KBDINTER, "SSH2_MSG_USERAUTH_INFO_RESPONSE"},
        {63, 2, SSH2_PKTCTX_GSSAPI, "SSH2_MSG_USERAUTH_GSSAPI_EXCHANGE_COMPLETE"},
        {64, 2, SSH2_PKTCTX_GSSAPI, "SSH2_MSG_USERAUTH_GSSAPI_ERROR"},
        {65, 2, SSH2_PKTCTX_GSSAPI, "SSH2_MSG_USERAUTH_GSSAPI_ERRTOK"},
        {66, 2, SSH2_PKTCTX_GSSAPI, "SSH2_MSG_USERAUTH_GSSAPI_MIC"},
        {80, 0, 0, "SSH2_MSG_GLOBAL_REQUEST"}, {81, 0, 0, "SSH2_MSG_REQUEST_SUCCESS"},
        {82, 0, 0, "SSH2_MSG_REQUEST_FAILURE"}, {90, 0, 0, "SSH2_MSG_CHANNEL_OPEN"},
        {91, 0, 0, "SSH2_MSG_CHANNEL_OPEN_CONFIRMATION"}, {92, 0, 0, "SSH2_MSG_CHANNEL_OPEN_FAILURE"},
        {93, 0, 0, "SSH2_MSG_CHANNEL_WINDOW_ADJUST"}, {94, 0, 0, "SSH2_MSG_CHANNEL_DATA"},
        {95, 0, 0, "SSH2_MSG_CHANNEL_EXTENDED_DATA"}, {96, 0, 0, "SSH2_MSG_CHANNEL_EOF"},
        {97, 0, 0, "SSH2_MSG_CHANNEL_CLOSE"}, {98, 0, 0, "SSH2_MSG_CHANNEL_REQUEST"},
        {99, 0, 0, "SSH2_MSG_CHANNEL_SUCCESS"}, {100, 0, 0, "SSH2_MSG_CHANNEL_FAILURE"},
    };
    for (auto &n : names) {
        if (n.type != type)
            continue;
        // A row for another context does not end the search, because a later row may share the
        // number. If none fits, as for type 32 in the DHGROUP context, the result is "unknown".
        if (n.ctx_kind == 0 || (n.ctx_kind == 1 && n.ctx == kexctx) ||
            (n.ctx_kind == 2 && n.ctx == authctx))
            return n.name;
    }
    return "unknown";
}

// Computes the SSH-1 session identifier as the MD5 of the host key modulus, the server key modulus
// and the cookie, in that order. Both ends must hash identical bytes, so neither the order nor the
// encoding can change.
void ssh1_session_id(unsigned char out[16], const unsigned char cookie[8], const RsaKey *hostkey,
                     const RsaKey *servkey)
{
    ssh_hash *h = hash_start(&ssh_md5);
    for (const RsaKey *key : {hostkey, servkey}) {
        // Rounds up to whole bytes, so no leading zero byte is hashed: 1023 and 1024 bits both
        // give 128 bytes, 1025 gives 129.
        size_t nbytes = (mp_bit_count(key->modulus) + 7) / 8;
        // Feeds the modulus most significant byte first. The test happens before the decrement, so
        // the unsigned index still reaches 0 and the loop then ends.
        for (size_t i = nbytes; i-- > 0;)
            put_byte(h->sink, mp_get_byte(key->modulus, i));
    }
    put_data(h->sink, cookie, 8);
    hash_finish(h, out);
}
