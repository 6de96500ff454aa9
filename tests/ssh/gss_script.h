// A scripted GSSAPI library for the key-exchange tests: context rounds with tokens "c0",
// "c1", ..., failures on request, and a MIC check that wants "mic:" followed by the message.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "ssh/gss_state.h"
#include "ssh/gssapi.h"
#include "utils/memory.h"

// One script serves one test connection. Its state points back at its own lib member, so an object
// must stay where it was built; a copy would still refer to the original.
struct GssScript {
    GssLibrary lib;  // first: the operations find the script from it
    SshGssState state{};
    // Behaviour.
    bool import_ok = true, acquire_ok = true;
    // Calls count from 0: a value of 0 completes on the first call, while 2 gives CONTINUE,
    // CONTINUE, OK.
    int complete_after = 0;  // the call from which init_context reports completion
    // Counted like complete_after, afresh from each successful acquire.
    int fail_call = -1;      // this call of init_context fails (-1: none)
    bool empty_first_token = false;
    const char *status = "scripted failure";  // null: no description
    unsigned long lifetime = 3600;
    time_t expiry = 1000000;
    // What happened.
    int calls = 0;  // init_context calls
    std::vector<std::string> received;  // since the last acquire ("" for none)
    std::vector<std::string> mic_messages;
    int acquired = 0, released = 0;
    bool delegate_seen = false;

    GssScript();
    // The cast holds only for a GssLibrary that is the first member of a GssScript.
    static GssScript &of(GssLibrary *lib) { return *reinterpret_cast<GssScript *>(lib); }
};

namespace gss_script_ops {

// Callers only compare the context with null or hand it back, so the address of one static byte
// serves all of them.
inline GssContext *fake_ctx()
{
    static char c;
    return reinterpret_cast<GssContext *>(&c);
}

// The bytes are allocated here and released by free_token; an empty token has a null value.
inline void put_token(GssBuffer *b, const std::string &s)
{
    b->length = s.size();
    b->value = s.empty() ? nullptr : mem_new_array<char>(s.size());
    if (!s.empty())
        std::memcpy(b->value, s.data(), s.size());
}

inline int mech_oid(GssLibrary *, GssBuffer *)
{
    return GSS_STATUS_FAILURE;
}

inline int import_host_name(GssLibrary *lib, const char *, GssName **name)
{
    static char n;
    if (!GssScript::of(lib).import_ok)
        return GSS_STATUS_FAILURE;
    *name = reinterpret_cast<GssName *>(&n);
    return GSS_STATUS_OK;
}

inline int free_name(GssLibrary *, GssName **name)
{
    *name = nullptr;
    return GSS_STATUS_OK;
}

inline int init_context(GssLibrary *lib, GssContext *ctx, GssName *target, bool delegate,
                        const GssBuffer *recv, GssBuffer *send, time_t *, unsigned long *lifetime)
{
    GssScript &s = GssScript::of(lib);
    if (!ctx || !target)
        return GSS_STATUS_FAILURE;
    // Calls without a context or target have already been turned away, so they neither use up a
    // number nor appear in received.
    int call = s.calls++;
    s.delegate_seen = delegate;
    s.received.push_back(recv ? std::string(static_cast<char *>(recv->value), recv->length) : "");
    if (lifetime)
        *lifetime = s.lifetime;
    // Emptied first, so that the failure path below leaves no stale token in the caller's buffer.
    put_token(send, "");
    if (call == s.fail_call)
        return GSS_STATUS_FAILURE;
    bool done = call >= s.complete_after;
    // A token goes out on the first call, unless suppressed, and on later calls only while
    // unfinished. With complete_after at 2 the calls send "c0", "c1" and nothing; with 0 the first
    // call sends "c0" and completes.
    if (!(call == 0 && s.empty_first_token) && (!done || call == 0))
        put_token(send, "c" + std::to_string(call));
    return done ? GSS_STATUS_OK : GSS_STATUS_CONTINUE;
}

inline int free_token(GssLibrary *, GssBuffer *token)
{
    mem_free(token->value);
    token->value = nullptr;
    token->length = 0;
    return GSS_STATUS_OK;
}

inline int acquire_credentials(GssLibrary *lib, GssContext **ctx, time_t *expiry)
{
    GssScript &s = GssScript::of(lib);
    if (!s.acquire_ok)
        return GSS_STATUS_FAILURE;
    s.acquired++;
    // Numbering and received tokens start over for each context, while acquired, released and
    // mic_messages run on through the whole test.
    s.calls = 0;
    s.received.clear();
    *ctx = fake_ctx();
    if (expiry)
        *expiry = s.expiry;
    return GSS_STATUS_OK;
}

inline int release_credentials(GssLibrary *lib, GssContext **ctx)
{
    GssScript::of(lib).released++;
    *ctx = nullptr;
    return GSS_STATUS_OK;
}

inline int make_mic(GssLibrary *, GssContext *, const GssBuffer *, GssBuffer *)
{
    return GSS_STATUS_FAILURE;
}

inline int check_mic(GssLibrary *lib, GssContext *ctx, const GssBuffer *message,
                     const GssBuffer *mic)
{
    GssScript &s = GssScript::of(lib);
    std::string m(static_cast<char *>(message->value), message->length);
    // Noted before the verdict, so a rejected message can be inspected too. For "abc" the accepted
    // MIC is the 7 bytes "mic:abc".
    s.mic_messages.push_back(m);
    std::string want = "mic:" + m;
    bool ok = ctx && mic->length == want.size() && !std::memcmp(mic->value, want.data(), want.size());
    return ok ? GSS_STATUS_OK : GSS_STATUS_FAILURE;
}

inline int free_mic(GssLibrary *, GssBuffer *mic)
{
    return free_token(nullptr, mic);
}

inline int status_text(GssLibrary *lib, GssContext *, GssBuffer *text)
{
    GssScript &s = GssScript::of(lib);
    if (!s.status)
        return GSS_STATUS_FAILURE;
    size_t n = std::strlen(s.status);
    // The terminator is copied but not counted: "scripted failure" gives length 16 in a 17-byte
    // block.
    char *out = mem_new_array<char>(n + 1);
    std::memcpy(out, s.status, n + 1);
    text->length = n;
    text->value = out;
    return GSS_STATUS_OK;
}

// The entries are positional, so their order must follow the members of GssLibraryVtable.
inline const GssLibraryVtable vtable = {
    mech_oid,    import_host_name, free_name,  init_context, free_token, acquire_credentials,
    release_credentials, make_mic, check_mic, free_mic, status_text,
};

}  // namespace gss_script_ops

inline GssScript::GssScript()
{
    // The description is a literal, so it is marked as not owned and nobody frees it.
    lib = {GSS_LIB_MIT, "Using scripted GSSAPI", false, &gss_script_ops::vtable, nullptr, nullptr};
    state.lib = &lib;
}
