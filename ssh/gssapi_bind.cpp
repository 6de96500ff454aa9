// A GSSAPI library bound to the providers' operations: its eleven gss_* entry points, the
// Kerberos 5 mechanism and host-based service names.
#include <cstring>
#include <ctime>

#include "ssh/gss_bindings.h"
#include "ssh/gssapi.h"
#include "utils/memory.h"
#include "utils/str.h"

namespace {

// Not const because gss_OID_desc holds a plain void pointer, but nothing here writes to the bytes.
// They have static storage, so descriptors pointing at them stay valid for the whole run.
unsigned char krb5_oid_bytes[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02};
unsigned char service_name_oid_bytes[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x01, 0x04};

}  // namespace

gss_OID_desc gss_mech_krb5_oid = {sizeof krb5_oid_bytes, krb5_oid_bytes};
gss_OID_desc gss_nt_service_name_oid = {sizeof service_name_oid_bytes, service_name_oid_bytes};

// The provider's private side of the opaque GssContext. The two status fields keep the outcome of
// the last context call, which gssapi_status_text later turns into words, so calls made just for
// cleanup use a separate minor variable.
struct GssContext {
    OM_uint32 maj_stat;
    OM_uint32 min_stat;
    // Null until the first init_sec_context call creates the context. Later rounds pass the same
    // handle back, and release deletes it.
    gss_ctx_id_t ctx;
    // Set when credentials are acquired. gssapi_init_context reports a newer expiry to its caller
    // but leaves this one as it was.
    time_t expiry;
};

