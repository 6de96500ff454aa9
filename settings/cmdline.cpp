/*
 * Turns command-line arguments into settings, either at once or in two delayed rounds.
 * cmdline_process_param classifies an argument and, depending on mode, just counts it (negative),
 * applies it (zero) or queues it (positive); bare arguments and a few options such as -load take
 * effect immediately even in queueing mode. cmdline_run_saved then applies the queues, so that
 * explicit options override a loaded profile wherever they stood on the line. One shared state
 * object holds the queues, what has been seen so far and the password, which
 * cmdline_get_passwd_input later hands to the login prompt.
 */
#include "settings/cmdline.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "settings/profile_commands.h"
#include "settings/settings.h"
#include "settings/settings_conf.h"
#include "terminal/terminal.h"
#include "utils/backend_info.h"
#include "utils/cmdarg.h"
#include "utils/conf.h"
#include "utils/fatal.h"
#include "utils/hostkey_text.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"

#ifdef _WIN32
// The Windows services (windows/file_helpers.cpp, windows/security.cpp).
std::FILE *filename_fopen(const Filename *fn, const char *mode);
void process_acl_restrict();
#endif

const unsigned cmdline_tooltype = TOOLTYPE_HOST_ARG;

namespace {

// Points at the caller's arguments without owning them, so they must stay alive until
// cmdline_run_saved or cmdline_reset. value is null for an option that takes none.
struct SavedParam {
    CmdlineArg *arg;
    CmdlineArg *value;
};

// queues[0] is run before queues[1]. password is owned here and replaced only through
// set_password.
struct CmdlineState {
    bool host_given = false;
    bool port_given = false;
    bool session_loaded = false;
    char *password = nullptr;
    std::vector<SavedParam> queues[2];
};

// Built on first use, so it does not depend on the order in which static objects are initialised.
CmdlineState &state()
{
    static CmdlineState st;
    return st;
}

// Does not return, so the early returns after cmdline_error matter only once another handler has
// been installed.
void default_error(const char *message)
{
    std::fprintf(stderr, "%s\n", message);
    std::exit(1);
}

CmdlineErrorFn error_handler = default_error;

// Reports the error; when the handler returns, the caller gives up on this argument.
void cmdline_error(const char *fmt, ...) VT_PRINTF_LIKE(1, 2);
// The text is freed as soon as the handler returns, so a handler that needs it for longer must
// copy it.
void cmdline_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *msg = str_vprintf(fmt, ap);
    va_end(ap);
    error_handler(msg);
    mem_free(msg);
}

// Takes ownership of pw and wipes the password it replaces; null just clears it.
void set_password(char *pw)
{
    CmdlineState &st = state();
    if (st.password)
        str_wipe_free(st.password);
    st.password = pw;
}

std::FILE *open_text_file(CmdlineArg *arg)
{
    Filename *fn = cmdarg_filename(arg);
#ifdef _WIN32
    std::FILE *fp = filename_fopen(fn, "r");
#else
    std::FILE *fp = std::fopen(fn->cpath, "r");
#endif
    filename_free(fn);
    return fp;
}

// A port number: decimal digits only.
bool parse_port(const char *text, int *port)
{
    // Empty text would otherwise pass through the loop unchallenged and give port 0.
    if (!*text)
        return false;
    long v = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + (*p - '0');
        if (v > INT_MAX)
            return false;
    }
    *port = static_cast<int>(v);
    return true;
}

// session_loaded is set only on success, because it lets cmdline_host_ok accept a destination that
// came from the profile.
bool load_profile(const char *name, Conf *conf)
{
    if (!profile_commands_load(name, conf)) {
        cmdline_error("unable to read session profile file \"%s\"", name);
        return false;
    }
    state().session_loaded = true;
    return true;
}

