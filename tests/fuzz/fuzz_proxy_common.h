// Feeds arbitrary proxy replies to a negotiator in pieces. The first byte picks credentials,
// whether the user can be asked and how prompts end; the second the piece size.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/proxy/net_conf.h"
#include "tests/proxy/proxy_harness.h"

#define REQUIRE(c) do { if (!(c)) std::abort(); } while (0)

inline int fuzz_proxy(const ProxyNegotiatorVtable *vt, const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    unsigned mode = data[0], piece = data[1] % 16 + 1;
    static const char *const dests[] = {"192.0.2.7", "2001:db8::1", "example.org"};
    const char *dest = dests[(mode >> 4) % 3];
    Conf *conf = net_test_conf();
    conf_set_str(conf, CONF_ProxyUsername, mode & 1 ? "user" : "");
    conf_set_str(conf, CONF_ProxyPassword, mode & 2 ? "pass" : "");
    {
        ProxyHarness h(vt, dest, dest[0] == 'e', 22, conf, (mode & 4) != 0);
        h.answers = {"u", "p"};
        h.answer_kind = mode & 8 ? SPRK_USER_ABORT : SPRK_ANSWERED;
        h.step();
        for (size_t at = 2; at < size && !h.done() && !h.error() && !h.pn->aborted;
             at += piece) {
            size_t n = size - at < piece ? size - at : piece;
            h.feed(std::string(reinterpret_cast<const char *>(data + at), n));
            h.pn->reconnect = false;
        }
        REQUIRE(!(h.done() && h.error()));
    }
    conf_destroy(conf);
    return 0;
}
