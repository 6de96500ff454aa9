// Wycheproof EcdhEcpointTest files: the peer's point in the SEC 1 encoding, as the NIST-curve
// key exchange receives it; the shared secret is compared as an integer.
#include "tests/crypto/wycheproof/wycheproof.h"
#include "tests/crypto/pubkey/ec_test_util.h"

namespace {

// Curves outside these three give null, and run_case reports their cases as skipped.
const EccCurve *curve_for(const std::string &name)
{
    if (name == "secp256r1")
        return curve_nistp256();
    if (name == "secp384r1")
        return curve_nistp384();
    if (name == "secp521r1")
        return curve_nistp521();
    return nullptr;
}

bool handles(const std::string &algorithm, const std::string &schema)
{
    return algorithm == "ECDH" && schema == "ecdh_ecpoint_test_schema_v1.json";
}

// Feeds the encoded point and the private number to the exchange. An exchange that succeeds must
// also give the right secret, whatever the expected result says; only then is acceptance or
// rejection judged.
CaseResult run_case(const JsonValue &, const JsonValue &group, const JsonValue &test)
{
    const EccCurve *curve = curve_for(group["curve"].str);
    if (!curve)
        return CaseResult::skip("curve " + group["curve"].str);
    Bytes pub = wycheproof_hex(test["public"]), priv = wycheproof_hex(test["private"]);
    Bytes want = wycheproof_hex(test["shared"]);
    mp_int *d = mp_from_bytes_be(pl(priv));
    StrbufOwner got;
    bool ok = ecdh_weier_shared(curve, d, pl(pub), &got.sb->sink);
    mp_free(d);
    const std::string &result = wycheproof_result(test);
    if (ok) {
        // The expected secret goes through the same SSH integer encoding as the computed one, so
        // leading zero bytes in the file's fixed-width value make no difference.
        StrbufOwner expect;
        mp_int *w = mp_from_bytes_be(pl(want));
        mp_put_ssh2(expect.sb, w);
        mp_free(w);
        if (got.bytes() != expect.bytes())
            return CaseResult::fail("wrong shared secret");
    }
    // A result that is neither "valid" nor "invalid" may go either way here.
    if (result == "valid" && !ok)
        return CaseResult::fail("valid exchange rejected");
    if (result == "invalid" && ok)
        return CaseResult::fail("invalid exchange accepted");
    return CaseResult::pass();
}

const WycheproofDispatcher ecdh_dispatcher = {"ECDH", handles, run_case};
WYCHEPROOF_DISPATCHER(ecdh_dispatcher);

}  // namespace
