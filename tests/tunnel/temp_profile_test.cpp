// The temporary profile copy and the "Recent Profiles" list saved and put back around it.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "settings/ini.h"
#include "tests/tunnel/tunnel_fixture.h"
#include "tunnel-manager/temp_profile.h"
#include "tunnel-manager/tunnel_text.h"

using namespace tunnel_test;

namespace {

// Complete lines with their CRLF, as the function under test inserts them unchanged, even into
// text that uses bare LF.
const std::string HOST = "HostName=10.0.0.5\r\n";
const std::string PORT = "PortNumber=2222\r\n";

// The new lines have to count as session keys, so they belong before the first header unless an
// old line there can be replaced in place. Old HostName and PortNumber lines disappear from the
// session keys, while keys of the same name in other sections stay.
TEST(TunnelTempProfileText, Table)
{
    struct Case {
        std::string in, port, out;
    };
    // In the fourth row the first HostName is replaced where it stands, the second is dropped and
    // the port goes in before the header. The sixth row gains a line end after "UserName=u", or
    // the host would join that line. The seventh has no port to write and keeps its PortNumber=22.
    const Case cases[] = {
        {"", PORT, HOST + PORT},
        {"", "", HOST},
        {"[Vantu Session]\r\nHostName=old\r\nPortNumber=22\r\nUserName=u\r\n", PORT,
         HOST + PORT + "[Vantu Session]\r\nUserName=u\r\n"},
        {"HostName=first\nUserName=u\n[Vantu Session]\nHostName=second\n", PORT,
         HOST + "UserName=u\n" + PORT + "[Vantu Session]\n"},
        {"UserName=u\n[Other]\nHostName=kept\n[vantu session]\n  hostname=x\nPortNumber=1", PORT,
         "UserName=u\n" + HOST + PORT + "[Other]\nHostName=kept\n[vantu session]\n"},
        {"UserName=u", "", "UserName=u\r\n" + HOST},
        {"[Vantu Session]\nPortNumber=22\n", "", HOST + "[Vantu Session]\nPortNumber=22\n"},
        {"[Vantu Session]\r\nHostName=h\r\n[Private Key]\r\nKey=ab\\cd\r\nHostName=not a session key\r\n",
         PORT,
         HOST + PORT + "[Vantu Session]\r\n[Private Key]\r\nKey=ab\\cd\r\nHostName=not a session key\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(temp_profile_text(c.in, HOST, c.port), c.out);
    }
}

// The temporary folder comes from TMPDIR here; the Windows tests cover the Win32 side.
#ifndef _WIN32
class TunnelTempProfile : public ScratchTest {
protected:
    char16_t out[1024];
    char16_t msg[1024];
    // Empty stands for "was not set", and TearDown then removes the variable instead of setting it
    // to nothing.
    std::string old_tmpdir;
    void SetUp() override
    {
        ScratchTest::SetUp();
        const char *t = std::getenv("TMPDIR");
        old_tmpdir = t ? t : "";
        std::filesystem::create_directories(dir / "tmp");
        // Points to a folder inside the scratch folder, so a test can check what was created or
        // left behind there.
        setenv("TMPDIR", (dir / "tmp").string().c_str(), 1);
    }
    void TearDown() override
    {
        if (old_tmpdir.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", old_tmpdir.c_str(), 1);
        ScratchTest::TearDown();
    }
    void set_recent(const std::vector<std::pair<std::string, std::string>> &pairs)
    {
        IniDocument *doc = ini_open(true);
        // Old entries have to go first, or a shorter list would keep the tail of a longer one.
        ini_clear_section(doc, RECENT_PROFILES_SECTION, true);
        for (auto &[k, v] : pairs)
            ini_set(doc, RECENT_PROFILES_SECTION, k.c_str(), v.c_str());
        ASSERT_TRUE(ini_save(doc));
        ini_close(doc);
    }
    std::vector<std::pair<std::string, std::string>> recent()
    {
        std::vector<std::pair<std::string, std::string>> pairs;
        // Opens the settings anew, so the comparison sees what was saved and not a document held
        // in memory.
        IniDocument *doc = ini_open(false);
        const char *k, *v;
        for (int i = 0; ini_enum_key(doc, RECENT_PROFILES_SECTION, i, &k, &v); i++)
            pairs.emplace_back(k, v);
        ini_close(doc);
        return pairs;
    }
};

TEST_F(TunnelTempProfile, WriteNameAndContent)
{
    write("p.vantu", fixture("private_key.vantu"));
    ASSERT_TRUE(temp_profile_write(path("p.vantu").c_str(), u"caf\u00e9", 2300, out, 1024, 2, msg, 1024))
        << u8(msg);
    std::filesystem::path written(u8(out));
    EXPECT_EQ(written.parent_path(), dir / "tmp");
    std::string name = written.filename().string();
    // The hop index 2 passed above appears as 3, because the file name counts hops from 1. What
    // follows the prefix is not fixed, so only the start and the extension are compared.
    std::string prefix = "vantulr-tunnel-" + std::to_string(getpid()) + "-3-";
    EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 6), ".vantu");
    // The é of the host is expected as the single byte E9, not as the two bytes it has in UTF-8.
    EXPECT_EQ(read_file(written), "HostName=caf\xE9\r\nPortNumber=2300\r\n[Vantu Session]\r\n"
                                  "[Private Key]\r\nK=v\r\n");
}

TEST_F(TunnelTempProfile, WriteFailures)
{
    std::u16string missing = path("none.vantu");
    EXPECT_FALSE(temp_profile_write(missing.c_str(), u"h", 0, out, 1024, 0, msg, 1024));
    // Error 2 is the system's code for a file that does not exist.
    EXPECT_EQ(u8(msg), "Cannot open session profile \"" + u8(missing) + "\" (error 2).");
    // After a failure the path has to be empty, so that the caller has no name of a copy that was
    // never made.
    EXPECT_EQ(out[0], 0);
    // One byte more than 16 MiB (16 * 1048576 = 16777216).
    write("big.vantu", std::string(16777217, 'x'));
    EXPECT_FALSE(temp_profile_write(path("big.vantu").c_str(), u"h", 0, out, 1024, 0, msg, 1024));
    EXPECT_EQ(u8(msg), "Bad profile \"" + u8(path("big.vantu")) + "\".");
    write("p.vantu", "");
    // Neither folder exists, so reading the profile works and creating the copy fails. Only the
    // start of the message is compared, as the rest of the name varies.
    setenv("TMPDIR", (dir / "no" / "such").string().c_str(), 1);
    EXPECT_FALSE(temp_profile_write(path("p.vantu").c_str(), u"h", 0, out, 1024, 0, msg, 1024));
    EXPECT_EQ(u8(msg).rfind("Cannot create \"" + (dir / "no" / "such" / "vantulr-tunnel-").string(), 0), 0u)
        << u8(msg);
    EXPECT_EQ(out[0], 0);
}

TEST_F(TunnelTempProfile, CleanupRestoresRecentProfiles)
{
    const std::vector<std::pair<std::string, std::string>> before = {
        {"Profile1", "C:\\a\\first.vantu"}, {"Profile2", "C:\\b\\caf\xC3\xA9.vantu"}};
    set_recent(before);
    write("p.vantu", "[Vantu Session]\r\nHostName=gw\r\n");
    ProfileCopy rt{};
    // The list has to be saved before the tool can add the copy, as it is the state that cleanup
    // puts back.
    recent_profiles_save(&rt);
    ASSERT_TRUE(temp_profile_write(path("p.vantu").c_str(), u"h", 0, rt.temp_profile, TEXT_LONG, 0, msg,
                                   1024));
    std::filesystem::path copy(u8(rt.temp_profile));
    ASSERT_TRUE(std::filesystem::exists(copy));
    // What the tool does: the copy becomes entry 1 (in another letter case here).
    std::string upper = u8(rt.temp_profile);
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The list now is the copy followed by exactly the saved entries, which is what the tool alone
    // would leave. The changed letter case checks that cleanup still recognises its own file.
    set_recent({{"Profile1", upper}, before[0], before[1]});
    temp_profile_cleanup(&rt);
    EXPECT_FALSE(std::filesystem::exists(copy));
    // Path and saved list are both reset, so nothing in the struct still refers to the deleted
    // copy.
    EXPECT_EQ(rt.temp_profile[0], 0);
    EXPECT_EQ(rt.saved_recent, nullptr);
    EXPECT_EQ(recent(), before);
}

TEST_F(TunnelTempProfile, CleanupLeavesAChangedListAlone)
{
    set_recent({{"Profile1", "C:\\a\\first.vantu"}});
    write("p.vantu", "[Vantu Session]\r\n");
    ProfileCopy rt{};
    recent_profiles_save(&rt);
    ASSERT_TRUE(temp_profile_write(path("p.vantu").c_str(), u"h", 0, rt.temp_profile, TEXT_LONG, 0, msg,
                                   1024));
    // The first entry is a profile that is neither the copy nor in the saved list, so something
    // else has changed the list meanwhile. Putting the old one back would lose that entry.
    const std::vector<std::pair<std::string, std::string>> changed = {
        {"Profile1", "C:\\other.vantu"}, {"Profile2", u8(rt.temp_profile)}};
    set_recent(changed);
    temp_profile_cleanup(&rt);
    EXPECT_EQ(recent(), changed);
    // The copy itself is deleted even though the list is left as it is.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
}

#endif

}  // namespace
