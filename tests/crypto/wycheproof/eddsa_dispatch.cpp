// Wycheproof EddsaVerify files (Ed25519 and Ed448) through the key tables: the public key as
// an SSH blob, the signature in the SSH form.
#include "tests/crypto/wycheproof/wycheproof.h"
#include "tests/crypto/pubkey/ec_test_util.h"

namespace {

// An unlisted curve gives null, which run_case turns into a skip.
const key_alg *alg_for(const std::string &curve)
{
    if (curve == "edwards25519")
        return &ssh_ed25519;
    if (curve == "edwards448")
        return &ssh_ed448;
    return nullptr;
}

bool handles(const std::string &algorithm, const std::string &schema)
{
    return algorithm == "EDDSA" && schema == "eddsa_verify_schema_v1.json";
}

// Key and signature are raw byte strings in these files, so they only need wrapping as SSH blobs,
// with no DER step.
CaseResult run_case(const JsonValue &, const JsonValue &group, const JsonValue &test)
{
    const key_alg *alg = alg_for(group["publicKey"]["curve"].str);
    if (!alg)
        return CaseResult::skip("curve " + group["publicKey"]["curve"].str);
    Bytes pub = wycheproof_hex(group["publicKey"]["pk"]);
    Bytes msg = wycheproof_hex(test["msg"]), sig = wycheproof_hex(test["sig"]);
    ssh_key *key = ssh_key_new_pub(alg, pl(ec_public_blob(alg, pub)));
    // A public key that cannot be loaded leaves this false, so an invalid case passes whether the
    // key or the signature is refused.
    bool ok = false;
    if (key) {
        // The signature blob must carry the identifier of the same algorithm as the key.
        ok = ssh_key_verify(key, pl(sig_blob(alg->ssh_id, sig)), pl(msg));
        ssh_key_free(key);
    }
    const std::string &result = wycheproof_result(test);
    if (result == "valid" && !ok)
        return CaseResult::fail(key ? "valid signature rejected" : "public key rejected");
    // Results other than "valid" and "invalid" pass either way.
    if (result == "invalid" && ok)
        return CaseResult::fail("invalid signature accepted");
    return CaseResult::pass();
}

const WycheproofDispatcher eddsa_dispatcher = {"EDDSA", handles, run_case};
WYCHEPROOF_DISPATCHER(eddsa_dispatcher);

}  // namespace
