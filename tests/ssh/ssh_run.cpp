// Drives the SSH back end over real sockets with a seat on standard output and error, for the
// live tests. Event-log lines go to standard error as "event: TEXT", fatal errors as
// "fatal: TEXT". The exit code is the back end's, 124 on the time limit.
//   ssh_run --host H [--port P] [--user U] [--key FILE] [--password-file FILE] [--answers FILE]
//           [-o Key=Value]... [--until EVENT-PREFIX]... [--timeout SECONDS]
//           [--hostkey accept|once|cancel] [--weak accept|cancel]
//           [--packet-log FILE] [--until-packet TEXT] [--settings-dir DIR] [--dump-exchange-hash]
//           [--trust-ca NAME=PUBFILE=HOSTS]...
//           [--special-after EVENT-TEXT=CODE[:ARG]]... [--ignore-after EVENT-TEXT=BYTES]
//           [--until-count EVENT-TEXT=N]... [--reconfig-after EVENT-TEXT=KEY=VALUE]...
//           [--stdin yes] [--subsystem yes] [--fallback COMMAND] [--pw PASSWORD] [-X] [-A]
//           [-1] [--share yes] [--protocol telnet]
//           [-L [ADDR:]PORT:HOST:PORT]... [-R [ADDR:]PORT:HOST:PORT]... [-D [ADDR:]PORT]...
//           [--slow-seat BYTES-PER-SECOND] [--simple yes]
// --answers gives each prompt the next line of FILE, and aborts when the lines run out; without
// it or --password-file prompts stay unanswered. Every prompt is written to standard error as
// "prompt: NAME: TEXT", after its instruction as "instruction: TEXT" when shown.
// Every --until prefix must have been seen. Questions are answered as told and written to
// standard error as "question: KIND: TEXT". --until-packet ends once TEXT is in the packet log.
// --trust-ca stores a host CA (an OpenSSH one-line public key) for the hosts the expression
// names, in the settings (use it with --settings-dir).
// --dump-exchange-hash writes each field of the exchange hash's input as "exhash: NAME HEX".
// --special-after runs a special when an event contains the text; --ignore-after then sends
// BYTES of IGNORE packets, as a layer above the transport would. --until-count also waits
// for N events containing the text. --reconfig-after applies KEY=VALUE (VALUE may hold "=") to
// the running back end.
// -X and -A turn X11 and agent forwarding on (X11Display, X11AuthType and X11AuthFile come as
// -o settings; the agent is the one SSH_AUTH_SOCK names).
// --stdin sends standard input to the session once it takes input, and EOF at its end.
// -1 asks for protocol version 1.
// --share lets the connection be shared: joined when another run to the same host, port and
// user offers it, else offered (pipes and the mutex in $VT_PIPE_DIR, else /tmp).
// -L, -R and -D are the product's own forwarding options.
// --pw is the command line's -pw: it answers the main login's password prompt, before the rest.
// --slow-seat makes the seat take output at that rate, reporting the rest as its backlog; the
// largest unread input seen is written at the end as "ssh_run: in_raw peak N". --simple yes
// makes the session the single-channel kind.
#include <algorithm>
// --protocol telnet runs the Telnet back end in place of SSH (its proxy may be a jump host).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "logging/logging.h"
#include "proxy/backend.h"
#include "settings/cmdline.h"
#include "settings/ini.h"
#include "settings/storage.h"
#include "ssh/gss_state.h"
#include "ssh/ssh_layers.h"
#include "ssh/ssh_msg.h"
#include "ssh/ssh_packet.h"
#include "ssh/transport2.h"
#include "utils/base64.h"
#include "utils/cmdarg.h"
#include "utils/dialogtext.h"
#include "utils/host_ca_record.h"
#include "utils/str.h"
#include "utils/strbuf.h"
#include "utils/dialogtext_join.h"
#include "proxy/backend.h"
#include "settings/cmdline.h"
#include "utils/cmdarg.h"
#include "settings/settings.h"
#include "settings/settings_conf.h"
#include "tests/backends/rec_seat.h"
#include "tests/ssh/posix_net.h"
#include "utils/callback.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/logpolicy.h"
#include "utils/memory.h"
#include "utils/timing.h"

