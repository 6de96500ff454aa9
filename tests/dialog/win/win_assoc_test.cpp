// The Windows additions of the configuration box and the file associations: the order and
// contents of the added controls over the in-memory dialog, and the registry classes that
// Associate writes, read back with reg.exe of the prefix.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dialog/config.h"
#include "dialog/config_profiles.h"
#include "dialog/dialog.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "windows/win_assoc.h"

namespace {

// Runs "reg query KEY /ve" in the prefix and returns its output.
std::string reg_query(const std::string &key)
{
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    // The process id and this counter give each query a file of its own, so test programs running
    // side by side do not read each other's output.
    static int counter;
    std::wstring out = std::wstring(tmp) + L"vt-reg-query-" + std::to_wstring(GetCurrentProcessId()) +
                       L"-" + std::to_wstring(counter++) + L".txt";
    // TRUE makes the handle inheritable; reg.exe can write to the file only with this and the TRUE
    // for handle inheritance passed to CreateProcessW.
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE h = CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = si.hStdError = h;
    PROCESS_INFORMATION pi = {};
    std::wstring cmd = L"reg.exe query \"" + std::wstring(key.begin(), key.end()) + L"\" /ve";
    // CreateProcessW may write into its command line, so it gets a mutable copy with its own
    // terminator.
    std::vector<wchar_t> buf(cmd.begin(), cmd.end());
    buf.push_back(0);
    BOOL ok = CreateProcessW(nullptr, buf.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                             nullptr, nullptr, &si, &pi);
    // An ASSERT_ macro would not compile here, as it returns without a value from a function that
    // returns a string.
    EXPECT_TRUE(ok);
    if (ok) {
        // The file is read only after reg.exe has ended; the limit of 30 seconds keeps a stuck
        // child from hanging the run.
        WaitForSingleObject(pi.hProcess, 30000);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    CloseHandle(h);
    std::ostringstream s;
    {
        // The inner block closes the stream before DeleteFileW, because Windows refuses to delete
        // a file that is open without delete sharing.
        std::ifstream f(std::filesystem::path(out), std::ios::binary);
        s << f.rdbuf();
    }
    DeleteFileW(out.c_str());
    return s.str();
}

// True when the default value of the class key is a string that contains `value`. It is a
// substring test over the whole output of reg.exe, so asking for REG_SZ as well rejects the
// message for a key that does not exist.
bool reg_has(const std::string &key, const std::string &value)
{
    std::string out = reg_query("HKEY_CURRENT_USER\\Software\\Classes\\" + key);
    return out.find("REG_SZ") != std::string::npos && out.find(value) != std::string::npos;
}

// Removes the key with its subkeys. The result is ignored, so a key that is not there yet is no
// failure.
void reg_delete_tree(const char *key)
{
    RegDeleteTreeA(HKEY_CURRENT_USER, (std::string("Software\\Classes\\") + key).c_str());
}

TEST(FileAssociations, AssociateWritesTheClassesOfThePresentPrograms)
{
    // Classes left by an earlier run would make the checks that .vtunnel and .vkf are absent fail.
    for (const char *k : {".vantu", "Vantu.SessionProfile", ".vtunnel", "Vantu.TunnelConfig", ".vkf",
                          "Vantu.PrivateKey"})
        reg_delete_tree(k);

    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    std::filesystem::path dir = std::filesystem::path(tmp) / "vt-assoc";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // This file is never created: the test passes only its path and still expects the session
    // profile classes to be written.
    std::string prog = (dir / "vantulr.exe").string();

    // Alone in its folder: only session profiles.
    bool tunnel = true, key = true;
    // Both flags go in as true, so finding them false afterwards proves that the call set them.
    char *err = register_file_associations_for(prog.c_str(), &tunnel, &key);
    EXPECT_EQ(err, nullptr);
    EXPECT_FALSE(tunnel);
    EXPECT_FALSE(key);
    EXPECT_TRUE(reg_has(".vantu", "Vantu.SessionProfile"));
    EXPECT_TRUE(reg_has("Vantu.SessionProfile", "Vantu Larimon Session Profile"));
    EXPECT_TRUE(reg_has("Vantu.SessionProfile\\DefaultIcon", "\"" + prog + "\",0"));
    // The default value of the shell key names the verb that a double click runs, here "open" and
    // not "edit".
    EXPECT_TRUE(reg_has("Vantu.SessionProfile\\shell", "open"));
    EXPECT_TRUE(reg_has("Vantu.SessionProfile\\shell\\open", "&Connect"));
    // The quotes around the program and around %1 keep paths with spaces in one argument each.
    EXPECT_TRUE(reg_has("Vantu.SessionProfile\\shell\\open\\command", "\"" + prog + "\" \"%1\""));
    EXPECT_TRUE(reg_has("Vantu.SessionProfile\\shell\\edit", "&Edit"));
    EXPECT_TRUE(reg_has("Vantu.SessionProfile\\shell\\edit\\command", "notepad.exe \"%1\""));
    EXPECT_FALSE(reg_has(".vtunnel", "Vantu.TunnelConfig"));
    EXPECT_FALSE(reg_has(".vkf", "Vantu.PrivateKey"));
    // The text is built from the two flags and belongs to the caller, who frees it with mem_free.
    char *info = file_association_info_text(tunnel, key);
    EXPECT_NE(std::string(info).find("vantulr-tunnel.exe is not in the folder of this program"),
              std::string::npos);
    EXPECT_NE(std::string(info).find("kestrand.exe is not in the folder of this program"),
              std::string::npos);
    mem_free(info);

    // With both siblings (a directory of that name does not count).
    std::ofstream(dir / "vantulr-tunnel.exe") << "x";
    // The name now exists but is no regular file, so `key` must stay false while `tunnel` turns
    // true: each sibling is judged by itself.
    std::filesystem::create_directories(dir / "kestrand.exe");
    err = register_file_associations_for(prog.c_str(), &tunnel, &key);
    EXPECT_EQ(err, nullptr);
    EXPECT_TRUE(tunnel);
    EXPECT_FALSE(key);
    // The directory has to go first, as a file cannot be created under a name that a directory
    // holds.
    std::filesystem::remove(dir / "kestrand.exe");
    std::ofstream(dir / "kestrand.exe") << "x";
    err = register_file_associations_for(prog.c_str(), &tunnel, &key);
    EXPECT_EQ(err, nullptr);
    EXPECT_TRUE(tunnel);
    EXPECT_TRUE(key);
    std::string t = (dir / "vantulr-tunnel.exe").string(), k = (dir / "kestrand.exe").string();
    EXPECT_TRUE(reg_has(".vtunnel", "Vantu.TunnelConfig"));
    EXPECT_TRUE(reg_has("Vantu.TunnelConfig", "Vantu Larimon Tunnel Configuration"));
    EXPECT_TRUE(reg_has("Vantu.TunnelConfig\\shell\\open\\command", "\"" + t + "\" \"%1\""));
    // Tunnel configurations are edited by their own program with -edit, where session profiles go
    // to Notepad.
    EXPECT_TRUE(reg_has("Vantu.TunnelConfig\\shell\\edit\\command", "\"" + t + "\" -edit \"%1\""));
    EXPECT_TRUE(reg_has(".vkf", "Vantu.PrivateKey"));
    EXPECT_TRUE(reg_has("Vantu.PrivateKey\\shell\\open", "&Open with Kestrand"));
    EXPECT_TRUE(reg_has("Vantu.PrivateKey\\shell\\open\\command", "\"" + k + "\" \"%1\""));
    EXPECT_TRUE(reg_has("Vantu.PrivateKey\\DefaultIcon", "\"" + k + "\",0"));
    EXPECT_FALSE(reg_has("Vantu.PrivateKey\\shell\\edit", "&Edit"));

    // The program's own path: this test program.
    err = register_file_associations(&tunnel, &key);
    EXPECT_EQ(err, nullptr);
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    // This second registration replaces the command written for `prog`, so it has to come after
    // the checks on that path.
    EXPECT_TRUE(reg_has("Vantu.SessionProfile\\shell\\open\\command",
                        "\"" + std::string(self) + "\" \"%1\""));
    std::filesystem::remove_all(dir);
}

// Builds the configuration box as the program would, without a window, and owns it. A copy would
// free the same controlbox twice, so each test keeps one local Box.
struct Box {
    controlbox *b;
    explicit Box(bool midsession)
    {
        b = ctrl_new_box();
        config_box_build(b, midsession, midsession ? 1 : 0, 0);
        profile_panel_build(b, midsession);
        win_config_box_additions(b, nullptr, false, midsession, midsession ? 1 : 0);
    }
    ~Box() { ctrl_free_box(b); }
    // Names of the sets of one panel in box order. ctrl_find_set starts at -1, continues after the
    // index it is given and ends the walk with a negative one. A set without a name is listed as
    // "(title)".
    std::vector<std::string> set_names(const char *path)
    {
        std::vector<std::string> out;
        for (int i = ctrl_find_set(b, path, -1); i >= 0; i = ctrl_find_set(b, path, i))
            out.push_back(b->ctrlsets[i]->boxname ? b->ctrlsets[i]->boxname : "(title)");
        return out;
    }
    // Collects the labels from every set of the panel with this name, leaving out controls without
    // a label. Unnamed sets are skipped, so labels("", "") matches only sets whose name is the
    // empty string, which are those of the button bar.
    std::vector<std::string> labels(const char *path, const char *set)
    {
        std::vector<std::string> out;
        for (int i = ctrl_find_set(b, path, -1); i >= 0; i = ctrl_find_set(b, path, i)) {
            controlset *s = b->ctrlsets[i];
            if (!s->boxname || std::string(s->boxname) != set)
                continue;
            for (size_t j = 0; j < s->ncontrols; j++)
                if (s->ctrls[j]->label)
                    out.push_back(s->ctrls[j]->label);
        }
        return out;
    }
    // The result points into the box and is valid only as long as it lives; null when no radio
    // control has this label.
    control *radio(const char *path, const char *set, const char *label)
    {
        for (int i = ctrl_find_set(b, path, -1); i >= 0; i = ctrl_find_set(b, path, i)) {
            controlset *s = b->ctrlsets[i];
            for (size_t j = 0; s->boxname && std::string(s->boxname) == set && j < s->ncontrols; j++)
                if (s->ctrls[j]->type == CTRL_RADIO && s->ctrls[j]->label &&
                    std::string(s->ctrls[j]->label) == label)
                    return s->ctrls[j];
        }
        return nullptr;
    }
};

TEST(WinConfigAdditions, NewSessionBoxLayout)
{
    Box box(false);
    EXPECT_EQ(box.set_names("Session"),
              (std::vector<std::string>{"(title)", "hostport", "buildinfo", "otheropts"}));
    EXPECT_EQ(box.set_names("@Profiles"), (std::vector<std::string>{"savedsessions"}));
    // The profile set must also be the last one in the whole box, not just the only one of its
    // panel.
    EXPECT_EQ(std::string(box.b->ctrlsets[box.b->nctrlsets - 1]->pathname), "@Profiles");
    std::vector<std::string> bar = box.labels("", "");
    EXPECT_EQ(bar, (std::vector<std::string>{"Open", "Cancel", "About"}));

    std::vector<std::string> sb = box.labels("Window", "scrollback");
    auto it = std::find(sb.begin(), sb.end(), "Display scrollbar");
    ASSERT_NE(it, sb.end());
    ASSERT_NE(it + 1, sb.end());
    EXPECT_EQ(*(it + 1), "Display scrollbar in full screen mode");
    EXPECT_EQ(*(it + 2), "Reset scrollback on keypress");

    control *bell = box.radio("Terminal/Bell", "style", "Action to happen when a bell occurs:");
    ASSERT_NE(bell, nullptr);
    std::vector<std::string> bells(bell->radio.buttons, bell->radio.buttons + bell->radio.nbuttons);
    EXPECT_EQ(bells, (std::vector<std::string>{"None (bell disabled)",
                                               "Make default system alert sound",
                                               "Visual bell (flash window)",
                                               "Beep using the PC speaker",
                                               "Play a custom sound file"}));
    control *ld = box.radio("Window/Translation", "linedraw", "Handling of line drawing characters:");
    ASSERT_NE(ld, nullptr);
    // Must stop the test on a mismatch, because the next lines read five shortcuts and the third
    // button.
    ASSERT_EQ(ld->radio.nbuttons, 5);
    // One shortcut letter stands for each button in order, so the "x" at index 2 belongs to the
    // XWindows button. The length is given explicitly, so no terminator is needed after the
    // letters.
    EXPECT_EQ(std::string(ld->radio.shortcuts, 5), "upxbe");
    EXPECT_STREQ(ld->radio.buttons[2], "Font has XWindows encoding");

    std::vector<std::string> mouse = box.labels("Window/Selection", "mouse");
    ASSERT_FALSE(mouse.empty());
    EXPECT_EQ(mouse[0], "Action of mouse buttons:");
}

TEST(WinConfigAdditions, ReconfigurationKeepsTheProfileSetInTheSessionPanel)
{
    // In a running session the host and build sets are gone, and the saved sessions stay in the
    // Session panel instead of moving to "@Profiles".
    Box box(true);
    EXPECT_EQ(box.set_names("Session"),
              (std::vector<std::string>{"(title)", "savedsessions", "otheropts"}));
    EXPECT_TRUE(box.set_names("@Profiles").empty());
    EXPECT_EQ(box.labels("", ""), (std::vector<std::string>{"Apply", "Cancel"}));
}

}  // namespace