namespace {

GssEntryPoints *entry_of(GssLibrary *lib)
{
    return lib->entry;
}

// Lends out the static identifier without copying it, so the caller must not free or change the
// value.
int gssapi_mech_oid(GssLibrary *, GssBuffer *oid)
{
    if (!oid)
        return GSS_STATUS_FAILURE;
    oid->length = gss_mech_krb5_oid.length;
    oid->value = gss_mech_krb5_oid.elements;
    return GSS_STATUS_OK;
}

int gssapi_import_host_name(GssLibrary *lib, const char *host, GssName **name)
{
    if (!host || !name)
        return GSS_STATUS_FAILURE;
    char *text = str_printf("host@%s", host);
    gss_buffer_desc buf = {std::strlen(text), text};
    OM_uint32 minor;
    gss_name_t out = nullptr;
    OM_uint32 major = entry_of(lib)->import_name(&minor, &buf, &gss_nt_service_name_oid, &out);
    // The library has built its own internal name by now, so the text can go before the result is
    // looked at, which covers the failure path too.
    mem_free(text);
    if (major != GSS_S_COMPLETE)
        return GSS_STATUS_FAILURE;
    *name = reinterpret_cast<GssName *>(out);
    return GSS_STATUS_OK;
}

int gssapi_free_name(GssLibrary *lib, GssName **name)
{
    if (!name)
        return GSS_STATUS_FAILURE;
    OM_uint32 minor;
    // The library takes the address of the handle, so it gets a local copy of the right type. The
    // caller's pointer is cleared afterwards whatever the status, so a failed release is not
    // retried.
    gss_name_t n = reinterpret_cast<gss_name_t>(*name);
    OM_uint32 major = entry_of(lib)->release_name(&minor, &n);
    *name = nullptr;
    return major == GSS_S_COMPLETE ? GSS_STATUS_OK : GSS_STATUS_FAILURE;
}

// Runs one round of the token exchange. The caller repeats it with each token from the server
// while it returns GSS_STATUS_CONTINUE, and sends whatever comes out in send_token. The context
// must come from gssapi_acquire_credentials, and the target from gssapi_import_host_name of the
// same library.
int gssapi_init_context(GssLibrary *lib, GssContext *ctx, GssName *target, bool delegate,
                        const GssBuffer *recv_token, GssBuffer *send_token, time_t *expiry,
                        unsigned long *lifetime)
{
    if (!ctx || !target)
        return GSS_STATUS_FAILURE;
    // Mutual authentication and integrity are requested every time, the latter because make_mic
    // and check_mic depend on it. Delegation is added just when the caller wants it.
    OM_uint32 flags = GSS_C_MUTUAL_FLAG | GSS_C_INTEG_FLAG | (delegate ? OM_uint32{GSS_C_DELEG_FLAG} : 0u);
    // The first round has no server token, and an empty buffer tells the library so.
    gss_buffer_desc in = {0, nullptr};
    if (recv_token)
        in = {recv_token->length, recv_token->value};
    gss_buffer_desc out = {0, nullptr};
    OM_uint32 time_rec = 0;
    // The null credential handle selects the default credentials, which is why
    // gssapi_acquire_credentials need not keep the one it obtained. The null bindings mean no
    // channel bindings, and the 0 before them asks for the default lifetime.
    ctx->maj_stat = entry_of(lib)->init_sec_context(
        &ctx->min_stat, nullptr, &ctx->ctx, reinterpret_cast<gss_name_t>(target),
        &gss_mech_krb5_oid, flags, 0, nullptr, &in, nullptr, &out, nullptr, &time_rec);
    // Copied before the status is examined, because a failing call can also produce a token for
    // the server. The caller frees it with free_token in either case.
    if (send_token) {
        send_token->length = out.length;
        send_token->value = out.value;
    }
    if (lifetime)
        *lifetime = time_rec;
    if (expiry)
        *expiry = gss_expiry_from_lifetime(time_rec, time(nullptr));
    // The full status word is compared, so a value with extra information bits set counts as
    // failure.
    if (ctx->maj_stat == GSS_S_COMPLETE)
        return GSS_STATUS_OK;
    if (ctx->maj_stat == GSS_S_CONTINUE_NEEDED)
        return GSS_STATUS_CONTINUE;
    return GSS_STATUS_FAILURE;
}

// Serves as both free_token and free_mic, since both kinds of buffer were allocated by the
// library. It must not be given the text from gssapi_status_text, which is on this program's heap.
// Clearing the fields leaves an empty buffer behind.
int gssapi_free_buffer(GssLibrary *lib, GssBuffer *buf)
{
    if (!buf)
        return GSS_STATUS_FAILURE;
    gss_buffer_desc b = {buf->length, buf->value};
    OM_uint32 minor;
    OM_uint32 major = entry_of(lib)->release_buffer(&minor, &b);
    buf->length = 0;
    buf->value = nullptr;
    return major == GSS_S_COMPLETE ? GSS_STATUS_OK : GSS_STATUS_FAILURE;
}

// Checks that usable Kerberos initiator credentials exist and learns their expiry, then gives them
// back and returns a context with no security context in it yet. On failure the output pointer is
// untouched and no context exists, so there is nothing to pass to status_text.
int gssapi_acquire_credentials(GssLibrary *lib, GssContext **out, time_t *expiry)
{
    if (!out)
        return GSS_STATUS_FAILURE;
    GssEntryPoints *e = entry_of(lib);
    GssContext *ctx = mem_new_array<GssContext>(1);
    *ctx = GssContext{0, 0, nullptr, GSS_NO_EXPIRY};
    gss_OID_set_desc mechs = {1, &gss_mech_krb5_oid};
    gss_cred_id_t cred = nullptr;
    OM_uint32 time_rec = 0;
    ctx->maj_stat = e->acquire_cred(&ctx->min_stat, nullptr, GSS_C_INDEFINITE, &mechs,
                                    GSS_C_INITIATE, &cred, nullptr, &time_rec);
    if (ctx->maj_stat == GSS_S_COMPLETE) {
        // A lifetime of 0 or "indefinite" from the general call says little about the Kerberos
        // ticket, so the mechanism itself is asked. A plain answer such as 36000 is used as it is.
        if (time_rec == 0 || time_rec == GSS_C_INDEFINITE)
            ctx->maj_stat = e->inquire_cred_by_mech(&ctx->min_stat, cred, &gss_mech_krb5_oid,
                                                    nullptr, &time_rec, nullptr, nullptr);
        OM_uint32 minor;
        // Reached whether or not the inquiry succeeded, so the credential handle is not leaked
        // when the next test fails.
        e->release_cred(&minor, &cred);
    }
    if (ctx->maj_stat != GSS_S_COMPLETE) {
        mem_free(ctx);
        return GSS_STATUS_FAILURE;
    }
    ctx->expiry = gss_expiry_from_lifetime(time_rec, time(nullptr));
    if (expiry)
        *expiry = ctx->expiry;
    *out = ctx;
    return GSS_STATUS_OK;
}

int gssapi_release_credentials(GssLibrary *lib, GssContext **pctx)
{
    if (!pctx || !*pctx)
        return GSS_STATUS_FAILURE;
    GssContext *ctx = *pctx;
    // A context that never got as far as init_sec_context has no handle to delete.
    if (ctx->ctx) {
        OM_uint32 minor;
        entry_of(lib)->delete_sec_context(&minor, &ctx->ctx, nullptr);
    }
    mem_free(ctx);
    *pctx = nullptr;
    return GSS_STATUS_OK;
}

// Needs a context that gssapi_init_context has established. The resulting MIC belongs to the
// library and is freed with free_mic.
int gssapi_make_mic(GssLibrary *lib, GssContext *ctx, const GssBuffer *message, GssBuffer *mic)
{
    if (!ctx || !message || !mic)
        return GSS_STATUS_FAILURE;
    gss_buffer_desc msg = {message->length, message->value};
    gss_buffer_desc tok = {0, nullptr};
    ctx->maj_stat = entry_of(lib)->get_mic(&ctx->min_stat, ctx->ctx, GSS_C_QOP_DEFAULT, &msg, &tok);
    mic->length = tok.length;
    mic->value = tok.value;
    return ctx->maj_stat == GSS_S_COMPLETE ? GSS_STATUS_OK : GSS_STATUS_FAILURE;
}

int gssapi_check_mic(GssLibrary *lib, GssContext *ctx, const GssBuffer *message,
                     const GssBuffer *mic)
{
    if (!ctx || !message || !mic)
        return GSS_STATUS_FAILURE;
    gss_buffer_desc msg = {message->length, message->value};
    gss_buffer_desc tok = {mic->length, mic->value};
    // The library reports the protection quality here. It is not examined, and the major status
    // alone decides.
    gss_qop_t qop = 0;
    ctx->maj_stat = entry_of(lib)->verify_mic(&ctx->min_stat, ctx->ctx, &msg, &tok, &qop);
    return ctx->maj_stat == GSS_S_COMPLETE ? GSS_STATUS_OK : GSS_STATUS_FAILURE;
}

// Joins the text of the major status and that of the mechanism's minor status with a space. Just
// the first message of each is taken, even if the library has more to give.
int gssapi_status_text(GssLibrary *lib, GssContext *ctx, GssBuffer *text)
{
    if (!ctx || !text)
        return GSS_STATUS_FAILURE;
    GssEntryPoints *e = entry_of(lib);
    OM_uint32 minor, msgctx = 0;
    gss_buffer_desc first = {0, nullptr}, second = {0, nullptr};
    if (e->display_status(&minor, ctx->maj_stat, GSS_C_GSS_CODE, &gss_mech_krb5_oid, &msgctx,
                          &first) != GSS_S_COMPLETE)
        return GSS_STATUS_FAILURE;
    // The first call may have left a continuation value here, and the second status has to start
    // from its first message.
    msgctx = 0;
    if (e->display_status(&minor, ctx->min_stat, GSS_C_MECH_CODE, &gss_mech_krb5_oid, &msgctx,
                          &second) != GSS_S_COMPLETE) {
        e->release_buffer(&minor, &first);
        return GSS_STATUS_FAILURE;
    }
    // One extra byte for the space, and another for the zero in the allocation, which the reported
    // length leaves out: texts of 5 and 7 bytes give length 13 in 14 bytes.
    size_t len = first.length + 1 + second.length;
    char *out = mem_new_array<char>(len + 1);
    std::memcpy(out, first.value, first.length);
    out[first.length] = ' ';
    std::memcpy(out + first.length + 1, second.value, second.length);
    out[len] = '\0';
    e->release_buffer(&minor, &first);
    e->release_buffer(&minor, &second);
    text->length = len;
    text->value = out;
    return GSS_STATUS_OK;
}

const GssLibraryVtable gssapi_vtable = {
    .mech_oid = gssapi_mech_oid,
    .import_host_name = gssapi_import_host_name,
    .free_name = gssapi_free_name,
    .init_context = gssapi_init_context,
    .free_token = gssapi_free_buffer,
    .acquire_credentials = gssapi_acquire_credentials,
    .release_credentials = gssapi_release_credentials,
    .make_mic = gssapi_make_mic,
    .check_mic = gssapi_check_mic,
    .free_mic = gssapi_free_buffer,
    .status_text = gssapi_status_text,
};

// F is deduced from the slot, so the untyped address gets the matching signature without a cast at
// each call. A miss leaves the slot null.
template <class F>
bool find(GssSymbolLookup lookup, void *ctx, const char *name, F &slot)
{
    slot = reinterpret_cast<F>(lookup(ctx, name));
    return slot != nullptr;
}

}  // namespace