namespace {

struct Trigger {
    std::string prefix;
    int code = 0, arg = 0;
    size_t bytes = 0;
    std::string setting;
    bool fired = false;
};

struct Count {
    std::string text;
    int want = 0, seen = 0;
};

struct Run {
    LogPolicy lp;
    std::vector<std::string> until;
    std::vector<bool> seen;
    bool until_seen = false;
    std::vector<Trigger> specials, ignores, reconfigs;
    std::vector<Count> counts;
    std::vector<const Trigger *> due;
};

bool starts_with(const char *text, const std::string &prefix)
{
    return std::strncmp(text, prefix.c_str(), prefix.size()) == 0;
}

void run_eventlog(LogPolicy *lp, const char *text)
{
    Run *r = reinterpret_cast<Run *>(lp);
    std::fprintf(stderr, "event: %s\n", text);
    for (size_t i = 0; i < r->until.size(); i++)
        if (starts_with(text, r->until[i]))
            r->seen[i] = true;
    if (!r->until.empty()) {
        bool all = true;
        for (bool b : r->seen)
            all = all && b;
        r->until_seen = all;
    }
    for (Count &c : r->counts)
        if (std::strstr(text, c.text.c_str()))
            c.seen++;
    for (auto *list : {&r->specials, &r->ignores, &r->reconfigs})
        for (Trigger &t : *list)
            if (!t.fired && std::strstr(text, t.prefix.c_str())) {
                t.fired = true;
                r->due.push_back(&t);
            }
}

// PREFIX=CODE[:ARG] or PREFIX=BYTES.
bool parse_trigger(const std::string &v, Trigger &t, bool bytes)
{
    size_t eq = v.rfind('=');
    if (eq == std::string::npos)
        return false;
    t.prefix = v.substr(0, eq);
    std::string rest = v.substr(eq + 1);
    if (bytes) {
        t.bytes = std::strtoul(rest.c_str(), nullptr, 10);
    } else {
        t.code = std::atoi(rest.c_str());
        size_t colon = rest.find(':');
        if (colon != std::string::npos)
            t.arg = std::atoi(rest.c_str() + colon + 1);
    }
    return true;
}

std::string joined(DialogText *text)
{
    DialogTextJoined j = dialog_text_join(text);
    std::string s = j.text;
    dialog_text_joined_free(&j);
    for (char &c : s)
        if (c == '\n')
            c = '|';
    return s;
}

struct Answers {
    std::string hostkey = "once", weak = "accept";
};
Answers answers;

SeatPromptResult answer_of(const std::string &how)
{
    return seat_prompt_result(how == "cancel" ? SPRK_USER_ABORT : SPRK_ANSWERED);
}

SeatPromptResult run_confirm_host_key(Seat *seat, const char *host, int port, const char *keytype,
                                      char *keystr, DialogText *text, int, SeatAnswerFn, void *)
{
    std::fprintf(stderr, "question: hostkey: %s\n", joined(text).c_str());
    if (answers.hostkey == "accept")
        store_host_key(seat, host, port, keytype, keystr);
    return answer_of(answers.hostkey);
}

SeatPromptResult run_confirm_weak(Seat *, DialogText *text, SeatAnswerFn, void *)
{
    std::fprintf(stderr, "question: weak: %s\n", joined(text).c_str());
    return answer_of(answers.weak);
}

// The largest unread input of the running back end, looked at as output arrives and after each
// pass of the event loop.
Backend *watched_be = nullptr;
size_t in_raw_peak = 0;
void note_in_raw()
{
    if (!watched_be)
        return;
    if (BinaryPacketProtocol *bpp = ssh_current_bpp(ssh_from_backend(watched_be)))
        in_raw_peak = std::max(in_raw_peak, bufchain_size(bpp->in_raw));
}
// The recording seat keeps a call per send: over a long transfer the list grows without end and
// each pass of the loop would scan it.
void run_sent(Seat *, size_t) {}

SeatVtable run_seat_vt_make()
{
    SeatVtable vt = rec_seat_vt_make();
    vt.sent = run_sent;
    vt.confirm_ssh_host_key = run_confirm_host_key;
    vt.confirm_weak_crypto_primitive = run_confirm_weak;
    vt.confirm_weak_cached_hostkey = run_confirm_weak;
    // Not recorded: a long run would make the list of calls grow without end.
    vt.sent = [](Seat *, size_t) {};
    vt.output = [](Seat *s, bool is_stderr, const void *data, size_t len) {
        note_in_raw();
        return rs_output(s, is_stderr, data, len);
    };
    return vt;
}
const SeatVtable run_seat_vt = run_seat_vt_make();

// Sends IGNORE packets of 16 KiB to the packet layer and lets the transport see the counts.
void send_ignores(Backend *be, size_t &left)
{
    Ssh *ssh = ssh_from_backend(be);
    BinaryPacketProtocol *bpp = ssh_current_bpp(ssh);
    constexpr size_t chunk = 16384;
    static const std::string zeros(chunk, '\0');
    for (int i = 0; i < 8 && left > 0; i++) {
        size_t n = left < chunk ? left : chunk;
        PktOut *pkt = ssh_bpp_new_pktout(bpp, SSH2_MSG_IGNORE);
        put_string(pkt, zeros.data(), n);
        pq_push(&bpp->out_pq, pkt);
        left -= n;
    }
    if (PacketProtocolLayer *base = *ssh_base_layer_slot(ssh))
        queue_idempotent_callback(&base->ic_process_queue);
}

void print_exchange_hash_field(const char *name, ptrlen wire)
{
    std::fprintf(stderr, "exhash: %s ", name);
    for (size_t i = 0; i < wire.len; i++)
        std::fprintf(stderr, "%02x", static_cast<const unsigned char *>(wire.ptr)[i]);
    std::fprintf(stderr, "\n");
}

// NAME=PUBFILE=HOSTS: the authority's name, its public key file and the hosts it may certify.
bool trust_ca(const std::string &v)
{
    size_t a = v.find('='), b = v.find('=', a + 1);
    if (a == std::string::npos || b == std::string::npos)
        return false;
    std::ifstream f(v.substr(a + 1, b - a - 1));
    std::string alg, b64;
    if (!(f >> alg >> b64))
        return false;
    HostCARecord *hca = host_ca_record_new();
    mem_free(hca->name);
    hca->name = str_dup(v.substr(0, a).c_str());
    strbuf_free(hca->ca_public_key);
    hca->ca_public_key = base64_decode_strbuf(ptrlen_make(b64.data(), b64.size()));
    mem_free(hca->validity_expression);
    hca->validity_expression = str_dup(v.substr(b + 1).c_str());
    char *err = host_ca_save(hca);
    host_ca_record_free(hca);
    if (err)
        std::fprintf(stderr, "ssh_run: %s\n", err);
    mem_free(err);
    return !err;
}

// Passes standard input on while the back end keeps up; EOF once it ends.
void feed_stdin(Backend *be, bool &at_eof)
{
    char buf[32768];
    while (!at_eof && backend_sendok(be) && backend_sendbuffer(be) < 262144) {
        ssize_t n = read(0, buf, sizeof(buf));
        if (n > 0) {
            backend_send(be, buf, static_cast<size_t>(n));
        } else if (n == 0) {
            at_eof = true;
            backend_special(be, SS_EOF, 0);
        } else {
            return;
        }
    }
}

bool file_has(const std::string &path, const std::string &text)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str().find(text) != std::string::npos;
}
int run_askappend(LogPolicy *, Filename *, LogPolicyAnswerFn, void *) { return 2; }
void run_logging_error(LogPolicy *, const char *text) { std::fprintf(stderr, "log error: %s\n", text); }
const LogPolicyVtable run_lp_vt = {
    .eventlog = run_eventlog,
    .askappend = run_askappend,
    .logging_error = run_logging_error,
    .verbose = log_policy_default_verbose,
};

