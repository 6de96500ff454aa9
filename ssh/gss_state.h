// The GSSAPI state one connection's key exchange and user authentication share: the providers
// found, the one chosen, the server's imported name and a security context.
#pragma once

struct GssContext;
struct GssLibrary;
struct GssLibraryList;
struct GssName;

struct SshGssState {
    GssLibraryList *libs;  // null until loaded
    GssLibrary *lib;       // null when the list is empty
    GssName *srv_name;
    GssContext *ctx;  // what GSSAPI key exchange left, or the one being built
};
