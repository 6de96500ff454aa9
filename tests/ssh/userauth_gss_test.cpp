// GSSAPI user authentication against a scripted server and a scripted GSSAPI library: the
// mechanism list, the token loop, the MIC, errors on either side, and the key-exchange MIC.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ssh/gss_state.h"
#include "ssh/gssapi.h"
#include "tests/ssh/userauth_harness.h"
#include "utils/memory.h"

namespace {

// The bare nine bytes. On the wire the tests put \x06\x09 before them, the DER tag and the length
// 9.
const std::string KRB5_OID("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02", 9);

// What the scripted library does, and what it was asked.
struct GssScript {
    // With {"tok1", "tok2"} f_init returns CONTINUE twice, and its third call returns OK with no
    // token.
    std::vector<std::string> tokens;  // sent in turn; the round after the last gives OK
    bool acquire_fails = false, import_fails = false, init_fails = false;
    size_t round = 0;
    // One entry per f_init call, added even when that call is scripted to fail. The first entry is
    // the empty input that opens the loop.
    std::vector<std::string> received;
    std::string mic_message;
    int releases = 0;
    bool delegate = false;
};
// The library callbacks are plain functions without a user pointer, so they find their script
// here. GssFixture sets it, and it is valid only while that fixture lives, so only one fixture can
// be in use at a time.
GssScript *script;

struct FakeLib {
    GssLibrary lib;
};

// Lends a pointer into KRB5_OID and allocates nothing, so this buffer must not be passed to
// f_free_buffer.
int f_mech_oid(GssLibrary *, GssBuffer *oid)
{
    oid->length = KRB5_OID.size();
    oid->value = const_cast<char *>(KRB5_OID.data());
    return GSS_STATUS_OK;
}
int f_import(GssLibrary *, const char *, GssName **name)
{
    if (script->import_fails)
        return GSS_STATUS_FAILURE;
    // Only its address matters, as a non-null handle that is never read through. Nothing is
    // allocated, so f_free_name just clears the pointer.
    static int n;
    *name = reinterpret_cast<GssName *>(&n);
    return GSS_STATUS_OK;
}
int f_free_name(GssLibrary *, GssName **name)
{
    *name = nullptr;
    return GSS_STATUS_OK;
}
// Records its input first and then decides the result, so a test can check what the client passed
// in whatever the outcome.
int f_init(GssLibrary *, GssContext *, GssName *, bool delegate, const GssBuffer *recv,
           GssBuffer *send, time_t *, unsigned long *)
{
    script->delegate = delegate;
    script->received.push_back(std::string(static_cast<const char *>(recv->value), recv->length));
    if (script->init_fails)
        return GSS_STATUS_FAILURE;
    if (script->round < script->tokens.size()) {
        const std::string &t = script->tokens[script->round++];
        send->length = t.size();
        // Allocated with mem_new_array because f_free_buffer releases it with mem_free.
        send->value = mem_new_array<char>(t.size());
        std::memcpy(send->value, t.data(), t.size());
        return GSS_STATUS_CONTINUE;
    }
    // The final round has no token to send, which the zero length tells the caller.
    send->length = 0;
    send->value = nullptr;
    return GSS_STATUS_OK;
}
// Serves as both free_token and free_mic, so f_init and f_make_mic must allocate in the same way.
int f_free_buffer(GssLibrary *, GssBuffer *b)
{
    mem_free(b->value);
    b->value = nullptr;
    b->length = 0;
    return GSS_STATUS_OK;
}
int f_acquire(GssLibrary *, GssContext **ctx, time_t *)
{
    if (script->acquire_fails)
        return GSS_STATUS_FAILURE;
    static int c;
    *ctx = reinterpret_cast<GssContext *>(&c);
    return GSS_STATUS_OK;
}
// The count lets a test check that credentials are given back exactly once, neither leaked nor
// released twice.
int f_release(GssLibrary *, GssContext **ctx)
{
    script->releases++;
    *ctx = nullptr;
    return GSS_STATUS_OK;
}
// The MIC is a fixed text, so it proves nothing about the message. The message is kept instead,
// and the tests compare it with mic_data().
int f_make_mic(GssLibrary *, GssContext *, const GssBuffer *msg, GssBuffer *mic)
{
    script->mic_message.assign(static_cast<const char *>(msg->value), msg->length);
    std::string m = "MIC";
    mic->length = m.size();
    mic->value = mem_new_array<char>(m.size());
    std::memcpy(mic->value, m.data(), m.size());
    return GSS_STATUS_OK;
}
int f_check_mic(GssLibrary *, GssContext *, const GssBuffer *, const GssBuffer *)
{
    return GSS_STATUS_OK;
}
int f_status_text(GssLibrary *, GssContext *, GssBuffer *text)
{
    const char msg[] = "No Kerberos credentials available";
    // The copy includes the terminating NUL, but length leaves it out.
    text->value = mem_new_array<char>(sizeof msg);
    std::memcpy(text->value, msg, sizeof msg);
    text->length = sizeof msg - 1;
    return GSS_STATUS_OK;
}

const GssLibraryVtable fake_vt = {
    .mech_oid = f_mech_oid,
    .import_host_name = f_import,
    .free_name = f_free_name,
    .init_context = f_init,
    .free_token = f_free_buffer,
    .acquire_credentials = f_acquire,
    .release_credentials = f_release,
    .make_mic = f_make_mic,
    .check_mic = f_check_mic,
    .free_mic = f_free_buffer,
    .status_text = f_status_text,
};

// Declare it before the UaHarness, so that the harness, which uses state and the script, is
// destroyed first. It must not be copied: state points into list, and script points at sc.
struct GssFixture {
    GssScript sc;
    GssLibraryList list{};
    SshGssState state{};
    GssFixture()
    {
        script = &sc;
        list.nlibraries = 1;
        list.libraries[0].id = GSS_LIB_MIT;
        list.libraries[0].description = "Using GSSAPI from GSSAPI64.DLL";
        list.libraries[0].vt = &fake_vt;
        state.libs = &list;
        state.lib = &list.libraries[0];
    }
};

// The message a MIC has to cover: a string in the session identifier's place, the request's type
// byte, user name, service and method. "alice" is the default user name in UaOptions. The method
// name is part of it, so the two GSSAPI methods give different messages.
std::string mic_data(const std::string &method)
{
    return ua_str("") + char(SSH2_MSG_USERAUTH_REQUEST) + ua_str("alice") +
           ua_str("ssh-connection") + ua_str(method);
}

// Plays the whole exchange: request, mechanism answer, two tokens each way, then the MIC in place
// of a third client token.
TEST(UserauthGss, TokenLoopThenMic)
{
    GssFixture g;
    g.sc.tokens = {"tok1", "tok2"};
    UaOptions o;
    o.try_gssapi = true;
    o.gssapi_fwd = true;
    o.gss = &g.state;
    UaHarness h(o);
    h.expect_none();
    h.failure("gssapi-with-mic,password");
    ClientPacket req = h.next();
    BodyReader r{req.body};
    r.str();
    r.str();
    EXPECT_EQ(r.str(), "gssapi-with-mic");
    // The number of mechanisms offered, followed by the single one that f_mech_oid reports.
    EXPECT_EQ(r.u32(), 1u);
    EXPECT_EQ(r.str(), std::string("\x06\x09", 2) + KRB5_OID);
    EXPECT_TRUE(r.done());
    EXPECT_TRUE(h.lp.has("Using GSSAPI from GSSAPI64.DLL"));
    EXPECT_TRUE(h.lp.has("Trying gssapi-with-mic..."));
    // The server picks a mechanism by sending back the same encoded OID. Any other value ends the
    // attempt, as the first case of the next test shows.
    h.server_packet(SSH2_MSG_USERAUTH_GSSAPI_RESPONSE, ua_str(std::string("\x06\x09", 2) + KRB5_OID));
    ClientPacket t1 = h.next();
    EXPECT_EQ(t1.type, SSH2_MSG_USERAUTH_GSSAPI_TOKEN);
    EXPECT_EQ(t1.body, ua_str("tok1"));
    h.server_packet(SSH2_MSG_USERAUTH_GSSAPI_TOKEN, ua_str("srv1"));
    EXPECT_EQ(h.next().body, ua_str("tok2"));
    h.server_packet(SSH2_MSG_USERAUTH_GSSAPI_TOKEN, ua_str("srv2"));
    ClientPacket mic = h.next();
    EXPECT_EQ(mic.type, SSH2_MSG_USERAUTH_GSSAPI_MIC);
    EXPECT_EQ(mic.body, ua_str("MIC"));
    EXPECT_EQ(g.sc.mic_message, mic_data("gssapi-with-mic"));
    // Three calls for two tokens: the empty start gives tok1, srv1 gives tok2, and srv2 completes
    // the context.
    EXPECT_EQ(g.sc.received, (std::vector<std::string>{"", "srv1", "srv2"}));
    EXPECT_TRUE(g.sc.delegate);
    EXPECT_TRUE(h.lp.has("GSSAPI authentication loop finished OK"));
    EXPECT_EQ(g.sc.releases, 1);
    h.success();
    EXPECT_TRUE(h.handed_over());
}

// Each case breaks one step after the server's answer: the mechanism comparison, the name import,
// the credentials or the first token. In each the client logs the reason and moves on to the
// password without closing the connection.
TEST(UserauthGss, ClientSideFailuresGoOnToTheNextMethod)
{
    const struct {
        const char *what;
        std::string response;
        bool import_fails, acquire_fails, init_fails;
        const char *log;
    } cases[] = {
        {"other mechanism", ua_str(std::string("\x06\x03\x2a\x03\x04", 5)), false, false, false,
         "GSSAPI authentication - wrong response from server"},
        {"import", ua_str(std::string("\x06\x09", 2) + KRB5_OID), true, false, false,
         "GSSAPI import name failed"},
        {"credentials", ua_str(std::string("\x06\x09", 2) + KRB5_OID), false, true, false,
         "GSSAPI authentication failed to get credentials"},
        {"init", ua_str(std::string("\x06\x09", 2) + KRB5_OID), false, false, true,
         "GSSAPI authentication initialisation failed"},
    };
    for (auto &c : cases) {
        // A new script and harness for each case, so no flag, round or log line carries over.
        GssFixture g;
        g.sc.import_fails = c.import_fails;
        g.sc.acquire_fails = c.acquire_fails;
        g.sc.init_fails = c.init_fails;
        Answers a{{{"pw"}}};
        UaOptions o;
        o.try_gssapi = true;
        o.gss = &g.state;
        o.answers = &a;
        UaHarness h(o);
        h.expect_none();
        h.failure("gssapi-with-mic,password");
        // Takes the gssapi-with-mic request off the queue, so that the next() further down returns
        // what follows the failure.
        EXPECT_EQ(h.next().type, SSH2_MSG_USERAUTH_REQUEST);
        h.server_packet(SSH2_MSG_USERAUTH_GSSAPI_RESPONSE, c.response);
        EXPECT_TRUE(h.lp.has(c.log)) << c.what;
        // Only a failed f_init is expected to add the library's own status text to the log.
        if (c.init_fails)
            EXPECT_TRUE(h.lp.has("No Kerberos credentials available"));
        ClientPacket p = h.next();
        BodyReader r{p.body};
        r.str();
        r.str();
        EXPECT_EQ(r.str(), "password") << c.what;
        EXPECT_TRUE(h.useat.fatal.empty()) << c.what;
    }
}

// The server keeps offering gssapi-with-mic in every refusal, so the move to the password is the
// client's own decision.
TEST(UserauthGss, ServerSideRefusals)
{
    // Refused at once; a failure after a token; an error token then the failure.
    for (int form = 0; form < 3; form++) {
        GssFixture g;
        g.sc.tokens = {"tok1"};
        Answers a{{{"pw"}}};
        UaOptions o;
        o.try_gssapi = true;
        o.gss = &g.state;
        o.answers = &a;
        UaHarness h(o);
        h.expect_none();
        h.failure("gssapi-with-mic,password");
        // Skips the gssapi-with-mic request.
        h.next();
        if (form == 0) {
            h.failure("gssapi-with-mic,password");
            EXPECT_TRUE(h.lp.has("GSSAPI authentication request refused"));
        } else {
            h.server_packet(SSH2_MSG_USERAUTH_GSSAPI_RESPONSE,
                            ua_str(std::string("\x06\x09", 2) + KRB5_OID));
            EXPECT_EQ(h.next().type, SSH2_MSG_USERAUTH_GSSAPI_TOKEN);
            // The error token alone does not end the method. The failure after it does, with the
            // same log line as form 1.
            if (form == 2)
                h.server_packet(SSH2_MSG_USERAUTH_GSSAPI_ERRTOK, ua_str("err"));
            h.failure("gssapi-with-mic,password");
            EXPECT_TRUE(h.lp.has("GSSAPI authentication failed"));
        }
        // Tried once per connection: the password comes next.
        ClientPacket p = h.next();
        BodyReader r{p.body};
        r.str();
        r.str();
        EXPECT_EQ(r.str(), "password") << form;
    }
}

// After an error token the client accepts only a failure. Another token, type 61, is a fatal
// protocol error and not a reason to try the next method.
TEST(UserauthGss, ErrorTokenMustBeFollowedByAFailure)
{
    GssFixture g;
    g.sc.tokens = {"tok1"};
    UaOptions o;
    o.try_gssapi = true;
    o.gss = &g.state;
    UaHarness h(o);
    h.expect_none();
    h.failure("gssapi-with-mic");
    h.next();
    h.server_packet(SSH2_MSG_USERAUTH_GSSAPI_RESPONSE, ua_str(std::string("\x06\x09", 2) + KRB5_OID));
    h.next();
    h.server_packet(SSH2_MSG_USERAUTH_GSSAPI_ERRTOK, ua_str("err"));
    h.server_packet(SSH2_MSG_USERAUTH_GSSAPI_TOKEN, ua_str("x"));
    ASSERT_EQ(h.useat.fatal.size(), 1u);
    EXPECT_EQ(h.useat.fatal[0], "Received unexpected packet after SSH_MSG_USERAUTH_GSSAPI_ERRTOK "
                                "(expected SSH_MSG_USERAUTH_FAILURE): type 61 "
                                "(SSH2_MSG_USERAUTH_GSSAPI_TOKEN)");
}

TEST(UserauthGss, KeyExchangeMicIsNotTrivial)
{
    GssFixture g;
    // Gives a non-null context address, as if a key exchange had left one. The scripted functions
    // never read through it.
    static int kex_ctx;
    g.state.ctx = reinterpret_cast<GssContext *>(&kex_ctx);
    UaOptions o;
    o.try_gssapi_kex = true;
    // With this set, the accepted login and the empty fatal list at the end show that the MIC
    // request counts as real authentication.
    o.notrivialauth = true;
    o.gss = &g.state;
    UaHarness h(o);
    h.expect_none();
    h.failure("gssapi-keyex,gssapi-with-mic,password");
    ClientPacket p = h.next();
    BodyReader r{p.body};
    r.str();
    r.str();
    EXPECT_EQ(r.str(), "gssapi-keyex");
    // The MIC travels inside the request itself, so there is no token loop here and tokens stays
    // empty.
    EXPECT_EQ(r.str(), "MIC");
    EXPECT_TRUE(r.done());
    EXPECT_EQ(g.sc.mic_message, mic_data("gssapi-keyex"));
    EXPECT_TRUE(h.lp.has("Trying gssapi-keyex..."));
    // The context does not outlive its one use.
    EXPECT_EQ(g.state.ctx, nullptr);
    h.success();
    EXPECT_TRUE(h.useat.fatal.empty());
    EXPECT_TRUE(h.handed_over());
}

// Each round takes away one of the two conditions: first the setting is on with no library, then a
// library is present with the setting off. Both must go straight to the password.
TEST(UserauthGss, NothingWithoutALibraryOrTheSetting)
{
    for (bool loaded : {false, true}) {
        GssFixture g;
        // Only the count is cleared. state.lib still points at the entry, so the client has to go
        // by nlibraries.
        if (!loaded)
            g.list.nlibraries = 0;
        Answers a{{{"pw"}}};
        UaOptions o;
        o.try_gssapi = loaded ? false : true;
        o.gss = &g.state;
        o.answers = &a;
        UaHarness h(o);
        h.expect_none();
        h.failure("gssapi-with-mic,password");
        ClientPacket p = h.next();
        BodyReader r{p.body};
        r.str();
        r.str();
        EXPECT_EQ(r.str(), "password");
    }
}

}  // namespace
