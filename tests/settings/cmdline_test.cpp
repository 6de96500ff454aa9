/*
 * Feeds made-up command lines to the argument processor and checks the resulting Conf, the
 * reported errors and the arguments it did not take. Processing has two stages:
 * cmdline_process_param sees each argument in turn and acts at once or queues the option, then
 * cmdline_run_saved applies the queue. The queue, the password and the error handler outlive a
 * single call, so the fixture resets them around every test. The later tests cover the counting
 * mode, profiles, files named by options, and the password that answers a login prompt.
 */
#include "settings/cmdline.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "settings/settings_conf.h"
#include "tests/settings/scratch.h"
#include "utils/cmdarg.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/str.h"

namespace {

// The error handler is a plain function without a context pointer, so messages collect in this
// static list. It lasts across tests and has to be cleared before each one.
std::vector<std::string> &cmdline_errors()
{
    static std::vector<std::string> e;
    return e;
}
void record_error(const char *message) { cmdline_errors().push_back(message); }

// Arguments made up by the test (index -1), ASCII only, so all three forms agree.
struct Args {
    // args holds pointers into these strings, so an Args must outlive their use and must not be
    // copied. A deque does not move its elements when it grows at the end, which keeps such
    // pointers valid.
    std::deque<std::wstring> wide;
    std::deque<std::string> text;
    std::vector<CmdlineArg> args;
    explicit Args(const std::vector<std::string> &argv)
    {
        for (const std::string &a : argv) {
            text.push_back(a);
            wide.emplace_back(a.begin(), a.end());
        }
        for (size_t i = 0; i < argv.size(); i++)
            args.push_back(CmdlineArg{wide[i].c_str(), text[i].c_str(), text[i].c_str(), -1});
    }
};

struct CmdlineTest : scratch::ScratchTest {
    Conf *conf = nullptr;
    std::vector<std::string> unexpected;  // arguments the processor did not take
    // Kept in the fixture so that the argument strings outlive run; the next run replaces them.
    std::unique_ptr<Args> args;

