// Finding the GSSAPI providers: the Kerberos library under Program Files, SSPI, and a library
// the user names in GSSCustom.
#include <cstring>

#include "ssh/gssapi.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "windows/gss_win.h"
#include "windows/winsys.h"

namespace {

using AddDllDirectoryFn = DLL_DIRECTORY_COOKIE(WINAPI *)(PCWSTR);

// Dependencies are searched for in the system directory, in directories added by AddDllDirectory
// and beside the library itself, but not in the current directory or along PATH.
constexpr DWORD GSS_LOAD_FLAGS = LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_USER_DIRS |
                                 LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR;

// Loaded once and kept for the life of the process.
HMODULE kerberos_library;

void *lookup_symbol(void *module, const char *name)
{
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module), name));
}

// False means that the library can't be used; the caller then leaves the slot uncounted.
bool bind_gssapi(GssLibrary *lib, HMODULE module)
{
    lib->handle = module;
    return gss_bind_library(lib, lookup_symbol, module);
}

void add_directory(AddDllDirectoryFn add, const wchar_t *dir)
{
    // add is null where the system has no AddDllDirectory; the library is then loaded without the
    // extra directory.
    if (add)
        add(dir);
}

HMODULE load_kerberos(AddDllDirectoryFn add)
{
    // Only a success is remembered: after a failure the next call looks again.
    if (kerberos_library)
        return kerberos_library;
    char env[MAX_PATH];
    DWORD len = GetEnvironmentVariableA("ProgramFiles", env, sizeof env);
    // The result is 0 for an unset variable and the size needed for one that is too long. With a
    // MAX_PATH of 260, lengths from 1 to 259 pass.
    if (len < 1 || len > MAX_PATH - 1)
        return nullptr;
    char *dir = str_concat(env, "\\MIT\\Kerberos", nullptr);
    HMODULE module = nullptr;
    if (GetFileAttributesA(dir) != INVALID_FILE_ATTRIBUTES) {
        char *bin = str_concat(dir, "\\bin", nullptr);
        wchar_t wbin[MAX_PATH + 32];
        if (MultiByteToWideChar(CP_ACP, 0, bin, -1, wbin, MAX_PATH + 32))
            add_directory(add, wbin);
        char *dll = str_concat(bin, "\\gssapi64.dll", nullptr);
        module = LoadLibraryExA(dll, nullptr, GSS_LOAD_FLAGS);
        mem_free(dll);
        mem_free(bin);
    }
    mem_free(dir);
    kerberos_library = module;
    return module;
}

HMODULE load_custom(AddDllDirectoryFn add, const Filename *fn)
{
    const wchar_t *path = filename_to_wstr(fn);
    size_t dirlen = gss_custom_dir_length(path);
    // A length of 0 means there is no directory part to add, so the name goes to the loader as it
    // is.
    if (dirlen) {
        wchar_t *dir = mem_new_array<wchar_t>(dirlen + 1);
        std::memcpy(dir, path, dirlen * sizeof(wchar_t));
        dir[dirlen] = L'\0';
        add_directory(add, dir);
        mem_free(dir);
    }
    return LoadLibraryExW(path, nullptr, GSS_LOAD_FLAGS);
}

}  // namespace

// Tries the Kerberos library, then SSPI, then the user's own, and the list keeps that order. A
// provider is written into the slot at nlibraries and the count rises only when it is usable, so
// the next one overwrites a failed slot.
GssLibraryList *gss_libraries_load(Conf *conf)
{
    GssLibraryList *list = mem_new_array<GssLibraryList>(1);
    // Zeroing also leaves description_owned false, which is right for the literal descriptions
    // below.
    std::memset(static_cast<void *>(list), 0, sizeof *list);
    auto add = reinterpret_cast<AddDllDirectoryFn>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "AddDllDirectory")));

    if (HMODULE module = load_kerberos(add)) {
        GssLibrary *lib = &list->libraries[list->nlibraries];
        lib->id = GSS_LIB_MIT;
        lib->description = "Using GSSAPI from GSSAPI64.DLL";
        if (bind_gssapi(lib, module)) {
            // The module is shared through kerberos_library, so no list may hold a handle that
            // gss_libraries_free would release.
            lib->handle = nullptr;  // never unloaded
            list->nlibraries++;
        }
    }

    if (HMODULE secur32 = load_system_dll("secur32.dll")) {
        GssLibrary *lib = &list->libraries[list->nlibraries++];
        lib->id = GSS_LIB_SSPI;
        lib->description = "Using SSPI from SECUR32.DLL";
        lib->handle = secur32;
        gss_sspi_bind(lib, secur32);
    }

    const Filename *custom = conf_get_filename(conf, CONF_GSSCustom);
    if (!filename_is_null(custom)) {
        if (HMODULE module = load_custom(add, custom)) {
            GssLibrary *lib = &list->libraries[list->nlibraries];
            lib->id = GSS_LIB_CUSTOM;
            if (bind_gssapi(lib, module)) {
                // This text is allocated, unlike the other two, so it is marked as owned and freed
                // with the list.
                lib->description = str_printf("Using GSSAPI from user-specified library '%s'",
                                              custom->cpath);
                lib->description_owned = true;
                list->nlibraries++;
            } else {
                FreeLibrary(module);
            }
        }
    }
    return list;
}

void gss_libraries_free(GssLibraryList *list)
{
    if (!list)
        return;
    for (int i = 0; i < list->nlibraries; i++) {
        GssLibrary *lib = &list->libraries[i];
        if (lib->description_owned)
            mem_free(const_cast<char *>(lib->description));
        // Unbound while the module is still loaded, before FreeLibrary can take its code away.
        gss_unbind_library(lib);
        if (lib->handle && lib->id != GSS_LIB_MIT)
            FreeLibrary(static_cast<HMODULE>(lib->handle));
    }
    mem_free(list);
}
