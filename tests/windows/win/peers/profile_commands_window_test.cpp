// vantulr.exe and the local commands of a session profile: a profile from outside the profile
// tree asks before its local proxy command runs, one from the tree does not.
#include <gtest/gtest.h>

#include <string>

#include "settings/ini.h"
#include "settings/session_tree.h"
#include "settings/settings_conf.h"
#include "settings/storage.h"
#include "tests/windows/win/peers/window_driver.h"
#include "utils/conf.h"
#include "utils/memory.h"

using namespace windrv;

namespace {

const char ALERT[] = "Vantu Larimon Security Alert";

// A private copy of the program, so that its vantulr.ini (and so its profile tree) is this
// test's own; the storage layer of this process writes the same file.
struct PrivateProgram {
    std::string dir, exe, marker;
    explicit PrivateProgram(const std::string &name)
    {
        dir = scratch_dir() + "\\" + name;
        CreateDirectoryA(dir.c_str(), nullptr);
        exe = dir + "\\vantulr.exe";
        marker = dir + "\\proxy-ran";
        DeleteFileA(marker.c_str());
        DeleteFileA((dir + "\\vantulr.ini").c_str());
        CopyFileA(program_path().c_str(), exe.c_str(), FALSE);
        std::wstring w = widen(dir + "\\");
        ini_set_program_dir(w.c_str());
    }
    ~PrivateProgram() { ini_set_program_dir(nullptr); }

    // The proxy command: it leaves the marker file (backslashes doubled for the template).
    std::string command() const
    {
        std::string escaped;
        for (char c : marker)
            escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
        return "cmd /c echo ran> \"" + escaped + "\"";
    }
    // A raw session through the local proxy command.
    std::string profile(const std::string &name)
    {
        Conf *conf = conf_new();
        load_open_settings(nullptr, conf);
        conf_set_int(conf, CONF_Protocol, 0);
        conf_set_str(conf, CONF_HostName, "remote.example");
        conf_set_int(conf, CONF_PortNumber, 23);
        conf_set_int(conf, CONF_ProxyMethod, 5);
        conf_set_str(conf, CONF_ProxyTelnetCommand, command().c_str());
        conf_set_int(conf, CONF_CloseOnExit, 0);
        std::string path = dir + "\\" + name + ".vantu";
        char *err = save_settings(path.c_str(), conf);
        EXPECT_EQ(err, nullptr) << err;
        mem_free(err);
        conf_destroy(conf);
        return path;
    }
    bool proxy_ran(DWORD timeout_ms)
    {
        for (DWORD t = 0;; t += 100) {
            if (GetFileAttributesA(marker.c_str()) != INVALID_FILE_ATTRIBUTES)
                return true;
            if (t >= timeout_ms)
                return false;
            Sleep(100);
        }
    }
};

struct Answer {
    const char *what;
    int button;
    bool runs;
};

// A downloaded profile: saved outside the tree and not on the recent list.
TEST(ProfileCommands, OutsideTheTreeTheProxyCommandWaitsForYes)
{
    for (Answer a : {Answer{"No", IDNO, false}, Answer{"Yes", IDYES, true}}) {
        SCOPED_TRACE(a.what);
        PrivateProgram pp(std::string("outside-") + a.what);
        std::string path = pp.profile("downloaded");
        remove_recent_profile(path.c_str());
        Program p;
        ASSERT_TRUE(p.start("-load \"" + path + "\"", "", pp.exe));
        Box box = p.box(ALERT);
        ASSERT_NE(box.hwnd, nullptr) << p.windows_summary();
        EXPECT_NE(box.text.find(path), std::string::npos) << box.text;
        EXPECT_NE(box.text.find("As the proxy: " + pp.command()), std::string::npos) << box.text;
        EXPECT_FALSE(pp.proxy_ran(0));
        press(box, a.button);
        if (a.runs) {
            EXPECT_TRUE(pp.proxy_ran(20000)) << p.windows_summary();
        } else {
            EXPECT_EQ(p.wait_exit(), 0);
            EXPECT_FALSE(pp.proxy_ran(0));
            EXPECT_EQ(p.window(0), nullptr);
        }
    }
}

TEST(ProfileCommands, FromTheTreeTheProxyCommandRunsUnasked)
{
    PrivateProgram pp("tree");
    std::string path = pp.profile("saved");
    SessionTree *tree = sesstree_load();
    sesstree_add_profile(tree, 0, path.c_str());
    char *err = sesstree_save(tree);
    EXPECT_EQ(err, nullptr) << err;
    mem_free(err);
    sesstree_free(tree);
    Program p;
    ASSERT_TRUE(p.start("-load \"" + path + "\"", "", pp.exe));
    EXPECT_TRUE(pp.proxy_ran(20000)) << p.windows_summary();
    EXPECT_EQ(p.box(ALERT, 0).hwnd, nullptr);
}

}  // namespace
