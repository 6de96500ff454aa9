// The explorer's saved state: one value read from a profile, the rewrite of its section, the
// window placement text and rules, and the first folders and the folders saved on close.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "sftp-explorer/explorer_persist.h"
#include "sftp-explorer/explorer_start.h"
#include "tests/settings/scratch.h"
#include "utils/memory.h"

namespace {

namespace fs = std::filesystem;

class ExplorerPersistTest : public scratch::ScratchTest {
protected:
    std::string profile;

    void SetUp() override
    {
        scratch::ScratchTest::SetUp();
        profile = path("s.vantu");
    }

    std::string read(const char *section, const char *key)
    {
        char *v = profile_read_value(profile.c_str(), section, key);
        std::string s = v ? v : "(none)";
        mem_free(v);
        return s;
    }

    bool write(std::initializer_list<const char *> keys, std::initializer_list<const char *> values)
    {
        return profile_write_section(profile.c_str(), EXPLORER_SECTION, keys.begin(), values.begin(),
                                     static_cast<int>(keys.size()));
    }

    std::string text() { return scratch::read_file(profile); }
    bool tmp_left() { return fs::exists(profile + ".tmp"); }
};

TEST_F(ExplorerPersistTest, ReadValueTable)
{
    scratch::write_file(profile,
                        "RemoteFolder=/top\r\n"
                        "[Other]\r\nRemoteFolder=/other\r\n"
                        "[sftp explorer]\r\n"
                        "  \tLocalFolder \t= C:\\a\\nb\r\n"
                        ";RemoteFolder=/comment\r\n"
                        "#RemoteFolder=/hash\r\n"
                        "=empty key\r\n"
                        "  = also empty\r\n"
                        "no equals sign\r\n"
                        "RemoteFolder=/first\n"
                        "remotefolder=/lower\r\n"
                        "[SFTP Explorer] trailing\r\n"
                        "RemoteFolder=/second=x\r\n"
                        "Multi=a\\\\b\\r\\nc\\x\r\n"
                        "Empty=\r\n");
    struct Case {
        const char *section, *key, *value;
    } cases[] = {
        {EXPLORER_SECTION, "LocalFolder", " C:\\a\nb"},
        {EXPLORER_SECTION, "RemoteFolder", "/second=x"},
        {EXPLORER_SECTION, "remotefolder", "/lower"},
        {EXPLORER_SECTION, "Multi", "a\\b\r\nc\\x"},
        {EXPLORER_SECTION, "Empty", ""},
        {EXPLORER_SECTION, "Missing", "(none)"},
        {EXPLORER_SECTION, "", "(none)"},
        {"Other", "RemoteFolder", "/other"},
        {"Nowhere", "RemoteFolder", "(none)"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(read(c.section, c.key), c.value) << c.section << "/" << c.key;
    profile = path("missing.vantu");
    EXPECT_EQ(read(EXPLORER_SECTION, "LocalFolder"), "(none)");
}

TEST_F(ExplorerPersistTest, RewriteTable)
{
    const std::string head = "; header\r\nHostName=h\r\n";
    struct Case {
        const char *what;
        std::string before;
        std::vector<const char *> keys, values;
        std::string after;
    } cases[] = {
        {"new section after the others",
         head + "\r\n[Keep]\r\n x = 1 \r\n",
         {"RemoteFolder", "LocalFolder"}, {"/r", "C:\\l"},
         head + "\r\n[Keep]\r\n x = 1 \r\n\r\n[SFTP Explorer]\r\nLocalFolder=C:\\\\l\r\nRemoteFolder=/r\r\n"},
        {"last section keeps one empty line before it",
         head + "\r\n\r\n\r\n[SFTP Explorer]\r\nLocalFolder=C:\\\\old\r\n",
         {"LocalFolder"}, {"C:\\new"},
         head + "\r\n[SFTP Explorer]\r\nLocalFolder=C:\\\\new\r\n"},
        {"middle section moves to the end; a key not passed keeps its value",
         head + "[SFTP Explorer]\r\nRemoteFolder=/old\r\nZ=z\r\n[After]\r\n;c\r\n\r\n",
         {"LocalFolder"}, {"D:\\"},
         head + "[After]\r\n;c\r\n\r\n[SFTP Explorer]\r\nLocalFolder=D:\\\\\r\nRemoteFolder=/old\r\nZ=z\r\n"},
        {"null removes; an emptied section goes",
         head + "\r\n[SFTP Explorer]\r\nRemoteFolder=/old\r\n",
         {"RemoteFolder"}, {nullptr},
         head},
        {"two headers merge, later pair wins",
         "[sftp explorer]\r\nA=1\r\n[X]\r\ny=2\r\n[SFTP Explorer]\r\nA=3\r\nB=4\r\n",
         {"C"}, {"line\nbreak"},
         "[X]\r\ny=2\r\n\r\n[SFTP Explorer]\r\nA=3\r\nB=4\r\nC=line\\nbreak\r\n"},
        {"LF lines get CR LF",
         "[A]\na=1\n",
         {"RemoteFolder"}, {"/"},
         "[A]\r\na=1\r\n\r\n[SFTP Explorer]\r\nRemoteFolder=/\r\n"},
        {"empty file",
         "",
         {"RemoteFolder"}, {"/x"},
         "\r\n[SFTP Explorer]\r\nRemoteFolder=/x\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        scratch::write_file(profile, c.before);
        EXPECT_TRUE(profile_write_section(profile.c_str(), EXPLORER_SECTION, c.keys.data(),
                                          c.values.data(), static_cast<int>(c.keys.size())));
        EXPECT_EQ(text(), c.after);
        EXPECT_FALSE(tmp_left());
    }
}

TEST_F(ExplorerPersistTest, UnchangedTextIsNotWritten)
{
    const std::string saved = "HostName=h\r\n\r\n[SFTP Explorer]\r\nLocalFolder=C:\\\\x\r\nRemoteFolder=/r\r\n";
    scratch::write_file(profile, saved);
    auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(profile, old_time);
    old_time = fs::last_write_time(profile);  // as the file system keeps it
    EXPECT_TRUE(write({"RemoteFolder", "LocalFolder"}, {"/r", "C:\\x"}));
    EXPECT_TRUE(write({"Absent"}, {nullptr}));
    EXPECT_EQ(fs::last_write_time(profile), old_time);
    EXPECT_EQ(text(), saved);
    EXPECT_FALSE(tmp_left());
}

TEST_F(ExplorerPersistTest, WritesATemporaryFileThenMovesIt)
{
    scratch::write_file(profile, "HostName=h\r\n");
    // A second name of the old file keeps the old bytes only when the new text went to
    // another file that replaced the name.
    std::error_code ec;
    fs::create_hard_link(profile, path("link.vantu"), ec);
    if (ec)
        GTEST_SKIP() << "no hard links here: " << ec.message();
    EXPECT_TRUE(write({"RemoteFolder"}, {"/r"}));
    EXPECT_EQ(text(), "HostName=h\r\n\r\n[SFTP Explorer]\r\nRemoteFolder=/r\r\n");
    EXPECT_EQ(scratch::read_file(path("link.vantu")), "HostName=h\r\n");
    EXPECT_FALSE(tmp_left());
}

TEST_F(ExplorerPersistTest, FailuresLeaveTheFileAlone)
{
    EXPECT_FALSE(write({"RemoteFolder"}, {"/r"}));
    EXPECT_FALSE(fs::exists(profile));
    EXPECT_FALSE(tmp_left());

    // The temporary file cannot be made: a folder holds its name.
    const std::string saved = "HostName=h\r\n";
    scratch::write_file(profile, saved);
    fs::create_directories(profile + ".tmp/inside");
    EXPECT_FALSE(write({"RemoteFolder"}, {"/r"}));
    EXPECT_EQ(text(), saved);
}

TEST(ExplorerPlacement, TextRoundTripAndRejects)
{
    ExplorerPlacement p{44, 2, 3, -1, -1, -32000, -32000, 10, 20, 1190, 780};
    std::string t = explorer_placement_text(p);
    EXPECT_EQ(t, "2C000000" "02000000" "03000000" "FFFFFFFF" "FFFFFFFF" "0083FFFF" "0083FFFF"
                 "0A000000" "14000000" "A6040000" "0C030000");
    ExplorerPlacement q{};
    ASSERT_TRUE(explorer_placement_parse(t.c_str(), &q));
    EXPECT_EQ(explorer_placement_text(q), t);
    EXPECT_EQ(q.left, 10);
    EXPECT_EQ(q.max_x, -32000);
    std::string lower = t;
    for (char &c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(explorer_placement_parse(lower.c_str(), &q));

    std::string bad_pair = t;
    bad_pair[41] = 'G';
    std::string bad_length = t;
    bad_length[1] = 'B';  // 0x2B
    for (const std::string &s : {t.substr(0, 86), t + "00", bad_pair, bad_length, std::string(),
                                  std::string(88, ' '), t.substr(0, 87) + "-"}) {
        q = ExplorerPlacement{};
        EXPECT_FALSE(explorer_placement_parse(s.c_str(), &q)) << s;
        EXPECT_EQ(q.length, 0u);
    }
    EXPECT_FALSE(explorer_placement_parse(nullptr, &q));
}

TEST(ExplorerPlacement, ShowCommandRules)
{
    struct Case {
        uint32_t stored, process, shown;
    } cases[] = {
        {2, 1, 1}, {3, 1, 3}, {1, 1, 1}, {2, 10, 1}, {3, 10, 3},
        {1, 7, 7}, {3, 2, 2}, {2, 3, 3}, {1, 0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(explorer_placement_show(c.stored, c.process), c.shown) << c.stored << "," << c.process;
}

bool only_c_temp(const std::u16string &path)
{
    return path == u"C:\\temp";
}

TEST_F(ExplorerPersistTest, InitialFoldersAndSave)
{
    struct Case {
        std::string file;
        std::u16string local, gone;
        std::string remote;
    } cases[] = {
        {"[SFTP Explorer]\r\nLocalFolder=C:\\\\temp\r\nRemoteFolder=/srv/x\r\n", u"C:\\temp", u"", "/srv/x"},
        {"[SFTP Explorer]\r\nLocalFolder=C:\\\\caf\xc3\xa9\r\n", u"H:\\home", u"C:\\caf\u00e9", ""},
        {"[SFTP Explorer]\r\nLocalFolder=\r\nRemoteFolder=/\r\n", u"H:\\home", u"", "/"},
        {"HostName=x\r\n", u"H:\\home", u"", ""},
    };
    for (const Case &c : cases) {
        scratch::write_file(profile, c.file);
        ExplorerFolders f = explorer_initial_folders(profile, u"H:\\home", only_c_temp);
        EXPECT_EQ(f.local, c.local) << c.file;
        EXPECT_EQ(f.local_gone, c.gone) << c.file;
        EXPECT_EQ(f.remote, c.remote) << c.file;
    }
    ExplorerFolders none = explorer_initial_folders("", u"H:\\home", only_c_temp);
    EXPECT_EQ(none.local, u"H:\\home");

    scratch::write_file(profile, "[SFTP Explorer]\r\nLocalFolder=C:\\\\old\r\nRemoteFolder=/old\r\n");
    EXPECT_TRUE(explorer_save_folders(profile, u"", "/new"));
    EXPECT_EQ(text(), "\r\n[SFTP Explorer]\r\nLocalFolder=C:\\\\old\r\nRemoteFolder=/new\r\n");
    EXPECT_TRUE(explorer_save_folders(profile, u"D:\\caf\u00e9", ""));
    EXPECT_EQ(read(EXPLORER_SECTION, "LocalFolder"), "D:\\caf\xc3\xa9");
    EXPECT_TRUE(explorer_save_folders("", u"D:\\x", "/x"));
    profile = path("gone.vantu");
    EXPECT_FALSE(explorer_save_folders(profile, u"D:\\x", ""));
    EXPECT_TRUE(explorer_save_folders(profile, u"", ""));
}

}  // namespace
