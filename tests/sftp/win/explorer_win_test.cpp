// The explorer's start-up and saves through the Win32 calls: a configuration handed over in a
// real file mapping, the profile rewrite against files other programs hold open or that are
// read-only, and the placement kept in vantulr.ini.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "settings/ini_value.h"
#include "sftp-explorer/explorer_persist.h"
#include "sftp-explorer/win_explorer_start.h"
#include "tests/settings/scratch.h"
#include "utils/backend_info.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/strbuf.h"

namespace {

namespace fs = std::filesystem;

class ExplorerWinTest : public scratch::ScratchTest {
protected:
    std::string profile;
    const std::string saved = "HostName=h\r\n\r\n[SFTP Explorer]\r\nRemoteFolder=/old\r\n";

    void SetUp() override
    {
        scratch::ScratchTest::SetUp();
        profile = path("s.vantu");
        scratch::write_file(profile, saved);
    }

    bool write_remote(const char *value)
    {
        const char *keys[] = {EXPLORER_KEY_REMOTE_FOLDER};
        const char *values[] = {value};
        return profile_write_section(profile.c_str(), EXPLORER_SECTION, keys, values, 1);
    }

    HANDLE hold(DWORD share)
    {
        std::wstring w(profile.begin(), profile.end());
        return CreateFileW(w.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }
};

TEST_F(ExplorerWinTest, HandoverThroughAMapping)
{
    ConfPtr sent(conf_new());
    conf_set_str(sent.get(), CONF_HostName, "127.0.0.1");
    conf_set_str(sent.get(), CONF_UserName, "user");
    conf_set_int(sent.get(), CONF_Protocol, PROT_SSH);
    StrbufPtr bytes(strbuf_new());
    conf_serialise(bytes.get(), sent.get());

    HANDLE map = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                    static_cast<DWORD>(bytes->len), nullptr);
    ASSERT_NE(map, nullptr);
    void *view = MapViewOfFile(map, FILE_MAP_WRITE, 0, 0, bytes->len);
    ASSERT_NE(view, nullptr);
    std::memcpy(view, bytes->s, bytes->len);
    UnmapViewOfFile(view);

    char line[200];
    std::snprintf(line, sizeof(line), "vantulr-sftp.exe &%p:%u \"%s\"", static_cast<void *>(map),
                  static_cast<unsigned>(bytes->len), profile.c_str());
    std::u16string wline(line, line + std::strlen(line));
    ConfPtr conf(conf_new());
    ExplorerStart s = explorer_start(wline.c_str(), conf.get(), explorer_win_hooks);
    EXPECT_EQ(s.box, ExplorerBox::None);
    EXPECT_EQ(s.target_text, u"user@127.0.0.1");
    EXPECT_EQ(s.profile_path, profile);
    DWORD flags = 0;
    EXPECT_FALSE(GetHandleInformation(map, &flags)) << "the mapping handle is closed";
}

TEST_F(ExplorerWinTest, ProfileHeldOpenOrReadOnlyStaysIntact)
{
    struct Case {
        const char *what;
        DWORD share;
    } cases[] = {
        {"held open without sharing", 0},
        {"held open for reading only", FILE_SHARE_READ},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE h = hold(c.share);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_FALSE(write_remote("/new"));
        CloseHandle(h);
        EXPECT_EQ(scratch::read_file(profile), saved);
        EXPECT_FALSE(fs::exists(profile + ".tmp"));
    }

    std::wstring w(profile.begin(), profile.end());
    ASSERT_TRUE(SetFileAttributesW(w.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(write_remote("/old")) << "nothing to write";
    // Windows refuses to replace a read-only file; Wine replaces it. Either way the result
    // tells which bytes the file holds, and no temporary file remains.
    bool moved = write_remote("/new");
    SetFileAttributesW(w.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(scratch::read_file(profile) == saved, !moved);
    EXPECT_FALSE(fs::exists(profile + ".tmp"));
    scratch::write_file(profile, saved);

    EXPECT_TRUE(write_remote("/new"));
    EXPECT_EQ(scratch::read_file(profile),
              "HostName=h\r\n\r\n[SFTP Explorer]\r\nRemoteFolder=/new\r\n");
}

TEST_F(ExplorerWinTest, PlacementFromTheSettingsFile)
{
    WINDOWPLACEMENT wp{};
    EXPECT_FALSE(explorer_placement_load(SW_SHOWNORMAL, &wp));

    ExplorerPlacement stored{44, 0, SW_SHOWMINIMIZED, -1, -1, -1, -1, 50, 60, 1230, 820};
    std::string text = explorer_placement_text(stored);
    ASSERT_TRUE(ini_set_value(EXPLORER_SECTION, EXPLORER_KEY_PLACEMENT, text.c_str()));
    char *back = ini_get_value(EXPLORER_SECTION, EXPLORER_KEY_PLACEMENT);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back, text);
    std::free(back);

    ASSERT_TRUE(explorer_placement_load(SW_SHOWNORMAL, &wp));
    EXPECT_EQ(wp.length, sizeof(wp));
    EXPECT_EQ(wp.showCmd, static_cast<UINT>(SW_SHOWNORMAL));
    EXPECT_EQ(wp.rcNormalPosition.left, 50);
    EXPECT_EQ(wp.rcNormalPosition.bottom, 820);
    ASSERT_TRUE(explorer_placement_load(SW_SHOWMAXIMIZED, &wp));
    EXPECT_EQ(wp.showCmd, static_cast<UINT>(SW_SHOWMAXIMIZED));

    for (const std::string &bad : {text.substr(0, 86), text + "00", "ZZ" + text.substr(2)}) {
        ASSERT_TRUE(ini_set_value(EXPLORER_SECTION, EXPLORER_KEY_PLACEMENT, bad.c_str()));
        EXPECT_FALSE(explorer_placement_load(SW_SHOWNORMAL, &wp)) << bad;
    }
}

TEST(ExplorerWin, HomeAndFolders)
{
    std::u16string home = explorer_home_folder();
    EXPECT_FALSE(home.empty());
    EXPECT_TRUE(explorer_is_folder(home));
    EXPECT_TRUE(explorer_is_folder(u"C:\\"));
    EXPECT_FALSE(explorer_is_folder(u"C:\\no such folder here"));
}

}  // namespace
