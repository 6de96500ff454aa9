// The GSSAPI operations over SSPI's Kerberos package.
#include <cstring>
#include <ctime>

#include "ssh/gss_bindings.h"
#include "ssh/gssapi.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "windows/gss_win.h"

// Runs a client-side Kerberos exchange through Windows SSPI, then signs and checks messages under
// the resulting context. gss_sspi_bind fills the entry slots and installs the operation table, so
// it must come before the operations that call SSPI. Acquiring credentials creates the context
// record; init_context is then repeated, taking the peer's token in and giving one to send, for as
// long as it returns GSS_STATUS_CONTINUE. Signing and verifying use the finished context, and
// release frees the record. The slots are shared by the whole process, while the last status is
// kept per context for the status text.
SspiEntryPoints sspi_entry;

namespace {

// State behind the opaque GssContext pointer, living from sspi_acquire_credentials to
// sspi_release_credentials. cred is filled before the record is handed out; ctx means nothing
// until ctx_ref points to it.
struct SspiContext {
    SECURITY_STATUS status;
    CredHandle cred;
    CtxtHandle ctx;
    // Passing null here tells SSPI to start a new context. Later it points into this same record,
    // so the record must not be copied or moved.
    PCtxtHandle ctx_ref;  // null before the first round
};

// ISC_REQ_ALLOCATE_MEMORY makes SSPI allocate the output token, which is why sspi_init_context
// passes an empty buffer and sspi_free_token uses FreeContextBuffer. The flags combine as 0x2 |
// 0x4 | 0x10 | 0x100 = 0x116.
constexpr ULONG SSPI_REQUEST_FLAGS = ISC_REQ_MUTUAL_AUTH | ISC_REQ_REPLAY_DETECT |
                                     ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY;
static_assert(SSPI_REQUEST_FLAGS == 0x116);

SspiContext *sspi_of(GssContext *ctx)
{
    return reinterpret_cast<SspiContext *>(ctx);
}

// Seconds since 1970 of a local file time.
time_t unix_time_of_local(const FILETIME &local)
{
    FILETIME utc;
    LocalFileTimeToFileTime(&local, &utc);
    // FILETIME counts 100-nanosecond units from 1601, so the offset to 1970 is taken off before
    // scaling to seconds: 116444736010000000 leaves 10000000, which gives 1. The subtraction is
    // unsigned and wraps for earlier times, so the caller must rule out a zero timestamp itself.
    uint64_t t = (uint64_t{utc.dwHighDateTime} << 32) | utc.dwLowDateTime;
    return static_cast<time_t>((t - 116444736000000000ull) / 10000000ull);
}

int sspi_mech_oid(GssLibrary *, GssBuffer *oid)
{
    if (!oid)
        return GSS_STATUS_FAILURE;
    // The caller gets a pointer to the shared constant, not memory of its own, and must not free
    // it.
    oid->length = gss_mech_krb5_oid.length;
    oid->value = gss_mech_krb5_oid.elements;
    return GSS_STATUS_OK;
}

int sspi_import_host_name(GssLibrary *, const char *host, GssName **name)
{
    // SSPI takes its target as plain text, so the name object is just the formatted string: host
    // "example" gives "host/example". sspi_init_context casts it back to char.
    if (!host || !name)
        return GSS_STATUS_FAILURE;
    *name = reinterpret_cast<GssName *>(str_printf("host/%s", host));
    return GSS_STATUS_OK;
}

int sspi_free_name(GssLibrary *, GssName **name)
{
    if (!name)
        return GSS_STATUS_FAILURE;
    mem_free(*name);
    *name = nullptr;
    return GSS_STATUS_OK;
}

int sspi_acquire_credentials(GssLibrary *, GssContext **out, time_t *expiry)
{
    if (!out)
        return GSS_STATUS_FAILURE;
    // The zeroed record leaves ctx_ref null, so the first round starts a new context and a release
    // before any round has none to delete.
    SspiContext *c = mem_new_array<SspiContext>(1);
    *c = SspiContext{};
    TimeStamp ts;
    // The SSPI prototype takes a non-const string, so the name sits in a writable array.
    char package[] = "Kerberos";
    // The null principal and null authentication data select the current user's own logon
    // credentials.
    c->status = sspi_entry.acquire_credentials_handle(nullptr, package, SECPKG_CRED_OUTBOUND,
                                                      nullptr, nullptr, nullptr, nullptr,
                                                      &c->cred, &ts);
    if (c->status != SEC_E_OK) {
        // The record has not been handed out yet, so it is freed here and *out stays untouched.
        mem_free(c);
        return GSS_STATUS_FAILURE;
    }
    // The timestamp from this call is not used; an actual expiry is reported by sspi_init_context.
    if (expiry)
        *expiry = GSS_NO_EXPIRY;
    *out = reinterpret_cast<GssContext *>(c);
    return GSS_STATUS_OK;
}

// Performs one round of the handshake. On GSS_STATUS_CONTINUE the caller sends send_token, waits
// for the peer's answer and calls again with it as recv_token; in the first round recv_token is
// null. The expiry and lifetime outputs are optional.
int sspi_init_context(GssLibrary *, GssContext *ctx, GssName *target, bool delegate,
                      const GssBuffer *recv_token, GssBuffer *send_token, time_t *expiry,
                      unsigned long *lifetime)
{
    if (!ctx || !target)
        return GSS_STATUS_FAILURE;
    SspiContext *c = sspi_of(ctx);
    SecBuffer in_buf = {0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc in_desc = {SECBUFFER_VERSION, 1, &in_buf};
    if (recv_token) {
        in_buf.cbBuffer = static_cast<ULONG>(recv_token->length);
        in_buf.pvBuffer = recv_token->value;
    }
    SecBuffer out_buf = {0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc out_desc = {SECBUFFER_VERSION, 1, &out_buf};
    ULONG ret_flags = 0;
    TimeStamp ts = {};
    c->status = sspi_entry.initialize_security_context(
        &c->cred, c->ctx_ref, reinterpret_cast<char *>(target),
        SSPI_REQUEST_FLAGS | (delegate ? ISC_REQ_DELEGATE : 0), 0, SECURITY_NATIVE_DREP,
        recv_token ? &in_desc : nullptr, 0, &c->ctx, &out_desc, &ret_flags, &ts);
    c->ctx_ref = &c->ctx;
    // The token is SSPI's memory and must go back through sspi_free_token. It is handed over
    // before the status is examined, since a round that completes the context may still have
    // something to send.
    if (send_token) {
        send_token->length = out_buf.cbBuffer;
        send_token->value = out_buf.pvBuffer;
    }
    if (expiry || lifetime) {
        FILETIME local = {ts.LowPart, static_cast<DWORD>(ts.HighPart)};
        time_t now = time(nullptr), when = unix_time_of_local(local);
        time_t exp = GSS_NO_EXPIRY;
        unsigned long life = 0;
        // A zero timestamp, or one not in the future, is reported as GSS_NO_EXPIRY with lifetime
        // 0. An expiry 600 seconds ahead gives that time and a lifetime of 600.
        if ((ts.LowPart || ts.HighPart) && when > now) {
            exp = when;
            uint64_t diff = static_cast<uint64_t>(when - now);
            // unsigned long has 32 bits on Windows, so a difference of 4294967296 seconds is
            // capped to 4294967295.
            life = diff > 0xFFFFFFFFu ? 0xFFFFFFFFul : static_cast<unsigned long>(diff);
        }
        if (expiry)
            *expiry = exp;
        if (lifetime)
            *lifetime = life;
    }
    if (c->status == SEC_E_OK)
        return GSS_STATUS_OK;
    if (c->status == SEC_I_CONTINUE_NEEDED)
        return GSS_STATUS_CONTINUE;
    return GSS_STATUS_FAILURE;
}

int sspi_free_token(GssLibrary *, GssBuffer *token)
{
    if (!token)
        return GSS_STATUS_FAILURE;
    // The value was allocated by SSPI, so mem_free would be the wrong release. Clearing the fields
    // below makes a repeated call skip this step.
    if (token->value)
        sspi_entry.free_context_buffer(token->value);
    token->length = 0;
    token->value = nullptr;
    return GSS_STATUS_OK;
}

int sspi_release_credentials(GssLibrary *, GssContext **pctx)
{
    if (!pctx || !*pctx)
        return GSS_STATUS_FAILURE;
    SspiContext *c = sspi_of(*pctx);
    sspi_entry.free_credentials_handle(&c->cred);
    // ctx_ref is still null if no round was ever run, and then there is no context to delete.
    if (c->ctx_ref)
        sspi_entry.delete_security_context(&c->ctx);
    mem_free(c);
    *pctx = nullptr;
    return GSS_STATUS_OK;
}

// Signs message into a newly allocated buffer that the caller releases with sspi_free_mic. mic is
// written only at the end, so a failure leaves it unchanged.
int sspi_make_mic(GssLibrary *, GssContext *ctx, const GssBuffer *message, GssBuffer *mic)
{
    if (!ctx || !message || !mic)
        return GSS_STATUS_FAILURE;
    SspiContext *c = sspi_of(ctx);
    SecPkgContext_Sizes sizes = {};
    c->status = sspi_entry.query_context_attributes(&c->ctx, SECPKG_ATTR_SIZES, &sizes);
    if (c->status != SEC_E_OK)
        return c->status;
    // No room for a signature is a failure, not a MIC of nothing.
    if (sizes.cbMaxSignature == 0) {
        c->status = GSS_STATUS_FAILURE;
        return GSS_STATUS_FAILURE;
    }
    void *sig = mem_alloc(sizes.cbMaxSignature, 1);
    SecBuffer bufs[2] = {
        {static_cast<ULONG>(message->length), SECBUFFER_DATA, message->value},
        {sizes.cbMaxSignature, SECBUFFER_TOKEN, sig},
    };
    SecBufferDesc desc = {SECBUFFER_VERSION, 2, bufs};
    c->status = sspi_entry.make_signature(&c->ctx, 0, &desc, 0);
    if (c->status != SEC_E_OK) {
        mem_free(sig);
        return c->status;
    }
    // cbMaxSignature is only an upper bound, and SSPI lowers cbBuffer to the size it used: with a
    // maximum of 64 and 28 bytes written, length becomes 28.
    mic->length = bufs[1].cbBuffer;
    mic->value = sig;
    return SEC_E_OK;
}

int sspi_check_mic(GssLibrary *, GssContext *ctx, const GssBuffer *message, const GssBuffer *mic)
{
    if (!ctx || !message || !mic)
        return GSS_STATUS_FAILURE;
    SspiContext *c = sspi_of(ctx);
    SecBuffer bufs[2] = {
        {static_cast<ULONG>(message->length), SECBUFFER_DATA, message->value},
        {static_cast<ULONG>(mic->length), SECBUFFER_TOKEN, mic->value},
    };
    SecBufferDesc desc = {SECBUFFER_VERSION, 2, bufs};
    ULONG qop = 0;
    c->status = sspi_entry.verify_signature(&c->ctx, &desc, 0, &qop);
    return c->status;
}

int sspi_free_mic(GssLibrary *, GssBuffer *mic)
{
    if (!mic)
        return GSS_STATUS_FAILURE;
    // Unlike a token, a MIC was allocated by mem_alloc in sspi_make_mic, so it is not given to
    // SSPI.
    mem_free(mic->value);
    mic->length = 0;
    mic->value = nullptr;
    return GSS_STATUS_OK;
}

int sspi_status_text(GssLibrary *, GssContext *ctx, GssBuffer *text)
{
    if (!ctx || !text)
        return GSS_STATUS_FAILURE;
    // The table's text is constant, so the caller receives a copy. The length leaves out the
    // terminating zero.
    char *t = str_dup(gss_sspi_status_text(sspi_of(ctx)->status));
    text->length = std::strlen(t);
    text->value = t;
    return GSS_STATUS_OK;
}

const GssLibraryVtable sspi_vtable = {
    .mech_oid = sspi_mech_oid,
    .import_host_name = sspi_import_host_name,
    .free_name = sspi_free_name,
    .init_context = sspi_init_context,
    .free_token = sspi_free_token,
    .acquire_credentials = sspi_acquire_credentials,
    .release_credentials = sspi_release_credentials,
    .make_mic = sspi_make_mic,
    .check_mic = sspi_check_mic,
    .free_mic = sspi_free_mic,
    .status_text = sspi_status_text,
};

struct StatusText {
    SECURITY_STATUS status;
    const char *text;
};

const StatusText status_texts[] = {
    {SEC_E_OK, "SSPI status OK"},
    {SEC_E_INSUFFICIENT_MEMORY, "One or more of the SecBufferDesc structures passed as an OUT "
                                "parameter has a buffer that is too small."},
    {SEC_E_INVALID_HANDLE, "The handle passed to the function is invalid."},
    {SEC_E_TARGET_UNKNOWN, "The target was not recognized."},
    {SEC_E_INTERNAL_ERROR, "The Local Security Authority cannot be contacted."},
    {SEC_E_INVALID_TOKEN,
     "The error is due to a malformed input token, such as a token corrupted in transit, a token "
     "of incorrect size, or a token passed into the wrong security package. Passing a token to "
     "the wrong package can happen if client and server did not negotiate the proper security "
     "package."},
    {SEC_E_LOGON_DENIED, "The logon failed."},
    {SEC_E_NO_CREDENTIALS, "No credentials are available in the security package."},
    {SEC_E_NO_AUTHENTICATING_AUTHORITY,
     "No authority could be contacted for authentication.The domain name of the authenticating "
     "party could be wrong, the domain could be unreachable, or there might have been a trust "
     "relationship failure."},
};

// F is deduced from the slot, so the looked-up address takes exactly that slot's function type.
template <class F>
void lookup(HMODULE lib, const char *name, F &slot)
{
    slot = reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(lib, name)));
}

}  // namespace

