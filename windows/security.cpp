/*
 * Limits access to the process and to objects it creates by building access control lists around
 * the current user's SID. The functions needed are first looked up in advapi32.dll, and the SIDs
 * are made once and kept for the life of the process. On top of these, process_acl_restrict
 * replaces the access list of the running process, while private_security_descriptor_make gives
 * callers a descriptor for their own objects. Failures come back as allocated error texts, except
 * in process_acl_restrict, which shows them in a fatal message box.
 */
#include "windows/winsys.h"

#include <aclapi.h>

#include "utils/memory.h"
#include "utils/str.h"

namespace {

using GetSecurityInfoFn = DWORD(WINAPI *)(HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID *,
                                          PSID *, PACL *, PACL *, PSECURITY_DESCRIPTOR *);
using SetSecurityInfoFn = DWORD(WINAPI *)(HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID,
                                          PSID, PACL, PACL);
using OpenProcessTokenFn = BOOL(WINAPI *)(HANDLE, DWORD, PHANDLE);
using GetTokenInformationFn = BOOL(WINAPI *)(HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD,
                                             PDWORD);
using InitializeSecurityDescriptorFn = BOOL(WINAPI *)(PSECURITY_DESCRIPTOR, DWORD);
using SetSecurityDescriptorOwnerFn = BOOL(WINAPI *)(PSECURITY_DESCRIPTOR, PSID, BOOL);
using SetEntriesInAclAFn = DWORD(WINAPI *)(ULONG, PEXPLICIT_ACCESS_A, PACL, PACL *);

// Filled by security_api_load, which must have returned true before any of these is called.
GetSecurityInfoFn p_GetSecurityInfo;
SetSecurityInfoFn p_SetSecurityInfo;
OpenProcessTokenFn p_OpenProcessToken;
GetTokenInformationFn p_GetTokenInformation;
InitializeSecurityDescriptorFn p_InitializeSecurityDescriptor;
SetSecurityDescriptorOwnerFn p_SetSecurityDescriptorOwner;
SetEntriesInAclAFn p_SetEntriesInAclA;

bool restricted;

// Leaves fn null when the library or the function is missing, so the caller can test the pointers
// together at the end.
template <class F>
void bind(HMODULE lib, F &fn, const char *name)
{
    fn = lib ? reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(lib, name))) : nullptr;
}

PSID world_sid, network_sid;

// Makes whichever of the three SIDs do not exist yet. On failure *error gets a text that the
// caller frees, and the SIDs already made stay for the next attempt.
bool make_sids(char **error)
{
    if (!user_sid_get()) {
        *error = str_printf("unable to construct SID for current user: %s",
                            windows_error_text(GetLastError()));
        return false;
    }
    if (!world_sid) {
        SID_IDENTIFIER_AUTHORITY world_auth = SECURITY_WORLD_SID_AUTHORITY;
        if (!AllocateAndInitializeSid(&world_auth, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0,
                                      &world_sid)) {
            // Kept null after a failure, so a later call tries again instead of taking it for a
            // finished SID.
            world_sid = nullptr;
            *error = str_printf("unable to construct SID for world: %s",
                                windows_error_text(GetLastError()));
            return false;
        }
    }
    if (!network_sid) {
        SID_IDENTIFIER_AUTHORITY nt_auth = SECURITY_NT_AUTHORITY;
        if (!AllocateAndInitializeSid(&nt_auth, 1, SECURITY_NETWORK_RID, 0, 0, 0, 0, 0, 0, 0,
                                      &network_sid)) {
            network_sid = nullptr;
            *error = str_printf("unable to construct SID for local same-user access only: %s",
                                windows_error_text(GetLastError()));
            return false;
        }
    }
    return true;
}

// The trustee is given as a SID, so the name field carries the SID pointer and not a string. The
// SID must stay valid until the list has been built.
void set_entry(EXPLICIT_ACCESS_A &ea, DWORD mask, ACCESS_MODE mode, PSID sid)
{
    ea = EXPLICIT_ACCESS_A{};
    ea.grfAccessPermissions = mask;
    ea.grfAccessMode = mode;
    ea.grfInheritance = NO_INHERITANCE;
    ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    ea.Trustee.ptstrName = static_cast<LPSTR>(sid);
}

bool restrict_inner(char **error)
{
    if (!security_api_load()) {
        *error = str_dup("unable to load the security functions");
        return false;
    }
    if (!make_sids(error))
        return false;
    EXPLICIT_ACCESS_A ea[2];
    // The world SID covers the current user too, and a denial comes before a grant. The two masks
    // share no bit (0xC0BFA & 0x1405 is 0), so the denial takes nothing from what the user is
    // granted. Keep them disjoint when changing either.
    set_entry(ea[0], 0xC0BFA, DENY_ACCESS, world_sid);
    set_entry(ea[1], 0x1405, GRANT_ACCESS, user_sid_get());
    PACL acl = nullptr;
    // This function returns its error code directly, so r goes into the message and not
    // GetLastError.
    DWORD r = p_SetEntriesInAclA(2, ea, nullptr, &acl);
    if (r != ERROR_SUCCESS) {
        *error = str_printf("unable to construct ACL: %s", windows_error_text(r));
        return false;
    }
    // The user also becomes the owner, since the owner of an object has rights over its access
    // list.
    r = p_SetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT,
                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, user_sid_get(),
                          nullptr, acl, nullptr);
    // The system keeps its own copy of the list on the process, so this one is freed whether or
    // not the call succeeded.
    LocalFree(acl);
    if (r != ERROR_SUCCESS) {
        *error = str_printf("Unable to set process ACL: %s", windows_error_text(r));
        return false;
    }
    return true;
}

}  // namespace

