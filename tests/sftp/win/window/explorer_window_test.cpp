// The explorer program under Wine against sshd: it connects and shows both panes, transfers
// files and folders both ways, renames, makes a folder and deletes through its commands, and
// reports a lost connection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "settings/settings_conf.h"
#include "tests/common/missing.h"
#include "tests/windows/win/peers/window_driver.h"
#include "utils/backend_info.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/memory.h"
#include "windows/windlg.h"

using namespace windrv;
namespace fs = std::filesystem;

namespace {

// Pane commands are a base plus an offset: LOCAL + TRANSFER is 1000 and uploads, REMOTE + RENAME
// is 1105. The remaining values are ids of single controls and menu commands, and have to match
// those of the programs under test.
enum : int {
    LOCAL = 1000,
    REMOTE = 1100,
    TRANSFER = 0,
    REFRESH = 2,
    NEW_FOLDER = 4,
    RENAME = 5,
    DELETE_ITEMS = 6,
    OPEN = 7,
    COPY_PATH = 8,
    PERMISSIONS = 10,
    ID_STATUS = 1203,
    IDM_LOG_COPY = 1201,
    ID_PROGRESS_LABEL = 1205,
    ID_LOG = 1206,
    ID_ADDRESS_LOCAL = 1300,
    ID_ADDRESS_REMOTE = 1301,
    ID_LIST_LOCAL = 1400,
    ID_LIST_REMOTE = 1401,
    ID_ASK_TEXT = 200,
    ID_PERM_OCTAL = 320,
    ID_PERM_PREVIEW = 321,
    IDM_SFTP_EXPLORER = 0x01B0,  // the terminal window's command
};
constexpr char CAPTION[] = "Vantu Larimon SFTP Explorer";
constexpr char DASH[] = "\xe2\x80\x94";

// A variable that is set but empty counts as not set.
const char *env(const char *name)
{
    const char *v = std::getenv(name);
    return v && *v ? v : nullptr;
}

// Declares var in the enclosing scope and then tests it, so it expands to two statements and must
// stand directly in a block, not as the body of an if.
#define NEED_ENV(var, name)                                  \
    const char *var = env(name);                             \
    if (!var)                                                \
        VT_MISSING(name " not set: run under with_sftp_sshd.py")

// Polls every 50 ms and tests the condition before the deadline, so it is tried at least once even
// with a wait of zero. The condition runs on the test's own thread, and a slow one can overrun the
// limit.
bool wait_for(const std::function<bool()> &pred, int ms = 15000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A file that cannot be opened gives an empty string, which lets the waits poll for files that do
// not exist yet.
std::string read_all(const fs::path &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Same names, kinds and bytes below both folders.
bool same_tree(const fs::path &a, const fs::path &b)
{
    // With an error code, a folder that is not there yet gives false instead of an exception, so a
    // wait can call this while a transfer is still running.
    std::error_code ec;
    if (!fs::is_directory(a, ec) || !fs::is_directory(b, ec))
        return false;
    // The first loop finds what b lacks or holds differently, and the counts find what b has in
    // excess. An empty file missing from b reads the same on both sides, so it too is left to the
    // counts.
    size_t na = 0, nb = 0;
    for (const auto &e : fs::recursive_directory_iterator(a, ec)) {
        na++;
        fs::path other = b / fs::relative(e.path(), a);
        if (e.is_directory() != fs::is_directory(other, ec))
            return false;
        if (!e.is_directory() && read_all(e.path()) != read_all(other))
            return false;
    }
    // The comma expression mentions e only to keep the compiler from calling it unused.
    for (const auto &e : fs::recursive_directory_iterator(b, ec))
        nb += (void(e), 1);
    return na == nb;
}

// "/srv/a" becomes "Z:\srv\a", since Wine's drive Z: is the Unix root.
std::string posix_to_wine(const std::string &p)
{
    std::string w = "Z:" + p;
    for (char &c : w)
        if (c == '/')
            c = '\\';
    return w;
}

// Writes a saved session that the explorer opens from its command line, and returns the same path
// for convenience. The port is passed as text, as it comes from the environment.
std::string make_profile(const std::string &path, const char *port, const char *user,
                         const char *key, const char *hostkey)
{
    Conf *conf = conf_new();
    load_open_settings(nullptr, conf);
    conf_set_int(conf, CONF_Protocol, PROT_SSH);
    conf_set_str(conf, CONF_HostName, "127.0.0.1");
    conf_set_int(conf, CONF_PortNumber, std::atoi(port));
    conf_set_str(conf, CONF_UserName, user);
    Filename *fn = filename_from_str(key);
    conf_set_filename(conf, CONF_PublicKeyFile, fn);
    filename_free(fn);
    // The host key is the name of the map entry and its value stays empty. With it in the profile,
    // the server's key is known before the first connection.
    conf_set_str_str(conf, CONF_SSHManualHostKeys, hostkey, "");
    // Null means the profile was written; otherwise this is an error text that has to be freed. A
    // failure marks the test but does not stop it here.
    char *err = save_settings(path.c_str(), conf);
    EXPECT_EQ(err, nullptr) << err;
    mem_free(err);
    conf_destroy(conf);
    return path;
}

// Gives an empty string when another program holds the clipboard open or when it has no text, so
// callers poll it. Once opened, the clipboard is closed on each path, or other programs could not
// use it.
std::string clipboard_text()
{
    std::string text;
    if (!OpenClipboard(nullptr))
        return text;
    // The handle stays the clipboard's property, so it is unlocked but not freed.
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
        if (auto *w = static_cast<const wchar_t *>(GlobalLock(h))) {
            text = narrow(w);
            GlobalUnlock(h);
        }
    }
    CloseClipboard();
    return text;
}

class Explorer {
public:
    Program p;
    // Looks for the text within single lines of the whole log. Lines from earlier steps match as
    // well, so a step needs a text that only it can have produced.
    bool log_has(const std::string &text)
    {
        for (const std::string &l : p.list_box_lines(ID_LOG))
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::string log_text()
    {
        std::string all;
        for (const std::string &l : p.list_box_lines(ID_LOG))
            all += l + "\n";
        return all;
    }
    std::string status() { return p.status_part(ID_STATUS, 0); }
    // Selects the row of that name alone; false when the list has none.
    bool select(int list, const std::string &name)
    {
        int row = -1;
        // The row may appear only after a listing or refresh arrives, so this waits up to the
        // default 15 seconds. The condition stores the row it found for use below.
        if (!wait_for([&] { return (row = p.list_find(list, name)) >= 0; }))
            return false;
        p.list_select_only(list, row);
        return true;
    }
    // The first selected row counts. With no selection the result is an empty string, which equals
    // no real name, so waits go on polling.
    std::string selected_name(int list)
    {
        int row = p.list_selected(list);
        return row < 0 ? "" : p.list_cell(list, row, 0);
    }
};

// All steps share one running program and one pair of folders, so their order matters: later steps
// use files, names and selections that earlier ones left behind. Losing the connection comes near
// the end because nothing remote works after it.
TEST(ExplorerWindow, ConnectsShowsBothPanesAndRunsThePaneCommands)
{
    NEED_ENV(port, "VT_SFTP_PORT");
    NEED_ENV(hostkey, "VT_SFTP_HOSTKEY");
    NEED_ENV(user, "VT_SFTP_USER");
    NEED_ENV(key, "VT_SFTP_KEY");
    NEED_ENV(remote_posix, "VT_SFTP_REMOTE");
    NEED_ENV(local_dir, "VT_SFTP_LOCAL");
    NEED_ENV(kill_flag, "VT_SFTP_KILL");
    NEED_ENV(shot, "VT_SFTP_SHOT");
    // The server's folder is also reachable through drive Z:, so results are checked on disk and
    // not just in the program's own lists.
    fs::path remote = posix_to_wine(remote_posix), local = local_dir;
    std::string profile =
        make_profile(scratch_dir() + "\\explorer.vantu", port, user, key, hostkey);
    std::string target = std::string(user) + "@127.0.0.1";

    Explorer x;
    Program &p = x.p;
    p.set_window_class("VantuSftpExplorer");
    ASSERT_TRUE(p.start("\"" + profile + "\"", "", program_path("vantulr-sftp.exe")));
    ASSERT_NE(p.window(), nullptr) << p.windows_summary();
    EXPECT_EQ(p.title(), target + " - " + CAPTION);

    std::string home = std::string("Connected. Remote home folder: ") + remote_posix;
    EXPECT_TRUE(wait_for([&] { return x.log_has(home); }, 20000))
        << x.log_text() << p.windows_summary();
    // The status is compared whole, so a suffix such as the one for a shared connection would fail
    // here.
    std::string ready = std::string("Ready  ") + DASH + "  " + target;
    EXPECT_TRUE(wait_for([&] { return x.status() == ready; })) << x.status();
    // Stops the test on failure, since the rows read below come from this listing.
    ASSERT_TRUE(wait_for([&] { return p.list_find(ID_LIST_REMOTE, "file644.txt") >= 0; }))
        << x.log_text();
    // Folders first, the home folder has a parent row, links to folders say so.
    EXPECT_EQ(p.list_cell(ID_LIST_REMOTE, 0, 0), "..");
    EXPECT_EQ(p.list_cell(ID_LIST_REMOTE, 1, 0), "docs");
    // The index is checked before it is used as a row. Column 2 holds the kind of entry and column
    // 4 its permissions.
    int link = p.list_find(ID_LIST_REMOTE, "link-to-docs");
    ASSERT_GE(link, 0);
    EXPECT_EQ(p.list_cell(ID_LIST_REMOTE, link, 2), "Link to folder");
    EXPECT_EQ(p.list_cell(ID_LIST_REMOTE, p.list_find(ID_LIST_REMOTE, "run755.sh"), 4),
              "-rwxr-xr-x");
    EXPECT_EQ(p.list_cell(ID_LIST_REMOTE, p.list_find(ID_LIST_REMOTE, "file644.txt"), 4),
              "-rw-r--r--");

    // The local pane opens the typed folder.
    p.set_control_text(ID_ADDRESS_LOCAL, local.string());
    p.post_key(ID_ADDRESS_LOCAL, VK_RETURN);
    ASSERT_TRUE(wait_for([&] { return p.list_find(ID_LIST_LOCAL, "up") >= 0; })) << x.log_text();
    SetForegroundWindow(p.window());
    // The picture is copied from the screen, so the window needs to be in front and have had time
    // to paint.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    RECT r;
    GetWindowRect(p.window(), &r);
    HDC screen = GetDC(nullptr);
    // Returns null on success, or an error text that is freed below.
    char *err = screenshot_save_dc_bmp(screen, r.left, r.top, r.right - r.left, r.bottom - r.top,
                                       shot);
    ReleaseDC(nullptr, screen);
    EXPECT_EQ(err, nullptr) << err;
    mem_free(err);

    // Idle and connected, the program hardly runs.
    unsigned long long cpu_before = p.cpu_time();
    // A counter stuck at zero would make the idle check pass without measuring anything.
    ASSERT_GT(cpu_before, 0ull) << "the start-up and key exchange took no time?";
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // 200000 units of 100 ns are 20 ms, so over two seconds the program may use at most one
    // percent of one processor.
    EXPECT_LT(p.cpu_time() - cpu_before, 200000ull) << "100 ns units in 2 s";

    // Download a file and a folder into the local folder.
    ASSERT_TRUE(x.select(ID_LIST_REMOTE, "file644.txt"));
    p.command(REMOTE + TRANSFER);
    // A partly written local file does not match yet, so this also waits for the download to
    // complete.
    EXPECT_TRUE(wait_for([&] {
        return read_all(local / "file644.txt") == read_all(remote / "file644.txt");
    })) << x.log_text();
    // Again onto the changed local copy: Skip keeps it.
    std::ofstream(local / "file644.txt", std::ios::binary) << "changed here\n";
    // No new selection is made: the command acts on file644.txt, still selected from the first
    // download.
    p.command(REMOTE + TRANSFER);
    // The overwrite question is a dialog with its own button texts, so it is found by the standard
    // dialog class and its button by caption.
    Box exists = p.dialog("#32770", CAPTION);
    ASSERT_NE(exists.hwnd, nullptr) << p.windows_summary();
    HWND skip = nullptr;
    ASSERT_TRUE(wait_for([&] { return (skip = p.child_with_text(exists.hwnd, "&Skip")); }))
        << p.child_texts(exists.hwnd);
    // Posting returns at once, so the test does not wait for whatever the click sets off in the
    // other process.
    PostMessageW(skip, BM_CLICK, 0, 0);
    EXPECT_TRUE(wait_for([&] {
        // The first download moved one file, so a count of zero can only belong to this second
        // one.
        return x.log_has("Download finished: 0 files, 0 bytes") && x.log_has("some files skipped");
    }))
        << x.log_text();
    EXPECT_EQ(read_all(local / "file644.txt"), "changed here\n");

    ASSERT_TRUE(x.select(ID_LIST_REMOTE, "docs"));
    p.command(REMOTE + TRANSFER);
    EXPECT_TRUE(wait_for([&] { return same_tree(remote / "docs", local / "docs"); }))
        << x.log_text();
    // The local pane has to show the new folder without a refresh command from the test.
    EXPECT_TRUE(wait_for([&] { return p.list_find(ID_LIST_LOCAL, "docs") >= 0; }));

    // Upload a folder into the remote folder.
    ASSERT_TRUE(x.select(ID_LIST_LOCAL, "up"));
    // The same TRANSFER offset uploads when it is added to the local pane's base.
    p.command(LOCAL + TRANSFER);
    EXPECT_TRUE(wait_for([&] { return same_tree(local / "up", remote / "up"); }))
        << x.log_text();
    EXPECT_TRUE(wait_for([&] { return x.log_has("Upload finished: 2 files"); })) << x.log_text();
    EXPECT_TRUE(wait_for([&] { return p.list_find(ID_LIST_REMOTE, "up") >= 0; }));

    // Rename by label editing: the new name is selected after the refresh.
    ASSERT_TRUE(x.select(ID_LIST_REMOTE, "renameme.txt"));
    p.command(REMOTE + RENAME);
    HWND list = GetDlgItem(p.window(), ID_LIST_REMOTE);
    HWND edit = nullptr;
    // The list view creates its edit control only while a label is being edited, so its appearance
    // shows that the rename has begun.
    ASSERT_TRUE(wait_for([&] { return (edit = p.child_of_class("Edit", list)) != nullptr; }));
    // The name without its extension is selected for editing.
    EXPECT_TRUE(wait_for([&] { return SendMessageW(edit, EM_GETSEL, 0, 0) == MAKELONG(0, 8); }))
        << std::hex << SendMessageW(edit, EM_GETSEL, 0, 0);
    // The system copies the text of WM_SETTEXT into the other process, so a pointer of this
    // process can be passed. The Return key is posted afterwards and ends the edit with the new
    // name.
    SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"renamed.txt"));
    PostMessageW(edit, WM_KEYDOWN, VK_RETURN, 1);
    EXPECT_TRUE(wait_for([&] { return fs::exists(remote / "renamed.txt"); })) << x.log_text();
    EXPECT_FALSE(fs::exists(remote / "renameme.txt"));
    EXPECT_TRUE(wait_for([&] { return x.selected_name(ID_LIST_REMOTE) == "renamed.txt"; }))
        << x.selected_name(ID_LIST_REMOTE);
    // The log gives full server paths on both sides of the arrow, which is spelled here as its
    // UTF-8 bytes.
    EXPECT_TRUE(x.log_has("Renamed " + std::string(remote_posix) + "/renameme.txt \xe2\x86\x92 " +
                          remote_posix + "/renamed.txt"))
        << x.log_text();

    // A new folder through the prompt.
    p.command(REMOTE + NEW_FOLDER);
    Box ask = p.dialog("#32770", "New folder");
    ASSERT_NE(ask.hwnd, nullptr) << p.windows_summary();
    // Passing the dialog's window makes the id refer to a control of the prompt and not of the
    // main window.
    p.set_control_text(ID_ASK_TEXT, "made here", ask.hwnd);
    p.post_click(IDOK, ask.hwnd);
    EXPECT_TRUE(wait_for([&] { return fs::is_directory(remote / "made here"); }))
        << x.log_text();
    // A new folder ends up selected, which the local rename further down relies on.
    EXPECT_TRUE(wait_for([&] { return x.selected_name(ID_LIST_REMOTE) == "made here"; }));

    // Delete one file after the question.
    ASSERT_TRUE(x.select(ID_LIST_REMOTE, "deleteme.txt"));
    p.command(REMOTE + DELETE_ITEMS);
    Box question = p.box(CAPTION);
    EXPECT_EQ(question.text, "Delete  \"deleteme.txt\" on the server?");
    press(question, IDYES);
    // Checked on disk first and then in the list, which changes only once the pane has been read
    // again.
    EXPECT_TRUE(wait_for([&] { return !fs::exists(remote / "deleteme.txt"); })) << x.log_text();
    EXPECT_TRUE(wait_for([&] { return p.list_find(ID_LIST_REMOTE, "deleteme.txt") < 0; }));

    // Copy path: the selected entries' full paths, one a line.
    ASSERT_TRUE(x.select(ID_LIST_REMOTE, "file644.txt"));
    // Adds a row to the selection, while select() above leaves just one.
    p.list_select(ID_LIST_REMOTE, p.list_find(ID_LIST_REMOTE, "run755.sh"));
    p.command(REMOTE + COPY_PATH);
    // CR LF stands between the paths but not after the last one, unlike the log's copy below. The
    // order is that of the rows.
    std::string copied = std::string(remote_posix) + "/file644.txt\r\n" + remote_posix +
                         "/run755.sh";
    EXPECT_TRUE(wait_for([&] { return clipboard_text() == copied; })) << clipboard_text();

    // A local folder made through the prompt, then renamed by label editing.
    p.command(LOCAL + NEW_FOLDER);
    Box local_ask = p.dialog("#32770", "New folder");
    ASSERT_NE(local_ask.hwnd, nullptr) << p.windows_summary();
    // Nothing is typed, so the folder gets the name the prompt offers, "New folder".
    p.post_click(IDOK, local_ask.hwnd);
    EXPECT_TRUE(wait_for([&] { return x.selected_name(ID_LIST_LOCAL) == "New folder"; }));
    EXPECT_TRUE(fs::is_directory(local / "New folder"));
    // Acts on the selected row, which the wait above has shown to be the new folder.
    p.command(LOCAL + RENAME);
    HWND local_list = GetDlgItem(p.window(), ID_LIST_LOCAL);
    HWND local_edit = nullptr;
    ASSERT_TRUE(wait_for([&] {
        return (local_edit = p.child_of_class("Edit", local_list)) != nullptr;
    }));
    SendMessageW(local_edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"named locally"));
    PostMessageW(local_edit, WM_KEYDOWN, VK_RETURN, 1);
    EXPECT_TRUE(wait_for([&] { return x.selected_name(ID_LIST_LOCAL) == "named locally"; }));
    EXPECT_TRUE(fs::is_directory(local / "named locally"));
    EXPECT_TRUE(x.log_has("Renamed " + (local / "New folder").string() + " \xe2\x86\x92 " +
                          (local / "named locally").string()))
        << x.log_text();

