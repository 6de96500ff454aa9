// The questions name the program they appear in: this test program carries the file transfer
// program's application name.
#include <gtest/gtest.h>

#include "crypto/key_lookup.h"
#include "ssh/kex_questions.h"
#include "tests/ssh/hostkey_fixture.h"
#include "tests/ssh/question_golden.h"
#include "utils/appname.h"

namespace {

// Builds two security questions, one on a weak key exchange and one on a host certificate that
// differs from what is stored, and compares their lines with golden files. The appname check comes
// first, because the golden texts hold for a program linked with that name.
TEST(SftpQuestions, NameTheProgram)
{
    ASSERT_STREQ(appname, "VantuSftp");
    DialogText *dt = weak_crypto_text(&test_descriptions, "key-exchange algorithm",
                                      "diffie-hellman-group1-sha1", WEAK_CRYPTO_BELOW_DIVIDER);
    expect_golden("sftp_weak_kex", dialog_lines(dt));
    dialog_text_free(dt);

    ssh_key *key = hostkeys::load("cert_expired.pub");
    ASSERT_NE(key, nullptr);
    char **fps = key_all_fingerprints(key);
    HostKeyQuestion q = {
        .host = "127.0.0.1",
        .port = 22,
        .keytype_text = "Ed25519 cert",
        .keydisp = "ssh-ed25519-cert-v01@openssh.com AAAA",
        .fingerprints = fps,
        .certificate = true,
        .ca_count = 2,
        .stored = HOSTKEY_DIFFERENT,
    };
    int help = 0;
    dt = hostkey_question_text(&test_descriptions, &q, &help);
    EXPECT_EQ(help, HOSTKEY_HELP_CERT_MISMATCH);
    expect_golden("sftp_cert_cas_different", dialog_lines(dt));
    dialog_text_free(dt);
    // q.fingerprints points at this array, so it is freed after hostkey_question_text has had its
    // last use of q.
    fingerprints_free(fps);
    ssh_key_free(key);
}

}  // namespace