bool security_api_load()
{
    // -1 means not tried, 0 failed and 1 loaded. A failure is remembered as well, so later calls
    // return false without another lookup.
    static int state = -1;
    if (state < 0) {
        HMODULE advapi = load_system_dll("advapi32.dll");
        bind(advapi, p_GetSecurityInfo, "GetSecurityInfo");
        bind(advapi, p_SetSecurityInfo, "SetSecurityInfo");
        bind(advapi, p_OpenProcessToken, "OpenProcessToken");
        bind(advapi, p_GetTokenInformation, "GetTokenInformation");
        bind(advapi, p_InitializeSecurityDescriptor, "InitializeSecurityDescriptor");
        bind(advapi, p_SetSecurityDescriptorOwner, "SetSecurityDescriptorOwner");
        bind(advapi, p_SetEntriesInAclA, "SetEntriesInAclA");
        state = p_GetSecurityInfo && p_SetSecurityInfo && p_OpenProcessToken &&
                p_GetTokenInformation && p_InitializeSecurityDescriptor &&
                p_SetSecurityDescriptorOwner && p_SetEntriesInAclA;
    }
    return state == 1;
}

// Returns the cached SID, which callers must not free, or null on failure. A failure is not cached
// here, so the next call asks the token again.
PSID user_sid_get()
{
    static PSID sid;
    if (sid || !security_api_load())
        return sid;
    HANDLE token;
    if (!p_OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return nullptr;
    DWORD size = 0;
    // The first call has no buffer and fails on purpose; it only reports the size needed.
    p_GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    TOKEN_USER *user = static_cast<TOKEN_USER *>(mem_alloc(size ? size : 1, 1));
    if (size && p_GetTokenInformation(token, TokenUser, user, size, &size)) {
        DWORD len = GetLengthSid(user->User.Sid);
        // The SID inside the token data points into that same buffer, which is freed below, so a
        // copy of its own is kept.
        PSID copy = mem_alloc(len, 1);
        if (CopySid(len, copy, user->User.Sid))
            sid = copy;
        else
            mem_free(copy);
    }
    mem_free(user);
    CloseHandle(token);
    return sid;
}

// On success the caller owns both results and releases them with LocalFree. The descriptor only
// points to the list and to the cached user SID, so *pacl must live as long as *psd is in use. On
// failure both are null and *error holds a text to free.
bool private_security_descriptor_make(DWORD mask, PSECURITY_DESCRIPTOR *psd, PACL *pacl,
                                      char **error)
{
    *psd = nullptr;
    *pacl = nullptr;
    *error = nullptr;
    if (!security_api_load()) {
        *error = str_dup("unable to load the security functions");
        return false;
    }
    if (!make_sids(error))
        return false;

    EXPLICIT_ACCESS_A ea[3];
    // There is no old list to start from, so the revoke entries find nothing to remove and the
    // user's grant is what remains. Anyone the list does not name gets no access.
    set_entry(ea[0], mask, REVOKE_ACCESS, world_sid);
    set_entry(ea[1], mask, GRANT_ACCESS, user_sid_get());
    set_entry(ea[2], mask, REVOKE_ACCESS, network_sid);
    PACL acl = nullptr;
    DWORD r = p_SetEntriesInAclA(3, ea, nullptr, &acl);
    if (r != ERROR_SUCCESS) {
        *error = str_printf("unable to construct ACL: %s", windows_error_text(r));
        return false;
    }
    PSECURITY_DESCRIPTOR sd = LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH);
    const char *fail = nullptr;
    if (!sd)
        fail = "unable to allocate security descriptor: %s";
    else if (!p_InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION))
        fail = "unable to initialise security descriptor: %s";
    else if (!p_SetSecurityDescriptorOwner(sd, user_sid_get(), FALSE))
        fail = "unable to set owner in security descriptor: %s";
    else if (!SetSecurityDescriptorDacl(sd, TRUE, acl, FALSE))
        fail = "unable to set DACL in security descriptor: %s";
    // The error text is built before LocalFree runs, which could change the last error.
    if (fail) {
        *error = str_printf(fail, windows_error_text(GetLastError()));
        if (sd)
            LocalFree(sd);
        LocalFree(acl);
        return false;
    }
    *psd = sd;
    *pacl = acl;
    return true;
}

void process_acl_restrict()
{
    char *error = nullptr;
    if (!restrict_inner(&error)) {
        char *msg = str_printf("Could not restrict process ACL: %s", error);
        mem_free(error);
        fatal_message_box(msg);
    }
    // process_acl_is_restricted reports this flag and does not look at the process's actual access
    // list.
    restricted = true;
}

bool process_acl_is_restricted()
{
    return restricted;
}
