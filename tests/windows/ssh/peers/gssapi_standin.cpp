// Stand-in for a Kerberos GSSAPI library (gssapi64.dll): the eleven gss_* entry points over a
// fake mechanism. Two rounds make a context (a token, then completion); a MIC is "mic:" and the
// message. What fails, and the lifetimes, come from the script in VT_GSS_SCRIPT, a list of
// key=value words split by commas:
//   fail=NAME (an entry point without its gss_ prefix, e.g. init_sec_context) returns major
//   0x000d0000 with minor 7; lifetime=N is what acquire_cred reports; inquire_lifetime=N is
//   what inquire_cred_by_mech reports.
// vt_standin_last() tells the test what the last calls received.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ssh/gss_bindings.h"

// C linkage keeps the plain gss_* names, by which a library loaded at run time is searched.
#define GSS_EXPORT extern "C" __declspec(dllexport)

namespace {

constexpr OM_uint32 STANDIN_FAILURE = 0x000d0000;
constexpr OM_uint32 STANDIN_MINOR = 7;

// What vt_standin_last() reports. These live as long as the library stays loaded, and inquiries is
// never reset, so a test has to compare it with an earlier count.
std::string last_name;
OM_uint32 last_flags;
int inquiries;

// Read afresh on each call: the test changes it between calls.
std::string script_text()
{
    char buf[512];
    // Asks Windows directly: getenv reads the C runtime's own copy, which need not show a change
    // made elsewhere in the process.
    DWORD n = GetEnvironmentVariableA("VT_GSS_SCRIPT", buf, sizeof buf);
    // When the buffer is too small the call returns the size needed, so n < sizeof buf also tells
    // that the text fitted. A longer script counts as empty.
    return n > 0 && n < sizeof buf ? std::string(buf, n) : "";
}

std::string script_value(const char *key)
{
    // Commas at both ends let the first and last words match like the others. They also keep
    // "lifetime" from matching inside "inquire_lifetime=5", since the search is for ",lifetime=".
    std::string script = "," + script_text() + ",";
    std::string k = std::string(",") + key + "=";
    size_t at = script.find(k);
    if (at == std::string::npos)
        return "";
    at += k.size();
    return script.substr(at, script.find(',', at) - at);
}

// Looks for the whole word, so a script may hold several fail= entries. The minor code is touched
// only on failure; the entry points set it to 0 beforehand.
bool fails(const char *name, OM_uint32 *minor)
{
    if (("," + script_text() + ",").find(std::string(",fail=") + name + ",") == std::string::npos)
        return false;
    if (minor)
        *minor = STANDIN_MINOR;
    return true;
}

// The default applies only when the key is absent or has no value; lifetime=0 really reports 0.
OM_uint32 lifetime(const char *key, OM_uint32 dflt)
{
    std::string v = script_value(key);
    return v.empty() ? dflt : static_cast<OM_uint32>(std::strtoul(v.c_str(), nullptr, 10));
}

// The memory comes from this library's malloc and must go back through gss_release_buffer. The
// closing NUL is a convenience and is not counted in length.
void fill(gss_buffer_desc *buf, const std::string &s)
{
    buf->length = s.size();
    buf->value = std::malloc(s.size() + 1);
    std::memcpy(buf->value, s.c_str(), s.size() + 1);
}

// The object behind a gss_name_t. gss_import_name creates it, gss_init_sec_context reads it and
// gss_release_name deletes it.
struct Name {
    std::string text;
};
struct Context {
    // Calls to gss_init_sec_context made so far on this context; 0 means that the token has not
    // been given out.
    int rounds;
};

}  // namespace

// 0 asks for the last imported name, 1 for the last request flags, and any other value for the
// number of inquiries.
GSS_EXPORT const char *vt_standin_last(int what)
{
    // Static so that the pointer outlives the call. The next call overwrites the text, so the
    // caller has to copy what it wants to keep.
    static std::string out;
    out = what == 0 ? last_name : what == 1 ? std::to_string(last_flags) : std::to_string(inquiries);
    return out.c_str();
}

GSS_EXPORT OM_uint32 gss_import_name(OM_uint32 *minor, gss_buffer_desc *input, gss_OID_desc *,
                                     gss_name_t *name)
{
    *minor = 0;
    if (fails("import_name", minor))
        return STANDIN_FAILURE;
    // The length is used because a GSSAPI buffer need not end in NUL. A scripted failure returns
    // earlier and leaves the previous name in place.
    last_name.assign(static_cast<const char *>(input->value), input->length);
    *name = reinterpret_cast<gss_name_t>(new Name{last_name});
    return GSS_S_COMPLETE;
}

GSS_EXPORT OM_uint32 gss_release_name(OM_uint32 *minor, gss_name_t *name)
{
    *minor = 0;
    delete reinterpret_cast<Name *>(*name);
    *name = nullptr;
    return GSS_S_COMPLETE;
}

// The credential is just a heap object that gives a non-null handle for gss_release_cred to
// delete.
GSS_EXPORT OM_uint32 gss_acquire_cred(OM_uint32 *minor, gss_name_t, OM_uint32, gss_OID_set_desc *,
                                      gss_cred_usage_t, gss_cred_id_t *cred, gss_OID_set_desc **,
                                      OM_uint32 *time_rec)
{
    *minor = 0;
    if (fails("acquire_cred", minor))
        return STANDIN_FAILURE;
    *cred = reinterpret_cast<gss_cred_id_t>(new int(1));
    if (time_rec)
        *time_rec = lifetime("lifetime", 3600);
    return GSS_S_COMPLETE;
}