    void SetUp() override
    {
        ScratchTest::SetUp();
        cmdline_reset();
        cmdline_set_error_handler(record_error);
        cmdline_errors().clear();
        // Set before load_open_settings fills conf. Cases that name no protocol or port expect to
        // find 3 and 22 there.
        settings_set_default_protocol(3);
        settings_set_default_port(22);
        conf = conf_new();
        load_open_settings(nullptr, conf);
    }
    void TearDown() override
    {
        cmdline_reset();
        cmdline_set_error_handler(nullptr);
        conf_destroy(conf);
        ScratchTest::TearDown();
    }
    // The program's loop over its arguments, then the saved options.
    void run(const std::vector<std::string> &argv)
    {
        args = std::make_unique<Args>(argv);
        std::vector<CmdlineArg> &a = args->args;
        for (size_t i = 0; i < a.size(); i++) {
            CmdlineArg *next = i + 1 < a.size() ? &a[i + 1] : nullptr;
            // The result is the number of arguments used, counting this one: 2 for an option with
            // its value, 1 for a switch or a bare word. 0 means not taken, and -2 that the value
            // is missing.
            int used = cmdline_process_param(&a[i], next, 1, conf);
            if (used == -2) {
                unexpected.push_back("missing value: " + args->text[i]);
            } else if (used == 0) {
                unexpected.push_back(args->text[i]);
            } else {
                // The loop adds one itself. With an option at index 0 that used 2, i becomes 1
                // here and 2 for the next round.
                i += static_cast<size_t>(used - 1);
            }
        }
        // Has to follow the whole loop, because queued options are meant to override what earlier
        // and later arguments did at once.
        cmdline_run_saved(conf);
    }
    std::string str(int key) { return conf_get_str(conf, key); }
    int num(int key) { return conf_get_int(conf, key); }
    std::string fwd(const char *subkey)
    {
        const char *v = conf_get_str_str_opt(conf, CONF_PortForwardings, subkey);
        // A std::string cannot be built from a null pointer, so a missing forwarding gets a
        // visible marker.
        return v ? v : "(none)";
    }
    // Writes a session file into the scratch folder and returns its full path. The name must
    // already carry the extension. All other settings are the defaults.
    std::string profile(const char *name, const char *host, int port)
    {
        Conf *p = conf_new();
        load_open_settings(nullptr, p);
        conf_set_str(p, CONF_HostName, host);
        conf_set_int(p, CONF_PortNumber, port);
        // Differs from what the tests put on the command line, so finding it later proves that the
        // profile was loaded.
        conf_set_str(p, CONF_TerminalType, "vt220");
        std::string path = (dir / name).string();
        char *err = save_settings(path.c_str(), p);
        EXPECT_EQ(err, nullptr) << err;
        mem_free(err);
        conf_destroy(p);
        return path;
    }
};

// One row of the table. The errors must match exactly and in order, and check may be null when
// only the errors matter.
struct Case {
    const char *what;
    std::vector<std::string> argv;
    std::vector<std::string> errors;
    std::function<void(CmdlineTest &)> check;
};

TEST_F(CmdlineTest, Table)
{
    const Case cases[] = {
        {"bare host and port", {"host", "2022"}, {}, [](CmdlineTest &t) {
             EXPECT_EQ(t.str(CONF_HostName), "host");
             EXPECT_EQ(t.num(CONF_PortNumber), 2022);
             EXPECT_EQ(t.num(CONF_Protocol), 3);
         }},
        {"blanks around the host", {" \thost \t"}, {}, [](CmdlineTest &t) {
             EXPECT_EQ(t.str(CONF_HostName), "host");
         }},
        {"-P after -ssh in the line, still wins", {"-P", "2200", "-ssh", "host"}, {},
         [](CmdlineTest &t) {
             // The port option comes first on this line, yet 2200 survives the protocol option:
             // the port is queued and applied after the loop.
             EXPECT_EQ(t.num(CONF_PortNumber), 2200);
             EXPECT_EQ(t.num(CONF_Protocol), 3);
         }},
        {"protocol option sets its default port", {"-telnet", "host"}, {}, [](CmdlineTest &t) {
             EXPECT_EQ(t.num(CONF_Protocol), 1);
             // The protocol option replaced the default 22 with Telnet's own port.
             EXPECT_EQ(t.num(CONF_PortNumber), 23);
         }},
        {"-P that is not a number", {"-P", "22x", "host"}, {"port number \"22x\" is not a number"},
         [](CmdlineTest &t) { EXPECT_EQ(t.num(CONF_PortNumber), 22); }},
        {"telnet URL with port", {"telnet://host:2323"}, {}, [](CmdlineTest &t) {
             EXPECT_EQ(t.num(CONF_Protocol), 1);
             EXPECT_EQ(t.str(CONF_HostName), "host");
             EXPECT_EQ(t.num(CONF_PortNumber), 2323);
         }},
        {"telnet URL without port", {"telnet:host"}, {}, [](CmdlineTest &t) {
             EXPECT_EQ(t.str(CONF_HostName), "host");
             // A URL without a port stores -1; it does not leave the default 22 in place.
             EXPECT_EQ(t.num(CONF_PortNumber), -1);
         }},
        {"telnet URL with an IPv6 address and a path", {"telnet://[::1]:99/x"}, {},
         [](CmdlineTest &t) {
             // Colons inside the brackets do not separate the port, the brackets stay part of the
             // host, and the path is dropped.
             EXPECT_EQ(t.str(CONF_HostName), "[::1]");
             EXPECT_EQ(t.num(CONF_PortNumber), 99);
         }},
        {"local forwardings",
         {"-L", "80:db:443", "-L", "127.0.0.1:81:db:443", "-L", "[::1]:82:db:443", "-R",
          "2022:localhost:22", "-D", "108", "host"},
         {},
         [](CmdlineTest &t) {
             // The key is the direction letter followed by the listening side, and the value is
             // the destination: "80:db:443" becomes "L80" with "db:443".
             EXPECT_EQ(t.fwd("L80"), "db:443");
             EXPECT_EQ(t.fwd("L127.0.0.1:81"), "db:443");
             EXPECT_EQ(t.fwd("L[::1]:82"), "db:443");
             EXPECT_EQ(t.fwd("R2022"), "localhost:22");
             // A dynamic forwarding is stored under the letter L as well, with the value "D" in
             // place of a destination.
             EXPECT_EQ(t.fwd("L108"), "D");
         }},
        {"forwardings with too few colons",
         {"-L", "80", "-R", "80:443", "-L", "[::1:2:3]:4"},
         {"-L expects at least two colons in its argument",
          "-R expects at least two colons in its argument",
          "-L expects at least two colons in its argument"},
         [](CmdlineTest &t) { EXPECT_EQ(conf_get_str_nth_subkey(t.conf, CONF_PortForwardings, 0), nullptr); }},
        {"serial configuration", {"COM3", "-serial", "-sercfg", "300,8,n,1,N"}, {},
         [](CmdlineTest &t) {
             EXPECT_EQ(t.num(CONF_Protocol), 5);
             // The bare word came before -serial, yet it ends up as the serial line and not as a
             // host name.
             EXPECT_EQ(t.str(CONF_SerialLine), "COM3");
             EXPECT_EQ(t.num(CONF_SerialSpeed), 300);
             EXPECT_EQ(t.num(CONF_SerialDataBits), 8);
             EXPECT_EQ(t.num(CONF_SerialParity), 0);
             // Stop bits are stored in halves, so 1 becomes 2, 1.5 becomes 3 and 2 becomes 4.
             EXPECT_EQ(t.num(CONF_SerialStopHalfbits), 2);
             EXPECT_EQ(t.num(CONF_SerialFlowControl), 0);
         }},
        {"serial configuration letters", {"-serial", "-sercfg", "1.5,7,e,R", "-sercfg", "m,2,D,s,X,o"},
         {}, [](CmdlineTest &t) {
             // The second -sercfg changes only what it names. Its 2 replaces the 1.5, giving 4
             // halves, while the 7 data bits remain from the first.
             EXPECT_EQ(t.num(CONF_SerialStopHalfbits), 4);
             EXPECT_EQ(t.num(CONF_SerialDataBits), 7);
             // Lower-case letters set the parity and upper-case ones the flow control. Within each
             // kind the last letter wins, here o and X.
             EXPECT_EQ(t.num(CONF_SerialParity), 1);
             EXPECT_EQ(t.num(CONF_SerialFlowControl), 1);
         }},
        {"serial configuration refused",
         {"-serial", "-sercfg", "q", "-sercfg", "4800,zz", "-sercfg", "1.5"},
         {"Unrecognised suboption \"-sercfg q\"", "Unrecognised suboption \"-sercfg zz\""},
         [](CmdlineTest &t) {
             EXPECT_EQ(t.num(CONF_SerialSpeed), 9600);  // nothing of a refused value applies
             // Refused values do not stop a later one: 1.5 still applies, as 3 halves.
             EXPECT_EQ(t.num(CONF_SerialStopHalfbits), 3);
         }},
        {"-sercfg needs the serial protocol", {"-sercfg", "9600", "host"},
         {"the -sercfg option can only be used with the serial protocol"}, nullptr},
        {"-pw with Telnet", {"-telnet", "-pw", "secret", "host"},
         {"the -pw option can only be used with the SSH protocol"}, nullptr},
        {"-pw with Telnet chosen later", {"-pw", "secret", "-telnet", "host"},
         {"the -pw option can only be used with the SSH protocol"}, nullptr},
        {"-nc", {"-nc", "[::1]:2222", "-nc", "nocolon", "host"},
         {"-nc expects argument of form 'host:port'"}, [](CmdlineTest &t) {
             // The split is at the colon after the bracket. The second -nc has no colon, so it
             // only reports an error and leaves this host and port alone.
             EXPECT_EQ(t.str(CONF_DirectTcpipHost), "[::1]");
             EXPECT_EQ(t.num(CONF_DirectTcpipPort), 2222);
         }},
        {"switches",
         {"-l", "bob", "-loghost", "shown", "-4", "-A", "-X", "-T", "-N", "-C", "-1", "-noagent",
          "-share", "-no-trivial-auth", "-logoverwrite", "-proxycmd", "nc %host %port", "host"},
         {}, [](CmdlineTest &t) {
             EXPECT_STREQ(conf_get_str_ambi(t.conf, CONF_UserName, nullptr), "bob");
             EXPECT_EQ(t.str(CONF_LogHost), "shown");
             EXPECT_EQ(t.num(CONF_AddressFamily), 1);
             EXPECT_TRUE(conf_get_bool(t.conf, CONF_AgentFwd));
             EXPECT_TRUE(conf_get_bool(t.conf, CONF_X11Forward));
             EXPECT_TRUE(conf_get_bool(t.conf, CONF_NoPTY));
             EXPECT_TRUE(conf_get_bool(t.conf, CONF_SshNoShell));
             EXPECT_TRUE(conf_get_bool(t.conf, CONF_Compression));
             EXPECT_EQ(t.num(CONF_SshProt), 0);
             EXPECT_FALSE(conf_get_bool(t.conf, CONF_TryAgent));
             EXPECT_TRUE(conf_get_bool(t.conf, CONF_ConnectionSharing));
             EXPECT_TRUE(conf_get_bool(t.conf, CONF_SshNoTrivialAuth));
             EXPECT_EQ(t.num(CONF_LogFileClash), 1);
             // One option sets two fields, the proxy method and its command. The %host and %port
             // markers are stored unexpanded.
             EXPECT_EQ(t.num(CONF_ProxyMethod), 5);
             EXPECT_EQ(t.str(CONF_ProxyTelnetCommand), "nc %host %port");
         }},
        {"later switches win", {"-A", "-a", "-X", "-x", "-6", "-2", "-agent", "-logappend", "host"},
         {}, [](CmdlineTest &t) {
             // Both switches of each pair write the same field, so the later one decides.
             EXPECT_FALSE(conf_get_bool(t.conf, CONF_AgentFwd));
             EXPECT_FALSE(conf_get_bool(t.conf, CONF_X11Forward));
             EXPECT_EQ(t.num(CONF_AddressFamily), 2);
             EXPECT_EQ(t.num(CONF_SshProt), 3);
             EXPECT_TRUE(conf_get_bool(t.conf, CONF_TryAgent));
             EXPECT_EQ(t.num(CONF_LogFileClash), 0);
         }},
        {"files", {"-i", "key.vkf", "-cert", "key-cert.pub", "-sshrawlog", "raw.log", "host"}, {},
         [](CmdlineTest &t) {
             EXPECT_STREQ(conf_get_filename(t.conf, CONF_PublicKeyFile)->utf8path, "key.vkf");
             EXPECT_STREQ(conf_get_filename(t.conf, CONF_DetachedCertificate)->utf8path,
                          "key-cert.pub");
             EXPECT_STREQ(conf_get_filename(t.conf, CONF_LogFileName)->utf8path, "raw.log");
             // The option sets the log type as well as the file name.
             EXPECT_EQ(t.num(CONF_LogType), 4);
             EXPECT_EQ(t.str(CONF_PrivateKey), "");
         }},
        {"not in this tool", {"-v", "-batch", "-legacy-stdio-prompts", "host"},
         // -batch waits in queue 0; the other two act at once.
         {"option \"-v\" not available in this tool",
          "option \"-legacy-stdio-prompts\" not available in this tool",
          "option \"-batch\" not available in this tool"},
         nullptr},
        {"host keys", {"-hostkey", "SHA256:NEWBADKEY", "host"},
         {"'SHA256:NEWBADKEY' is not a valid format for a manual host key specification"}, nullptr},
    };
    // SetUp runs once for the whole table, so each row repeats its work. The reset comes first, so
    // that nothing queued by the previous row can act on the new conf.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmdline_reset();
        cmdline_errors().clear();
        unexpected.clear();
        // Frees the previous row's conf; TearDown frees the last one.
        conf_destroy(conf);
        settings_set_default_protocol(3);
        settings_set_default_port(22);
        conf = conf_new();
        load_open_settings(nullptr, conf);
        run(c.argv);
        EXPECT_EQ(cmdline_errors(), c.errors);
        // The message is evaluated only when the check fails, and then the list has a first
        // element.
        EXPECT_TRUE(unexpected.empty()) << unexpected[0];
        // A row with nullptr holds an empty function, and calling that would throw.
        if (c.check)
            c.check(*this);
    }
}

