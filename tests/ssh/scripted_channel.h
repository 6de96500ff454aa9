// The protocol side of a channel for local-end tests: records what the local end writes and
// does to it. Writing after EOF fails the test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ssh/connection.h"

namespace scripted_channel {

// The protocol side of one channel, recording what the local end does to it.
struct ScriptedChannel {
    SshChannel sc;
    std::string out;
    int eofs = 0, closes = 0, overrides = 0;
    std::string close_error;
    Conf *conf = nullptr;
    Channel *chan = nullptr;
};

inline ScriptedChannel *scripted(SshChannel *sc)
{
    return reinterpret_cast<ScriptedChannel *>(sc);
}

inline size_t sc_write(SshChannel *sc, bool, const void *data, size_t len)
{
    ScriptedChannel *c = scripted(sc);
    EXPECT_EQ(c->eofs, 0) << "written after EOF";
    c->out.append(static_cast<const char *>(data), len);
    return 0;
}
inline void sc_write_eof(SshChannel *sc)
{
    scripted(sc)->eofs++;
}
inline void sc_initiate_close(SshChannel *sc, const char *err)
{
    scripted(sc)->closes++;
    scripted(sc)->close_error = err ? err : "";
}
inline void sc_unthrottle(SshChannel *, size_t) {}
inline Conf *sc_get_conf(SshChannel *sc)
{
    return scripted(sc)->conf;
}
inline void sc_window_override_removed(SshChannel *sc)
{
    ScriptedChannel *c = scripted(sc);
    EXPECT_EQ(c->chan->initial_fixed_window_size, 0u);
    c->overrides++;
}

inline SshChannelVtable scripted_vt()
{
    SshChannelVtable vt = {};
    vt.write = sc_write;
    vt.write_eof = sc_write_eof;
    vt.initiate_close = sc_initiate_close;
    vt.unthrottle = sc_unthrottle;
    vt.get_conf = sc_get_conf;
    vt.window_override_removed = sc_window_override_removed;
    return vt;
}
inline const SshChannelVtable scripted_channel_vt = scripted_vt();

}  // namespace scripted_channel

using scripted_channel::ScriptedChannel;
using scripted_channel::scripted_channel_vt;
