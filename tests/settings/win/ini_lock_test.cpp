// Concurrent writers in separate processes, a reader that shares nothing, and the protected
// proxy password: things only the Win32 build can show.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../../settings/scratch.h"
#include "settings/ini.h"
#include "settings/settings.h"
#include "settings/settings_conf.h"
#include "settings/storage.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/str.h"

namespace {

using scratch::read_file;
using scratch::write_file;

// Parent and children run the same executable, so both sides agree on these counts: 8 writers with
// 50 keys each make 400 keys.
constexpr int WRITERS = 8;
constexpr int KEYS_EACH = 50;

// Run only as a child process of the test below (disabled in ordinary runs): adds KEYS_EACH
// keys, each under the lock.
TEST(IniLockChild, DISABLED_AddKeys)
{
    // The directory and the writer's number arrive through the environment, set by the parent just
    // before it starts the child.
    const char *dir = std::getenv("VT_LOCK_CHILD_DIR");
    const char *id = std::getenv("VT_LOCK_CHILD_ID");
    ASSERT_TRUE(dir && id) << "run by IniLock.EightProcessesLoseNoKeys";
    std::wstring w(dir, dir + std::strlen(dir));
    ini_set_program_dir(w.c_str());
    for (int j = 0; j < KEYS_EACH; j++) {
        // Each key gets its own open, save and close, so the lock changes hands many times and the
        // writers interleave. One open around the whole loop would hardly test that.
        IniDocument *doc = ini_open(true);
        // The lock has to be held from before the read until after the save. Otherwise two writers
        // could read the same state, and the later save would drop the key of the earlier one.
        ASSERT_NE(doc->lock, INI_NO_LOCK);
        std::string key = "w" + std::string(id) + "k" + std::to_string(j);
        ini_set(doc, "Lock Test", key.c_str(), "1");
        ASSERT_TRUE(ini_save(doc)) << ini_last_error();
        ini_close(doc);
    }
    ini_set_program_dir(nullptr);
}

class IniLock : public scratch::ScratchTest {};

TEST_F(IniLock, EightProcessesLoseNoKeys)
{
    wchar_t exe[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, exe, MAX_PATH), 0u);
    std::string d = dir.string() + "\\";
    SetEnvironmentVariableA("VT_LOCK_CHILD_DIR", d.c_str());
    std::vector<PROCESS_INFORMATION> procs;
    for (int i = 0; i < WRITERS; i++) {
        // A child receives a copy of the environment when it is created, so the number can be
        // changed for the next one while earlier children still run.
        SetEnvironmentVariableA("VT_LOCK_CHILD_ID", std::to_string(i).c_str());
        // The path is quoted because it may contain spaces. The string is not const because
        // CreateProcessW may write to the command-line buffer.
        std::wstring cmd = L"\"" + std::wstring(exe) +
                           L"\" --gtest_filter=IniLockChild.DISABLED_AddKeys"
                           L" --gtest_also_run_disabled_tests --gtest_brief=1";
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        ASSERT_TRUE(CreateProcessW(exe, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                   &si, &pi));
        procs.push_back(pi);
    }
    // All children have their own copy by now, so the parent's variables can go.
    SetEnvironmentVariableA("VT_LOCK_CHILD_DIR", nullptr);
    SetEnvironmentVariableA("VT_LOCK_CHILD_ID", nullptr);
    for (PROCESS_INFORMATION &pi : procs) {
        // Waits up to two minutes for each child. An exit code of 0 means that its assertions
        // held.
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 120000), WAIT_OBJECT_0);
        // Starts at 1 so that a failed query counts as a failed child.
        DWORD code = 1;
        GetExitCodeProcess(pi.hProcess, &code);
        EXPECT_EQ(code, 0u);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    IniDocument *doc = ini_open(false);
    int n = 0;
    // Enumerates by index until there is no further key, which gives the number of keys in the
    // section.
    const char *k, *v;
    while (ini_enum_key(doc, "Lock Test", n, &k, &v))
        n++;
    EXPECT_EQ(n, WRITERS * KEYS_EACH);
    // The total alone would not tell which keys are there, so each expected name, from w0k0 to
    // w7k49, is looked up as well.
    for (int i = 0; i < WRITERS; i++) {
        for (int j = 0; j < KEYS_EACH; j++) {
            std::string key = "w" + std::to_string(i) + "k" + std::to_string(j);
            EXPECT_NE(ini_get(doc, "Lock Test", key.c_str()), nullptr) << key;
        }
    }
    ini_close(doc);
    EXPECT_FALSE(std::filesystem::exists(dir / "vantulr.ini.lock"));  // deleted on close
}