std::string read_file(const char *path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string s = ss.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// Applies Key=Value lines as a stored profile would.
bool apply_overrides(Conf *conf, const std::vector<std::string> &lines)
{
    if (lines.empty())
        return true;
    char tmpl[] = "/tmp/ssh_run_XXXXXX.vantu";
    int fd = mkstemps(tmpl, 6);
    if (fd < 0)
        return false;
    std::string text(profile_file_header);
    for (const std::string &l : lines)
        text += l + "\r\n";
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    SettingsReader *r = ok ? open_settings_r(tmpl) : nullptr;
    if (r) {
        load_open_settings(r, conf);
        close_settings_r(r);
    }
    unlink(tmpl);
    return r != nullptr;
}

void flush_seat(RecSeat &seat, size_t &out_done, size_t &err_done, size_t &fatal_done)
{
    std::fwrite(seat.output.data() + out_done, 1, seat.output.size() - out_done, stdout);
    out_done = seat.output.size();
    std::fwrite(seat.errout.data() + err_done, 1, seat.errout.size() - err_done, stderr);
    err_done = seat.errout.size();
    for (; fatal_done < seat.fatal.size(); fatal_done++)
        std::fprintf(stderr, "fatal: %s\n", seat.fatal[fatal_done].c_str());
    std::fflush(stdout);
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char **argv)
{
    const char *host = nullptr, *user = nullptr, *key = nullptr, *password_file = nullptr;
    const char *answers_file = nullptr;
    int port = 22;
    double timeout = 30;
    Run run{{&run_lp_vt}, {}, {}, false, {}, {}, {}, {}, {}};
    std::vector<std::string> overrides;
    std::string packet_log, until_packet;
    bool use_stdin = false, subsystem = false, simple = false, share = false;
    double slow_seat = 0;
    const char *fallback = "";
    std::vector<std::pair<std::string, std::string>> forwards;
    const char *cmdline_pw = nullptr;
    const BackendVtable *backend_vt = &ssh_backend;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--dump-exchange-hash") {
            ssh2_transport_set_exchange_hash_tap(print_exchange_hash_field);
            continue;
        }
        if (a == "-1") {
            overrides.push_back("SshProt=0");
            continue;
        }
        if (a == "-X" || a == "-A") {
            overrides.push_back(a == "-X" ? "X11Forward=1" : "AgentFwd=1");
            continue;
        }
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!v) {
            std::fprintf(stderr, "ssh_run: %s needs a value\n", a.c_str());
            return 2;
        }
        if (a == "--host") host = v;
        else if (a == "--port") port = std::atoi(v);
        else if (a == "--user") user = v;
        else if (a == "--key") key = v;
        else if (a == "--password-file") password_file = v;
        else if (a == "--answers") answers_file = v;
        else if (a == "-o") overrides.push_back(v);
        else if (a == "--until") run.until.push_back(v), run.seen.push_back(false);
        else if (a == "--hostkey") answers.hostkey = v;
        else if (a == "--weak") answers.weak = v;
        else if (a == "--packet-log") packet_log = v;
        else if (a == "--until-packet") until_packet = v;
        else if (a == "--trust-ca") {
            if (!trust_ca(v)) {
                std::fprintf(stderr, "ssh_run: bad --trust-ca %s\n", v);
                return 2;
            }
        }
        else if (a == "--settings-dir") {
            std::string dir = std::string(v) + "/";
            ini_set_program_dir(std::wstring(dir.begin(), dir.end()).c_str());
        }
        else if (a == "--special-after" || a == "--ignore-after") {
            Trigger t;
            if (!parse_trigger(v, t, a == "--ignore-after")) {
                std::fprintf(stderr, "ssh_run: bad %s %s\n", a.c_str(), v);
                return 2;
            }
            (a == "--special-after" ? run.specials : run.ignores).push_back(t);
        }
        else if (a == "--until-count" || a == "--reconfig-after") {
            std::string s = v;
            // The event text holds no '='; a setting's value may.
            size_t eq = a == "--reconfig-after" ? s.find('=') : s.rfind('=');
            if (eq == std::string::npos) {
                std::fprintf(stderr, "ssh_run: bad %s %s\n", a.c_str(), v);
                return 2;
            }
            if (a == "--until-count") {
                run.counts.push_back({s.substr(0, eq), std::atoi(s.c_str() + eq + 1), 0});
            } else {
                Trigger t;
                t.prefix = s.substr(0, eq);
                t.setting = s.substr(eq + 1);
                run.reconfigs.push_back(t);
            }
        }
        else if (a == "--timeout") timeout = std::atof(v);
        else if (a == "--stdin") use_stdin = std::strcmp(v, "yes") == 0;
        else if (a == "--subsystem") subsystem = std::strcmp(v, "yes") == 0;
        else if (a == "--fallback") fallback = v;
        else if (a == "--share") share = std::strcmp(v, "yes") == 0;
        else if (a == "-L" || a == "-R" || a == "-D") forwards.emplace_back(a, v);
        else if (a == "--pw") cmdline_pw = v;
        else if (a == "--slow-seat") slow_seat = std::atof(v);
        else if (a == "--simple") simple = std::strcmp(v, "yes") == 0;
        else if (a == "--protocol" && std::strcmp(v, "telnet") == 0) backend_vt = &telnet_backend;
        else {
            std::fprintf(stderr, "ssh_run: unknown option %s\n", a.c_str());
            return 2;
        }
        i++;
    }
    if (!host) {
        std::fprintf(stderr, "ssh_run: --host is required\n");
        return 2;
    }

    Conf *conf = conf_new();
    load_open_settings(nullptr, conf);
    if (!apply_overrides(conf, overrides)) {
        std::fprintf(stderr, "ssh_run: could not apply the overrides\n");
        conf_destroy(conf);
        return 2;
    }
    for (auto &[option, value] : forwards) {
        std::wstring wo(option.begin(), option.end()), wv(value.begin(), value.end());
        CmdlineArg args[2] = {{wo.c_str(), option.c_str(), option.c_str(), -1},
                              {wv.c_str(), value.c_str(), value.c_str(), -1}};
        cmdline_process_param(&args[0], &args[1], 0, conf);
    }
    conf_set_str(conf, CONF_HostName, host);
    conf_set_int(conf, CONF_PortNumber, port);
    conf_set_int(conf, CONF_LogType, packet_log.empty() ? LGTYP_NONE : LGTYP_PACKETS);
    if (!packet_log.empty()) {
        Filename *fn = filename_from_str(packet_log.c_str());
        conf_set_filename(conf, CONF_LogFileName, fn);
        filename_free(fn);
        conf_set_bool(conf, CONF_LogFlush, true);
    }
    if (user)
        conf_set_str(conf, CONF_UserName, user);
    // Not stored settings: the programs that run subsystems set them.
    conf_set_bool(conf, CONF_RemoteCommandIsSubsystem, subsystem);
    conf_set_str(conf, CONF_FallbackRemoteCommand, fallback);
    conf_set_bool(conf, CONF_SshSimpleSession, simple);
    if (share) {
        conf_set_bool(conf, CONF_ConnectionSharing, true);
        conf_set_bool(conf, CONF_ConnectionSharingUpstream, true);
        conf_set_bool(conf, CONF_ConnectionSharingDownstream, true);
    }
    if (key) {
        Filename *fn = filename_from_str(key);
        conf_set_filename(conf, CONF_PublicKeyFile, fn);
        filename_free(fn);
    }
    std::string password = password_file ? read_file(password_file) : "";
    bool cmdline_pw_tried = false;
    if (cmdline_pw) {
        // Writable copies: the command line wipes a password once it has taken it.
        std::string opt = "-pw", value = cmdline_pw;
        CmdlineArg opt_arg{nullptr, opt.data(), opt.data(), -1};
        CmdlineArg value_arg{nullptr, value.data(), value.data(), -1};
        conf_set_int(conf, CONF_Protocol, PROT_SSH);
        cmdline_process_param(&opt_arg, &value_arg, 0, conf);
    }

    std::vector<std::string> answer_lines;
    if (answers_file) {
        std::istringstream lines(read_file(answers_file));
        for (std::string l; std::getline(lines, l);)
            answer_lines.push_back(l);
    }
    size_t next_answer = 0;
    RecSeat seat;
    // Like a command-line client: the server's EOF is passed on.
    seat.eof_answer = true;
    bool stdin_eof = !use_stdin;
    if (use_stdin)
        fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
    seat.seat.vt = &run_seat_vt;
    seat.answer = [&](Prompts *p) {
        if (p->instruction && p->show_instruction)
            std::fprintf(stderr, "instruction: %s\n", p->instruction);
        for (size_t i = 0; i < p->n_prompts; i++)
            std::fprintf(stderr, "prompt: %s: %s\n", p->name ? p->name : "", p->prompts[i]->prompt);
        if (cmdline_pw) {
            SeatPromptResult spr = cmdline_get_passwd_input(p, &cmdline_pw_tried, false);
            if (spr.kind != SPRK_PENDING)
                return spr;
        }
        if (answers_file) {
            for (size_t i = 0; i < p->n_prompts; i++) {
                if (next_answer >= answer_lines.size())
                    return seat_prompt_result(SPRK_USER_ABORT);
                prompt_set_result_text(p->prompts[i], answer_lines[next_answer++].c_str());
            }
            return seat_prompt_result(SPRK_ANSWERED);
        }
        // Nothing to answer with: the prompt waits, as an absent user leaves it.
        if (!password_file)
            return seat_prompt_result(SPRK_PENDING);
        for (size_t i = 0; i < p->n_prompts; i++)
            prompt_set_result_text(p->prompts[i], password.c_str());
        return seat_prompt_result(SPRK_ANSWERED);
    };
    // With AuthGSSAPIKEX on, the transport takes the first GSSAPI provider found.
    SshGssState gss{};
    if (conf_get_bool(conf, CONF_AuthGSSAPIKEX)) {
        gss.libs = gss_libraries_load(conf);
        if (gss.libs && gss.libs->nlibraries)
            gss.lib = &gss.libs->libraries[0];
        ssh2_transport_set_new_gss_state(&gss);
    }
    LogContext *logctx = log_new(&run.lp, conf);
    Backend *be = nullptr;
    char *realhost = nullptr;
    char *err = backend_init(backend_vt, &seat.seat, &be, logctx, conf, host, port, &realhost,
                             true, false);
    int code;
    if (err) {
        std::fprintf(stderr, "fatal: %s\n", err);
        mem_free(err);
        // A back end that could not start is still the caller's to free.
        if (be)
            backend_free(be);
        code = 128;
    } else {
        size_t out_done = 0, err_done = 0, fatal_done = 0;
        uint32_t start = timing_clock_now();
        bool timed_out = false;
        size_t ignore_left = 0;
        bool wanted = !run.until.empty() || !until_packet.empty() || !run.ignores.empty() ||
                      !run.counts.empty();
        bool done = false;
        uint32_t last_file_check = start;
        uint32_t slow_start = 0;
        watched_be = backend_vt == &ssh_backend ? be : nullptr;  // the peak is an SSH figure
        while (!done && seat.count("exit") == 0 && seat.fatal.empty()) {
            posix_net_run(ignore_left || !stdin_eof || slow_seat > 0 ? 1 : 50);
            note_in_raw();
            if (slow_seat > 0) {
                size_t shown = seat.output.size() + seat.errout.size();
                if (shown == 0)
                    slow_start = timing_clock_now();
                double taken = slow_seat * (timing_clock_now() - slow_start) / 1000.0;
                size_t backlog = taken >= shown ? 0 : shown - static_cast<size_t>(taken);
                if (backlog < seat.backlog)
                    backend_unthrottle(be, backlog);
                seat.backlog = backlog;
            }
            if (!stdin_eof)
                feed_stdin(be, stdin_eof);
            flush_seat(seat, out_done, err_done, fatal_done);
            for (const Trigger *t : run.due) {
                if (t->bytes) {
                    ignore_left += t->bytes;
                } else if (!t->setting.empty()) {
                    Conf *next = conf_copy(conf);
                    if (apply_overrides(next, {t->setting}))
                        backend_reconfig(be, next);
                    conf_destroy(next);
                } else
                    backend_special(be, t->code, t->arg);
            }
            run.due.clear();
            if (ignore_left && seat.fatal.empty() && seat.count("exit") == 0 &&
                backend_sendbuffer(be) < 65536)
                send_ignores(be, ignore_left);
            bool ignores_done = ignore_left == 0 && backend_sendbuffer(be) == 0;
            for (const Trigger &t : run.ignores)
                ignores_done = ignores_done && t.fired;
            bool events_done = run.until.empty() || run.until_seen;
            for (const Count &c : run.counts)
                events_done = events_done && c.seen >= c.want;
            bool packet_done = until_packet.empty();
            // A long IGNORE stream makes a long log: read it less often then.
            uint32_t every = run.ignores.empty() ? 0 : 100;
            if (!packet_done && events_done && timing_clock_now() - last_file_check >= every) {
                last_file_check = timing_clock_now();
                packet_done = file_has(packet_log, until_packet);
            }
            done = wanted && ignores_done && events_done && packet_done;
            if (timing_clock_now() - start > static_cast<uint32_t>(timeout * 1000)) {
                timed_out = true;
                break;
            }
        }
        // What the end still sends (a disconnect) goes out before the sockets close.
        for (int i = 0; i < 20 && posix_net_run(10); i++) {
        }
        flush_seat(seat, out_done, err_done, fatal_done);
        code = timed_out ? 124 : done ? 0 : backend_exitcode(be);
        if (timed_out)
            std::fprintf(stderr, "ssh_run: time limit reached\n");
        if (slow_seat > 0)
            std::fprintf(stderr, "ssh_run: in_raw peak %zu\n", in_raw_peak);
        watched_be = nullptr;
        backend_free(be);
        while (run_toplevel_callback()) {
        }
    }
    mem_free(realhost);
    log_free(logctx);
    ssh2_transport_set_new_gss_state(nullptr);
    if (gss.lib && gss.ctx)
        gss.lib->vt->release_credentials(gss.lib, &gss.ctx);
    if (gss.lib && gss.srv_name)
        gss.lib->vt->free_name(gss.lib, &gss.srv_name);
    if (gss.libs)
        gss_libraries_free(gss.libs);
    conf_destroy(conf);
    return code;
}
