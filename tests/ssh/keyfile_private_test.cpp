// Private key files: the own format (versions 1 to 3) and SSH-1 key files, against the files of
// tests/data/ssh/keys/private (made by its make.sh with ssh-keygen and tests/ssh/keygen/
// write_vkf.py) and, on the host, against keys made fresh by both tools.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/argon2.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "crypto/rsa.h"
#include "crypto/ssh_key.h"
#include "keyfiles/keyfile.h"
#include "utils/base64.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"

namespace {

// Ends in a slash, so the tests append a bare file name. VT_TEST_DATA_DIR has to come from the
// build as a string literal.
const std::string privdir = std::string(VT_TEST_DATA_DIR) + "/ssh/keys/private/";
constexpr char PASSPHRASE[] = "correct horse";

// Binary mode keeps CR and LF bytes as they stand, which the line-end cases depend on. A file that
// can't be opened gives an empty string and no error, so callers assert that the text is not empty
// where a missing file could be taken for a broken one.
std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Replaces an existing file. The stream closes on return, so the data is written out before the
// next load or tool reads the path.
void write_file(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary);
    f << data;
}

// Takes over sb and frees it, so the caller must not touch the buffer afterwards. The copy goes by
// length, because key blobs and signatures can hold zero bytes.
std::string str_of(strbuf *sb)
{
    std::string s(sb->s, sb->len);
    strbuf_free(sb);
    return s;
}

// A global, because the warning callback takes no argument that could carry a counter. load_text
// sets it to zero before each load and copies it out afterwards.
int warnings = 0;
void count_warning()
{
    warnings++;
}

// Owns uk and frees it at the end of the scope. It must not be copied, since both copies would
// free the same key. Where USERKEY_WRONG_PASSPHRASE is the expected result, the tests put null
// back into uk first, so that the marker does not reach userkey_free.
struct Loaded {
    UserKey *uk = nullptr;
    std::string error;
    int warnings = 0;
    ~Loaded() { userkey_free(uk); }
};

void load_text(Loaded &r, const std::string &text, const char *passphrase)
{
    // The callback is installed only around this one load and removed at the end, so a load made
    // elsewhere can't change the count.
    vkf_set_old_format_warning(count_warning);
    warnings = 0;
    // The source only points into text, so text has to stay alive and unchanged until vkf_load
    // returns.
    ByteSource src = byte_source_of(ptrlen_make(text.data(), text.size()));
    const char *error = nullptr;
    r.uk = vkf_load(&src, passphrase, &error);
    // A null error becomes "", which lets the tables write "no error" as an empty string and
    // compare with ==.
    r.error = error ? error : "";
    r.warnings = warnings;
    vkf_set_old_format_warning(nullptr);
}

// The sink appends to the strbuf, and str_of then frees it, so nothing is left for the caller to
// release.
std::string public_blob(ssh_key *key)
{
    strbuf *sb = strbuf_new();
    ssh_key_public_blob(key, &sb->sink);
    return str_of(sb);
}

// The blob of an OpenSSH one-line public key.
std::string line_blob(const std::string &line)
{
    // Extraction with >> splits at white space: the first word is the algorithm, the second the
    // base64 blob, and the comment after them stays unread, even if it has spaces.
    std::istringstream in(line);
    std::string alg, b64;
    in >> alg >> b64;
    return str_of(base64_decode_strbuf(ptrlen_make(b64.data(), b64.size())));
}