// A reader holding the file without sharing makes saves fail with the error text; the file
// stays as it was.
TEST_F(IniLock, ReaderWithoutSharingMakesSavesFail)
{
    const std::string before = "[SSH Host Keys]\r\nT@22:old=key\r\n";
    write_file(ini_file(), before);
    // Share mode 0 makes every other attempt to open the file fail until this handle is closed.
    HANDLE h = CreateFileW(ini_file().wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    store_host_key(nullptr, "new", 22, "T", "key");
    ASSERT_EQ(scratch::messages().size(), 1u);
    const std::string &msg = scratch::messages()[0];
    // rfind with position 0 matches only at the start, so this is a prefix test. Error 32 is the
    // Windows sharing violation; its message text depends on the system language and is left out.
    EXPECT_EQ(msg.rfind("Unable to store the host key.\n\nUnable to write the settings file\n" +
                            ini_file().string() + "\n\nError 32: ",
                        0),
              0u)
        << msg;

    Conf *conf = conf_new();
    load_open_settings(nullptr, conf);
    // A null name saves to the settings file itself, so this hits the same open handle. The error
    // string belongs to the caller.
    char *err = save_settings(nullptr, conf);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(std::string(err).rfind("Unable to write the settings file\n", 0), 0u) << err;
    mem_free(err);
    conf_destroy(conf);
    CloseHandle(h);

    // These checks come after CloseHandle because the test could not read the file either while
    // the handle was open. The old content must be intact and no temporary file left behind.
    EXPECT_EQ(read_file(ini_file()), before);
    EXPECT_FALSE(std::filesystem::exists(dir / "vantulr.ini.tmp"));
    EXPECT_EQ(check_stored_host_key("old", 22, "T", "key"), 0);
}

TEST_F(IniLock, ProxyPasswordIsProtectedForTheUser)
{
    Conf *conf = conf_new();
    load_open_settings(nullptr, conf);
    conf_set_str(conf, CONF_ProxyPassword, "s3cret pw");
    std::string p = path("proxy.vantu");
    EXPECT_EQ(save_settings(p.c_str(), conf), nullptr);
    EXPECT_EQ(save_settings(nullptr, conf), nullptr);
    // Both places are checked, the profile file and the settings file: the clear text must be
    // absent and the value must carry the "protected:" mark.
    for (const std::string &text : {read_file(p), read_file(ini_file())}) {
        EXPECT_EQ(text.find("s3cret"), std::string::npos);
        EXPECT_NE(text.find("\r\nProxyPassword=protected:"), std::string::npos);
    }
    // Loading undoes the protection, so callers see the clear password in the configuration
    // whichever store it came from.
    for (const char *name : {p.c_str(), "Default Settings"}) {
        Conf *back = conf_new();
        ASSERT_TRUE(load_settings(name, back));
        EXPECT_STREQ(conf_get_str(back, CONF_ProxyPassword), "s3cret pw") << name;
        conf_destroy(back);
    }
    // Values written before protection existed are still read.
    write_file(p, std::string(profile_file_header) + "ProxyPassword=plain\r\n");
    Conf *old = conf_new();
    ASSERT_TRUE(load_settings(p.c_str(), old));
    // A value without the "protected:" mark is taken as it stands.
    EXPECT_STREQ(conf_get_str(old, CONF_ProxyPassword), "plain");
    conf_destroy(old);
    conf_destroy(conf);
}

}  // namespace