// "9600,8,n,1,X" sets speed 9600, 8 data bits, parity 0, 2 stop half-bits and flow control 1. Case
// matters: "n" is a parity and "N" a flow control. The first pass only checks and the second one
// stores, so a bad item leaves conf as it was.
void apply_sercfg(const char *value, Conf *conf)
{
    // Checked in full before anything is changed.
    for (int pass = 0; pass < 2; pass++) {
        const char *p = value;
        while (*p) {
            const char *end = std::strchr(p, ',');
            size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
            if (len == 1) {
                char c = *p;
                int key = -1, v = 0;
                // Stop bits are stored in halves: "1" is 2, "1.5" is 3 and "2" is 4. For parity
                // and flow control the stored value is the letter's position in its string, so the
                // order of those letters must not change.
                if (c == '1') { key = CONF_SerialStopHalfbits; v = 2; }
                else if (c == '2') { key = CONF_SerialStopHalfbits; v = 4; }
                else if (c >= '5' && c <= '9') { key = CONF_SerialDataBits; v = c - '0'; }
                else if (const char *f = std::strchr("NXRD", c)) { key = CONF_SerialFlowControl; v = static_cast<int>(f - "NXRD"); }
                else if (const char *q = std::strchr("noems", c)) { key = CONF_SerialParity; v = static_cast<int>(q - "noems"); }
                if (key < 0) {
                    cmdline_error("Unrecognised suboption \"-sercfg %c\"", c);
                    return;
                }
                if (pass)
                    conf_set_int(conf, key, v);
            } else if (len == 3 && !std::strncmp(p, "1.5", 3)) {
                if (pass)
                    conf_set_int(conf, CONF_SerialStopHalfbits, 3);
            } else if (len) {
                // atoi stops at the comma, so the rest of the list does no harm here. "1.5" has to
                // be caught before this branch or it would be read as speed 1.
                int speed = std::atoi(p);
                if (speed == 0) {
                    cmdline_error("Unrecognised suboption \"-sercfg %s\"", p);
                    return;
                }
                if (pass)
                    conf_set_int(conf, CONF_SerialSpeed, speed);
            }
            // An empty item, as in "9600,,8", has length 0 and is passed over.
            p += len;
            if (*p == ',')
                p++;
        }
    }
}

// -L and -R: subkey and value split at the last unbracketed colon that has another after it.
void apply_forward(char letter, const char *value, Conf *conf)
{
    const char *last = hostname_find_last_char(value, ':');
    const char *split = nullptr;
    if (last) {
        for (const char *c = hostname_find_char(value, ':'); c && c < last;
             c = hostname_find_char(c + 1, ':'))
            split = c;
    }
    if (!split) {
        cmdline_error("-%c expects at least two colons in its argument", letter);
        return;
    }
    char *subkey = str_printf("%c%.*s", letter, static_cast<int>(split - value), value);
    conf_set_str_str(conf, CONF_PortForwardings, subkey, split + 1);
    mem_free(subkey);
}

// An empty argument counts as bare too, while a lone "-" is handled as an option.
bool is_bare_argument(const char *p) { return p[0] != '-'; }

// Must agree with apply_option: an option that reads its value there but is not listed here would
// be given a null pointer. An option also has to appear in one of the lists in option_queue, or it
// is not recognised at all.
bool takes_value(const char *p)
{
    static const char *const with_value[] = {
        "-load", "-l", "-loghost", "-preconnectcommand", "-hostkey", "-L", "-R", "-D", "-nc",
        "-m", "-P", "-pw", "-pwfile", "-i", "-cert", "-sercfg", "-sessionlog", "-sshlog",
        "-sshrawlog", "-proxycmd",
    };
    for (const char *o : with_value) {
        if (!std::strcmp(p, o))
            return true;
    }
    return false;
}

// Where an option goes in mode > 0: queue 0 or 1, or -1 for "now"; -2 for not an option.
int option_queue(const char *p)
{
    static const char *const now[] = {
        "-load", "-v", "-legacy-stdio-prompts", "-legacy_stdio_prompts",
        "-legacy-charset-handling", "-legacy_charset_handling", "-restrict-acl",
        "-restrict_acl", "-restrictacl",
    };
    // These run after queue 0 because they depend on it or override it. A protocol option sets its
    // default port, which -P must then replace; -pw, -pwfile and -sercfg check the protocol; and
    // -m turns the terminal off, which -t may turn on again. So "-P 2222 -ssh" works in either
    // order.
    static const char *const queue1[] = {
        "-preconnectcommand", "-P", "-pw", "-pwfile", "-t", "-T", "-4", "-ipv4", "-6", "-ipv6",
        "-sercfg",
    };
    static const char *const queue0[] = {
        "-l", "-loghost", "-hostkey", "-L", "-R", "-D", "-nc", "-m", "-agent", "-mavent",
        "-mavrent", "-noagent", "-nomavent", "-nomavrent", "-no-trivial-auth", "-share",
        "-noshare", "-A", "-a", "-X", "-x", "-N", "-C", "-1", "-2", "-i", "-cert",
        "-sessionlog", "-sshlog", "-sshrawlog", "-logoverwrite", "-logappend", "-proxycmd",
        "-batch",
    };
    for (const char *o : now)
        if (!std::strcmp(p, o))
            return -1;
    for (const char *o : queue1)
        if (!std::strcmp(p, o))
            return 1;
    for (const char *o : queue0)
        if (!std::strcmp(p, o))
            return 0;
    // The protocol names themselves are options without a value, looked up with the dash removed.
    if (backend_vt_from_name(p + 1))
        return 0;
    return -2;
}

