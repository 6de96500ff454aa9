// The GSSAPI providers for the native tests: Debian's Kerberos GSSAPI library, loaded with
// dlopen and bound as the Kerberos library is on Windows. There is no SSPI, and GSSCustom names
// another GSSAPI library to load the same way.
#include <dlfcn.h>

#include <cstring>

#include "ssh/gssapi.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/memory.h"
#include "utils/str.h"

namespace {

void *lookup(void *handle, const char *name)
{
    return dlsym(handle, name);
}

bool add(GssLibraryList *list, GssLibId id, const char *path, char *description)
{
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        mem_free(description);
        return false;
    }
    GssLibrary *lib = &list->libraries[list->nlibraries];
    lib->id = id;
    if (!gss_bind_library(lib, lookup, handle)) {
        dlclose(handle);
        mem_free(description);
        return false;
    }
    lib->description = description;
    lib->description_owned = true;
    lib->handle = handle;
    list->nlibraries++;
    return true;
}

}  // namespace

GssLibraryList *gss_libraries_load(Conf *conf)
{
    GssLibraryList *list = mem_new_array<GssLibraryList>(1);
    std::memset(static_cast<void *>(list), 0, sizeof *list);
    add(list, GSS_LIB_MIT, "libgssapi_krb5.so.2", str_dup("Using GSSAPI from GSSAPI64.DLL"));
    const Filename *custom = conf_get_filename(conf, CONF_GSSCustom);
    if (!filename_is_null(custom))
        add(list, GSS_LIB_CUSTOM, custom->utf8path,
            str_printf("Using GSSAPI from user-specified library '%s'", custom->cpath));
    return list;
}

void gss_libraries_free(GssLibraryList *list)
{
    if (!list)
        return;
    for (int i = 0; i < list->nlibraries; i++) {
        GssLibrary *lib = &list->libraries[i];
        mem_free(const_cast<char *>(lib->description));
        gss_unbind_library(lib);
        // The library stays loaded: it keeps its own caches in its globals, which an unload
        // would turn into leaks.
    }
    mem_free(list);
}
