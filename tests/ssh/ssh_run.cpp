// Drives the SSH back end over real sockets with a seat on standard output and error, for the
// live tests. Event-log lines go to standard error as "event: TEXT", fatal errors as
// "fatal: TEXT". The exit code is the back end's, 124 on the time limit.
//   ssh_run --host H [--port P] [--user U] [--key FILE] [--password-file FILE]
//           [-o Key=Value]... [--until EVENT-PREFIX] [--timeout SECONDS]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "logging/logging.h"
#include "proxy/backend.h"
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

struct Run {
    LogPolicy lp;
    std::string until;
    bool until_seen = false;
};

void run_eventlog(LogPolicy *lp, const char *text)
{
    Run *r = reinterpret_cast<Run *>(lp);
    std::fprintf(stderr, "event: %s\n", text);
    if (!r->until.empty() && std::strncmp(text, r->until.c_str(), r->until.size()) == 0)
        r->until_seen = true;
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
    int port = 22;
    double timeout = 30;
    Run run{{&run_lp_vt}, {}, false};
    std::vector<std::string> overrides;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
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
        else if (a == "-o") overrides.push_back(v);
        else if (a == "--until") run.until = v;
        else if (a == "--timeout") timeout = std::atof(v);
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
    conf_set_str(conf, CONF_HostName, host);
    conf_set_int(conf, CONF_PortNumber, port);
    conf_set_int(conf, CONF_LogType, LGTYP_NONE);
    if (user)
        conf_set_str(conf, CONF_UserName, user);
    if (key) {
        Filename *fn = filename_from_str(key);
        conf_set_filename(conf, CONF_PublicKeyFile, fn);
        filename_free(fn);
    }
    std::string password = password_file ? read_file(password_file) : "";

    RecSeat seat;
    seat.answer = [&](Prompts *p) {
        if (!password_file)
            return seat_prompt_result(SPRK_USER_ABORT);
        for (size_t i = 0; i < p->n_prompts; i++)
            prompt_set_result_text(p->prompts[i], password.c_str());
        return seat_prompt_result(SPRK_ANSWERED);
    };
    LogContext *logctx = log_new(&run.lp, conf);
    Backend *be = nullptr;
    char *realhost = nullptr;
    char *err = backend_init(&ssh_backend, &seat.seat, &be, logctx, conf, host, port, &realhost,
                             true, false);
    int code;
    if (err) {
        std::fprintf(stderr, "fatal: %s\n", err);
        mem_free(err);
        code = 128;
    } else {
        size_t out_done = 0, err_done = 0, fatal_done = 0;
        uint32_t start = timing_clock_now();
        bool timed_out = false;
        while (!run.until_seen && seat.count("exit") == 0 && seat.fatal.empty()) {
            posix_net_run(50);
            flush_seat(seat, out_done, err_done, fatal_done);
            if (timing_clock_now() - start > static_cast<uint32_t>(timeout * 1000)) {
                timed_out = true;
                break;
            }
        }
        // What the end still sends (a disconnect) goes out before the sockets close.
        for (int i = 0; i < 20 && posix_net_run(10); i++) {
        }
        flush_seat(seat, out_done, err_done, fatal_done);
        code = timed_out ? 124 : run.until_seen ? 0 : backend_exitcode(be);
        if (timed_out)
            std::fprintf(stderr, "ssh_run: time limit reached\n");
        backend_free(be);
        while (run_toplevel_callback()) {
        }
    }
    mem_free(realhost);
    log_free(logctx);
    conf_destroy(conf);
    return code;
}
