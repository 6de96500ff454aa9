// Opens a connection through the configured proxy with nobody to ask (no interactor), for the
// live tests of SSH jump hosts. The bytes received go to standard output; the plug's events go
// to standard error as "log: TYPE: TEXT" and "closing: TYPE: TEXT". The socket is closed from
// inside the closing event, as back ends do.
//   jump_run --profile FILE --host H --port P [--settings-dir DIR] [--freeze-ms N]
//            [--timeout SECONDS]
// --freeze-ms keeps the socket frozen for the first N ms; bytes that still arrive meanwhile are
// counted in "received while frozen: N", bytes after the close in "received after closing: N".
// Exit code 0 after a normal close, 1 after any other, 124 on the time limit.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "proxy/network.h"
#include "settings/ini.h"
#include "settings/settings.h"
#include "settings/settings_conf.h"
#include "tests/ssh/posix_net.h"
#include "utils/callback.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/timing.h"

namespace {

struct JumpRun {
    Plug plug;
    Socket *s = nullptr;
    bool frozen = false, closed = false;
    int close_type = -1;
    size_t while_frozen = 0, after_close = 0;
};

JumpRun *of(Plug *p) { return VT_CONTAINER_OF(p, JumpRun, plug); }

void jr_log(Plug *, Socket *, int type, SockAddr *, int, const char *text, int)
{
    std::fprintf(stderr, "log: %d: %s\n", type, text ? text : "");
}

void jr_closing(Plug *p, int type, const char *text)
{
    JumpRun *jr = of(p);
    std::fprintf(stderr, "closing: %d: %s\n", type, text ? text : "");
    jr->close_type = type;
    jr->closed = true;
    sk_close(jr->s);
    jr->s = nullptr;
}

void jr_receive(Plug *p, int, const char *data, size_t len)
{
    JumpRun *jr = of(p);
    if (jr->frozen)
        jr->while_frozen += len;
    if (jr->closed)
        jr->after_close += len;
    std::fwrite(data, 1, len, stdout);
}

void jr_sent(Plug *, size_t) {}

const PlugVtable jr_plugvt = {
    .log = jr_log,
    .closing = jr_closing,
    .receive = jr_receive,
    .sent = jr_sent,
    .accepting = nullptr,
};

}  // namespace

int main(int argc, char **argv)
{
    const char *profile = nullptr, *host = nullptr;
    int port = 0, freeze_ms = 0;
    double timeout = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        const char *v = argv[i + 1];
        if (a == "--profile") profile = v;
        else if (a == "--host") host = v;
        else if (a == "--port") port = std::atoi(v);
        else if (a == "--freeze-ms") freeze_ms = std::atoi(v);
        else if (a == "--settings-dir") {
            std::string dir = std::string(v) + "/";
            ini_set_program_dir(std::wstring(dir.begin(), dir.end()).c_str());
        }
        else if (a == "--timeout") timeout = std::atof(v);
        else {
            std::fprintf(stderr, "jump_run: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    SettingsReader *r = profile ? open_settings_r(profile) : nullptr;
    if (!r || !host) {
        std::fprintf(stderr, "jump_run: --profile (a readable file) and --host are required\n");
        return 2;
    }
    Conf *conf = conf_new();
    load_open_settings(r, conf);
    close_settings_r(r);

    JumpRun jr;
    jr.plug.vt = &jr_plugvt;
    jr.s = new_connection(sk_nonamelookup(host), host, port, false, true, true, false, &jr.plug,
                          conf, nullptr);
    int code = 1;
    if (const char *err = sk_socket_error(jr.s)) {
        std::fprintf(stderr, "socket error: %s\n", err);
        sk_close(jr.s);
    } else {
        if (freeze_ms > 0) {
            jr.frozen = true;
            sk_set_frozen(jr.s, true);
        }
        uint32_t start = timing_clock_now();
        while (!jr.closed) {
            posix_net_run(10);
            uint32_t elapsed = timing_clock_now() - start;
            if (jr.frozen && !jr.closed && elapsed >= static_cast<uint32_t>(freeze_ms)) {
                jr.frozen = false;
                sk_set_frozen(jr.s, false);
            }
            if (elapsed > static_cast<uint32_t>(timeout * 1000))
                break;
        }
        std::fflush(stdout);
        std::fprintf(stderr, "received while frozen: %zu\nreceived after closing: %zu\n",
                     jr.while_frozen, jr.after_close);
        if (!jr.closed) {
            std::fprintf(stderr, "jump_run: time limit reached\n");
            sk_close(jr.s);
            code = 124;
        } else {
            code = jr.close_type == PLUG_CLOSE_NORMAL ? 0 : 1;
        }
    }
    while (run_toplevel_callback()) {
    }
    conf_destroy(conf);
    return code;
}