    // Permissions of a 0644 and a 0755 file: mixed boxes, no octal text; 755 changes one.
    ASSERT_TRUE(x.select(ID_LIST_REMOTE, "file644.txt"));
    p.list_select(ID_LIST_REMOTE, p.list_find(ID_LIST_REMOTE, "run755.sh"));
    p.command(REMOTE + PERMISSIONS);
    Box perms = p.dialog("#32770", "Permissions - 2 items");
    ASSERT_NE(perms.hwnd, nullptr) << p.windows_summary();
    // 0644 is rw-r--r-- and 0755 is rwxr-xr-x. They differ only in the three execute bits, which
    // show as question marks.
    EXPECT_EQ(p.control_text(ID_PERM_PREVIEW, perms.hwnd), "rw?r-?r-?");
    EXPECT_EQ(p.control_text(ID_PERM_OCTAL, perms.hwnd), "");
    p.set_control_text(ID_PERM_OCTAL, "755", perms.hwnd);
    EXPECT_EQ(p.control_text(ID_PERM_PREVIEW, perms.hwnd), "rwxr-xr-x");
    p.post_click(IDOK, perms.hwnd);
    // Only file644.txt changes, because run755.sh already has 0755; hence 1 item although two are
    // selected. The cleared bits are the rest of the twelve: 7777 without 0755 leaves 7022.
    EXPECT_TRUE(wait_for([&] {
        return x.log_has("Changed permissions of 1 remote item (set 0755, cleared 7022)");
    })) << x.log_text();
    EXPECT_TRUE(wait_for([&] {
        return p.list_cell(ID_LIST_REMOTE, p.list_find(ID_LIST_REMOTE, "file644.txt"), 4) ==
               "-rwxr-xr-x";
    }));

