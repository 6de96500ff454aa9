// GSSAPI providers: a Kerberos library, SSPI and a user-specified library, each behind one
// table of eleven operations. The mechanism is always Kerberos 5.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct Conf;

enum GssLibId : int {
    GSS_LIB_MIT = 0,
    GSS_LIB_SSPI = 1,
    GSS_LIB_CUSTOM = 2,
};
constexpr int GSS_LIB_COUNT = 3;

enum GssStatus : int {
    GSS_STATUS_OK = 0,
    GSS_STATUS_CONTINUE = 1,  // another token round is needed
    GSS_STATUS_FAILURE = 6,
};

// Tokens, MICs, OIDs and status texts.
struct GssBuffer {
    size_t length;
    void *value;
};

// Provider-owned: an imported target name and a credentials-plus-security context.
struct GssName;
struct GssContext;

// Expiry: seconds since 1970 (UTC), GSS_NO_EXPIRY when unknown or unlimited.
constexpr time_t GSS_NO_EXPIRY = -1;

struct GssLibrary;

// Every operation takes its library first. A missing argument gives GSS_STATUS_FAILURE. Under
// SSPI, make_mic and check_mic return the raw SSPI status (0 on success).
struct GssLibraryVtable {
    int (*mech_oid)(GssLibrary *lib, GssBuffer *oid);
    int (*import_host_name)(GssLibrary *lib, const char *host, GssName **name);
    int (*free_name)(GssLibrary *lib, GssName **name);
    int (*init_context)(GssLibrary *lib, GssContext *ctx, GssName *target, bool delegate,
                        const GssBuffer *recv_token, GssBuffer *send_token, time_t *expiry,
                        unsigned long *lifetime);
    int (*free_token)(GssLibrary *lib, GssBuffer *token);
    int (*acquire_credentials)(GssLibrary *lib, GssContext **ctx, time_t *expiry);
    int (*release_credentials)(GssLibrary *lib, GssContext **ctx);
    int (*make_mic)(GssLibrary *lib, GssContext *ctx, const GssBuffer *message, GssBuffer *mic);
    int (*check_mic)(GssLibrary *lib, GssContext *ctx, const GssBuffer *message,
                     const GssBuffer *mic);
    int (*free_mic)(GssLibrary *lib, GssBuffer *mic);
    // The last status as text with a terminating zero, on the heap (free with mem_free).
    int (*status_text)(GssLibrary *lib, GssContext *ctx, GssBuffer *text);
};

struct GssEntryPoints;

struct GssLibrary {
    GssLibId id;
    // Logged by the callers when the provider is used.
    const char *description;
    bool description_owned;
    const GssLibraryVtable *vt;
    // GSSAPI providers: the library's entry points (SSPI: null).
    GssEntryPoints *entry;
    void *handle;  // the loaded library, for unloading
};

struct GssLibraryList {
    int nlibraries;
    GssLibrary libraries[GSS_LIB_COUNT];
};

// Finds the providers the machine has, in the order Kerberos library, SSPI, user-specified.
GssLibraryList *gss_libraries_load(Conf *conf);
// Unloads the user-specified library and SSPI; the Kerberos library stays for the process.
void gss_libraries_free(GssLibraryList *list);

// The first provider in the list whose id is at the earliest position of order (GSSLibs).
GssLibrary *gss_library_choose(GssLibraryList *list, const int order[GSS_LIB_COUNT]);

// Binds a GSSAPI library: the eleven gss_* entry points found by lookup, and the GSSAPI
// operations. False (nothing bound) when an entry point is missing.
using GssSymbolLookup = void *(*)(void *ctx, const char *name);
bool gss_bind_library(GssLibrary *lib, GssSymbolLookup lookup, void *lookup_ctx);
void gss_unbind_library(GssLibrary *lib);

// The directory part of a user-specified library's path: its length up to and including the
// last backslash, or up to a drive colon that is the last separator; 0 when there is neither.
size_t gss_custom_dir_length(const wchar_t *path);

// Expiry from a lifetime in seconds: none for the unlimited lifetime 0xFFFFFFFF.
time_t gss_expiry_from_lifetime(unsigned long lifetime, time_t now);
