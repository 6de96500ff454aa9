// The authentication plug-in under Wine: the mingw stand-in started as a child process with
// redirected standard handles, following the same scripts as the native cases.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "logging/logging.h"
#include "proxy/backend.h"
#include "settings/settings_conf.h"
#include "ssh/authplugin.h"
#include "ssh/ssh_layers.h"
#include "tests/backends/rec_seat.h"
#include "tests/common/missing.h"
#include "tests/logging/log_fixture.h"
#include "tests/proxy/win/net_test_util.h"
#include "tests/ssh/authplugin_cases.h"
#include "tests/ssh/win/peer_path.h"
#include "utils/conf.h"
#include "utils/memory.h"

namespace {

// An SSH back end connected to the fake server, whose reporters and seat the plug-in uses.
struct WinPluginRun {
    RecordingPolicy policy;
    Conf *conf;
    LogContext *logctx;
    RecSeat rec;
    Backend *be = nullptr;
    char *host = nullptr;
    // Null until authplugin_start fills it in, and still null when the command cannot start; the
    // destructor hands it to authplugin_free either way.
    AuthPlugin *ap = nullptr;

    // Does nothing, because until() keeps asking the plug-in by itself and needs no notice.
    static void wake(void *) {}

    WinPluginRun()
    {
        nettest::loop_init();
        conf = conf_new();
        load_open_settings(nullptr, conf);
        logctx = log_new(&policy.lp, conf);
        const char *port = std::getenv("VT_PEER_SSH_FAKE");
        char *err = backend_init(&ssh_backend, &rec.seat, &be, logctx, conf, "127.0.0.1",
                                 port ? std::atoi(port) : 1, &host, true, false);
        EXPECT_EQ(err, nullptr);
        mem_free(err);
    }
    ~WinPluginRun()
    {
        // The plug-in goes first because it uses the back end and its seat. The pump then lets
        // closing work run while the log context and the configuration still exist.
        authplugin_free(ap);
        if (be)
            backend_free(be);
        nettest::pump(200, [] { return false; });
        mem_free(host);
        log_free(logctx);
        conf_destroy(conf);
    }
    AuthPluginResult start_command(const std::string &cmd)
    {
        return authplugin_start(ssh_from_backend(be), cmd.c_str(), "testhost", 22, "fred", wake,
                                this, &ap);
    }
    AuthPluginResult start(const std::string &script)
    {
        // The program path is quoted so that a space in the directory does not split it; the
        // script path follows as its argument.
        return start_command("\"" + exe_dir() + "authplugin_standin.exe\" " +
                             std::string(VT_TEST_DATA_DIR) + "/ssh/authplugin/" + script);
    }
    template <class F>
    AuthPluginResult until(F step)
    {
        AuthPluginResult r = AUTHPLUGIN_WAIT;
        // The predicate carries out the step itself and keeps the result in r, so r ends up with
        // the final answer, or with AUTHPLUGIN_WAIT if the time runs out first.
        nettest::pump(20000, [&] { return (r = step()) != AUTHPLUGIN_WAIT; });
        return r;
    }
    AuthPluginResult init(char **user, bool *dropped)
    {
        return until([&] { return authplugin_init_answer(ap, user, dropped); });
    }
    std::string fatal() const { return rec.fatal.empty() ? "" : rec.fatal.back(); }
    RecSeat &seat() { return rec; }
    bool logged(const std::string &e) const
    {
        for (auto &x : policy.events)
            if (x == e)
                return true;
        return false;
    }
    bool logged_prefix(const std::string &e) const
    {
        // An entry shorter than e compares unequal, so no separate length check is needed.
        for (auto &x : policy.events)
            if (x.compare(0, e.size(), e) == 0)
                return true;
        return false;
    }
};

// The semicolon written after the macro completes the unbraced if. It belongs ahead of any
// WinPluginRun, whose constructor falls back to port 1 when the variable is unset.
#define NEED_FAKE_SERVER()                   \
    if (!std::getenv("VT_PEER_SSH_FAKE"))    \
    VT_MISSING("socat's fake SSH server behind tests/ssh/agent-peers.sh")

TEST(AuthPluginWin, StartupFailuresEndTheConnection)
{
    NEED_FAKE_SERVER();
    // The shared cases are templates that take the run type, so the members of WinPluginRun they
    // call have to keep their names and signatures.
    authplugin_cases::plugin_startup_failures<WinPluginRun>();
}
TEST(AuthPluginWin, InitialisationFailureIsPrintedAndDropsThePlugin)
{
    NEED_FAKE_SERVER();
    authplugin_cases::plugin_init_failure<WinPluginRun>();
}
TEST(AuthPluginWin, RejectOfKeyboardInteractiveByVersion)
{
    NEED_FAKE_SERVER();
    authplugin_cases::plugin_reject_by_version<WinPluginRun>();
}
TEST(AuthPluginWin, UnexpectedAnswerToTheOffer)
{
    NEED_FAKE_SERVER();
    authplugin_cases::plugin_unexpected_offer_answer<WinPluginRun>();
}
TEST(AuthPluginWin, Outcomes)
{
    NEED_FAKE_SERVER();
    authplugin_cases::plugin_outcomes<WinPluginRun>();
}
TEST(AuthPluginWin, DrivesKeyboardInteractive)
{
    NEED_FAKE_SERVER();
    authplugin_cases::plugin_drives_keyboard_interactive<WinPluginRun>();
}

TEST(AuthPluginWin, CommandThatCannotStart)
{
    NEED_FAKE_SERVER();
    WinPluginRun run;
    // The failure comes back from the start call itself, without polling through until(). The log
    // still carries the "Started" line, although no plug-in object is left behind.
    EXPECT_EQ(run.start_command("Z:\\no\\such\\plugin.exe --flag"), AUTHPLUGIN_GONE);
    EXPECT_EQ(run.ap, nullptr);
    EXPECT_TRUE(run.logged("Started authentication plugin: Z:\\no\\such\\plugin.exe --flag"));
    EXPECT_TRUE(run.logged_prefix("Unable to start local command: "));
    // Searching with rfind at position 0 tests for a prefix, which leaves the system's own reason
    // after it free to vary.
    EXPECT_EQ(run.fatal().rfind("Unable to start authentication plugin: Unable to start local "
                                "command: ", 0), 0u)
        << run.fatal();
}

}  // namespace