    // A refresh keeps the selected rows selected.
    ASSERT_TRUE(x.select(ID_LIST_REMOTE, "file644.txt"));
    p.list_select(ID_LIST_REMOTE, p.list_find(ID_LIST_REMOTE, "run755.sh"));
    // Removed on disk behind the program's back, so the row can vanish only through a new listing.
    // Waiting for that ensures the selection is read after the refresh and not before it.
    fs::remove(remote / "gone.txt");
    p.command(REMOTE + REFRESH);
    EXPECT_TRUE(wait_for([&] { return p.list_find(ID_LIST_REMOTE, "gone.txt") < 0; }));
    int first = p.list_selected(ID_LIST_REMOTE);
    // The last argument continues the search after the given row. The third search must find
    // nothing, so exactly these two rows are selected.
    int second = first < 0 ? -1 : p.list_selected(ID_LIST_REMOTE, nullptr, first);
    EXPECT_EQ(first, p.list_find(ID_LIST_REMOTE, "file644.txt"));
    EXPECT_EQ(second, p.list_find(ID_LIST_REMOTE, "run755.sh"));
    EXPECT_EQ(p.list_selected(ID_LIST_REMOTE, nullptr, second), -1);

    // A folder of 10,000 entries, then Backspace back up with that folder selected.
    p.set_control_text(ID_ADDRESS_REMOTE, std::string(remote_posix) + "/many");
    p.post_key(ID_ADDRESS_REMOTE, VK_RETURN);
    // 10000 entries and the ".." row.
    EXPECT_TRUE(wait_for([&] { return p.list_rows(ID_LIST_REMOTE) == 10001; })) << x.log_text();
    // Row 0 is "..", so this is the third entry. Plain character order would put a name like
    // entry10 ahead of entry2, so the check shows that digits are sorted by value.
    EXPECT_EQ(p.list_cell(ID_LIST_REMOTE, 3, 0), "entry2");
    // Backspace opens the parent folder and selects the one just left.
    p.post_key(ID_LIST_REMOTE, VK_BACK);
    EXPECT_TRUE(wait_for([&] { return x.selected_name(ID_LIST_REMOTE) == "many"; }))
        << x.selected_name(ID_LIST_REMOTE);

