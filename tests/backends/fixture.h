// A recording seat and a back-end fixture over the scripted network.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "proxy/backend.h"
#include "settings/settings_conf.h"
#include "tests/backends/fake_net.h"
#include "tests/backends/rec_seat.h"
#include "tests/logging/log_fixture.h"
#include "utils/callback.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/seat.h"

// One back end over one scripted connection.
struct BackendFixture : ::testing::Test {
    RecordingPolicy policy;
    LogContext *logctx = nullptr;
    Conf *conf = nullptr;
    RecSeat seat;
    Backend *be = nullptr;
    char *realhost = nullptr;
    FakeSocket *fs = nullptr;

    // The configuration is filled before log_new receives it. Tests change single settings between
    // this and start().
    void SetUp() override
    {
        fake_net_reset();
        conf = conf_new();
        load_open_settings(nullptr, conf);
        logctx = log_new(&policy.lp, conf);
    }

    // Starts the back end; null on success, else the error text (kept in init_error).
    std::string init_error;
    bool start(const BackendVtable *vt, const char *host = "server", int port = -1)
    {
        // On failure the back end returns an allocated message, which is copied and freed here.
        // The port -1 leaves the choice to the back end: 23 for raw, 513 for rlogin.
        char *err = backend_init(vt, &seat.seat, &be, logctx, conf, host, port, &realhost,
                                 true, false);
        if (err) {
            init_error = err;
            mem_free(err);
            return false;
        }
        fs = fake_last_socket();
        return true;
    }
    // The back end goes first, while its socket, log and configuration still exist. Callbacks
    // still queued are then run so that none leaks into the next test. A test that frees be or
    // realhost itself must null it, or it is freed twice here.
    void TearDown() override
    {
        if (be)
            backend_free(be);
        while (run_toplevel_callback()) {
        }
        mem_free(realhost);
        log_free(logctx);
        conf_destroy(conf);
        fake_net_reset();
    }
    // The written bytes since the last call.
    size_t taken = 0;
    // Covers ordinary data only, not urgent bytes. After a 23-byte startup string has been taken,
    // the next call starts at offset 23.
    std::string take()
    {
        std::string s = fs->written.substr(taken);
        taken = fs->written.size();
        return s;
    }
    bool has_event(const std::string &e) const
    {
        for (const std::string &x : policy.events)
            if (x == e)
                return true;
        return false;
    }
};

// Takes ints so that values such as 0xff can be listed without a narrowing error; zeros are kept
// as bytes.
inline std::string bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int c : b)
        s.push_back(static_cast<char>(c));
    return s;
}