TEST_F(CmdlineTest, ArgumentsNotTaken)
{
    // The first two bare words fill host and port, which leaves no place for a third. The closing
    // -l has nothing after it to use as its value.
    run({"host", "22", "third", "-nosuchoption", "-l"});
    std::vector<std::string> want = {"third", "-nosuchoption", "missing value: -l"};
    EXPECT_EQ(unexpected, want);
}

// Passing -1 where run passes 1 asks only how many arguments would be used. The profile "x" does
// not exist, so an attempt to load it would show up as an error.
TEST_F(CmdlineTest, CountingModeChangesNothing)
{
    Args a({"-L", "80:db:443", "-load", "x", "host", "-X"});
    EXPECT_EQ(cmdline_process_param(&a.args[0], &a.args[1], -1, conf), 2);
    EXPECT_EQ(cmdline_process_param(&a.args[2], &a.args[3], -1, conf), 2);
    EXPECT_EQ(cmdline_process_param(&a.args[4], &a.args[5], -1, conf), 0);
    EXPECT_EQ(cmdline_process_param(&a.args[5], nullptr, -1, conf), 1);
    EXPECT_EQ(cmdline_process_param(&a.args[0], nullptr, -1, conf), -2);
    // Shows that the counting calls queued nothing either.
    cmdline_run_saved(conf);
    EXPECT_EQ(fwd("L80"), "(none)");
    EXPECT_FALSE(conf_get_bool(conf, CONF_X11Forward));
    EXPECT_TRUE(cmdline_errors().empty());
}