void set_log(Conf *conf, CmdlineArg *value, int type)
{
    Filename *fn = cmdarg_filename(value);
    conf_set_filename(conf, CONF_LogFileName, fn);
    filename_free(fn);
    conf_set_int(conf, CONF_LogType, type);
}

// Mode 0: the option's effect.
void apply_option(CmdlineArg *arg, CmdlineArg *nextarg, Conf *conf)
{
    const char *p = cmdarg_text(arg);
    const char *value = nextarg ? cmdarg_text(nextarg) : nullptr;

    // The defaults are changed along with conf. A protocol whose default port is 0 leaves the port
    // as it is.
    if (const BackendInfo *be = backend_vt_from_name(p + 1)) {
        settings_set_default_protocol(be->protocol);
        conf_set_int(conf, CONF_Protocol, be->protocol);
        if (be->default_port != 0) {
            settings_set_default_port(be->default_port);
            conf_set_int(conf, CONF_PortNumber, be->default_port);
        }
        // With "-serial COM3" the bare argument has already been stored as the host name by the
        // time the queued option runs, so it can be copied to the serial line here.
        if (be->protocol == PROT_SERIAL) {
            char *host = str_dup(conf_get_str(conf, CONF_HostName));
            conf_set_str(conf, CONF_SerialLine, host);
            mem_free(host);
        }
    } else if (!std::strcmp(p, "-load")) {
        // A value that is not already a profile path gets the profile extension appended.
        if (is_session_profile_path(value)) {
            load_profile(value, conf);
        } else {
            char *name = str_concat(value, SESSION_PROFILE_EXT, nullptr);
            load_profile(name, conf);
            mem_free(name);
        }
    } else if (!std::strcmp(p, "-v") || !std::strcmp(p, "-batch") ||
               !std::strcmp(p, "-legacy-stdio-prompts") ||
               !std::strcmp(p, "-legacy_stdio_prompts")) {
        cmdline_error("option \"%s\" not available in this tool", p);
    } else if (!std::strcmp(p, "-legacy-charset-handling") ||
               !std::strcmp(p, "-legacy_charset_handling")) {
        term_set_legacy_charset_handling(true);
    } else if (!std::strcmp(p, "-restrict-acl") || !std::strcmp(p, "-restrict_acl") ||
               !std::strcmp(p, "-restrictacl")) {
#ifdef _WIN32
        process_acl_restrict();
#endif
    } else if (!std::strcmp(p, "-l")) {
        if (const char *utf8 = cmdarg_utf8(nextarg))
            conf_set_utf8(conf, CONF_UserName, utf8);
        else
            conf_set_str(conf, CONF_UserName, value);
    } else if (!std::strcmp(p, "-loghost")) {
        conf_set_str(conf, CONF_LogHost, value);
    } else if (!std::strcmp(p, "-preconnectcommand")) {
        conf_set_str(conf, CONF_PreConnectCommand, value);
    } else if (!std::strcmp(p, "-hostkey")) {
        // hostkey_text_normalise works on a copy, so the error message can still quote what was
        // typed.
        char *key = str_dup(value);
        if (hostkey_text_normalise(key))
            conf_set_str_str(conf, CONF_SSHManualHostKeys, key, "");
        else
            cmdline_error("'%s' is not a valid format for a manual host key specification",
                          value);
        mem_free(key);
    } else if (!std::strcmp(p, "-L") || !std::strcmp(p, "-R")) {
        apply_forward(p[1], value, conf);
    } else if (!std::strcmp(p, "-D")) {
        // A dynamic forwarding is stored among the "L" entries with the value "D" in place of a
        // target: "-D 1080" becomes "L1080" with "D".
        char *subkey = str_concat("L", value, nullptr);
        conf_set_str_str(conf, CONF_PortForwardings, subkey, "D");
        mem_free(subkey);
    } else if (!std::strcmp(p, "-nc")) {
        const char *colon = hostname_find_char(value, ':');
        if (!colon) {
            cmdline_error("-nc expects argument of form 'host:port'");
            return;
        }
        // "-nc web:80" is split at the first colon that hostname_find_char reports, giving host
        // "web" and port 80.
        char *host = str_printf("%.*s", static_cast<int>(colon - value), value);
        conf_set_str(conf, CONF_DirectTcpipHost, host);
        conf_set_int(conf, CONF_DirectTcpipPort, std::atoi(colon + 1));
        mem_free(host);
    } else if (!std::strcmp(p, "-m")) {
        std::FILE *fp = open_text_file(nextarg);
        if (!fp) {
            cmdline_error("unable to open command file \"%s\"", value);
            return;
        }
        StrbufPtr cmd(strbuf_new());
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0)
            put_data(cmd.get(), buf, n);
        std::fclose(fp);
        conf_set_str(conf, CONF_RemoteCommand, cmd->s);
        conf_set_str(conf, CONF_FallbackRemoteCommand, "");
        // A command from a file runs without a terminal unless -t, which sits in the later queue,
        // asks for one.
        conf_set_bool(conf, CONF_NoPTY, true);
    } else if (!std::strcmp(p, "-P")) {
        int port;
        if (!parse_port(value, &port)) {
            cmdline_error("port number \"%s\" is not a number", value);
            return;
        }
        conf_set_int(conf, CONF_PortNumber, port);
    } else if (!std::strcmp(p, "-pw")) {
        if (conf_get_int(conf, CONF_Protocol) != PROT_SSH) {
            cmdline_error("the -pw option can only be used with the SSH protocol");
            return;
        }
        // The copy has to be taken first, since cmdarg_wipe then clears the argument it came from.
        set_password(str_dup(value));
        cmdarg_wipe(nextarg);
    } else if (!std::strcmp(p, "-pwfile")) {
        if (conf_get_int(conf, CONF_Protocol) != PROT_SSH) {
            cmdline_error("the -pwfile option can only be used with the SSH protocol");
            return;
        }
        std::FILE *fp = open_text_file(nextarg);
        if (!fp) {
            cmdline_error("unable to open password file '%s'", value);
            return;
        }
        char *line = file_read_line(fp);
        std::fclose(fp);
        if (!line) {
            cmdline_error("unable to read a password from file '%s'", value);
            return;
        }
        // Only the line end is removed, so "secret\r\n" becomes "secret" while trailing spaces
        // stay part of the password. The buffer then belongs to set_password and must not be freed
        // here.
        size_t len = std::strlen(line);
        while (len && (line[len - 1] == '\n' || line[len - 1] == '\r'))
            line[--len] = '\0';
        set_password(line);
    } else if (!std::strcmp(p, "-agent") || !std::strcmp(p, "-mavent") ||
               !std::strcmp(p, "-mavrent")) {
        conf_set_bool(conf, CONF_TryAgent, true);
    } else if (!std::strcmp(p, "-noagent") || !std::strcmp(p, "-nomavent") ||
               !std::strcmp(p, "-nomavrent")) {
        conf_set_bool(conf, CONF_TryAgent, false);
    } else if (!std::strcmp(p, "-no-trivial-auth")) {
        conf_set_bool(conf, CONF_SshNoTrivialAuth, true);
    } else if (!std::strcmp(p, "-share") || !std::strcmp(p, "-noshare")) {
        // The pair shares one branch and the first letter after the dash decides: 's' turns the
        // setting on, 'n' turns it off.
        conf_set_bool(conf, CONF_ConnectionSharing, p[1] == 's');
    } else if (!std::strcmp(p, "-A") || !std::strcmp(p, "-a")) {
        conf_set_bool(conf, CONF_AgentFwd, p[1] == 'A');
    } else if (!std::strcmp(p, "-X") || !std::strcmp(p, "-x")) {
        conf_set_bool(conf, CONF_X11Forward, p[1] == 'X');
    } else if (!std::strcmp(p, "-t") || !std::strcmp(p, "-T")) {
        // The setting is negative, so -T stores true and -t stores false.
        conf_set_bool(conf, CONF_NoPTY, p[1] == 'T');
    } else if (!std::strcmp(p, "-N")) {
        conf_set_bool(conf, CONF_SshNoShell, true);
    } else if (!std::strcmp(p, "-C")) {
        conf_set_bool(conf, CONF_Compression, true);
    } else if (!std::strcmp(p, "-1") || !std::strcmp(p, "-2")) {
        conf_set_int(conf, CONF_SshProt, p[1] == '1' ? 0 : 3);
    } else if (!std::strcmp(p, "-i")) {
        Filename *fn = cmdarg_filename(nextarg);
        conf_set_filename(conf, CONF_PublicKeyFile, fn);
        filename_free(fn);
        conf_set_str(conf, CONF_PrivateKey, "");
    } else if (!std::strcmp(p, "-cert")) {
        Filename *fn = cmdarg_filename(nextarg);
        conf_set_filename(conf, CONF_DetachedCertificate, fn);
        filename_free(fn);
    } else if (!std::strcmp(p, "-4") || !std::strcmp(p, "-ipv4")) {
        conf_set_int(conf, CONF_AddressFamily, 1);
    } else if (!std::strcmp(p, "-6") || !std::strcmp(p, "-ipv6")) {
        conf_set_int(conf, CONF_AddressFamily, 2);
    } else if (!std::strcmp(p, "-sercfg")) {
        if (conf_get_int(conf, CONF_Protocol) != PROT_SERIAL) {
            cmdline_error("the -sercfg option can only be used with the serial protocol");
            return;
        }
        apply_sercfg(value, conf);
    } else if (!std::strcmp(p, "-sessionlog")) {
        set_log(conf, nextarg, 2);
    } else if (!std::strcmp(p, "-sshlog")) {
        set_log(conf, nextarg, 3);
    } else if (!std::strcmp(p, "-sshrawlog")) {
        set_log(conf, nextarg, 4);
    } else if (!std::strcmp(p, "-logoverwrite") || !std::strcmp(p, "-logappend")) {
        // Index 4 is the first letter after "-log": 'o' for overwrite, 'a' for append.
        conf_set_int(conf, CONF_LogFileClash, p[4] == 'o' ? 1 : 0);
    } else if (!std::strcmp(p, "-proxycmd")) {
        conf_set_int(conf, CONF_ProxyMethod, 5);
        conf_set_str(conf, CONF_ProxyTelnetCommand, value);
    }
}