bool gss_bind_library(GssLibrary *lib, GssSymbolLookup lookup, void *lookup_ctx)
{
    GssEntryPoints e = {};
    // The single & evaluates all the lookups even after a miss, where && would stop. The results
    // go into a local table, so the library entry stays unchanged on failure.
    bool all = find(lookup, lookup_ctx, "gss_delete_sec_context", e.delete_sec_context) &
               find(lookup, lookup_ctx, "gss_display_status", e.display_status) &
               find(lookup, lookup_ctx, "gss_get_mic", e.get_mic) &
               find(lookup, lookup_ctx, "gss_verify_mic", e.verify_mic) &
               find(lookup, lookup_ctx, "gss_import_name", e.import_name) &
               find(lookup, lookup_ctx, "gss_init_sec_context", e.init_sec_context) &
               find(lookup, lookup_ctx, "gss_release_buffer", e.release_buffer) &
               find(lookup, lookup_ctx, "gss_release_cred", e.release_cred) &
               find(lookup, lookup_ctx, "gss_release_name", e.release_name) &
               find(lookup, lookup_ctx, "gss_acquire_cred", e.acquire_cred) &
               find(lookup, lookup_ctx, "gss_inquire_cred_by_mech", e.inquire_cred_by_mech);
    if (!all)
        return false;
    lib->entry = mem_new_array<GssEntryPoints>(1);
    *lib->entry = e;
    lib->vt = &gssapi_vtable;
    return true;
}