TEST_F(CmdlineTest, LoadThenHost)
{
    std::string path = profile("x.vantu", "fromprofile", 4000);
    // Cuts off ".vantu", six characters, since -load adds the extension itself.
    std::string base = path.substr(0, path.size() - 6);
    run({"-load", base, "host"});
    EXPECT_TRUE(cmdline_errors().empty());
    EXPECT_EQ(str(CONF_HostName), "host");
    EXPECT_EQ(str(CONF_TerminalType), "vt220");
    EXPECT_EQ(num(CONF_PortNumber), 4000);
    EXPECT_TRUE(cmdline_host_ok(conf));
}

TEST_F(CmdlineTest, ProfileArgumentLoadsAtOnceAndQueuedPortWins)
{
    std::string path = profile("p.vantu", "fromprofile", 4000);
    // A bare argument that names a profile file is loaded and not taken as a host name. The queued
    // port then replaces the profile's 4000.
    run({path, "-P", "2200"});
    EXPECT_TRUE(cmdline_errors().empty());
    EXPECT_EQ(str(CONF_HostName), "fromprofile");
    EXPECT_EQ(num(CONF_PortNumber), 2200);
    EXPECT_TRUE(cmdline_host_ok(conf));
}

TEST_F(CmdlineTest, MissingProfile)
{
    std::string path = (dir / "none").string();
    run({"-load", path});
    ASSERT_EQ(cmdline_errors().size(), 1u);
    // The message shows the path that was tried, with the extension added.
    EXPECT_EQ(cmdline_errors()[0], "unable to read session profile file \"" + path + ".vantu\"");
    EXPECT_FALSE(cmdline_host_ok(conf));
}

