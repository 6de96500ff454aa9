// The version exchange: our identification line, the server's line among whatever it sends
// first, the protocol version, and the server's known bugs.
#include <cstdlib>
#include <cstring>

#include "logging/logging.h"
#include "proxy/network.h"
#include "ssh/ssh.h"
#include "ssh/ssh_layers.h"
#include "ssh/ssh_msg.h"
#include "ssh/ssh_packet.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"
#include "utils/wildcard.h"

// The bare connection protocol's greeting prefix; every program that shares connections uses it.
const char ssh_bare_prefix[] = "SSHCONNECTION@vantu.invalid-";

namespace {

// The usual path is START, LINE_START, READ_LINE, DONE. SKIP_LINE returns to LINE_START after each
// line that lacks the wanted prefix. START must stay zero, because the constructor relies on
// zeroed memory for the first state.
enum VerstringState : int {
    VS_START = 0,
    VS_LINE_START,
    VS_SKIP_LINE,
    VS_READ_LINE,
    VS_DONE,
};

// Settings of the bug table: 0 forced on, 1 forced off, 2 automatic.
enum : int {
    BUG_FORCED_ON = 0,
    BUG_FORCED_OFF = 1,
    BUG_AUTO = 2,
};

constexpr size_t VERSTRING_PREFIX_MAX = 64;

// Allocated as zeroed raw memory and released by vs_free, so no constructor or destructor runs for
// its fields. The layer owns its configuration copy and its strings, but not the receiver.
struct Verstring {
    int state;
    Conf *conf;
    // Borrowed view of the expected greeting start, either a literal or ssh_bare_prefix, so it is
    // not freed.
    ptrlen prefix_wanted;
    char *our_protoversion;
    ssh_version_receiver *receiver;
    // True when our line goes out before the server's has been read. Our claimed version can then
    // no longer be adapted to the server's.
    bool send_early;
    int major_protoversion;
    int remote_bugs;
    char prefix[VERSTRING_PREFIX_MAX];
    char *impl_name;
    strbuf *vstring;
    char *protoversion;
    // Points into vstring, which must therefore not change or be freed while this is in use.
    const char *softwareversion;
    char *our_vstring;
    int i;
    // Embedded, not a pointer: callers hold the address of this member, and vs_of gets back to the
    // record from it.
    BinaryPacketProtocol bpp;
};

Verstring *vs_of(BinaryPacketProtocol *bpp)
{
    return VT_CONTAINER_OF(bpp, Verstring, bpp);
}

// Returns -1, 0 or 1. The numbers are compared as integers, not text: for "1.5" and "1.99" the
// majors tie, then 5 < 99 gives -1. A missing second number reads as 0, so "2" equals "2.0", and
// whatever follows the second number is ignored.
int version_compare(const char *a, const char *b)
{
    // Major numbers first, then the numbers after the first dot.
    for (int part = 0; part < 2; part++) {
        char *ea, *eb;
        unsigned long na = std::strtoul(a, &ea, 10), nb = std::strtoul(b, &eb, 10);
        if (na != nb)
            return na < nb ? -1 : 1;
        a = *ea == '.' ? ea + 1 : ea;
        b = *eb == '.' ? eb + 1 : eb;
    }
    return 0;
}

void vs_send_line(Verstring *s)
{
    bufchain_add(s->bpp.out_raw, s->our_vstring, std::strlen(s->our_vstring));
    // The line ending follows the version we claim: 1.99 and up ends with CR LF, lower versions
    // with LF alone.
    const char *eol = version_compare(s->our_protoversion, "1.99") >= 0 ? "\r\n" : "\n";
    bufchain_add(s->bpp.out_raw, eol, std::strlen(eol));
    log_event_fmt(s->bpp.logctx, "We claim version: %s", s->our_vstring);
}

// Rebuilds our line from the current our_protoversion, replacing the previous one. Besides the
// constructor, vs_finish calls this after lowering our version.
void vs_build_our_line(Verstring *s)
{
    char *line = str_printf("%.*s%s-%s%s", PTRLEN_ARGS(s->prefix_wanted), s->our_protoversion,
                            s->impl_name, "-Larimon-1.0");
    // Past the dash after the protocol version, dashes and spaces become underscores.
    char *p = line + s->prefix_wanted.len + std::strlen(s->our_protoversion) + 1;
    // The dash ends the protocol version, so a further one in the software name could confuse a
    // parser. With prefix "SSH-", version "2.0" and name "X", the result is
    // "SSH-2.0-X_Larimon_1.0".
    for (; *p; p++)
        if (*p == '-' || *p == ' ')
            *p = '_';
    mem_free(s->our_vstring);
    s->our_vstring = line;
}

// One bug: the setting that controls it, the bit it sets in remote_bugs, the test of the server's
// software name used in automatic mode, and the log text.
struct BugRow {
    int conf_key;
    int bit;
    bool (*matches)(const char *imp);
    const char *text;
};

bool wc(const char *pattern, const char *s)
{
    // Only a positive result counts as a match; zero and negative results both mean no.
    return wildcard_match(pattern, s) > 0;
}

bool any_equal(const char *imp, std::initializer_list<const char *> list)
{
    for (const char *x : list)
        if (!std::strcmp(imp, x))
            return true;
    return false;
}

bool any_match(const char *imp, std::initializer_list<const char *> list)
{
    for (const char *x : list)
        if (wc(x, imp))
            return true;
    return false;
}

// For bugs that no software name reveals: such a row takes effect only when its setting is forced
// on.
bool never(const char *)
{
    return false;
}

// The rows are independent and several can apply at once. "OpenSSH_2.5.3", for example, matches
// the RSA padding, re-key, old GEX and channel request rows. SSH-1 rows compare whole names, while
// SSH-2 rows use wildcards.
const BugRow bug_rows[] = {
    {CONF_BugIgnore1, SSH1_BUG_CHOKES_ON_IGNORE,
     [](const char *i) {
         return any_equal(i, {"1.2.18", "1.2.19", "1.2.20", "1.2.21", "1.2.22", "Cisco-1.25",
                              "OSU_1.4alpha3", "OSU_1.5alpha4"});
     },
     "We believe remote version has SSH-1 ignore bug"},
    {CONF_BugPlainPW1, SSH1_BUG_NEEDS_PLAIN_PASSWORD,
     [](const char *i) { return any_equal(i, {"Cisco-1.25", "OSU_1.4alpha3"}); },
     "We believe remote version needs a plain SSH-1 password"},
    {CONF_BugRSA1, SSH1_BUG_CHOKES_ON_RSA, [](const char *i) { return any_equal(i, {"Cisco-1.25"}); },
     "We believe remote version can't handle SSH-1 RSA authentication"},
    {CONF_BugHMAC2, SSH2_BUG_SHORT_HMAC_KEYS,
     [](const char *i) {
         // Names ending in " VShell" are ruled out first, since they may begin with the same
         // version numbers as the affected servers.
         return !wc("* VShell", i) && any_match(i, {"2.1.0*", "2.0.*", "2.2.0*", "2.3.0*", "2.1 *"});
     },
     "We believe remote version has SSH-2 HMAC bug"},
    {CONF_BugDeriveKey2, SSH2_BUG_DERIVE_KEY,
     [](const char *i) { return !wc("* VShell", i) && any_match(i, {"2.0.0*", "2.0.10*"}); },
     "We believe remote version has SSH-2 key-derivation bug"},
    {CONF_BugRSAPad2, SSH2_BUG_RSA_PADDING,
     [](const char *i) {
         return any_match(i, {"OpenSSH_2.[5-9]*", "OpenSSH_3.[0-2]*", "mod_sftp/0.[0-8]*",
                              "mod_sftp/0.9.[0-8]"});
     },
     "We believe remote version has SSH-2 RSA padding bug"},
    {CONF_BugPKSessID2, SSH2_BUG_PK_SESSION_ID,
     [](const char *i) { return any_match(i, {"OpenSSH_2.[0-2]*"}); },
     "We believe remote version has SSH-2 public-key-session-ID bug"},
    {CONF_BugRekey2, SSH2_BUG_REKEY,
     [](const char *i) {
         return any_match(i, {"DigiSSH_2.0", "OpenSSH_2.[0-4]*", "OpenSSH_2.5.[0-3]*",
                              "Sun_SSH_1.0", "Sun_SSH_1.0.1", "WeOnlyDo-*"});
     },
     "We believe remote version has SSH-2 rekey bug"},
    {CONF_BugMaxPkt2, SSH2_BUG_MAX_PACKET,
     [](const char *i) { return any_match(i, {"1.36_sshlib GlobalSCAPE", "1.36 sshlib: GlobalScape"}); },
     "We believe remote version ignores SSH-2 maximum packet size"},
    {CONF_BugIgnore2, SSH2_BUG_CHOKES_ON_IGNORE, never,
     "We believe remote version has SSH-2 ignore bug"},
    {CONF_BugOldGex2, SSH2_BUG_OLD_GEX, [](const char *i) { return any_match(i, {"OpenSSH_2.[235]*"}); },
     "We believe remote version has outdated SSH-2 GEX"},
    {CONF_BugWinadj, SSH2_BUG_CHOKES_ON_WINADJ, never, "We believe remote version has winadj bug"},
    {CONF_BugChanReq, SSH2_BUG_CHANNEL_REQUEST,
     [](const char *i) {
         // The bracket covers one character: "OpenSSH_6.6.1" matches through 6.[0-6], and
         // "OpenSSH_6.7" does not.
         return any_match(i, {"OpenSSH_[2-5].*", "OpenSSH_6.[0-6]*", "dropbear_0.[2-4][0-9]*",
                              "dropbear_0.5[01]*"});
     },
     "We believe remote version has SSH-2 channel request bug"},
    {CONF_BugFilterKexinit, SSH2_BUG_FILTER_KEXINIT, never,
     "We believe remote version requires us to filter our KEXINIT"},
    {CONF_BugRSASHA2CertUserauth, SSH2_BUG_RSA_SHA2_CERT_USERAUTH,
     [](const char *i) { return any_match(i, {"OpenSSH_7.[2-7]*"}); },
     "We believe remote version has SSH-2 RSA/SHA-2/certificate userauth bug"},
};

// Starts from zero and ORs in one bit per row. It needs softwareversion to be set, so vs_finish
// calls it after splitting the line.
void vs_detect_bugs(Verstring *s)
{
    const char *imp = s->softwareversion;
    s->remote_bugs = 0;
    for (const BugRow &row : bug_rows) {
        int setting = conf_get_int(s->conf, row.conf_key);
        // Forced on wins even with an empty software name. Automatic mode needs a name to test,
        // and forced off skips the row.
        if (setting == BUG_FORCED_ON || (setting == BUG_AUTO && *imp && row.matches(imp))) {
            s->remote_bugs |= row.bit;
            log_event(s->bpp.logctx, row.text);
        }
    }
}

// softwareversion is not freed here because it lies inside vstring.
void vs_free(BinaryPacketProtocol *bpp)
{
    Verstring *s = vs_of(bpp);
    conf_destroy(s->conf);
    mem_free(s->our_protoversion);
    mem_free(s->impl_name);
    if (s->vstring)
        strbuf_free(s->vstring);
    mem_free(s->protoversion);
    mem_free(s->our_vstring);
    pq_in_clear(&bpp->in_pq);
    pq_out_clear(&bpp->out_pq);
    mem_free(s);
}

// Consumes bytes of the raw input, then lets the back end update the socket's freeze.
void vs_consume(Verstring *s, size_t n)
{
    bufchain_consume(s->bpp.in_raw, n);
    ssh_update_socket_freeze(s->bpp.ssh);
}

// The line is complete: choose the version and hand over.
void vs_finish(Verstring *s)
{
    // The trimming cannot reach into the prefix, because the prefix ends in a dash.
    while (s->vstring->len &&
           (s->vstring->s[s->vstring->len - 1] == '\r' || s->vstring->s[s->vstring->len - 1] == '\n'))
        strbuf_truncate(s->vstring, s->vstring->len - 1);
    log_event_fmt(s->bpp.logctx, "Remote version: %s", s->vstring->s);

    // Splits at the first dash past the prefix: "SSH-2.0-OpenSSH_6.4" gives protocol "2.0" and
    // software "OpenSSH_6.4". Without a dash, the rest of the line is the protocol version and the
    // software name is empty.
    const char *after = s->vstring->s + s->prefix_wanted.len;
    const char *dash = std::strchr(after, '-');
    size_t pvlen = dash ? static_cast<size_t>(dash - after) : std::strlen(after);
    s->protoversion = mem_new_array<char>(pvlen + 1);
    std::memcpy(s->protoversion, after, pvlen);
    s->protoversion[pvlen] = '\0';
    s->softwareversion = dash ? dash + 1 : after + pvlen;

    vs_detect_bugs(s);

    // 1.99 counts as able to speak version 2 on either side, so 1.99 against 2.0 settles on 2.
    // Ours at 1.99 against 1.5 falls through to version 1, while 2.0 against 1.5, or 1.5 against
    // 2.0, is an error.
    if (version_compare(s->our_protoversion, "1.99") >= 0 &&
        version_compare(s->protoversion, "1.99") >= 0) {
        s->major_protoversion = 2;
    } else if (version_compare(s->our_protoversion, "2.0") >= 0 ||
               version_compare(s->protoversion, "2.0") >= 0) {
        s->state = VS_START;
        if (version_compare(s->our_protoversion, "1.99") < 0)
            return ssh_report(s->bpp.ssh, SSH_ERR_NEED_SSH1).done();
        return ssh_report(s->bpp.ssh, SSH_ERR_NEED_SSH2).done();
    } else {
        s->major_protoversion = 1;
        // We must not claim more than the server speaks: with ours at 1.5 and the server's at 1.3,
        // our line is rebuilt to claim 1.3. This is possible only while our line is unsent.
        if (!s->send_early && version_compare(s->our_protoversion, s->protoversion) > 0) {
            mem_free(s->our_protoversion);
            s->our_protoversion = str_dup(s->protoversion);
            vs_build_our_line(s);
        }
    }

    log_event_fmt(s->bpp.logctx, "Using SSH protocol version %d", s->major_protoversion);
    if (!s->send_early)
        vs_send_line(s);
    // Set before the callback, since this record may be freed during it and must not be touched
    // afterwards.
    s->state = VS_DONE;
    // The back end builds the real stack and frees this layer.
    s->receiver->got_ssh_version(s->receiver, s->major_protoversion);
}

// Runs the states until the input is used up, the version is settled or an error ends the
// exchange. It may be called again with more bytes at any point, because all progress is kept in
// the record. End of input is reported only when the buffered bytes cannot take the current state
// further.
void vs_handle_input(BinaryPacketProtocol *bpp)
{
    Verstring *s = vs_of(bpp);
    for (;;) {
        switch (s->state) {
        case VS_START:
            if (s->send_early)
                vs_send_line(s);
            s->state = VS_LINE_START;
            break;
        case VS_LINE_START: {
            if (bufchain_size(bpp->in_raw) < s->prefix_wanted.len) {
                if (bpp->input_eof)
                    return ssh_report_input_end(bpp->ssh, false).done();
                return;
            }
            // Copies the bytes without consuming them. If they do not match, SKIP_LINE still sees
            // the line from its start and finds its newline even when the line is shorter than the
            // prefix.
            bufchain_fetch(bpp->in_raw, s->prefix, s->prefix_wanted.len);
            if (!std::memcmp(s->prefix, s->prefix_wanted.ptr, s->prefix_wanted.len)) {
                vs_consume(s, s->prefix_wanted.len);
                strbuf_truncate(s->vstring, 0);
                put_data(s->vstring, s->prefix, s->prefix_wanted.len);
                s->state = VS_READ_LINE;
            } else {
                s->state = VS_SKIP_LINE;
            }
            break;
        }
        case VS_SKIP_LINE: {
            // Lines before the greeting are dropped unlogged.
            if (!bufchain_size(bpp->in_raw)) {
                if (bpp->input_eof)
                    return ssh_report_input_end(bpp->ssh, false).done();
                return;
            }
            // This is only the first contiguous piece of the input, so a line may take several
            // rounds.
            ptrlen data = bufchain_prefix(bpp->in_raw);
            const void *nl = std::memchr(data.ptr, '\n', data.len);
            if (nl) {
                // The newline goes too, so the next state starts exactly on a new line.
                vs_consume(s, static_cast<const char *>(nl) - ptrlen_chars(data) + 1);
                s->state = VS_LINE_START;
            } else {
                vs_consume(s, data.len);
            }
            break;
        }
        case VS_READ_LINE: {
            if (!bufchain_size(bpp->in_raw)) {
                if (bpp->input_eof)
                    return ssh_report_input_end(bpp->ssh, false).done();
                return;
            }
            ptrlen data = bufchain_prefix(bpp->in_raw);
            const void *nl = std::memchr(data.ptr, '\n', data.len);
            size_t take = nl ? static_cast<size_t>(static_cast<const char *>(nl) - ptrlen_chars(data)) + 1
                             : data.len;
            // Checked before appending, so vstring never holds more than the maximum when a round
            // begins. The count includes the prefix and the line ending.
            if (s->vstring->len + take > SSH_VERSTRING_MAX_LINE) {
                // Takes one byte more than the maximum at most. The piece is long enough for this,
                // because the check above has just shown that it overruns the limit.
                put_data(s->vstring, data.ptr, SSH_VERSTRING_MAX_LINE + 1 - s->vstring->len);
                log_event_fmt(bpp->logctx, "Remote version begins: \"%.*s...\"",
                              static_cast<int>(SSH_VERSTRING_LOGGED_PREFIX), s->vstring->s);
                s->state = VS_START;
                return ssh_report(bpp->ssh, SSH_ERR_GREETING_OVERLONG).done();
            }
            // Copy before consuming: data points into the input buffer. Bytes after the newline
            // stay there for the layer that follows.
            put_data(s->vstring, data.ptr, take);
            vs_consume(s, take);
            if (nl)
                return vs_finish(s);
            break;
        }
        case VS_DONE:
        default:
            return;
        }
    }
}

void vs_handle_output(BinaryPacketProtocol *bpp)
{
    // Nothing can be framed as a packet before the version is known, so a queued one means that a
    // higher layer started too early.
    if (pq_peek(&bpp->out_pq))
        consistency_stop("a packet was queued during the version exchange");
}

PktOut *vs_new_pktout(int)
{
    consistency_stop("a packet was made during the version exchange");
}

const BppVtable verstring_vtable = {
    .free = vs_free,
    .handle_input = vs_handle_input,
    .handle_output = vs_handle_output,
    .new_pktout = vs_new_pktout,
    .queue_disconnect = nullfunc,
    .max_channel_packet = 4294967295u,
};

}  // namespace

