// A ProxySocket without a network: the negotiator's output is collected, replies are fed in
// pieces, and prompts are answered by a scripted seat.
#pragma once

#include <string>
#include <vector>

#include "proxy/interactor.h"
#include "proxy/network.h"
#include "proxy/proxy_negotiator.h"
#include "utils/conf.h"
#include "utils/seat.h"

struct ProxyHarness {
    ProxyHarness(const ProxyNegotiatorVtable *vt, const char *dest, bool name_only, int port,
                 Conf *conf, bool interactive);
    ~ProxyHarness();
    ProxyHarness(const ProxyHarness &) = delete;
    ProxyHarness &operator=(const ProxyHarness &) = delete;

    // Adds input and runs the negotiator; returns the output it produced.
    std::string feed(const std::string &data);
    // Runs the negotiator (after a prompt was answered or a callback queued).
    std::string step();
    std::string leftover() const;
    bool done() const { return pn->done; }
    const char *error() const { return pn->error; }

    ProxySocket *ps;
    ProxyNegotiator *pn;
    std::vector<std::string> logs;
    std::vector<std::string> answers;  // answers given to the next prompt list
    bool answer_pending = false;       // leave the prompt list unanswered
    int answer_kind = SPRK_ANSWERED;
    Prompts *last_prompts = nullptr;
    std::vector<std::string> prompt_texts;
    std::string prompt_name;
    bool prompt_for_server = true;
    int prompt_calls = 0;

    Plug plug;
    Seat seat;
    Interactor itr;
};

// Addresses for tests: a numeric IPv4 or IPv6 address, or a name left to the proxy.
SockAddr *test_addr(const char *text, bool name_only);

#ifndef _WIN32
// The host build's connections to the proxy: what was written to them, and the plug of the
// latest.
struct FakeProxyConnections {
    std::string written;
    int opened = 0;
    Socket *current = nullptr;
    Plug *plug = nullptr;
};
extern FakeProxyConnections fake_proxy_connections;
#endif