    // Type-ahead finds the first row that begins with the typed text.
    ASSERT_TRUE(x.select(ID_LIST_REMOTE, "docs"));
    HWND remote_list = GetDlgItem(p.window(), ID_LIST_REMOTE);
    // Both letters are needed: "r" alone would also fit renamed.txt from the earlier step. Posted
    // back to back, they count as one typed prefix.
    PostMessageW(remote_list, WM_CHAR, 'r', 1);
    PostMessageW(remote_list, WM_CHAR, 'u', 1);
    EXPECT_TRUE(wait_for([&] { return x.selected_name(ID_LIST_REMOTE) == "run755.sh"; }))
        << x.selected_name(ID_LIST_REMOTE);

    // The log's menu copies every line, each with CR LF.
    p.command(IDM_LOG_COPY);
    // Until the command is done the clipboard still holds the two copied paths, so the wait looks
    // for a line that only the log contains.
    EXPECT_TRUE(wait_for([&] {
        std::string c = clipboard_text();
        return c.find("Connected. Remote home folder: ") != std::string::npos &&
               c.size() >= 2 && c.substr(c.size() - 2) == "\r\n";
    })) << clipboard_text();

    // The connection ends: the box, the status, and remote actions refused.
    std::ofstream(kill_flag).put('k');
    Box lost = p.box(CAPTION);
    // rfind with position 0 tests for a prefix; the text after it gives a reason that is not fixed
    // here.
    EXPECT_EQ(lost.text.rfind("The connection to the server was lost.\n\n", 0), 0u) << lost.text;
    press(lost, IDOK);
    EXPECT_TRUE(wait_for([&] { return x.status().rfind("Disconnected  ", 0) == 0; })) << x.status();
    // The remote list keeps its rows after the loss, so an entry can still be chosen and the
    // refusal comes from the command itself.
    ASSERT_TRUE(x.select(ID_LIST_REMOTE, "file644.txt"));
    p.command(REMOTE + OPEN);
    Box refused = p.box(CAPTION);
    EXPECT_EQ(refused.text.rfind("The connection to the server has been lost.", 0), 0u)
        << refused.text;
    press(refused, IDOK);
    // The local pane still works.
    p.set_control_text(ID_ADDRESS_LOCAL, (local / "up").string());
    p.post_key(ID_ADDRESS_LOCAL, VK_RETURN);
    // "inner" lies inside "up", so finding it shows that the pane really changed folder.
    EXPECT_TRUE(wait_for([&] { return p.list_find(ID_LIST_LOCAL, "inner") >= 0; }));

