// The Telnet back end's receive machine fed arbitrary server bytes, mixed with the user's
// sends, specials and resizes, over the scripted network of the back-end tests: a server never
// stops the program.
#include <cstdint>

#include "logging/logging.h"
#include "proxy/backend.h"
#include "settings/settings_conf.h"
#include "tests/backends/fake_net.cpp"
#include "tests/backends/rec_seat.h"
#include "utils/logpolicy.h"
#include "utils/conf.h"
#include "utils/memory.h"

namespace {

// Runs a back end over a fake socket, reading the input as a small script. The first byte sets
// options; after that each opcode byte delivers server data, issues a special, sends a character,
// resizes the window or closes the socket with an error. The script ends when its bytes run out or
// the socket is closed. VT_FUZZ_BACKEND selects the back end, so another source can define it and
// include this one to reuse the driver.
void quiet_event(LogPolicy *, const char *) {}
int quiet_askappend(LogPolicy *, Filename *, LogPolicyAnswerFn, void *) { return 0; }
const LogPolicyVtable quiet_policy_vt = {
    .eventlog = quiet_event,
    .askappend = quiet_askappend,
    .logging_error = quiet_event,
    .verbose = log_policy_default_verbose,
};

void drive(const BackendVtable *vt, const uint8_t *data, size_t size)
{
    if (size < 1)
        return;
    uint8_t setup = data[0];
    // Settings are loaded once per process; each input changes only its own copy, so its options
    // do not carry over to the next.
    static Conf *defaults = [] {
        Conf *c = conf_new();
        load_open_settings(nullptr, c);
        return c;
    }();
    Conf *conf = conf_copy(defaults);
    conf_set_bool(conf, CONF_PassiveTelnet, setup & 1);
    conf_set_bool(conf, CONF_RFCEnviron, setup & 2);
    conf_set_int(conf, CONF_SUPDUPCharset, (setup >> 2) % 3);
    conf_set_str_str(conf, CONF_Environment, "LANG", "C");
    LogPolicy policy = {&quiet_policy_vt};
    LogContext *logctx = log_new(&policy, conf);
    RecSeat seat;
    Backend *be = nullptr;
    char *host = nullptr;
    char *err = backend_init(vt, &seat.seat, &be, logctx, conf, "server", -1, &host, true, false);
    if (err)
        abort();
    FakeSocket *fs = fake_last_socket();
    fake_connect(fs);
    size_t i = 1;
    while (i < size && !fs->closed) {
        uint8_t op = data[i++];
        if (op < 0xF0) {
            // An opcode of 0x45 is 69, and 69 % 64 + 1 asks for 6 bytes; the count is then cut to
            // what remains, which may be zero.
            size_t n = op % 64 + 1;
            if (n > size - i)
                n = size - i;
            fake_receive(fs, std::string(reinterpret_cast<const char *>(data + i), n),
                         op >= 0xE0 ? 1 : 0);
            i += n;
        } else if (op < 0xF8) {
            backend_special(be, i < size ? data[i++] % 16 : 0, 0);
        } else if (op < 0xFC) {
            char c = i < size ? static_cast<char>(data[i++]) : 0;
            backend_send(be, &c, 1);
        } else if (op < 0xFF) {
            // Width is read before height. Each is a multiple of 3 from 0 to 765, with 80 or 24
            // used when the input has run out.
            int w = i < size ? data[i++] * 3 : 80, h = i < size ? data[i++] * 3 : 24;
            backend_size(be, w, h);
        } else {
            fake_close(fs, PLUG_CLOSE_ERROR, "gone");
        }
        // Recorded output is dropped after each step so that a long script does not pile it up.
        seat.output.clear();
        fs->written.clear();
        fs->writes.clear();
    }
    // The back end goes first because it was given the log context and the settings; the log
    // context was also made from those settings, so they go last.
    backend_free(be);
    mem_free(host);
    log_free(logctx);
    conf_destroy(conf);
    fake_net_reset();
}

}  // namespace

#ifndef VT_FUZZ_BACKEND
#define VT_FUZZ_BACKEND telnet_backend
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    drive(&VT_FUZZ_BACKEND, data, size);
    return 0;
}
