// The GSSAPI providers' Windows side: SSPI's entry points and operations.
#pragma once

#include <winsock2.h>
#include <windows.h>
#define SECURITY_WIN32
#include <security.h>

struct GssLibrary;

// SSPI's entry points, looked up into these process-wide slots each time a list is loaded.
struct SspiEntryPoints {
    ACQUIRE_CREDENTIALS_HANDLE_FN_A acquire_credentials_handle;
    INITIALIZE_SECURITY_CONTEXT_FN_A initialize_security_context;
    FREE_CONTEXT_BUFFER_FN free_context_buffer;
    FREE_CREDENTIALS_HANDLE_FN free_credentials_handle;
    DELETE_SECURITY_CONTEXT_FN delete_security_context;
    QUERY_CONTEXT_ATTRIBUTES_FN_A query_context_attributes;
    MAKE_SIGNATURE_FN make_signature;
    VERIFY_SIGNATURE_FN verify_signature;
};
extern SspiEntryPoints sspi_entry;

// Binds an SSPI library entry: looks up the entry points in secur32 and installs the operations.
bool gss_sspi_bind(GssLibrary *lib, HMODULE secur32);
// The text of an SSPI status.
const char *gss_sspi_status_text(SECURITY_STATUS status);