// telnet:[//]host[:port]
void apply_telnet_url(const char *url, Conf *conf)
{
    CmdlineState &st = state();
    const char *p = url + 7;
    if (!std::strncmp(p, "//", 2))
        p += 2;
    conf_set_int(conf, CONF_Protocol, PROT_TELNET);
    size_t hostlen = hostname_span_until(p, ":/");
    char *host = str_printf("%.*s", static_cast<int>(hostlen), p);
    conf_set_str(conf, CONF_HostName, host);
    mem_free(host);
    st.host_given = true;
    if (p[hostlen] == ':') {
        conf_set_int(conf, CONF_PortNumber, std::atoi(p + hostlen + 1));
        st.port_given = true;
    } else {
        // Replaces a port left in conf by a default or a profile. port_given stays false, so a
        // second bare argument can still supply one.
        conf_set_int(conf, CONF_PortNumber, -1);
    }
}

// The first bare argument is a profile path, a telnet URL or a host name, and the one after a host
// is the port. After a profile the next bare argument is taken as a host, which overrides the
// profile's. Returns 0 once host and port are both known, leaving the argument unused.
int process_bare(CmdlineArg *arg, Conf *conf)
{
    CmdlineState &st = state();
    const char *p = cmdarg_text(arg);
    if (!st.host_given && !st.session_loaded && is_session_profile_path(p)) {
        load_profile(p, conf);
        return 1;
    }
    if (st.host_given) {
        if (st.port_given)
            return 0;
        // Queued, so it lives as long as the process.
        static CmdlineArg made_up = {L"-P", "-P", "-P", -1};
        // Going through the queue as if -P had been typed makes the port outlast the default port
        // of a protocol option that runs from queue 0.
        int retd = cmdline_process_param(&made_up, arg, 1, conf);
        VT_ASSERT(retd == 2);
        st.port_given = true;
        return 1;
    }
    if (!std::strncmp(p, "telnet:", 7)) {
        apply_telnet_url(p, conf);
        return 1;
    }
    const char *start = p + std::strspn(p, " \t");
    size_t len = std::strlen(start);
    while (len && (start[len - 1] == ' ' || start[len - 1] == '\t'))
        len--;
    char *host = str_printf("%.*s", static_cast<int>(len), start);
    conf_set_str(conf, CONF_HostName, host);
    mem_free(host);
    st.host_given = true;
    return 1;
}

}  // namespace

