// Wycheproof RsassaPkcs1Verify files through the RSA key tables: the key as an "ssh-rsa"
// blob, the signature wrapped as the table's SSH signature.
#include "tests/crypto/wycheproof/wycheproof.h"
#include "tests/crypto/pubkey/rsa_test_util.h"

namespace {

const key_alg *alg_for(const std::string &sha)
{
    if (sha == "SHA-1")
        return &ssh_rsa;
    if (sha == "SHA-256")
        return &ssh_rsa_sha256;
    if (sha == "SHA-512")
        return &ssh_rsa_sha512;
    // Null makes run_case skip the case with the hash named, so a file with no other hashes than
    // unlisted ones ends as one that ran no case.
    return nullptr;
}

bool handles(const std::string &algorithm, const std::string &schema)
{
    return algorithm == "RSASSA-PKCS1-v1_5" && schema == "rsassa_pkcs1_verify_schema_v1.json";
}

CaseResult run_case(const JsonValue &, const JsonValue &group, const JsonValue &test)
{
    const key_alg *alg = alg_for(group["sha"].str);
    if (!alg)
        return CaseResult::skip("hash " + group["sha"].str);
    const JsonValue &pk = group["publicKey"];
    // The hex modulus and exponent are packed into a public blob first, so the key goes through
    // the table's own blob parser; a refusal there fails the case, even one marked invalid.
    KeyOwner key(ssh_key_new_pub(alg, pl(rsa_pub_blob(pk["modulus"].str, pk["publicExponent"].str))));
    if (!key.key)
        return CaseResult::fail("public key rejected");
    Bytes msg = wycheproof_hex(test["msg"]), sig = wycheproof_hex(test["sig"]);
    // The signature bytes go in as the file gives them, whatever their length, so judging a wrong
    // length is left to the verifier.
    bool ok = ssh_key_verify(key.key, pl(sig_blob(alg->ssh_id, sig)), pl(msg));
    const std::string &result = wycheproof_result(test);
    if (result == "valid" && !ok)
        return CaseResult::fail("valid signature rejected");
    if (result == "invalid" && ok)
        return CaseResult::fail("invalid signature accepted");
    // An "acceptable" case gets here whether or not the signature verified.
    return CaseResult::pass();
}

const WycheproofDispatcher rsa_sig_dispatcher = {"RSA PKCS#1 v1.5", handles, run_case};
WYCHEPROOF_DISPATCHER(rsa_sig_dispatcher);

}  // namespace
