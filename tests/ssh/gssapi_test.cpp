// GSSAPI providers: the portable helpers, and (on the host) the GSSAPI binding over Debian's
// Kerberos GSSAPI library against a loopback realm (tests/ssh/fixtures/kdc.py), with the
// library's own acceptor on the other end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ssh/gss_bindings.h"
#include "settings/settings_conf.h"
#include "ssh/gssapi.h"
#include "tests/common/missing.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/memory.h"

#if !defined(_WIN32)
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#endif

namespace {

// The expected length takes in the last backslash, so "C:\gss.dll" gives 3. With only a drive
// prefix the letter alone counts, giving 1, and a bare name or an empty path gives 0.
TEST(GssHelpers, CustomLibraryFolder)
{
    struct {
        const wchar_t *path;
        size_t dirlen;
    } cases[] = {
        {L"C:\\Program Files\\Kerberos\\gssapi64.dll", 26},
        {L"\\\\server\\share\\gss.dll", 15},
        {L"C:gss.dll", 1},
        {L"gss.dll", 0},
        {L"C:\\gss.dll", 3},
        {L"", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(gss_custom_dir_length(c.path), c.dirlen);
}

// The all-ones lifetime stands for "indefinite" in GSSAPI and must not be added to the clock.
// Other lifetimes are seconds from now: 1000 + 3600 = 4600, and 0 expires at once.
TEST(GssHelpers, ExpiryFromLifetime)
{
    EXPECT_EQ(gss_expiry_from_lifetime(0xFFFFFFFFul, 1000), GSS_NO_EXPIRY);
    EXPECT_EQ(gss_expiry_from_lifetime(3600, 1000), 4600);
    EXPECT_EQ(gss_expiry_from_lifetime(0, 1000), 1000);
}

// The first id in the order that the list contains wins. Id 0 is not in this list, so {0, 2, 1}
// passes over it and picks id 2, at index 1, while an order of nothing but 0 finds no library.
TEST(GssHelpers, ChooseByPreferenceOrder)
{
    GssLibraryList list = {};
    list.nlibraries = 2;
    list.libraries[0].id = GSS_LIB_SSPI;
    list.libraries[1].id = GSS_LIB_CUSTOM;
    struct {
        int order[GSS_LIB_COUNT];
        int chosen;  // index, -1 for none
    } cases[] = {{{0, 1, 2}, 0}, {{0, 2, 1}, 1}, {{2, 1, 0}, 1}, {{0, 0, 0}, -1}};
    for (auto &c : cases)
        EXPECT_EQ(gss_library_choose(&list, c.order), c.chosen < 0 ? nullptr : &list.libraries[c.chosen]);
}

#if !defined(_WIN32)

using gss_accept_sec_context_fn = OM_uint32 (*)(OM_uint32 *, gss_ctx_id_t *, gss_cred_id_t,
                                                gss_buffer_desc *, gss_channel_bindings_struct *,
                                                gss_name_t *, gss_OID_desc **, gss_buffer_desc *,
                                                OM_uint32 *, OM_uint32 *, gss_cred_id_t *);

// Every entry point but one.
void *lookup_without_inquire(void *handle, const char *name)
{
    // Hiding a single function is enough to check that binding is all or nothing.
    return std::string(name) == "gss_inquire_cred_by_mech" ? nullptr : dlsym(handle, name);
}

// Returns what the command printed, or nothing if it exits with an error, so that partial output
// is not mistaken for success. Realm relies on this to tell whether the KDC came up.
std::string run(const std::string &cmd)
{
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[1024];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        if (pclose(p) != 0)
            out.clear();
    }
    return out;
}

const std::string kdc_py = std::string(VT_TEST_DATA_DIR) + "/../ssh/fixtures/kdc.py";

// A Kerberos realm that lives as long as the object. The script prints NAME=value lines, which go
// into this process's environment, where the Kerberos library looks for its configuration, ticket
// cache and keytab. If no such line arrives, up stays false.
struct Realm {
    std::string dir;
    bool up = false;
    Realm()
    {
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
        char tmpl[] = "/tmp/vt-realm-XXXXXX";
        dir = mkdtemp(tmpl);
        std::istringstream env(run("python3 " + kdc_py + " up " + dir + "/kdc 2>/dev/null"));
        for (std::string line; std::getline(env, line);) {
            // Split at the first '=' only, so a value may contain further ones.
            size_t eq = line.find('=');
            if (eq != std::string::npos) {
                setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
                up = true;
            }
        }
    }
    // The KDC is stopped before its folder is deleted, and the variables are removed so that later
    // tests in this process do not inherit a realm that is gone.
    ~Realm()
    {
        run("python3 " + kdc_py + " down " + dir + "/kdc");
        run("rm -rf " + dir);
        for (const char *v : {"KRB5_CONFIG", "KRB5_KDC_PROFILE", "KRB5CCNAME", "KRB5_KTNAME",
                              "KRB5RCACHETYPE", "VT_KRB5_USER"})
            unsetenv(v);
    }
};

// Goes by the length, as a GSSAPI buffer need not end in a zero byte.
std::string text_of(const GssBuffer &b)
{
    return std::string(static_cast<const char *>(b.value), b.length);
}

// Takes the provider through its whole life: a refused binding, loading and choosing, the token
// rounds, MICs in both directions, and three kinds of failure. Initiator and acceptor run in this
// one process, and the test carries the tokens between them by hand.
TEST(GssKerberos, BindingOverDebianLibraryAgainstLoopbackRealm)
{
    void *handle = dlopen("libgssapi_krb5.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        VT_MISSING("libgssapi_krb5.so.2 (libgssapi-krb5-2)");
    // A failed binding must leave both tables null, so that a half-filled one cannot be called by
    // mistake.
    GssLibrary partial = {};
    EXPECT_FALSE(gss_bind_library(&partial, lookup_without_inquire, handle));
    EXPECT_EQ(partial.vt, nullptr);
    EXPECT_EQ(partial.entry, nullptr);
    dlclose(handle);

    // The test tree's provider list: the Kerberos library, and GSSCustom naming it again.
    Conf *conf = conf_new();
    load_open_settings(nullptr, conf);
    Filename *custom = filename_from_str("libgssapi_krb5.so.2");
    conf_set_filename(conf, CONF_GSSCustom, custom);
    filename_free(custom);
    GssLibraryList *list = gss_libraries_load(conf);
    conf_destroy(conf);
    // Both entries load the same file, once as the standard provider and once through the custom
    // path, so neither may displace the other.
    ASSERT_EQ(list->nlibraries, 2);
    EXPECT_STREQ(list->libraries[1].description,
                 "Using GSSAPI from user-specified library 'libgssapi_krb5.so.2'");
    const int order[GSS_LIB_COUNT] = {GSS_LIB_MIT, GSS_LIB_SSPI, GSS_LIB_CUSTOM};
    GssLibrary &lib = *gss_library_choose(list, order);
    EXPECT_STREQ(lib.description, "Using GSSAPI from GSSAPI64.DLL");
    // Looked up in the chosen library's own handle, so that both ends of the exchange run in the
    // same loaded copy.
    auto accept = reinterpret_cast<gss_accept_sec_context_fn>(dlsym(lib.handle, "gss_accept_sec_context"));
    ASSERT_NE(accept, nullptr);

    // The realm must be up before the first credential call, which depends on the variables it
    // sets, and it stays up until the end of the test.
    Realm realm;
    if (!realm.up)
        VT_MISSING("a loopback Kerberos realm (krb5-kdc, krb5-admin-server, krb5-user)");

    GssContext *ctx = nullptr;
    time_t expiry = 0, now = time(nullptr);
    ASSERT_EQ(lib.vt->acquire_credentials(&lib, &ctx, &expiry), GSS_STATUS_OK);
    EXPECT_GT(expiry, now + 3600);  // the realm's tickets last 10 hours
    // Ten hours is the upper limit, and the 5 seconds allow for time passing between the two clock
    // readings.
    EXPECT_LE(expiry, now + 10 * 3600 + 5);

    GssName *name = nullptr;
    ASSERT_EQ(lib.vt->import_host_name(&lib, "localhost", &name), GSS_STATUS_OK);

    // Token rounds between our initiator and the library's acceptor (the host keytab).
    gss_ctx_id_t acceptor = nullptr;
    GssBuffer in = {0, nullptr}, out = {0, nullptr};
    unsigned long lifetime = 0;
    int st = lib.vt->init_context(&lib, ctx, name, false, nullptr, &out, &expiry, &lifetime);
    ASSERT_EQ(st, GSS_STATUS_CONTINUE);  // mutual authentication needs the acceptor's answer
    EXPECT_GT(lifetime, 3600u);
    OM_uint32 minor, ret_flags = 0;
    // These structures only describe the same bytes in the library's own type, so out must not be
    // freed until accept has returned.
    gss_buffer_desc token = {out.length, out.value}, answer = {0, nullptr};
    OM_uint32 major = accept(&minor, &acceptor, nullptr, &token, nullptr, nullptr, nullptr,
                             &answer, &ret_flags, nullptr, nullptr);
    lib.vt->free_token(&lib, &out);
    ASSERT_EQ(major, GSS_S_COMPLETE);
    EXPECT_TRUE(ret_flags & GSS_C_MUTUAL_FLAG);
    EXPECT_TRUE(ret_flags & GSS_C_INTEG_FLAG);
    in = {answer.length, answer.value};
    EXPECT_EQ(lib.vt->init_context(&lib, ctx, name, false, &in, &out, nullptr, nullptr), GSS_STATUS_OK);
    lib.vt->free_token(&lib, &out);
    // The answer was allocated by the library's acceptor, so it goes back through the library's
    // own release call, and only after init_context has read it through in.
    lib.entry->release_buffer(&minor, &answer);

    // MICs both ways, checked by the other side.
    std::string data = "session identifier and request";
    GssBuffer msg = {data.size(), data.data()}, mic = {0, nullptr};
    ASSERT_EQ(lib.vt->make_mic(&lib, ctx, &msg, &mic), GSS_STATUS_OK);
    gss_buffer_desc m = {msg.length, msg.value}, t = {mic.length, mic.value};
    EXPECT_EQ(lib.entry->verify_mic(&minor, acceptor, &m, &t, nullptr), GSS_S_COMPLETE);
    lib.vt->free_mic(&lib, &mic);
    gss_buffer_desc server_mic = {0, nullptr};
    ASSERT_EQ(lib.entry->get_mic(&minor, acceptor, 0, &m, &server_mic), GSS_S_COMPLETE);
    GssBuffer smic = {server_mic.length, server_mic.value};
    EXPECT_EQ(lib.vt->check_mic(&lib, ctx, &msg, &smic), GSS_STATUS_OK);
    // One letter differs and the length is the same, so the refusal must come from the content.
    std::string other = "session identifier and reqvest";
    GssBuffer wrong = {other.size(), other.data()};
    EXPECT_EQ(lib.vt->check_mic(&lib, ctx, &wrong, &smic), GSS_STATUS_FAILURE);
    GssBuffer text = {0, nullptr};
    // The text describes the failure just provoked, so no other call may come between the failed
    // check and this one.
    ASSERT_EQ(lib.vt->status_text(&lib, ctx, &text), GSS_STATUS_OK);
    EXPECT_NE(text_of(text).find("Message Integrity Check"), std::string::npos) << text_of(text);
    // The terminator lies just past the counted length, which lets callers use the text as a C
    // string.
    EXPECT_EQ(static_cast<char *>(text.value)[text.length], '\0');
    mem_free(text.value);
    lib.entry->release_buffer(&minor, &server_mic);
    lib.entry->delete_sec_context(&minor, &acceptor, nullptr);
    lib.vt->release_credentials(&lib, &ctx);
    EXPECT_EQ(ctx, nullptr);
    lib.vt->free_name(&lib, &name);

    // A host the realm does not know: the failure and the library's text for it.
    ASSERT_EQ(lib.vt->acquire_credentials(&lib, &ctx, &expiry), GSS_STATUS_OK);
    // Importing the name succeeds even for an unknown host; the failure appears only when
    // init_context needs a ticket for it.
    ASSERT_EQ(lib.vt->import_host_name(&lib, "unknown.invalid", &name), GSS_STATUS_OK);
    EXPECT_EQ(lib.vt->init_context(&lib, ctx, name, true, nullptr, &out, nullptr, nullptr),
              GSS_STATUS_FAILURE);
    ASSERT_EQ(lib.vt->status_text(&lib, ctx, &text), GSS_STATUS_OK);
    EXPECT_NE(text_of(text).find("not found in Kerberos database"), std::string::npos)
        << text_of(text);
    mem_free(text.value);
    lib.vt->release_credentials(&lib, &ctx);
    lib.vt->free_name(&lib, &name);

    // Without a ticket there are no credentials.
    setenv("KRB5CCNAME", ("FILE:" + realm.dir + "/no-such-cache").c_str(), 1);
    // The variable now names a cache file that does not exist, so the call has to fail and leave
    // the context null.
    EXPECT_EQ(lib.vt->acquire_credentials(&lib, &ctx, &expiry), GSS_STATUS_FAILURE);
    EXPECT_EQ(ctx, nullptr);
    // The lib reference points into this list, so the list is freed after its last use.
    gss_libraries_free(list);
}

#endif

}  // namespace