TEST_F(CmdlineTest, CommandAndPasswordFiles)
{
    scratch::write_file(dir / "cmd.txt", "ls -l\nexit\n");
    scratch::write_file(dir / "pw.txt", "hunter2\r\nsecond line\n");
    scratch::write_file(dir / "empty.txt", "");
    std::string cmd = (dir / "cmd.txt").string(), pw = (dir / "pw.txt").string();
    std::string empty = (dir / "empty.txt").string(), none = (dir / "none.txt").string();
    // Each option is given twice, first with a usable file and then with a bad one. The bad one
    // must report an error and leave the earlier result standing.
    run({"-m", cmd, "-pwfile", pw, "-pwfile", empty, "-m", none, "host"});
    // The command file is taken whole, with its final newline, while the password is only the
    // first line of its file, without the line ending.
    EXPECT_STREQ(conf_get_str_ambi(conf, CONF_RemoteCommand, nullptr), "ls -l\nexit\n");
    EXPECT_STREQ(conf_get_str_ambi(conf, CONF_FallbackRemoteCommand, nullptr), "");
    EXPECT_TRUE(conf_get_bool(conf, CONF_NoPTY));
    // The -m error comes first although the empty password file stands earlier on the line, so
    // password files are handled after command files.
    std::vector<std::string> want = {"unable to open command file \"" + none + "\"",
                                     "unable to read a password from file '" + empty + "'"};
    EXPECT_EQ(cmdline_errors(), want);

    Prompts *p = prompts_new();
    p->main_login = true;
    prompts_add(p, str_dup("Password: "), false);
    bool tried = false;
    EXPECT_EQ(cmdline_get_passwd_input(p, &tried, true).kind, SPRK_ANSWERED);
    EXPECT_STREQ(prompt_result_text(p->prompts[0]), "hunter2");
    prompts_free(p);
}

