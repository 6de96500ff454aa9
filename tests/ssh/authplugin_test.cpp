// The authentication plug-in's exchanges against the Python stand-in, run as a child process
// by the test tree's platform_start_subprocess, following one script per case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ssh/authplugin.h"
#include "utils/memory.h"

#if !defined(_WIN32)
#include "tests/ssh/authplugin_cases.h"
#include "tests/ssh/ssh_harness.h"

namespace {

// Runs the shared plug-in cases on PluginRun, which starts a harness, launches the script
// interpreter through authplugin_start and turns the event loop until a step has its answer. Two
// checks are added here: a command that cannot be started, and the wording for unexpected
// messages. The wording check needs no process and so stands outside the platform guard.
const std::string script_dir = std::string(VT_TEST_DATA_DIR) + "/ssh/authplugin/";
const std::string standin = std::string(VT_TEST_DATA_DIR) + "/../ssh/fixtures/authplugin.py";

// The destructor's body runs before the members are destroyed, so the plug-in is freed while the
// harness it was started on still exists.
struct PluginRun {
    SshHarness h;
    AuthPlugin *ap = nullptr;
    int wakes = 0;

    // ctx is the PluginRun passed to authplugin_start, so the object must stay at its address
    // while the plug-in lives.
    static void wake(void *ctx) { static_cast<PluginRun *>(ctx)->wakes++; }

    PluginRun() { h.start(); }
    ~PluginRun() { authplugin_free(ap); }

    AuthPluginResult start(const std::string &script, const char *user = "fred")
    {
        std::string cmd = "python3 " + standin + " " + script_dir + script;
        return authplugin_start(h.ssh(), cmd.c_str(), "testhost", 22, user, wake, this, &ap);
    }
    // Runs the event loop until step stops waiting (10 s at most).
    template <class F>
    AuthPluginResult until(F step)
    {
        // The step is tried before the loop is run, so an answer already there costs no wait.
        // After 1000 passes AUTHPLUGIN_WAIT is returned, which the cases see as a wrong result.
        for (int i = 0; i < 1000; i++) {
            AuthPluginResult r = step();
            if (r != AUTHPLUGIN_WAIT)
                return r;
            posix_net_run(10);
        }
        return AUTHPLUGIN_WAIT;
    }
    AuthPluginResult init(char **user, bool *dropped)
    {
        return until([&] { return authplugin_init_answer(ap, user, dropped); });
    }
    // The latest fatal message, or an empty string if there was none.
    std::string fatal() const { return h.seat.fatal.empty() ? "" : h.seat.fatal.back(); }
    RecSeat &seat() { return h.seat; }
    bool logged(const std::string &e) const { return h.lp.has(e); }
    bool logged_prefix(const std::string &e) const { return h.lp.has_prefix(e); }
};

TEST(AuthPlugin, CommandThatCannotStart)
{
    PluginRun run;
    std::string cmd = "/nonexistent/vt-plugin --flag";
    EXPECT_EQ(authplugin_start(run.h.ssh(), cmd.c_str(), "testhost", 22, "", PluginRun::wake,
                               &run, &run.ap),
              AUTHPLUGIN_GONE);
    EXPECT_EQ(run.ap, nullptr);
    // The start is logged even though it fails; the reason follows as its own event and again
    // inside the fatal text.
    EXPECT_TRUE(run.logged("Started authentication plugin: /nonexistent/vt-plugin --flag"));
    EXPECT_TRUE(run.logged("Unable to start local command: No such file or directory"));
    EXPECT_EQ(run.fatal(),
              "Unable to start authentication plugin: Unable to start local command: No such "
              "file or directory");
}

TEST(AuthPlugin, StartupFailuresEndTheConnection)
{
    authplugin_cases::plugin_startup_failures<PluginRun>();
}
TEST(AuthPlugin, InitialisationFailureIsPrintedAndDropsThePlugin)
{
    authplugin_cases::plugin_init_failure<PluginRun>();
}
TEST(AuthPlugin, RejectOfKeyboardInteractiveByVersion)
{
    authplugin_cases::plugin_reject_by_version<PluginRun>();
}
TEST(AuthPlugin, UnexpectedAnswerToTheOffer)
{
    authplugin_cases::plugin_unexpected_offer_answer<PluginRun>();
}
TEST(AuthPlugin, Outcomes)
{
    authplugin_cases::plugin_outcomes<PluginRun>();
}
TEST(AuthPlugin, DrivesKeyboardInteractive)
{
    authplugin_cases::plugin_drives_keyboard_interactive<PluginRun>();
}

}  // namespace
#endif

TEST(AuthPluginText, UnexpectedMessages)
{
    struct {
        int type;
        const char *expected;
        const char *text;
    } cases[] = {
        {1, nullptr, "Received unexpected PLUGIN_INIT message from auth helper plugin"},
        {8, "x", "Received unexpected PLUGIN_INIT_FAILURE message from auth helper plugin (x)"},
        {20, nullptr, "Received unexpected PLUGIN_KI_SERVER_REQUEST message from auth helper plugin"},
        {23, nullptr, "Received unexpected PLUGIN_KI_USER_RESPONSE message from auth helper plugin"},
        {9, nullptr, "Received unknown message type 9 from auth helper plugin"},
        {19, nullptr, "Received unknown message type 19 from auth helper plugin"},
        {24, nullptr, "Received unknown message type 24 from auth helper plugin"},
        {0, nullptr, "Received unknown message type 0 from auth helper plugin"},
    };
    // Types 9, 19 and 24 lie just outside the named ones 8, 20 and 23. Without an expected text,
    // no parentheses are added.
    for (auto &c : cases) {
        char *t = authplugin_unexpected_text(c.type, c.expected);
        EXPECT_STREQ(t, c.text);
        mem_free(t);
    }
}
