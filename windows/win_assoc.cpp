// Registering the file types of session profiles, tunnel configurations and private keys for
// the current user.
#include <winsock2.h>
#include <windows.h>

#include <cstring>

#include "utils/memory.h"
#include "utils/ptrlen.h"
#include "utils/str.h"
#include "windows/win_assoc.h"
#include "windows/winsys.h"

namespace {

// A missing path and a directory both give false, so a folder that merely bears the name of a
// companion program is not registered.
bool is_file(const char *path)
{
    DWORD attr = GetFileAttributesA(path);
    return attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY);
}

// Tells the shell that associations have changed, so that Explorer rereads icons and commands
// without a new logon. This is best effort: without shell32.dll or the function it returns
// quietly, and the registry values stay as written.
void notify_shell()
{
    HMODULE shell = load_system_dll("shell32.dll");
    if (!shell)
        return;
    using ChangeNotifyFn = void(WINAPI *)(LONG, UINT, LPCVOID, LPCVOID);
    auto fn = reinterpret_cast<ChangeNotifyFn>(
        reinterpret_cast<void *>(GetProcAddress(shell, "SHChangeNotify")));
    if (fn)
        fn(0x08000000, 0, nullptr, nullptr);  // SHCNE_ASSOCCHANGED
}

}  // namespace

// Sets the unnamed default value of a key in the user's own classes, which needs no administrator
// rights. RegCreateKeyExA opens an existing key or creates it with its missing parents, so
// registering again simply overwrites the old text.
bool registry_set_default_value(const char *subkey, const char *text)
{
    char *path = str_printf("Software\\Classes\\%s", subkey);
    HKEY key;
    LONG r = RegCreateKeyExA(HKEY_CURRENT_USER, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_WRITE, nullptr, &key, nullptr);
    mem_free(path);
    if (r != ERROR_SUCCESS)
        return false;
    // The size of a REG_SZ value has to count the terminating NUL: "open" has four characters and
    // is stored with size 5.
    r = RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE *>(text),
                       static_cast<DWORD>(std::strlen(text) + 1));
    RegCloseKey(key);
    return r == ERROR_SUCCESS;
}

bool register_file_type(const char *extension, const char *progid, const char *type_name,
                        const char *icon, const char *open_label, const char *open_command,
                        const char *edit_command)
{
    // The position of a row matters, because the loop tells the optional edit rows by their index.
    // A further mandatory row must go before them, and the 6 in the loop must rise with it.
    struct {
        char *key;
        const char *value;
    } rows[] = {
        {str_dup(extension), progid},
        {str_dup(progid), type_name},
        {str_printf("%s\\DefaultIcon", progid), icon},
        {str_printf("%s\\shell", progid), "open"},
        {str_printf("%s\\shell\\open", progid), open_label},
        {str_printf("%s\\shell\\open\\command", progid), open_command},
        {str_printf("%s\\shell\\edit", progid), "&Edit"},
        {str_printf("%s\\shell\\edit\\command", progid), edit_command},
    };
    bool ok = true;
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        // The call stands before "&& ok" so that it still runs after an earlier failure. With a
        // null edit_command, rows 6 and 7 are skipped and do not affect the result.
        if (i < 6 || edit_command)
            ok = registry_set_default_value(rows[i].key, rows[i].value) && ok;
        // Skipped rows are freed too, since each key was allocated when the array was built.
        mem_free(rows[i].key);
    }
    return ok;
}

// A companion program that is not in the folder leaves its flag false and is no error. A failed
// registration does not stop the later types, and the message names the first one that failed. The
// caller frees the returned text.
char *register_file_associations_for(const char *program, bool *tunnel, bool *key)
{
    *tunnel = *key = false;
    const char *failed = nullptr;

    char *icon = str_printf("\"%s\",0", program);
    // The doubled percent sign comes out as %1, which the shell replaces with the path of the
    // opened file. The quotes around it keep a path with spaces together as one argument.
    char *open = str_printf("\"%s\" \"%%1\"", program);
    if (!register_file_type(".vantu", "Vantu.SessionProfile", "Vantu Larimon Session Profile",
                            icon, "&Connect", open, "notepad.exe \"%1\""))
        failed = "Vantu.SessionProfile";
    mem_free(icon);
    mem_free(open);

    const char *slash = std::strrchr(program, '\\');
    // The length includes the backslash, so a bare file name can follow directly: in C:\Apps\x.exe
    // it stands at index 7, and the first 8 characters, C:\Apps\, are kept.
    char *dir = slash ? ptrlen_to_str(ptrlen_make(program, static_cast<size_t>(slash - program + 1)))
                      : str_dup("");

    char *tunnel_exe = str_printf("%svantulr-tunnel.exe", dir);
    if (is_file(tunnel_exe)) {
        icon = str_printf("\"%s\",0", tunnel_exe);
        open = str_printf("\"%s\" \"%%1\"", tunnel_exe);
        char *edit = str_printf("\"%s\" -edit \"%%1\"", tunnel_exe);
        *tunnel = register_file_type(".vtunnel", "Vantu.TunnelConfig",
                                     "Vantu Larimon Tunnel Configuration", icon, "&Connect", open,
                                     edit);
        if (!*tunnel && !failed)
            failed = "Vantu.TunnelConfig";
        mem_free(icon);
        mem_free(open);
        mem_free(edit);
    }
    mem_free(tunnel_exe);

    char *key_exe = str_printf("%skestrand.exe", dir);
    if (is_file(key_exe)) {
        icon = str_printf("\"%s\",0", key_exe);
        open = str_printf("\"%s\" \"%%1\"", key_exe);
        *key = register_file_type(".vkf", "Vantu.PrivateKey", "Vantu Private Key File", icon,
                                  "&Open with Kestrand", open, nullptr);
        if (!*key && !failed)
            failed = "Vantu.PrivateKey";
        mem_free(icon);
        mem_free(open);
    }
    mem_free(key_exe);
    mem_free(dir);

    // Sent once after the last type, and after a failure as well, because some of the keys may
    // have been written.
    notify_shell();
    if (failed)
        return str_printf("Unable to write the file association to the registry\n"
                          "(HKEY_CURRENT_USER\\Software\\Classes\\%s).",
                          failed);
    return nullptr;
}

char *register_file_associations(bool *tunnel, bool *key)
{
    *tunnel = *key = false;
    char path[260];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // GetModuleFileNameA gives 0 on failure and the buffer size, here 260, when it had to cut the
    // path. Stopping in both cases keeps a truncated path out of the registry.
    if (n == 0 || n >= sizeof path)
        return str_dup("Unable to determine the location of this program.");
    return register_file_associations_for(path, tunnel, key);
}

char *file_association_info_text(bool tunnel, bool key)
{
    return str_printf(
        "Session profile files (*.vantu) are now opened with this program: double-clicking one "
        "starts the session.\n\n%s%sIf Windows still opens them with another program, choose "
        "'Open with' > 'Choose another app' once and select the program with 'Always use this "
        "app'.",
        tunnel ? "Tunnel configurations (*.vtunnel) are opened with the Tunnel Manager "
                 "(vantulr-tunnel.exe).\n\n"
               : "Tunnel configurations (*.vtunnel) were not associated: vantulr-tunnel.exe is "
                 "not in the folder of this program.\n\n",
        key ? "Private key files (*.vkf) are opened with Kestrand (kestrand.exe), which loads "
              "the key.\n\n"
            : "Private key files (*.vkf) were not associated: kestrand.exe is not in the folder "
              "of this program.\n\n");
}
