// Opening and saving configuration files, the question before leaving one, the recent files,
// and the rule that a file is open in one window only (a named mutex per file and a window
// property with the same key).
#include <windows.h>

#include <cstdio>

#include "settings/ini.h"
#include "tunnel-manager/tunnel_text.h"
#include "tunnel-manager/win_resource.h"
#include "tunnel-manager/win_window.h"

namespace {

constexpr size_t MESSAGE_SIZE = 2048;

// The key is written as eight hex digits, so 0x1A2B ends the name in 00001a2b. The Local prefix
// keeps the name within one logon session.
std::u16string mutex_name(uint32_t key)
{
    wchar_t name[64];
    swprintf(name, 64, L"Local\\VantuLRTunnel-%08lx", static_cast<unsigned long>(key));
    return U(name);
}

struct OwnerSearch {
    uint32_t key;
    HWND found;
};

// Returning TRUE goes on to the next window and FALSE ends the search. The own window is skipped,
// so a match is always another one.
BOOL CALLBACK find_owner(HWND hwnd, LPARAM lparam)
{
    auto *s = reinterpret_cast<OwnerSearch *>(lparam);
    if (hwnd == g_win.hwnd)
        return TRUE;
    wchar_t cls[64];
    // The class is checked first, so a property of the same name on some other program's window
    // does not count.
    if (!GetClassNameW(hwnd, cls, 64) || wcscmp(cls, TUNNEL_CLASS) != 0)
        return TRUE;
    if (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(GetPropW(hwnd, TUNNEL_HASH_PROP))) !=
        s->key)
        return TRUE;
    s->found = hwnd;
    return FALSE;
}

// Windows lets a process take the foreground only under certain conditions, so this one passes on
// its right before asking the owner to show itself.
void raise_owner(HWND owner)
{
    DWORD pid = 0;
    GetWindowThreadProcessId(owner, &pid);
    AllowSetForegroundWindow(pid);
    PostMessageW(owner, WM_TUNNEL_SHOW, 0, 0);
}

uint32_t own_key()
{
    return static_cast<uint32_t>(
        reinterpret_cast<uintptr_t>(GetPropW(g_win.hwnd, TUNNEL_HASH_PROP)));
}

// Writes all RECENT_FILES_MAX slots, not just the used ones: slots past the count are set with a
// null value, so that a shorter list also reaches the old keys. Entry 0 is stored as Recent1.
void recent_files_store()
{
    IniDocument *doc = ini_open(true);
    for (int i = 0; i < RECENT_FILES_MAX; i++) {
        char key[16];
        snprintf(key, sizeof key, "Recent%d", i + 1);
        std::string value = i < g_win.recent.count ? wide_to_utf8(g_win.recent.paths[i]) : "";
        ini_set(doc, TUNNEL_SETTINGS_SECTION, key, i < g_win.recent.count ? value.c_str() : nullptr);
    }
    ini_save(doc);  // failures are not reported
    ini_close(doc);
}

}  // namespace

// Falls back to the path as given when it cannot be resolved or does not fit; in the latter case
// the API returns the size it needs, hence the second test. The file need not exist.
std::u16string full_path(const char16_t *path)
{
    wchar_t buf[TEXT_LONG];
    DWORD n = GetFullPathNameW(W(path), TEXT_LONG, buf, nullptr);
    if (n == 0 || n >= TEXT_LONG)
        return path;
    return U(buf);
}

// The path is made absolute and lower case first, so C:\A\x.vtunnel and c:\a\X.vtunnel give the
// same key in every window.
uint32_t tunnel_path_hash(const char16_t *path)
{
    std::u16string p = full_path(path);
    if (!p.empty())
        CharLowerBuffW(reinterpret_cast<wchar_t *>(p.data()), static_cast<DWORD>(p.size()));
    return tunnel_path_hash_units(p);
}

HWND window_find_owner(uint32_t key)
{
    OwnerSearch s = {.key = key, .found = nullptr};
    EnumWindows(find_owner, reinterpret_cast<LPARAM>(&s));
    return s.found;
}

