// Key-file types, public-key reading and fingerprints, against key files and fingerprints made
// by OpenSSH's ssh-keygen (tests/data/ssh/keys, remade by its make.sh) and, on the host,
// against freshly made keys.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/ssh_key.h"
#include "keyfiles/keyfile.h"
#include "tests/common/missing.h"
#include "utils/base64.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"

namespace {

const std::string keydir = std::string(VT_TEST_DATA_DIR) + "/ssh/keys/";

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

struct ReadResult {
    bool ok;
    std::string alg, comment, error;
    std::string blob;
};

ReadResult read_public(const std::string &text)
{
    ReadResult r;
    ByteSource src = byte_source_of(ptrlen_make(text.data(), text.size()));
    strbuf *blob = strbuf_new();
    char *alg = nullptr, *comment = nullptr;
    const char *error = nullptr;
    r.ok = keyfile_read_public(&src, &alg, &blob->sink, &comment, &error);
    r.alg = alg ? alg : "";
    r.comment = comment ? comment : "";
    r.error = error && !r.ok ? error : "";
    r.blob.assign(blob->s, blob->len);
    mem_free(alg);
    mem_free(comment);
    strbuf_free(blob);
    return r;
}

std::string fingerprint(const std::string &blob, int type)
{
    char *fp = pubkey_blob_fingerprint_str(ptrlen_make(blob.data(), blob.size()), type);
    std::string s = fp;
    mem_free(fp);
    return s;
}

// ssh-keygen counts an Ed25519 key as 256 bits; the key's own size is 255 bits, and that is
// what the fingerprint text shows. The hashes are compared as ssh-keygen prints them.
std::string our_bits(const std::string &alg, const std::string &keygen_bits)
{
    return alg == "ssh-ed25519" ? "255" : keygen_bits;
}

struct Recorded {
    std::string file, bits, sha256, md5;
};

std::vector<Recorded> recorded()
{
    std::vector<Recorded> out;
    std::istringstream in(read_file(keydir + "fingerprints.txt"));
    Recorded r;
    while (in >> r.file >> r.bits >> r.sha256 >> r.md5) {
        r.md5 = r.md5.substr(4);  // after "MD5:"
        out.push_back(r);
    }
    return out;
}

TEST(KeyFilePublic, OpenSshAndRfc4716FilesGiveTheSameBlobAndSshKeygenFingerprints)
{
    std::vector<Recorded> rows = recorded();
    ASSERT_EQ(rows.size(), 11u);
    for (const Recorded &row : rows) {
        if (row.file.rfind("ca_", 0) != 0)
            continue;
        SCOPED_TRACE(row.file);
        std::string one_line = read_file(keydir + row.file);
        ReadResult a = read_public(one_line);
        ASSERT_TRUE(a.ok) << a.error;
        std::string rfc = keydir + row.file.substr(0, row.file.size() - 4) + ".rfc";
        ReadResult b = read_public(read_file(rfc));
        ASSERT_TRUE(b.ok) << b.error;
        EXPECT_EQ(a.blob, b.blob);
        EXPECT_EQ(a.alg, b.alg);
        EXPECT_EQ(a.comment, "ca " + row.file.substr(3, row.file.size() - 7));
        EXPECT_NE(b.comment.find("converted by"), std::string::npos) << b.comment;
        EXPECT_EQ(fingerprint(a.blob, FPTYPE_SHA256), a.alg + " " + our_bits(a.alg, row.bits) + " " + row.sha256);
        EXPECT_EQ(fingerprint(a.blob, FPTYPE_MD5), a.alg + " " + our_bits(a.alg, row.bits) + " " + row.md5);

        // The whole file through the file loader, and the one-line text made back.
        Filename *fn = filename_from_str((keydir + row.file).c_str());
        strbuf *blob = strbuf_new();
        const char *error = nullptr;
        EXPECT_TRUE(keyfile_load_public(fn, nullptr, &blob->sink, nullptr, &error));
        EXPECT_EQ(std::string(blob->s, blob->len), a.blob);
        EXPECT_EQ(keyfile_type(fn), KEYFILE_SSH2_PUBLIC_OPENSSH);
        strbuf_free(blob);
        filename_free(fn);
        char *text = pubkey_blob_openssh_str(a.comment.c_str(),
                                             ptrlen_make(a.blob.data(), a.blob.size()));
        EXPECT_EQ(std::string(text) + "\n", one_line);
        mem_free(text);
    }
}

TEST(KeyFilePublic, HostCertificatesReadWithTheirOwnNamesAndFingerprintTheCertifiedKey)
{
    struct {
        const char *file, *alg, *base_alg;
    } cases[] = {
        {"host_ed25519-cert.pub", "ssh-ed25519-cert-v01@openssh.com", "ssh-ed25519"},
        {"host_rsa-cert.pub", "ssh-rsa-cert-v01@openssh.com", "ssh-rsa"},
    };
    std::vector<Recorded> rows = recorded();
    for (auto &c : cases) {
        SCOPED_TRACE(c.file);
        ReadResult r = read_public(read_file(keydir + c.file));
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.alg, c.alg);
        ptrlen blob = ptrlen_make(r.blob.data(), r.blob.size());
        EXPECT_TRUE(ptrlen_equal_str(pubkey_blob_alg_name(blob), c.alg));
        const key_alg *alg = find_pubkey_alg_by_name(pubkey_blob_alg_name(blob));
        ASSERT_NE(alg, nullptr);
        EXPECT_TRUE(alg->is_certificate);

        // ssh-keygen -lf shows a certificate's certified key: so do the plain types, under the
        // certificate's own name; the certificate types hash the whole blob.
        const Recorded *row = nullptr;
        for (const Recorded &rr : rows)
            if (rr.file == c.file)
                row = &rr;
        ASSERT_NE(row, nullptr);
        std::string prefix = std::string(c.alg) + " " + our_bits(c.base_alg, row->bits) + " ";
        EXPECT_EQ(fingerprint(r.blob, FPTYPE_SHA256), prefix + row->sha256);
        EXPECT_EQ(fingerprint(r.blob, FPTYPE_MD5), prefix + row->md5);
        std::string cert_sha = fingerprint(r.blob, FPTYPE_SHA256_CERT);
        EXPECT_EQ(cert_sha.rfind(prefix + "SHA256:", 0), 0u) << cert_sha;
        EXPECT_NE(cert_sha, fingerprint(r.blob, FPTYPE_SHA256));
        EXPECT_NE(fingerprint(r.blob, FPTYPE_MD5_CERT), fingerprint(r.blob, FPTYPE_MD5));

        ssh_key *key = ssh_key_new_pub(alg, blob);
        ASSERT_NE(key, nullptr);
        char *dbl = key_double_fingerprint_str(key, FPTYPE_SHA256);
        EXPECT_EQ(std::string(dbl), prefix + row->sha256 + " (with certificate: " +
                                        cert_sha.substr(cert_sha.rfind(' ') + 1) + ")");
        mem_free(dbl);
        ssh_key_free(key);
    }
}

