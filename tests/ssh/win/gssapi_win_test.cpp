// The GSSAPI providers under Wine: the list the loader finds (the stand-in gssapi64.dll under
// Program Files\MIT\Kerberos\bin and in a GSSCustom folder), the GSSAPI operations bound to the
// stand-in with its scripted failures, the SSPI operations with injected SSPI entry points, and
// a probe of Wine's own Kerberos package against the loopback realm of agent-peers.sh.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "settings/settings_conf.h"
#include "ssh/gssapi.h"
#include "tests/common/missing.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/memory.h"
#include "windows/gss_win.h"

namespace {

const std::string standin_dir = VT_GSS_STANDIN_DIR;

// Takes its argument by value, so the caller's string keeps its slashes: "a/b.dll" comes back as
// "a\b.dll".
std::string win_path(std::string p)
{
    for (char &c : p)
        if (c == '/')
            c = '\\';
    return p;
}

// The process id keeps the folders of parallel runs apart: name "vt-gss-ops-" in process 1234
// gives "...\vt-gss-ops-1234\". The result ends in a backslash so that callers can append a file
// name directly. A folder that already exists is reused, and the caller removes it.
std::string temp_folder(const char *name)
{
    char tmp[MAX_PATH];
    GetTempPathA(MAX_PATH, tmp);
    std::string dir = std::string(tmp) + name + std::to_string(GetCurrentProcessId()) + "\\";
    CreateDirectoryA(dir.c_str(), nullptr);
    return dir;
}

// Here variant is the DLL's name without its extension, and to is a full file path. The final
// FALSE lets the copy replace a file left there by an earlier run.
bool copy_standin(const char *variant, const std::string &to)
{
    return CopyFileA(win_path(standin_dir + "/" + variant + ".dll").c_str(), to.c_str(), FALSE);
}

// Owns one Conf for the length of a scope. The destructor destroys it, so an object of this type
// should be built in place and not copied.
struct ConfWithCustom {
    Conf *conf = conf_new();
    explicit ConfWithCustom(const std::string &custom = "")
    {
        // Runs before the custom path is set, so that the path passed in replaces whatever the
        // loaded settings hold for CONF_GSSCustom.
        load_open_settings(nullptr, conf);
        Filename *fn = filename_from_str(custom.c_str());
        conf_set_filename(conf, CONF_GSSCustom, fn);
        filename_free(fn);
    }
    ~ConfWithCustom() { conf_destroy(conf); }
};

// Keeps the order of the list, so that one vector comparison checks both which providers were
// found and how they are ranked.
std::vector<int> ids(const GssLibraryList *list)
{
    std::vector<int> out;
    for (int i = 0; i < list->nlibraries; i++)
        out.push_back(list->libraries[i].id);
    return out;
}

// Returns a pointer into the list's own array, valid only until gss_libraries_free; null when no
// entry has the id.
GssLibrary *find_lib(GssLibraryList *list, int id)
{
    for (int i = 0; i < list->nlibraries; i++)
        if (list->libraries[i].id == id)
            return &list->libraries[i];
    return nullptr;
}

// Runs one test of this program in a child process; its exit code.
DWORD run_self(const char *filter)
{
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    // The program path is quoted because it may contain spaces. The flag for disabled tests is
    // needed because the child's test carries the DISABLED_ prefix, which keeps it out of ordinary
    // runs.
    std::string cmd = std::string("\"") + path + "\" --gtest_also_run_disabled_tests --gtest_filter=" +
                      filter;
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    // The null environment argument makes the child inherit this process's variables, which is how
    // VT_GSS_CUSTOM reaches it. 1000 marks a child that never started.
    if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return 1000;
    // If the child is still running after 60 seconds, the exit code read below is STILL_ACTIVE
    // (259), which is not 0 and so counts as a failure for the caller.
    WaitForSingleObject(pi.hProcess, 60000);
    // Stays in place if the exit code can't be read, keeping that case distinct from 0 and from
    // the 1000 above.
    DWORD code = 1001;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return code;
}

// The list the machine gives, step by step: SSPI alone; a user-specified library (its folder
// added to the search); one lacking an entry point (not listed); the Kerberos library too.
TEST(GssWin, ProviderList)
{
    std::string pf(MAX_PATH, '\0');
    // On success the call returns the length without the terminator, so the resize trims the
    // buffer to the text. An unset variable returns 0, leaving an empty string for the assertion
    // to catch.
    pf.resize(GetEnvironmentVariableA("ProgramFiles", pf.data(), MAX_PATH));
    ASSERT_FALSE(pf.empty());
    std::string mit = pf + "\\MIT", krb = mit + "\\Kerberos", bin = krb + "\\bin";
    // Clears what an interrupted run may have left, since a leftover library would add an entry to
    // the first list. RemoveDirectoryA removes only empty folders, hence the innermost first; a
    // folder with other contents survives, and failures here are ignored.
    DeleteFileA((bin + "\\gssapi64.dll").c_str());
    RemoveDirectoryA(bin.c_str());
    RemoveDirectoryA(krb.c_str());
    RemoveDirectoryA(mit.c_str());

    {
        ConfWithCustom c;
        GssLibraryList *list = gss_libraries_load(c.conf);
        // An empty custom path adds no entry of its own, so SSPI stands alone at index 0.
        EXPECT_EQ(ids(list), (std::vector<int>{GSS_LIB_SSPI}));
        EXPECT_STREQ(list->libraries[0].description, "Using SSPI from SECUR32.DLL");
        gss_libraries_free(list);
    }

    std::string custom = temp_folder("vt-gss-custom-");
    ASSERT_TRUE(copy_standin("gssapi64", custom + "gssapi64.dll"));
    // The same DLL under a name that no setting mentions. It can be found only through the search
    // directories, which makes it a probe for whether the folder was added to them.
    ASSERT_TRUE(copy_standin("gssapi64", custom + "vtgss_probe.dll"));
    ASSERT_TRUE(copy_standin("gssapi64_partial", custom + "partial.dll"));
    {
        // Must run before the list is loaded: the failure here shows that the later success comes
        // from gss_libraries_load adding the folder, and not from an earlier search path.
        EXPECT_EQ(LoadLibraryExA("vtgss_probe.dll", nullptr, LOAD_LIBRARY_SEARCH_USER_DIRS), nullptr);
        ConfWithCustom c(custom + "gssapi64.dll");
        GssLibraryList *list = gss_libraries_load(c.conf);
        EXPECT_EQ(ids(list), (std::vector<int>{GSS_LIB_SSPI, GSS_LIB_CUSTOM}));
        EXPECT_EQ(std::string(list->libraries[1].description),
                  "Using GSSAPI from user-specified library '" + custom + "gssapi64.dll'");
        // The folder, with its trailing backslash, is among the search directories now.
        HMODULE probe = LoadLibraryExA("vtgss_probe.dll", nullptr, LOAD_LIBRARY_SEARCH_USER_DIRS);
        // A null result would mean that the folder was not registered, or not in a form the loader
        // accepts.
        EXPECT_NE(probe, nullptr);
        if (probe)
            FreeLibrary(probe);
        gss_libraries_free(list);
    }
    {
        ConfWithCustom c(custom + "partial.dll");
        GssLibraryList *list = gss_libraries_load(c.conf);
        EXPECT_EQ(ids(list), (std::vector<int>{GSS_LIB_SSPI}));
        gss_libraries_free(list);
    }

    // The Kerberos library stays loaded for the life of the process that loads it: that is a
    // child process, so that the prefix (shared by the tests) can be cleaned afterwards.
    ASSERT_TRUE(CreateDirectoryA(mit.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    // Results are not checked here, because a missing folder makes the copy below fail its
    // assertion. The outer folder may exist already, which is why that case is accepted above.
    CreateDirectoryA(krb.c_str(), nullptr);
    CreateDirectoryA(bin.c_str(), nullptr);
    ASSERT_TRUE(copy_standin("gssapi64", bin + "\\gssapi64.dll"));
    // The child reads the custom library's path from this variable, so it is set before run_self
    // and cleared straight after, leaving later tests without it.
    SetEnvironmentVariableA("VT_GSS_CUSTOM", (custom + "gssapi64.dll").c_str());
    // The filter has to match the child test's full name, prefix included, so the two must be
    // renamed together. Exit code 0 means that its expectations held.
    EXPECT_EQ(run_self("GssWin.DISABLED_KerberosLibraryInChild"), 0u);
    SetEnvironmentVariableA("VT_GSS_CUSTOM", nullptr);
    // Files go before their folders, because a folder that still holds a file can't be removed.
    for (const char *f : {"gssapi64.dll", "vtgss_probe.dll", "partial.dll"})
        DeleteFileA((custom + f).c_str());
    RemoveDirectoryA(custom.c_str());
    DeleteFileA((bin + "\\gssapi64.dll").c_str());
    RemoveDirectoryA(bin.c_str());
    RemoveDirectoryA(krb.c_str());
    RemoveDirectoryA(mit.c_str());
}

// Run by ProviderList in a child process, with the Kerberos library under Program Files.
TEST(GssWin, DISABLED_KerberosLibraryInChild)
{
    // Set by ProviderList. Started by hand without it, the test stops at the assertion below.
    const char *custom = std::getenv("VT_GSS_CUSTOM");
    ASSERT_NE(custom, nullptr);
    {
        ConfWithCustom c(custom);
        GssLibraryList *list = gss_libraries_load(c.conf);
        // The Kerberos library ranks ahead of SSPI, and the user-specified one comes last. The
        // indices used below rely on this order.
        EXPECT_EQ(ids(list), (std::vector<int>{GSS_LIB_MIT, GSS_LIB_SSPI, GSS_LIB_CUSTOM}));
        EXPECT_STREQ(list->libraries[0].description, "Using GSSAPI from GSSAPI64.DLL");
        // The choice follows the preference array and not the list position: CUSTOM is preferred
        // first and sits at index 2, so that entry is returned although two others precede it.
        const int order[GSS_LIB_COUNT] = {GSS_LIB_CUSTOM, GSS_LIB_MIT, GSS_LIB_SSPI};
        EXPECT_EQ(gss_library_choose(list, order), &list->libraries[2]);
        // With SSPI preferred first the answer moves to index 1, even though the Kerberos library
        // is at index 0.
        const int sspi_first[GSS_LIB_COUNT] = {GSS_LIB_SSPI, GSS_LIB_MIT, GSS_LIB_CUSTOM};
        EXPECT_EQ(gss_library_choose(list, sspi_first), &list->libraries[1]);
        gss_libraries_free(list);
    }
    // It stays loaded; a second list finds it again.
    ConfWithCustom c;
    GssLibraryList *list = gss_libraries_load(c.conf);
    // The user-specified entry is gone because this Conf has an empty custom path.
    EXPECT_EQ(ids(list), (std::vector<int>{GSS_LIB_MIT, GSS_LIB_SSPI}));
    gss_libraries_free(list);
}

struct StandinLibrary {
    std::string folder = temp_folder("vt-gss-ops-");
    // The comma expression copies the DLL first and then yields its path, so the file is in place
    // before list is initialised.
    ConfWithCustom c{(copy_standin("gssapi64", folder + "gssapi64.dll"), folder + "gssapi64.dll")};
    GssLibraryList *list = gss_libraries_load(c.conf);
    GssLibrary *lib = find_lib(list, GSS_LIB_CUSTOM);

    // The script is cleared so that it can't affect a later test. The list is freed before the
    // file is deleted, because Windows refuses to delete a DLL that is still loaded.
    ~StandinLibrary()
    {
        SetEnvironmentVariableA("VT_GSS_SCRIPT", nullptr);
        gss_libraries_free(list);
        DeleteFileA((folder + "gssapi64.dll").c_str());
        RemoveDirectoryA(folder.c_str());
    }
    std::string last(int what)
    {
        using LastFn = const char *(*)(int);
        auto fn = reinterpret_cast<LastFn>(reinterpret_cast<void *>(
            GetProcAddress(static_cast<HMODULE>(lib->handle), "vt_standin_last")));
        return fn(what);
    }
    // Sets the comma-separated behaviour for the calls that follow, such as
    // "lifetime=0,inquire_lifetime=100". An empty string restores the default behaviour.
    void script(const char *s) { SetEnvironmentVariableA("VT_GSS_SCRIPT", s); }
};

// Reads by length and not up to a terminator, so it also suits binary values such as the
// mechanism's OID.
std::string text_of(const GssBuffer &b)
{
    return std::string(static_cast<const char *>(b.value), b.length);
}

TEST(GssWin, GssapiOperationsOverTheStandin)
{
    StandinLibrary s;
    ASSERT_NE(s.lib, nullptr);
    GssLibrary *lib = s.lib;

    GssBuffer oid;
    ASSERT_EQ(lib->vt->mech_oid(lib, &oid), GSS_STATUS_OK);
    EXPECT_EQ(text_of(oid), std::string("\x2A\x86\x48\x86\xF7\x12\x01\x02\x02", 9));

    GssName *name = nullptr;
    ASSERT_EQ(lib->vt->import_host_name(lib, "localhost", &name), GSS_STATUS_OK);
    // The operation is given the bare host and adds the service prefix itself.
    EXPECT_EQ(s.last(0), "host@localhost");

    // Lifetimes: as acquired; 0 asks the credential's lifetime, unlimited giving no expiry.
    struct {
        const char *script;
        long long expiry_from_now;  // -1: no expiry
        // The inquiries expected from one acquire. A lifetime of 3600 is used as it is, with none.
        // Both 0 and the 32-bit maximum 4294967295 lead to one, whose answer then decides: 50 in
        // the last row gives an expiry 50 seconds from now.
        int inquiries;
    } lifetimes[] = {{"", 3600, 0}, {"lifetime=0", -1, 1}, {"lifetime=0,inquire_lifetime=100", 100, 1},
                     {"lifetime=4294967295,inquire_lifetime=50", 50, 1}};
    for (auto &l : lifetimes) {
        SCOPED_TRACE(l.script);
        s.script(l.script);
        int before = std::atoi(s.last(2).c_str());
        GssContext *ctx = nullptr;
        time_t expiry = 0, now = time(nullptr);
        ASSERT_EQ(lib->vt->acquire_credentials(lib, &ctx, &expiry), GSS_STATUS_OK);
        if (l.expiry_from_now < 0)
            EXPECT_EQ(expiry, GSS_NO_EXPIRY);
        else
            EXPECT_NEAR(static_cast<double>(expiry - now), static_cast<double>(l.expiry_from_now), 5);
        // Read before the credentials are released, so that the difference covers the acquire
        // alone.
        EXPECT_EQ(std::atoi(s.last(2).c_str()) - before, l.inquiries);
        lib->vt->release_credentials(lib, &ctx);
        EXPECT_EQ(ctx, nullptr);
    }

    s.script("");
    // This context stays open for the MIC and status checks below. The loop that follows acquires
    // its own, since each round takes a context through a complete exchange.
    GssContext *ctx = nullptr;
    time_t expiry;
    ASSERT_EQ(lib->vt->acquire_credentials(lib, &ctx, &expiry), GSS_STATUS_OK);
    for (bool delegate : {false, true}) {
        GssBuffer out = {0, nullptr};
        unsigned long lifetime = 0;
        GssContext *round = nullptr;
        ASSERT_EQ(lib->vt->acquire_credentials(lib, &round, &expiry), GSS_STATUS_OK);
        // A null input token marks the first leg, which must produce a token and ask to continue.
        EXPECT_EQ(lib->vt->init_context(lib, round, name, delegate, nullptr, &out, &expiry, &lifetime),
                  GSS_STATUS_CONTINUE);
        EXPECT_EQ(s.last(1), std::to_string(delegate ? 0x23 : 0x22));
        EXPECT_EQ(text_of(out), "vt-token:host@localhost");
        EXPECT_EQ(lifetime, 3600u);
        lib->vt->free_token(lib, &out);
        GssBuffer reply = {5, const_cast<char *>("reply")};
        // The second leg passes the peer's reply and completes the context. The null expiry and
        // lifetime pointers show that both outputs are optional.
        EXPECT_EQ(lib->vt->init_context(lib, round, name, delegate, &reply, &out, nullptr, nullptr),
                  GSS_STATUS_OK);
        lib->vt->release_credentials(lib, &round);
    }

    GssBuffer msg = {7, const_cast<char *>("message")}, mic = {0, nullptr};
    ASSERT_EQ(lib->vt->make_mic(lib, ctx, &msg, &mic), GSS_STATUS_OK);
    EXPECT_EQ(text_of(mic), "mic:message");
    EXPECT_EQ(lib->vt->check_mic(lib, ctx, &msg, &mic), GSS_STATUS_OK);
    // The same length as the signed message with one letter changed, so the refusal must come from
    // the content and not from a length check.
    GssBuffer other = {7, const_cast<char *>("massage")};
    EXPECT_EQ(lib->vt->check_mic(lib, ctx, &other, &mic), GSS_STATUS_FAILURE);
    lib->vt->free_mic(lib, &mic);

    // Scripted failures, and the status text of the last status: major, one space, minor.
    struct {
        const char *script;
        const char *text;  // null: status_text itself fails
    } failures[] = {{"fail=get_mic", "stand-in major 0xd0000 stand-in minor 7"},
                    {"fail=get_mic,fail=display_status", nullptr}};
    for (auto &f : failures) {
        SCOPED_TRACE(f.script);
        s.script(f.script);
        // Leaves the status that status_text describes next, so no other operation on the context
        // may come between the two.
        EXPECT_EQ(lib->vt->make_mic(lib, ctx, &msg, &mic), GSS_STATUS_FAILURE);
        GssBuffer text = {0, nullptr};
        if (f.text) {
            ASSERT_EQ(lib->vt->status_text(lib, ctx, &text), GSS_STATUS_OK);
            EXPECT_EQ(text_of(text), f.text);
            // The text is terminated one byte past its counted length, so it can also be used as a
            // C string.
            EXPECT_EQ(static_cast<const char *>(text.value)[text.length], '\0');
            // Status texts are released with mem_free, unlike tokens and MICs, which go back
            // through the library's own free functions.
            mem_free(text.value);
        } else {
            EXPECT_EQ(lib->vt->status_text(lib, ctx, &text), GSS_STATUS_FAILURE);
        }
    }
    s.script("fail=acquire_cred");
    GssContext *none = nullptr;
    EXPECT_EQ(lib->vt->acquire_credentials(lib, &none, &expiry), GSS_STATUS_FAILURE);
    EXPECT_EQ(none, nullptr);
    s.script("fail=import_name");
    GssName *bad = nullptr;
    EXPECT_EQ(lib->vt->import_host_name(lib, "elsewhere", &bad), GSS_STATUS_FAILURE);
    // Clears the script so that the failures below come from the missing arguments and not from a
    // scripted fault.
    s.script("");

    // Missing arguments.
    EXPECT_EQ(lib->vt->init_context(lib, nullptr, name, false, nullptr, &mic, nullptr, nullptr),
              GSS_STATUS_FAILURE);
    EXPECT_EQ(lib->vt->make_mic(lib, ctx, nullptr, &mic), GSS_STATUS_FAILURE);
    EXPECT_EQ(lib->vt->import_host_name(lib, nullptr, &bad), GSS_STATUS_FAILURE);

    lib->vt->release_credentials(lib, &ctx);
    lib->vt->free_name(lib, &name);
}

// SSPI with its entry points replaced by recorders.
struct SspiRecorder {
    // All state is static because the SSPI table holds plain function pointers, which carry no
    // object. init writes flags and target for the test to read; the test sets the other three to
    // steer the answers.
    static inline ULONG flags;
    static inline std::string target;
    static inline ULONG max_signature;
    static inline SECURITY_STATUS sign_status;
    static inline TimeStamp expiry;

    static SECURITY_STATUS SEC_ENTRY acquire(LPSTR, LPSTR, ULONG, void *, void *, SEC_GET_KEY_FN,
                                             void *, PCredHandle cred, PTimeStamp)
    {
        // An arbitrary nonzero handle. The expiry argument is left unwritten, and the test expects
        // acquire_credentials to report no expiry.
        cred->dwLower = cred->dwUpper = 1;
        return SEC_E_OK;
    }
    static SECURITY_STATUS SEC_ENTRY init(PCredHandle, PCtxtHandle, SEC_CHAR *tgt, ULONG f, ULONG,
                                          ULONG, PSecBufferDesc, ULONG, PCtxtHandle ctx,
                                          PSecBufferDesc out, PULONG, PTimeStamp ts)
    {
        flags = f;
        target = tgt;
        ctx->dwLower = ctx->dwUpper = 2;
        // Hands back an empty token without memory behind it, so there is nothing for the caller
        // to free. The status is always "continue", which lets one context be used for several
        // rounds.
        out->pBuffers[0].cbBuffer = 0;
        out->pBuffers[0].pvBuffer = nullptr;
        *ts = expiry;
        return SEC_I_CONTINUE_NEEDED;
    }
    static SECURITY_STATUS SEC_ENTRY query(PCtxtHandle, ULONG, void *buf)
    {
        // Ignores which attribute was asked for and fills in a single field, so it suits only
        // callers that pass a SecPkgContext_Sizes.
        static_cast<SecPkgContext_Sizes *>(buf)->cbMaxSignature = max_signature;
        return SEC_E_OK;
    }
    static SECURITY_STATUS SEC_ENTRY sign(PCtxtHandle, ULONG, PSecBufferDesc desc, ULONG)
    {
        // Buffer 1 is the signature's. Setting it to 4 imitates a package that uses less than the
        // maximum size it announced.
        if (sign_status == SEC_E_OK)
            desc->pBuffers[1].cbBuffer = 4;
        return sign_status;
    }
    // These two keep the invented handles above from reaching the real SSPI when credentials and
    // contexts are released.
    static SECURITY_STATUS SEC_ENTRY nothing_cred(PCredHandle) { return SEC_E_OK; }
    static SECURITY_STATUS SEC_ENTRY nothing_ctx(PCtxtHandle) { return SEC_E_OK; }
};

// Builds the kind of expiry SSPI reports: local time, in 100-nanosecond steps since 1601. Seconds
// are multiplied by 10,000,000 and the distance from 1601 to 1970 is added, so Unix time 1 becomes
// 116444736010000000 before the shift to local time.
TimeStamp local_file_time(time_t unix_time)
{
    uint64_t t = static_cast<uint64_t>(unix_time) * 10000000ull + 116444736000000000ull;
    FILETIME utc = {static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)}, local;
    FileTimeToLocalFileTime(&utc, &local);
    TimeStamp ts;
    ts.LowPart = local.dwLowDateTime;
    ts.HighPart = static_cast<LONG>(local.dwHighDateTime);
    return ts;
}

TEST(GssWin, SspiOperations)
{
    ConfWithCustom c;
    GssLibraryList *list = gss_libraries_load(c.conf);
    GssLibrary *lib = find_lib(list, GSS_LIB_SSPI);
    ASSERT_NE(lib, nullptr);
    // The table is shared by the whole process, so the real entries are saved here and put back at
    // the end for later tests.
    SspiEntryPoints real = sspi_entry;
    sspi_entry.acquire_credentials_handle = SspiRecorder::acquire;
    sspi_entry.initialize_security_context = SspiRecorder::init;
    sspi_entry.query_context_attributes = SspiRecorder::query;
    sspi_entry.make_signature = SspiRecorder::sign;
    sspi_entry.free_credentials_handle = SspiRecorder::nothing_cred;
    sspi_entry.delete_security_context = SspiRecorder::nothing_ctx;

    GssName *name = nullptr;
    ASSERT_EQ(lib->vt->import_host_name(lib, "server.example", &name), GSS_STATUS_OK);
    GssContext *ctx = nullptr;
    time_t expiry = 0;
    ASSERT_EQ(lib->vt->acquire_credentials(lib, &ctx, &expiry), GSS_STATUS_OK);
    EXPECT_EQ(expiry, GSS_NO_EXPIRY);

    time_t now = time(nullptr);
    // Three kinds of expiry: an hour ahead gives about 3600 seconds, while a zero time stamp and
    // one already past both count as no expiry. Delegation changes only the lowest flag bit, 0x116
    // to 0x117.
    struct {
        bool delegate;
        TimeStamp expiry;
        ULONG flags;
        long long lifetime;  // -1: no expiry, lifetime 0
    } rounds[] = {{false, local_file_time(now + 3600), 0x116, 3600},
                  {true, TimeStamp{}, 0x117, -1},
                  {false, local_file_time(now - 60), 0x116, -1}};
    for (auto &r : rounds) {
        SspiRecorder::expiry = r.expiry;
        GssBuffer out = {0, nullptr};
        // Starts at a value no row expects, so that an expected 0 proves the operation wrote it.
        unsigned long lifetime = 99;
        EXPECT_EQ(lib->vt->init_context(lib, ctx, name, r.delegate, nullptr, &out, &expiry, &lifetime),
                  GSS_STATUS_CONTINUE);
        EXPECT_EQ(SspiRecorder::flags, r.flags);
        EXPECT_EQ(SspiRecorder::target, "host/server.example");
        if (r.lifetime < 0) {
            EXPECT_EQ(expiry, GSS_NO_EXPIRY);
            EXPECT_EQ(lifetime, 0u);
        } else {
            EXPECT_NEAR(static_cast<double>(expiry - now), 3600, 5);
            EXPECT_NEAR(static_cast<double>(lifetime), static_cast<double>(r.lifetime), 5);
        }
    }

    GssBuffer msg = {3, const_cast<char *>("abc")}, mic = {0, nullptr}, text = {0, nullptr};
    // A maximum signature size of 0 must make make_mic fail with no MIC allocated. The signing
    // status is still SEC_E_OK, so the failure can't come from the signing call.
    SspiRecorder::max_signature = 0;
    EXPECT_NE(lib->vt->make_mic(lib, ctx, &msg, &mic), 0);
    EXPECT_EQ(mic.value, nullptr);
    ASSERT_EQ(lib->vt->status_text(lib, ctx, &text), GSS_STATUS_OK);
    EXPECT_EQ(text_of(text), "Internal SSPI error");
    mem_free(text.value);

    SspiRecorder::max_signature = 16;
    SspiRecorder::sign_status = SEC_E_INVALID_HANDLE;
    // The SSPI operation returns the raw security status and not GSS_STATUS_FAILURE, so callers
    // should compare with success and not with that one failure value.
    EXPECT_EQ(lib->vt->make_mic(lib, ctx, &msg, &mic), SEC_E_INVALID_HANDLE);
    ASSERT_EQ(lib->vt->status_text(lib, ctx, &text), GSS_STATUS_OK);
    EXPECT_EQ(text_of(text), "The handle passed to the function is invalid.");
    mem_free(text.value);
    SspiRecorder::sign_status = SEC_E_OK;
    EXPECT_EQ(lib->vt->make_mic(lib, ctx, &msg, &mic), SEC_E_OK);
    // The length is the 4 bytes the signing call reported, not the 16 announced as the maximum.
    EXPECT_EQ(mic.length, 4u);
    lib->vt->free_mic(lib, &mic);

    // Must happen while the recorders are still installed: the context holds their invented
    // handles, which the real functions would not recognise.
    lib->vt->release_credentials(lib, &ctx);
    lib->vt->free_name(lib, &name);
    sspi_entry = real;
    gss_libraries_free(list);
}

TEST(GssWin, SspiStatusTexts)
{
    struct {
        SECURITY_STATUS status;
        // Compared character for character, including the missing space in "authentication.The".
        // The last two rows show that statuses without a text of their own share the general one,
        // even an informational code such as SEC_I_CONTINUE_NEEDED.
        const char *text;
    } cases[] = {
        {SEC_E_OK, "SSPI status OK"},
        {SEC_E_NO_AUTHENTICATING_AUTHORITY,
         "No authority could be contacted for authentication.The domain name of the "
         "authenticating party could be wrong, the domain could be unreachable, or there might "
         "have been a trust relationship failure."},
        {SEC_E_INTERNAL_ERROR, "The Local Security Authority cannot be contacted."},
        {SEC_E_INCOMPLETE_MESSAGE, "Internal SSPI error"},
        {SEC_I_CONTINUE_NEEDED, "Internal SSPI error"},
    };
    for (auto &c : cases)
        EXPECT_STREQ(gss_sspi_status_text(c.status), c.text) << std::hex << c.status;
}

// Keeps the raw result of the latest InitializeSecurityContextA call, which the operation's own
// return value need not show.
SECURITY_STATUS probe_status;
INITIALIZE_SECURITY_CONTEXT_FN_A probe_real_init;
// Forwards every argument unchanged and only notes the result, so the package behaves as it would
// without the probe. probe_real_init must be set before this is installed.
SECURITY_STATUS SEC_ENTRY probe_init(PCredHandle a, PCtxtHandle b, SEC_CHAR *c, ULONG d, ULONG e,
                                     ULONG f, PSecBufferDesc g, ULONG h, PCtxtHandle i,
                                     PSecBufferDesc j, PULONG k, PTimeStamp l)
{
    probe_status = probe_real_init(a, b, c, d, e, f, g, h, i, j, k, l);
    return probe_status;
}

// Wine's Kerberos package against the loopback realm: credentials from the host's kinit, and a
// first token for host/localhost. What it gives is reported.
TEST(GssWin, SspiKerberosProbe)
{
    if (!std::getenv("VT_KRB5_USER"))
        VT_MISSING("the loopback Kerberos realm of tests/ssh/agent-peers.sh (krb5-kdc)");
    ConfWithCustom c;
    GssLibraryList *list = gss_libraries_load(c.conf);
    GssLibrary *lib = find_lib(list, GSS_LIB_SSPI);
    ASSERT_NE(lib, nullptr);
    // The real function is saved before the table entry is replaced; in the other order probe_init
    // would call itself without end.
    probe_real_init = sspi_entry.initialize_security_context;
    sspi_entry.initialize_security_context = probe_init;
    GssContext *ctx = nullptr;
    time_t expiry;
    ASSERT_EQ(lib->vt->acquire_credentials(lib, &ctx, &expiry), GSS_STATUS_OK);
    GssName *name = nullptr;
    lib->vt->import_host_name(lib, "localhost", &name);
    GssBuffer out = {0, nullptr};
    int r = lib->vt->init_context(lib, ctx, name, false, nullptr, &out, nullptr, nullptr);
    GssBuffer text = {0, nullptr};
    lib->vt->status_text(lib, ctx, &text);
    // Printing the text with %s relies on status_text ending it with a terminator.
    std::printf("SSPI Kerberos probe: InitializeSecurityContextA for host/localhost gave "
                "0x%08lx (%s), token of %zu bytes\n",
                static_cast<unsigned long>(probe_status), static_cast<const char *>(text.value),
                out.length);
    RecordProperty("sspi_probe_status", std::to_string(static_cast<unsigned long>(probe_status)));
    // Either outcome passes, since the package's result depends on the machine. A failure must
    // carry the text that belongs to the raw status, and anything else must come with a token.
    if (r == GSS_STATUS_FAILURE)
        EXPECT_EQ(text_of(text), gss_sspi_status_text(probe_status));
    else
        EXPECT_GT(out.length, 0u);
    mem_free(text.value);
    lib->vt->free_token(lib, &out);
    lib->vt->release_credentials(lib, &ctx);
    lib->vt->free_name(lib, &name);
    // Only this one entry was replaced, so it alone is put back; the releases above already went
    // through the real functions.
    sspi_entry.initialize_security_context = probe_real_init;
    gss_libraries_free(list);
}

}  // namespace