// Moves this window's claim to the given file; a null or empty path just gives the claim up. False
// means that another window has the file, and that window has been asked to come forward. The
// mutex is never locked: its name existing is what marks the file as open.
bool tunnel_claim_file(const char16_t *path)
{
    if (!path || !path[0]) {
        if (g_win.mutex)
            CloseHandle(g_win.mutex);
        g_win.mutex = nullptr;
        RemovePropW(g_win.hwnd, TUNNEL_HASH_PROP);
        return true;
    }
    uint32_t key = tunnel_path_hash(path);
    // Without this test the window would run into its own mutex below.
    if (own_key() == key)
        return true;
    std::u16string name = mutex_name(key);
    HANDLE m = CreateMutexW(nullptr, FALSE, W(name));
    // CreateMutexW returns a handle even when the name exists; only the last error tells the two
    // cases apart, so it must be read before any other call.
    if (m && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(m);
        m = nullptr;
        if (HWND owner = window_find_owner(key)) {
            raise_owner(owner);
            return false;
        }
        // A left-over name without a window: take it over.
        m = OpenMutexW(SYNCHRONIZE, FALSE, W(name));
    }
    // The old claim is dropped only here, so a refused claim leaves it untouched.
    if (g_win.mutex)
        CloseHandle(g_win.mutex);
    g_win.mutex = m;
    SetPropW(g_win.hwnd, TUNNEL_HASH_PROP, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(key)));
    return true;
}

// Claims the file first, then loads into a separate tunnel, so that a refused claim or a failed
// load leaves the current configuration as it was.
bool tunnel_open_file(const char16_t *path_in, bool connect)
{
    std::u16string path = full_path(path_in);
    if (!tunnel_claim_file(path.c_str()))
        return false;
    Tunnel fresh;
    tunnel_init(&fresh);
    char16_t msg[MESSAGE_SIZE];
    if (!tunnel_load(&fresh, path.c_str(), msg, MESSAGE_SIZE)) {
        window_message(g_win.hwnd, msg, MB_ICONERROR | MB_OK);
        tunnel_free(&fresh);
        // The claim has already moved to the file that failed to load, so it goes back to the
        // current file, or to none. If both are the same file, it is still right.
        if (!g_win.path[0] || !text_equal_nocase(g_win.path, path))
            tunnel_claim_file(g_win.path[0] ? g_win.path : nullptr);
        return false;
    }
    tunnel_free(&g_win.tunnel);
    // A plain struct copy that hands over what fresh holds, so fresh must not be freed after this.
    g_win.tunnel = fresh;
    text_copy(g_win.path, path, TEXT_LONG);
    recent_files_add(g_win.path);
    g_win.dirty = false;
    window_update_title();
    log_clear();
    log_add(-1, LOG_INFO, u"Loaded " + path);
    if (msg[0])
        log_add(-1, LOG_ERROR, msg);
    window_refresh();
    hop_list_select(0);
    if (connect && g_win.tunnel.hop_count > 0)
        tunnel_connect(g_win.engine, &g_win.tunnel);
    return true;
}

bool window_save(const char16_t *path_in)
{
    // The caller may pass g_win.path itself, which is written further down; the copy keeps source
    // and target apart.
    std::u16string path = path_in;
    char16_t msg[MESSAGE_SIZE];
    if (!tunnel_save(&g_win.tunnel, path.c_str(), msg, MESSAGE_SIZE)) {
        window_message(g_win.hwnd, msg, MB_ICONERROR | MB_OK);
        return false;
    }
    // Claimed only when the name changes. The file is already written by then, so a refusal leads
    // to a warning and the save still counts as done.
    if (!text_equal_nocase(full_path(path.c_str()), full_path(g_win.path)) &&
        !tunnel_claim_file(path.c_str()))
        window_message(g_win.hwnd,
                       u"The file was saved, but it is also open in another Tunnel Manager "
                       u"window.",
                       MB_ICONWARNING | MB_OK);
    text_copy(g_win.path, path, TEXT_LONG);
    recent_files_add(g_win.path);
    g_win.dirty = false;
    window_update_title();
    tray_update(false);
    return true;
}