// Builds a list with a single prompt that does not echo, the form the stored password can answer.
// The caller frees it.
Prompts *password_prompt(bool main_login)
{
    Prompts *p = prompts_new();
    p->main_login = main_login;
    prompts_add(p, str_dup("Password: "), false);
    return p;
}

TEST_F(CmdlineTest, PasswordAnswersTheMainLoginOnce)
{
    run({"-pw", "secret", "host"});
    ASSERT_TRUE(cmdline_errors().empty());

    // A proxy's or jump host's password question is not answered with it.
    Prompts *proxy = password_prompt(false);
    bool tried = false;
    // Pending means that the question is left for someone else to answer. The flag must stay
    // false, or the real login prompt further down would be treated as a second attempt.
    EXPECT_EQ(cmdline_get_passwd_input(proxy, &tried, false).kind, SPRK_PENDING);
    EXPECT_FALSE(tried);
    prompts_free(proxy);

    // Neither is a list of two prompts, nor an echoing one.
    Prompts *two = password_prompt(true);
    prompts_add(two, str_dup("Again: "), false);
    EXPECT_EQ(cmdline_get_passwd_input(two, &tried, false).kind, SPRK_PENDING);
    prompts_free(two);

    Prompts *p = password_prompt(true);
    EXPECT_EQ(cmdline_get_passwd_input(p, &tried, false).kind, SPRK_ANSWERED);
    EXPECT_TRUE(tried);
    EXPECT_STREQ(prompt_result_text(p->prompts[0]), "secret");
    prompts_free(p);

    Prompts *again = password_prompt(true);
    SeatPromptResult spr = cmdline_get_passwd_input(again, &tried, false);
    // With the flag already set, the same question again means that the password was refused, so
    // the session stops and does not send it twice.
    EXPECT_EQ(spr.kind, SPRK_SW_ABORT);
    char *msg = prompt_result_error_text(spr);
    EXPECT_STREQ(msg, "Configured password was not accepted");
    mem_free(msg);
    prompts_free(again);

    // Not kept: a restarted session asks the user.
    bool tried2 = false;
    // A fresh flag stands for the new session. The earlier answer was given with false as its last
    // argument, and the password is gone after it.
    Prompts *restart = password_prompt(true);
    EXPECT_EQ(cmdline_get_passwd_input(restart, &tried2, false).kind, SPRK_PENDING);
    prompts_free(restart);
}

#ifndef _WIN32
TEST_F(CmdlineTest, PasswordArgumentIsWiped)
{
    // Writable arrays, because the processor overwrites the password in place. The indexes 0 to 2
    // below mark them as real arguments, unlike the -1 in Args.
    char opt[] = "-pw", value[] = "secret", host[] = "host";
    wchar_t wopt[] = L"-pw", wvalue[] = L"secret", whost[] = L"host";
    CmdlineArg a[3] = {{wopt, opt, opt, 0}, {wvalue, value, value, 1}, {whost, host, host, 2}};
    EXPECT_EQ(cmdline_process_param(&a[0], &a[1], 1, conf), 2);
    EXPECT_EQ(cmdline_process_param(&a[2], nullptr, 1, conf), 1);
    EXPECT_STREQ(value, "secret");  // queued: not yet used
    cmdline_run_saved(conf);
    // Compares all six bytes, since a C string comparison would stop at the first zero and miss
    // any letters left behind it.
    EXPECT_EQ(std::string(value, 6), std::string(6, '\0'));
    Prompts *p = password_prompt(true);
    bool tried = false;
    EXPECT_EQ(cmdline_get_passwd_input(p, &tried, true).kind, SPRK_ANSWERED);
    // The password was copied before the wipe, so it can still answer the prompt.
    EXPECT_STREQ(prompt_result_text(p->prompts[0]), "secret");
    prompts_free(p);
}
#endif

}  // namespace