GSS_EXPORT OM_uint32 gss_release_cred(OM_uint32 *minor, gss_cred_id_t *cred)
{
    *minor = 0;
    delete reinterpret_cast<int *>(*cred);
    *cred = nullptr;
    return GSS_S_COMPLETE;
}

#if !defined(VT_GSS_WITHOUT_INQUIRE)
// With VT_GSS_WITHOUT_INQUIRE defined the library lacks this export, which lets a test meet a
// library that does not offer it.
GSS_EXPORT OM_uint32 gss_inquire_cred_by_mech(OM_uint32 *minor, gss_cred_id_t, gss_OID_desc *,
                                              gss_name_t *, OM_uint32 *initiator_lifetime,
                                              OM_uint32 *, gss_cred_usage_t *)
{
    *minor = 0;
    // Counted before the failure check, so inquiries that fail by script are included.
    inquiries++;
    if (fails("inquire_cred_by_mech", minor))
        return STANDIN_FAILURE;
    if (initiator_lifetime)
        *initiator_lifetime = lifetime("inquire_lifetime", GSS_C_INDEFINITE);
    return GSS_S_COMPLETE;
}
#endif

GSS_EXPORT OM_uint32 gss_init_sec_context(OM_uint32 *minor, gss_cred_id_t, gss_ctx_id_t *ctx,
                                          gss_name_t target, gss_OID_desc *, OM_uint32 req_flags,
                                          OM_uint32, gss_channel_bindings_struct *,
                                          gss_buffer_desc *input, gss_OID_desc **,
                                          gss_buffer_desc *output, OM_uint32 *,
                                          OM_uint32 *time_rec)
{
    *minor = 0;
    last_flags = req_flags;
    // Cleared before anything can fail, so a caller that releases the buffer after an error frees
    // a null pointer.
    output->length = 0;
    output->value = nullptr;
    if (fails("init_sec_context", minor))
        return STANDIN_FAILURE;
    // The first call comes with a null handle and gets a new context, which the caller has to pass
    // in again for the second round.
    if (!*ctx)
        *ctx = reinterpret_cast<gss_ctx_id_t>(new Context{0});
    Context *c = reinterpret_cast<Context *>(*ctx);
    if (time_rec)
        *time_rec = lifetime("lifetime", 3600);
    // The first round sends "vt-token:" and the target name and asks to be called again. The
    // second finds rounds at 1, goes on to the input check and leaves the output empty.
    if (c->rounds++ == 0) {
        fill(output, "vt-token:" + reinterpret_cast<Name *>(target)->text);
        return GSS_S_CONTINUE_NEEDED;
    }
    // The second round needs a token from the peer. This failure leaves the minor code at 0,
    // unlike a scripted one, which sets 7.
    if (!input || input->length == 0)
        return STANDIN_FAILURE;
    return GSS_S_COMPLETE;
}

GSS_EXPORT OM_uint32 gss_delete_sec_context(OM_uint32 *minor, gss_ctx_id_t *ctx, gss_buffer_desc *)
{
    *minor = 0;
    // Deleting null does nothing and the handle is cleared afterwards, so a repeated call has no
    // effect.
    delete reinterpret_cast<Context *>(*ctx);
    *ctx = nullptr;
    return GSS_S_COMPLETE;
}

GSS_EXPORT OM_uint32 gss_get_mic(OM_uint32 *minor, gss_ctx_id_t, gss_qop_t, gss_buffer_desc *message,
                                 gss_buffer_desc *token)
{
    *minor = 0;
    if (fails("get_mic", minor))
        return STANDIN_FAILURE;
    // The message "abc" gives the seven bytes "mic:abc".
    fill(token, "mic:" + std::string(static_cast<const char *>(message->value), message->length));
    return GSS_S_COMPLETE;
}

GSS_EXPORT OM_uint32 gss_verify_mic(OM_uint32 *minor, gss_ctx_id_t, gss_buffer_desc *message,
                                    gss_buffer_desc *token, gss_qop_t *)
{
    *minor = 0;
    // Rebuilds the token gss_get_mic would give and compares every byte. No context is consulted,
    // so a MIC made under one context verifies under another.
    std::string want = "mic:" + std::string(static_cast<const char *>(message->value), message->length);
    if (fails("verify_mic", minor) ||
        std::string(static_cast<const char *>(token->value), token->length) != want)
        return STANDIN_FAILURE;
    return GSS_S_COMPLETE;
}

GSS_EXPORT OM_uint32 gss_release_buffer(OM_uint32 *minor, gss_buffer_desc *buffer)
{
    *minor = 0;
    // free accepts null, so an empty buffer, or one already released, can be passed.
    std::free(buffer->value);
    buffer->value = nullptr;
    buffer->length = 0;
    return GSS_S_COMPLETE;
}

// Setting the message context to 0 tells the caller that there is no further text to fetch, which
// ends the usual loop around this call.
GSS_EXPORT OM_uint32 gss_display_status(OM_uint32 *minor, OM_uint32 status, int status_type,
                                        gss_OID_desc *, OM_uint32 *message_context,
                                        gss_buffer_desc *text)
{
    *minor = 0;
    *message_context = 0;
    if (fails("display_status", minor))
        return STANDIN_FAILURE;
    char buf[64];
    // The type of the status picks the wording, so a test can tell from the text which of the two
    // codes was passed on.
    if (status_type == GSS_C_GSS_CODE)
        std::snprintf(buf, sizeof buf, "stand-in major 0x%x", static_cast<unsigned>(status));
    else
        std::snprintf(buf, sizeof buf, "stand-in minor %u", static_cast<unsigned>(status));
    fill(text, buf);
    return GSS_S_COMPLETE;
}
