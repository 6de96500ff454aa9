// The GSSAPI state one connection shares between key exchange and authentication.
#pragma once

#include "ssh/gssapi.h"

struct SshGssState {
    GssLibraryList *libs;  // null when none were loaded
    GssLibrary *lib;       // the chosen provider, or null
    GssName *srv_name;     // the imported target name
    GssContext *ctx;       // the credentials-plus-security context
};