bool window_save_as()
{
    std::u16string start = g_win.path[0] ? g_win.path : save_as_proposal(&g_win.tunnel);
    std::u16string chosen;
    // The filter is a list of null-separated pairs; the literal's own terminator supplies the
    // second null that ends it.
    if (!file_dialog(g_win.hwnd, true, start,
                     L"Tunnel configurations (*.vtunnel)\0*.vtunnel\0All files (*.*)\0*.*\0",
                     L"vtunnel", &chosen))
        return false;
    return window_save(chosen.c_str());
}

// Asks all its questions before it disconnects, so Cancel at the save question leaves the tunnel
// connected. Answering No to saving lets the caller go on, while a failed save or a cancelled Save
// As stops it.
bool window_confirm_leave(const char16_t *action)
{
    bool connected = window_connected();
    if (connected &&
        window_message(g_win.hwnd,
                       u"The tunnel is connected. Disconnect it and " + std::u16string(action) +
                           u"?",
                       MB_ICONQUESTION | MB_YESNO) != IDYES)
        return false;
    if (g_win.dirty) {
        int answer = window_message(g_win.hwnd, u"Save the changes to the tunnel configuration?",
                                    MB_ICONQUESTION | MB_YESNOCANCEL);
        if (answer == IDCANCEL)
            return false;
        if (answer == IDYES && !(g_win.path[0] ? window_save(g_win.path) : window_save_as()))
            return false;
    }
    if (connected)
        tunnel_disconnect(g_win.engine);
    return true;
}

// Empty slots are closed up: if only Recent1 and Recent3 are set, they become entries 0 and 1.
// Each round adds at most one path, so the count stays within RECENT_FILES_MAX.
void recent_files_load()
{
    IniDocument *doc = ini_open(false);
    g_win.recent.count = 0;
    for (int i = 1; i <= RECENT_FILES_MAX; i++) {
        char key[16];
        snprintf(key, sizeof key, "Recent%d", i);
        const char *v = ini_get(doc, TUNNEL_SETTINGS_SECTION, key);
        if (!v || !v[0])
            continue;
        std::u16string path = utf8_to_wide(v, strlen(v));
        text_copy(g_win.recent.paths[g_win.recent.count++], path, TEXT_LONG);
    }
    ini_close(doc);
}

void recent_files_add(const char16_t *path)
{
    recent_files_insert(&g_win.recent, path);
    recent_files_store();
    recent_files_menu();
}

// Finds the recent files submenu by position: the first item with a submenu in the first menu of
// the bar. Another submenu placed above it would be emptied and filled instead.
void recent_files_menu()
{
    HMENU file = GetSubMenu(GetMenu(g_win.hwnd), 0);
    HMENU recent = nullptr;
    for (int i = 0, n = GetMenuItemCount(file); i < n && !recent; i++)
        recent = GetSubMenu(file, i);
    if (!recent)
        return;
    // The items move up after each deletion, so it is always position 0 that goes.
    while (GetMenuItemCount(recent) > 0)
        DeleteMenu(recent, 0, MF_BYPOSITION);
    std::vector<RecentMenuItem> items = recent_menu_items(&g_win.recent, [](const char16_t *p) {
        return GetFileAttributesW(W(p)) != INVALID_FILE_ATTRIBUTES;
    });
    // The command id carries the item's entry number, not its place in the menu.
    for (const RecentMenuItem &it : items)
        AppendMenuW(recent, MF_STRING, IDM_RECENT_FIRST + it.entry, W(it.text));
    if (items.empty())
        AppendMenuW(recent, MF_STRING | MF_GRAYED, IDM_RECENT_NONE, L"(none)");
    DrawMenuBar(g_win.hwnd);
}