TEST(KeyFilePublic, EveryKnownNameFindsItsOwnTable)
{
    const char *names[] = {
        "ssh-rsa",
        "rsa-sha2-256",
        "rsa-sha2-512",
        "ssh-dss",
        "ecdsa-sha2-nistp256",
        "ecdsa-sha2-nistp384",
        "ecdsa-sha2-nistp521",
        "ssh-ed25519",
        "ssh-ed448",
        "ssh-dss-cert-v01@openssh.com",
        "ssh-rsa-cert-v01@openssh.com",
        "rsa-sha2-256-cert-v01@openssh.com",
        "rsa-sha2-512-cert-v01@openssh.com",
        "ssh-ed25519-cert-v01@openssh.com",
        "ecdsa-sha2-nistp256-cert-v01@openssh.com",
        "ecdsa-sha2-nistp384-cert-v01@openssh.com",
        "ecdsa-sha2-nistp521-cert-v01@openssh.com",
    };
    for (const char *name : names) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(pubkey_alg_name_known(ptrlen_of(name)));
        const key_alg *alg = find_pubkey_alg_by_cstr(name);
        ASSERT_NE(alg, nullptr);
        EXPECT_STREQ(alg->ssh_id, name);
        EXPECT_EQ(alg->is_certificate, std::strstr(name, "-cert-") != nullptr);
    }
    EXPECT_FALSE(pubkey_alg_name_known(ptrlen_of("ssh-foo")));
    EXPECT_EQ(find_pubkey_alg_by_cstr("ssh-foo"), nullptr);
    EXPECT_EQ(find_pubkey_alg_by_cstr("ssh-rsa-cert-v01@openssh.co"), nullptr);
}

