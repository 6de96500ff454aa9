// Wycheproof MLKEMTest files: key generation from the 64-byte seed d || z, then decapsulation of
// the case's ciphertext. A valid case must reproduce ek and K; an invalid one (a seed or
// ciphertext of the wrong length) must be refused.
#include "crypto/kem.h"
#include "utils/strbuf.h"
#include "tests/crypto/crypto_test_util.h"
#include "tests/crypto/wycheproof/wycheproof.h"

namespace {

const kem_alg *kem_for(const std::string &parameter_set)
{
    if (parameter_set == "ML-KEM-512")
        return &ssh_mlkem512;
    if (parameter_set == "ML-KEM-768")
        return &ssh_mlkem768;
    if (parameter_set == "ML-KEM-1024")
        return &ssh_mlkem1024;
    return nullptr;
}

bool handles(const std::string &algorithm, const std::string &schema)
{
    return algorithm == "ML-KEM" && schema == "mlkem_test_schema.json";
}

CaseResult run_case(const JsonValue &, const JsonValue &group, const JsonValue &test)
{
    const kem_alg *kem = kem_for(group["parameterSet"].str);
    if (!kem || group["type"].str != "MLKEMTest")
        return CaseResult::skip("parameter set or test type not offered");
    const MlkemParams *params = static_cast<const MlkemParams *>(kem->params);
    Bytes seed = wycheproof_hex(test["seed"]), c = wycheproof_hex(test["c"]);
    bool valid = wycheproof_result(test) != "invalid";

    // The seed is d || z; any other length is not a key.
    if (seed.size() != 64)
        return valid ? CaseResult::fail("valid seed of the wrong length") : CaseResult::pass();
    StrbufPtr ek(strbuf_new()), dk(strbuf_new_secret()), k(strbuf_new_secret());
    mlkem_keygen_seeded(&ek->sink, &dk->sink, params, seed.data(), seed.data() + 32);
    if (!test["ek"].str.empty() && tohex(ptrlen_bytes(ptrlen_of(ek.get())), ek->len) != test["ek"].str)
        return CaseResult::fail("ek differs");
    bool ok = mlkem_decaps_internal(&k->sink, params, ptrlen_of(dk.get()), pl(c));
    if (!valid)
        return ok ? CaseResult::fail("malformed ciphertext accepted") : CaseResult::pass();
    if (!ok)
        return CaseResult::fail("decapsulation refused");
    if (tohex(ptrlen_bytes(ptrlen_of(k.get())), k->len) != test["K"].str)
        return CaseResult::fail("K differs");
    return CaseResult::pass();
}

const WycheproofDispatcher mlkem_dispatcher = {"ML-KEM", handles, run_case};
WYCHEPROOF_DISPATCHER(mlkem_dispatcher);

}  // namespace
