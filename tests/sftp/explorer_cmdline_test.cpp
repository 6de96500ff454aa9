// The explorer's command line: the split after the program name, the parse into its record as
// a table, and the start-up outcome of each kind of command line against real profiles.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "settings/settings_conf.h"
#include "sftp-explorer/explorer_persist.h"
#include "sftp-explorer/explorer_start.h"
#include "tests/settings/scratch.h"
#include "utils/backend_info.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/memory.h"
#include "utils/strbuf.h"

namespace {

// Blanks between the program name and the rest are dropped, but trailing ones stay for the parser.
// A quoted name ends at its closing quote, so the rest may follow without a blank, as in
// "&R&1A4:9". An unterminated quote swallows the line and leaves nothing. The UTF-16 input comes
// out as single bytes, U+00E9 as E9.
TEST(ExplorerCmdline, RestAfterProgramName)
{
    struct Case {
        const char16_t *line;
        const char *rest;
    } cases[] = {
        {u"vantulr-sftp.exe", ""},
        {u"vantulr-sftp.exe host", "host"},
        {u"\"C:\\Program Files\\vantulr-sftp.exe\" \t -load  x ", "-load  x "},
        {u"\"C:\\a b\\v.exe\"&R&1A4:9", "&R&1A4:9"},
        {u"\"C:\\unterminated host", ""},
        {u"v.exe\thost", "host"},
        {u"v.exe caf\u00e9", "caf\xe9"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(explorer_cmdline_rest(c.line), c.rest) << c.rest;
}

// The table pins the order of the parse: a leading &R is taken off first, then & starts a
// hand-over, -load followed by a blank selects load mode, and anything else is a plain argument.
TEST(ExplorerCmdline, ParseTable)
{
    using K = ExplorerArgKind;
    // In the hand-over form &mapping:length the mapping is hexadecimal and the length decimal, so
    // "&1A4:300" gives 0x1A4, which is 420, and 300. The largest accepted values are sixteen F
    // digits and 4294967295; one step beyond either makes the hand-over bad.
    struct Case {
        const char *rest;
        K kind;
        bool acl;
        uint64_t mapping, length;
        // Filled only by a hand-over, and only when the first quoted path ends in .vantu in either
        // case. A missing closing quote is tolerated, and a path such as a.txt is dropped without
        // making the hand-over bad.
        const char *profile;
        // Needs a blank after the word: "-load " is load mode with an empty argument, while
        // "-load" and "-loadx y" are ordinary arguments.
        bool load;
        // Loses its trailing blanks and one enclosing pair of quotes, so four quotes become two. A
        // single quote with no partner stays.
        const char *arg;
    } cases[] = {
        {"", K::Empty, false, 0, 0, "", false, ""},
        {"host.example", K::Argument, false, 0, 0, "", false, "host.example"},
        {"host \t", K::Argument, false, 0, 0, "", false, "host"},
        {"\"my host\"", K::Argument, false, 0, 0, "", false, "my host"},
        {"\"", K::Argument, false, 0, 0, "", false, "\""},
        {"\"a", K::Argument, false, 0, 0, "", false, "\"a"},
        {"\"\"\"\"", K::Argument, false, 0, 0, "", false, "\"\""},
        {"-load x", K::Argument, false, 0, 0, "", true, "x"},
        {"-load\t \"C:\\p q\\s.vantu\"  ", K::Argument, false, 0, 0, "", true, "C:\\p q\\s.vantu"},
        {"-load ", K::Argument, false, 0, 0, "", true, ""},
        {"-load", K::Argument, false, 0, 0, "", false, "-load"},
        {"-loadx y", K::Argument, false, 0, 0, "", false, "-loadx y"},
        {"&1A4:300", K::Handover, false, 0x1A4, 300, "", false, ""},
        {"&R&1a4:300 \"C:\\s\\a.vantu\"", K::Handover, true, 0x1A4, 300, "C:\\s\\a.vantu", false, ""},
        {"&R  &0x10:7", K::Handover, true, 0x10, 7, "", false, ""},
        {"&R&FFFFFFFFFFFFFFFF:4294967295", K::Handover, true, ~0ull, 0xFFFFFFFFu, "", false, ""},
        {"&1:2 \"C:\\s\\a.txt\"", K::Handover, false, 1, 2, "", false, ""},
        {"&1:2 \"C:\\s\\b.VANTU", K::Handover, false, 1, 2, "C:\\s\\b.VANTU", false, ""},
        {"&1:2 \"\\x\\c.vantu\" \"d.vantu\"", K::Handover, false, 1, 2, "\\x\\c.vantu", false, ""},
        {"&R", K::Empty, true, 0, 0, "", false, ""},
        {"&R ", K::Empty, true, 0, 0, "", false, ""},
        {"&R host", K::Argument, true, 0, 0, "", false, "host"},
        {"&R -load x", K::Argument, true, 0, 0, "", true, "x"},
        {"&Rx", K::BadHandover, false, 0, 0, "", false, ""},
        {"&", K::BadHandover, false, 0, 0, "", false, ""},
        {"&1A4", K::BadHandover, false, 0, 0, "", false, ""},
        {"&1A4:", K::BadHandover, false, 0, 0, "", false, ""},
        {"&:5", K::BadHandover, false, 0, 0, "", false, ""},
        {"&G:5", K::BadHandover, false, 0, 0, "", false, ""},
        {"& 1:5", K::BadHandover, false, 0, 0, "", false, ""},
        {"&10000000000000000:1", K::BadHandover, false, 0, 0, "", false, ""},
        {"&1:4294967296", K::BadHandover, false, 0, 0, "", false, ""},
        {"&R&x:1", K::BadHandover, true, 0, 0, "", false, ""},
    };
    for (const Case &c : cases) {
        ExplorerCommandLine cmd = explorer_cmdline_parse(c.rest);
        SCOPED_TRACE(c.rest);
        // For a bad hand-over the numbers must stay 0 even if one of them was readable, as in
        // "&1A4:", so no half-parsed mapping gets through. The restrict flag does survive in
        // "&R&x:1", but "&Rx" does not count as &R.
        EXPECT_EQ(cmd.kind, c.kind);
        EXPECT_EQ(cmd.restrict_acl, c.acl);
        EXPECT_EQ(cmd.mapping, c.mapping);
        EXPECT_EQ(cmd.length, c.length);
        EXPECT_EQ(cmd.profile_path, c.profile);
        EXPECT_EQ(cmd.load_mode, c.load);
        EXPECT_EQ(cmd.argument, c.arg);
    }
}

// The hand-over as the terminal window makes it: the serialised configuration.
std::vector<std::string> events;
// Kept outside the fixture because the hooks are plain functions without access to it. An empty
// string makes fake_read report failure.
std::string handed_over;

// Only records the call; its place in the event list shows whether it ran before the read.
void fake_restrict()
{
    events.push_back("restrict");
}

// The numbers are logged in decimal, so mapping 1A4 appears as 420, and before the failure check,
// so a failed read leaves its trace too. The length is only logged; the bytes come from
// handed_over whatever it says.
bool fake_read(uint64_t mapping, uint64_t length, Conf *conf)
{
    events.push_back("read " + std::to_string(mapping) + ":" + std::to_string(length));
    if (handed_over.empty())
        return false;
    ByteSource src;
    byte_source_init(&src, ptrlen_make(handed_over.data(), handed_over.size()));
    return conf_deserialise(conf, &src);
}

// Passed to explorer_start in place of the real steps, so the tests need neither a shared mapping
// nor a change to the process's access rights.
const ExplorerCmdlineHooks hooks{fake_restrict, fake_read};

class ExplorerStartTest : public scratch::ScratchTest {
protected:
    // Filled by explorer_start. Tests that start more than once put in a fresh one each time, so
    // that settings from one case cannot leak into the next.
    ConfPtr conf{conf_new()};

    void SetUp() override
    {
        scratch::ScratchTest::SetUp();
        // The event list and the hand-over bytes are globals that outlive each test, so they are
        // emptied here.
        events.clear();
        handed_over.clear();
    }

    // Saves a real profile through the settings code: defaults are loaded first, then host,
    // protocol and user are set on top. Returns the full path for use on a command line.
    std::string profile(const char *name, const char *host, int protocol, const char *user = "")
    {
        ConfPtr p(conf_new());
        load_open_settings(nullptr, p.get());
        conf_set_str(p.get(), CONF_HostName, host);
        conf_set_int(p.get(), CONF_Protocol, protocol);
        conf_set_str(p.get(), CONF_UserName, user);
        std::string where = path(name);
        char *err = save_settings(where.c_str(), p.get());
        EXPECT_EQ(err, nullptr) << err;
        mem_free(err);
        return where;
    }

    // Puts a program name in front, since explorer_start takes the whole command line and drops
    // the first word itself.
    ExplorerStart start(const std::string &rest)
    {
        std::u16string line = u"vantulr-sftp.exe ";
        // Goes through unsigned char because a negative char would be sign-extended: byte E9 would
        // become FFE9 instead of 00E9.
        for (char c : rest)
            line += static_cast<char16_t>(static_cast<unsigned char>(c));
        return explorer_start(line.c_str(), conf.get(), hooks);
    }
};

TEST_F(ExplorerStartTest, BoxesAndExitCodes)
{
    // The texts still contain their placeholders here; explorer_box_message fills them in.
    // FoldersNotSaved is the one box that carries EXPLORER_NO_EXIT instead of exit code 1.
    struct Case {
        ExplorerBox box;
        const char *text;
        ExplorerBoxIcon icon;
        int exit_code;
    } cases[] = {
        {ExplorerBox::NoHost,
         "The SFTP Explorer is started from a Vantu Larimon SSH session: click SFTP in the Vantu "
         "Larimon window.\n\nYou can also start it with a .vantu session profile file (or -load "
         "<file>) or a host name.",
         ExplorerBoxIcon::Information, 1},
        {ExplorerBox::NotSsh, "The SFTP Explorer only works with SSH sessions.",
         ExplorerBoxIcon::Error, 1},
        {ExplorerBox::LoadFailed, "Unable to read session profile file\n%s", ExplorerBoxIcon::Error, 1},
        {ExplorerBox::NoNetworkThread, "Unable to start the network thread.", ExplorerBoxIcon::Error, 1},
        {ExplorerBox::FoldersNotSaved, "Could not save the last folders in the session profile\n%ls",
         ExplorerBoxIcon::Error, EXPLORER_NO_EXIT},
    };
    for (const Case &c : cases) {
        const ExplorerBoxText &t = explorer_box_text(c.box);
        EXPECT_STREQ(t.text, c.text);
        EXPECT_EQ(t.icon, c.icon);
        EXPECT_EQ(t.exit_code, c.exit_code);
    }
    EXPECT_STREQ(EXPLORER_CAPTION, "Vantu Larimon SFTP Explorer");
}

TEST_F(ExplorerStartTest, NoHostCases)
{
    // An empty line, a lone &R, malformed hand-overs and an empty pair of quotes all lead to the
    // same box, so the user gets the same explanation for each.
    for (const char *rest : {"", "&R", "&1A4", "&R&zz:1", "\"\""}) {
        ExplorerStart s = start(rest);
        EXPECT_EQ(s.box, ExplorerBox::NoHost) << rest;
        EXPECT_EQ(s.profile_path, "") << rest;
    }
}

TEST_F(ExplorerStartTest, HostArgumentGetsDefaults)
{
    ExplorerStart s = start("build.example.org");
    EXPECT_EQ(s.box, ExplorerBox::None);
    EXPECT_EQ(s.target_text, u"build.example.org");
    EXPECT_EQ(s.profile_path, "");
    // A bare host name brings no protocol or port, so the configuration must end up with SSH on
    // port 22.
    EXPECT_EQ(conf_get_int(conf.get(), CONF_Protocol), PROT_SSH);
    EXPECT_EQ(conf_get_int(conf.get(), CONF_PortNumber), 22);
}

TEST_F(ExplorerStartTest, ProfileArgumentsAndLoad)
{
    std::string ssh = profile("srv.vantu", "10.0.0.5", PROT_SSH, "ann");
    std::string telnet = profile("tel.vantu", "10.0.0.6", PROT_TELNET);
    // The rows show three rules. A name after -load without extension gets .vantu added, so "srv"
    // finds srv.vantu. A Telnet profile is refused but its path is still reported. A missing file
    // leaves the profile path empty and puts the completed name in the box argument.
    struct Case {
        std::string rest;
        ExplorerBox box;
        std::string profile_path;
        std::u16string target;
        std::string box_argument;
    } cases[] = {
        {ssh, ExplorerBox::None, ssh, u"ann@10.0.0.5", ""},
        {"\"" + ssh + "\"", ExplorerBox::None, ssh, u"ann@10.0.0.5", ""},
        {"-load " + ssh, ExplorerBox::None, ssh, u"ann@10.0.0.5", ""},
        {"-load " + path("srv"), ExplorerBox::None, ssh, u"ann@10.0.0.5", ""},
        {telnet, ExplorerBox::NotSsh, telnet, u"", ""},
        {"-load " + path("gone"), ExplorerBox::LoadFailed, "", u"", path("gone.vantu")},
        {"-load \"" + path("gone.vantu") + "\"", ExplorerBox::LoadFailed, "", u"", path("gone.vantu")},
    };
    for (const Case &c : cases) {
        conf.reset(conf_new());
        ExplorerStart s = start(c.rest);
        SCOPED_TRACE(c.rest);
        EXPECT_EQ(s.box, c.box);
        EXPECT_EQ(s.profile_path, c.profile_path);
        EXPECT_EQ(s.target_text, c.target);
        EXPECT_EQ(s.box_argument, c.box_argument);
    }
}

TEST_F(ExplorerStartTest, HandoverRestrictsFirstThenReads)
{
    ConfPtr sent(conf_new());
    // This host already contains an @, so the target text shows it as it stands and does not put
    // "bob@" in front, unlike the profile with user ann above.
    conf_set_str(sent.get(), CONF_HostName, "user@h@x");
    conf_set_int(sent.get(), CONF_Protocol, PROT_SSH);
    conf_set_str(sent.get(), CONF_UserName, "bob");
    StrbufPtr bytes(strbuf_new());
    conf_serialise(bytes.get(), sent.get());
    // Assigned with its length, because the serialised form can contain null bytes.
    handed_over.assign(bytes->s, bytes->len);

    ExplorerStart s = start("&R&1A4:" + std::to_string(handed_over.size()) +
                            " \"C:\\p\\srv.vantu\"");
    EXPECT_EQ(s.box, ExplorerBox::None);
    // The order matters: access is restricted before any handed-over data is read.
    EXPECT_EQ(events, (std::vector<std::string>{"restrict",
                                                "read 420:" + std::to_string(handed_over.size())}));
    EXPECT_EQ(s.profile_path, "C:\\p\\srv.vantu");
    EXPECT_EQ(s.target_text, u"user@h@x");

    conf.reset(conf_new());
    events.clear();
    // Without &R there is no restrict event, and a path that is not a .vantu file is dropped while
    // the hand-over itself is still read.
    s = start("&1A4:5 \"C:\\p\\srv.ini\"");
    EXPECT_EQ(s.profile_path, "");
    EXPECT_EQ(events, (std::vector<std::string>{"read 420:5"}));

    // With nothing to hand over the read hook returns false, which ends in the same box as a
    // missing host.
    handed_over.clear();
    conf.reset(conf_new());
    EXPECT_EQ(start("&1A4:5").box, ExplorerBox::NoHost);
}

}  // namespace

namespace {

TEST(ExplorerBoxes, MessagesWithTheirArgument)
{
    EXPECT_EQ(explorer_box_message(ExplorerBox::LoadFailed, "C:\\p\\x.vantu"),
              "Unable to read session profile file\nC:\\p\\x.vantu");
    // The percent sign in the path must come through unchanged, so the argument may not be treated
    // as a format string itself.
    EXPECT_EQ(explorer_box_message(ExplorerBox::FoldersNotSaved, "C:\\p\\100%.vantu"),
              "Could not save the last folders in the session profile\nC:\\p\\100%.vantu");
    // A text without a placeholder ignores its argument.
    EXPECT_EQ(explorer_box_message(ExplorerBox::NotSsh, "ignored"),
              "The SFTP Explorer only works with SSH sessions.");
}

}  // namespace

namespace {

// Titles and log lines are built in UTF-16, so the accented letter in the folder name must arrive
// unchanged.
TEST(ExplorerTexts, TitleAndLogLines)
{
    EXPECT_EQ(explorer_window_title(u"user@127.0.0.1"),
              u"user@127.0.0.1 - Vantu Larimon SFTP Explorer");
    EXPECT_EQ(explorer_format(EXPLORER_LOG_CONNECTING, u"a@h"), u"Connecting to a@h...");
    EXPECT_EQ(explorer_format(EXPLORER_LOG_LOCAL_GONE, u"C:\\caf\u00e9"),
              u"Last local folder C:\\caf\u00e9 does not exist; opening the home folder.");
}

}  // namespace