std::string trim(std::string s)
{
    // back() on an empty string is undefined, so the empty check has to come first. Spaces are
    // kept, as they can belong to the comment at the end of a public key line.
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// userkey_openssh_str hands over an allocated string; it is copied and then released with
// mem_free, not with free or delete.
std::string openssh_str(const UserKey *uk)
{
    char *s = userkey_openssh_str(uk);
    std::string r = s;
    mem_free(s);
    return r;
}

// The key signs and its own verifier accepts the signature (and refuses it for other data).
void expect_signs(ssh_key *key)
{
    const char msg[] = "signed by a loaded key";
    strbuf *sig = strbuf_new();
    ssh_key_sign(key, ptrlen_of(msg), 0, &sig->sink);
    EXPECT_TRUE(ssh_key_verify(key, ptrlen_of(sig), ptrlen_of(msg)));
    // Without this check a verifier that accepts everything would pass the line above.
    EXPECT_FALSE(ssh_key_verify(key, ptrlen_of(sig), ptrlen_of("other data")));
    strbuf_free(sig);
}

// The name is the middle part of the file name, as in prefix.v2aes.vkf. The flag encrypted decides
// which passphrase is given and what vkf_encrypted must answer; v1 decides whether one old-format
// warning is expected.
struct Variant {
    const char *name;
    bool encrypted, v1;
};
// A new row needs its file for every prefix given to check_variants, the freshly written keys
// included, or the check for empty text fails.
constexpr Variant variants[] = {
    {.name = "v1mac", .encrypted = false, .v1 = true},
    {.name = "v1hash", .encrypted = false, .v1 = true},
    {.name = "v1aes", .encrypted = true, .v1 = true},
    {.name = "v2none", .encrypted = false, .v1 = false},
    {.name = "v2aes", .encrypted = true, .v1 = false},
    {.name = "v3none", .encrypted = false, .v1 = false},
    {.name = "v3d", .encrypted = true, .v1 = false},
    {.name = "v3i", .encrypted = true, .v1 = false},
    {.name = "v3id", .encrypted = true, .v1 = false},
};

// One written key file in every variant: the public blob and one-line text equal the source's,
// the key signs, a wrong passphrase is told apart, a null passphrase loads like "".
void check_variants(const std::string &prefix, const std::string &publine,
                    const std::string &passphrase)
{
    // A failed ASSERT in this loop leaves check_variants only: the remaining variants of this key
    // are skipped, but the calling test goes on with its next key.
    for (const Variant &v : variants) {
        SCOPED_TRACE(prefix + "." + v.name);
        std::string text = read_file(prefix + "." + v.name + ".vkf");
        ASSERT_FALSE(text.empty());
        {
            Loaded r;
            load_text(r, text, v.encrypted ? passphrase.c_str() : nullptr);
            // Both checks must stand before the first use of r.uk->key, because neither null nor
            // the wrong-passphrase marker is a key that can be read.
            ASSERT_NE(r.uk, nullptr) << r.error;
            ASSERT_NE(r.uk, USERKEY_WRONG_PASSPHRASE) << r.error;
            EXPECT_EQ(r.warnings, v.v1 ? 1 : 0);
            EXPECT_EQ(public_blob(r.uk->key), line_blob(publine));
            EXPECT_EQ(openssh_str(r.uk), publine);
            EXPECT_TRUE(ssh_key_has_private(r.uk->key));
            expect_signs(r.uk->key);
        }
        if (v.encrypted) {
            Loaded r;
            load_text(r, text, "wrong");
            EXPECT_EQ(r.uk, USERKEY_WRONG_PASSPHRASE);
            EXPECT_EQ(r.error, "wrong passphrase");
            // Clears the marker before the destructor of Loaded runs.
            r.uk = nullptr;
        } else {
            Loaded r;
            load_text(r, text, "");
            EXPECT_NE(r.uk, nullptr) << r.error;
        }
        // Reading moves a source forward, so the question whether the file is encrypted gets a new
        // one that starts at the first byte.
        ByteSource src = byte_source_of(ptrlen_make(text.data(), text.size()));
        char *comment = nullptr;
        EXPECT_EQ(vkf_encrypted(&src, &comment), v.encrypted);
        ASSERT_NE(comment, nullptr);
        // The comment is compared with the tail of the public line that has the same length. For
        // "ed25519 key" that is the last 11 characters, so a comment with spaces needs no
        // splitting. A comment longer than the whole line would make the position wrap around and
        // substr throw.
        EXPECT_EQ(publine.substr(publine.size() - std::strlen(comment)), comment);
        mem_free(comment);
    }
}

TEST(KeyFilePrivate, WrittenFixturesLoad)
{
    for (const char *name : {"ed25519", "ecdsa256", "rsa2048", "dsa"})
        check_variants(privdir + name, trim(read_file(privdir + "src_" + name + ".pub")),
                       PASSPHRASE);
    // Ed448 is called apart from the loop because its public line is in ed448.pub, without the
    // src_ in front.
    check_variants(privdir + "ed448", trim(read_file(privdir + "ed448.pub")), PASSPHRASE);
}

// The broken variants of the writer, each with its exact result.
struct BadCase {
    const char *file;
    const char *passphrase;
    const char *error;  // "" when the file loads
    // Set only where the result must be the marker USERKEY_WRONG_PASSPHRASE and not null; the
    // error text is compared in both cases.
    bool wrong_passphrase = false;
    // No row sets this, so each of these files must load or fail without the version 1 warning.
    int warnings = 0;
};
// The error texts are compared exactly, so they also fix which check answers first. In the
// line-end rows, CR CR counts as one line end and loads. In CR LF LF the first two bytes are one
// line end, and the second LF then ends an empty line where a header is due, which is a format
// error.
const BadCase bad_cases[] = {
    // Line ends: CR or LF, and one more CR or LF directly after it.
    {.file = "crlf.vkf", .passphrase = nullptr, .error = ""},
    {.file = "lfcr.vkf", .passphrase = nullptr, .error = ""},
    {.file = "crcr.vkf", .passphrase = nullptr, .error = ""},
    {.file = "cr_lf_lf.vkf", .passphrase = nullptr, .error = "file format error"},
    // Private-Hash only in version 1; the MAC in lower-case hexadecimal only.
    {.file = "v2_hash.vkf", .passphrase = nullptr, .error = "file format error"},
    {.file = "v3_hash.vkf", .passphrase = nullptr, .error = "file format error"},
    {.file = "upper_mac.vkf", .passphrase = nullptr, .error = "MAC failed"},
    {.file = "mac_name.vkf", .passphrase = nullptr, .error = "file format error"},
    {.file = "missing_mac.vkf", .passphrase = nullptr, .error = "file format error"},
    // Header names of at most 39 characters; the first header names the format.
    {.file = "header39.vkf", .passphrase = nullptr, .error = "not a Vantu SSH-2 private key"},
    {.file = "header40.vkf", .passphrase = nullptr, .error = "no header line found in key file"},
    {.file = "no_colon.vkf", .passphrase = nullptr, .error = "no header line found in key file"},
    {.file = "comment_name40.vkf", .passphrase = nullptr, .error = "file format error"},
    {.file = "too_new.vkf", .passphrase = nullptr, .error = "Vantu key format too new"},
    {.file = "not_vantu.vkf", .passphrase = nullptr, .error = "not a Vantu SSH-2 private key"},
    // Line counts below 5461; complete decimal numbers.
    {.file = "lines5460.vkf", .passphrase = nullptr, .error = ""},
    {.file = "lines5461.vkf", .passphrase = nullptr, .error = "file format error"},
    {.file = "count_sign.vkf", .passphrase = nullptr, .error = "file format error"},
    {.file = "count_empty.vkf", .passphrase = nullptr, .error = "file format error"},
    // Base64 lines: a multiple of 4, at most 64, padding only at a group's end after two
    // characters; an empty line adds nothing.
    {.file = "empty_line.vkf", .passphrase = nullptr, .error = ""},
    {.file = "empty_line_lf.vkf", .passphrase = nullptr, .error = "file format error"},
    {.file = "base64_68.vkf", .passphrase = nullptr, .error = "file format error"},
    {.file = "base64_not4.vkf", .passphrase = nullptr, .error = "file format error"},
    {.file = "base64_eq_only.vkf", .passphrase = nullptr, .error = "file format error"},
    {.file = "base64_eq_after4.vkf", .passphrase = nullptr, .error = "file format error"},
    {.file = "base64_eq_group.vkf", .passphrase = nullptr, .error = "file format error"},
    {.file = "base64_eq_first.vkf", .passphrase = nullptr, .error = "file format error"},
    {.file = "base64_bad_char.vkf", .passphrase = nullptr, .error = "file format error"},
    // A missing Comment fails the load (vkf_encrypted calls such a file encrypted).
    {.file = "no_comment.vkf", .passphrase = PASSPHRASE, .error = "file format error"},
    {.file = "no_comment_none.vkf", .passphrase = nullptr, .error = "file format error"},
    // Damage against a wrong passphrase.
    {.file = "damaged_none.vkf", .passphrase = nullptr, .error = "MAC failed"},
    {.file = "encryption_aes128.vkf", .passphrase = nullptr, .error = "file format error"},
    {.file = "unknown_alg.vkf", .passphrase = nullptr, .error = "file format error"},
    {.file = "enc_not16.vkf", .passphrase = PASSPHRASE, .error = "file format error"},
    {.file = "v2_argon_lines.vkf", .passphrase = nullptr, .error = "file format error"},
    // Argon2 lines: complete numbers, costs refused before anything is allocated for them.
    {.file = "argon_mem_max.vkf", .passphrase = PASSPHRASE, .error = "file format error"},
    {.file = "argon_mem_2^32.vkf", .passphrase = PASSPHRASE, .error = "file format error"},
    {.file = "argon_passes_max.vkf", .passphrase = PASSPHRASE, .error = "file format error"},
    {.file = "argon_mem_empty.vkf", .passphrase = PASSPHRASE, .error = "file format error"},
    {.file = "argon_mem_text.vkf", .passphrase = PASSPHRASE, .error = "file format error"},
    {.file = "argon_parallel_0.vkf", .passphrase = PASSPHRASE, .error = "file format error"},
    {.file = "argon_kdf_unknown.vkf", .passphrase = PASSPHRASE, .error = "file format error"},
    {.file = "argon_salt_odd.vkf", .passphrase = PASSPHRASE, .error = "file format error"},
    {.file = "argon_salt_text.vkf", .passphrase = PASSPHRASE, .error = "file format error"},
    {.file = "argon_salt_upper.vkf", .passphrase = PASSPHRASE, .error = ""},
    {.file = "argon_salt_upper.vkf", .passphrase = "wrong", .error = "wrong passphrase",
     .wrong_passphrase = true},
    // An RSA key with an even prime, its MAC valid.
    {.file = "rsa_even_prime.vkf", .passphrase = nullptr, .error = "createkey failed"},
    {.file = "rsa_even_prime_v2aes.vkf", .passphrase = PASSPHRASE, .error = "createkey failed"},
};

TEST(KeyFilePrivate, BrokenVariants)
{
    for (const BadCase &c : bad_cases) {
        SCOPED_TRACE(c.file);
        std::string text = read_file(privdir + "bad/" + c.file);
        // A missing fixture reads as empty text, which would fail to load as well and could be
        // mistaken for the expected failure.
        ASSERT_FALSE(text.empty());
        Loaded r;
        load_text(r, text, c.passphrase);
        EXPECT_EQ(r.error, c.error);
        // Compares in both directions: the marker must appear where the row asks for it and must
        // not appear in any other row.
        EXPECT_EQ(r.uk == USERKEY_WRONG_PASSPHRASE, c.wrong_passphrase);
        // An empty expected error means a key must come back. A row with an error wants null,
        // unless it expects the marker, which the comparison above has already settled.
        if (!*c.error)
            EXPECT_NE(r.uk, nullptr);
        else if (!c.wrong_passphrase)
            EXPECT_EQ(r.uk, nullptr);
        // Tests the actual result, not the expected one, so the marker is also kept from the
        // destructor when a row gives it unexpectedly.
        if (r.uk == USERKEY_WRONG_PASSPHRASE)
            r.uk = nullptr;
        EXPECT_EQ(r.warnings, c.warnings);
    }
}

TEST(KeyFilePrivate, EncryptedTest)
{
    // A file without a Comment counts as encrypted even if its encryption is none, while one that
    // already fails at its first header counts as not encrypted. The first pair is spelled out to
    // fix the element type for the braces after it.
    for (auto [file, want] : {std::pair{"no_comment.vkf", true}, {"no_comment_none.vkf", true},
                              {"too_new.vkf", false}, {"header40.vkf", false},
                              {"crlf.vkf", false}}) {
        SCOPED_TRACE(file);
        std::string text = read_file(privdir + "bad/" + file);
        ByteSource src = byte_source_of(ptrlen_make(text.data(), text.size()));
        char *comment = nullptr;
        EXPECT_EQ(vkf_encrypted(&src, &comment), want);
        // Only crlf.vkf gets far enough to hand back a comment; for the others the pointer must
        // still be null. The names are compared with strcmp because file is a plain char pointer.
        if (std::strcmp(file, "crlf.vkf") == 0)
            EXPECT_STREQ(comment, "ed25519 key");
        else
            EXPECT_EQ(comment, nullptr);
        mem_free(comment);
    }
}

// Version 1 warns before anything else is checked.
TEST(KeyFilePrivate, VersionOneWarnsFirst)
{
    std::string text = read_file(privdir + "ed25519.v1mac.vkf");
    // find gives the index of the newline, so adding 1 keeps it in the piece. The first text is
    // the version header alone, the second adds a line that is no valid header. Both fail, yet
    // each must have warned exactly once.
    for (const std::string &broken :
         {text.substr(0, text.find('\n') + 1), text.substr(0, text.find('\n') + 1) + "Junk\n"}) {
        Loaded r;
        load_text(r, broken, nullptr);
        EXPECT_EQ(r.uk, nullptr);
        EXPECT_EQ(r.error, "file format error");
        EXPECT_EQ(r.warnings, 1);
    }
}

// A whole file is at most 353,621 bytes: a version 1 file (whose MAC does not cover the
// comment) padded in its comment to that size loads, one byte more does not.
TEST(KeyFilePrivate, SizeLimit)
{
    std::string text = read_file(privdir + "ed25519.v1mac.vkf");
    // The index just after "Comment: ", so the padding goes in front of the existing comment text
    // and the file stays well formed.
    size_t at = text.find("Comment: ") + std::strlen("Comment: ");
    std::string dir = std::filesystem::temp_directory_path().string();
    for (size_t size : {KEYFILE_MAX_BYTES, KEYFILE_MAX_BYTES + 1}) {
        SCOPED_TRACE(size);
        std::string big = text;
        // Brings the file to exactly the wanted size. The fixture has to be smaller than the
        // limit, or the unsigned subtraction would wrap. A 600-byte file, for example, would get
        // 353,021 characters for the limit of 353,621.
        big.insert(at, size - text.size(), 'x');
        ASSERT_EQ(big.size(), size);
        std::string path = dir + "/vt-keyfile-size.vkf";
        write_file(path, big);
        Filename *fn = filename_from_str(path.c_str());
        const char *error = nullptr;
        // The same file goes through both readers, as they word the failure differently:
        // keyfile_load_bytes says that the file is too large, vkf_load_file only that it can't be
        // opened.
        LoadedKeyFile *lf = keyfile_load_bytes(fn, &error);
        const char *ferror = nullptr;
        // Installed because this is a version 1 file, which warns on loading. The count is not
        // looked at here.
        vkf_set_old_format_warning(count_warning);
        UserKey *uk = vkf_load_file(fn, nullptr, &ferror);
        vkf_set_old_format_warning(nullptr);
        if (size == KEYFILE_MAX_BYTES) {
            EXPECT_NE(lf, nullptr) << error;
            ASSERT_NE(uk, nullptr) << ferror;
            // The padding plus the 11 characters of "ed25519 key", which shows that the long
            // comment was neither cut nor replaced.
            EXPECT_EQ(std::strlen(uk->comment), size - text.size() + std::strlen("ed25519 key"));
        } else {
            EXPECT_EQ(lf, nullptr);
            EXPECT_STREQ(error, "file is too large to be a key file");
            EXPECT_EQ(uk, nullptr);
            EXPECT_STREQ(ferror, "can't open file");
        }
        // In the round above the limit both lf and uk are expected to be null here, so these two
        // functions have to accept null.
        loaded_keyfile_free(lf);
        userkey_free(uk);
        filename_free(fn);
        std::remove(path.c_str());
    }
    // A path this test never writes. It must give the same text as the file that is too large, so
    // a caller can't tell the two apart by the message.
    Filename *fn = filename_from_str((dir + "/vt-keyfile-missing.vkf").c_str());
    const char *error = nullptr;
    EXPECT_EQ(vkf_load_file(fn, nullptr, &error), nullptr);
    EXPECT_STREQ(error, "can't open file");
    filename_free(fn);
}

// Other formats' private keys are typed and named, never loaded.
TEST(KeyFilePrivate, OtherFormatsTyped)
{
    for (auto [file, type] : {std::pair{"src_ed25519", KEYFILE_OPENSSH_NEW},
                              {"src_pem_ecdsa", KEYFILE_OPENSSH_PEM}}) {
        SCOPED_TRACE(file);
        std::string text = read_file(privdir + file);
        ByteSource src = byte_source_of(ptrlen_make(text.data(), text.size()));
        // The type is found from the content, through a source of its own; load_text then starts
        // again at the first byte.
        EXPECT_EQ(keyfile_type_of_source(&src), type);
        Loaded r;
        load_text(r, text, nullptr);
        EXPECT_EQ(r.uk, nullptr);
        EXPECT_EQ(r.error, "no header line found in key file");
    }
    EXPECT_STREQ(key_type_to_str(KEYFILE_OPENSSH_NEW), "OpenSSH SSH-2 private key (new format)");
    EXPECT_STREQ(key_type_to_str(KEYFILE_OPENSSH_PEM), "OpenSSH SSH-2 private key (old PEM format)");
}

// A key derivation of version 3 runs only with the file's costs inside the limits.
TEST(KeyFilePrivate, Argon2LimitsFromFile)
{
    std::string text = read_file(privdir + "ed25519.v3id.vkf");
    // These limits outlast the call and apply to each later load. With the first one at 128 the
    // file is refused as a format error, not as a wrong passphrase.
    argon2_set_limits_for_testing(128, 0);
    Loaded r;
    load_text(r, text, PASSPHRASE);
    // EXPECT and not ASSERT: an early return here would leave the lowered limits in place for the
    // tests that run afterwards.
    EXPECT_EQ(r.uk, nullptr);
    EXPECT_EQ(r.error, "file format error");
    // Zeros bring back limits under which the same text loads, so the refusal above came from the
    // limits and not from the file.
    argon2_set_limits_for_testing(0, 0);
    Loaded ok;
    load_text(ok, text, PASSPHRASE);
    EXPECT_NE(ok.uk, nullptr) << ok.error;
}

// ---- SSH-1 ----

struct Rsa1 {
    // Starts out zeroed, so that the destructor can clear it even after a load that filled in
    // nothing.
    RsaKey key = {};
    // The result of rsa1_load_source when it is given a key to fill: 1 for loaded, 0 for a
    // failure, -1 for a wrong passphrase.
    int ret = 0;
    std::string error, comment;
    ~Rsa1() { rsa_key_clear(&key); }
};

void rsa1_load(Rsa1 &r, const std::string &text, const char *passphrase, bool pub_only = false)
{
    ByteSource src = byte_source_of(ptrlen_make(text.data(), text.size()));
    char *comment = nullptr;
    const char *error = nullptr;
    // r.key is filled in place, so each load needs a new Rsa1; loading twice into one could lose
    // what the first load allocated.
    r.ret = rsa1_load_source(&src, &r.key, pub_only, &comment, passphrase, &error);
    r.error = error ? error : "";
    r.comment = comment ? comment : "";
    mem_free(comment);
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    // getline drops the newline, and one at the very end adds no empty line, so "a\nb\n" gives two
    // entries. The size check on ssh1.expected relies on this.
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

TEST(KeyFileSsh1, WrittenKeysLoad)
{
    std::vector<std::string> expected = lines_of(read_file(privdir + "ssh1.expected"));
    // Entry 0 is the public key text and entry 1 the fingerprint. This must be fatal, because both
    // are indexed below.
    ASSERT_EQ(expected.size(), 2u);
    // The cast gives the pair a const char pointer as its second type; a bare nullptr would make
    // it nullptr_t, which the passphrase in the next pair can't convert to.
    for (auto [file, pass] : {std::pair{"ssh1.plain.key", (const char *)nullptr},
                              {"ssh1.3des.key", PASSPHRASE}}) {
        SCOPED_TRACE(file);
        std::string text = read_file(privdir + file);
        Rsa1 r;
        rsa1_load(r, text, pass);
        ASSERT_EQ(r.ret, 1) << r.error;
        EXPECT_EQ(r.comment, "ssh1 key");
        char *t = rsa1_pubkey_text(&r.key);
        EXPECT_EQ(std::string(t), expected[0]);
        mem_free(t);
        char *fp = rsa_ssh1_fingerprint(&r.key);
        EXPECT_EQ(std::string(fp), expected[1]);
        mem_free(fp);
        // The private half works: decrypting what the public half encrypted.
        const char secret[] = "session key bytes";
        // Leaves out the terminating zero, which makes 17 bytes.
        size_t len = sizeof secret - 1;
        // Encryption works in place and leaves r.key.bytes bytes here, so 512 is enough for a
        // modulus of up to 4096 bits.
        unsigned char buf[512];
        std::memcpy(buf, secret, len);
        // The encryption pads with random bytes, so the generator has to be held while it runs.
        random_ref();
        ASSERT_TRUE(rsa_ssh1_encrypt(buf, len, &r.key));
        random_unref();
        mp_int *c = mp_from_bytes_be(ptrlen_make(buf, r.key.bytes));
        mp_int *m = rsa_ssh1_private_op(c, &r.key);
        // The padding fills the high bytes of the number and the message the low ones, with byte 0
        // the lowest. With 17 bytes, secret[0] is therefore at byte 16 and secret[16] at byte 0.
        for (size_t i = 0; i < len; i++)
            EXPECT_EQ(mp_get_byte(m, len - 1 - i), static_cast<unsigned char>(secret[i]));
        mp_free(c);
        mp_free(m);

        // Asking for the public half alone must work without a passphrase, for the encrypted file
        // too, and must leave the private exponent null.
        Rsa1 pub;
        rsa1_load(pub, text, nullptr, true);
        EXPECT_EQ(pub.ret, 1);
        EXPECT_EQ(pub.key.private_exponent, nullptr);
        ByteSource src = byte_source_of(ptrlen_make(text.data(), text.size()));
        const char *error = nullptr;
        // With no key to fill, the call only answers whether the file is encrypted: 1 for the 3des
        // file, 0 for the plain one. The 0 is no failure here, which is why the error must still
        // be null.
        EXPECT_EQ(rsa1_load_source(&src, nullptr, false, nullptr, nullptr, &error), pass ? 1 : 0);
        EXPECT_EQ(error, nullptr);
        if (pass) {
            Rsa1 wrong;
            rsa1_load(wrong, text, "wrong");
            EXPECT_EQ(wrong.ret, -1);
            EXPECT_EQ(wrong.error, "wrong passphrase");
        }
    }
}

std::string rsa1_public(const std::string &text, bool *ok, std::string *error,
                        std::string *comment = nullptr)
{
    ByteSource src = byte_source_of(ptrlen_make(text.data(), text.size()));
    strbuf *blob = strbuf_new();
    char *c = nullptr;
    const char *e = nullptr;
    *ok = rsa1_load_public(&src, &blob->sink, &c, &e);
    *error = e && !*ok ? e : "";
    // Null becomes "(none)", so a file that has no comment can be told from one with an empty
    // comment.
    if (comment)
        *comment = c ? c : "(none)";
    mem_free(c);
    return str_of(blob);
}

TEST(KeyFileSsh1, PublicFiles)
{
    bool ok;
    std::string error, comment;
    // Read from the encrypted private file without any passphrase, since the public half and the
    // comment are not encrypted in it.
    std::string from_private =
        rsa1_public(read_file(privdir + "ssh1.3des.key"), &ok, &error, &comment);
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(comment, "ssh1 key");
    std::string from_line = rsa1_public(read_file(privdir + "ssh1.pub"), &ok, &error, &comment);
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(comment, "ssh1 key");
    // The private file and the one-line public file must give the same bytes, so either can
    // identify the key.
    EXPECT_EQ(from_line, from_private);
    rsa1_public(read_file(privdir + "bad/ssh1_no_comment.pub"), &ok, &error, &comment);
    EXPECT_TRUE(ok) << error;
    EXPECT_EQ(comment, "(none)");
    // The blob: bit count, exponent, modulus.
    ByteSource src = byte_source_of(ptrlen_make(from_line.data(), from_line.size()));
    uint32_t bits = get_uint32(&src);
    // The declarators are evaluated from left to right, so e is read before n, in the order the
    // blob has them. Swapping them would swap the numbers.
    mp_int *e = mp_get_ssh1(&src), *n = mp_get_ssh1(&src);
    EXPECT_FALSE(get_err(&src));
    // Nothing may follow the modulus; a longer blob would not compare equal to one from elsewhere.
    EXPECT_EQ(get_avail(&src), 0u);
    EXPECT_EQ(bits, mp_bit_count(n));
    EXPECT_TRUE(mp_eq_integer(e, 65537));
    mp_free(e);
    mp_free(n);
}

struct Ssh1BadCase {
    const char *file;
    const char *passphrase;
    int ret;
    const char *error;
};
// ssh1_check.key ends in -1 although no passphrase is given: a failed check of the private part is
// reported as a wrong passphrase. The even-prime files get past that check and are refused only
// when the numbers themselves are verified.
const Ssh1BadCase ssh1_bad_cases[] = {
    {.file = "ssh1_bad_magic.key", .passphrase = nullptr, .ret = 0, .error = "not an SSH-1 RSA file"},
    {.file = "ssh1_cipher1.key", .passphrase = nullptr, .ret = 0, .error = "file format error"},
    {.file = "ssh1_reserved.key", .passphrase = nullptr, .ret = 0, .error = "file format error"},
    {.file = "ssh1_truncated.key", .passphrase = nullptr, .ret = 0, .error = "file format error"},
    {.file = "ssh1_not8.key", .passphrase = PASSPHRASE, .ret = 0, .error = "file format error"},
    {.file = "ssh1_check.key", .passphrase = nullptr, .ret = -1, .error = "wrong passphrase"},
    {.file = "ssh1_even_prime.key", .passphrase = nullptr, .ret = 0, .error = "rsa_verify failed"},
    {.file = "ssh1_even_prime_3des.key", .passphrase = PASSPHRASE, .ret = 0,
     .error = "rsa_verify failed"},
};

TEST(KeyFileSsh1, BrokenPrivateFiles)
{
    for (const Ssh1BadCase &c : ssh1_bad_cases) {
        SCOPED_TRACE(c.file);
        std::string text = read_file(privdir + "bad/" + c.file);
        ASSERT_FALSE(text.empty());
        Rsa1 r;
        rsa1_load(r, text, c.passphrase);
        EXPECT_EQ(r.ret, c.ret);
        EXPECT_EQ(r.error, c.error);
    }
}

TEST(KeyFileSsh1, BrokenPublicFiles)
{
    // The public loader takes one-line files and private key files alike, so both kinds are here.
    // With a bad magic the file is not recognised at all, while the truncated one is recognised
    // first and then fails as a format error.
    const std::pair<const char *, const char *> cases[] = {
        {"ssh1_exp_text.pub", "not an SSH-1 RSA file"},
        {"ssh1_mod_text.pub", "not an SSH-1 RSA file"},
        {"ssh1_two_fields.pub", "not an SSH-1 RSA file"},
        {"ssh1_double_space.pub", "not an SSH-1 RSA file"},
        {"ssh1_bits.pub", "key bit count does not match in SSH-1 public key file"},
        {"ssh1_bad_magic.key", "not an SSH-1 RSA file"},
        {"ssh1_truncated.key", "file format error"},
    };
    for (auto [file, want] : cases) {
        SCOPED_TRACE(file);
        bool ok;
        std::string error;
        rsa1_public(read_file(privdir + "bad/" + file), &ok, &error);
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, want);
    }
}

TEST(KeyFileSsh1, FileFunctions)
{
    Filename *fn = filename_from_str((privdir + "ssh1.3des.key").c_str());
    char *comment = nullptr;
    EXPECT_TRUE(rsa1_encrypted_file(fn, &comment));
    EXPECT_STREQ(comment, "ssh1 key");
    mem_free(comment);
    RsaKey key = {};
    const char *error = nullptr;
    EXPECT_EQ(rsa1_load_f(fn, &key, PASSPHRASE, &error), 1) << error;
    rsa_key_clear(&key);
    filename_free(fn);
    fn = filename_from_str((privdir + "ssh1.plain.key").c_str());
    // A caller that doesn't want the comment may pass null for it.
    EXPECT_FALSE(rsa1_encrypted_file(fn, nullptr));
    strbuf *blob = strbuf_new();
    EXPECT_TRUE(rsa1_load_public_file(fn, &blob->sink, nullptr, &error));
    strbuf_free(blob);
    filename_free(fn);
}

// ---- fresh keys from ssh-keygen and the writer ----

#ifndef _WIN32
bool tool_present(const char *check)
{
    // system returns the status of the shell command, and 0 means that it succeeded. The check has
    // to silence its own output.
    return std::system(check) == 0;
}

// Under CI a missing tool is a failure, elsewhere a skip.
#define REQUIRE_TOOL(check, what)                                               \
    do {                                                                        \
        if (!tool_present(check)) {                                             \
            const char *ci = std::getenv("CI");                                 \
            if (ci && !std::strcmp(ci, "true"))                                 \
                FAIL() << what << " missing";                                   \
            GTEST_SKIP() << what << " missing";                                 \
        }                                                                       \
    } while (0)

// The writer script is in the source tree beside the test data, so the path steps out of the data
// directory first.
const std::string writer = std::string(VT_TEST_DATA_DIR) + "/../ssh/keygen/write_vkf.py";
constexpr char WRITER_CHECK[] =
    "/usr/bin/python3 -c 'import cryptography, argon2.low_level' >/dev/null 2>&1";

std::string hex(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The bytes must be unsigned: as a negative char, a value above 127 would shift to a negative
    // index. 0xAF gives digits[10] and digits[15], "af".
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// An SSH string is a 4-byte big-endian length and then the bytes, so "file" becomes 00 00 00 04 66
// 69 6c 65 and an empty string still takes four bytes.
std::string ssh_string(const std::string &s)
{
    strbuf *sb = strbuf_new();
    put_string(sb, s.data(), s.size());
    return str_of(sb);
}

// The data a detached signature of the "file" namespace signs, with SHA-512.
std::string sshsig_data(const std::string &msg)
{
    unsigned char h[64];
    // The message enters the signed data only as this 64-byte hash. The name "sha512" further on
    // has to match the function used here.
    hash_oneshot(&ssh_sha512, ptrlen_make(msg.data(), msg.size()), h);
    return "SSHSIG" + ssh_string("file") + ssh_string("") + ssh_string("sha512") +
           ssh_string(std::string(reinterpret_cast<char *>(h), 64));
}

std::string sshsig_envelope(const std::string &pub, const std::string &sig)
{
    // The length 4 must be given, because the text starts with a zero byte and would otherwise be
    // taken as empty. Namespace and hash name must equal those in sshsig_data, or the signature
    // covers other data than the verifier rebuilds.
    std::string blob = "SSHSIG" + std::string("\0\0\0\1", 4) + ssh_string(pub) +
                       ssh_string("file") + ssh_string("") + ssh_string("sha512") +
                       ssh_string(sig);
    std::string b64 = str_of(base64_encode_strbuf(ptrlen_make(blob.data(), blob.size()), 70));
    // The END line is joined on directly, so the encoder has to finish its last line with a
    // newline of its own.
    return "-----BEGIN SSH SIGNATURE-----\n" + b64 + "-----END SSH SIGNATURE-----\n";
}

// A signature by the loaded key, checked by ssh-keygen -Y verify (Ed448 by the writer).
void expect_verified_outside(ssh_key *key, const std::string &publine, const std::string &dir)
{
    std::string msg = "a message for the outside verifier\n";
    write_file(dir + "/msg", msg);
    std::string data = sshsig_data(msg);
    std::string pub = public_blob(key);
    // strcmp gives nonzero for every other key type, so only RSA gets the flag. Without it an RSA
    // key would sign with SHA-1, which ssh-keygen does not accept in this signature format.
    unsigned flags = std::strcmp(ssh_key_ssh_id(key), "ssh-rsa") ? 0 : SSH_AGENT_RSA_SHA2_512;
    strbuf *sb = strbuf_new();
    ssh_key_sign(key, ptrlen_make(data.data(), data.size()), flags, &sb->sink);
    std::string sig = str_of(sb);
    std::string cmd;
    // ssh-keygen has no Ed448 keys, so the script checks the raw signature over the already built
    // data and needs no envelope.
    if (!std::strcmp(ssh_key_ssh_id(key), "ssh-ed448")) {
        write_file(dir + "/data", data);
        cmd = "/usr/bin/python3 " + writer + " verify-ed448 " + hex(pub) + " " + hex(sig) + " " +
              dir + "/data";
    } else {
        write_file(dir + "/msg.sig", sshsig_envelope(pub, sig));
        // The name in front of the key has to be the one given with -I, or the verification finds
        // no matching signer.
        write_file(dir + "/signers", "someone " + publine + "\n");
        cmd = "ssh-keygen -Y verify -f " + dir + "/signers -I someone -n file -s " + dir +
              "/msg.sig < " + dir + "/msg >/dev/null 2>&1";
    }
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // The same command runs again with unchanged signature files. Both possible inputs are
    // altered, because the command reads msg or data depending on the key type, and now it must
    // fail.
    write_file(dir + "/msg", msg + "changed");
    write_file(dir + "/data", data + "changed");
    EXPECT_NE(std::system(cmd.c_str()), 0) << cmd;
}

TEST(KeyFilePrivate, FreshKeys)
{
    // The macro returns from the function it stands in, so it belongs directly in the test body
    // and before anything is created.
    REQUIRE_TOOL("command -v ssh-keygen >/dev/null", "ssh-keygen");
    REQUIRE_TOOL(WRITER_CHECK, "python3 with cryptography and argon2");
    // mkdtemp writes the unique name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/vt-keyfile-private-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir;
    // Each entry goes into the command right after -t, which is how "ecdsa -b 256" carries both
    // the type and the size.
    for (const char *t : {"ed25519", "ecdsa -b 256", "ecdsa -b 384", "ecdsa -b 521",
                          "rsa -b 2048", "rsa -b 3072", "dsa", "ed448"}) {
        SCOPED_TRACE(t);
        std::string key = d + "/k", pass = "fresh pass";
        // The old files go first: ssh-keygen asks before it overwrites a key, and a variant left
        // from the previous type could hide one that was not written.
        std::string cmd = "rm -f " + key + "*; ";
        if (!std::strcmp(t, "ed448"))
            cmd += "/usr/bin/python3 " + writer + " ed448 " + key + " --passphrase '" + pass + "'";
        else
            cmd += "ssh-keygen -q -N '' -C 'fresh " + std::string(t) + "' -t " + t + " -f " + key +
                   " && ssh-keygen -y -f " + key + " > " + key + ".y && /usr/bin/python3 " +
                   writer + " convert " + key + " " + key + " --passphrase '" + pass + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::string publine = trim(read_file(key + ".pub"));
        if (std::strcmp(t, "ed448")) {
            // ssh-keygen -y gives the one-line text with the comment.
            std::string y = trim(read_file(key + ".y"));
            EXPECT_EQ(y, publine);
        }
        check_variants(key, publine, pass);
        Loaded r;
        load_text(r, read_file(key + ".v3id.vkf"), pass.c_str());
        ASSERT_NE(r.uk, nullptr);
        ASSERT_NE(r.uk, USERKEY_WRONG_PASSPHRASE);
        // check_variants has only shown that each key agrees with its own verifier. Here a
        // signature from every variant goes to a separate program, which would also catch a
        // mistake shared by signing and verifying.
        for (const Variant &v : variants) {
            SCOPED_TRACE(v.name);
            Loaded each;
            load_text(each, read_file(key + "." + v.name + ".vkf"), v.encrypted ? pass.c_str() : nullptr);
            ASSERT_NE(each.uk, nullptr);
            ASSERT_NE(each.uk, USERKEY_WRONG_PASSPHRASE);
            expect_verified_outside(each.uk->key, publine, d);
        }
    }

    // SSH-1: the writer's numbers.
    std::string prefix = d + "/s1";
    ASSERT_EQ(std::system(("/usr/bin/python3 " + writer + " ssh1 " + prefix +
                           " --passphrase 'ssh1 pass'").c_str()), 0);
    std::vector<std::string> expected = lines_of(read_file(prefix + ".expected"));
    for (auto [file, pass] : {std::pair{".plain.key", (const char *)nullptr},
                              {".3des.key", "ssh1 pass"}}) {
        Rsa1 r;
        rsa1_load(r, read_file(prefix + file), pass);
        ASSERT_EQ(r.ret, 1) << r.error;
        char *t = rsa1_pubkey_text(&r.key);
        EXPECT_EQ(std::string(t), expected[0]);
        mem_free(t);
        char *fp = rsa_ssh1_fingerprint(&r.key);
        EXPECT_EQ(std::string(fp), expected[1]);
        mem_free(fp);
    }
    // Reached only if no ASSERT has returned before, so the directory stays behind after such a
    // failure.
    std::system(("rm -rf " + d).c_str());
}
#endif

}  // namespace
