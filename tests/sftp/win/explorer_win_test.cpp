// The explorer's start-up and saves through the Win32 calls: a configuration handed over in a
// real file mapping, the profile rewrite against files other programs hold open or that are
// read-only, and the placement kept in vantulr.ini.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "settings/ini_value.h"
#include "sftp-explorer/explorer_persist.h"
#include "sftp-explorer/win_explorer_start.h"
#include "tests/settings/scratch.h"
#include "utils/backend_info.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/strbuf.h"
#include "windows/winsys.h"

namespace {

namespace fs = std::filesystem;

// Runs the explorer's start-up and its saving code against real handles, files and windows, with a
// fresh profile written for each fixture test. The first tests call single functions and compare
// the whole file or the stored placement text afterwards. The second half runs explorer_run from
// command line to exit code with fake window steps and a message box answerer. These append to the
// globals steps_seen and boxes, which ExplorerRunTest clears before each test, so order and
// wording can be compared as lists.
class ExplorerWinTest : public scratch::ScratchTest {
protected:
    std::string profile;
    // Compared byte for byte after the writes, so the line above the section and the CRLF endings
    // must survive a rewrite as well.
    const std::string saved = "HostName=h\r\n\r\n[SFTP Explorer]\r\nRemoteFolder=/old\r\n";

    void SetUp() override
    {
        scratch::ScratchTest::SetUp();
        profile = path("s.vantu");
        scratch::write_file(profile, saved);
    }

    // Replaces the one key RemoteFolder in the explorer's section. The result is also true when
    // the file already holds the value and nothing is written.
    bool write_remote(const char *value)
    {
        const char *keys[] = {EXPLORER_KEY_REMOTE_FOLDER};
        const char *values[] = {value};
        return profile_write_section(profile.c_str(), EXPLORER_SECTION, keys, values, 1);
    }

    // Opens the profile as another program would, with share limiting what later opens may do. The
    // caller checks for INVALID_HANDLE_VALUE and closes the handle. The path is widened byte by
    // byte, which suits ASCII paths.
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

    // INVALID_HANDLE_VALUE asks for memory backed by the paging file, not by a file on disk. The
    // mapping is made for exactly the serialised length, which also goes on the command line.
    HANDLE map = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                    static_cast<DWORD>(bytes->len), nullptr);
    ASSERT_NE(map, nullptr);
    void *view = MapViewOfFile(map, FILE_MAP_WRITE, 0, 0, bytes->len);
    ASSERT_NE(view, nullptr);
    std::memcpy(view, bytes->s, bytes->len);
    // Only the view goes away; the open handle keeps the contents alive for explorer_start.
    UnmapViewOfFile(view);

    char line[200];
    // The argument is &, the handle value, a colon and the byte count, then the quoted profile
    // path. The handle value can be used as it is because sender and receiver are the same process
    // here.
    std::snprintf(line, sizeof(line), "vantulr-sftp.exe &%p:%u \"%s\"", static_cast<void *>(map),
                  static_cast<unsigned>(bytes->len), profile.c_str());
    std::u16string wline(line, line + std::strlen(line));
    // A second, new configuration, so the user and host in target_text can only have come through
    // the mapping.
    ConfPtr conf(conf_new());
    ExplorerStart s = explorer_start(wline.c_str(), conf.get(), explorer_win_hooks);
    EXPECT_EQ(s.box, ExplorerBox::None);
    EXPECT_EQ(s.target_text, u"user@127.0.0.1");
    EXPECT_EQ(s.profile_path, profile);
    DWORD flags = 0;
    // The query fails on a handle that is no longer open. The start-up code closes the mapping
    // itself, so the test must not close it again.
    EXPECT_FALSE(GetHandleInformation(map, &flags)) << "the mapping handle is closed";
}