// Takes copies of the configuration, protocol version and implementation name, so the caller keeps
// its own. The receiver is only borrowed and must outlive the exchange. Nothing is sent until the
// first handle_input call.
BinaryPacketProtocol *ssh_verstring_new(Conf *conf, LogContext *logctx, bool bare_connection,
                                        const char *protoversion, ssh_version_receiver *rcv,
                                        bool server_mode, const char *impl_name)
{
    Verstring *s = mem_new_array<Verstring>(1);
    std::memset(static_cast<void *>(s), 0, sizeof(*s));
    s->prefix_wanted = bare_connection ? ptrlen_of(ssh_bare_prefix) : ptrlen_of("SSH-");
    // The prefix is later fetched into a fixed array of this size.
    VT_ASSERT(s->prefix_wanted.len <= VERSTRING_PREFIX_MAX);
    s->conf = conf_copy(conf);
    s->bpp.logctx = logctx;
    s->our_protoversion = str_dup(protoversion);
    s->receiver = rcv;
    s->impl_name = str_dup(impl_name);
    s->vstring = strbuf_new();
    // A server, or a client claiming 2.0 or higher, need not wait to learn the other side's
    // version. A client claiming less waits, so that it can still lower its claim.
    s->send_early = server_mode || version_compare(protoversion, "2.0") >= 0;
    // Only the forced-on setting matters here; the other values leave the choice above alone. It
    // overrides server mode as well.
    if (conf_get_int(s->conf, CONF_BugDropStart) == BUG_FORCED_ON)
        s->send_early = false;
    vs_build_our_line(s);
    s->bpp.vt = &verstring_vtable;
    bpp_common_init(&s->bpp);
    return &s->bpp;
}

// Zero until the server's line has been read and split.
int ssh_verstring_get_bugs(BinaryPacketProtocol *bpp)
{
    return vs_of(bpp)->remote_bugs;
}

// The string belongs to this layer. vs_finish may replace it, so fetch it only once the version
// has been settled, and copy it if it must outlast the layer.
const char *ssh_verstring_get_local(BinaryPacketProtocol *bpp)
{
    return vs_of(bpp)->our_vstring;
}

// Owned by this layer too. The line ending is gone once vs_finish has run; before that the text
// may be empty or partial.
const char *ssh_verstring_get_remote(BinaryPacketProtocol *bpp)
{
    return vs_of(bpp)->vstring->s;
}