    PostMessageW(p.window(), WM_CLOSE, 0, 0);
    // The saved files are read only after the program has ended, when its last writes are done.
    EXPECT_EQ(p.wait_exit(10000), 0) << p.windows_summary();
    std::string saved = read_all(profile);
    EXPECT_NE(saved.find("[SFTP Explorer]"), std::string::npos) << saved;
    EXPECT_NE(saved.find(std::string("RemoteFolder=") + remote_posix), std::string::npos) << saved;
    EXPECT_NE(saved.find("LocalFolder="), std::string::npos) << saved;
    std::string ini = read_all(program_path("vantulr.ini"));
    size_t at = ini.find("WindowPlacement=");
    ASSERT_NE(at, std::string::npos) << ini;
    // 16 is the length of "WindowPlacement=". The value runs to the end of its line, or to the end
    // of the file if no line break follows.
    std::string value = ini.substr(at + 16, ini.find_first_of("\r\n", at) - at - 16);
    // A WINDOWPLACEMENT structure takes 44 bytes: three 4-byte numbers, two points of 8 bytes and
    // a rectangle of 16. Written as hex digits that makes 88.
    EXPECT_EQ(value.size(), 88u) << value;
    EXPECT_EQ(value.find_first_not_of("0123456789ABCDEF"), std::string::npos) << value;
}