const char *gss_sspi_status_text(SECURITY_STATUS status)
{
    // An unlisted status falls through to a general text, so the result is never null. It is
    // static text and must not be freed.
    for (const StatusText &st : status_texts)
        if (st.status == status)
            return st.text;
    return "Internal SSPI error";
}

bool gss_sspi_bind(GssLibrary *lib, HMODULE secur32)
{
    // The A variants match the slot types and the char strings the operations pass; a W variant
    // would misread the package and target names.
    lookup(secur32, "AcquireCredentialsHandleA", sspi_entry.acquire_credentials_handle);
    lookup(secur32, "InitializeSecurityContextA", sspi_entry.initialize_security_context);
    lookup(secur32, "FreeContextBuffer", sspi_entry.free_context_buffer);
    lookup(secur32, "FreeCredentialsHandle", sspi_entry.free_credentials_handle);
    lookup(secur32, "DeleteSecurityContext", sspi_entry.delete_security_context);
    lookup(secur32, "QueryContextAttributesA", sspi_entry.query_context_attributes);
    lookup(secur32, "MakeSignature", sspi_entry.make_signature);
    lookup(secur32, "VerifySignature", sspi_entry.verify_signature);
    lib->vt = &sspi_vtable;
    lib->entry = nullptr;
    return true;
}