TEST(KeyFilePublic, TypeDetection)
{
    struct {
        const char *text;
        int type;
    } cases[] = {
        {"SSH PRIVATE KEY FILE FORMAT 1.1\n", KEYFILE_SSH1_PRIVATE},
        {"---- BEGIN SSH2 PUBLIC KEY ----\n", KEYFILE_SSH2_PUBLIC_RFC4716},
        {"Vantu-User-Key-File-9: x\n", KEYFILE_VKF},
        {"-----BEGIN OPENSSH PRIVATE KEY-----\n", KEYFILE_OPENSSH_NEW},
        {"-----BEGIN RSA PRIVATE KEY-----\n", KEYFILE_OPENSSH_PEM},
        {"---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\n", KEYFILE_SSHCOM},
        {"1024 65537 1234", KEYFILE_SSH1_PUBLIC},
        {"1024 65537 1234 comment\n", KEYFILE_SSH1_PUBLIC},
        {"1024 65537 1234\r\n", KEYFILE_UNKNOWN},
        {"1024  65537 1234", KEYFILE_UNKNOWN},
        {"ssh-ed25519 AAAA", KEYFILE_SSH2_PUBLIC_OPENSSH},
        {"ssh-ed25519 AAAA\n", KEYFILE_SSH2_PUBLIC_OPENSSH},
        {"ssh-ed25519 AAAA\r\n", KEYFILE_UNKNOWN},
        {"ssh-ed25519 AAAA comment\r\n", KEYFILE_SSH2_PUBLIC_OPENSSH},
        {"ssh-rsa AAAA x", KEYFILE_SSH2_PUBLIC_OPENSSH},
        {"ssh-foo AAAA", KEYFILE_UNKNOWN},
        {"ssh-ed25519  AAAA", KEYFILE_UNKNOWN},
        {"", KEYFILE_UNKNOWN},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        size_t len = std::strlen(c.text) + (c.type == KEYFILE_SSH1_PRIVATE ? 1 : 0);
        EXPECT_EQ(keyfile_detect_type(ptrlen_make(c.text, len)), c.type);
    }
    EXPECT_STREQ(key_type_to_str(KEYFILE_OPENSSH_NEW), "OpenSSH SSH-2 private key (new format)");
    Filename *missing = filename_from_str((keydir + "no-such-file").c_str());
    EXPECT_EQ(keyfile_type(missing), KEYFILE_UNOPENABLE);
    const char *error = nullptr;
    EXPECT_EQ(keyfile_load_bytes(missing, &error), nullptr);
    EXPECT_NE(error, nullptr);
    filename_free(missing);
}

// The own format's public half, built around a real key's blob.
std::string vkf_file(const std::string &version, const std::string &blob, int count_extra = 0,
                     const std::string &extra_line = "")
{
    strbuf *b64 = base64_encode_strbuf(ptrlen_make(blob.data(), blob.size()), 64);
    std::string lines;
    int n = 0;
    for (const char *p = b64->s; *p; p++) {
        if (*p == '\n') {
            lines += "\r\n";
            n++;
        } else {
            lines += *p;
        }
    }
    strbuf_free(b64);
    std::string text = version + ": ssh-ed25519\r\nEncryption: none\r\nComment: my key\r\n";
    text += "Public-Lines: " + std::to_string(n + count_extra) + "\r\n";
    text += lines;
    text += extra_line;
    text += "Private-Lines: 1\nAAAA\nPrivate-MAC: 00\n";
    return text;
}