TEST_F(ExplorerWinTest, ProfileHeldOpenOrReadOnlyStaysIntact)
{
    struct Case {
        const char *what;
        // Neither case includes FILE_SHARE_DELETE, so Windows refuses to replace the file while
        // the handle is open. With FILE_SHARE_READ it can still be read, so there the write gets
        // further before it fails.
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
        // Must come before the file is read back: a handle opened with share 0 blocks every other
        // open, the test's own included.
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
    // The attribute is taken off again so that the test itself can write the file below.
    SetFileAttributesW(w.c_str(), FILE_ATTRIBUTE_NORMAL);
    // Compares two truths: the old bytes are there exactly when the write reported failure.
    EXPECT_EQ(scratch::read_file(profile) == saved, !moved);
    EXPECT_FALSE(fs::exists(profile + ".tmp"));
    // Puts both outcomes back to the same start, so the last write really has /old to change.
    scratch::write_file(profile, saved);

    EXPECT_TRUE(write_remote("/new"));
    EXPECT_EQ(scratch::read_file(profile),
              "HostName=h\r\n\r\n[SFTP Explorer]\r\nRemoteFolder=/new\r\n");
}

TEST_F(ExplorerWinTest, PlacementFromTheSettingsFile)
{
    WINDOWPLACEMENT wp{};
    // Nothing is stored yet, and a missing value must be reported as a failure.
    EXPECT_FALSE(explorer_placement_load(SW_SHOWNORMAL, &wp));

    // Eleven 32-bit values make 44 bytes, the length in the first field. The stored state is
    // minimised on purpose, to show below that it is not taken over.
    ExplorerPlacement stored{44, 0, SW_SHOWMINIMIZED, -1, -1, -1, -1, 50, 60, 1230, 820};
    std::string text = explorer_placement_text(stored);
    ASSERT_TRUE(ini_set_value(EXPLORER_SECTION, EXPLORER_KEY_PLACEMENT, text.c_str()));
    char *back = ini_get_value(EXPLORER_SECTION, EXPLORER_KEY_PLACEMENT);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back, text);
    // The returned string belongs to the caller and is released with free.
    std::free(back);

    ASSERT_TRUE(explorer_placement_load(SW_SHOWNORMAL, &wp));
    EXPECT_EQ(wp.length, sizeof(wp));
    // The show command comes from the argument and only the rectangle from the stored text, so a
    // window closed while minimised does not open minimised.
    EXPECT_EQ(wp.showCmd, static_cast<UINT>(SW_SHOWNORMAL));
    EXPECT_EQ(wp.rcNormalPosition.left, 50);
    EXPECT_EQ(wp.rcNormalPosition.bottom, 820);
    ASSERT_TRUE(explorer_placement_load(SW_SHOWMAXIMIZED, &wp));
    EXPECT_EQ(wp.showCmd, static_cast<UINT>(SW_SHOWMAXIMIZED));

    // The valid text has 88 digits. The bad ones are one byte short with 86, one byte too long
    // with 90, and of the right length but starting with letters that are not hex.
    for (const std::string &bad : {text.substr(0, 86), text + "00", "ZZ" + text.substr(2)}) {
        ASSERT_TRUE(ini_set_value(EXPLORER_SECTION, EXPLORER_KEY_PLACEMENT, bad.c_str()));
        EXPECT_FALSE(explorer_placement_load(SW_SHOWNORMAL, &wp)) << bad;
    }
}