// Needs no server, only values to fill the profile. The failure must leave a usable window that
// refuses remote commands and closes normally.
TEST(ExplorerWindow, AConnectionThatFailsIsReportedAndTheWindowStays)
{
    NEED_ENV(hostkey, "VT_SFTP_HOSTKEY");
    NEED_ENV(user, "VT_SFTP_USER");
    NEED_ENV(key, "VT_SFTP_KEY");
    // Port 1 on loopback: nothing listens there.
    std::string profile = make_profile(scratch_dir() + "\\refused.vantu", "1", user, key, hostkey);
    Explorer x;
    Program &p = x.p;
    p.set_window_class("VantuSftpExplorer");
    ASSERT_TRUE(p.start("\"" + profile + "\"", "", program_path("vantulr-sftp.exe")));
    Box box = p.box(CAPTION);
    EXPECT_EQ(box.text.rfind("Could not connect to the server.\n\n", 0), 0u) << box.text;
    press(box, IDOK);
    EXPECT_TRUE(wait_for([&] {
        return x.status() == std::string("Disconnected  ") + DASH + "  " + user + "@127.0.0.1";
    })) << x.status();
    // Nothing is selected because no listing ever arrived. The refusal is worded as for a lost
    // connection, although there was none to lose.
    p.command(REMOTE + TRANSFER);
    Box refused = p.box(CAPTION);
    EXPECT_EQ(refused.text.rfind("The connection to the server has been lost.", 0), 0u)
        << refused.text;
    press(refused, IDOK);
    PostMessageW(p.window(), WM_CLOSE, 0, 0);
    EXPECT_EQ(p.wait_exit(10000), 0) << p.windows_summary();
}

