#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/hostkey_text.h"

namespace {

// Listings of two freshly generated keys from the system's key tool: the SHA-256 and MD5
// fingerprint lines and the public-key file line.
const char ed_sha256_line[] = "256 SHA256:dlNedpCLlVPaf581csNmRqfYnQgbEkGmJab9UpF/rew test@vantu (ED25519)";
const char ed_md5_line[] = "256 MD5:f1:78:8a:5d:4b:86:e0:39:26:06:cf:88:49:fe:71:c5 test@vantu (ED25519)";
const char ed_pub_line[] =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHfW3W9hm6sJdJCCwIF4MAXYtEOvQRn3oeo7T8nfM/IB test@vantu";
const char rsa_sha256_line[] = "2048 SHA256:pYsLtgDSXij7tuKS0T+TDs7wNNaR5iggUmo0Lkvz+UI rsa@vantu (RSA)";
const char rsa_md5_line[] = "2048 MD5:3c:eb:37:34:37:fd:fb:bc:6d:1c:47:f6:3a:82:69:ee rsa@vantu (RSA)";

const char ed_sha256[] = "SHA256:dlNedpCLlVPaf581csNmRqfYnQgbEkGmJab9UpF/rew";
const char ed_md5[] = "f1:78:8a:5d:4b:86:e0:39:26:06:cf:88:49:fe:71:c5";
const char ed_blob[] = "AAAAC3NzaC1lZDI1NTE5AAAAIHfW3W9hm6sJdJCCwIF4MAXYtEOvQRn3oeo7T8nfM/IB";

// Runs the normaliser on a writable copy; returns the result and the text up to its first NUL.
std::pair<bool, std::string> normalise(const std::string &input)
{
    std::vector<char> buf(input.begin(), input.end());
    buf.push_back('\0');
    bool ok = hostkey_text_normalise(buf.data());
    return {ok, std::string(buf.data())};
}

TEST(HostkeyTextNormalise, Accepted)
{
    struct Case {
        std::string input, result;
    };
    const Case cases[] = {
        {ed_sha256, ed_sha256},
        {ed_sha256_line, ed_sha256},
        {rsa_sha256_line, "SHA256:pYsLtgDSXij7tuKS0T+TDs7wNNaR5iggUmo0Lkvz+UI"},
        {ed_md5_line, ed_md5},
        {rsa_md5_line, "3c:eb:37:34:37:fd:fb:bc:6d:1c:47:f6:3a:82:69:ee"},
        {ed_md5, ed_md5},
        {"F1:78:8A:5D:4B:86:E0:39:26:06:CF:88:49:FE:71:C5", ed_md5},
        {"MD5:F1:78:8A:5D:4B:86:E0:39:26:06:CF:88:49:FE:71:C5", ed_md5},
        {ed_pub_line, ed_blob},
        {ed_blob, ed_blob},
        {std::string("\t  ") + ed_sha256 + "\t ", ed_sha256},
        // CR and LF are dropped from a blob, wherever they are.
        {"AAAAC3NzaC1lZDI1NTE5\r\nAAAAIHfW3W9hm6sJdJCCwIF4MAXYtEOvQRn3oeo7T8nfM/IB\r\n", ed_blob},
        // The first word that passes wins.
        {std::string(ed_md5) + " " + ed_sha256, ed_md5},
        {std::string("junk ") + ed_blob + " " + ed_sha256, ed_blob},
        // Blob with a 64-byte type name: 24 characters are enough, (64 + 6) / 3 = 23.
        {"AAAAQEFBQUFBQUFBQUFBQUFB", "AAAAQEFBQUFBQUFBQUFBQUFB"},
    };
    for (const Case &c : cases) {
        auto [ok, text] = normalise(c.input);
        EXPECT_TRUE(ok) << c.input;
        EXPECT_EQ(text, c.result) << c.input;
    }
}

TEST(HostkeyTextNormalise, Rejected)
{
    std::string sha = ed_sha256;
    const std::string cases[] = {
        sha.substr(0, sha.size() - 1),                  // 42 characters after the prefix
        sha + "x",                                      // 44
        "SHA256:dlNedpCLlVPaf581csNmRqfYnQgbEkGmJab9UpF/re=",  // "=" is not allowed there
        "sha256:dlNedpCLlVPaf581csNmRqfYnQgbEkGmJab9UpF/rew",
        std::string(ed_sha256) + "\n",                  // only blobs lose their line breaks
        "f1:78:8a:5d:4b:86:e0:39:26:06:cf:88:49:fe:71",          // 15 pairs
        "f1:78:8a:5d:4b:86:e0:39:26:06:cf:88:49:fe:71:c5:",      // trailing colon
        "f1-78-8a-5d-4b-86-e0-39-26-06-cf-88-49-fe-71-c5",
        "f17:8a:5d:4b:86:e0:39:26:06:cf:88:49:fe:71:c5:0",
        "g1:78:8a:5d:4b:86:e0:39:26:06:cf:88:49:fe:71:c5",
        "MD5:MD5:f1:78:8a:5d:4b:86:e0:39:26:06:cf:88:49:fe:71:c5",
        "AAAAAEFB",                     // a blob of 8 characters: fewer than 9
        "AAAAC3NzaC1lZDI1NTE5A",        // not a multiple of 4
        "AAAAQUFBQUFB",                 // type name length 65
        "AAAAQEFBQUFBQUFBQUFB",         // type name length 64 needs 23 characters
        "AAAAC3Nz-C1lZDI1NTE5",
        "QQ==QQ==QQ==",                 // the first eight decode to two bytes only
        "ssh-ed25519",
        "",
        " \t ",
    };
    for (const std::string &input : cases)
        EXPECT_FALSE(normalise(input).first) << input;
}

TEST(HostkeyTextNormalise, RejectedTextIsLeftSplit)
{
    char text[] = " hello\tworld  again";
    EXPECT_FALSE(hostkey_text_normalise(text));
    EXPECT_STREQ(text, " hello");
    EXPECT_STREQ(text + 7, "world");
    EXPECT_STREQ(text + 13, " again");
    EXPECT_STREQ(text + 14, "again");
}

TEST(FingerprintDefaultType, PrefersSha256)
{
    const char *both[2] = {ed_md5, ed_sha256};
    const char *md5_only[2] = {ed_md5, nullptr};
    const char *sha_only[2] = {nullptr, ed_sha256};
    EXPECT_EQ(fingerprint_default_type(both), 1);
    EXPECT_EQ(fingerprint_default_type(md5_only), 0);
    EXPECT_EQ(fingerprint_default_type(sha_only), 1);

    char md5_copy[] = "x", sha_copy[] = "y";
    char *writable[2] = {md5_copy, sha_copy};
    EXPECT_EQ(fingerprint_default_type(writable), 1);
}

#ifndef _WIN32
TEST(FingerprintDefaultTypeDeathTest, NeitherPresent)
{
    const char *none[2] = {nullptr, nullptr};
    EXPECT_DEATH(fingerprint_default_type(none), "fingerprints\\[fptype\\]");
}
#endif

}  // namespace