TEST_F(ExplorerWinTest, PlacementSavedFromAWindow)
{
    // A message-only window is never shown, yet it has a placement that can be read.
    HWND w = CreateWindowExW(0, L"STATIC", L"", WS_OVERLAPPEDWINDOW, 30, 40, 300, 200,
                             HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    WINDOWPLACEMENT wp{};
    wp.length = sizeof(wp);
    // Read before the window is destroyed, as the reference for the saved text.
    ASSERT_TRUE(GetWindowPlacement(w, &wp));
    ASSERT_TRUE(explorer_placement_save(w));
    DestroyWindow(w);
    char *text = ini_get_value(EXPLORER_SECTION, EXPLORER_KEY_PLACEMENT);
    ASSERT_NE(text, nullptr);
    std::string t = text;
    std::free(text);
    EXPECT_EQ(t.size(), 88u);
    // The first field is the length 44, hex 2C, written with its lowest byte first: 2C 00 00 00.
    EXPECT_EQ(t.substr(0, 8), "2C000000");
    EXPECT_EQ(t.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    ExplorerPlacement p{};
    ASSERT_TRUE(explorer_placement_parse(t.c_str(), &p));
    EXPECT_EQ(p.left, wp.rcNormalPosition.left);
    EXPECT_EQ(p.bottom, wp.rcNormalPosition.bottom);
}

// Uses the real system, not the scratch folder: it needs a C: drive and a home folder that exists.
TEST(ExplorerWin, HomeAndFolders)
{
    std::u16string home = explorer_home_folder();
    EXPECT_FALSE(home.empty());
    EXPECT_TRUE(explorer_is_folder(home));
    EXPECT_TRUE(explorer_is_folder(u"C:\\"));
    EXPECT_FALSE(explorer_is_folder(u"C:\\no such folder here"));
}

}  // namespace

namespace {

// Global because the fake steps are free functions without an object to write to.
std::vector<std::string> steps_seen;
// Set to false, it makes step_worker report that the network thread did not start.
bool worker_starts = true;
HWND fake_window;

// Keeps the low byte of each unit, so it is right for ASCII text only.
std::string narrow_text(const std::u16string &s)
{
    return std::string(s.begin(), s.end());
}

// Creates a real window, so the handle passed to the later steps is valid; step_loop destroys it.
HWND step_create(const ExplorerStart &start)
{
    steps_seen.push_back("create " + narrow_text(start.target_text));
    fake_window = CreateWindowExW(0, L"STATIC", L"", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                                  HWND_MESSAGE,
                                  nullptr, nullptr, nullptr);
    return fake_window;
}
void step_layout(HWND)
{
    steps_seen.push_back("layout");
}
void step_open(HWND, const ExplorerFolders &f)
{
    steps_seen.push_back("open " + narrow_text(f.local) + " remote " + f.remote);
}
void step_log(HWND, const std::u16string &line)
{
    steps_seen.push_back("log " + narrow_text(line));
}
void step_status(HWND)
{
    steps_seen.push_back("status");
}
// Records the host name from the configuration it is given, which shows that the loaded settings
// reach the worker.
bool step_worker(Conf *conf, HWND)
{
    steps_seen.push_back(std::string("worker ") + conf_get_str(conf, CONF_HostName));
    return worker_starts;
}
// Returns at once where a real loop would run until the window closes, so explorer_run goes on to
// its clean-up.
void step_loop(HWND window)
{
    steps_seen.push_back("loop");
    DestroyWindow(window);
}
void step_cleanup()
{
    steps_seen.push_back("cleanup");
}

// The functions are matched by position, so their order must follow the fields of
// ExplorerWindowSteps.
const ExplorerWindowSteps fake_steps{step_create, step_layout, step_open,  step_log,
                                     step_status, step_worker, step_loop, step_cleanup};

std::vector<std::string> boxes;

// Stands in for the user and presses OK. Each box is kept as text, caption and icon number joined
// by bars; the other style bits are masked out.
int answer_box(const wchar_t *text, const wchar_t *caption, unsigned style)
{
    std::wstring t(text), c(caption);
    boxes.push_back(std::string(t.begin(), t.end()) + "|" + std::string(c.begin(), c.end()) + "|" +
                    std::to_string(style & MB_ICONMASK));
    return IDOK;
}

class ExplorerRunTest : public ExplorerWinTest {
protected:
    void SetUp() override
    {
        ExplorerWinTest::SetUp();
        steps_seen.clear();
        boxes.clear();
        worker_starts = true;
        message_box_set_answerer(answer_box);
    }
    void TearDown() override
    {
        // The answerer is global too; left in place, it would swallow the boxes of later tests.
        message_box_set_answerer(nullptr);
        ExplorerWinTest::TearDown();
    }
    // Puts the program name in front, as on a real command line, and uses a new configuration for
    // each call, so one run leaves no settings to the next.
    int run(const std::string &rest)
    {
        std::string line = "vantulr-sftp.exe " + rest;
        std::u16string w(line.begin(), line.end());
        ConfPtr conf(conf_new());
        return explorer_run(w.c_str(), SW_SHOWNORMAL, conf.get(), fake_steps);
    }
};

TEST_F(ExplorerRunTest, BoxesEndTheStartWithTheirExitCode)
{
    const std::string caption = "Vantu Larimon SFTP Explorer";
    const std::string info = std::to_string(MB_ICONINFORMATION), error = std::to_string(MB_ICONERROR);
    EXPECT_EQ(run(""), 1);
    // The name is given without an extension, and the box must show it with .vantu added.
    EXPECT_EQ(run("-load " + path("missing")), 1);
    worker_starts = false;
    EXPECT_EQ(run("host.example"), 1);
    // One list for all three runs: it also proves that each failed start showed one box and no
    // more.
    EXPECT_EQ(boxes, (std::vector<std::string>{
                         std::string(explorer_box_text(ExplorerBox::NoHost).text) + "|" + caption + "|" + info,
                         "Unable to read session profile file\n" + path("missing.vantu") + "|" + caption + "|" + error,
                         "Unable to start the network thread.|" + caption + "|" + error,
                     }));
}

TEST_F(ExplorerRunTest, StartOrderWithTheSavedFolders)
{
    // The profile holds the local folder with two backslashes, and the log line expects one: the
    // value is unescaped on reading.
    scratch::write_file(profile, "HostName=10.1.2.3\r\nUserName=ann\r\nProtocol=ssh\r\n\r\n"
                                 "[SFTP Explorer]\r\nLocalFolder=C:\\\\gone away\r\nRemoteFolder=/srv\r\n");
    EXPECT_EQ(run(profile), 0);
    std::string home = narrow_text(explorer_home_folder());
    // Both folders are settled and opened before the worker starts, and the missing local folder
    // gives a log line and the home folder, not a box.
    EXPECT_EQ(steps_seen, (std::vector<std::string>{
                              "create ann@10.1.2.3",
                              "layout",
                              "log Last local folder C:\\gone away does not exist; opening the home folder.",
                              "open " + home + " remote /srv",
                              "log Connecting to ann@10.1.2.3...",
                              "status",
                              "worker 10.1.2.3",
                              "loop",
                              "cleanup",
                          }));
    EXPECT_TRUE(boxes.empty());
}

}  // namespace