TEST(ExplorerWindow, StartedByTheTerminalWindowsSftpCommand)
{
    NEED_ENV(port, "VT_SFTP_PORT");
    NEED_ENV(hostkey, "VT_SFTP_HOSTKEY");
    NEED_ENV(user, "VT_SFTP_USER");
    NEED_ENV(key, "VT_SFTP_KEY");
    NEED_ENV(remote_posix, "VT_SFTP_REMOTE");
    std::string target = std::string(user) + "@127.0.0.1";
    std::string term_log = scratch_dir() + "\\sftp-command-term.log";
    // A log left by an earlier run could already contain the line waited for below.
    std::remove(term_log.c_str());
    // Declared before the explorer, so it is destroyed after it and the terminal that owns the
    // shared connection outlives its user.
    Program term;
    ASSERT_TRUE(term.start(std::string("-ssh -P ") + port + " -l " + user + " -i \"" + key +
                           "\" -hostkey " + hostkey + " -sshlog \"" + term_log + "\" 127.0.0.1"));
    ASSERT_NE(term.window(), nullptr) << term.windows_summary();
    // The window's session is up (and its connection offered) before the command runs.
    EXPECT_TRUE(wait_for([&] {
        return read_all(term_log).find("Started a shell/command") != std::string::npos;
    }, 30000)) << read_all(term_log);
    term.command(IDM_SFTP_EXPLORER);

    Explorer x;
    // The terminal starts the explorer, so the test attaches to the window by its class instead of
    // starting a program.
    ASSERT_TRUE(x.p.attach("VantuSftpExplorer")) << term.windows_summary();
    EXPECT_EQ(x.p.title(), target + " - " + CAPTION);
    // The terminal window offers its connection, so the explorer joins it.
    EXPECT_TRUE(wait_for([&] {
        return x.log_has(std::string("Connected using the Vantu Larimon window's connection. "
                                     "Remote home folder: ") +
                         remote_posix);
    })) << x.log_text();
    EXPECT_TRUE(x.log_has("Using existing shared connection at ")) << x.log_text();
    // Joining has to work at the first try; a connection of its own would show the same files and
    // hide the difference.
    EXPECT_FALSE(x.log_has("No shared connection found")) << x.log_text();
    EXPECT_TRUE(wait_for([&] {
        return x.status() ==
               std::string("Ready  ") + DASH + "  " + target + " (shared Vantu Larimon connection)";
    })) << x.status();
    EXPECT_TRUE(wait_for([&] { return x.p.list_find(ID_LIST_REMOTE, "file644.txt") >= 0; }));
    PostMessageW(x.p.window(), WM_CLOSE, 0, 0);
    EXPECT_EQ(x.p.wait_exit(10000), 0);
}