// Returns how many arguments were used (1 or 2), 0 for one that is not recognised and -2 when a
// required value is missing. A negative mode changes nothing and reports bare arguments as 0. In
// queueing mode the caller has to finish with cmdline_run_saved, or the queued options have no
// effect.
int cmdline_process_param(CmdlineArg *arg, CmdlineArg *nextarg, int mode, Conf *conf)
{
    const char *p = cmdarg_text(arg);
    if (is_bare_argument(p))
        return mode < 0 ? 0 : process_bare(arg, conf);

    int queue = option_queue(p);
    if (queue == -2)
        return 0;
    bool value = takes_value(p);
    if (value && !nextarg)
        return -2;
    int used = value ? 2 : 1;
    if (mode < 0)
        return used;
    if (mode > 0 && queue >= 0) {
        state().queues[queue].push_back(SavedParam{arg, value ? nextarg : nullptr});
        return used;
    }
    apply_option(arg, value ? nextarg : nullptr, conf);
    return used;
}

void cmdline_run_saved(Conf *conf)
{
    CmdlineState &st = state();
    for (std::vector<SavedParam> &q : st.queues) {
        std::vector<SavedParam> saved;
        // Emptying the queue before running it means that a second call does not apply the same
        // options again.
        saved.swap(q);
        for (const SavedParam &sp : saved)
            cmdline_process_param(sp.arg, sp.value, 0, conf);
    }
}

