// Certificates made by OpenSSH's ssh-keygen (tests/data/pubkey/certs/make.sh): parsing and
// rebuilding, the acceptance check with each of its messages, private keys of certified keys,
// and the describing texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/key_components.h"
#include "crypto/opensshcert_internal.h"
#include "keyfiles/keyfile.h"
#include "tests/crypto/pubkey/rsa_test_util.h"
#include "utils/base64.h"
#include "utils/dialogtext.h"
#include "utils/memory.h"

namespace {

// Loads certificates and private keys from data files and drives the certificate code with them.
// Public files are decoded to wire blobs, turned into keys through an algorithm table, and then
// checked, described or rebuilt and compared byte for byte. For private keys the tests assemble a
// certificate record themselves, from the certificate blob and selected fields of the plain key's
// record. Expected refusals are compared by their full message text, so a change of wording in the
// checker shows up here.
std::string cert_path(const std::string &name)
{
    return pubkey_data_path("certs/" + name);
}

// The blob of a one-line public key file.
Bytes one_line_blob(const std::string &file)
{
    std::string text;
    EXPECT_TRUE(read_whole_file(cert_path(file), text)) << file;
    // The line is a type name, a space, the base64 text, then a space or line end. Only the middle
    // part is decoded, so the file must have a separator on both sides of it.
    size_t sp = text.find(' ');
    size_t end = text.find_first_of(" \n", sp + 1);
    strbuf *sb = base64_decode_strbuf(ptrlen_make(text.data() + sp + 1, end - sp - 1));
    // The bytes are copied out before the decoded buffer is freed.
    Bytes b(sb->u, sb->u + sb->len);
    strbuf_free(sb);
    return b;
}

// The key record of an unencrypted OpenSSH private key file, after its type string.
Bytes openssh_record(const std::string &file, std::string *type)
{
    std::string text;
    EXPECT_TRUE(read_whole_file(cert_path(file), text)) << file;
    // The base64 body lies between the end of the first line and the END marker, and it is passed
    // to the decoder with its line breaks still inside.
    size_t a = text.find('\n') + 1, b = text.find("-----END");
    strbuf *sb = base64_decode_strbuf(ptrlen_make(text.data() + a, b - a));
    Bytes all(sb->u, sb->u + sb->len);
    strbuf_free(sb);
    ByteSource src = byte_source_of(pl(all));
    get_data(&src, 15);  // "openssh-key-v1\0"
    get_string(&src);    // cipher
    get_string(&src);    // kdf
    get_string(&src);    // kdf options
    get_uint32(&src);    // one key
    get_string(&src);    // public blob
    // The private section is itself one length-prefixed string, so it gets its own reader. The two
    // integers read from it next are the format's repeated check words, which are not compared
    // here.
    ptrlen priv = get_string(&src);
    ByteSource ps = byte_source_of(priv);
    get_uint32(&ps);
    get_uint32(&ps);
    ptrlen t = get_string(&ps);
    *type = std::string(ptrlen_chars(t), t.len);
    // What remains also holds the key's comment and padding after the key fields, so callers read
    // just the leading fields they need and do not expect the data to end there.
    ptrlen rest = get_rest(&ps);
    EXPECT_FALSE(get_err(&ps));
    // A ptrlen is only a pointer and a length, so the bytes are copied while the local buffer
    // still exists.
    return Bytes(ptrlen_bytes(rest), ptrlen_bytes(rest) + rest.len);
}

// Without an explicit table the algorithm is looked up from the first string of the blob. An
// unknown name or a blob that does not parse gives nullptr, which callers must test for. The
// caller owns the returned key.
ssh_key *load_cert(const std::string &file, const key_alg *alg = nullptr)
{
    Bytes blob = one_line_blob(file);
    ByteSource src = byte_source_of(pl(blob));
    if (!alg)
        alg = find_pubkey_alg_by_name(get_string(&src));
    return alg ? ssh_key_new_pub(alg, pl(blob)) : nullptr;
}

// The flags stand for CA signatures with ssh-rsa, rsa-sha2-256 and rsa-sha2-512, in that order, as
// the rows of CheckMessages show: {false, true, false} still accepts a certificate signed with
// rsa-sha2-256.
const CaSignaturePermissions all_perms = {true, true, true};
const uint64_t T2030 = 1893456000;  // 2030-01-01 00:00:00 UTC

// Turns the outcome of the acceptance check into one string, either "ok" or the message, so that
// tables can hold both in a single column.
std::string check(ssh_key *key, bool host, const std::string &principal, uint64_t time,
                  const CaSignaturePermissions &perms = all_perms)
{
    StrbufOwner err;
    bool ok = key->vt->check_cert(key, host, ptrlen_make(principal.data(), principal.size()),
                                  time, &perms, &err.sb->sink);
    std::string msg(err.sb->s, err.sb->len);
    // A refusal must give a reason and an acceptance must write nothing; either mismatch fails the
    // test even if the caller's comparison would pass.
    EXPECT_EQ(ok, msg.empty()) << msg;
    return ok ? "ok" : msg;
}

// Both RSA rows expect the same type name, because the hash in their file names concerns the CA's
// signature and not the type of the certified key.
TEST(Certificates, SshKeygenCertificatesParseAndRebuild)
{
    struct {
        const char *file, *table;
    } cases[] = {
        {"user_ed25519-cert.pub", "ssh-ed25519-cert-v01@openssh.com"},
        {"host_ecdsa-cert.pub", "ecdsa-sha2-nistp384-cert-v01@openssh.com"},
        {"user_rsa_sha256-cert.pub", "ssh-rsa-cert-v01@openssh.com"},
        {"user_rsa_sha512-cert.pub", "ssh-rsa-cert-v01@openssh.com"},
        {"user_dsa-cert.pub", "ssh-dss-cert-v01@openssh.com"},
        {"user_command-cert.pub", "ssh-ed25519-cert-v01@openssh.com"},
    };
    for (const auto &c : cases) {
        Bytes blob = one_line_blob(c.file);
        KeyOwner key(load_cert(c.file));
        ASSERT_TRUE(key.key) << c.file;
        EXPECT_STREQ(ssh_key_ssh_id(key.key), c.table);
        // Rebuilding the blob from the parsed fields must give the original bytes, so a field that
        // is dropped, reordered or encoded differently is noticed.
        EXPECT_EQ(tohex(key_public_blob(key.key)), tohex(blob)) << c.file;
        // The bound is low enough for the smallest keys in the table, Ed25519 with 255 bits.
        EXPECT_GT(ssh_key_public_bits(ssh_key_alg(key.key), pl(blob)), 200);
        // Every truncation fails to parse.
        for (size_t cut = 0; cut < blob.size(); cut += 11)
            EXPECT_EQ(ssh_key_new_pub(ssh_key_alg(key.key), ptrlen_make(blob.data(), cut)), nullptr);
    }
}

// Each row changes one circumstance of an otherwise acceptable check, so the message expected can
// be put down to that circumstance.
TEST(Certificates, CheckMessages)
{
    struct {
        const char *file;
        // The kind of certificate the caller wants: true for a host, false for a user. It also
        // decides whether the messages speak of hostnames or usernames.
        bool host;
        // The name must equal one entry of the certificate's list. The user_any row shows a
        // certificate that accepts an arbitrary name.
        const char *principal;
        // The start of the validity period is included and the end is not: 1577836800 passes and
        // 1577836799 is too early, while 2208988799 passes and 2208988800 has expired.
        uint64_t time;
        CaSignaturePermissions perms;
        // Names from the certificate and from the caller are escaped in the message, so a quote
        // inside a name appears as \" and a line break as \n.
        const char *want;
    } cases[] = {
        {"user_ed25519-cert.pub", false, "alice", T2030, all_perms, "ok"},
        {"user_ed25519-cert.pub", false, "bob", 1577836800, all_perms, "ok"},
        {"user_ed25519-cert.pub", false, "bob", 1577836799, all_perms,
         "Certificate is not valid until 2020-01-01 00:00:00 UTC"},
        {"user_ed25519-cert.pub", false, "bob", 2208988800, all_perms,
         "Certificate expired at 2040-01-01 00:00:00 UTC"},
        {"user_ed25519-cert.pub", false, "bob", 2208988799, all_perms, "ok"},
        {"user_ed25519-cert.pub", true, "alice", T2030, all_perms,
         "Certificate type is user; expected host"},
        {"user_ed25519-cert.pub", false, "carol", T2030, all_perms,
         "Certificate's username list [\"alice\", \"bob\"] does not contain expected username "
         "\"carol\""},
        {"host_ecdsa-cert.pub", true, "other.example.com", T2030, all_perms, "ok"},
        {"host_ecdsa-cert.pub", false, "other.example.com", T2030, all_perms,
         "Certificate type is host; expected user"},
        {"host_ecdsa-cert.pub", true, "x.example.com", T2030, all_perms,
         "Certificate's hostname list [\"host.example.com\", \"other.example.com\"] does not "
         "contain expected hostname \"x.example.com\""},
        {"user_rsa_sha256-cert.pub", false, "alice", T2030, {false, true, false}, "ok"},
        {"user_rsa_sha256-cert.pub", false, "alice", T2030, {true, false, true},
         "Certificate signature uses 'rsa-sha2-256' signature type (forbidden by user "
         "configuration)"},
        {"user_rsa_sha512-cert.pub", false, "alice", T2030, {false, false, true}, "ok"},
        {"user_rsa_sha1-cert.pub", false, "alice", T2030, {false, true, true},
         "Certificate signature uses 'ssh-rsa' signature type (forbidden by user configuration)"},
        {"user_rsa_sha1-cert.pub", false, "alice", T2030, all_perms, "ok"},
        {"user_any-cert.pub", false, "anyone at all", T2030, all_perms, "ok"},
        {"user_expired-cert.pub", false, "alice", T2030, all_perms,
         "Certificate expired at 2011-01-01 00:00:00 UTC"},
        {"user_future-cert.pub", false, "alice", T2030, all_perms,
         "Certificate is not valid until 2090-01-01 00:00:00 UTC"},
        {"user_command-cert.pub", false, "alice", T2030, all_perms,
         "Certificate specifies an unsupported critical option \"force-command\""},
        {"user_quote-cert.pub", false, "a\"b", T2030, all_perms, "ok"},
        {"user_quote-cert.pub", false, "x\ny", T2030, all_perms,
         "Certificate's username list [\"a\\\"b\", \"c\"] does not contain expected username "
         "\"x\\ny\""},
        {"user_dsa-cert.pub", false, "alice", T2030, all_perms, "ok"},
    };
    for (const auto &c : cases) {
        // The key is loaded afresh for each row, so no row depends on the one before it.
        KeyOwner key(load_cert(c.file));
        ASSERT_TRUE(key.key) << c.file;
        EXPECT_EQ(check(key.key, c.host, c.principal, c.time, c.perms), c.want) << c.file;
    }
}

// Damages the parsed certificate in memory, one field at a time, and expects the message for each
// fault. The steps build on one another: a field must be put back before the next one is damaged,
// or the earlier fault would hide the later one.
TEST(Certificates, AuthorityFaults)
{
    KeyOwner key(load_cert("user_ed25519-cert.pub"));
    ASSERT_TRUE(key.key);
    // Gives access to the certificate fields inside the key, so edits through it affect the later
    // checks; the key stays the owner.
    CertKey *ck = cert_of(key.key);
    // Refills the existing buffer instead of exchanging it, so the certificate keeps the buffers
    // it owns.
    auto replace = [](strbuf *sb, const Bytes &b) {
        strbuf_truncate(sb, 0);
        put_data(sb, b.data(), b.size());
    };
    // Copies of the genuine CA key and signature, needed to undo the replacements below.
    Bytes ca = Bytes(ck->ca_key->u, ck->ca_key->u + ck->ca_key->len);
    Bytes sig = Bytes(ck->signature->u, ck->signature->u + ck->signature->len);

    // A changed field breaks the signature.
    ck->serial++;
    EXPECT_EQ(check(key.key, false, "alice", T2030), "Certificate's signature is invalid");
    ck->serial--;
    // Passing again shows that the serial number alone caused the refusal.
    EXPECT_EQ(check(key.key, false, "alice", T2030), "ok");

    // Puts a whole certificate in the place of the CA key, since a certificate must be signed by a
    // plain key.
    replace(ck->ca_key, one_line_blob("user_any-cert.pub"));
    EXPECT_EQ(check(key.key, false, "alice", T2030),
              "Certificate is signed with a certified key (forbidden by OpenSSH certificate "
              "specification)");
    // A well-formed string, length 3 followed by "xyz", that names no known algorithm, so the key
    // is rejected and not its encoding.
    replace(ck->ca_key, Bytes{0, 0, 0, 3, 'x', 'y', 'z'});
    EXPECT_EQ(check(key.key, false, "alice", T2030), "Certificate's signing key is invalid");
    // This CA key is valid in itself, but the signature still comes from the original CA and names
    // another type.
    replace(ck->ca_key, one_line_blob("ca_ecdsa.pub"));
    EXPECT_EQ(check(key.key, false, "alice", T2030),
              "Certificate's signing key does not match signature type");
    replace(ck->ca_key, ca);
    // A length of 1 with no byte after it, so no type name can be read from the signature; that is
    // reported as a mismatch of types.
    replace(ck->signature, Bytes{0, 0, 0, 1});
    EXPECT_EQ(check(key.key, false, "alice", T2030),
              "Certificate's signing key does not match signature type");
    replace(ck->signature, sig);
    // A type that is neither user nor host. The signature covers this field, and the message shows
    // that the signature is judged before the type is compared with the expected one.
    ck->type = 7;
    EXPECT_EQ(check(key.key, false, "alice", T2030), "Certificate's signature is invalid");
}

// The three RSA tables differ in the hash they sign with, yet they read the same blob, write the
// same record and use the same cache id.
TEST(Certificates, RsaTablesShareOneBlobAndSignWithTheirHash)
{
    Bytes blob = one_line_blob("user_rsa_sha256-cert.pub");
    // A blob naming an SHA-2 certificate type inside is refused by every table.
    Bytes renamed;
    {
        StrbufOwner b;
        put_string_cstr(b.sb, "rsa-sha2-256-cert-v01@openssh.com");
        ByteSource src = byte_source_of(pl(blob));
        // Skips the original type name, so that the renamed blob differs from a good one in its
        // first string only.
        get_string(&src);
        put_data_ptrlen(b.sb, get_rest(&src));
        renamed = b.bytes();
    }
    for (const key_alg *alg : {&opensshcert_ssh_rsa, &opensshcert_ssh_rsa_sha256,
                               &opensshcert_ssh_rsa_sha512, &opensshcert_ssh_ed25519})
        EXPECT_EQ(ssh_key_new_pub(alg, pl(renamed)), nullptr);

    std::string type;
    Bytes rec = openssh_record("key_rsa", &type);
    ASSERT_EQ(type, "ssh-rsa");
    // The certificate's record: the blob, then d, iqmp, p, q of the plain record (n e d iqmp p q).
    StrbufOwner certrec;
    put_bytes_string(&certrec.sb->sink, blob);
    {
        ByteSource src = byte_source_of(pl(rec));
        // Passes over n and e, which the certificate blob already contains.
        get_string(&src);
        get_string(&src);
        for (int i = 0; i < 4; i++)
            put_string_ptrlen(certrec.sb, get_string(&src));
    }
    struct {
        const key_alg *alg;
        const char *signame;
    } tables[] = {{&opensshcert_ssh_rsa, "ssh-rsa"},
                  {&opensshcert_ssh_rsa_sha256, "rsa-sha2-256"},
                  {&opensshcert_ssh_rsa_sha512, "rsa-sha2-512"}};
    Bytes msg = {'m', 's', 'g'};
    for (const auto &t : tables) {
        // Each table reads the record from the start through a new reader, since reading uses the
        // source up.
        ByteSource src = byte_source_of(ptrlen_of(certrec.sb));
        KeyOwner key(ssh_key_new_priv_openssh(t.alg, &src));
        ASSERT_TRUE(key.key) << t.signame;
        EXPECT_TRUE(ssh_key_has_private(key.key));
        // With flags of 0 the hash can come only from the table, which the name at the front of
        // the signature then confirms.
        Bytes sig = key_sign_flags(key.key, msg, 0);
        ByteSource ss = byte_source_of(pl(sig));
        EXPECT_TRUE(ptrlen_equal_str(get_string(&ss), t.signame));
        EXPECT_TRUE(ssh_key_verify(key.key, pl(sig), pl(msg)));
        StrbufOwner again;
        ssh_key_openssh_blob(key.key, &again.sb->sink);
        // Writing the private key out again must reproduce the record it was read from,
        // certificate included.
        EXPECT_EQ(tohex(again.bytes()), tohex(certrec.bytes()));
        char *cs = ssh_key_cache_str(key.key);
        // The cache string starts with the public exponent, 65537 or 0x10001, and then the next
        // number after a comma.
        EXPECT_EQ(std::string(cs).substr(0, 10), "0x10001,0x");
        mem_free(cs);
        EXPECT_STREQ(key.key->vt->cache_id, "opensshcert-ssh-rsa");
    }
    // The flags select the name: 2 gives the SHA-256 variant of the certificate type and 0 the
    // table's own name.
    EXPECT_STREQ(opensshcert_ssh_rsa.alternate_ssh_id(&opensshcert_ssh_rsa, 2),
                 "rsa-sha2-256-cert-v01@openssh.com");
    EXPECT_STREQ(opensshcert_ssh_rsa.alternate_ssh_id(&opensshcert_ssh_rsa, 0),
                 "ssh-rsa-cert-v01@openssh.com");
    // Given a plain algorithm, related_alg finds the certificate table built on it. Ed448 has none
    // here, so the table asked is returned unchanged.
    EXPECT_EQ(opensshcert_ssh_rsa.related_alg(&opensshcert_ssh_rsa, &ssh_rsa), &opensshcert_ssh_rsa);
    EXPECT_EQ(opensshcert_ssh_rsa.related_alg(&opensshcert_ssh_rsa, &ssh_ed25519),
              &opensshcert_ssh_ed25519);
    EXPECT_EQ(opensshcert_ssh_rsa.related_alg(&opensshcert_ssh_rsa, &ssh_ed448), &opensshcert_ssh_rsa);
    char *desc = opensshcert_ssh_dsa.alg_desc(&opensshcert_ssh_dsa);
    EXPECT_STREQ(desc, "DSA cert");
    mem_free(desc);
}

// A certified key's OpenSSH record is the certificate followed by the plain record's
// private-only fields (for Ed25519 both of its fields).
TEST(Certificates, CertifiedPrivateKeysFromOpenSshRecords)
{
    // The skipped fields are those the certificate already carries. DSA stores p, q, g, y, x, so
    // four are skipped and x is taken; ECDSA stores the curve name, the public point and the
    // private number, so two are skipped and one is taken.
    struct {
        const char *cert, *key;
        int skip;  // public fields of the plain record that the certificate record leaves out
        int take;  // the fields that follow the certificate
    } cases[] = {
        {"user_dsa-cert.pub", "key_dsa", 4, 1},
        {"host_ecdsa-cert.pub", "key_ecdsa", 2, 1},
        {"user_ed25519-cert.pub", "key_ed25519", 0, 2},
        {"user_rsa_sha512-cert.pub", "key_rsa", 2, 4},
    };
    Bytes msg = {'d', 'a', 't', 'a'};
    for (const auto &c : cases) {
        Bytes blob = one_line_blob(c.cert);
        std::string type;
        Bytes rec = openssh_record(c.key, &type);
        StrbufOwner certrec;
        put_bytes_string(&certrec.sb->sink, blob);
        ByteSource src = byte_source_of(pl(rec));
        for (int i = 0; i < c.skip; i++)
            get_string(&src);
        for (int i = 0; i < c.take; i++)
            put_string_ptrlen(certrec.sb, get_string(&src));
        // A row that asks for more fields than the record holds fails here, before the key is
        // built from a short record.
        ASSERT_FALSE(get_err(&src));

        ByteSource bs = byte_source_of(pl(blob));
        const key_alg *alg = find_pubkey_alg_by_name(get_string(&bs));
        ASSERT_TRUE(alg) << c.cert;
        ByteSource cs = byte_source_of(ptrlen_of(certrec.sb));
        KeyOwner key(ssh_key_new_priv_openssh(alg, &cs));
        ASSERT_TRUE(key.key) << c.cert;
        StrbufOwner again;
        ssh_key_openssh_blob(key.key, &again.sb->sink);
        EXPECT_EQ(tohex(again.bytes()), tohex(certrec.bytes())) << c.cert;
        EXPECT_EQ(tohex(key_public_blob(key.key)), tohex(blob)) << c.cert;

        // It signs as its certified key, which the plain public key checks.
        Bytes sig = key_sign_flags(key.key, msg, 0);
        Bytes plainblob = one_line_blob(std::string(c.key) + ".pub");
        const key_alg *palg = alg->base_alg;
        KeyOwner plain(ssh_key_new_pub(palg, pl(plainblob)));
        ASSERT_TRUE(plain.key);
        EXPECT_TRUE(ssh_key_verify(plain.key, pl(sig), pl(msg))) << c.cert;
        // The base key is not freed here, as it belongs to the certified key.
        EXPECT_EQ(tohex(key_public_blob(ssh_key_base_key(key.key))), tohex(plainblob));
    }
}

// The Ed25519 record repeats the public key after the certificate, so the two can disagree;
// loading must then fail.
TEST(Certificates, Ed25519PrivateRecordMustMatchTheCertificate)
{
    Bytes blob = one_line_blob("user_ed25519-cert.pub");
    std::string type;
    Bytes rec = openssh_record("key_ed25519", &type);
    ASSERT_EQ(type, "ssh-ed25519");
    ByteSource src = byte_source_of(pl(rec));
    // The declarators are evaluated from left to right, so A gets the first field, the public key,
    // and S the second. Both refer to rec, which must stay alive through the loop.
    ptrlen A = get_string(&src), S = get_string(&src);
    for (bool tamper : {false, true}) {
        StrbufOwner certrec;
        put_bytes_string(&certrec.sb->sink, blob);
        // Works on a copy, so that flipping one bit does not alter the bytes used elsewhere.
        Bytes a(ptrlen_bytes(A), ptrlen_bytes(A) + A.len);
        if (tamper)
            a[3] ^= 1;
        put_bytes_string(&certrec.sb->sink, a);
        put_string_ptrlen(certrec.sb, S);
        ByteSource cs = byte_source_of(ptrlen_of(certrec.sb));
        // Kept as a raw pointer because nullptr is the right result in the tampered round; the
        // good key is freed by hand below.
        ssh_key *key = ssh_key_new_priv_openssh(&opensshcert_ssh_ed25519, &cs);
        EXPECT_EQ(key != nullptr, !tamper);
        if (key) {
            Bytes sig = key_sign_flags(key, Bytes{1, 2}, 0);
            KeyOwner plain(ssh_key_new_pub(&ssh_ed25519, pl(one_line_blob("key_ed25519.pub"))));
            EXPECT_TRUE(ssh_key_verify(plain.key, pl(sig), pl(Bytes{1, 2})));
            ssh_key_free(key);
        }
    }
}

TEST(Certificates, InfoTextAndComponents)
{
    KeyOwner key(load_cert("user_command-cert.pub"));
    ASSERT_TRUE(key.key);
    DialogText *dt = key.key->vt->cert_info(key.key);
    std::vector<std::string> lines;
    // The text comes as label and value in turn. Testing i + 1 keeps the loop from reading past
    // the end if the count is odd.
    for (size_t i = 0; i + 1 < dt->nitems; i += 2) {
        EXPECT_EQ(dt->items[i].kind, DT_INFO_LABEL);
        EXPECT_EQ(dt->items[i + 1].kind, DT_INFO_VALUE_LINE);
        lines.push_back(std::string(dt->items[i].text) + ": " + dt->items[i + 1].text);
    }
    dialog_text_free(dt);
    std::string ca_fp;
    ASSERT_TRUE(read_whole_file(cert_path("ca_ed25519.fp"), ca_fp));
    // Drops the line end of the fingerprint file, which would otherwise spoil the comparison.
    ca_fp.pop_back();
    // Must stop the test when it fails, since the lines are indexed up to 8 below.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0], "Certificate type: user authentication key");
    EXPECT_EQ(lines[1], "Valid user names: alice");
    EXPECT_EQ(lines[2], "Validity period: forever");
    EXPECT_EQ(lines[3], "Forced remote command: /bin/true");
    EXPECT_EQ(lines[4], "Permitted client IP addresses: 10.0.0.0/8");
    EXPECT_EQ(lines[5], "Certificate ID string: cmd");
    EXPECT_EQ(lines[6], "Certificate serial number: 15");
    EXPECT_EQ(lines[7], "Fingerprint of signing CA key: ssh-ed25519 255 " + ca_fp);
    const std::string with_cert =
        "Fingerprint including certificate: ssh-ed25519-cert-v01@openssh.com 255 SHA256:";
    EXPECT_EQ(lines[8].substr(0, with_cert.size()), with_cert);
    // An SHA-256 digest has 32 bytes, or 256 bits, which take 43 base64 characters without
    // padding. Only prefix and length are checked for this fingerprint.
    EXPECT_EQ(lines[8].size(), with_cert.size() + 43);

    KeyOwner any(load_cert("user_any-cert.pub"));
    dt = any.key->vt->cert_info(any.key);
    std::string all;
    // Joining all the items with a bar puts each label directly before its value, so one search
    // can check both.
    for (size_t i = 0; i < dt->nitems; i++)
        all += std::string(dt->items[i].text) + "|";
    dialog_text_free(dt);
    EXPECT_NE(all.find("PTY allocation permitted|no|"), std::string::npos) << all;
    EXPECT_NE(all.find("X11 forwarding permitted|no|"), std::string::npos) << all;
    EXPECT_EQ(all.find("Agent forwarding permitted"), std::string::npos) << all;

    KeyComponents *kc = ssh_key_components(key.key);
    std::vector<std::string> names;
    // The names are copied into strings because the component list is destroyed before they are
    // searched.
    for (size_t i = 0; i < kc->count; i++)
        names.push_back(kc->entries[i].name);
    key_components_destroy(kc);
    // List entries are numbered from 0, so cert_extension_4 is present only if there are at least
    // five extensions.
    for (const char *n : {"cert_nonce", "cert_serial", "cert_type", "cert_key_id",
                          "cert_valid_principal_0", "cert_critical_option_0",
                          "cert_critical_option_data_1", "cert_extension_4",
                          "cert_ca_key_algorithm_id", "cert_ca_key_key_type", "cert_ca_sig"})
        EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
    // The certificate is valid forever, as its info text says, so no start date may be listed.
    EXPECT_EQ(std::find(names.begin(), names.end(), "cert_valid_after_date"), names.end());
}

// Covers the epoch itself, the leap day of a century year divisible by 400, the last second before
// 2100, and a time that does not fit in 32 bits.
TEST(Certificates, Dates)
{
    struct {
        uint64_t t;
        const char *text;
    } cases[] = {
        {0, "1970-01-01 00:00:00 UTC"},
        {951782400, "2000-02-29 00:00:00 UTC"},
        {4102444799, "2099-12-31 23:59:59 UTC"},
        {32503680000, "3000-01-01 00:00:00 UTC"},
    };
    for (const auto &c : cases) {
        StrbufOwner s;
        opensshcert_put_date(&s.sb->sink, c.t);
        EXPECT_EQ(std::string(s.sb->s), c.text);
    }
}

}  // namespace