// Cancels an overwriting download by closing the window, then checks that the old file survived
// and that nothing else was left in the folder.
TEST(ExplorerWindow, ClosingDuringADownloadLetsTheWorkerCleanUp)
{
    NEED_ENV(port, "VT_SFTP_PORT");
    NEED_ENV(hostkey, "VT_SFTP_HOSTKEY");
    NEED_ENV(user, "VT_SFTP_USER");
    NEED_ENV(key, "VT_SFTP_KEY");
    NEED_ENV(local_dir, "VT_SFTP_LOCAL");
    fs::path folder = fs::path(local_dir) / "closing";
    std::string old = read_all(folder / "big.bin");
    // An unreadable file also reads as empty, and the final comparison would then prove nothing.
    ASSERT_FALSE(old.empty());
    std::string profile =
        make_profile(scratch_dir() + "\\closing.vantu", port, user, key, hostkey);

    Explorer x;
    Program &p = x.p;
    p.set_window_class("VantuSftpExplorer");
    ASSERT_TRUE(p.start("\"" + profile + "\"", "", program_path("vantulr-sftp.exe")));
    ASSERT_NE(p.window(), nullptr) << p.windows_summary();
    p.set_control_text(ID_ADDRESS_LOCAL, folder.string());
    p.post_key(ID_ADDRESS_LOCAL, VK_RETURN);
    ASSERT_TRUE(wait_for([&] { return p.list_find(ID_LIST_LOCAL, "big.bin") >= 0; }));
    // Also covers the time to connect, since the row appears only with the first remote listing.
    ASSERT_TRUE(x.select(ID_LIST_REMOTE, "big.bin")) << x.log_text();
    p.command(REMOTE + TRANSFER);
    Box exists = p.dialog("#32770", CAPTION);
    ASSERT_NE(exists.hwnd, nullptr) << p.windows_summary();
    HWND overwrite = nullptr;
    ASSERT_TRUE(wait_for([&] { return (overwrite = p.child_with_text(exists.hwnd, "&Overwrite")); }))
        << p.child_texts(exists.hwnd);
    EXPECT_NE(p.child_texts(exists.hwnd).find("The file already exists on this computer."),
              std::string::npos)
        << p.child_texts(exists.hwnd);
    PostMessageW(overwrite, BM_CLICK, 0, 0);
    // Closing before the label changes could come too early, with no transfer running and so no
    // question to answer.
    EXPECT_TRUE(wait_for([&] {
        return p.control_text(ID_PROGRESS_LABEL).rfind("Downloading big.bin", 0) == 0;
    })) << x.log_text();

    PostMessageW(p.window(), WM_CLOSE, 0, 0);
    Box running = p.box(CAPTION);
    EXPECT_EQ(running.text, "A transfer is still running. Cancel it and close the SFTP Explorer?");
    press(running, IDYES);
    // Exit code 0 within ten seconds means the worker stopped in time and the program ended in the
    // normal way.
    EXPECT_EQ(p.wait_exit(10000), 0) << p.windows_summary();
    std::vector<std::string> left;
    for (const auto &e : fs::directory_iterator(folder))
        left.push_back(e.path().filename().string());
    // The folder held just big.bin at the start, so any other name here would be a partial
    // download.
    EXPECT_EQ(left, std::vector<std::string>{"big.bin"});
    // Overwrite was chosen, yet the old bytes must still be there, because an unfinished download
    // may not replace the file.
    EXPECT_EQ(read_all(folder / "big.bin"), old);
}

}  // namespace