TEST(KeyFilePublic, OwnFormatPublicHalfAndRefusals)
{
    ReadResult ref = read_public(read_file(keydir + "ca_ed25519.pub"));
    ASSERT_TRUE(ref.ok);
    for (const char *v : {"Vantu-User-Key-File-1", "Vantu-User-Key-File-2", "Vantu-User-Key-File-3"}) {
        ReadResult r = read_public(vkf_file(v, ref.blob));
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.blob, ref.blob);
        EXPECT_EQ(r.alg, "ssh-ed25519");
        EXPECT_EQ(r.comment, "my key");
    }
    // An empty line among the lines counts as a line and adds nothing.
    EXPECT_TRUE(read_public(vkf_file("Vantu-User-Key-File-3", ref.blob, 1, "\r\n")).ok);

    struct {
        std::string text, error;
    } cases[] = {
        {vkf_file("Vantu-User-Key-File-4", ref.blob), "Vantu key format too new"},
        {vkf_file("Vantu-User-Key-File-3", ref.blob, 1), "file format error"},
        {"Vantu-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: c\n"
         "Public-Lines: 5461\n",
         "file format error"},
        {"Vantu-User-Key-File-3: ssh-unknown\n", "file format error"},
        {"Vantu-User-Key-File-3: ssh-ed25519\nComment: c\n", "file format error"},
        {"Vantu-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: c\n"
         "Public-Lines: 1\nAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n",
         "file format error"},
        {"Vantu-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: c\n"
         "Public-Lines: 1\nAAAAA\n",
         "file format error"},
        {"-----BEGIN OPENSSH PRIVATE KEY-----\n", "not a public key or a Vantu SSH-2 private key"},
        {"---- BEGIN SSH2 PUBLIC KEY\n", "invalid begin line in SSH-2 public key file"},
        {"---- BEGIN SSH2 PUBLIC KEY ----\nFoo: bar\n", "unrecognised header in SSH-2 public key file"},
        {"---- BEGIN SSH2 PUBLIC KEY ----\nx-a: b\nSubject: s\nAAAAC3Nz\n",
         "invalid end line in SSH-2 public key file"},
        {"---- BEGIN SSH2 PUBLIC KEY ----\nAAAA\n---- END SSH2 PUBLIC KEY\n",
         "invalid end line in SSH-2 public key file"},
        {"---- BEGIN SSH2 PUBLIC KEY ----\nAAA=\n---- END SSH2 PUBLIC KEY ----\n",
         "not enough data in SSH-2 public key file"},
        {"---- BEGIN SSH2 PUBLIC KEY ----\nAAAAEGFi\n---- END SSH2 PUBLIC KEY ----\n",
         "invalid algorithm prefix in SSH-2 public key file"},
        {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5A", "invalid length for base64 data in OpenSSH public key file"},
        {"ssh-ed448 AAAAC3NzaC1lZDI1NTE5", "key algorithms do not match in OpenSSH public key file"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        ReadResult r = read_public(c.text);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
    }
    // A quoted RFC 4716 comment with a backslash escape.
    ReadResult q = read_public("---- BEGIN SSH2 PUBLIC KEY ----\nComment: \"a \\\"b\\\\\"\n"
                               "AAAAC3NzaC1lZDI1NTE5\n---- END SSH2 PUBLIC KEY ----\n");
    ASSERT_TRUE(q.ok) << q.error;
    EXPECT_EQ(q.comment, "a \"b\\");
    EXPECT_EQ(q.alg, "ssh-ed25519");
}

#ifndef _WIN32
// Fresh keys from ssh-keygen: the SHA-256 and MD5 texts equal what it prints.
TEST(KeyFilePublic, FreshSshKeygenKeys)
{
    if (std::system("ssh-keygen -? >/dev/null 2>&1; command -v ssh-keygen >/dev/null") != 0)
        VT_MISSING("ssh-keygen is not installed");
    char dir[] = "/tmp/vt-keyfile-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    for (const char *t : {"ed25519", "ecdsa -b 256", "ecdsa -b 384", "ecdsa -b 521", "rsa -b 2048",
                          "rsa -b 3073", "dsa"}) {
        SCOPED_TRACE(t);
        std::string key = std::string(dir) + "/k";
        std::string cmd = "rm -f " + key + "*; ssh-keygen -q -N '' -t " + t + " -f " + key +
                          " && ssh-keygen -lf " + key + ".pub > " + key + ".sha && " +
                          "ssh-keygen -E md5 -lf " + key + ".pub > " + key + ".md5";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        ReadResult r = read_public(read_file(key + ".pub"));
        ASSERT_TRUE(r.ok) << r.error;
        std::istringstream sha(read_file(key + ".sha")), md5(read_file(key + ".md5"));
        std::string bits, fp, bits2, fp2;
        sha >> bits >> fp;
        md5 >> bits2 >> fp2;
        EXPECT_EQ(fingerprint(r.blob, FPTYPE_SHA256), r.alg + " " + our_bits(r.alg, bits) + " " + fp);
        EXPECT_EQ(fingerprint(r.blob, FPTYPE_MD5), r.alg + " " + our_bits(r.alg, bits) + " " + fp2.substr(4));
    }
    std::system((std::string("rm -rf ") + dir).c_str());
}
#endif

}  // namespace