bool cmdline_host_ok(Conf *conf)
{
    VT_ASSERT(cmdline_tooltype & TOOLTYPE_HOST_ARG);
    CmdlineState &st = state();
    // A destination that comes only from default settings is not enough: the user must have named
    // a host or loaded a profile.
    return conf_has_destination(conf) && (st.host_given || st.session_loaded);
}

// SPRK_PENDING means that no answer was supplied from here. tried belongs to the caller and must
// keep its value between calls, as it is what limits the password to one attempt.
SeatPromptResult cmdline_get_passwd_input(Prompts *p, bool *tried, bool keep)
{
    CmdlineState &st = state();
    // Only the main login's own password question, never a proxy's or a jump host's.
    if (p->n_prompts != 1 || p->prompts[0]->echo || !p->for_server || !p->main_login)
        return seat_prompt_result(SPRK_PENDING);
    // Checked before the password itself: with keep false the password is gone after the first
    // attempt, and a refused login would otherwise look as if none had been given.
    if (*tried)
        return prompt_result_abort_static("Configured password was not accepted");
    if (!st.password)
        return seat_prompt_result(SPRK_PENDING);
    prompt_set_result_text(p->prompts[0], st.password);
    *tried = true;
    if (!keep)
        set_password(nullptr);
    return seat_prompt_result(SPRK_ANSWERED);
}

void cmdline_set_error_handler(CmdlineErrorFn fn)
{
    // Null brings back the default handler, which ends the process.
    error_handler = fn ? fn : default_error;
}

// Returns to the state before any argument was seen, dropping queued options without running them.
// The error handler stays as it was set.
void cmdline_reset()
{
    CmdlineState &st = state();
    set_password(nullptr);
    st.host_given = st.port_given = st.session_loaded = false;
    profile_commands_forget();
    st.queues[0].clear();
    st.queues[1].clear();
}