// Frees just the table and leaves vt set. The operations read the table without a check, so none
// may be called after this.
void gss_unbind_library(GssLibrary *lib)
{
    mem_free(lib->entry);
    lib->entry = nullptr;
}

// With now at 1000, a lifetime of 600 gives 1600, and a lifetime of 0 gives 1000, already expired.
time_t gss_expiry_from_lifetime(unsigned long lifetime, time_t now)
{
    if (lifetime == GSS_C_INDEFINITE)
        return GSS_NO_EXPIRY;
    return now + static_cast<time_t>(lifetime);
}

// The preference order drives the outer loop, so it outranks the list's own order: with MIT and
// SSPI loaded and order {1, 0, 2}, SSPI is chosen. The result points into the list and is valid as
// long as the list is. Null means no loaded id occurs in order.
GssLibrary *gss_library_choose(GssLibraryList *list, const int order[GSS_LIB_COUNT])
{
    for (int pos = 0; pos < GSS_LIB_COUNT; pos++)
        for (int i = 0; i < list->nlibraries; i++)
            if (list->libraries[i].id == order[pos])
                return &list->libraries[i];
    return nullptr;
}

// Scans once and lets later separators overwrite earlier ones. For C:\gss\a.dll the colon is noted
// first, then the backslashes at 2 and 6, which gives 7.
size_t gss_custom_dir_length(const wchar_t *path)
{
    size_t len = 0;
    for (size_t i = 0; path[i]; i++) {
        if (path[i] == L'\\')
            len = i + 1;
        else if (path[i] == L':')
            len = i;
    }
    return len;
}
