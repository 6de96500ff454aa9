// The line discipline, its line editor and a terminal prompt fed arbitrary keys of every kind:
// typing never stops the program. Uses the real terminal and the recording back end of the tests, whose
// raw-like back end stops on a send after its end of file.
#include <cstdint>
#include <cstdlib>

#include "ldisc/ldisc.h"
#include "terminal/term_prompts.h"
#include "tests/terminal/fake_backend.cpp"
#include "tests/ldisc/ldisc_fixture.h"
#include "utils/callback.h"
#include "utils/conf.h"
#include "utils/str.h"

namespace {

// Prompts are given a callback that does nothing, because the loop below looks at final_result
// itself.
void noop_callback(void *) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t setup = data[0];
    ConfPtr conf(conf_new());
    conf_set_int(conf.get(), CONF_Protocol, setup & 1);
    // The shifts are not masked, so the higher bits count too: a setup of 0x1A gives 13 % 3 = 1
    // here and 3 % 3 = 0 for LocalEdit.
    conf_set_int(conf.get(), CONF_LocalEcho, (setup >> 1) % 3);
    conf_set_int(conf.get(), CONF_LocalEdit, (setup >> 3) % 3);
    conf_set_bool(conf.get(), CONF_TelnetKey, setup & 0x20);
    conf_set_bool(conf.get(), CONF_TelnetRet, setup & 0x40);
    LdiscTerminal lt;
    Terminal *term = lt.h.term;
    term->utf8_mode = setup & 0x80;
    FakeBackend be;
    be.half_closes = !(setup & 1);
    be.option[0] = be.option[1] = true;
    FakeSeat seat;
    Ldisc *ld = ldisc_create(conf.get(), term, &be, &seat.seat);
    Prompts *p = nullptr;

    // Input is read in pairs of operation and argument; an odd byte at the end is ignored.
    for (size_t i = 1; i + 1 < size; i += 2) {
        uint8_t op = data[i];
        char c = static_cast<char>(data[i + 1]);
        switch (op % 8) {
          case 0: case 1: ldisc_send(ld, &c, 1, true); break;
          // A length of -1 goes with a NUL-terminated string, so a zero argument becomes a
          // carriage return to keep the string from being empty.
          case 2: { char s[2] = {c ? c : '\r', 0}; ldisc_send(ld, s, -1, true); break; }
          case 3: ldisc_send(ld, &c, 1, false); break;
          case 4:
            be.sendok = c & 1;
            ldisc_check_sendok(ld);
            // Runs the queued work now, so that its effects are in place before the next
            // operation.
            while (run_toplevel_callback()) {
            }
            break;
          case 5:
            be.option[c & 1] = !be.option[c & 1];
            ldisc_update_echo_edit(ld);
            break;
          case 6:
            // At most one prompt exists at a time. A second operation of this kind frees it even
            // while it is still pending, which tests abandoning a prompt halfway through typing.
            if (!p) {
                p = prompts_new();
                p->callback = noop_callback;
                prompts_add(p, str_dup("Password: "), c & 1);
                prompts_add(p, str_dup("Again: "), true);
                term_get_userpass_input(term, p);
            } else {
                prompts_free(p);
                p = nullptr;
            }
            break;
          case 7:
            // Frees only a prompt that has finished; a pending one stays to receive more keys.
            if (p && p->final_result.kind != SPRK_PENDING) {
                prompts_free(p);
                p = nullptr;
            }
            break;
        }
    }
    // The prompt and the line discipline go while the terminal, back end and seat they were given
    // still exist. Draining the queue afterwards keeps leftover callbacks from running during the
    // next input.
    prompts_free(p);
    ldisc_free(ld);
    while (run_toplevel_callback()) {
    }
    return 0;
}
